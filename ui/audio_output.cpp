#include "ui/audio_output.h"

#include <alsa/asoundlib.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/log.h"
#include "common/result.h"
#include "ui/audio_callback.h"

namespace {

spdlog::logger& log() {
    static const std::shared_ptr<spdlog::logger> l = logger("ui::audio");
    return *l;
}

constexpr const char* kDevice = "default";
constexpr uint32_t kNoDeviceRate = 44100;
// Short enough for play to follow the picture, long enough to ride out a late frame.
constexpr unsigned kBufferMicros = 60'000;
constexpr unsigned kPeriodMicros = 15'000;
// A stream that failed waits this long before it tries the device again.
constexpr int kRetryMillis = 500;

struct PcmCloser {
    void operator()(snd_pcm_t* pcm) const { snd_pcm_close(pcm); }
};
using Pcm = std::unique_ptr<snd_pcm_t, PcmCloser>;

Error alsa_error(int err) { return Error(snd_strerror(err)); }

// The library's own complaints (a missing card while it resolves "default") go to the log at debug level
// instead of straight to the standard error stream; the failure itself is reported as ours.
void alsa_message(const char* file, int line, const char* function, int err, const char* format, ...) {
    std::array<char, 512> text;
    va_list args;
    va_start(args, format);
    std::vsnprintf(text.data(), text.size(), format, args);
    va_end(args);
    log().debug("alsa: {}:{} ({}) {}{}{}", file, line, function, text.data(), err ? ": " : "",
                err ? snd_strerror(err) : "");
}

Result<Pcm> open_default() {
    static std::once_flag quiet;
    std::call_once(quiet, [] { snd_lib_error_set_handler(alsa_message); });
    snd_pcm_t* pcm = nullptr;
    if (const int err = snd_pcm_open(&pcm, kDevice, SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK); err < 0)
        return alsa_error(err).context("no audio output device found");
    return Pcm(pcm);
}

struct FormatName {
    snd_pcm_format_t format;
    const char* name;
};
// The device's preferred sample format is the first of these it takes.
constexpr std::array<FormatName, 6> kFormats = {{{SND_PCM_FORMAT_FLOAT_LE, "F32"},
                                                 {SND_PCM_FORMAT_S16_LE, "I16"},
                                                 {SND_PCM_FORMAT_S32_LE, "I32"},
                                                 {SND_PCM_FORMAT_S24_LE, "I24"},
                                                 {SND_PCM_FORMAT_S24_3LE, "I24"},
                                                 {SND_PCM_FORMAT_U8, "U8"}}};

// ALSA has no single default setting; the device's is stereo when it takes two channels, 48 or 44.1 kHz when
// it takes them, else its nearest rate to 48 kHz.
std::optional<OutputConfig> default_config(snd_pcm_t* pcm) {
    snd_pcm_hw_params_t* hw = nullptr;
    snd_pcm_hw_params_alloca(&hw);
    if (snd_pcm_hw_params_any(pcm, hw) < 0) return std::nullopt;
    OutputConfig config;
    for (const FormatName& f : kFormats) {
        if (snd_pcm_hw_params_test_format(pcm, hw, f.format) == 0) {
            config.format = f.name;
            break;
        }
    }
    if (config.format.empty()) return std::nullopt;
    unsigned channels = 2;
    if (snd_pcm_hw_params_test_channels(pcm, hw, 2) != 0 && snd_pcm_hw_params_get_channels_min(hw, &channels) < 0)
        return std::nullopt;
    config.channels = static_cast<uint16_t>(std::clamp<unsigned>(channels, 1, 64));
    unsigned lo = 0, hi = 0;
    int dir = 0;
    if (snd_pcm_hw_params_get_rate_min(hw, &lo, &dir) < 0 || snd_pcm_hw_params_get_rate_max(hw, &hi, &dir) < 0)
        return std::nullopt;
    config.sample_rate = std::clamp<unsigned>(48000, lo, hi);
    for (const unsigned rate : {48000u, 44100u}) {
        if (snd_pcm_hw_params_test_rate(pcm, hw, rate, 0) == 0) {
            config.sample_rate = rate;
            break;
        }
    }
    if (config.sample_rate == 0) return std::nullopt;
    return config;
}

std::string native_text(const std::optional<OutputConfig>& config) {
    if (!config) return "unknown";
    return fmt::format("{} {} Hz {}ch", config->format, config->sample_rate, config->channels);
}

}  // namespace

