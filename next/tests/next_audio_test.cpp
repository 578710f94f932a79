// The Next's sound: the sources fed while a frame runs, the stereo mix at its end, the ring, the gains, the
// raw per-source capture, and a run without a listener, which must neither pile up samples nor change the state.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/log.h"
#include "next/next_audio.h"
#include "next/next_machine.h"

namespace {

// Expected levels below are built from these by hand: one channel at full volume and full share
// comes out at 0.7 * 0.1333 = 0.0933. Summed sources are clamped to 1 before the headroom, so no
// side goes beyond 0.7.
constexpr float kA = 0.13333334f;  // one AY channel's share of full scale
constexpr float kOut = 0.7f;       // the output's headroom
constexpr double kRate = 44100.0;

// 0x80 on a channel is silence; a DAC side sums two channels.
float dac_side(int a, int b) { return static_cast<float>((a + b) * 60 - 15360) / 32767.0f; }

// The program is loaded at 0x8000 and register 0 is pointed there, so the first run_frame() starts
// on its first byte. The configuration write comes before the memory write because it changes what
// is mapped.
std::unique_ptr<SpectrumNextMachine> machine_running(const std::vector<uint8_t>& program) {
    auto m = std::make_unique<SpectrumNextMachine>();
    m->hardware().nextreg_write(0x03, 0x03);  // out of configuration mode and the boot ROM
    m->write_memory(0x8000, program);
    m->set_register(0, 0x8000);
    m->set_register(1, 0xBF00);
    return m;
}

// A CPU that only spins, for tests that set the sources from outside.
std::unique_ptr<SpectrumNextMachine> idle_machine() { return machine_running({0xF3, 0x18, 0xFE}); }

// The chip select byte is 0xFF, 0xFE or 0xFD for chips 0, 1 and 2. It has to come before the
// register number, which goes to the same port and must land on the chosen chip.
void ay_write(NextHardware& hw, int chip, uint8_t reg, uint8_t value) {
    hw.out(0xFFFD, static_cast<uint8_t>(0xFF - chip));  // TurboSound chip select, when it is on
    hw.out(0xFFFD, reg);
    hw.out(0xBFFD, value);
}

// A channel at full fixed volume with tone and noise off, so it holds its level.
void ay_full(NextHardware& hw, int chip, int channel) {
    // All six disable bits set: tone and noise off for A, B and C. Repeating this for another
    // channel of the same chip does no harm, since the value is the same and the volumes are in
    // other registers.
    ay_write(hw, chip, 7, 0x3F);
    ay_write(hw, chip, static_cast<uint8_t>(8 + channel), 0x0F);
}

std::vector<float> drain(AudioConsumer& c) {
    std::vector<float> out(c.available());
    // Trimmed to what pop() really delivered, so no zeroes from the initial sizing pass for
    // samples.
    out.resize(c.pop(out.data(), out.size()));
    return out;
}

struct Stereo {
    std::vector<float> left, right;
};

// Runs the frames and splits the interleaved ring into sides. The ring is emptied after each
// frame, so it stays far from full: a frame at 44100 Hz is about 882 pairs, 1,764 of 16,317 slots.
// Even indices are left only because pairs enter the ring whole.
Stereo run_and_collect(SpectrumNextMachine& m, AudioConsumer& c, int frames, int skip = 0) {
    Stereo s;
    for (int f = 0; f < frames; ++f) {
        m.run_frame();
        const std::vector<float> block = drain(c);
        // Skipped frames are still run and drained; their start-up steps just stay out of the
        // measurement.
        if (f < skip) continue;
        for (size_t i = 0; i + 1 < block.size(); i += 2) {
            s.left.push_back(block[i]);
            s.right.push_back(block[i + 1]);
        }
    }
    return s;
}

// The last pair after a few frames: every step has settled by then.
std::pair<float, float> steady(SpectrumNextMachine& m, AudioConsumer& c) {
    const Stereo s = run_and_collect(m, c, 3);
    // NaN fails any EXPECT_NEAR, so a machine that produced no sound cannot pass as a silent one.
    if (s.left.empty()) return {std::nanf(""), std::nanf("")};
    return {s.left.back(), s.right.back()};
}

// Half the crossings of the mean per second.
double frequency(const std::vector<float>& x) {
    if (x.size() < 2) return 0.0;
    double mean = 0.0;
    for (float v : x) mean += v;
    mean /= static_cast<double>(x.size());
    size_t crossings = 0;
    // The comparison of two bools adds 0 or 1. A sample equal to the mean counts as above it, so
    // it cannot be counted twice.
    for (size_t i = 1; i < x.size(); ++i) crossings += (x[i - 1] < mean) != (x[i] < mean);
    return crossings / 2.0 / (static_cast<double>(x.size()) / kRate);
}

float peak(const std::vector<float>& x) {
    float p = 0.0f;
    for (float v : x) p = std::max(p, std::abs(v));
    return p;
}

// Bytes are put together by shifting, so the result does not depend on the host's byte order. A
// file that cannot be opened gives an empty vector, and a trailing partial float is dropped.
std::vector<float> read_f32_le(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    std::vector<float> out;
    for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
        uint32_t bits = 0;
        for (int k = 0; k < 4; ++k) bits |= uint32_t{static_cast<uint8_t>(bytes[i + k])} << (8 * k);
        out.push_back(std::bit_cast<float>(bits));
    }
    return out;
}

TEST(NextAudioRing, Holds185MillisecondsOfPairs) {
    struct Case {
        uint32_t rate;
        uint32_t capacity;
    };
    // Two floats a pair for 0.185 s: 44100 * 2 * 0.185 = 16317, and 11025 Hz gives 4079.25, cut to
    // 4079. At 4000 Hz the same sum is only 1480, so the floor of 2048 applies.
    for (const Case& c : {Case{44100, 16317}, Case{48000, 17760}, Case{11025, 4079}, Case{4000, 2048}})
        EXPECT_EQ(next_ring_capacity(c.rate), c.capacity) << c.rate << " Hz";
}

