#include "next/next_audio.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>

#include "common/log.h"

namespace {

constexpr const char* kLogTarget = "machines::spectrum_next::machine";

// The sources' shares of full scale: the AY's is about 2/15 a chip side, the DAC's makes a full channel pair
// near full scale, and the whole mix leaves headroom below 1.0.
constexpr float kBeeperScale = 0.18f;
constexpr float kAyScale = 0.13333334f;
constexpr float kDacScale = 1.6f;
constexpr float kOutputScale = 0.7f;

}  // namespace

void mix_next_frame(const NextMixInput& in, const NextGains& gains, std::vector<float>& out) {
    struct Source {
        std::span<const float> samples;
        float left = 0.0f;
        float right = 0.0f;
    };
    std::array<Source, 12> sources;
    size_t count = 0;
    const float b = gains.beeper * kBeeperScale;
    const float a = gains.ay * kAyScale;
    const float d = gains.dac * kDacScale;
    sources[count++] = {in.beeper, b, b};
    if (!in.ay_muted) {
        for (const auto& chip : in.ay) {
            sources[count++] = {chip[0], a, 0.0f};
            sources[count++] = {in.acb ? chip[2] : chip[1], a / 2, a / 2};
            sources[count++] = {in.acb ? chip[1] : chip[2], 0.0f, a};
        }
    }
    sources[count++] = {in.dac_left, d, 0.0f};
    sources[count++] = {in.dac_right, 0.0f, d};

    size_t m = 0;
    for (size_t s = 0; s < count; ++s) m = std::max(m, sources[s].samples.size());
    out.assign(2 * m, 0.0f);
    // Source by source, so each sample still sums its sources in their order.
    for (size_t s = 0; s < count; ++s) {
        const Source& src = sources[s];
        if (src.samples.empty()) continue;
        const size_t n = src.samples.size();
        for (size_t i = 0; i < n; ++i) {
            out[2 * i] += src.left * src.samples[i];
            out[2 * i + 1] += src.right * src.samples[i];
        }
        // A source that ended early holds its last sample rather than drop to silence, which would click.
        const float last = src.samples[n - 1];
        for (size_t i = n; i < m; ++i) {
            out[2 * i] += src.left * last;
            out[2 * i + 1] += src.right * last;
        }
    }
    const float scale = gains.master * kOutputScale;
    for (float& x : out) x = std::clamp(x, -1.0f, 1.0f) * scale;
}

// The three raw files, each behind its own write buffer; dropping the capture writes out what is buffered.
class NextAudio::Capture {
public:
    enum Stream { kBeeper, kAy, kDac };

    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    ~Capture() {
        flush();
        for (File& f : files_) {
            if (f.fd >= 0) ::close(f.fd);
        }
    }

    // The folder with its parents, and the three files created or truncated; on failure nothing stays open.
    static std::unique_ptr<Capture> open(const std::filesystem::path& folder, std::string& error) {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        if (ec) {
            error = fmt::format("creating the folder: {}", ec.message());
            return nullptr;
        }
        std::unique_ptr<Capture> capture(new Capture);
        static constexpr const char* kNames[] = {"beeper.f32", "ay.f32", "dac.f32"};
        for (size_t i = 0; i < capture->files_.size(); ++i) {
            const std::filesystem::path path = folder / kNames[i];
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
            if (fd < 0) {
                error = fmt::format("creating {}: {}", path.string(), std::strerror(errno));
                return nullptr;  // the files opened so far close with it
            }
            capture->files_[i].fd = fd;
            capture->files_[i].path = path.string();
        }
        return capture;
    }

    // Little-endian f32 whatever the host's order, so the files read the same everywhere.
    void append(Stream stream, std::span<const float> samples) {
        File& f = files_[stream];
        for (float x : samples) {
            if (f.used + 4 > f.buffer.size()) write_out(f);
            const uint32_t bits = std::bit_cast<uint32_t>(x);
            for (int k = 0; k < 4; ++k) f.buffer[f.used++] = static_cast<uint8_t>(bits >> (8 * k));
        }
    }

