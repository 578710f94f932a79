// A real stream on ALSA's null device, set up by a configuration file of the test's own.
#include "ui/audio_output.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "ui/tests/alsa_config_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<float> read_floats(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    std::vector<float> out(bytes.size() / 4);
    std::memcpy(out.data(), bytes.data(), out.size() * 4);
    return out;
}

class AlsaDevice : public AlsaConfigHome {
protected:
    void use_null_device() { use_config("pcm.!default { type null }\n"); }

    static AudioConsumer ring_holding(const std::vector<float>& samples) {
        auto [producer, consumer] = make_audio_ring(8192);
        for (float s : samples) EXPECT_TRUE(producer.push(s));
        return std::move(consumer);
    }
};

TEST_F(AlsaDevice, NullDeviceReportsItsDefaultSetting) {
    use_null_device();
    const auto device = default_output_device();
    ASSERT_TRUE(device);
    EXPECT_EQ(device->name, "default");
    ASSERT_TRUE(device->default_config);
    EXPECT_EQ(device->default_config->format, "F32");
    EXPECT_EQ(device->default_config->channels, 2);
    EXPECT_EQ(device->default_config->sample_rate, 48000u);
    EXPECT_EQ(default_output_rate(), 48000u);
}

TEST_F(AlsaDevice, PlaysAMonoRingOnTheStereoNullDeviceAndDumpsIt) {
    use_null_device();
    std::vector<float> samples(3000);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i % 101) / 128.0f - 0.3f;
    const fs::path dump = root_ / "out.raw";
    {
        // The ring is the stream's alone once it starts, so the test watches the dump grow instead.
        auto output = start_audio_output(ring_holding(samples), 48000, 1, dump);
        ASSERT_TRUE(output) << log_text();
        EXPECT_EQ(output->channels(), 2);
        for (int i = 0; i < 500 && (!fs::exists(dump) || fs::file_size(dump) < 2 * samples.size() * 4); ++i)
            std::this_thread::sleep_for(10ms);
    }
    const std::vector<float> dumped = read_floats(dump);
    ASSERT_GE(dumped.size(), 2 * samples.size());
    for (size_t i = 0; i < samples.size(); ++i) {
        ASSERT_EQ(dumped[2 * i], samples[i]) << i;
        ASSERT_EQ(dumped[2 * i + 1], samples[i]) << i;
    }
    for (size_t i = 2 * samples.size(); i < dumped.size(); ++i) ASSERT_EQ(dumped[i], 0.0f) << "underrun at " << i;
    EXPECT_NE(log_text().find("info|audio: output device \"default\" \u2014 building f32 @ 48000 Hz, 2ch [--wav dump "
                              "active] | device native default: F32 48000 Hz 2ch"),
              std::string::npos)
        << log_text();
    EXPECT_NE(log_text().find(fmt::format("info|audio: --wav dump closed after {} samples", dumped.size())),
              std::string::npos)
        << log_text();
}

TEST_F(AlsaDevice, ADumpInAMissingFolderLeavesSoundPlaying) {
    use_null_device();
    auto output = start_audio_output(ring_holding({0.5f}), 44100, 2, root_ / "missing" / "out.raw");
    ASSERT_TRUE(output);
    EXPECT_EQ(output->sample_rate(), 44100u);
    output.reset();
    EXPECT_FALSE(fs::exists(root_ / "missing"));
    EXPECT_EQ(log_text().find("warning|"), std::string::npos) << log_text();
    EXPECT_EQ(log_text().find("dump closed"), std::string::npos) << log_text();
}

TEST_F(AlsaDevice, WithoutADeviceThereIsNoSound) {
    use_config("pcm.!default { type hw card 31 }\n");
    EXPECT_FALSE(default_output_device());
    EXPECT_EQ(default_output_rate(), 44100u);
    EXPECT_FALSE(start_audio_output(ring_holding({}), 44100, 1, root_ / "out.raw"));
    EXPECT_NE(log_text().find("warning|audio unavailable: no audio output device found"), std::string::npos)
        << log_text();
    EXPECT_FALSE(fs::exists(root_ / "out.raw"));
}

// The dump without a device follows the clock: the ring's samples in order, then silence, all of it on close.
TEST_F(AlsaDevice, DumpWithoutADeviceDrainsTheRingInOrder) {
    std::vector<float> samples(2000);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i) / 4096.0f;
    const fs::path dump = root_ / "out.raw";
    std::vector<float> dumped;
    {
        auto output = start_audio_dump(ring_holding(samples), 44100, 2, dump);
        ASSERT_TRUE(output) << log_text();
        EXPECT_EQ(output->channels(), 2);
        // The first full buffer reaches the file after 2048 samples, past the ring's 2000.
        for (int i = 0; i < 500 && (!fs::exists(dump) || fs::file_size(dump) == 0); ++i)
            std::this_thread::sleep_for(10ms);
    }
    dumped = read_floats(dump);
    ASSERT_GE(dumped.size(), samples.size());
    EXPECT_EQ(dumped.size() % 882, 0u) << "whole hundredths of a second of stereo";
    EXPECT_TRUE(std::equal(samples.begin(), samples.end(), dumped.begin()));
    EXPECT_NE(log_text().find(fmt::format("audio: --wav dump closed after {} samples", dumped.size())),
              std::string::npos)
        << log_text();
    EXPECT_FALSE(start_audio_dump(ring_holding({}), 44100, 1, root_ / "missing" / "out.raw"));
}

// At one sample a second the paced thread sleeps a whole second before its first buffer; dropping the stream
// must wake it rather than wait that out.
TEST_F(AlsaDevice, DroppingAStreamWakesItsThread) {
    auto output = start_audio_dump(ring_holding({}), 1, 1, root_ / "out.raw");
    ASSERT_TRUE(output);
    const auto start = std::chrono::steady_clock::now();
    output.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
}

}  // namespace