// The audio thread and what it owns. The derived stream's destructor calls stop() before its own members go.
class AudioStream {
public:
    AudioStream(OutputCallback callback, uint32_t sample_rate)
        : callback_(std::move(callback)), sample_rate_(sample_rate) {}
    virtual ~AudioStream() { stop(); }

    uint32_t sample_rate() const { return sample_rate_; }
    uint16_t channels() const { return callback_.stream_channels; }

    Result<void> start() {
        wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake_fd_ < 0) return Error(std::strerror(errno)).context("creating the audio thread's wake-up");
        try {
            thread_ = std::thread([this] { run(); });
            pthread_setname_np(thread_.native_handle(), "audio");
        } catch (const std::system_error& e) {
            return Error(e.what()).context("starting the audio thread");
        }
        return success();
    }

protected:
    // Wakes the thread, joins it and closes the dump, which writes out what it still buffers.
    void stop() {
        if (thread_.joinable()) {
            const uint64_t one = 1;
            while (::write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {}
            thread_.join();
        }
        if (wake_fd_ >= 0) ::close(std::exchange(wake_fd_, -1));
        if (callback_.dump) {
            const uint64_t samples = callback_.dump->samples();
            callback_.dump.reset();
            log().info("audio: --wav dump closed after {} samples", samples);
        }
    }
    virtual void run() = 0;

    // Waits for `fds` (the wake-up is added last) at most `timeout_ms` (-1 for ever); false once woken to stop.
    bool wait(std::vector<pollfd>& fds, int timeout_ms) {
        fds.back() = pollfd{wake_fd_, POLLIN, 0};
        for (;;) {
            const int n = ::poll(fds.data(), fds.size(), timeout_ms);
            if (n < 0 && errno == EINTR) continue;
            return !(fds.back().revents & POLLIN);
        }
    }

    OutputCallback callback_;

private:
    uint32_t sample_rate_;
    int wake_fd_ = -1;
    std::thread thread_;
};

namespace {

class AlsaStream final : public AudioStream {
public:
    AlsaStream(Pcm pcm, OutputCallback callback, uint32_t sample_rate, snd_pcm_uframes_t period)
        : AudioStream(std::move(callback), sample_rate),
          pcm_(std::move(pcm)),
          period_(period),
          buffer_(period * channels()) {
        const int n = snd_pcm_poll_descriptors_count(pcm_.get());
        fds_.resize(static_cast<size_t>(std::max(n, 0)) + 1);
        if (n > 0) snd_pcm_poll_descriptors(pcm_.get(), fds_.data(), static_cast<unsigned>(n));
        pcm_fds_.assign(fds_.begin(), fds_.end() - 1);
    }
    ~AlsaStream() override {
        stop();
        snd_pcm_drop(pcm_.get());
    }

private:
    void run() override {
        bool failed = false;
        for (;;) {
            if (failed) {
                std::vector<pollfd>& wake_only = idle_fds_;
                if (!wait(wake_only, kRetryMillis)) return;
                failed = !recover(snd_pcm_prepare(pcm_.get()));
                continue;
            }
            std::copy(pcm_fds_.begin(), pcm_fds_.end(), fds_.begin());
            if (!wait(fds_, -1)) return;
            unsigned short revents = 0;
            snd_pcm_poll_descriptors_revents(pcm_.get(), fds_.data(), static_cast<unsigned>(pcm_fds_.size()), &revents);
            if (revents & POLLERR) {
                const snd_pcm_state_t state = snd_pcm_state(pcm_.get());
                const int err = state == SND_PCM_STATE_SUSPENDED ? -ESTRPIPE
                                : state == SND_PCM_STATE_XRUN    ? -EPIPE
                                                                 : -ENODEV;
                failed = !recover(err);
                continue;
            }
            if (revents & POLLOUT) failed = !fill();
            if (!failed) last_error_ = 0;
        }
    }

