// Every model's Machine: the CPU with its bus table, the breakpoints and symbols, the frame buffer, the frame loop
// and the savestate envelope, once. Hw is the model's hardware (machines/classic_hardware.h, next/next_hardware.h):
// memory map, ports, contention, devices and payload, reached through the hooks of machines/spectrum_hardware.h.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "common/log.h"
#include "common/result.h"
#include "debugger/call_stack.h"
#include "debugger/condition.h"
#include "debugger/symbol_table.h"
#include "machines/block_copy.h"
#include "machines/breakpoint_set.h"
#include "machines/cpu_operations.h"
#include "machines/cpu_record.h"
#include "machines/debug_access.h"
#include "machines/fast_paths.h"
#include "machines/machine.h"
#include "machines/poll_loop.h"
#include "machines/poll_replay.h"
#include "machines/savestate.h"
#include "machines/spectrum_hardware.h"
#include "machines/state_codec.h"
#include "z80/cpu.h"

template <SpectrumHardware Hw>
class SpectrumMachine final : public Machine {
public:
    using Roms = typename Hw::Roms;

    template <class... Args>
    explicit SpectrumMachine(Args&&... args)
        : hw_(std::forward<Args>(args)...),
          cpu_bus_(make_cpu_bus()),
          framebuffer_(size_t{Hw::kFrameWidth} * Hw::kFrameHeight * 3, 0) {
        cpu_.state_mut().z80n = Hw::kZ80n;
        hw_.attach_framebuffer(framebuffer_);
        debug_view_ = hw_.make_debug_view(cpu_);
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
        hw_.reset(cpu_);
        debug_.skip_pc_check_once = false;
        std::fill(framebuffer_.begin(), framebuffer_.end(), 0);
    }

    std::span<const uint8_t> framebuffer() const override { return framebuffer_; }
    std::pair<unsigned, unsigned> frame_size() const override { return {Hw::kFrameWidth, Hw::kFrameHeight}; }
    std::chrono::nanoseconds frame_duration() const override { return hw_.frame_duration(); }
    uint32_t tstates_per_frame() const override { return hw_.tstates_per_frame(); }
    uint32_t frame_counter() const override { return hw_.frame_counter(); }
    uint8_t scanline_weight() const override { return hw_.scanline_weight(); }

    AudioConsumer attach_audio(uint32_t sample_rate) override { return hw_.attach_audio(sample_rate, cpu_.frame_ts); }

    void set_keyboard(const std::array<uint8_t, 8>& rows) override { hw_.set_keyboard(rows); }
    void set_joystick1(const KempstonState& state) override { hw_.set_joystick1(state); }
    void set_kempston_enabled(bool enabled) override { hw_.set_kempston_enabled(enabled); }
    void set_classic_interface(ClassicInterface mode) override { hw_.set_classic_interface(mode); }

