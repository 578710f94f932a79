#include "machines/flat_spectrum.h"

#include <algorithm>
#include <cstring>

#include "machines/cpu_bus_48k.h"
#include "machines/cpu_record.h"
#include "machines/savestate.h"
#include "machines/state_checks.h"
#include "spectrum/ula_renderer.h"

namespace {

constexpr size_t kAttributesOffset = 0x1800;  // attributes within the RAM seen from 0x4000

}  // namespace

template <class Model>
FlatSpectrumMachine<Model>::FlatSpectrumMachine(const RomImage& rom)
    : cpu_bus_(cpu_bus_48k(*this)), framebuffer_(size_t{kClassicFrameWidth} * kClassicFrameHeight * 3, 0) {
    bus_.memory.rom.assign(rom.begin(), rom.end());
    bus_.memory.ram.assign(kRamSize, 0);
    bus_.ula.timing = kTiming48K;
    cpu_.state_mut().z80n = false;
    reset();
}

template <class Model>
std::vector<std::string> FlatSpectrumMachine<Model>::snapshot_extensions() const {
    if constexpr (Model::kUlaPlus) return {"sna", "z80"};
    return {"z80"};
}

template <class Model>
void FlatSpectrumMachine<Model>::reset() {
    reset_cpu(cpu_);
    std::fill(bus_.memory.ram.begin(), bus_.memory.ram.end(), 0);
    bus_.ula.reset();
    bus_.ula.timing = kTiming48K;
    bus_.ula_port.reset();
    bus_.frame_ts = 0;
    std::fill(framebuffer_.begin(), framebuffer_.end(), 0);
}

template <class Model>
void FlatSpectrumMachine<Model>::advance_beam(uint32_t tstates) {
    bus_.ula.advance(tstates);
    cpu_.int_active = bus_.ula.int_line();
}

template <class Model>
void FlatSpectrumMachine<Model>::run_frame() {
    UlaPort& port = bus_.ula_port;
    port.start_frame();
    std::memcpy(frame_start_attributes_.data(), bus_.memory.ram.data() + kAttributesOffset, 768);
    const uint32_t frame_length = bus_.ula.tstates_per_frame();

    if (tape_running()) audio_.tape_look_ahead(deck_, frame_length);

    bool check_pc = !std::exchange(debug_.skip_pc_check_once, false);
    for (;;) {
        if (debug_.enabled && check_pc && debug_.pc_hit(cpu_.pc())) {
            debug_.skip_pc_check_once = true;
            break;
        }
        check_pc = true;
        if (rom_trap_armed() && cpu_.pc() == kRomLoadBytes) {
            rom_trap_load(
                cpu_.state_mut(), bus_.tape, [this](uint16_t a) { return peek(a); },
                [this](uint16_t a, uint8_t v) { poke_ram(a, v); });
            continue;
        }
        bus_.frame_ts = cpu_.frame_ts;
        advance_beam(cpu_.step(cpu_bus_));
        if (tape_running()) port.ear_in = deck_.advance(cpu_.frame_ts);
        audio_.set_level(bus_.frame_ts, port);
        if (debug_.stopped() || bus_.ula.frame_complete) break;
    }

    audio_.end_frame(frame_length, nullptr);
    // A frame cut short by a breakpoint moves the tape only by what ran.
    if constexpr (Model::kTapeDeck) deck_.end_frame(bus_.ula.frame_complete ? frame_length : cpu_.frame_ts);
    cpu_.frame_ts = 0;
    bus_.frame_ts = 0;
    render();
}

template <class Model>
uint32_t FlatSpectrumMachine<Model>::step_instruction() {
    debug_.skip_pc_check_once = false;
    const uint32_t start = cpu_.frame_ts;
    const uint32_t total = step_whole_instruction(cpu_, cpu_bus_, [this](uint32_t t) { advance_beam(t); });
    audio_.end_step(start, cpu_.frame_ts, bus_.ula_port, nullptr);
    return total;
}

template <class Model>
AudioConsumer FlatSpectrumMachine<Model>::attach_audio(uint32_t sample_rate) {
    return audio_.attach(kTapeDeck48K.clock_hz, sample_rate, cpu_.frame_ts);
}

template <class Model>
void FlatSpectrumMachine<Model>::render() {
    const uint32_t t_per_line = bus_.ula.tstates_per_line();
    std::optional<UlaPlusBlock> ulaplus;
    if constexpr (Model::kUlaPlus) ulaplus = UlaPlusBlock{bus_.ulaplus.enabled, bus_.ulaplus.palette.data()};
    render_ula_frame(framebuffer_, kClassicGeometry, screen(), bus_.ula_port.border_events, bus_.ula_port.attr_writes,
                     t_per_line, bus_.ula.timing.active_start_in_line, bus_.ula.frame, frame_start_attributes_.data(),
                     ulaplus ? &*ulaplus : nullptr, nullptr, nullptr, 0, kClassicFrameHeight);
}

