#include "machines/flat_spectrum.h"

#include <algorithm>
#include <cstring>

#include "machines/cpu_bus_48k.h"
#include "spectrum/ula_renderer.h"

namespace {

// A run of DD/FD bytes is one core step per prefix; memory full of them must not hang a debugger step.
constexpr int kMaxPrefixSteps = 64;

constexpr size_t kAttributesOffset = 0x1800;  // attributes within the RAM seen from 0x4000

}  // namespace

template <class Model>
FlatSpectrumMachine<Model>::FlatSpectrumMachine(const std::array<uint8_t, 0x4000>& rom)
    : cpu_bus_(cpu_bus_48k(*this)), framebuffer_(size_t{kClassicFrameWidth} * kClassicFrameHeight * 3, 0) {
    bus_.memory.rom = rom;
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
    bus_.memory.ram.fill(0);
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

    bool check_pc = !std::exchange(skip_pc_check_once_, false);
    for (;;) {
        if (breakpoints_enabled_ && check_pc && pc_breakpoint_hit()) {
            skip_pc_check_once_ = true;
            break;
        }
        check_pc = true;
        bus_.frame_ts = cpu_.frame_ts;
        advance_beam(cpu_.step(cpu_bus_));
        if (beeper_) beeper_->set_level(bus_.frame_ts - audio_origin_, port.ear_out, port.mic, beeper_->tape_level());
        if (hit_.kind != kNoHit || bus_.ula.frame_complete) break;
    }

    // Steps between frames already ended part of this frame's sound.
    end_frame_audio(frame_length > audio_origin_ ? frame_length - audio_origin_ : 0);
    audio_origin_ = 0;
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

// Media, savestates and the debugger's disassembly arrive with their readers; until then they say so.
template <class Model>
Result<void> FlatSpectrumMachine<Model>::load_snapshot(const std::filesystem::path&) {
    return Error::make("snapshot loading is not available on the {} yet", name());
}

template <class Model>
std::vector<uint8_t> FlatSpectrumMachine<Model>::save_state(bool) {
    return {};
}

template <class Model>
Result<void> FlatSpectrumMachine<Model>::load_state(std::span<const uint8_t>) {
    return Error::make("savestates are not available on the {} yet", name());
}

template <class Model>
Result<void> FlatSpectrumMachine<Model>::load_tape(const std::filesystem::path&) {
    return Error::make("tape loading is not available on the {} yet", name());
}

template <class Model>
std::vector<DisasmLine> FlatSpectrumMachine<Model>::disassemble(uint16_t, size_t) {
    return {};
}

template <class Model>
Result<void> FlatSpectrumMachine<Model>::load_symbols(const std::filesystem::path&) {
    return Error::make("symbol files are not available on the {} yet", name());
}

template class FlatSpectrumMachine<Model16K>;
template class FlatSpectrumMachine<Model48K>;
