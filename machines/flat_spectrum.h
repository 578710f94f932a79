// The 16K and 48K: one ROM, RAM from 0x4000, the ULA and nothing paged. One class template serves both
// models; only the RAM size and the 48K's ULAplus ports differ.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "debugger/symbol_table.h"
#include "machines/breakpoint_set.h"
#include "machines/classic_audio.h"
#include "machines/classic_cpu.h"
#include "machines/machine.h"
#include "machines/state_codec.h"
#include "machines/tape_deck.h"
#include "spectrum/contention.h"
#include "spectrum/joystick.h"
#include "spectrum/rom_file.h"
#include "spectrum/snapshot.h"
#include "spectrum/tap_file.h"
#include "spectrum/tape_player.h"
#include "spectrum/ula.h"
#include "z80/cpu.h"

// The ROM travels with the machine's state, so a savestate restores exactly the machine that was saved.
struct ClassicMemory {
    std::vector<uint8_t> rom;
    std::vector<uint8_t> ram;
};

template <class V>
void visit_fields(V& v, ClassicMemory& r) {
    v("rom", r.rom);
    v("ram", r.ram);
}

struct SpectrumBus16K {
    ClassicMemory memory;
    UlaPort ula_port;
    Ula ula;
    TapeQueue tape;
    KempstonState kempston;
    bool kempston_enabled = true;
    ClassicInterface interface = ClassicInterface::None;
    uint32_t frame_ts = 0;  // frame T-state at which the current run_frame instruction began
};

struct SpectrumBus {
    ClassicMemory memory;
    UlaPort ula_port;
    Ula ula;
    UlaPlus ulaplus;
    TapeQueue tape;
    KempstonState kempston;
    bool kempston_enabled = true;
    ClassicInterface interface = ClassicInterface::None;
    uint32_t frame_ts = 0;
};

template <class V>
void visit_fields(V& v, SpectrumBus16K& r) {
    v("memory", r.memory);
    v("ula_port", r.ula_port);
    v("ula", r.ula);
    v("tape", r.tape);
    v("kempston", r.kempston);
    v("kempston_enabled", r.kempston_enabled);
    v("interface", r.interface);
    v("frame_ts", r.frame_ts);
}

template <class V>
void visit_fields(V& v, SpectrumBus& r) {
    v("memory", r.memory);
    v("ula_port", r.ula_port);
    v("ula", r.ula);
    v("ulaplus", r.ulaplus);
    v("tape", r.tape);
    v("kempston", r.kempston);
    v("kempston_enabled", r.kempston_enabled);
    v("interface", r.interface);
    v("frame_ts", r.frame_ts);
}

struct Model16K {
    using Bus = SpectrumBus16K;
    static constexpr const char* kName = "ZX Spectrum 16K";
    static constexpr bool kUlaPlus = false;
    static constexpr bool kTapeDeck = false;
    static constexpr size_t kRamSize = 0x4000;
    static constexpr uint8_t kMarker = 1;
    static constexpr const char* kStateName = "16K";
};

struct Model48K {
    using Bus = SpectrumBus;
    static constexpr const char* kName = "ZX Spectrum 48K";
    static constexpr bool kUlaPlus = true;
    static constexpr bool kTapeDeck = true;
    static constexpr size_t kRamSize = 0xC000;
    static constexpr uint8_t kMarker = 2;
    static constexpr const char* kStateName = "48K";
};

inline constexpr uint32_t kClassicFrameWidth = 352;
inline constexpr uint32_t kClassicFrameHeight = 296;

template <class Model>
class FlatSpectrumMachine final : public Machine {
public:
    using Bus = typename Model::Bus;
    static constexpr size_t kRamSize = Model::kRamSize;

    explicit FlatSpectrumMachine(const RomImage& rom);
    FlatSpectrumMachine(const FlatSpectrumMachine&) = delete;  // the CpuBus points at this object
    FlatSpectrumMachine& operator=(const FlatSpectrumMachine&) = delete;

    std::string name() const override { return Model::kName; }
    std::vector<std::string> snapshot_extensions() const override;

    void run_frame() override;
    uint32_t step_instruction() override;
    void reset() override;

    std::span<const uint8_t> framebuffer() const override { return framebuffer_; }
    std::pair<unsigned, unsigned> frame_size() const override { return {kClassicFrameWidth, kClassicFrameHeight}; }
    std::chrono::nanoseconds frame_duration() const override { return std::chrono::milliseconds(20); }
    uint32_t tstates_per_frame() const override { return bus_.ula.tstates_per_frame(); }
    uint32_t frame_counter() const override { return bus_.ula.frame; }

    AudioConsumer attach_audio(uint32_t sample_rate) override;

    void set_keyboard(const std::array<uint8_t, 8>& rows) override { bus_.ula_port.rows = rows; }
    void set_joystick1(const KempstonState& state) override { bus_.kempston = state; }
    void set_kempston_enabled(bool enabled) override { bus_.kempston_enabled = enabled; }
    void set_classic_interface(ClassicInterface mode) override { bus_.interface = mode; }

    Result<void> load_snapshot(const std::filesystem::path& path) override;
    std::vector<uint8_t> save_state(bool compress) override;
    Result<void> load_state(std::span<const uint8_t> bytes) override;
    Result<void> load_tape(const std::filesystem::path& path) override;
    void set_tape_playing(bool playing) override;
    Result<void> rewind_tape() override;
    void set_tape_real_time(bool real_time) override;
    std::optional<bool> tape_real_time() const override;
    std::optional<TapeStatus> tape_status() const override;

