// Every fast path against its reference: each program runs on its models twice, with the machine's shortcuts and
// with FastPaths::none() (and a row guarding HALT skipping a third time, with only that off), and the runs must
// leave the same savestate and the same picture after every frame. On the Next a picture whose inputs stay put within a
// frame must also match the whole frame composed again.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/test_material.h"
#include "machines/classic_machines.h"
#include "machines/fast_paths.h"
#include "next/next_machine.h"
#include "next/tests/next_rom_loading.h"
#include "next/tests/next_workloads.h"

namespace {

using Code = std::vector<uint8_t>;

// Z80 code at an origin, with relative jumps given by their target.
struct Asm {
    explicit Asm(uint16_t at) : org(at) {}
    uint16_t org;
    Code code;
    uint16_t here() const { return static_cast<uint16_t>(org + code.size()); }
    Asm& operator()(std::initializer_list<uint8_t> bytes) {
        code.insert(code.end(), bytes);
        return *this;
    }
    Asm& jr(uint8_t op, uint16_t target) {  // JR, JR NZ (0x20), JR Z (0x28)
        code.push_back(op);
        code.push_back(static_cast<uint8_t>(target - (here() + 1)));
        return *this;
    }
    // Register `reg` of the AY; BC must hold 0xFFFD.
    Asm& ay(uint8_t reg, uint8_t value) {
        return (*this)({0x06, 0xFF, 0x3E, reg, 0xED, 0x79, 0x06, 0xBF, 0x3E, value, 0xED, 0x79});
    }
};

constexpr uint16_t kOrg = 0x8000;
constexpr uint16_t kStack = 0xBF00;
constexpr uint16_t kFrameCount = 0x5B00;  // counted by the fixture ROM's IM 1 routine

enum class Model : uint8_t { k48, k128, kNext };
struct Target {
    Model model;
    uint8_t nr07 = 0;  // the Next's CPU speed
};
const std::vector<Target> kClassic = {{Model::k48}, {Model::k128}};
const std::vector<Target> kNext = {{Model::kNext, 0}, {Model::kNext, 1}, {Model::kNext, 3}};
const std::vector<Target> kNextAll = {{Model::kNext, 0}, {Model::kNext, 1}, {Model::kNext, 2}, {Model::kNext, 3}};
std::vector<Target> operator+(std::vector<Target> a, const std::vector<Target>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::string name_of(Target t) {
    switch (t.model) {
        case Model::k48: return "48K";
        case Model::k128: return "128K";
        case Model::kNext: break;
    }
    static constexpr const char* kSpeeds[] = {"3_5MHz", "7MHz", "14MHz", "28MHz"};
    return std::string("Next_") + kSpeeds[t.nr07 & 3];
}

// The programs' ROM: DI; JR $ at 0 (a halted CPU would stay halted at the program's address), and an IM 1
// routine that counts frames.
RomImage fixture_rom() {
    RomImage rom{};
    rom[0] = 0xF3, rom[1] = 0x18, rom[2] = 0xFE;
    const Code isr = {
        0xF5,              // PUSH AF
        0x3A, 0x00, 0x5B,  // LD A,(0x5B00)
        0x3C,              // INC A
        0x32, 0x00, 0x5B,  // LD (0x5B00),A
        0xF1, 0xFB, 0xC9,  // POP AF; EI; RET
    };
    std::copy(isr.begin(), isr.end(), rom.begin() + 0x38);
    return rom;
}

// A machine of either chassis, with the Next's hardware for the rows that program it directly.
struct Built {
    std::unique_ptr<Machine> m;
    NextHardware* next = nullptr;
};

Built build(Target t, const RomImage& rom, FastPaths paths) {
    switch (t.model) {
        case Model::k48: {
            auto m = std::make_unique<Spectrum48KMachine>(Spectrum48KMachine::Roms{rom});
            m->set_fast_paths(paths);
            return {std::move(m)};
        }
        case Model::k128: {
            auto m = std::make_unique<Spectrum128KMachine>(Spectrum128KMachine::Roms{rom, rom});
            m->set_fast_paths(paths);
            return {std::move(m)};
        }
        case Model::kNext: break;
    }
    auto m = std::make_unique<SpectrumNextMachine>();
    m->set_fast_paths(paths);
    boot_48k_basic(*m, rom, t.nr07);  // the firmware's way: the ROM written in configuration mode
    NextHardware* hw = &m->hardware();
    return {std::move(m), hw};
}

void run_at(Machine& m, uint16_t at, const Code& code) {
    m.write_memory(at, code);
    m.set_register(0, at);
    m.set_register(1, kStack);
}

// A striped bitmap under attribute `attr`, the same every frame.
void fill_screen(Machine& m, uint8_t attr) {
    Code bitmap(0x1800);
    for (size_t i = 0; i < bitmap.size(); ++i) bitmap[i] = static_cast<uint8_t>(i * 13 + (i >> 8));
    m.write_memory(0x4000, bitmap);
    m.write_memory(0x5800, Code(0x300, attr));
}

using Keys = std::array<uint8_t, 8>;

struct Row {
    const char* name;
    const char* guards;  // the fast paths the row is there for
    std::vector<Target> targets;
    int frames;
    std::function<void(Machine&, NextHardware*)> setup = {};
    std::function<bool(Machine&)> ran;  // what shows, after the last frame, that the program did its work
    std::function<Keys(int frame)> keys = {};
    bool basic = false;  // runs the 48K ROM of the shared folder instead of the fixture ROM
    // The frames in which nothing changes the Next's picture inputs mid-frame; none when empty.
    std::function<bool(int frame)> whole_frame = {};
};

uint8_t peek(Machine& m, uint16_t a) { return m.read_memory(a, 1)[0]; }
// What the programs leave to show they ran: the fixture ROM's frame count, the programs' count in D.
std::function<bool(Machine&)> counted_frames(uint8_t n) {
    return [n](Machine& m) { return peek(m, kFrameCount) >= n; };
}
std::function<bool(Machine&)> counted_in_d(uint8_t n) {
    return [n](Machine& m) { return (m.registers().de >> 8) >= n; };
}

// ---- The programs ----------------------------------------------------------------------------------------------

// IM 1, EI, then a HALT loop that sets the border from the frame count: the border moves, the paper stays.
void border_every_frame(Machine& m, NextHardware*) {
    fill_screen(m, 0x38);
    Asm a{kOrg};
    a({0xED, 0x56, 0xFB});
    const uint16_t loop = a.here();
    a({0x76, 0x3A, 0x00, 0x5B, 0xE6, 0x07, 0xD3, 0xFE}).jr(0x18, loop);  // HALT; LD A,(count); AND 7; OUT (0xFE),A
    run_at(m, kOrg, a.code);
}

// A DMA stream with a prescaler copying into the attributes over and over, the CPU spinning in JR $.
void dma_stream(Machine& m, NextHardware*) {
    fill_screen(m, 0x07);
    Code source(0x300);
    for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(i * 7 + 1);
    m.write_memory(0x8800, source);
    const Code dma = {0x7D, 0x00, 0x88, 0x00, 0x03,  // WR0: A to B from 0x8800, 0x300 bytes
                      0x54, 0x00,                    // WR1: A memory, incrementing
                      0x50, 0x20, 12,                // WR2: B memory, incrementing, prescaler 12
                      0xAD, 0x00, 0x58,              // WR4: continuous, B at 0x5800
                      0xA2, 0xCF, 0x87};             // WR5 with auto restart; load; enable
    m.write_memory(0x8100, dma);
    Asm a{kOrg};
    a({0xED, 0x56, 0x21, 0x00, 0x81, 0x01, 0x6B, static_cast<uint8_t>(dma.size()), 0xED, 0xB3, 0xFB});  // OTIR
    a.jr(0x18, a.here());
    run_at(m, kOrg, a.code);
}

// Waits for beam line 100 through NextReg 0x1F, flips the border there, waits for the line to pass.
void beam_line_wait(Machine& m, NextHardware*) {
    Asm a{kOrg};
    a({0xED, 0x56, 0xFB, 0x01, 0x3B, 0x24, 0x3E, 0x1F, 0xED, 0x79, 0x04});  // select NextReg 0x1F; BC = 0x253B
    const uint16_t wait = a.here();
    a({0xED, 0x78, 0xFE, 100}).jr(0x20, wait);  // IN A,(C); CP 100
    a({0x14, 0x7A, 0xE6, 0x07, 0xD3, 0xFE});    // INC D; LD A,D; AND 7; OUT (0xFE),A
    const uint16_t pass = a.here();
    a({0xED, 0x78, 0xFE, 100}).jr(0x28, pass).jr(0x18, wait);
    run_at(m, kOrg, a.code);
}

// Waits while the floating bus reads idle (0xFF, the border), then sets the border and halts to the next frame.
void idle_bus_wait(Machine& m, NextHardware*) {
    Asm a{kOrg};
    a({0xED, 0x56, 0xFB});
    const uint16_t loop = a.here();
    a({0xDB, 0xFF, 0x3C}).jr(0x28, loop);                          // IN A,(0xFF); INC A
    a({0x14, 0x7A, 0xE6, 0x07, 0xD3, 0xFE, 0x76}).jr(0x18, loop);  // INC D; ...; OUT (0xFE),A; HALT
    run_at(m, kOrg, a.code);
}

// Waits on the floating bus for an attribute row, as games sync to the beam, then sets the border.
void attribute_wait(Machine& m, NextHardware*) {
    m.write_memory(0x5800 + 12 * 32, Code(32, 0x47));  // a whole row: a poll every 30 T-states sees it each frame
    Asm a{kOrg};
    a({0xED, 0x56, 0xFB});
    const uint16_t wait = a.here();
    a({0xDB, 0xFF, 0xFE, 0x47}).jr(0x20, wait);                    // IN A,(0xFF); CP 0x47
    a({0x14, 0x7A, 0xE6, 0x07, 0xD3, 0xFE, 0x76}).jr(0x18, wait);  // INC D; ...; OUT (0xFE),A; HALT
    run_at(m, kOrg, a.code);
}

// INC (HL); JR loop: every pass changes memory.
void inc_hl_loop(Machine& m, NextHardware*) {
    Asm a{kOrg};
    a({0xED, 0x56, 0xFB, 0x21, 0x00, 0x90});
    const uint16_t loop = a.here();
    a({0x34}).jr(0x18, loop);
    run_at(m, kOrg, a.code);
}

// At 0x6000, in contended RAM: after each interrupt a delay loop runs into the paper, then the CPU halts there. A
// halt from the frame's start would lose a multiple of 128 idle steps to contention, which R cannot show.
void halt_in_contended_ram(Machine& m, NextHardware*) {
    fill_screen(m, 0x38);
    Asm a{0x6000};
    a({0xED, 0x56, 0xFB});
    const uint16_t halt = a.here();
    a({0x76, 0x01, 0x58, 0x02});  // HALT; LD BC,600
    const uint16_t delay = a.here();
    a({0x0B, 0x78, 0xB1}).jr(0x20, delay).jr(0x18, halt);  // DEC BC; LD A,B; OR C; JR NZ
    run_at(m, 0x6000, a.code);
}

// The copper rewrites paper and border colour (ULA palette entry 16) on each of the first 192 lines.
void copper_palette(Machine& m, NextHardware* hw) {
    fill_screen(m, 0x07);
    hw->nextreg_write(0x43, 0x00);  // the ULA's first palette
    hw->nextreg_write(0x62, 0);
    hw->nextreg_write(0x61, 0);
    const auto put = [&](uint8_t hi, uint8_t lo) {
        hw->nextreg_write(0x60, hi);
        hw->nextreg_write(0x60, lo);
    };
    for (unsigned line = 0; line < 192; ++line) {
        put(static_cast<uint8_t>(0x80 | line >> 8), static_cast<uint8_t>(line));  // WAIT line
        put(0x40, 16);
        put(0x41, static_cast<uint8_t>(line * 3));
    }
    put(0xFF, 0xFF);
    hw->nextreg_write(0x62, 0xC0);  // restarted each frame
    Asm a{kOrg};
    a({0xED, 0x56, 0xFB});
    a.jr(0x18, a.here());
    run_at(m, kOrg, a.code);
}

// A copper program of WAITs, each followed by MOVEs that set ULA palette entry 16 (paper and border colour 0),
// restarted each frame, the CPU spinning in JR $.
void copper_entry16(Machine& m, NextHardware* hw, const std::vector<std::pair<uint16_t, uint16_t>>& waits) {
    fill_screen(m, 0x07);
    hw->nextreg_write(0x43, 0x00);  // the ULA's first palette
    hw->nextreg_write(0x62, 0);
    hw->nextreg_write(0x61, 0);
    const auto put = [&](uint8_t hi, uint8_t lo) {
        hw->nextreg_write(0x60, hi);
        hw->nextreg_write(0x60, lo);
    };
    uint8_t colour = 0;
    for (const auto& [line, h] : waits) {
        put(static_cast<uint8_t>(0x80 | (h / 8) << 1 | line >> 8), static_cast<uint8_t>(line));  // WAIT line, h
        put(0x40, 16);
        put(0x41, colour += 37);
    }
    put(0xFF, 0xFF);
    hw->nextreg_write(0x62, 0xC0);
    Asm a{kOrg};
    a({0xED, 0x56, 0xFB});
    a.jr(0x18, a.here());
    run_at(m, kOrg, a.code);
}

// The copper changes the colour in the middle of the visible part of lines: once on most (the quiet stretch may
// run those MOVEs late), two or three times on every third.
void copper_mid_line(Machine& m, NextHardware* hw) {
    std::vector<std::pair<uint16_t, uint16_t>> waits;
    for (uint16_t line = 0; line < 192; ++line) {
        waits.emplace_back(line, static_cast<uint16_t>(96 + (line * 8) % 200));
        if (line % 3 != 0) continue;
        waits.emplace_back(line, 320);
        if (line % 2 == 0) waits.emplace_back(line, 400);
    }
    copper_entry16(m, hw, waits);
}

// The copper WAITs in the horizontal blank of the line before each line it changes (h 416: clock 428 of 448).
void copper_in_blank(Machine& m, NextHardware* hw) {
    std::vector<std::pair<uint16_t, uint16_t>> waits;
    for (uint16_t line = 0; line < 191; ++line) waits.emplace_back(line, 416);
    copper_entry16(m, hw, waits);
}

// The copper pages slot 6 at two lines while the CPU copies from it into a ring: a MOVE that is not only picture
// must end the quiet stretch before its line.
void copper_paging(Machine& m, NextHardware* hw) {
    m.write_bank(20, Code(0x2000, 0x11));
    m.write_bank(21, Code(0x2000, 0x22));
    hw->nextreg_write(0x62, 0);
    hw->nextreg_write(0x61, 0);
    for (uint8_t b : {0x80, 60, 0x56, 20, 0x80, 150, 0x56, 21, 0xFF, 0xFF}) hw->nextreg_write(0x60, b);
    hw->nextreg_write(0x62, 0xC0);
    Asm a{kOrg};
    a({0xED, 0x56, 0xFB, 0x11, 0x00, 0xC0, 0x21, 0x00, 0x90});  // DE: slot 6; HL: the ring
    const uint16_t loop = a.here();
    a({0x1A, 0x77, 0x2C}).jr(0x18, loop);  // LD A,(DE); LD (HL),A; INC L
    run_at(m, kOrg, a.code);
}

// The copper rewrites a Layer 2 palette entry on each of the first 192 lines while the CPU writes Layer 2's
// memory paged into slot 6, away from the screen: the MOVEs still due for the lines passed must be drawn before
// a write changes what those lines show.
void copper_layer2_writes(Machine& m, NextHardware* hw) {
    Code shades(0x2000);
    for (size_t i = 0; i < shades.size(); ++i) shades[i] = i % 3 ? 1 : 0x80;
    for (uint8_t page = 16; page < 22; ++page) m.write_bank(page, shades);
    hw->nextreg_write(0x12, 8);
    hw->out(0x123B, 0x02);          // Layer 2 shown, its mapping off
    hw->nextreg_write(0x43, 0x10);  // Layer 2's first palette
    hw->nextreg_write(0x62, 0);
    hw->nextreg_write(0x61, 0);
    const auto put = [&](uint8_t hi, uint8_t lo) {
        hw->nextreg_write(0x60, hi);
        hw->nextreg_write(0x60, lo);
    };
    for (unsigned line = 0; line < 192; ++line) {
        put(static_cast<uint8_t>(0x80 | line >> 8), static_cast<uint8_t>(line));  // WAIT line
        put(0x40, 1);
        put(0x41, static_cast<uint8_t>(line * 5));
    }
    put(0xFF, 0xFF);
    hw->nextreg_write(0x62, 0xC0);
    Asm a{kOrg};
    a({0xED, 0x56, 0xFB, 0xED, 0x91, 0x56, 18});  // IM 1; EI; NEXTREG 0x56,18: Layer 2 rows 64 to 95 in slot 6
    const uint16_t restart = a.here();
    a({0x21, 0x00, 0xC0});  // LD HL,0xC000
    const uint16_t loop = a.here();
    a({0x34, 0x23, 0x7C, 0xFE, 0xE0}).jr(0x20, loop).jr(0x18, restart);  // INC (HL); INC HL; LD A,H; CP 0xE0
    run_at(m, kOrg, a.code);
}

// CTC channel 0 interrupting about eleven times a frame in IM 2 with the CTC's vector, the frame interrupt off;
// the handler counts and sets the border, the main program halts.
void ctc_interrupts(Machine& m, NextHardware*) {
    fill_screen(m, 0x38);
    Asm a{kOrg};
    a({0xED, 0x91, 0x22, 0x04,  // NEXTREG 0x22,0x04: no frame interrupt
       0x3E, 0x90, 0xED, 0x47,  // LD A,0x90; LD I,A
       0xED, 0x5E,              // IM 2
       0xED, 0x91, 0xC0, 0xA1,  // NEXTREG 0xC0,0xA1: vectors from 0xA0
       0x01, 0x3B, 0x18,        // LD BC,0x183B: channel 0
       0x3E, 0xA5, 0xED, 0x79,  // interrupt on, prescaler 256, time constant follows
       0x3E, 0xC8, 0xED, 0x79,  // time constant 200
       0xFB});                  // EI
    const uint16_t halt = a.here();
    a({0x76}).jr(0x18, halt);
    run_at(m, kOrg, a.code);
    m.write_memory(0x90A6, Code{0x00, 0xA0});                                    // channel 0's vector
    m.write_memory(0xA000, Code{0xF5, 0x3A, 0x00, 0x5B, 0x3C, 0x32, 0x00, 0x5B,  // count
                                0xE6, 0x07, 0xD3, 0xFE,                          // border
                                0xF1, 0xFB, 0xED, 0x4D});                        // POP AF; EI; RETI
}

// A HALT loop in IM 1 with nothing else running: the frame interrupt is the only event.
void plain_halt(Machine& m, NextHardware*) {
    Asm a{kOrg};
    a({0xED, 0x56, 0xFB});
    const uint16_t halt = a.here();
    a({0x76}).jr(0x18, halt);
    run_at(m, kOrg, a.code);
}

void layer2_halt(Machine& m, NextHardware*) { next_workloads::halt_layer2_program(m); }

// The halting Layer 2 program, its handler changing one input of the composed lines each frame, with the frame
// count in D: the lines that input reaches must be composed again, the others may stay.
void layer2_halt_changing(Machine& m, const Code& change) {
    next_workloads::halt_layer2_program(m);
    Code isr = {0xF5, 0xC5, 0xD5, 0xE5,                    // PUSH AF, BC, DE, HL
                0x3A, 0x00, 0x5B, 0x3C, 0x32, 0x00, 0x5B,  // count the frame
                0x57};                                     // LD D,A
    isr.insert(isr.end(), change.begin(), change.end());
    for (uint8_t b : {0xE1, 0xD1, 0xC1, 0xF1, 0xFB, 0xED, 0x4D}) isr.push_back(b);  // POP HL, DE, BC, AF; EI; RETI
    m.write_memory(0x9191, isr);
}
struct Layer2Change {
    const char* name;
    Code code;
};
const std::vector<Layer2Change>& layer2_changes() {
    static const std::vector<Layer2Change> changes = {
        {"Layer2Scroll", {0x7A, 0xE6, 0x03, 0xED, 0x92, 0x16}},  // NEXTREG 0x16: X scroll from the count
        {"Layer2Byte", {0xED, 0x91, 0x56, 0x11,                  // Layer 2's page 17 in slot 6
                        0x7A, 0xE6, 0x1F, 0xF6, 0xC0, 0x67,      // H: column 32 + count
                        0x7A, 0xC6, 0x40, 0x6F,                  // L: row 64 + count, inside the clip
                        0x7A, 0x2F, 0x77,                        // the complement there
                        0xED, 0x91, 0x56, 0x00}},                // slot 6 back
        {"Layer2Palette", {0xED, 0x91, 0x43, 0x10, 0xED, 0x91, 0x40, 0x05, 0x7A, 0xED, 0x92, 0x41}},  // entry 5
        {"SpritePlace", {0x01, 0x3B, 0x30, 0xAF, 0xED, 0x79,        // sprite 0 selected
                         0x7A, 0x87, 0xD3, 0x57,                    // X: twice the count, over the paper
                         0x3E, 0x3C, 0xD3, 0x57, 0xAF, 0xD3, 0x57,  // Y 60, X bit 8 clear
                         0x3E, 0x80, 0xD3, 0x57}},                  // visible, pattern 0
        {"SpritePattern", {0x01, 0x3B, 0x30, 0xAF, 0xED, 0x79, 0x7A, 0xD3, 0x5B}},  // pattern 0's first byte
        // The ULA above Layer 2; an attribute of the top row with the count as its paper.
        {"ScreenByte", {0xED, 0x91, 0x15, 0x0B, 0x21, 0x00, 0x58, 0x6A, 0x7A, 0x07, 0x07, 0x07, 0x77}},
    };
    return changes;
}
void copper_poll(Machine& m, NextHardware*) { next_workloads::copper_poll_program(m); }

// A key going down and up while the copper-and-poll program reads them.
Keys key_every_other_frame(int frame) {
    Keys rows;
    rows.fill(0xFF);
    if (frame % 2) rows[7] &= ~0x01;
    return rows;
}

// IM 1 and EI, then a loop reading a keyboard row, both Kempston ports and the mouse's buttons; each frame the
// fixture ROM's handler counts; the loop marks 0x5B01 and keeps the last key row read at 0x5B02.
void kempston_and_keys_poll(Machine& m, NextHardware*) {
    fill_screen(m, 0x38);
    Asm a{kOrg};
    a({0xED, 0x56, 0xFB, 0x3E, 0x55, 0x32, 0x01, 0x5B});  // IM 1; EI; the marker
    const uint16_t loop = a.here();
    a({0x3E, 0x7F, 0xDB, 0xFE, 0x32, 0x02, 0x5B,  // IN A,(0x7FFE); LD (0x5B02),A
       0xDB, 0x1F, 0xDB, 0x37,                    // IN A,(0x1F); IN A,(0x37)
       0x01, 0xDF, 0xFA, 0xED, 0x78})             // IN A,(0xFADF)
        .jr(0x18, loop);
    run_at(m, kOrg, a.code);
}

// Tone and noise on channel A, the envelope on channel B; each frame the tone follows the frame count.
void ay_playing(Machine& m, NextHardware*) {
    Asm a{kOrg};
    a({0xED, 0x56, 0x01, 0xFD, 0xFF});
    a.ay(7, 0x34).ay(8, 15).ay(9, 0x10).ay(6, 5).ay(2, 0x40).ay(11, 0x80).ay(12, 0).ay(13, 0x0E);
    a({0xFB});
    const uint16_t loop = a.here();
    a({0x76, 0x06, 0xFF, 0xAF, 0xED, 0x79,         // HALT; select register 0
       0x06, 0xBF, 0x3A, 0x00, 0x5B, 0xED, 0x79})  // tone A's period from the frame count
        .jr(0x18, loop);
    run_at(m, kOrg, a.code);
}

// After the boot, P (PRINT), 1 and ENTER, each held four frames.
Keys typing(int frame) {
    Keys rows;
    rows.fill(0xFF);
    constexpr int kStart = 90;  // the copyright shows from frame 86
    constexpr std::pair<int, int> kTyped[] = {{5, 0}, {3, 0}, {6, 0}};
    const int k = (frame - kStart) / 8;
    if (frame >= kStart && k < 3 && (frame - kStart) % 8 < 4) rows[kTyped[k].first] &= ~(1 << kTyped[k].second);
    return rows;
}

bool every_frame(int) { return true; }
// Booted, and not acting on a key: while it does, the editor may write the screen as the beam passes.
bool idle_editor(int frame) { return frame >= 87 && (frame < 90 || frame >= 115); }

// The table with a row for each of the Layer 2 program's changes.
std::vector<Row> with_layer2_changes(std::vector<Row> table);

const std::vector<Row>& rows() {
    const auto streamed = [](Machine& m) { return m.read_memory(0x5800, 3) == Code{1, 8, 15}; };
    const auto wrote_layer2 = [](Machine& m) { return peek(m, 0xC000) != 0x80 && peek(m, kFrameCount) >= 5; };
    const auto paged_back = [](Machine& m) {
        const Code ring = m.read_memory(0x9000, 256);  // the last lines of the frame read page 21
        return std::ranges::count(ring, 0x22) == 256 && peek(m, 0xC000) == 0x22;
    };
    const auto typed = [](Machine& m) {  // PRINT 1 has printed its 1 in the top left cell
        const Code glyph = m.read_memory(0x3D00 + ('1' - 0x20) * 8, 8);
        for (uint16_t line = 0; line < 8; ++line) {
            if (peek(m, static_cast<uint16_t>(0x4000 + line * 256)) != glyph[line]) return false;
        }
        return true;
    };
    static const std::vector<Row> table = with_layer2_changes({
        {.name = "DmaStream", .guards = "quiet", .targets = kNext, .frames = 6, .setup = dma_stream, .ran = streamed},
        {.name = "BorderOverSamePaper",
         .guards = "line_cache",
         .targets = kClassic + kNext,
         .frames = 6,
         .setup = border_every_frame,
         .ran = counted_frames(5),
         .whole_frame = every_frame},
        {.name = "BeamLineRead",
         .guards = "quiet",
         .targets = kNext,
         .frames = 6,
         .setup = beam_line_wait,
         .ran = counted_in_d(5)},
        {.name = "IdleBusPoll",
         .guards = "poll_loops, lazy_beam",
         .targets = kClassic,
         .frames = 6,
         .setup = idle_bus_wait,
         .ran = counted_in_d(5)},
        {.name = "IncHlLoop",
         .guards = "poll_loops",
         .targets = kClassic + kNext,
         .frames = 6,
         .setup = inc_hl_loop,
         .ran = counted_frames(5),
         .whole_frame = every_frame},
        {.name = "HaltInContendedRam",
         .guards = "halt_skip",
         .targets = kClassic + kNext,
         .frames = 6,
         .setup = halt_in_contended_ram,
         .ran = counted_frames(5),
         .whole_frame = every_frame},
        {.name = "FloatingBusWait",
         .guards = "lazy_beam, poll_loops",
         .targets = kClassic,
         .frames = 6,
         .setup = attribute_wait,
         .ran = counted_in_d(5)},
        {.name = "CopperPalette",
         .guards = "quiet, line_cache",
         .targets = kNext,
         .frames = 6,
         .setup = copper_palette,
         .ran = counted_frames(5)},
        {.name = "CopperMidLinePalette",
         .guards = "quiet, line_cache",
         .targets = kNext,
         .frames = 6,
         .setup = copper_mid_line,
         .ran = counted_frames(5)},
        {.name = "CopperPaletteInTheBlank",
         .guards = "quiet, line_cache",
         .targets = kNext,
         .frames = 6,
         .setup = copper_in_blank,
         .ran = counted_frames(5)},
        {.name = "CopperPaging",
         .guards = "quiet",
         .targets = kNext,
         .frames = 6,
         .setup = copper_paging,
         .ran = paged_back},
        {.name = "CopperLayer2Writes",
         .guards = "quiet",
         .targets = kNext,
         .frames = 6,
         .setup = copper_layer2_writes,
         .ran = wrote_layer2},
        {.name = "CtcInterrupts",
         .guards = "quiet",
         .targets = kNext,
         .frames = 6,
         .setup = ctc_interrupts,
         .ran = counted_frames(50)},
        {.name = "BasicTyping",
         .guards = "halt_skip, poll_loops, quiet",
         .targets = std::vector<Target>{{Model::k48}} + kNext,
         .frames = 125,
         .ran = typed,
         .keys = typing,
         .basic = true,
         .whole_frame = idle_editor},
        {.name = "PlainHalt",
         .guards = "halt_skip, quiet",
         .targets = kNextAll,
         .frames = 6,
         .setup = plain_halt,
         .ran = counted_frames(5),
         .whole_frame = every_frame},
        {.name = "Layer2SpritesHalt",
         .guards = "halt_skip, quiet, line_cache",
         .targets = kNextAll,
         .frames = 6,
         .setup = layer2_halt,
         .ran = [](Machine& m) { return peek(m, next_workloads::kCount) >= 5; },
         .whole_frame = every_frame},
        {.name = "KempstonAndKeysPoll",
         .guards = "still_ports, port_table, poll_loops, quiet",
         .targets = kNextAll,
         .frames = 6,
         .setup = kempston_and_keys_poll,
         .ran = [](Machine& m) { return peek(m, 0x5B01) == 0x55; },
         .keys = key_every_other_frame},
        {.name = "CopperPaletteWhilePolling",
         .guards = "poll_loops, quiet, line_cache",
         .targets = kNext,
         .frames = 6,
         .setup = copper_poll,
         .ran = [](Machine& m) { return peek(m, next_workloads::kCount) == 0xAA; },
         .keys = key_every_other_frame},
        {.name = "AyPlaying",
         .guards = "halt_skip, quiet",
         .targets = std::vector<Target>{{Model::k128}} + kNext,
         .frames = 6,
         .setup = ay_playing,
         .ran = counted_frames(5),
         .whole_frame = every_frame},
    });
    return table;
}

std::vector<Row> with_layer2_changes(std::vector<Row> table) {
    for (const Layer2Change& c : layer2_changes()) {
        table.push_back({.name = c.name,
                         .guards = "halt_skip, quiet, composed_lines",
                         .targets = kNextAll,
                         .frames = 6,
                         .setup = [&c](Machine& m, NextHardware*) { layer2_halt_changing(m, c.code); },
                         .ran = [](Machine& m) { return peek(m, next_workloads::kCount) >= 5; }});
    }
    return table;
}

struct Case {
    size_t row;
    Target target;
    friend void PrintTo(const Case& c, std::ostream* os) {
        *os << rows()[c.row].name << " on the " << name_of(c.target);
    }
};

std::vector<Case> cases() {
    std::vector<Case> out;
    for (size_t i = 0; i < rows().size(); ++i) {
        for (Target t : rows()[i].targets) out.push_back({i, t});
    }
    return out;
}

// Where two byte strings first differ, or -1.
long first_difference(std::span<const uint8_t> a, std::span<const uint8_t> b) {
    if (a.size() != b.size()) return static_cast<long>(std::min(a.size(), b.size()));
    if (std::equal(a.begin(), a.end(), b.begin())) return -1;  // a memcmp; the search only on a failure
    const auto [pa, pb] = std::ranges::mismatch(a, b);
    return pa == a.end() ? -1 : static_cast<long>(pa - a.begin());
}

class FastAgainstReference : public testing::TestWithParam<Case> {};

TEST_P(FastAgainstReference, LeavesTheSameStateAndPictureEveryFrame) {
    const Row& row = rows()[GetParam().row];
    const Target target = GetParam().target;
    RomImage rom = fixture_rom();
    if (row.basic) {
        const auto basic = load_next_test_rom();
        if (!basic) GTEST_SKIP() << korvale_test::missing_material("missing ROM " + next_test_rom_path().string());
        std::copy(basic->begin(), basic->end(), rom.begin());
    }
    Built fast = build(target, rom, FastPaths{});
    Built full = build(target, rom, FastPaths::none());
    // A row guarding HALT skipping also runs with every other shortcut on, so the skip alone is compared.
    FastPaths stepping_halts;
    stepping_halts.halt_skip = false;
    const bool halts = std::string(row.guards).find("halt_skip") != std::string::npos;
    Built stepped = halts ? build(target, rom, stepping_halts) : Built{};
    for (Built* b : {&fast, &full, &stepped}) {
        if (!b->m) continue;
        if (b->next && !row.basic) b->m->run_frame();  // out of the machine-type reset, spinning in the ROM
        if (row.setup) row.setup(*b->m, b->next);
    }
    std::unique_ptr<SpectrumNextMachine> recomposed;
    if (fast.next && row.whole_frame) recomposed = std::make_unique<SpectrumNextMachine>();
    const std::string what = std::string(row.name) + " on the " + name_of(target) + ", guarding " + row.guards;
    for (int frame = 0; frame < row.frames; ++frame) {
        if (row.keys) {
            const Keys keys = row.keys(frame);
            fast.m->set_keyboard(keys);
            full.m->set_keyboard(keys);
            if (stepped.m) stepped.m->set_keyboard(keys);
        }
        fast.m->run_frame();
        full.m->run_frame();
        if (stepped.m) {
            stepped.m->run_frame();
            ASSERT_EQ(first_difference(fast.m->save_state(false), stepped.m->save_state(false)), -1)
                << what << ": the savestates with HALT stepped differ at that byte after frame " << frame;
            ASSERT_EQ(first_difference(fast.m->framebuffer(), stepped.m->framebuffer()), -1)
                << what << ": the pictures with HALT stepped differ at that byte after frame " << frame;
        }
        const std::vector<uint8_t> state = fast.m->save_state(false);
        ASSERT_EQ(first_difference(state, full.m->save_state(false)), -1)
            << what << ": the savestates differ at that byte after frame " << frame;
        ASSERT_EQ(first_difference(fast.m->framebuffer(), full.m->framebuffer()), -1)
            << what << ": the pictures differ at that byte after frame " << frame;
        if (fast.next) {
            ASSERT_EQ(fast.next->frame.cycle_count, full.next->frame.cycle_count) << what << ", frame " << frame;
        }
        if (recomposed && row.whole_frame(frame)) {
            ASSERT_TRUE(recomposed->load_state(state)) << what;
            recomposed->hardware().recompose_frame();
            ASSERT_EQ(first_difference(fast.m->framebuffer(), recomposed->framebuffer()), -1)
                << what << ": the picture differs from the frame composed again at that byte, frame " << frame;
        }
    }
    EXPECT_TRUE(row.ran(*fast.m)) << what << ": the program did not do its work";
}

INSTANTIATE_TEST_SUITE_P(Rows, FastAgainstReference, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& info) {
                             return rows()[info.param.row].name + std::string("_") + name_of(info.param.target);
                         });

}  // namespace
