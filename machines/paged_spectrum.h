// The 128K and the +2A/+3: paged memory with a second screen, the AY, and on the +2A/+3 all-RAM paging and the
// floppy controller. One class template serves both machine types; the +2A and the +3 differ only in the plus3
// flag. The devices are the bus record's; ports are decoded in port_decode_128k.cpp and port_decode_plus2a.cpp.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "debugger/symbol_table.h"
#include "machines/breakpoint_set.h"
#include "machines/bus_128k.h"
#include "machines/classic_audio.h"
#include "machines/classic_cpu.h"
#include "machines/flat_spectrum.h"
#include "machines/machine.h"
#include "machines/tape_deck.h"
#include "spectrum/rom_file.h"
#include "spectrum/snapshot.h"
#include "z80/cpu.h"

struct Model128K {
    using Bus = Bus128K;
    static constexpr size_t kRomCount = 2;
    static constexpr VideoTiming kTiming = kTiming128K;
    static constexpr uint8_t kBasic48Rom = 1;  // the ROM index of 48K BASIC, where the tape trap lives
    static constexpr bool kPlus2A = false;
    static constexpr const char* kStateName = "128K";
};

struct ModelPlus2A {
    using Bus = BusPlus2A;
    static constexpr size_t kRomCount = 4;
    static constexpr VideoTiming kTiming = kTimingPlus2A;
    static constexpr uint8_t kBasic48Rom = 3;
    static constexpr bool kPlus2A = true;
    static constexpr const char* kStateName = "+2A/+3";
};

template <class Model>
class PagedSpectrumMachine final : public Machine {
public:
    using Bus = typename Model::Bus;
    using Roms = std::array<RomImage, Model::kRomCount>;

    // plus3 chooses the +3 over the +2A; the 128K has no such flag.
    explicit PagedSpectrumMachine(const Roms& roms, bool plus3 = false);
    PagedSpectrumMachine(const PagedSpectrumMachine&) = delete;  // the CpuBus points at this object
    PagedSpectrumMachine& operator=(const PagedSpectrumMachine&) = delete;

    std::string name() const override;
    std::vector<std::string> snapshot_extensions() const override { return {"sna", "z80"}; }
    std::vector<std::string> disk_extensions() const override;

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

    Result<void> load_tape(const std::filesystem::path& path) override {
        return deck_.load(path, bus_.tape, kTapeDeck128K);
    }
    void set_tape_playing(bool playing) override { deck_.playing = playing; }
    Result<void> rewind_tape() override { return deck_.rewind(bus_.tape, kTapeDeck128K); }
    void set_tape_real_time(bool real_time) override {
        deck_.mode = real_time ? TapeLoadMode::RealTime : TapeLoadMode::Fast;
    }
    std::optional<bool> tape_real_time() const override { return deck_.mode == TapeLoadMode::RealTime; }
    std::optional<TapeStatus> tape_status() const override { return deck_.status(); }
    std::vector<DriveStatus> disk_drive_status() const override;
    bool flip_disk() override;
    Result<void> insert_media(uint8_t slot, const std::filesystem::path& path) override;
    void eject_media(uint8_t slot) override;

    std::vector<uint8_t> read_memory(uint16_t address, uint16_t length) override {
        return read_through([this](uint16_t a) { return bus_.memory.read(a); }, address, length);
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
    bool plus3() const { return plus3_; }

    // Bus callbacks (cpu_bus_128k.cpp).
    uint8_t bus_read(uint16_t address) {
        debug_.check(kBreakMemRead, address);
        return bus_.memory.read(address);
    }
    uint8_t bus_fetch(uint16_t address) const { return bus_.memory.read(address); }
    void bus_write(uint16_t address, uint8_t value, uint32_t ts);
    uint8_t bus_in(uint16_t port) {
        debug_.check(kBreakPortRead, port);
        if constexpr (Model::kPlus2A) return port_in(bus_, port, plus3_);
        return port_in(bus_, port);
    }
    void bus_out(uint16_t port, uint8_t value) {
        debug_.check(kBreakPortWrite, port);
        if constexpr (Model::kPlus2A) return port_out(bus_, port, value, plus3_);
        port_out(bus_, port, value);
    }

private:
    uint8_t marker() const;
    Result<void> validate(const Bus& bus, bool plus3) const;
    void advance(uint32_t tstates);
    bool rom_trap_armed() const {
        return deck_.mode == TapeLoadMode::Fast && !bus_.tape.blocks.empty() &&
               bus_.memory.rom_index() == Model::kBasic48Rom;
    }
    // The snapshot's machine had this paging, whatever the running machine had locked.
    void page_as_snapshot(uint8_t port_7ffd);
    void restart_frame_timing();
    void render();
    RgbImage frame_image() const;

    Bus bus_;
    Cpu cpu_;
    TapeDeck deck_;
    CpuBus cpu_bus_;
    BreakpointSet debug_;
    ClassicAudio audio_;
    SymbolTable symbols_;
    // Either screen bank may be the one shown when the frame ends: banks 5 and 7 as the frame began.
    std::array<std::array<uint8_t, 768>, 2> frame_start_attributes_{};
    std::vector<uint64_t> shown_attr_writes_;  // the frame's writes to the bank shown, for the renderer
    std::vector<uint8_t> framebuffer_;
    bool plus3_ = false;
};

template <class Model>
inline void PagedSpectrumMachine<Model>::bus_write(uint16_t address, uint8_t value, uint32_t ts) {
    debug_.check(kBreakMemWrite, address);
    const int bank = bus_.memory.bank_at(address);
    if (bank == Memory128K::kRom) return;
    const uint16_t offset = address & 0x3FFF;
    // Tagged with its bank, through whichever slot it came, so only writes to the bank shown reach the picture.
    if ((bank == 5 || bank == 7) && offset >= 0x1800 && offset < 0x1B00)
        bus_.ula_port.attr_writes.push_back(
            AttrWrite{ts, static_cast<uint16_t>(0x4000 + offset), value, static_cast<uint8_t>(bank)}.pack());
    bus_.memory.ram[bank * kBankSize + offset] = value;
}

using Spectrum128KMachine = PagedSpectrumMachine<Model128K>;
using SpectrumPlus2AMachine = PagedSpectrumMachine<ModelPlus2A>;

extern template class PagedSpectrumMachine<Model128K>;
extern template class PagedSpectrumMachine<ModelPlus2A>;
