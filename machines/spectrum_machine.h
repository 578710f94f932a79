// Every model's Machine: the CPU with its bus table, the breakpoints and symbols, the frame buffer, the frame loop
// and the savestate envelope, once. Hw is the model's hardware (machines/classic_hardware.h): memory map, ports,
// contention, devices and payload, reached through the hooks the loop calls.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "common/result.h"
#include "debugger/symbol_table.h"
#include "machines/breakpoint_set.h"
#include "machines/classic_cpu.h"
#include "machines/cpu_record.h"
#include "machines/machine.h"
#include "machines/savestate.h"
#include "machines/state_codec.h"
#include "z80/cpu.h"

template <class Hw>
class SpectrumMachine final : public Machine {
public:
    using Roms = typename Hw::Roms;

    template <class... Args>
    explicit SpectrumMachine(Args&&... args)
        : hw_(std::forward<Args>(args)...),
          cpu_bus_(make_cpu_bus()),
          framebuffer_(size_t{Hw::kFrameWidth} * Hw::kFrameHeight * 3, 0) {
        cpu_.state_mut().z80n = false;
        reset();
    }
    SpectrumMachine(const SpectrumMachine&) = delete;  // the CpuBus points at this object
    SpectrumMachine& operator=(const SpectrumMachine&) = delete;

    std::string name() const override { return hw_.name(); }
    std::vector<std::string> snapshot_extensions() const override { return hw_.snapshot_extensions(); }
    std::vector<std::string> disk_extensions() const override { return hw_.disk_extensions(); }

    void run_frame() override;
    uint32_t step_instruction() override;
    void reset() override {
        reset_cpu(cpu_);
        hw_.reset();
        debug_.skip_pc_check_once = false;
        std::fill(framebuffer_.begin(), framebuffer_.end(), 0);
    }

    std::span<const uint8_t> framebuffer() const override { return framebuffer_; }
    std::pair<unsigned, unsigned> frame_size() const override { return {Hw::kFrameWidth, Hw::kFrameHeight}; }
    std::chrono::nanoseconds frame_duration() const override { return hw_.frame_duration(); }
    uint32_t tstates_per_frame() const override { return hw_.tstates_per_frame(); }
    uint32_t frame_counter() const override { return hw_.frame_counter(); }

    AudioConsumer attach_audio(uint32_t sample_rate) override { return hw_.attach_audio(sample_rate, cpu_.frame_ts); }

    void set_keyboard(const std::array<uint8_t, 8>& rows) override { hw_.set_keyboard(rows); }
    void set_joystick1(const KempstonState& state) override { hw_.set_joystick1(state); }
    void set_kempston_enabled(bool enabled) override { hw_.set_kempston_enabled(enabled); }
    void set_classic_interface(ClassicInterface mode) override { hw_.set_classic_interface(mode); }

    Result<void> load_snapshot(const std::filesystem::path& path) override {
        auto loaded = hw_.load_snapshot(cpu_, path);
        if (loaded) debug_.skip_pc_check_once = false;
        return loaded;
    }
    std::vector<uint8_t> save_state(bool compress) override;
    Result<void> load_state(std::span<const uint8_t> bytes) override;

    Result<void> load_tape(const std::filesystem::path& path) override { return hw_.load_tape(path); }
    void set_tape_playing(bool playing) override { hw_.set_tape_playing(playing); }
    Result<void> rewind_tape() override { return hw_.rewind_tape(); }
    void set_tape_real_time(bool real_time) override { hw_.set_tape_real_time(real_time); }
    std::optional<bool> tape_real_time() const override { return hw_.tape_real_time(); }
    std::optional<TapeStatus> tape_status() const override { return hw_.tape_status(); }
    std::vector<DriveStatus> disk_drive_status() const override { return hw_.disk_drive_status(); }
    bool flip_disk() override { return hw_.flip_disk(); }
    Result<void> insert_media(uint8_t slot, const std::filesystem::path& path) override {
        if (auto inserted = hw_.insert_media(slot, path)) return std::move(*inserted);
        return Machine::insert_media(slot, path);
    }
    void eject_media(uint8_t slot) override { hw_.eject_media(slot); }

    std::vector<uint8_t> read_memory(uint16_t address, uint16_t length) override {
        return read_through([this](uint16_t a) { return hw_.peek(a); }, address, length);
    }
    void write_memory(uint16_t address, std::span<const uint8_t> bytes) override {
        for (size_t i = 0; i < bytes.size(); ++i) hw_.poke(static_cast<uint16_t>(address + i), bytes[i]);
    }
    uint16_t pc() const override { return cpu_.pc(); }
    RegisterSnapshot registers() override { return register_snapshot(cpu_); }
    void set_register(uint8_t index, uint16_t value) override {
        set_cpu_register(cpu_, index, value);
        if (index == 0) debug_.skip_pc_check_once = false;  // a breakpoint at the new PC must stop the next frame
    }
    BreakpointHit take_breakpoint_hit() override { return debug_.take_hit(); }

    RgbImage screenshot(const std::optional<std::vector<std::string>>&) override { return frame_image(); }
    RgbImage bank_screenshot(uint8_t) override { return frame_image(); }

    uint16_t add_breakpoint(uint16_t kind, uint16_t address) override { return debug_.add(kind, address); }
    void remove_breakpoint(uint16_t id) override { debug_.remove(id); }
    void set_breakpoints_enabled(bool enabled) override { debug_.set_enabled(enabled); }
    Result<std::vector<DisasmLine>> disassemble(uint16_t address, size_t count) override {
        return disassemble_through([this](uint16_t a) { return hw_.peek(a); }, address, count);
    }
    Result<void> load_symbols(const std::filesystem::path& path) override { return load_symbol_file(symbols_, path); }