    // What only the Next has; the classic models answer through NoNextExtras.
    std::vector<int16_t> take_samples() override { return hw_.take_samples(); }
    void set_volumes(float a, float b, float c, float d) override { hw_.set_volumes(a, b, c, d); }
    void set_wav_sources(const std::optional<std::filesystem::path>& folder) override { hw_.set_wav_sources(folder); }
    void set_joystick2(const KempstonState& state) override { hw_.set_joystick2(state); }
    void mouse_input(int16_t dx, int16_t dy, uint8_t buttons, int8_t wheel) override {
        hw_.mouse_input(dx, dy, buttons, wheel);
    }
    void set_mouse_enabled(bool enabled) override { hw_.set_mouse_enabled(enabled); }
    void set_next_joysticks(uint8_t left, uint8_t right) override { hw_.set_next_joysticks(left, right); }
    void set_extended_keys(uint16_t keys) override { hw_.set_extended_keys(keys); }
    void machine_action(uint8_t code) override {
        if (code == 0) {
            reset();
        } else if (hw_.machine_action(cpu_, code)) {
            debug_.skip_pc_check_once = false;
        }
    }
    void set_hook_mask(HookMask mask, MemWatchRange watch) override { hw_.set_hook_mask(mask, watch); }
    std::vector<DebugEvent> take_debug_events() override { return hw_.take_debug_events(); }
    void set_pc_history_enabled(bool enabled) override { hw_.set_pc_history_enabled(enabled); }
    Result<void> start_pc_trace(const std::filesystem::path& path) override { return hw_.start_pc_trace(path); }
    void set_pc_trace_frames(uint32_t from, uint32_t to) override { hw_.set_pc_trace_frames(from, to); }
    void enable_esxdos_trace() override { hw_.enable_esxdos_trace(); }
    void set_max_speed(uint8_t exponent) override { hw_.set_max_speed(exponent); }
    void set_mem_wait(bool enabled) override { hw_.set_mem_wait(enabled); }
    void set_im2_daisy(bool enabled) override { hw_.set_im2_daisy(enabled); }
    bool in_interrupt() const override { return hw_.in_interrupt(cpu_); }
    bool set_mmu_slot(uint8_t slot, uint8_t page) override { return hw_.set_mmu_slot(slot, page); }
    bool write_bank(uint8_t page, std::span<const uint8_t> data) override { return hw_.write_bank(page, data); }
    std::optional<uint8_t> ram_page_at(uint16_t address) override { return hw_.ram_page_at(address); }
    uint8_t read_port(uint16_t port) override { return hw_.read_port(port); }
    void write_port(uint16_t port, uint8_t value) override {
        arm_sd_watch();
        hw_.write_port(port, value);
        check_sd_watch();
    }
    Result<void> attach_sd(uint8_t slot, const std::filesystem::path& path, bool read_only) override {
        return hw_.attach_sd(slot, path, read_only);
    }
    void eject_sd(uint8_t slot) override { hw_.eject_sd(slot); }
    Result<void> reformat_sd(uint8_t slot) override { return hw_.reformat_sd(slot); }
    std::array<std::optional<SdCardStatus>, 2> sd_status() const override { return hw_.sd_status(); }
    DebugAccess* debug_access() override { return debug_view_.get(); }
    std::string dma_report() override { return hw_.dma_report(); }
    uint64_t sprite_clip_and_control() override { return hw_.sprite_clip_and_control(); }
    // The video hardware's debug views.
    std::vector<uint8_t> sprite_attributes(uint8_t first, uint8_t count) override {
        return hw_.sprite_attributes(first, count);
    }
    std::vector<uint8_t> sprite_patterns(uint8_t first, uint8_t count) override {
        return hw_.sprite_patterns(first, count);
    }
    std::vector<uint8_t> sprite_palette() override { return hw_.sprite_palette(); }
    std::string overlays_report() override { return hw_.overlays_report(); }
    std::string sprites_report() override { return hw_.sprites_report(); }
    std::optional<RgbImage> sprite_pattern_image() override { return hw_.sprite_pattern_image(); }
    std::string sprite_patterns_json(uint64_t first, uint64_t last) override {
        return hw_.sprite_patterns_json(first, last);
    }
    std::string copper_report() override { return hw_.copper_report(); }
    std::string set_layer_visibility(const std::optional<std::string>& name, uint8_t mode) override {
        return hw_.set_layer_visibility(name, mode);
    }
    // The CPU's interrupt and HALT state, which only the Next's debugger operations reach.
    void set_interrupts_enabled(bool enabled) override {
        if constexpr (Hw::kCpuStateAccess) set_iff(enabled, enabled);
    }
    void set_iff(bool iff1, bool iff2) override {
        if constexpr (Hw::kCpuStateAccess) {
            Z80& s = cpu_.state_mut();
            s.iff1 = iff1;
            s.iff2 = iff2;
        }
    }
    bool halted() override {
        if constexpr (Hw::kCpuStateAccess) return cpu_.fresh_state().halt;
        return Machine::halted();
    }
    void set_halted(bool halted) override {
        if constexpr (Hw::kCpuStateAccess) cpu_.state_mut().halt = halted;
    }
    std::optional<uint8_t> paged_bank_at(uint16_t address) override { return hw_.paged_bank_at(address); }