    // Hands the device what it has room for, a period at a time.
    bool fill() {
        snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm_.get());
        if (avail < 0) return recover(static_cast<int>(avail));
        while (avail > 0) {
            const auto frames = std::min<snd_pcm_uframes_t>(static_cast<snd_pcm_uframes_t>(avail), period_);
            callback_(std::span<float>(buffer_.data(), frames * channels()));
            const snd_pcm_sframes_t written = snd_pcm_writei(pcm_.get(), buffer_.data(), frames);
            if (written == -EAGAIN) return true;
            if (written < 0) return recover(static_cast<int>(written));
            avail -= written;
        }
        return true;
    }

    // An underrun or a suspend is the device's to get over; anything else is the stream's error, logged once
    // however often the retries meet it again.
    bool recover(int err) {
        if (err >= 0) {
            last_error_ = 0;
            return true;
        }
        if ((err == -EPIPE || err == -ESTRPIPE) && snd_pcm_recover(pcm_.get(), err, 1) == 0) return true;
        if (err != last_error_) log().error("audio stream error: {}", snd_strerror(err));
        last_error_ = err;
        return false;
    }

    Pcm pcm_;
    snd_pcm_uframes_t period_;
    std::vector<float> buffer_;
    std::vector<pollfd> pcm_fds_;
    std::vector<pollfd> fds_;
    std::vector<pollfd> idle_fds_ = std::vector<pollfd>(1);
    int last_error_ = 0;
};

// Without a device the clock stands in for one: a hundredth of a second of samples each time it is due.
class PacedStream final : public AudioStream {
public:
    PacedStream(OutputCallback callback, uint32_t sample_rate)
        : AudioStream(std::move(callback), sample_rate),
          chunk_(std::max<uint32_t>(sample_rate / 100, 1)),
          buffer_(static_cast<size_t>(chunk_) * channels()) {}
    ~PacedStream() override { stop(); }

private:
    void run() override {
        using Clock = std::chrono::steady_clock;
        const Clock::time_point start = Clock::now();
        uint64_t done = 0;
        for (;;) {
            const auto due = start + std::chrono::nanoseconds((done + chunk_) * 1'000'000'000ull / sample_rate());
            for (auto now = Clock::now(); now < due; now = Clock::now()) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - now).count();
                if (!wait(fds_, static_cast<int>(left))) return;
            }
            if (!wait(fds_, 0)) return;
            callback_(std::span<float>(buffer_));
            done += chunk_;
        }
    }

    uint32_t chunk_;
    std::vector<float> buffer_;
    std::vector<pollfd> fds_ = std::vector<pollfd>(1);
};

Result<snd_pcm_uframes_t> configure(snd_pcm_t* pcm, uint32_t sample_rate, uint16_t channels) {
    snd_pcm_hw_params_t* hw = nullptr;
    snd_pcm_hw_params_alloca(&hw);
    const auto refused = [&](int err) {
        return alsa_error(err).context("the device refuses f32 @ {} Hz, {}ch", sample_rate, channels);
    };
    if (int err = snd_pcm_hw_params_any(pcm, hw); err < 0) return refused(err);
    if (int err = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED); err < 0) return refused(err);
    if (int err = snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_FLOAT_LE); err < 0) return refused(err);
    if (int err = snd_pcm_hw_params_set_channels(pcm, hw, channels); err < 0) return refused(err);
    if (int err = snd_pcm_hw_params_set_rate(pcm, hw, sample_rate, 0); err < 0) return refused(err);
    unsigned buffer_us = kBufferMicros, period_us = kPeriodMicros;
    int dir = 0;
    snd_pcm_hw_params_set_buffer_time_near(pcm, hw, &buffer_us, &dir);
    snd_pcm_hw_params_set_period_time_near(pcm, hw, &period_us, &dir);
    if (int err = snd_pcm_hw_params(pcm, hw); err < 0) return refused(err);
    snd_pcm_uframes_t period = 0;
    if (int err = snd_pcm_hw_params_get_period_size(hw, &period, &dir); err < 0 || period == 0) return refused(err);
    if (int err = snd_pcm_prepare(pcm); err < 0) return alsa_error(err).context("starting the stream");
    return period;
}

}  // namespace

