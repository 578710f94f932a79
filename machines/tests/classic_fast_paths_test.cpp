// The classic hardware's fast paths against their reference modes: busy programs run both ways must leave the
// same savestate and the same picture after every frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/test_material.h"
#include "machines/classic_machines.h"
#include "machines/tests/roms_128k.h"

namespace {

// From 0x8000: IM 1; EI, then over and over LDIR 6912 bytes of ROM onto the screen, one byte further on each pass
// (bitmap, attributes and flash bits change while the beam draws), and OUT 256 border colours.
const std::vector<uint8_t> kBusyProgram = {0xED, 0x56, 0xFB, 0x2A, 0x00, 0x81, 0x23, 0x22, 0x00, 0x81, 0x7C,
                                           0xE6, 0x1F, 0x67, 0x11, 0x00, 0x40, 0x01, 0x00, 0x1B, 0xED, 0xB0,
                                           0x06, 0x00, 0x78, 0xE6, 0x07, 0xD3, 0xFE, 0x10, 0xF9, 0x18, 0xE2};

// From 0x8000: IM 1; EI, then over and over an LDIR of 0x1010 bytes from 0x9000 to 0x7000 (contended RAM, then
// plain) whose writes reach the LDIR itself and turn it into LDI, which copies one byte and goes on; the LDIR is
// put back, LDDR copies the screen to 0xC000 (a contended source) and 256 border colours go out. The bytes the
// LDIR copies over the program, from 0xA000, are the program's own with the LDIR's second byte made A0.
std::vector<uint8_t> self_copying_program() {
    std::vector<uint8_t> p = {0xED, 0x56, 0xFB, 0x21, 0x00, 0x90, 0x11, 0x00, 0x70, 0x01, 0x10, 0x10, 0xED, 0xB0,
                              0x3E, 0xB0, 0x32, 0x0D, 0x80, 0x21, 0xFF, 0x5A, 0x11, 0xFF, 0xDA, 0x01, 0x00, 0x1B,
                              0xED, 0xB8, 0x06, 0x00, 0x78, 0xE6, 0x07, 0xD3, 0xFE, 0x10, 0xF9, 0x18, 0xDA};
    constexpr size_t kCopy = 0x2000, kCopied = 16;
    p.resize(kCopy + kCopied, 0x00);
    std::copy_n(p.begin(), kCopied, p.begin() + kCopy);
    p[kCopy + 13] = 0xA0;
    return p;
}

constexpr int kBootFrames = 90;  // the ROM's start-up, up to its copyright message
constexpr int kFrames = 120;     // about 40 passes, and the flash phase turning over seven times

struct ProgramCase {
    const char* what;
    std::vector<uint8_t> program;  // loaded at 0x8000 and run from there
};

const ProgramCase kPrograms[] = {
    {"busy program", kBusyProgram},
    {"self-copying program", self_copying_program()},
};

struct PathCase {
    const char* what;
    FastPaths reference;      // the fast machine runs FastPaths{}
    int reference_every = 0;  // the fast machine runs every n-th frame in the reference mode too
};

FastPaths without(bool FastPaths::*path) {
    FastPaths p;
    p.*path = false;
    return p;
}

const PathCase kCases[] = {
    {"line cache", without(&FastPaths::line_cache)},
    {"line cache, switched off every fifth frame", without(&FastPaths::line_cache), 5},
    {"block copies", without(&FastPaths::block_copy)},
    {"block copies, switched off every third frame", without(&FastPaths::block_copy), 3},
    {"every fast path off", FastPaths::none()},
};

template <class M>
std::unique_ptr<M> booted(const typename M::Roms& roms, const FastPaths& paths, const std::vector<uint8_t>& program) {
    auto m = std::make_unique<M>(roms);
    m->set_fast_paths(paths);
    for (int i = 0; i < kBootFrames; ++i) m->run_frame();
    m->write_memory(0x8000, program);
    m->set_register(0, 0x8000);
    return m;
}

template <class M>
void expect_fast_matches_reference(const typename M::Roms& roms) {
    for (const ProgramCase& program : kPrograms) {
        for (const PathCase& c : kCases) {
            auto fast = booted<M>(roms, FastPaths{}, program.program);
            auto reference = booted<M>(roms, c.reference, program.program);
            for (int frame = 0; frame < kFrames; ++frame) {
                if (c.reference_every > 0)
                    fast->set_fast_paths(frame % c.reference_every == 1 ? c.reference : FastPaths{});
                fast->run_frame();
                reference->run_frame();
                ASSERT_EQ(fast->save_state(false), reference->save_state(false))
                    << program.what << ", " << c.what << ", frame " << frame;
                const auto fast_picture = fast->framebuffer(), reference_picture = reference->framebuffer();
                ASSERT_TRUE(std::equal(fast_picture.begin(), fast_picture.end(), reference_picture.begin(),
                                       reference_picture.end()))
                    << program.what << ", " << c.what << ", picture of frame " << frame;
            }
        }
    }
}

TEST(ClassicFastPaths, BusyProgramsOn48KMatchTheReference) {
    const auto rom = read_rom(kSharedRoms / "48.rom");
    if (!rom) GTEST_SKIP() << korvale_test::missing_material("missing ROM " + (kSharedRoms / "48.rom").string());
    expect_fast_matches_reference<Spectrum48KMachine>(Spectrum48KMachine::Roms{*rom});
}

TEST(ClassicFastPaths, BusyProgramsOn128KMatchTheReference) {
    std::string missing;
    const auto roms = real_roms<Spectrum128KMachine>(missing);
    if (!roms) GTEST_SKIP() << korvale_test::missing_material("missing ROM " + missing);
    expect_fast_matches_reference<Spectrum128KMachine>(*roms);
}

}  // namespace