    Result<void> load_snapshot(const std::filesystem::path& path) override {
        auto loaded = hw_.load_snapshot(cpu_, path);
        if (loaded) debug_.skip_pc_check_once = false;
        return loaded;
    }
    std::vector<uint8_t> save_state(bool compress) override;
    // Null unless the hardware renders its records (machines/spectrum_machine_json.h defines it).
    nlohmann::json state_json() const override;
    Result<void> load_state(std::span<const uint8_t> bytes) override;
    bool eval_condition(const Condition& condition) override {
        ConditionReads reads{*this};
        return condition.eval(reads);
    }
    // Only the Next guesses; a classic model's debugger has no use for it.
    std::vector<CallStackEntry> call_stack() override {
        if constexpr (Hw::kZ80n) {
            return guess_call_stack(cpu_.sp(), [this](uint16_t a) { return hw_.peek_quietly(a); });
        } else {
            return {};
        }
    }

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

    RgbImage screenshot(const std::optional<std::vector<std::string>>& layers) override {
        return picture_or_frame(hw_.screenshot(layers));
    }
    RgbImage bank_screenshot(uint8_t page) override { return picture_or_frame(hw_.bank_screenshot(page)); }

    uint16_t add_breakpoint(uint16_t kind, uint16_t address) override { return debug_.add(kind, address); }
    void remove_breakpoint(uint16_t id) override { debug_.remove(id); }
    void set_breakpoints_enabled(bool enabled) override { debug_.set_enabled(enabled); }
    Result<std::vector<DisasmLine>> disassemble(uint16_t address, size_t count) override {
        return disassemble_through([this](uint16_t a) { return hw_.peek(a); }, address, count, Hw::kZ80n);
    }
    Result<void> load_symbols(const std::filesystem::path& path) override { return load_symbol_file(symbols_, path); }

    // The shortcuts the machine may take: the chassis takes HALT skipping and poll loops, the hardware the rest.
    void set_fast_paths(FastPaths paths) {
        fast_paths_ = paths;
        hw_.set_fast_paths(paths);
    }
    FastPaths fast_paths() const { return fast_paths_; }

    // The machine's own view for tests and the front end's headless runs.
    const typename Hw::Bus& bus() const { return hw_.bus; }
    Hw& hardware() { return hw_; }
    const Cpu& cpu() const { return cpu_; }

private:
    // A condition's view of the machine: every model's registers, flags and memory; NextRegs read 0 off the Next.
    class ConditionReads final : public ConditionSource {
    public:
        explicit ConditionReads(SpectrumMachine& m) : m_(m), cpu_(m.cpu_.fresh_state()) {}
        uint16_t read_register(uint8_t id) const override { return read_cpu_register(cpu_, id); }
        bool read_flag(uint8_t id) const override { return read_cpu_flag(cpu_, id); }
        uint8_t read_byte(uint16_t a) override {
            if constexpr (Hw::kZ80n) {
                return m_.hw_.peek_quietly(a);
            } else {
                return m_.hw_.peek(a);
            }
        }
        uint8_t read_nextreg(uint8_t reg) const override {
            if constexpr (Hw::kZ80n) {
                return m_.hw_.read_nextreg(reg);
            } else {
                return 0;
            }
        }
        uint8_t read_nextreg_raw(uint8_t reg) const override {
            if constexpr (Hw::kZ80n) {
                return m_.hw_.bus.next_regs.regs[reg];
            } else {
                return 0;
            }
        }