TEST(NextAudioRing, APairThatDoesNotFitIsDroppedWhole) {
    // The odd size makes a single free slot possible, which is where a half-written pair would
    // swap left and right for everything after it.
    auto [producer, consumer] = make_audio_ring(5);
    EXPECT_TRUE(producer.push_pair(1.0f, -1.0f));
    EXPECT_TRUE(producer.push_pair(2.0f, -2.0f));
    EXPECT_FALSE(producer.push_pair(3.0f, -3.0f)) << "one slot left";
    EXPECT_EQ(consumer.pop(), 1.0f);
    EXPECT_TRUE(producer.push_pair(4.0f, -4.0f)) << "two slots free";
    EXPECT_EQ(consumer.pop(), -1.0f);
    // The push of 4 filled all five slots and the pop freed one, so this pair must be refused
    // without leaving its left half behind.
    EXPECT_FALSE(producer.push_pair(5.0f, -5.0f)) << "one slot free";
    EXPECT_EQ(consumer.pop(), 2.0f);
    EXPECT_TRUE(producer.push_pair(6.0f, -6.0f));
    std::vector<float> rest(8);
    rest.resize(consumer.pop(rest.data(), rest.size()));
    // The refused pairs 3 and 5 leave no trace, and the order holds across the wrap.
    EXPECT_EQ(rest, (std::vector<float>{-2.0f, 4.0f, -4.0f, 6.0f, -6.0f}));
}

TEST(NextAudioRing, AFullRingAt44100KeepsLeftAndRightInPlace) {
    auto m = idle_machine();
    NextHardware& hw = m->hardware();
    AudioConsumer c = m->attach_audio(44100);
    hw.nextreg_write(0x08, 0x18);
    hw.out(0x1F, 0xFF);                           // DAC channel 0: left only
    // Nothing is drained here on purpose: 15 frames of about 1,764 floats are some 26,460, so the
    // ring overflows its 16,317 slots.
    for (int f = 0; f < 15; ++f) m->run_frame();  // about 1.6 times what the ring holds
    ASSERT_EQ(c.available(), 16316u) << "16,317 slots, filled by whole pairs";
    const std::vector<float> all = drain(c);
    const float left = kOut * 1.6f * dac_side(0xFF, 0x80);
    for (size_t i = 0; i < all.size(); i += 2) {
        ASSERT_EQ(all[i + 1], 0.0f) << "right at sample " << i;
        // The first 32 pairs are left out because the DAC step needs time to settle; the right
        // side is checked from the very first pair.
        if (i >= 64) {
            ASSERT_NEAR(all[i], left, 1e-3) << "left at sample " << i;
        }
    }
}

// The settled output of each source at full scale, and of the gains on them.
struct LevelCase {
    const char* what;
    // A plain function pointer, so the set-ups are captureless lambdas or free functions and take
    // all their state from the hardware passed in.
    void (*setup)(NextHardware&);
    float left;
    float right;
};

class NextAudioLevels : public testing::TestWithParam<LevelCase> {};

TEST_P(NextAudioLevels, SettleWhereTheScalesPutThem) {
    const LevelCase& c = GetParam();
    auto m = idle_machine();
    // Attaching comes before the register writes because it rebuilds the chips and the DAC;
    // anything set up earlier would be lost.
    AudioConsumer consumer = m->attach_audio(44100);
    // This must precede setup(): without TurboSound the chip selects have no effect, and the DAC
    // needs its enable bit.
    m->hardware().nextreg_write(0x08, 0x1A);  // DAC and TurboSound on
    c.setup(m->hardware());
    const auto [left, right] = steady(*m, consumer);
    EXPECT_NEAR(left, c.left, 1e-4) << c.what;
    EXPECT_NEAR(right, c.right, 1e-4) << c.what;
}

// In ABC order each side gets one full channel and half of B per chip: 3 * (0.1333 + 0.0667) =
// 0.6, or 0.42 after the headroom.
void all_nine_full(NextHardware& hw) {
    for (int chip = 0; chip < 3; ++chip) {
        for (int ch = 0; ch < 3; ++ch) ay_full(hw, chip, ch);
    }
}