    std::vector<uint8_t> read_memory(uint16_t address, uint16_t length) override {
        return read_through([this](uint16_t a) { return peek(a); }, address, length);
    }
    void write_memory(uint16_t address, std::span<const uint8_t> bytes) override;
    uint16_t pc() const override { return cpu_.pc(); }
    RegisterSnapshot registers() override { return register_snapshot(cpu_); }
    void set_register(uint8_t index, uint16_t value) override { set_cpu_register(cpu_, index, value); }
    BreakpointHit take_breakpoint_hit() override { return debug_.take_hit(); }

    RgbImage screenshot(const std::optional<std::vector<std::string>>&) override { return frame_image(); }
    RgbImage bank_screenshot(uint8_t) override { return frame_image(); }

    uint16_t add_breakpoint(uint16_t kind, uint16_t address) override { return debug_.add(kind, address); }
    void remove_breakpoint(uint16_t id) override { debug_.remove(id); }
    void set_breakpoints_enabled(bool enabled) override { debug_.set_enabled(enabled); }
    Result<std::vector<DisasmLine>> disassemble(uint16_t address, size_t count) override;
    Result<void> load_symbols(const std::filesystem::path& path) override { return load_symbol_file(symbols_, path); }

    // The machine's own view for tests and the front end's headless runs.
    const Bus& bus() const { return bus_; }
    const Cpu& cpu() const { return cpu_; }

    // Bus callbacks (cpu_bus_48k.cpp).
    uint8_t peek(uint16_t address) const;  // the memory map without watch checks
    uint8_t bus_read(uint16_t address);
    uint8_t bus_fetch(uint16_t address) const { return peek(address); }
    void bus_write(uint16_t address, uint8_t value, uint32_t ts);
    uint8_t bus_in(uint16_t port);
    void bus_out(uint16_t port, uint8_t value);

private:
    void poke_ram(uint16_t address, uint8_t value);
    Result<void> validate(const Bus& bus) const;
    bool tape_running() const { return Model::kTapeDeck && deck_.running(); }
    bool rom_trap_armed() const {
        return !bus_.tape.blocks.empty() && (!Model::kTapeDeck || deck_.mode == TapeLoadMode::Fast);
    }
    void advance_beam(uint32_t tstates);
    void render();
    RgbImage frame_image() const;
    std::span<const uint8_t> screen() const { return bus_.memory.ram; }

    Bus bus_;
    Cpu cpu_;
    TapeDeck deck_;  // the 48K's; the 16K has no tape player
    CpuBus cpu_bus_;
    BreakpointSet debug_;
    ClassicAudio audio_;
    SymbolTable symbols_;
    std::array<uint8_t, 768> frame_start_attributes_{};
    std::vector<uint8_t> framebuffer_;
};

// The bus callbacks sit here so the CpuBus trampolines can inline them.

template <class Model>
inline uint8_t FlatSpectrumMachine<Model>::peek(uint16_t address) const {
    if (address < 0x4000) return bus_.memory.rom[address];
    const size_t offset = address - 0x4000u;
    return offset < kRamSize ? bus_.memory.ram[offset] : 0xFF;  // the 16K's upper half is unconnected
}

template <class Model>
inline void FlatSpectrumMachine<Model>::poke_ram(uint16_t address, uint8_t value) {
    const size_t offset = address - 0x4000u;
    if (address >= 0x4000 && offset < kRamSize) bus_.memory.ram[offset] = value;
}

template <class Model>
inline uint8_t FlatSpectrumMachine<Model>::bus_read(uint16_t address) {
    debug_.check(kBreakMemRead, address);
    return peek(address);
}

template <class Model>
inline void FlatSpectrumMachine<Model>::bus_write(uint16_t address, uint8_t value, uint32_t ts) {
    debug_.check(kBreakMemWrite, address);
    // Only what lands in RAM can change the picture; the 16K's attribute area is in range too.
    if (address >= 0x5800 && address <= 0x5AFF) bus_.ula_port.record_attr_write(address, value, ts);
    poke_ram(address, value);
}

template <class Model>
inline uint8_t FlatSpectrumMachine<Model>::bus_in(uint16_t port) {
    debug_.check(kBreakPortRead, port);
    if constexpr (Model::kUlaPlus) {
        if (port == 0xFF3B) return bus_.ulaplus.read();
    }
    if ((port & 0xE1) == 0x01 && bus_.kempston_enabled) return kempston_value(bus_.kempston);
    if (port & 1) return floating_bus(bus_.ula, screen());
    return bus_.ula_port.read_keyboard(port, bus_.interface, bus_.kempston);
}

template <class Model>
inline void FlatSpectrumMachine<Model>::bus_out(uint16_t port, uint8_t value) {
    debug_.check(kBreakPortWrite, port);
    if constexpr (Model::kUlaPlus) {
        if (port == 0xBF3B) return bus_.ulaplus.write_select(value);
        if (port == 0xFF3B) return bus_.ulaplus.write_data(value);
    }
    if (!(port & 1)) bus_.ula_port.write_fe(value, bus_.frame_ts);
}

using Spectrum16KMachine = FlatSpectrumMachine<Model16K>;
using Spectrum48KMachine = FlatSpectrumMachine<Model48K>;

extern template class FlatSpectrumMachine<Model16K>;
extern template class FlatSpectrumMachine<Model48K>;