    private:
        SpectrumMachine& m_;
        const Z80 cpu_;
    };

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
        if (m.step_pc_ == PollLoop::kNoPc) m.step_pc_ = a;
        return m.hw_.fetch(a);
    }
    static void bus_write(void* user, uint16_t a, uint8_t v, uint32_t ts) {
        SpectrumMachine& m = self(user);
        m.debug_.check(kBreakMemWrite, a);
        m.effects_ += m.hw_.write(a, v, ts);
    }
    static uint8_t bus_in(void* user, uint16_t port) {
        SpectrumMachine& m = self(user);
        m.debug_.check(kBreakPortRead, port);
        if (!m.hw_.port_read_still(port)) ++m.effects_;  // what a port answers may change with time
        return m.hw_.in(port);
    }
    static void bus_out(void* user, uint16_t port, uint8_t v) {
        SpectrumMachine& m = self(user);
        m.debug_.check(kBreakPortWrite, port);
        ++m.effects_;
        m.arm_sd_watch();
        m.hw_.out(port, v);
        m.check_sd_watch();
    }
    // The SD-command watch: the hardware takes the card's command only while a watch could latch on it.
    void arm_sd_watch() { hw_.arm_sd_watch(debug_.watch_armed); }
    void check_sd_watch() {
        if (auto command = hw_.take_sd_command()) debug_.sd_command(*command);
    }
    static uint32_t bus_wait(void* user, uint16_t a, uint8_t kind, uint32_t ts) {
        return self(user).hw_.wait(a, kind, ts);
    }
    // The same, for the pass of a poll loop being recorded.
    static uint32_t bus_wait_recorded(void* user, uint16_t a, uint8_t kind, uint32_t ts) {
        SpectrumMachine& m = self(user);
        const uint32_t result = m.hw_.wait(a, kind, ts);
        m.loop_.waits.push_back({a, kind, ts, result});
        return result;
    }
    static uint8_t bus_int_data(void* user) {
        SpectrumMachine& m = self(user);
        return m.hw_.int_data(m.debug_.enabled);
    }
    static void bus_reti(void* user) { self(user).hw_.reti(); }
    static void bus_nextreg_write(void* user, uint8_t reg, uint8_t v) { self(user).hw_.nextreg_write(reg, v); }
    static bool bus_retn_override(void* user, uint16_t* pc) { return self(user).hw_.retn_override(pc); }
    static bool bus_nmi_stackless(void* user) { return self(user).hw_.nmi_stackless(); }
    static void bus_nmi_store_return(void* user, uint16_t pc) { self(user).hw_.nmi_store_return(pc); }

    CpuBus make_cpu_bus(bool recording = false) {
        return CpuBus{this,
                      &bus_read,
                      &bus_fetch,
                      &bus_write,
                      &bus_in,
                      &bus_out,
                      recording ? &bus_wait_recorded : &bus_wait,
                      &bus_int_data,
                      &bus_reti,
                      &bus_nextreg_write,
                      &bus_retn_override,
                      &bus_nmi_stackless,
                      &bus_nmi_store_return};
    }

    // While the CPU idles in HALT, time moves on in one go up to the next step at which anything can happen.
    bool skip_halted() {
        if constexpr (!Hw::kPollLoops) return false;
        if (!fast_paths_.halt_skip) return false;
        if (debug_.enabled && !debug_.list.empty()) return false;
        const uint32_t steps = hw_.halted_steps_to_skip(cpu_, cpu_.pc());
        if (steps < 2) return false;
        hw_.skip_halted(cpu_, steps);
        return true;
    }

    // The first PC breakpoint at the PC, by address or (kind 1) by the 8 KiB page its slot holds.
    bool pc_breakpoint() {
        const uint16_t pc = cpu_.pc();
        const std::optional<uint16_t> page = hw_.pc_page(pc);
        if (!debug_.pc_hit(pc, page)) return false;
        if (page) breakpoint_log()->debug("bp: FIRE at ${:04X} (page {}, off ${:04X})", pc, *page, pc & 0x1FFF);
        return true;
    }
    static spdlog::logger* breakpoint_log() {
        static const std::shared_ptr<spdlog::logger> log = logger("machines::breakpoints");
        return log.get();
    }

    RgbImage frame_image() const { return RgbImage{Hw::kFrameWidth, Hw::kFrameHeight, framebuffer_}; }
    // The hardware's own picture, or (nullopt) the frame buffer as it stands.
    RgbImage picture_or_frame(std::optional<RgbImage> picture) const {
        return picture ? std::move(*picture) : frame_image();
    }

    Hw hw_;
    Cpu cpu_;
    CpuBus cpu_bus_;
    BreakpointSet debug_;
    SymbolTable symbols_;
    std::vector<uint8_t> framebuffer_;
    uint32_t step_pc_ = PollLoop::kNoPc;  // the address of the current step's first fetch
    uint64_t effects_ = 0;                // port accesses and writes that change something, counted
    PollLoop loop_;
    CpuBus recording_bus_{make_cpu_bus(true)};
    std::unique_ptr<DebugAccess> debug_view_;  // the hardware's read-only debug view, when it has one
    FastPaths fast_paths_;
};