INSTANTIATE_TEST_SUITE_P(
    FullScale, NextAudioLevels,
    testing::Values(LevelCase{"DAC channels 0 and 1 at 0xFF",
                              [](NextHardware& hw) {
                                  // Both left channels at 0xFF: 0.7 * 1.6 * 15240 / 32767 = 0.521.
                                  hw.out(0x1F, 0xFF);
                                  hw.out(0x0F, 0xFF);
                              },
                              kOut * 1.6f * dac_side(0xFF, 0xFF), 0.0f},
                    LevelCase{"DAC channels 2 and 3 at 0x00",
                              [](NextHardware& hw) {
                                  // The lowest level on the right: 0.7 * 1.6 * -15360 / 32767 =
                                  // -0.525. The sign is kept, so this also shows that the output
                                  // is not centred or rectified.
                                  hw.out(0x4F, 0x00);
                                  hw.out(0x5F, 0x00);
                              },
                              0.0f, kOut * 1.6f * dac_side(0x00, 0x00)},
                    LevelCase{"beeper with EAR and MIC", [](NextHardware& hw) { hw.out(0xFE, 0x18); },
                              kOut * 0.18f * 25000 / 32767, kOut * 0.18f * 25000 / 32767},
                    LevelCase{"all nine AY channels", all_nine_full, kOut * 3 * (kA + kA / 2),
                              kOut * 3 * (kA + kA / 2)},
                    LevelCase{"everything at once clamps each side",
                              [](NextHardware& hw) {
                                  // Before the clamp each side adds up to 0.6 from the AYs, 0.137
                                  // from the beeper and 0.744 from the DAC, about 1.48. It is cut
                                  // to 1, then scaled to 0.7.
                                  all_nine_full(hw);
                                  hw.out(0xFE, 0x18);
                                  hw.out(0xDF, 0xFF);  // channels 0 and 3
                                  hw.out(0x0F, 0xFF);
                                  hw.out(0x4F, 0xFF);
                              },
                              kOut, kOut},
                    LevelCase{"master gain halves the output",
                              [](NextHardware& hw) {
                                  // The master gain applies to the finished sum: 0.5 * 0.2605 =
                                  // 0.130 on the left.
                                  hw.set_volumes(0.5f, 1.0f, 1.0f, 1.0f);
                                  hw.out(0x1F, 0xFF);
                              },
                              0.5f * kOut * 1.6f * dac_side(0xFF, 0x80), 0.0f},
                    LevelCase{"the DAC, AY and beeper gains each scale their source",
                              [](NextHardware& hw) {
                                  // The arguments are master, DAC, AY and beeper, as the expected
                                  // values show. The AYs at gain 0 vanish though all nine are at
                                  // full volume, leaving 0.7 * (0.2197 + 0.0930) = 0.219 on the
                                  // left and the beeper's 0.154 alone on the right.
                                  hw.set_volumes(1.0f, 0.25f, 0.0f, 2.0f);
                                  all_nine_full(hw);
                                  hw.out(0xFE, 0x10);
                                  hw.out(0x1F, 0xFF);
                              },
                              kOut*(2 * 0.18f * 20000 / 32767 + 0.25f * 1.6f * dac_side(0xFF, 0x80)),
                              kOut * 2 * 0.18f * 20000 / 32767}));

// NextReg 0x08 bit 5 moves B and C between the centre and the right, on all three chips at once.
struct OrderCase {
    int channel;
    bool acb;
    float left;  // shares of one channel per chip
    float right;
};

class NextAudioStereoOrder : public testing::TestWithParam<OrderCase> {};

TEST_P(NextAudioStereoOrder, PlacesEachChannel) {
    const OrderCase& c = GetParam();
    auto m = idle_machine();
    AudioConsumer consumer = m->attach_audio(44100);
    NextHardware& hw = m->hardware();
    // 0x32 is 0x12 with bit 5 added; both have bit 1, TurboSound, so all three chips can be
    // reached.
    hw.nextreg_write(0x08, c.acb ? 0x32 : 0x12);
    // The same channel on three chips triples the level: channel A gives 0.7 * 3 * 0.1333 = 0.28
    // on the left. A chip left in the other order would shift part of that to the wrong side.
    for (int chip = 0; chip < 3; ++chip) ay_full(hw, chip, c.channel);
    const auto [left, right] = steady(*m, consumer);
    EXPECT_NEAR(left, kOut * 3 * kA * c.left, 1e-4) << "channel " << c.channel << (c.acb ? " ACB" : " ABC");
    EXPECT_NEAR(right, kOut * 3 * kA * c.right, 1e-4) << "channel " << c.channel << (c.acb ? " ACB" : " ABC");
}

INSTANTIATE_TEST_SUITE_P(Channels, NextAudioStereoOrder,
                         testing::Values(OrderCase{0, false, 1.0f, 0.0f}, OrderCase{0, true, 1.0f, 0.0f},
                                         OrderCase{1, false, 0.5f, 0.5f}, OrderCase{1, true, 0.0f, 1.0f},
                                         OrderCase{2, false, 0.0f, 1.0f}, OrderCase{2, true, 0.5f, 0.5f}));

// NextRegs 0x2C-0x2E reach the DAC only while NextReg 0x08 bit 3 is set.
struct DacRegCase {
    uint8_t reg;
    bool dac_on;
    // In channel order 0 to 3; the first two are summed on the left, the last two on the right.
    std::array<uint8_t, 4> levels;
};

class NextAudioDacRegisters : public testing::TestWithParam<DacRegCase> {};

TEST_P(NextAudioDacRegisters, WriteTheirChannelsOnlyWhenEnabled) {
    const DacRegCase& c = GetParam();
    auto m = idle_machine();
    AudioConsumer consumer = m->attach_audio(44100);
    NextHardware& hw = m->hardware();
    hw.nextreg_write(0x08, c.dac_on ? 0x18 : 0x10);
    hw.nextreg_write(c.reg, 0xFF);
    // Checked before a frame runs: the write shows in the levels at once, while the sound follows
    // in the frames after. NextReg 0x2D reaches two channels, 0 and 3, so it is heard on both
    // sides.
    EXPECT_EQ(hw.bus.dac.levels, c.levels);
    const auto [left, right] = steady(*m, consumer);
    EXPECT_NEAR(left, kOut * 1.6f * dac_side(c.levels[0], c.levels[1]), 1e-4);
    EXPECT_NEAR(right, kOut * 1.6f * dac_side(c.levels[2], c.levels[3]), 1e-4);
}

INSTANTIATE_TEST_SUITE_P(Registers, NextAudioDacRegisters,
                         testing::Values(DacRegCase{0x2C, true, {0x80, 0xFF, 0x80, 0x80}},
                                         DacRegCase{0x2D, true, {0xFF, 0x80, 0x80, 0xFF}},
                                         DacRegCase{0x2E, true, {0x80, 0x80, 0xFF, 0x80}},
                                         DacRegCase{0x2D, false, {0x80, 0x80, 0x80, 0x80}},
                                         DacRegCase{0x2C, false, {0x80, 0x80, 0x80, 0x80}}));

