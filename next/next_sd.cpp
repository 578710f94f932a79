// The Next's two SD card slots: attaching, ejecting and reformatting images, the status for the window, the
// SPI chip-select and data ports, and the SD-command reports to the debugger.
#include "next/next_sd.h"

#include <fcntl.h>
#include <unistd.h>

#include "common/log.h"
#include "sdcard/image_reformat.h"

namespace {

// The kind told by the image's first bytes; raw when they cannot be read.
ImageKind probe_kind(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return ImageKind::Raw;
    uint8_t magic[4];
    const ssize_t got = ::read(fd, magic, sizeof magic);
    ::close(fd);
    return got > 0 ? image_kind(std::span<const uint8_t>(magic, static_cast<size_t>(got))) : ImageKind::Raw;
}

}  // namespace

Result<void> NextSdSlots::attach(uint8_t slot, const std::filesystem::path& path, bool read_only) {
    if (slot > 1) return Error::make("invalid SD slot {} (must be 0 or 1)", slot);
    std::optional<SdCard>& place = bus_.spi.slot(slot);
    // The slot's own card on this image holds its lock, so it goes first: else the new card would find the
    // image busy and fall back to copy-on-write. Should the new card fail, the old one is opened again.
    std::optional<std::pair<std::filesystem::path, bool>> released;
    if (place && place->path && same_image_file(*place->path, path)) {
        released.emplace(*place->path, place->read_only);
        place.reset();
    }
    auto card = SdCard::open(path, read_only, host);
    if (!card) {
        if (released) {
            if (auto again = SdCard::open(released->first, released->second, host)) place = std::move(*again);
        }
        return card.error();
    }
    place.reset();  // the old image is synced and closed before the new card goes in
    place = std::move(*card);
    logger("machines::spectrum_next::lifecycle")
        ->info("attached SD slot {} ({}): {}", slot, place->read_only ? "read-only" : "read-write", path.string());
    return success();
}

void NextSdSlots::eject(uint8_t slot) {
    if (slot > 1) return;
    bus_.spi.slot(slot).reset();
    logger("machines::spectrum_next::machine")->info("ejected SD slot {}", slot);
}

std::array<std::optional<SdCardStatus>, 2> NextSdSlots::status() const {
    std::array<std::optional<SdCardStatus>, 2> out;
    for (uint8_t n = 0; n < 2; ++n) {
        if (const auto& card = bus_.spi.slot(n)) out[n] = card->status();
    }
    return out;
}

Result<void> NextSdSlots::reformat(uint8_t slot) {
    if (slot > 1 || !bus_.spi.slot(slot) || !bus_.spi.slot(slot)->path)
        return Error::make("SD slot {} is empty \u2014 nothing to reformat", slot);
    const std::filesystem::path path = *bus_.spi.slot(slot)->path;
    const bool was_read_only = bus_.spi.slot(slot)->read_only;
    // The host's own mount holds no lock, so it is asked first; writing under it would corrupt its view.
    if (auto mounted = host_mount(path, host))
        return Error::make("{} is mounted by the host (as {}) \u2014 unmount it before reformatting", path.string(),
                           mounted->loop_device);
    if (probe_kind(path) != ImageKind::Raw)
        return Error::make("{} is a compressed image \u2014 only raw images can be reformatted", path.string());

    eject(slot);
    bool started = false;
    if (auto done = reformat_image(path, started); !done) {
        // Nothing written yet: the card goes back as it was.
        if (!started) (void)attach(slot, path, was_read_only);
        return done.error();
    }
    logger("machines::spectrum_next::machine")->info("reformatted SD slot {} ({})", slot, path.string());
    return attach(slot, path, false);
}

void NextSdSlots::chip_select_write(uint8_t v) {
    // Bits 1-0 select one card at a time (active low), anything else neither.
    uint8_t cs = (v & 3) == 2 ? 2 : (v & 3) == 1 ? 1 : 3;
    if ((bus_.next_regs.regs[0x0A] & 0x20) && cs != 3) cs ^= 3;
    bus_.spi.set_chip_select(cs);
}

void NextSdSlots::data_write(uint8_t v) {
    bus_.spi.transfer(v);
    const bool hook = debug_.wants(kHookSdCommand);
    if (!hook && !watch_armed) return;
    std::optional<uint8_t> command;
    for (uint8_t n = 0; n < 2 && !command; ++n) {
        if (auto& card = bus_.spi.slot(n)) command = std::exchange(card->last_command, std::nullopt);
    }
    if (!command) return;
    if (hook) debug_.queue(DebugEventKind::SdCommand, {*command});
    if (watch_armed) watched_command = command;
}