    // The machine's own view for tests and the front end's headless runs.
    const typename Hw::Bus& bus() const { return hw_.bus; }
    const Cpu& cpu() const { return cpu_; }

private:
    // A halted CPU's idle step; it fetches nothing, which tells it from every other 4-T-state step.
    static constexpr uint32_t kHaltStep = 4;

    static SpectrumMachine& self(void* user) { return *static_cast<SpectrumMachine*>(user); }
    static uint8_t bus_read(void* user, uint16_t a) {
        SpectrumMachine& m = self(user);
        m.debug_.check(kBreakMemRead, a);
        return m.hw_.read(a);
    }
    static uint8_t bus_fetch(void* user, uint16_t a) {
        SpectrumMachine& m = self(user);
        m.fetched_ = true;
        return m.hw_.fetch(a);
    }
    static void bus_write(void* user, uint16_t a, uint8_t v, uint32_t ts) {
        SpectrumMachine& m = self(user);
        m.debug_.check(kBreakMemWrite, a);
        m.hw_.write(a, v, ts);
    }
    static uint8_t bus_in(void* user, uint16_t port) {
        SpectrumMachine& m = self(user);
        m.debug_.check(kBreakPortRead, port);
        return m.hw_.in(port);
    }
    static void bus_out(void* user, uint16_t port, uint8_t v) {
        SpectrumMachine& m = self(user);
        m.debug_.check(kBreakPortWrite, port);
        m.hw_.out(port, v);
    }
    static uint32_t bus_wait(void* user, uint16_t a, uint8_t kind, uint32_t ts) {
        return self(user).hw_.wait(a, kind, ts);
    }
    static uint8_t bus_int_data(void*) { return 0xFF; }
    static void bus_reti(void*) {}
    static void bus_nextreg_write(void*, uint8_t, uint8_t) {}
    static bool bus_retn_override(void*, uint16_t*) { return false; }
    static bool bus_nmi_stackless(void*) { return false; }
    static void bus_nmi_store_return(void*, uint16_t) {}

    CpuBus make_cpu_bus() {
        return CpuBus{this,          &bus_read,          &bus_fetch,         &bus_write,         &bus_in,
                      &bus_out,      &bus_wait,          &bus_int_data,      &bus_reti,          &bus_nextreg_write,
                      &bus_retn_override, &bus_nmi_stackless, &bus_nmi_store_return};
    }

    // While the CPU idles in HALT, time moves on in one go up to the next step at which anything can happen.
    bool skip_halted() {
        // While the debugger watches, every step runs one by one.
        if (debug_.enabled && !debug_.list.empty()) return false;
        const uint32_t steps = hw_.halted_steps_to_skip(cpu_, cpu_.pc());
        if (steps < 2) return false;
        hw_.skip_halted(cpu_, steps);
        return true;
    }

    RgbImage frame_image() const { return RgbImage{Hw::kFrameWidth, Hw::kFrameHeight, framebuffer_}; }

    Hw hw_;
    Cpu cpu_;
    CpuBus cpu_bus_;
    BreakpointSet debug_;
    SymbolTable symbols_;
    std::vector<uint8_t> framebuffer_;
    bool fetched_ = false;  // the current step fetched an opcode
};

template <class Hw>
void SpectrumMachine<Hw>::run_frame() {
    hw_.begin_frame(cpu_);
    bool check_pc = !std::exchange(debug_.skip_pc_check_once, false);
    bool halted = false;
    for (;;) {
        if (debug_.enabled && check_pc && debug_.pc_hit(cpu_.pc())) {
            debug_.skip_pc_check_once = true;
            break;
        }
        check_pc = true;
        if (hw_.rom_trap(cpu_)) {
            halted = false;
            continue;
        }
        if (halted && skip_halted()) {
            if (hw_.frame_done()) break;
            continue;
        }
        hw_.before_step(cpu_.frame_ts);
        fetched_ = false;
        const uint32_t tstates = cpu_.step(cpu_bus_);
        halted = tstates == kHaltStep && !fetched_;
        hw_.after_step(cpu_, tstates);
        if (debug_.stopped() || hw_.frame_done()) break;
    }
    hw_.end_frame(cpu_, framebuffer_);
}

template <class Hw>
uint32_t SpectrumMachine<Hw>::step_instruction() {
    debug_.skip_pc_check_once = false;
    const uint32_t start = cpu_.frame_ts;
    const uint32_t total = step_whole_instruction(cpu_, cpu_bus_, [this](uint32_t t) { hw_.advance(cpu_, t); });
    hw_.end_step(start, cpu_.frame_ts);
    return total;
}

template <class Hw>
std::vector<uint8_t> SpectrumMachine<Hw>::save_state(bool compress) {
    cpu_.pull_state();
    StateWriter w;
    encode_cpu(w, cpu_);
    hw_.save(w);
    if (!w.ok()) fatal("serialize {} savestate: {}", hw_.state_name(), w.error().message());
    auto file = write_savestate_envelope(hw_.marker(), w.bytes, compress);
    if (!file) fatal("write {} savestate envelope: {}", hw_.state_name(), file.error().message());
    return std::move(*file);
}

template <class Hw>
Result<void> SpectrumMachine<Hw>::load_state(std::span<const uint8_t> bytes) {
    auto payload = read_savestate_envelope(bytes, hw_.marker());
    if (!payload) return payload.error();
    StateReader r(*payload);
    auto cpu = decode_cpu(r);
    if (!cpu) return cpu.error();
    auto decoded = hw_.decode(r);
    if (!decoded) return decoded.error();
    cpu_ = std::move(*cpu);
    hw_.install(std::move(*decoded), cpu_.frame_ts);
    debug_.restart();
    return success();
}