template <class Model>
RgbImage FlatSpectrumMachine<Model>::frame_image() const {
    return RgbImage{kClassicFrameWidth, kClassicFrameHeight, framebuffer_};
}

template <class Model>
void FlatSpectrumMachine<Model>::write_memory(uint16_t address, std::span<const uint8_t> bytes) {
    for (size_t i = 0; i < bytes.size(); ++i) poke_ram(static_cast<uint16_t>(address + i), bytes[i]);
}

template <class Model>
std::vector<uint8_t> FlatSpectrumMachine<Model>::save_state(bool compress) {
    cpu_.pull_state();
    StateWriter w;
    encode_cpu(w, cpu_);
    w.write(bus_);
    if constexpr (Model::kTapeDeck) deck_.save(w);
    if (!w.ok()) fatal("serialize {} savestate: {}", Model::kStateName, w.error().message());
    auto file = write_savestate_envelope(Model::kMarker, w.bytes, compress);
    if (!file) fatal("write {} savestate envelope: {}", Model::kStateName, file.error().message());
    return std::move(*file);
}

template <class Model>
Result<void> FlatSpectrumMachine<Model>::validate(const Bus& bus) const {
    if (bus.memory.rom.size() != kRomSize) return StateReader::size_mismatch(kRomSize, bus.memory.rom.size());
    if (bus.memory.ram.size() != kRamSize) return StateReader::size_mismatch(kRamSize, bus.memory.ram.size());
    return check_restored_ula(bus.ula, bus.ula_port, kTiming48K);
}

template <class Model>
Result<void> FlatSpectrumMachine<Model>::load_state(std::span<const uint8_t> bytes) {
    auto payload = read_savestate_envelope(bytes, Model::kMarker);
    if (!payload) return payload.error();
    StateReader r(*payload);
    auto cpu = decode_cpu(r);
    if (!cpu) return cpu.error();
    Bus bus;
    r.read(bus);
    TapeDeck deck;
    if constexpr (Model::kTapeDeck) r.read(deck);
    if (!r.ok()) return r.error();
    if (auto valid = validate(bus); !valid) return valid.error();

    cpu_ = std::move(*cpu);
    bus_ = std::move(bus);
    if constexpr (Model::kTapeDeck) deck_ = std::move(deck);
    debug_.restart();
    audio_.restart(cpu_.frame_ts);
    return success();
}

template <class Model>
Result<void> FlatSpectrumMachine<Model>::load_tape(const std::filesystem::path& path) {
    if constexpr (!Model::kTapeDeck) {
        // No player on the 16K: every file is TAP, queued behind what is still waiting.
        auto blocks = load_tap(path);
        if (!blocks) return blocks.error();
        bus_.tape.blocks.insert(bus_.tape.blocks.end(), blocks->begin(), blocks->end());
        return success();
    } else {
        return deck_.load(path, bus_.tape, kTapeDeck48K);
    }
}

template <class Model>
void FlatSpectrumMachine<Model>::set_tape_playing(bool playing) {
    if constexpr (Model::kTapeDeck) deck_.playing = playing;
}

template <class Model>
Result<void> FlatSpectrumMachine<Model>::rewind_tape() {
    if constexpr (Model::kTapeDeck) return deck_.rewind(bus_.tape, kTapeDeck48K);
    return success();
}

template <class Model>
void FlatSpectrumMachine<Model>::set_tape_real_time(bool real_time) {
    if constexpr (Model::kTapeDeck) deck_.mode = real_time ? TapeLoadMode::RealTime : TapeLoadMode::Fast;
}

template <class Model>
std::optional<bool> FlatSpectrumMachine<Model>::tape_real_time() const {
    if constexpr (Model::kTapeDeck) return deck_.mode == TapeLoadMode::RealTime;
    return std::nullopt;
}

template <class Model>
std::optional<TapeStatus> FlatSpectrumMachine<Model>::tape_status() const {
    if constexpr (Model::kTapeDeck) return deck_.status();
    return std::nullopt;
}

template <class Model>
Result<void> FlatSpectrumMachine<Model>::load_snapshot(const std::filesystem::path& path) {
    if (!Model::kTapeDeck && snapshot_extension(path) == "sna")
        return Error("SNA snapshots are not supported on the 16K Spectrum (format always contains 48K of RAM)");
    auto snap = read_snapshot_48k(path);
    if (!snap) return snap.error();
    apply_snapshot_registers(cpu_, *snap);
    std::copy_n(snap->ram.begin(), kRamSize, bus_.memory.ram.begin());
    bus_.ula_port.border = snap->border & 7;
    cpu_.frame_ts = 0;
    bus_.frame_ts = 0;
    bus_.ula.reset();
    return success();
}

template <class Model>
Result<std::vector<DisasmLine>> FlatSpectrumMachine<Model>::disassemble(uint16_t address, size_t count) {
    return disassemble_through([this](uint16_t a) { return peek(a); }, address, count);
}

template class FlatSpectrumMachine<Model16K>;
template class FlatSpectrumMachine<Model48K>;
