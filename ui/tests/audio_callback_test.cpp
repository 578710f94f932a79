#include "ui/audio_callback.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <vector>

namespace {

thread_local size_t allocations = 0;

}  // namespace

// Counts what this thread allocates, so the callback can be shown to allocate nothing.
void* operator new(size_t size) {
    ++allocations;
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

namespace fs = std::filesystem;

AudioConsumer ring_holding(const std::vector<float>& samples, size_t capacity = 4096) {
    auto [producer, consumer] = make_audio_ring(capacity);
    for (float s : samples) EXPECT_TRUE(producer.push(s));
    return std::move(consumer);
}

std::vector<float> read_floats(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
    std::vector<float> out(bytes.size() / 4);
    std::memcpy(out.data(), bytes.data(), out.size() * 4);
    return out;
}

struct MappingCase {
    uint16_t source, stream;
    std::vector<float> ring;
    size_t buffer;
    std::vector<float> expected;
    size_t left_in_ring;
    const char* what;
};

void PrintTo(const MappingCase& c, std::ostream* os) { *os << c.what; }

class ChannelMapping : public testing::TestWithParam<MappingCase> {};

TEST_P(ChannelMapping, FillsTheDeviceBuffer) {
    const MappingCase& c = GetParam();
    AudioConsumer ring = ring_holding(c.ring);
    std::vector<float> out(c.buffer, 9.0f);  // whatever the device left there
    fill_device_buffer(ring, c.source, c.stream, out);
    EXPECT_EQ(out, c.expected) << c.what;
    EXPECT_EQ(ring.available(), c.left_in_ring) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, ChannelMapping,
    testing::Values(
        MappingCase{1, 2, {0.1f, -0.2f, 0.3f}, 6, {0.1f, 0.1f, -0.2f, -0.2f, 0.3f, 0.3f}, 0, "mono to stereo"},
        MappingCase{1, 1, {0.5f, 0.25f}, 2, {0.5f, 0.25f}, 0, "mono to mono"},
        MappingCase{2, 1, {0.2f, 0.4f, -1.0f, 0.5f}, 2, {0.3f, -0.25f}, 0, "stereo to mono: the mean"},
        MappingCase{2, 2, {0.2f, 0.4f, -1.0f, 0.5f}, 4, {0.2f, 0.4f, -1.0f, 0.5f}, 0, "stereo to stereo"},
        MappingCase{2,
                    6,
                    {0.5f, -0.5f, 0.25f, 0.75f},
                    12,
                    {0.5f, -0.5f, 0, 0, 0, 0, 0.25f, 0.75f, 0, 0, 0, 0},
                    0,
                    "stereo to six channels, four silent"},
        MappingCase{1,
                    2,
                    {0.1f, 0.2f, 0.3f},
                    5,
                    {0.1f, 0.1f, 0.2f, 0.2f, 0.0f},
                    1,
                    "a partial frame is silent and takes nothing"},
        MappingCase{
            2, 6, {0.5f, -0.5f, 0.25f}, 8, {0.5f, -0.5f, 0, 0, 0, 0, 0, 0}, 1, "six channels, partial frame of two"},
        MappingCase{1, 2, {0.7f}, 6, {0.7f, 0.7f, 0, 0, 0, 0}, 0, "underrun: silence, not the last sample"},
        MappingCase{2, 2, {0.9f}, 4, {0.9f, 0, 0, 0}, 0, "one sample left: left gets it, right is silent"},
        MappingCase{2, 1, {}, 3, {0, 0, 0}, 0, "empty ring"}));

// More frames than one pop takes at a time, so the order must carry across pops.
TEST(ChannelMappingLong, KeepsOrderAcrossManyFrames) {
    std::vector<float> samples(1500);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i) / 2048.0f;
    AudioConsumer ring = ring_holding(samples);
    std::vector<float> out(2 * 1600, 9.0f);
    fill_device_buffer(ring, 1, 2, out);
    for (size_t i = 0; i < 1600; ++i) {
        const float want = i < samples.size() ? samples[i] : 0.0f;
        ASSERT_EQ(out[2 * i], want) << i;
        ASSERT_EQ(out[2 * i + 1], want) << i;
    }
}

class Dump : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/korvale_dump_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

// 3000 samples are 12000 bytes: one full buffer reaches the file at once, the rest when the dump closes.
TEST_F(Dump, WritesLittleEndianFloatsAndTheRestAtClose) {
    const fs::path path = dir_ / "out.raw";
    std::ofstream(path) << "old content that must go";
    std::vector<float> samples(3000);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i) * 0.5f - 7.0f;
    {
        auto dump = SampleDump::create(path);
        ASSERT_TRUE(dump);
        dump->append(std::span(samples).first(1000));
        dump->append(std::span(samples).subspan(1000));
        EXPECT_EQ(fs::file_size(path), SampleDump::kBufferBytes);
        EXPECT_EQ(dump->samples(), 3000u);
    }
    EXPECT_EQ(read_floats(path), samples);
    const uint8_t one[4] = {0x00, 0x00, 0x80, 0x3F};  // 1.0f
    {
        auto dump = SampleDump::create(path);
        const float s = 1.0f;
        dump->append(std::span(&s, 1));
    }
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
    ASSERT_EQ(bytes.size(), 4u);
    EXPECT_EQ(std::memcmp(bytes.data(), one, 4), 0);
}

TEST_F(Dump, IsNoneInAFolderThatDoesNotExist) { EXPECT_FALSE(SampleDump::create(dir_ / "missing" / "out.raw")); }

TEST_F(Dump, TheCallbackDumpsWhatItHandsOverAndAllocatesNothing) {
    std::vector<float> samples(5000);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i % 97) / 97.0f;
    OutputCallback callback{ring_holding(samples, 8192), 1, 2, SampleDump::create(dir_ / "out.raw")};
    ASSERT_TRUE(callback.dump);
    std::vector<float> buffer(2 * 1024), handed;
    handed.reserve(12 * buffer.size());
    const size_t before = allocations;
    for (int i = 0; i < 12; ++i) {
        callback(buffer);
        handed.insert(handed.end(), buffer.begin(), buffer.end());
    }
    EXPECT_EQ(allocations - before, 0u);
    callback.dump.reset();
    const std::vector<float> dumped = read_floats(dir_ / "out.raw");
    ASSERT_EQ(dumped.size(), 12u * 2 * 1024);
    EXPECT_TRUE(std::equal(handed.begin(), handed.end(), dumped.begin()));
    for (size_t i = 0; i < 5000; ++i) ASSERT_EQ(dumped[2 * i], samples[i]) << i;
    EXPECT_EQ(dumped[2 * 5000], 0.0f);
}

}  // namespace
