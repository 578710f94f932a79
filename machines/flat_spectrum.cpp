#include "machines/flat_spectrum.h"

#include <algorithm>
#include <cstring>

#include "common/log.h"

#include "debugger/disassembler.h"
#include "machines/cpu_bus_48k.h"
#include "machines/cpu_record.h"
#include "machines/savestate.h"
#include "spectrum/tzx_reader.h"
#include "spectrum/ula_renderer.h"

namespace {

// A run of DD/FD bytes is one core step per prefix; memory full of them must not hang a debugger step.
constexpr int kMaxPrefixSteps = 64;

constexpr size_t kAttributesOffset = 0x1800;  // attributes within the RAM seen from 0x4000
constexpr uint16_t kRomLoadBytes = 0x0556;
constexpr uint8_t kCarry = 0x01;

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
    Z80& s = cpu_.state_mut();
    const bool z80n = s.z80n;
    s = Z80{};
    s.z80n = z80n;
    cpu_.frame_ts = 0;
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
bool FlatSpectrumMachine<Model>::pc_breakpoint_hit() {
    const uint16_t pc = cpu_.pc();
    for (const MachineBreakpoint& bp : breakpoints_) {
        if ((bp.kind & 0xFF) != kBreakPc || bp.address != pc) continue;
        hit_ = {kBreakPc, static_cast<uint8_t>(bp.kind >> 8), pc, bp.id};
        update_watch_armed();
        return true;
    }
    return false;
}

template <class Model>
void FlatSpectrumMachine<Model>::run_frame() {
    UlaPort& port = bus_.ula_port;
    port.start_frame();
    std::memcpy(frame_start_attributes_.data(), bus_.memory.ram.data() + kAttributesOffset, 768);
    const uint32_t frame_length = bus_.ula.tstates_per_frame();

    if (beeper_ && tape_running()) tape_sound_look_ahead(frame_length);

    bool check_pc = !std::exchange(skip_pc_check_once_, false);
    for (;;) {
        if (breakpoints_enabled_ && check_pc && pc_breakpoint_hit()) {
            skip_pc_check_once_ = true;
            break;
        }
        check_pc = true;
        // The ROM's LD-BYTES entry: fast loading replaces the routine without any time passing.
        if (rom_trap_armed() && cpu_.pc() == kRomLoadBytes) {
            rom_trap();
            continue;
        }
        bus_.frame_ts = cpu_.frame_ts;
        advance_beam(cpu_.step(cpu_bus_));
        if (tape_running()) {
            deck_.player.advance(deck_.clock + cpu_.frame_ts - deck_.start_clock);
            port.ear_in = deck_.player.level;
        }
        if (beeper_) beeper_->set_level(bus_.frame_ts - audio_origin_, port.ear_out, port.mic, beeper_->tape_level());
        if (hit_.kind != kNoHit || bus_.ula.frame_complete) break;
    }

    // Steps between frames already ended part of this frame's sound.
    end_frame_audio(frame_length > audio_origin_ ? frame_length - audio_origin_ : 0);
    audio_origin_ = 0;
    if constexpr (Model::kTapeDeck) {
        // A frame cut short by a breakpoint moves the tape only by what ran; tape time counts only while the
        // deck plays, so Stop then Play resumes where the tape stood.
        const uint64_t ran = bus_.ula.frame_complete ? frame_length : cpu_.frame_ts;
        if (!tape_running()) deck_.start_clock += ran;
        deck_.clock += ran;
    }
    cpu_.frame_ts = 0;
    bus_.frame_ts = 0;
    render();
}

template <class Model>
uint32_t FlatSpectrumMachine<Model>::step_instruction() {
    skip_pc_check_once_ = false;
    const uint32_t start = cpu_.frame_ts;
    uint32_t total = 0;
    for (int i = 0; i < kMaxPrefixSteps; ++i) {
        const uint32_t t = cpu_.step(cpu_bus_);
        total += t;
        advance_beam(t);
        if (!cpu_.prefix_pending()) break;
    }
    if (beeper_ && producer_) {
        const UlaPort& port = bus_.ula_port;
        beeper_->set_level(start - audio_origin_, port.ear_out, port.mic, beeper_->tape_level());
        end_frame_audio(cpu_.frame_ts - audio_origin_);
        audio_origin_ = cpu_.frame_ts;
    }
    return total;
}

template <class Model>
void FlatSpectrumMachine<Model>::end_frame_audio(uint32_t tstates) {
    if (!beeper_ || !producer_) return;
    for (float sample : beeper_->end_frame(tstates)) producer_->push(sample);
}

template <class Model>
AudioConsumer FlatSpectrumMachine<Model>::attach_audio(uint32_t sample_rate) {
    auto [producer, consumer] = make_audio_ring(classic_ring_capacity(sample_rate));
    beeper_.emplace(kSmallSpectrumClock, sample_rate);
    if (producer_) producer_->publish();
    producer_.emplace(std::move(producer));
    audio_origin_ = cpu_.frame_ts;
    return std::move(consumer);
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
std::vector<uint8_t> FlatSpectrumMachine<Model>::read_memory(uint16_t address, uint16_t length) {
    std::vector<uint8_t> out(length);
    for (size_t i = 0; i < length; ++i) out[i] = peek(static_cast<uint16_t>(address + i));
    return out;
}

template <class Model>
void FlatSpectrumMachine<Model>::write_memory(uint16_t address, std::span<const uint8_t> bytes) {
    for (size_t i = 0; i < bytes.size(); ++i) poke_ram(static_cast<uint16_t>(address + i), bytes[i]);
}

template <class Model>
RegisterSnapshot FlatSpectrumMachine<Model>::registers() {
    Z80 s = cpu_.inner;
    Cpu::read_state(cpu_.handle, cpu_.pull_pending, s);
    return RegisterSnapshot{s.af,
                            s.regs.bc,
                            s.regs.de,
                            s.regs.hl,
                            s.index.ix,
                            s.index.iy,
                            s.sp,
                            s.pc,
                            s.afAlt,
                            s.regsAlt.bc,
                            s.regsAlt.de,
                            s.regsAlt.hl,
                            static_cast<uint8_t>(s.ir >> 8),
                            static_cast<uint8_t>((s.ir & 0x80) | (s.r & 0x7F)),
                            s.im,
                            static_cast<uint8_t>((s.iff1 ? 1 : 0) | (s.iff2 ? 2 : 0))};
}

template <class Model>
void FlatSpectrumMachine<Model>::set_register(uint8_t index, uint16_t value) {
    if (index > 14 || (index == 14 && value > 2)) return;
    Z80& s = cpu_.state_mut();
    uint16_t* const words[] = {&s.pc,       &s.sp,       &s.af,    &s.regs.bc,    &s.regs.de,    &s.regs.hl,
                               &s.index.ix, &s.index.iy, &s.afAlt, &s.regsAlt.bc, &s.regsAlt.de, &s.regsAlt.hl};
    if (index < 12) {
        *words[index] = value;
    } else if (index == 12) {
        s.ir = static_cast<uint16_t>((value & 0xFF) << 8 | (s.ir & 0xFF));
    } else if (index == 13) {
        s.ir = static_cast<uint16_t>((s.ir & 0xFF00) | (value & 0xFF));
        s.r = value & 0xFF;
    } else {
        s.im = static_cast<uint8_t>(value);
    }
}

template <class Model>
BreakpointHit FlatSpectrumMachine<Model>::take_breakpoint_hit() {
    const BreakpointHit hit = hit_;
    hit_.kind = kNoHit;
    update_watch_armed();
    return hit;
}

template <class Model>
uint16_t FlatSpectrumMachine<Model>::add_breakpoint(uint16_t kind, uint16_t address) {
    const uint16_t id = take_breakpoint_id(breakpoints_, next_breakpoint_id_);
    if (id == 0) return 0;  // the list is full
    breakpoints_.push_back({id, kind, address});
    update_watch_armed();
    return id;
}

template <class Model>
void FlatSpectrumMachine<Model>::remove_breakpoint(uint16_t id) {
    std::erase_if(breakpoints_, [id](const MachineBreakpoint& bp) { return bp.id == id; });
    update_watch_armed();
}

template <class Model>
void FlatSpectrumMachine<Model>::set_breakpoints_enabled(bool enabled) {
    breakpoints_enabled_ = enabled;
    update_watch_armed();
}

template <class Model>
void FlatSpectrumMachine<Model>::update_watch_armed() {
    watch_armed_ = breakpoints_enabled_ && hit_.kind == kNoHit && !breakpoints_.empty();
}

template <class Model>
void FlatSpectrumMachine<Model>::watch(uint8_t kind, uint16_t address) {
    for (const MachineBreakpoint& bp : breakpoints_) {
        if ((bp.kind & 0xFF) != kind || bp.address != address) continue;
        hit_ = {kind, static_cast<uint8_t>(bp.kind >> 8), address, bp.id};
        watch_armed_ = false;
        return;
    }
}

template <class Model>
std::vector<uint8_t> FlatSpectrumMachine<Model>::save_state(bool compress) {
    cpu_.pull_state();
    StateWriter w;
    encode_cpu(w, cpu_);
    w.write(bus_);
    if constexpr (Model::kTapeDeck) {
        TapeDeck deck = deck_;
        // A path that cannot be written as text is left out rather than losing the whole savestate.
        if (deck.path && !is_valid_utf8(deck.path->native())) {
            logger("machines::state")->warn("tape path is not valid UTF-8; the savestate will not remember it");
            deck.path.reset();
        }
        w.write(deck);
    }
    if (!w.ok()) fatal("serialize {} savestate: {}", Model::kName, w.error().message());
    auto file = write_savestate_envelope(Model::kMarker, w.bytes, compress);
    if (!file) fatal("write {} savestate envelope: {}", Model::kName, file.error().message());
    return std::move(*file);
}

template <class Model>
Result<void> FlatSpectrumMachine<Model>::validate(const Bus& bus) const {
    if (bus.memory.rom.size() != kRomSize) return StateReader::size_mismatch(kRomSize, bus.memory.rom.size());
    if (bus.memory.ram.size() != kRamSize) return StateReader::size_mismatch(kRamSize, bus.memory.ram.size());
    // Other timings could stall the beam or never end a frame; this program only ever saves its own.
    if (!(bus.ula.timing == kTiming48K)) return Error("savestate has a video timing this model does not have");
    if (bus.ula.hc > bus.ula.timing.hc_max || bus.ula.vc > bus.ula.timing.vc_max)
        return Error::make("savestate beam position {},{} is outside the frame", bus.ula.hc, bus.ula.vc);
    if (bus.ula_port.border > 7) return Error::make("savestate border colour {} is not 0-7", bus.ula_port.border);
    return success();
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
    hit_ = BreakpointHit{};
    skip_pc_check_once_ = false;
    update_watch_armed();
    audio_origin_ = cpu_.frame_ts;  // the beeper's time base follows the restored frame clock
    return success();
}

template <class Model>
void FlatSpectrumMachine<Model>::tape_sound_look_ahead(uint32_t frame_length) {
    const uint64_t from = deck_.clock - deck_.start_clock;
    const uint64_t to = from + frame_length;
    for (const TapeEdge& edge : deck_.player.look_ahead(from, to)) {
        const uint64_t at = edge.time - from;
        const uint32_t time = at > audio_origin_ ? static_cast<uint32_t>(at - audio_origin_) : 0;
        beeper_->set_level(time, beeper_->ear(), beeper_->mic(), edge.level);
    }
}

template <class Model>
void FlatSpectrumMachine<Model>::rom_trap() {
    Z80& s = cpu_.state_mut();
    const uint16_t ret = static_cast<uint16_t>(peek(s.sp) | peek(static_cast<uint16_t>(s.sp + 1)) << 8);
    s.sp = static_cast<uint16_t>(s.sp + 2);
    const auto data = bus_.tape.take_for_rom_load(static_cast<uint8_t>(s.af >> 8), s.af & kCarry);
    if (!data) {
        s.af &= static_cast<uint16_t>(~kCarry);
    } else {
        const size_t n = std::min<size_t>(data->size(), s.regs.de);
        for (size_t i = 0; i < n; ++i) poke_ram(static_cast<uint16_t>(s.index.ix + i), (*data)[i]);
        s.af |= kCarry;
    }
    s.pc = ret;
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
        const std::string ext = snapshot_extension(path);
        if (ext == "tap") {
            auto blocks = load_tap(path);
            if (!blocks) return blocks.error();
            TapePlayer player;
            if (auto built = player.load_tap(*blocks, kSmallSpectrumClock); !built) return built.error();
            bus_.tape.blocks.assign(blocks->begin(), blocks->end());
            deck_.player = std::move(player);
            deck_.mode = TapeLoadMode::Fast;
            deck_.playing = false;
        } else if (ext == "tzx") {
            auto bytes = read_tape_file(path);
            if (!bytes) return bytes.error().context("failed to read TZX: {}", path.string());
            auto blocks = parse_tzx(*bytes);
            if (!blocks) return blocks.error();
            TapePlayer player;
            if (auto built = player.load_tzx(*blocks, kSmallSpectrumClock, true); !built) return built.error();
            deck_.player = std::move(player);
            deck_.mode = TapeLoadMode::RealTime;
            deck_.playing = true;
        } else {
            return Error::make("unsupported tape format: .{}", ext);
        }
        // Only a tape that parsed replaces the remembered one.
        deck_.start_clock = deck_.clock;
        const std::string name = path.filename().string();
        deck_.label = is_valid_utf8(name) ? std::optional<std::string>(name) : std::nullopt;
        deck_.path = path;
        return success();
    }
}

template <class Model>
void FlatSpectrumMachine<Model>::set_tape_playing(bool playing) {
    if constexpr (Model::kTapeDeck) deck_.playing = playing;
}

template <class Model>
Result<void> FlatSpectrumMachine<Model>::rewind_tape() {
    if constexpr (Model::kTapeDeck) {
        if (!deck_.path) return success();
        const std::filesystem::path path = *deck_.path;
        if (auto loaded = load_tape(path); !loaded) return loaded;
        deck_.playing = false;
    }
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
    if constexpr (Model::kTapeDeck) {
        if (!deck_.label || deck_.player.edge_total == 0) return std::nullopt;
        return TapeStatus{*deck_.label, deck_.player.progress(), deck_.player.remaining()};
    }
    return std::nullopt;
}

template <class Model>
Result<void> FlatSpectrumMachine<Model>::load_snapshot(const std::filesystem::path& path) {
    if (!Model::kTapeDeck && snapshot_extension(path) == "sna")
        return Error("SNA snapshots are not supported on the 16K Spectrum (format always contains 48K of RAM)");
    auto snap = read_snapshot_48k(path);
    if (!snap) return snap.error();
    Z80& s = cpu_.state_mut();
    s.af = snap->af, s.regs = {snap->bc, snap->de, snap->hl};
    s.afAlt = snap->af_alt, s.regsAlt = {snap->bc_alt, snap->de_alt, snap->hl_alt};
    s.index = {snap->ix, snap->iy};
    s.sp = snap->sp, s.pc = snap->pc;
    s.ir = static_cast<uint16_t>(snap->i << 8 | snap->r);
    s.r = snap->r;
    s.iff1 = snap->iff1, s.iff2 = snap->iff2, s.im = snap->im;
    // Left set, these would skip the snapshot's first byte or hold off its interrupts.
    s.halt = false, s.lastEi = false, s.prefix = kNoPrefix;
    std::copy_n(snap->ram.begin(), kRamSize, bus_.memory.ram.begin());
    bus_.ula_port.border = snap->border & 7;
    cpu_.frame_ts = 0;
    bus_.frame_ts = 0;
    bus_.ula.reset();
    return success();
}

template <class Model>
Result<std::vector<DisasmLine>> FlatSpectrumMachine<Model>::disassemble(uint16_t address, size_t count) {
    if (count > kMaxDisassemblyLines)
        return Error::make("cannot disassemble {} lines; at most {} at a time", count, kMaxDisassemblyLines);
    std::vector<DisasmLine> lines;
    lines.reserve(count);
    uint16_t a = address;
    for (size_t i = 0; i < count; ++i) {
        const std::array<uint8_t, 4> bytes{peek(a), peek(static_cast<uint16_t>(a + 1)),
                                           peek(static_cast<uint16_t>(a + 2)), peek(static_cast<uint16_t>(a + 3))};
        DisasmLine line = disassemble_one(bytes, false);
        line.address = a;
        a = static_cast<uint16_t>(a + line.length);
        lines.push_back(std::move(line));
    }
    return lines;
}

template <class Model>
Result<void> FlatSpectrumMachine<Model>::load_symbols(const std::filesystem::path& path) {
    return load_symbol_file(symbols_, path);
}

template class FlatSpectrumMachine<Model16K>;
template class FlatSpectrumMachine<Model48K>;