// Sources of unequal length: the shorter holds its last sample; an empty one is silent.
TEST(NextAudioMix, AShortSourceHoldsItsLastSample) {
    struct Case {
        const char* what;
        std::vector<float> beeper;
        std::vector<float> ay_a;
        float last_left;
    };
    const Case cases[] = {
        {"the AY a sample longer than the beeper", {0.5f, 0.25f}, {1.0f, 1.0f, 0.5f}, 0.25f * 0.18f + 0.5f * kA},
        {"the beeper a sample longer than the AY", {0.5f, 0.5f, 0.25f}, {1.0f, 0.5f}, 0.25f * 0.18f + 0.5f * kA},
        {"no AY samples at all", {0.5f, 0.25f}, {}, 0.25f * 0.18f},
    };
    for (const Case& c : cases) {
        // Only the beeper and channel A of chip 0 are given; the remaining AY channels and the DAC
        // stay empty and must count as silence, not shorten the output.
        NextMixInput in;
        in.beeper = c.beeper;
        in.ay[0][0] = c.ay_a;
        std::vector<float> out;
        mix_next_frame(in, NextGains{}, out);
        // The longest source sets the length, two floats per sample.
        ASSERT_EQ(out.size(), 2 * std::max(c.beeper.size(), c.ay_a.size())) << c.what;
        // In the first case the beeper has run out and holds 0.25 while the AY ends on 0.5: 0.7 *
        // (0.25 * 0.18 + 0.5 * 0.1333) = 0.078. Treating the missing sample as zero would give
        // 0.047.
        EXPECT_NEAR(out[out.size() - 2], kOut * c.last_left, 1e-6) << c.what;
        EXPECT_NEAR(out.back(), kOut * 0.25f * 0.18f, 1e-6) << c.what << ": channel A is not on the right";
    }
}

class NextAudioLog : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp() writes the chosen name into this buffer, so it must be a writable array and
        // not a pointer to a literal.
        char pattern[] = "/tmp/korvale_naudio_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        set_log_filter(parse_log_filter("info").filter);
        sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_);
        // Level, a bar, then the bare message, so a test can match "warning|" or "info|" at the
        // start of a line.
        sink_->set_pattern("%l|%v");
        logger("machines::spectrum_next::machine")->sinks().push_back(sink_);
    }
    void TearDown() override {
        // The logger outlives the fixture, and the sink writes to log_ by reference, so it must be
        // taken out before log_ is destroyed.
        std::erase(logger("machines::spectrum_next::machine")->sinks(), sink_);
        // The error code overload does not throw, so a failed clean-up cannot fail the test.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    size_t lines_starting(const std::string& prefix) const {
        std::istringstream in(log_.str());
        size_t n = 0;
        for (std::string line; std::getline(in, line);) n += line.starts_with(prefix);
        return n;
    }

    std::filesystem::path dir_;
    // Declared before sink_, which refers to it, so it is destroyed after it.
    std::ostringstream log_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

TEST_F(NextAudioLog, SourceFilesHoldUnityMonoRawFloats) {
    auto m = idle_machine();
    NextHardware& hw = m->hardware();
    AudioConsumer consumer = m->attach_audio(44100);
    // Two levels that do not exist yet: starting a capture has to create the folders itself.
    const std::filesystem::path folder = dir_ / "nested" / "capture";
    m->set_wav_sources(folder);
    ASSERT_TRUE(hw.audio().capturing());
    EXPECT_EQ(
        lines_starting("info|--wav-sources: capturing beeper/ay/dac (unity mono, raw f32 LE) to " + folder.string()),
        1u);
    hw.set_volumes(0.5f, 0.5f, 0.5f, 0.5f);  // the files take no gain
    hw.nextreg_write(0x08, 0x1A);
    hw.out(0xFE, 0x10);
    hw.out(0x1F, 0xFF);
    hw.out(0x4F, 0x00);
    // Channel A of chip 0 and channel B of chip 2, both at full volume, should add up to 2.0 in
    // the file: each channel counts as 1 there, with neither its share of full scale nor its
    // stereo place applied.
    ay_full(hw, 0, 0);
    ay_full(hw, 2, 1);
    size_t pairs = 0;
    for (int f = 0; f < 5; ++f) {
        m->run_frame();
        pairs += drain(consumer).size() / 2;
    }
    // The capture is ended before the files are read, so buffered samples are on disk by then.
    m->set_wav_sources(std::nullopt);
    EXPECT_FALSE(hw.audio().capturing());

    struct Expect {
        const char* file;
        float last;
    };
    // The DAC file holds the sum of both sides. Channel 0 is 127 steps above silence and channel 2
    // is 128 below, so they nearly cancel: 7620 - 7680 = -60, or -0.0018. That is still well
    // outside the tolerance from zero.
    for (const Expect& e : {Expect{"beeper.f32", 20000.0f / 32767}, Expect{"ay.f32", 2.0f},
                            Expect{"dac.f32", dac_side(0xFF, 0x80) + dac_side(0x00, 0x80)}}) {
        const std::vector<float> samples = read_f32_le(folder / e.file);
        ASSERT_FALSE(samples.empty()) << e.file;
        // The files may differ from the ring by a few samples in all, but they must match one
        // another exactly, as checked below.
        EXPECT_NEAR(samples.size(), pairs, 5) << e.file << ": a frame's worth per frame";
        EXPECT_NEAR(samples.back(), e.last, 1e-4) << e.file;
    }
    EXPECT_EQ(std::filesystem::file_size(folder / "beeper.f32"), std::filesystem::file_size(folder / "ay.f32"));
    EXPECT_EQ(std::filesystem::file_size(folder / "beeper.f32"), std::filesystem::file_size(folder / "dac.f32"));
}

