// The machine's sound on the host: an output stream on ALSA's default device that pulls 32-bit float samples from
// the machine's ring on a thread of its own, or, with no device wanted, a paced stream that only feeds the --wav
// dump. The caller owns the handle; dropping it stops the stream and joins its thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "spectrum/audio_ring.h"

// The device's own preferred setting, as it reports it.
struct OutputConfig {
    std::string format;  // "F32", "I16", "I32", "I24" or "U8"
    uint32_t sample_rate = 0;
    uint16_t channels = 0;
};

struct OutputDevice {
    std::string name;
    std::optional<OutputConfig> default_config;
};

// The default output device, or none when there is none to open.
std::optional<OutputDevice> default_output_device();

// The sample rate a machine built with sound produces: the device's default, else 44100 Hz.
uint32_t default_output_rate();

class AudioStream;

class AudioOutput {
public:
    explicit AudioOutput(std::unique_ptr<AudioStream> stream);
    AudioOutput(AudioOutput&&) noexcept;
    AudioOutput& operator=(AudioOutput&&) noexcept;
    ~AudioOutput();

    uint32_t sample_rate() const;
    uint16_t channels() const;  // of what the device is given

private:
    std::unique_ptr<AudioStream> stream_;
};

// Plays the ring on the default device at `sample_rate`; `source_channels` is 1 for a mono ring, else stereo.
// With `wav_path`, every buffer handed to the device is also dumped there (no dump when it cannot be created).
// None when sound does not start; the reason is logged.
std::optional<AudioOutput> start_audio_output(AudioConsumer consumer, uint32_t sample_rate, uint16_t source_channels,
                                              std::optional<std::filesystem::path> wav_path);

// No device: the ring is drained at `sample_rate` by the clock, as a device would, into the dump at `wav_path`,
// with the ring's own channel count. None (logged) when the dump cannot be created.
std::optional<AudioOutput> start_audio_dump(AudioConsumer consumer, uint32_t sample_rate, uint16_t source_channels,
                                            const std::filesystem::path& wav_path);