std::optional<OutputDevice> default_output_device() {
    auto pcm = open_default();
    if (!pcm) return std::nullopt;
    return OutputDevice{snd_pcm_name(pcm->get()), default_config(pcm->get())};
}

uint32_t default_output_rate() {
    const auto device = default_output_device();
    return device && device->default_config ? device->default_config->sample_rate : kNoDeviceRate;
}

AudioOutput::AudioOutput(std::unique_ptr<AudioStream> stream) : stream_(std::move(stream)) {}
AudioOutput::AudioOutput(AudioOutput&&) noexcept = default;
AudioOutput& AudioOutput::operator=(AudioOutput&&) noexcept = default;
AudioOutput::~AudioOutput() = default;
uint32_t AudioOutput::sample_rate() const { return stream_->sample_rate(); }
uint16_t AudioOutput::channels() const { return stream_->channels(); }

std::optional<AudioOutput> start_audio_output(AudioConsumer consumer, uint32_t sample_rate, uint16_t source_channels,
                                              std::optional<std::filesystem::path> wav_path) {
    auto started = [&]() -> Result<AudioOutput> {
        auto pcm = open_default();
        if (!pcm) return pcm.error();
        const std::optional<OutputConfig> config = default_config(pcm->get());
        const uint16_t channels = config ? config->channels : source_channels;
        log().info("audio: output device \"{}\" \u2014 building f32 @ {} Hz, {}ch{} | device native default: {}",
                   snd_pcm_name(pcm->get()), sample_rate, channels, wav_path ? " [--wav dump active]" : "",
                   native_text(config));
        std::optional<SampleDump> dump = wav_path ? SampleDump::create(*wav_path) : std::nullopt;
        auto period = configure(pcm->get(), sample_rate, channels);
        if (!period) return period.error();
        auto stream = std::make_unique<AlsaStream>(
            std::move(*pcm), OutputCallback{std::move(consumer), source_channels, channels, std::move(dump)},
            sample_rate, *period);
        if (auto running = stream->start(); !running) return running.error();
        return AudioOutput(std::move(stream));
    }();
    if (!started) {
        log().warn("audio unavailable: {}", started.error().message());
        return std::nullopt;
    }
    return std::move(*started);
}

std::optional<AudioOutput> start_audio_dump(AudioConsumer consumer, uint32_t sample_rate, uint16_t source_channels,
                                            const std::filesystem::path& wav_path) {
    const uint16_t channels = source_channels == 1 ? 1 : 2;
    std::optional<SampleDump> dump = SampleDump::create(wav_path);
    if (!dump) {
        log().warn("audio: --wav dump {} could not be created: {}", wav_path.string(), std::strerror(errno));
        return std::nullopt;
    }
    log().info("audio: no output device \u2014 writing the --wav dump {} (f32 @ {} Hz, {}ch)", wav_path.string(),
               sample_rate, channels);
    auto stream = std::make_unique<PacedStream>(
        OutputCallback{std::move(consumer), source_channels, channels, std::move(dump)}, sample_rate);
    if (auto running = stream->start(); !running) {
        log().warn("audio unavailable: {}", running.error().message());
        return std::nullopt;
    }
    return AudioOutput(std::move(stream));
}