TEST_F(NextAudioLog, CaptureThatCannotStartOrWriteWarnsOnce) {
    auto m = idle_machine();
    AudioConsumer consumer = m->attach_audio(44100);
    // The temporary stream closes at the end of the statement, leaving a regular file where a
    // folder is needed, so "sub" cannot be created beneath it.
    std::ofstream(dir_ / "plain") << "not a folder";
    m->set_wav_sources(dir_ / "plain" / "sub");
    EXPECT_FALSE(m->hardware().audio().capturing());
    EXPECT_EQ(lines_starting("warning|--wav-sources: cannot capture to"), 1u);

    // Every file leads to a device that refuses writes.
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full to refuse the writes";
    const std::filesystem::path folder = dir_ / "full";
    std::filesystem::create_directories(folder);
    for (const char* name : {"beeper.f32", "ay.f32", "dac.f32"})
        std::filesystem::create_symlink("/dev/full", folder / name);
    m->set_wav_sources(folder);
    // Opening /dev/full succeeds; the error appears once data is written out. So the capture
    // starts, and the failure has to be noticed later.
    ASSERT_TRUE(m->hardware().audio().capturing());
    // Twelve frames are about 42 KB per file. A few samples might sit in a buffer and never reach
    // the device. The ring overflows meanwhile, which does not matter here.
    for (int f = 0; f < 12; ++f) m->run_frame();  // several buffers' worth
    m->set_wav_sources(std::nullopt);
    EXPECT_EQ(lines_starting("warning|--wav-sources: writing"), 1u);
    // One for the folder that could not be made and one for the failed writes, although three
    // files fail.
    EXPECT_EQ(lines_starting("warning|"), 2u);
}

// NextReg 0x06 bit 1 takes the AYs out of the mix; they still run and still reach "ay.f32".
TEST_F(NextAudioLog, MutedChipsRunAndAreCapturedButNotHeard) {
    struct Run {
        std::vector<float> ay_file;
        Stereo out;
    };
    // The two runs differ only in NextReg 0x06 bit 1 and the folder, so any difference in the
    // results comes from the mute.
    auto run = [&](bool muted) {
        auto m = idle_machine();
        NextHardware& hw = m->hardware();
        AudioConsumer consumer = m->attach_audio(44100);
        const std::filesystem::path folder = dir_ / (muted ? "muted" : "heard");
        m->set_wav_sources(folder);
        hw.nextreg_write(0x06, muted ? 0xA2 : 0xA0);
        hw.nextreg_write(0x08, 0x12);
        ay_write(hw, 1, 0, 40);  // chip 1, channel A: a tone
        ay_write(hw, 1, 7, 0x3E);
        ay_write(hw, 1, 8, 0x0F);
        // Chip 2's channel C sits on the right and chip 1's channel A on the left, so both sides
        // have something to lose when muted.
        ay_full(hw, 2, 2);
        Run r;
        r.out = run_and_collect(*m, consumer, 6);
        m->set_wav_sources(std::nullopt);
        r.ay_file = read_f32_le(folder / "ay.f32");
        return r;
    };
    const Run heard = run(false);
    const Run muted = run(true);
    ASSERT_FALSE(heard.ay_file.empty());
    // Exact equality of floats is intended: muting must not change a single step of the chips.
    EXPECT_EQ(muted.ay_file, heard.ay_file) << "the chips run the same, heard or not";
    EXPECT_GT(peak(heard.out.left), 0.05f);
    EXPECT_GT(peak(heard.out.right), 0.05f);
    EXPECT_EQ(peak(muted.out.left), 0.0f);
    EXPECT_EQ(peak(muted.out.right), 0.0f);
}

// A program's square wave on a DAC channel, by port or NextReg, comes out at its pitch on its side.
struct DacToneCase {
    const char* what;
    // The fixed length keeps the JR offset valid: the loop is always 3 + 2 + 2 + 1 + 2 = 10 bytes,
    // and 0xF6 is -10.
    std::array<uint8_t, 3> write;  // the write of A to the channel, padded to three bytes
    bool left;
    // Includes the padding: OUT (n),A takes 11 T-states and the NOP 4, making 15, while NEXTREG
    // n,A takes 17 and fills all three bytes.
    uint32_t write_tstates;
};

class NextAudioDacTone : public testing::TestWithParam<DacToneCase> {};

TEST_P(NextAudioDacTone, PlaysAtTheLoopsPitch) {
    const DacToneCase& c = GetParam();
    constexpr uint8_t kDelay = 134;
    const std::vector<uint8_t> program = {
        0xF3,                                      // DI
        0xED,       0x91,       0x08,       0x18,  // NEXTREG 0x08,0x18: DAC on
        0x3E,       0xFF,                          // LD A,0xFF
        c.write[0], c.write[1], c.write[2],        // loop: the write
        0x06,       kDelay,                        // LD B,kDelay
        0x10,       0xFE,                          // DJNZ $
        0x2F,                                      // CPL
        0x18,       0xF6,                          // JR loop
    };
    auto m = machine_running(program);
    AudioConsumer consumer = m->attach_audio(44100);
    // Two frames are thrown away and 50 kept, about one second of sound, enough for the 1%
    // tolerance on the pitch.
    const Stereo s = run_and_collect(*m, consumer, 52, 2);
    // T-states between two writes: the write, LD B (7), 133 taken DJNZ at 13 and the last at 8,
    // CPL (4) and JR (12). For a port this is 15 + 7 + 1729 + 8 + 4 + 12 = 1775.
    const uint32_t half = c.write_tstates + 7 + 13 * (kDelay - 1) + 8 + 4 + 12;
    // CPL flips A between 0xFF and 0x00, so a full wave takes two passes. With a clock of
    // 3,546,900 Hz that is 3546900 / 3550, about 999 Hz.
    const double expected = kNextAudioClockHz / (2.0 * half);
    const std::vector<float>& heard = c.left ? s.left : s.right;
    const std::vector<float>& silent = c.left ? s.right : s.left;
    EXPECT_NEAR(frequency(heard), expected, expected * 0.01) << c.what;
    EXPECT_GT(peak(heard), 0.2f) << c.what;
    // Exactly zero, not merely quiet: a write to one side must add nothing to the other.
    EXPECT_EQ(peak(silent), 0.0f) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Channels, NextAudioDacTone,
                         testing::Values(DacToneCase{"port 0x1F, channel 0", {0xD3, 0x1F, 0x00}, true, 15},
                                         DacToneCase{"port 0x4F, channel 2", {0xD3, 0x4F, 0x00}, false, 15},
                                         DacToneCase{"NextReg 0x2C, channel 1", {0xED, 0x92, 0x2C}, true, 17},
                                         DacToneCase{"NextReg 0x2E, channel 2", {0xED, 0x92, 0x2E}, false, 17}));

