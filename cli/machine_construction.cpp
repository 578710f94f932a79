#include "cli/machine_construction.h"

#include <algorithm>
#include <system_error>

#include "common/file_reader.h"
#include "common/log.h"
#include "machines/machine_builder.h"
#include "next/next_machine.h"
#include "sdcard/sd_card.h"

namespace fs = std::filesystem;

namespace {

std::vector<std::string> rom_names(MachineKind kind) {
    switch (kind) {
        case MachineKind::Spectrum16K:
        case MachineKind::Spectrum48K: return {"48.rom"};
        case MachineKind::Spectrum128K: return {"128-0.rom", "128-1.rom"};
        case MachineKind::SpectrumPlus2A:
        case MachineKind::SpectrumPlus3: return {"plus3-0.rom", "plus3-1.rom", "plus3-2.rom", "plus3-3.rom"};
        case MachineKind::SpectrumNext: return {"tbblue_loader.rom"};
    }
    return {};
}

// Any length is taken, so only a file far beyond any boot ROM is refused unread.
constexpr uint64_t kMaxBootRomFile = 16 << 20;

Error boot_rom_too_large(uint64_t size) {
    return Error::make("{} bytes is larger than any boot ROM image (at most {})", size, kMaxBootRomFile);
}

// The machine lays the file's first 8 KiB over its blank boot ROM area: a short file leaves the rest blank, a
// long one is cut.
Result<std::unique_ptr<Machine>> create_next(const fs::path& roms_dir) {
    const fs::path path = roms_dir / "tbblue_loader.rom";
    auto bytes = read_regular_file(path, kMaxBootRomFile, boot_rom_too_large);
    if (!bytes)
        return Error::make(
            "could not load the ZX Spectrum Next boot ROM from\n{}\n({})\n\nThe KS3 Next needs the v3.02.04 boot ROM "
            "(tbblue_loader.rom, MAME boot-30204.bin).",
            path.string(), bytes.error().message());
    const size_t used = std::min(bytes->size(), kBootRomSize);
    auto machine = std::make_unique<SpectrumNextMachine>(*bytes);
    logger("machines::spectrum_next::lifecycle")->info("loaded tbblue_loader.rom ({} bytes)", used);
    return std::unique_ptr<Machine>(std::move(machine));
}

// An image stays locked by the card that has it open, so the old machine's card on it is ejected first.
void release_images(Machine& old, const std::optional<fs::path>& sd0, const std::optional<fs::path>& sd1) {
    const auto held = old.sd_status();
    for (uint8_t slot = 0; slot < 2; ++slot) {
        if (!held[slot]) continue;
        const bool wanted =
            (sd0 && same_image_file(held[slot]->image, *sd0)) || (sd1 && same_image_file(held[slot]->image, *sd1));
        if (wanted) old.eject_sd(slot);
    }
}

}  // namespace

std::vector<std::string> machine_rom_files(MachineKind kind, const fs::path& roms_dir) {
    std::vector<std::string> missing;
    for (std::string& name : rom_names(kind)) {
        std::error_code ec;
        const fs::file_status st = fs::status(roms_dir / name, ec);
        if (ec || !fs::exists(st)) missing.push_back(std::move(name));
    }
    return missing;
}

std::optional<AudioOutput> connect_audio(Machine& machine, MachineKind kind, const std::optional<fs::path>& wav,
                                         bool dump_only) {
    const uint16_t channels = kind == MachineKind::SpectrumNext ? 2 : 1;
    if (dump_only && wav) {
        constexpr uint32_t kDumpRate = 44100;
        return start_audio_dump(machine.attach_audio(kDumpRate), kDumpRate, channels, *wav);
    }
    const uint32_t rate = default_output_rate();
    return start_audio_output(machine.attach_audio(rate), rate, channels, wav);
}

Result<BuiltMachine> build_machine(MachineKind kind, const std::optional<fs::path>& tape, bool audio,
                                   const std::optional<fs::path>& wav, const fs::path& roms_dir,
                                   const std::optional<fs::path>& sd0, const std::optional<fs::path>& sd1,
                                   bool sd0_read_only, bool sd1_read_only, Machine* replacing) {
    const auto log = logger("korvale");
    const bool next = kind == MachineKind::SpectrumNext;
    if (!next && (sd0 || sd1))
        log->warn("--sd/--sd0/--sd1 ignored: SD card slots exist only on the Next (--machine next)");

    auto created = next ? create_next(roms_dir) : create_machine(kind, roms_dir);
    if (!created) return created.error();
    BuiltMachine built{std::move(*created), std::nullopt};

    if (next && replacing) release_images(*replacing, sd0, sd1);
    if (next) {
        for (uint8_t slot = 0; slot < 2; ++slot) {
            const auto& image = slot == 0 ? sd0 : sd1;
            if (!image) continue;
            const bool read_only = slot == 0 ? sd0_read_only : sd1_read_only;
            if (auto attached = built.machine->attach_sd(slot, *image, read_only); !attached)
                return attached.error();
        }
    }

    // The 128K takes the tape as the other classic models do: its deck reads the same files.
    if (tape && !next) {
        if (auto loaded = built.machine->load_tape(*tape); !loaded)
            log->error("failed to load tape {}: {}", tape->string(), loaded.error().message());
    }

    if (audio) built.audio = connect_audio(*built.machine, kind, wav, false);
    return built;
}