    void flush() {
        for (File& f : files_) write_out(f);
    }

private:
    struct File {
        int fd = -1;
        std::string path;
        std::array<uint8_t, 8192> buffer{};
        size_t used = 0;
    };

    Capture() = default;

    // A failed write loses the buffered samples; the capture goes on with the next ones.
    void write_out(File& f) {
        size_t done = 0;
        while (done < f.used) {
            const ssize_t n = ::write(f.fd, f.buffer.data() + done, f.used - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                report(f, n < 0 ? errno : EIO);
                break;
            }
            done += static_cast<size_t>(n);
        }
        f.used = 0;
    }
    // The run never stops for the capture, so one warning says the files are incomplete.
    void report(const File& f, int err) {
        if (std::exchange(warned_, true)) return;
        logger(kLogTarget)
            ->warn("--wav-sources: writing {} failed: {}; the capture is incomplete and later errors are not reported",
                   f.path, std::strerror(err));
    }

    std::array<File, 3> files_;
    bool warned_ = false;
};

NextAudio::NextAudio() = default;
NextAudio::~NextAudio() = default;

AudioConsumer NextAudio::attach(uint32_t sample_rate) {
    auto [producer, consumer] = make_audio_ring(next_ring_capacity(sample_rate));
    beeper_.emplace(kNextAudioClockHz, sample_rate);
    if (producer_) producer_->publish();
    producer_.emplace(std::move(producer));
    return std::move(consumer);
}

void NextAudio::set_wav_sources(const std::optional<std::filesystem::path>& folder) {
    if (!folder) {
        capture_.reset();
        return;
    }
    // Written out first, so reopening the same folder does not land old samples in the new files.
    if (capture_) capture_->flush();
    std::string error;
    auto capture = Capture::open(*folder, error);
    if (!capture) {
        capture_.reset();
        logger(kLogTarget)->warn("--wav-sources: cannot capture to {}: {}; capture is off", folder->string(), error);
        return;
    }
    capture_ = std::move(capture);
    logger(kLogTarget)->info("--wav-sources: capturing beeper/ay/dac (unity mono, raw f32 LE) to {}", folder->string());
}

void NextAudio::end_frame(uint32_t frame_length, std::array<Ay, 3>& chips, Dac& dac, bool ay_muted, bool acb) {
    if (!beeper_ || !producer_) return;
    const std::vector<float>& beeper = beeper_->end_frame(frame_length);
    for (size_t c = 0; c < chips.size(); ++c) {
        chips[c].flush();
        for (size_t ch = 0; ch < 3; ++ch) {
            // The chip keeps the emptied vector of the last frame, and with it its room.
            chip_samples_[c][ch].clear();
            std::swap(chip_samples_[c][ch], chips[c].samples[ch]);
        }
    }
    dac.end_frame(frame_length);

    if (capture_) {
        // Unity-gain mono blocks of the beeper's length, whatever the mix does with the sources.
        const size_t n = beeper.size();
        capture_->append(Capture::kBeeper, beeper);
        block_.assign(n, 0.0f);
        for (const auto& chip : chip_samples_) {
            for (const auto& channel : chip) {
                for (size_t i = 0; i < std::min(n, channel.size()); ++i) block_[i] += channel[i];
            }
        }
        capture_->append(Capture::kAy, block_);
        for (size_t i = 0; i < n; ++i) {
            block_[i] = (i < dac.left_samples.size() ? dac.left_samples[i] : 0.0f) +
                        (i < dac.right_samples.size() ? dac.right_samples[i] : 0.0f);
        }
        capture_->append(Capture::kDac, block_);
    }

    NextMixInput in;
    in.beeper = beeper;
    for (size_t c = 0; c < 3; ++c) {
        for (size_t ch = 0; ch < 3; ++ch) in.ay[c][ch] = chip_samples_[c][ch];
    }
    in.dac_left = dac.left_samples;
    in.dac_right = dac.right_samples;
    in.ay_muted = ay_muted;
    in.acb = acb;
    mix_next_frame(in, gains_, mixed_);
    for (size_t i = 0; i + 1 < mixed_.size(); i += 2) producer_->push_pair(mixed_[i], mixed_[i + 1]);
}
