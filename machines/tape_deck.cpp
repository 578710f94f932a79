#include "machines/tape_deck.h"

#include "common/log.h"
#include "common/utf8.h"
#include "spectrum/snapshot.h"
#include "spectrum/tzx_reader.h"

Result<void> TapeDeck::load(const std::filesystem::path& file, TapeQueue& queue, const TapeDeckModel& model) {
    const std::string ext = snapshot_extension(file);
    auto bytes = read_tape_file(file);
    if (!bytes) return bytes.error();
    // A file that could be read becomes the remembered tape before its contents are judged, so the window
    // names what the user picked and Rewind tries that file again.
    const std::string name = file.filename().string();
    label = is_valid_utf8(name) ? std::optional<std::string>(name) : std::nullopt;
    path = file;
    if (ext == "tap") {
        auto blocks = parse_tap(*bytes);
        if (!blocks) return blocks.error();
        TapePlayer built;
        if (auto ok = built.load_tap(*blocks, model.clock_hz); !ok) return ok.error();
        queue.blocks.assign(blocks->begin(), blocks->end());
        player = std::move(built);
        mode = model.tap_real_time ? TapeLoadMode::RealTime : TapeLoadMode::Fast;
        playing = model.tap_real_time;
    } else if (ext == "tzx") {
        auto blocks = parse_tzx(*bytes);
        if (!blocks) return blocks.error();
        TapePlayer built;
        if (auto ok = built.load_tzx(*blocks, model.clock_hz, model.tzx_48k_mode); !ok) return ok.error();
        player = std::move(built);
        mode = TapeLoadMode::RealTime;
        playing = true;
    } else {
        return Error::make("unsupported tape format: .{}", ext);
    }
    start_clock = clock;
    return success();
}

Result<void> TapeDeck::rewind(TapeQueue& queue, const TapeDeckModel& model) {
    if (!path) return success();
    const std::filesystem::path file = *path;
    if (auto loaded = load(file, queue, model); !loaded) return loaded;
    playing = false;
    return success();
}

std::optional<TapeStatus> TapeDeck::status() const {
    if (!label || player.edge_total == 0) return std::nullopt;
    return TapeStatus{*label, player.progress(), player.remaining()};
}

void TapeDeck::save(StateWriter& w) {
    std::optional<std::filesystem::path> kept = path;
    if (path && !is_valid_utf8(path->native())) {
        logger("machines::state")->warn("tape path is not valid UTF-8; the savestate will not remember it");
        path.reset();
    }
    w.write(*this);
    path = std::move(kept);
}