template <SpectrumHardware Hw>
void SpectrumMachine<Hw>::run_frame() {
    if constexpr (Hw::kResumableFrames) {
        if (!hw_.begin_frame(cpu_)) return;
    } else {
        hw_.begin_frame(cpu_);
    }
    bool check_pc = !std::exchange(debug_.skip_pc_check_once, false);
    if (!check_pc) breakpoint_log()->debug("bp: skip-once consumed at ${:04X}", cpu_.pc());
    bool halted = false;
    // A hit latched before this call and not yet taken does not stop it again.
    const bool stopped_before = debug_.stopped();
    // While the debugger watches, every step runs one by one.
    const bool unwatched = !debug_.enabled || debug_.list.empty();
    const bool skip_loops = Hw::kPollLoops && fast_paths_.poll_loops && unwatched;
    const bool block_copies = kBlockCopies<Hw> && fast_paths_.block_copy && unwatched;
    bool copy_ahead = false;  // the next step is an LDIR or LDDR iteration with repeats to come
    loop_.restart();
    for (;;) {
        if (debug_.enabled && check_pc && !debug_.list.empty() && pc_breakpoint()) {
            debug_.skip_pc_check_once = true;
            break;
        }
        check_pc = true;
        if (hw_.rom_trap(cpu_)) {
            halted = false;
            copy_ahead = false;
            loop_.restart();
            continue;
        }
        if (halted && skip_halted()) {
            if (hw_.frame_done()) break;
            continue;
        }
        if constexpr (kBlockCopies<Hw>) {
            // A pass being recorded needs its steps' bus cycles.
            const bool copied =
                copy_ahead && loop_.phase != PollLoop::Phase::Recording && run_block_copy(cpu_, hw_, effects_);
            copy_ahead = false;
            if (copied) {
                loop_.restart();
                continue;
            }
        }
        const uint32_t start = cpu_.frame_ts;
        hw_.before_step(cpu_, cpu_bus_);
        step_pc_ = PollLoop::kNoPc;
        const bool recording = loop_.phase == PollLoop::Phase::Recording;
        const uint32_t tstates = cpu_.step(recording ? recording_bus_ : cpu_bus_);
        halted = tstates == kHaltStep && step_pc_ == PollLoop::kNoPc;
        hw_.after_step(cpu_, tstates);
        if ((debug_.stopped() && !stopped_before) || hw_.frame_done()) break;
        if constexpr (kBlockCopies<Hw>) copy_ahead = block_copies && block_copy_ahead(cpu_, hw_, step_pc_, tstates);
        if (!skip_loops) continue;
        if (loop_.phase == PollLoop::Phase::Recording) {
            follow_recording(loop_, cpu_, hw_, step_pc_, start, effects_);
        } else {
            follow_step(loop_, cpu_, hw_, step_pc_, effects_);
        }
    }
    if constexpr (Hw::kResumableFrames) {
        hw_.end_frame(cpu_, debug_.stopped() && !stopped_before);
    } else {
        hw_.end_frame(cpu_, framebuffer_);
    }
}

template <SpectrumHardware Hw>
uint32_t SpectrumMachine<Hw>::step_instruction() {
    debug_.skip_pc_check_once = false;
    return hw_.step_instruction(cpu_, cpu_bus_);
}

template <SpectrumHardware Hw>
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

template <SpectrumHardware Hw>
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
    if constexpr (Hw::kZ80n) cpu_.state_mut().z80n = true;
    debug_.restart();
    return success();
}