// A program's tone on AY chip 1, reached through TurboSound, comes out at its pitch where its channel sits.
struct AyToneCase {
    int channel;
    bool left;
    bool right;
};

class NextAudioAyTone : public testing::TestWithParam<AyToneCase> {};

TEST_P(NextAudioAyTone, PlaysOnChipOneAtItsPeriod) {
    const AyToneCase& c = GetParam();
    constexpr uint16_t kPeriod = 110;
    const auto ch = static_cast<uint8_t>(c.channel);
    std::vector<uint8_t> program = {
        0xF3,                    // DI
        0xED, 0x91, 0x08, 0x12,  // NEXTREG 0x08,0x12: TurboSound on
        0x01, 0xFD, 0xFF,        // LD BC,0xFFFD
        0x3E, 0xFE, 0xED, 0x79,  // LD A,0xFE; OUT (C),A: chip 1
    };
    // Fine and coarse period, mixer, then fixed volume. Clearing one bit of 0x3F turns on the tone
    // of just this channel, so channel 1 gets 0x3D.
    const std::pair<uint8_t, uint8_t> regs[] = {{static_cast<uint8_t>(2 * ch), kPeriod & 0xFF},
                                                {static_cast<uint8_t>(2 * ch + 1), kPeriod >> 8},
                                                {7, static_cast<uint8_t>(0x3F & ~(1 << ch))},
                                                {static_cast<uint8_t>(8 + ch), 0x0F}};
    // Between the two OUTs only B changes: C keeps 0xFD, so the port moves from 0xFFFD to 0xBFFD.
    for (const auto& [reg, value] : regs) {
        // LD BC,0xFFFD; LD A,reg; OUT (C),A; LD B,0xBF; LD A,value; OUT (C),A
        program.insert(program.end(), {0x01, 0xFD, 0xFF, 0x3E, reg, 0xED, 0x79, 0x06, 0xBF, 0x3E, value, 0xED, 0x79});
    }
    program.insert(program.end(), {0x18, 0xFE});  // JR $
    auto m = machine_running(program);
    AudioConsumer consumer = m->attach_audio(44100);
    const Stereo s = run_and_collect(*m, consumer, 52, 2);
    const NextHardware& hw = m->hardware();
    EXPECT_EQ(hw.bus.ay[1].regs[8 + c.channel], 0x0F);
    // Had the chip select been ignored, the pitch might still be right but these registers would
    // hold the writes.
    EXPECT_EQ(hw.bus.ay[0].regs, (std::array<uint8_t, 16>{})) << "chip 0 untouched";
    // A period of 110 counts 111 steps, hence the + 1: with a clock of 3,546,900 Hz, 3546900 / (32
    // * 111) is about 999 Hz. Leaving it out would give about 1,008 Hz, close to the edge of the
    // tolerance.
    const double expected = kNextAudioClockHz / (32.0 * (kPeriod + 1));
    for (const auto& [side, heard] : {std::pair{&s.left, c.left}, std::pair{&s.right, c.right}}) {
        if (heard) {
            EXPECT_NEAR(frequency(*side), expected, expected * 0.01) << "channel " << c.channel;
            // The limit has to suit channel B, whose half share on each side reaches only 0.7 *
            // 0.0667 = 0.047.
            EXPECT_GT(peak(*side), 0.03f) << "channel " << c.channel;
        } else {
            EXPECT_EQ(peak(*side), 0.0f) << "channel " << c.channel;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Channels, NextAudioAyTone,
                         testing::Values(AyToneCase{0, true, false}, AyToneCase{1, true, true},
                                         AyToneCase{2, false, true}));

// Sound on every source: the AY plays from its set-up, and the loop moves the beeper and the DAC once a frame
// between HALTs in IM 2.
std::unique_ptr<SpectrumNextMachine> noisy_machine() {
    const std::vector<uint8_t> program = {
        0xF3,                                      // DI
        0x3E, 0x81, 0xED, 0x47,                    // LD A,0x81; LD I,A
        0xED, 0x5E,                                // IM 2
        0xED, 0x91, 0x08, 0x1A,                    // NEXTREG 0x08,0x1A: DAC and TurboSound on
        0x01, 0xFD, 0xFF, 0x3E, 0x07, 0xED, 0x79,  // LD BC,0xFFFD; LD A,7; OUT (C),A
        0x06, 0xBF, 0x3E, 0x1E, 0xED, 0x79,        // LD B,0xBF; LD A,0x1E: tone on A, noise on C; OUT (C),A
        0x06, 0xFF, 0x3E, 0x08, 0xED, 0x79,        // LD B,0xFF; LD A,8; OUT (C),A
        0x06, 0xBF, 0x3E, 0x0F, 0xED, 0x79,        // LD B,0xBF; LD A,0x0F; OUT (C),A
        0x06, 0xFF, 0x3E, 0x0A, 0xED, 0x79,        // LD B,0xFF; LD A,10; OUT (C),A
        0x06, 0xBF, 0x3E, 0x0C, 0xED, 0x79,        // LD B,0xBF; LD A,0x0C; OUT (C),A
        0xFB,                                      // EI
        0x3C,                                      // loop: INC A
        0xD3, 0xFE,                                // OUT (0xFE),A
        0xD3, 0x1F,                                // OUT (0x1F),A
        0xED, 0x92, 0x2D,                          // NEXTREG 0x2D,A
        0x76,                                      // HALT
        0x18, 0xF5,                                // JR loop
    };
    auto m = machine_running(program);
    m->write_memory(0x8100, std::vector<uint8_t>(257, 0x82));
    // The EI matters: accepting an interrupt disables further ones, and without it the next HALT
    // would never end and the loop would stop.
    m->write_memory(0x8282, std::vector<uint8_t>{0xFB, 0xED, 0x4D});  // EI; RETI
    return m;
}

TEST(NextAudioHeadless, TenThousandFramesHoldNoSamples) {
    auto m = noisy_machine();
    const NextHardware& hw = m->hardware();
    const uint32_t lfsr = hw.bus.ay[0].noise_lfsr;
    for (int frame = 1; frame <= 10000; ++frame) {
        m->run_frame();
        if (frame % 1000 != 0) continue;
        for (const Ay& ay : hw.bus.ay) {
            // Capacity rather than size, because a vector that was filled and cleared has size 0
            // but keeps its memory. Zero capacity shows that nothing was ever stored.
            for (const auto& channel : ay.samples) ASSERT_EQ(channel.capacity(), 0u) << "frame " << frame;
        }
        ASSERT_EQ(hw.bus.dac.left_samples.capacity(), 0u) << "frame " << frame;
        ASSERT_EQ(hw.bus.dac.right_samples.capacity(), 0u) << "frame " << frame;
    }
    EXPECT_EQ(hw.frame_counter(), 10000u);
    EXPECT_NE(hw.bus.ay[0].noise_lfsr, lfsr) << "the chips still ran";
    EXPECT_NE(hw.bus.dac.levels, (std::array<uint8_t, 4>{0x80, 0x80, 0x80, 0x80})) << "the DAC took the writes";
}

TEST(NextAudioHeadless, AListenerChangesNothingASavestateHolds) {
    auto heard = noisy_machine();
    auto headless = noisy_machine();
    // The default rate gives the chips the same sample period as in the machine without a
    // listener; another rate would make the states differ for that reason alone.
    AudioConsumer consumer = heard->attach_audio(kNextDefaultSampleRate);
    for (int frame = 0; frame < 60; ++frame) {
        heard->run_frame();
        headless->run_frame();
        drain(consumer);
    }
    EXPECT_GT(peak(run_and_collect(*heard, consumer, 1).left), 0.05f) << "the listener heard something";
    // Collecting the peak ran one more frame on the other machine, so this one must catch up
    // before the states are compared.
    headless->run_frame();
    EXPECT_EQ(heard->save_state(false), headless->save_state(false));
}

TEST(NextAudioAttach, RebuildsTheChipsAndTheDacAtTheRate) {
    auto m = idle_machine();
    NextHardware& hw = m->hardware();
    hw.nextreg_write(0x06, 0xA1);
    hw.nextreg_write(0x08, 0x1A);
    // This volume and the DAC level on the next line are set only to be wiped by the attach; the
    // zero registers and the 0x80 levels below prove it.
    ay_write(hw, 1, 8, 0x0F);
    hw.out(0x1F, 0x20);
    AudioConsumer consumer = m->attach_audio(48000);
    for (const Ay& ay : hw.bus.ay) {
        EXPECT_EQ(ay.regs, (std::array<uint8_t, 16>{}));
        EXPECT_TRUE(ay.aymode_ay) << "NextReg 0x06 bit 0";
        // T-states per output sample: 3546900 / 48000 = 73.89.
        EXPECT_DOUBLE_EQ(ay.threshold, 3546900.0 / 48000);
    }
    EXPECT_EQ(hw.bus.dac.sample_rate, 48000u);
    EXPECT_EQ(hw.bus.dac.levels, (std::array<uint8_t, 4>{0x80, 0x80, 0x80, 0x80}));
    m->run_frame();
    EXPECT_NEAR(static_cast<double>(consumer.available()) / 2, 48000.0 / 50, 20) << "a frame at 48 kHz";
}

// The rebuilt AYs take their mode from NextReg 0x06 bit 0 whichever way it is set.
TEST(NextAudioAttach, TheRebuiltChipsTakeTheAyModeOfNextReg06) {
    for (const uint8_t nr06 : {uint8_t{0xA0}, uint8_t{0xA1}}) {
        auto m = idle_machine();
        NextHardware& hw = m->hardware();
        hw.nextreg_write(0x06, nr06);
        AudioConsumer consumer = m->attach_audio(48000);
        for (const Ay& ay : hw.bus.ay) EXPECT_EQ(ay.aymode_ay, (nr06 & 1) != 0) << "NextReg 0x06 " << int{nr06};
    }
}

// A DAC write stamped far past the frame's end, as a long DMA burst stamps its last bytes, lands by that end.
TEST(NextAudioAttach, AWriteFarPastTheFrameLandsAtItsEnd) {
    auto m = idle_machine();
    NextHardware& hw = m->hardware();
    AudioConsumer consumer = m->attach_audio(44100);
    hw.nextreg_write(0x08, 0x18);
    m->run_frame();
    // A frame is only about 70,900 T-states, so this stamp lies some 700 frames ahead. Taken
    // literally, it would put the step far beyond the samples read below.
    hw.bus.frame_ts = 50'000'000;
    hw.out(0x1F, 0xFF);
    m->run_frame();
    m->run_frame();
    // Three frames take about 5,300 slots, so nothing has been dropped and the last pair is the
    // newest.
    const std::vector<float> out = drain(consumer);
    ASSERT_GE(out.size(), 2u);
    EXPECT_NEAR(out[out.size() - 2], kOut * 1.6f * dac_side(0xFF, 0x80), 1e-4);
}

// Restored sound records: AY periods that make no time are refused; a DAC and the AYs keep their state at the
// running machine's rates; a good one plays on.
TEST(NextAudioSavestate, RefusesImpossibleRatesAndRestoresTheDac) {
    struct Case {
        const char* what;
        void (*damage)(SpectrumNextBus&);
    };
    // NaN needs its own case because every ordered comparison with it is false, so a test for
    // "zero or less" alone would let it through. The three cases also damage three different
    // chips.
    const Case cases[] = {
        {"AY sample period 0", [](SpectrumNextBus& b) { b.ay[1].threshold = 0.0; }},
        {"AY sample period negative", [](SpectrumNextBus& b) { b.ay[2].threshold = -80.0; }},
        {"AY sample period NaN",
         [](SpectrumNextBus& b) { b.ay[0].threshold = std::numeric_limits<double>::quiet_NaN(); }},
    };
    for (const Case& c : cases) {
        auto saved = idle_machine();
        saved->run_frame();
        for (Ay& ay : saved->hardware().bus.ay) ay.flush();
        // Done after the frame has run, so the bad period goes into the file without the machine
        // having to play with it.
        c.damage(saved->hardware().bus);
        const std::vector<uint8_t> bytes = saved->save_state(false);
        auto loaded = idle_machine();
        const std::vector<uint8_t> before = loaded->save_state(false);
        const auto result = loaded->load_state(bytes);
        EXPECT_FALSE(result) << c.what;
        // Refusal must be all or nothing: a load that restored some parts before finding the bad
        // period would show here.
        EXPECT_EQ(loaded->save_state(false), before) << c.what << ": nothing changed";
    }

    // Unlike a bad AY period, a foreign DAC rate, even 0, is no reason to refuse the file: the
    // rate is replaced by the running machine's and the levels are kept.
    for (const uint32_t rate : {0u, 22050u}) {
        auto other = idle_machine();
        other->hardware().bus.dac.levels[2] = 0x40;
        other->hardware().bus.dac.sample_rate = rate;
        auto running = idle_machine();
        const std::vector<uint8_t> own = running->save_state(false);
        ASSERT_TRUE(running->load_state(other->save_state(false))) << rate;
        EXPECT_EQ(running->bus().dac.sample_rate, 44100u) << rate;
        EXPECT_EQ(running->bus().dac.levels[2], 0x40) << rate;
        // The level is the one thing that should differ after the load. With it set back to
        // silence, any other leftover from the file would make the states unequal.
        running->hardware().bus.dac.levels[2] = 0x80;
        EXPECT_EQ(running->save_state(false), own) << rate << ": the rebuilt DAC saves as the machine's own";
    }

    // The chips too: their registers and counters come from the file, their sample period from the machine.
    for (const uint32_t rate : {22050u, 48000u}) {
        auto other = idle_machine();
        AudioConsumer heard = other->attach_audio(rate);
        other->hardware().nextreg_write(0x08, 0x02);  // TurboSound
        ay_write(other->hardware(), 1, 0, 0x55);
        ay_write(other->hardware(), 2, 8, 0x0C);
        other->run_frame();
        auto running = idle_machine();
        AudioConsumer consumer = running->attach_audio(44100);
        ASSERT_TRUE(running->load_state(other->save_state(false))) << rate;
        for (size_t i = 0; i < 3; ++i) {
            const Ay& ay = running->hardware().bus.ay[i];
            EXPECT_DOUBLE_EQ(ay.threshold, 3546900.0 / 44100) << rate << ", chip " << i;
            EXPECT_EQ(ay.regs, other->hardware().bus.ay[i].regs) << rate << ", chip " << i;
            EXPECT_EQ(ay.tone_counter, other->hardware().bus.ay[i].tone_counter) << rate << ", chip " << i;
            // A chip saved at 22050 Hz may have up to 160.9 T-states accumulated, while the period
            // at 44100 Hz is 80.4. The remainder has to be brought below the new period on
            // loading.
            EXPECT_LT(ay.accumulated, ay.threshold) << rate << ", chip " << i;
        }
    }

    auto saved = idle_machine();
    saved->hardware().nextreg_write(0x08, 0x18);
    saved->hardware().out(0x4F, 0x40);
    auto loaded = idle_machine();
    // Attached before the load, since attaching afterwards would reset the restored level to 0x80.
    AudioConsumer consumer = loaded->attach_audio(44100);
    ASSERT_TRUE(loaded->load_state(saved->save_state(false)));
    EXPECT_EQ(loaded->hardware().bus.dac.levels[2], 0x40);
    loaded->hardware().out(0x4F, 0xC0);  // steps from the restored level
    const auto [left, right] = steady(*loaded, consumer);
    EXPECT_EQ(left, 0.0f);
    // The restored 0x40 is where the output starts from zero, so the move to 0xC0 is heard as its
    // full 128 steps: 0.7 * 1.6 * 7680 / 32767 = 0.2625. Starting from 0x80 instead would give
    // half of that.
    EXPECT_NEAR(right, kOut * 1.6f * (dac_side(0xC0, 0x80) - dac_side(0x40, 0x80)), 1e-4);
}

}  // namespace
