#include "machines/classic_hardware.h"

#include <algorithm>
#include <cstring>

#include "machines/cpu_operations.h"
#include "machines/state_checks.h"
#include "spectrum/snapshot.h"
#include "spectrum/ula_renderer.h"

const std::array<uint8_t, PageTable::kSlotSize> kUnconnectedPage = [] {
    std::array<uint8_t, PageTable::kSlotSize> page;
    page.fill(0xFF);
    return page;
}();

namespace {

constexpr size_t kAttributesOffset = 0x1800;  // attributes within a screen bank
constexpr uint8_t kPort7ffdLock = 0x20;
constexpr uint8_t kPort7ffdRom = 0x10;
constexpr uint8_t kPort1ffdRomHigh = 0x04;
constexpr uint8_t kPort1ffdMotor = 0x08;

}  // namespace

template <class Model>
ClassicHardware<Model>::ClassicHardware(const Roms& roms) {
    if constexpr (Model::kPaged) {
        for (size_t i = 0; i < roms.size(); ++i)
            std::copy(roms[i].begin(), roms[i].end(), bus.memory.rom.begin() + i * kBankSize);
    } else {
        bus.memory.rom.assign(roms[0].begin(), roms[0].end());
        bus.memory.ram.assign(Model::kRamSize, 0);
    }
    bus.ula.timing = Model::kTiming;
    remap();
}

template <class Model>
std::vector<std::string> ClassicHardware<Model>::snapshot_extensions() {
    // An SNA always holds 48K of RAM, more than the 16K has.
    if constexpr (!Model::kTapeDeck) return {"z80"};
    return {"sna", "z80"};
}

template <class Model>
std::vector<std::string> ClassicHardware<Model>::disk_extensions() {
    if constexpr (Model::kFdc) return {"dsk", "edsk"};
    return {};
}

template <class Model>
void ClassicHardware<Model>::remap() {
    if constexpr (Model::kPaged) {
        const Memory128K& memory = bus.memory;
        for (unsigned quarter = 0; quarter < 4; ++quarter) {
            const int bank = memory.bank_at(static_cast<uint16_t>(quarter * kBankSize));
            const unsigned slot = quarter * 2;
            if (bank == Memory128K::kRom) {
                const uint8_t* rom = memory.rom.data() + memory.rom_index() * kBankSize;
                pages.map_rom(slot, rom);
                pages.map_rom(slot + 1, rom + PageTable::kSlotSize);
            } else {
                uint8_t* ram = bus.memory.ram.data() + bank * kBankSize;
                const bool screen = bank == 5 || bank == 7;
                pages.map_ram(slot, ram, screen ? static_cast<int8_t>(bank) : PageTable::kNoScreen);
                pages.map_ram(slot + 1, ram + PageTable::kSlotSize);
            }
        }
    } else {
        pages.map_rom(0, bus.memory.rom.data());
        pages.map_rom(1, bus.memory.rom.data() + PageTable::kSlotSize);
        for (unsigned slot = 2; slot < PageTable::kSlots; ++slot) {
            const size_t offset = (slot - 2) * size_t{PageTable::kSlotSize};
            if (offset < Model::kRamSize) {
                pages.map_ram(slot, bus.memory.ram.data() + offset, slot == 2 ? int8_t{0} : PageTable::kNoScreen);
            } else {
                pages.map_rom(slot, kUnconnectedPage.data());  // the 16K's upper half
            }
        }
    }
}

template <class Model>
void ClassicHardware<Model>::catch_up(uint32_t ts) {
    const uint32_t ran = ts - beam_ts_;
    if (ran == 0) return;
    const uint32_t last = std::min(ran, last_step_);
    if (ran > last) bus.ula.advance(ran - last);
    bus.ula.advance(last);
    beam_ts_ = ts;
    plan_next_event();
}

template <class Model>
void ClassicHardware<Model>::plan_next_event() {
    // The first frame clock whose step ends with the beam there (two pixel clocks a T-state); with the lazy beam
    // off, every step's, which also leaves a poll loop no passes to replay.
    const uint64_t next = fast_paths_.lazy_beam ? beam_ts_ + (bus.ula.clocks_to_event() + 1) / 2 : 0;
    next_event_ = static_cast<uint32_t>(std::min<uint64_t>(next, UINT32_MAX));
}

template <class Model>
void ClassicHardware<Model>::begin_frame(const Cpu& cpu) {
    beam_lazy_ = true;
    beam_ts_ = cpu.frame_ts;
    last_step_ = 0;
    frame_done_ = false;
    plan_next_event();
    bus.ula_port.start_frame();
    if constexpr (Model::kPaged) {
        for (unsigned i = 0; i < 2; ++i)
            std::memcpy(frame_start_attributes_[i].data(), bus.memory.bank(i ? 7 : 5).data() + kAttributesOffset, 768);
    } else {
        std::memcpy(frame_start_attributes_[0].data(), bus.memory.ram.data() + kAttributesOffset, 768);
    }
    if (tape_running()) audio.tape_look_ahead(deck, bus.ula.tstates_per_frame());
}

template <class Model>
uint32_t ClassicHardware<Model>::step_instruction(Cpu& cpu, const CpuBus& cpu_bus) {
    const uint32_t start = cpu.frame_ts;
    const uint32_t total = step_whole_instruction(cpu, cpu_bus, [&](uint32_t tstates) {
        bus.ula.advance(tstates);
        cpu.int_active = bus.ula.int_line();
        if constexpr (Model::kPaged) bus.ay.run(tstates);
    });
    audio.end_step(start, cpu.frame_ts, bus.ula_port, ay());
    return total;
}

template <class Model>
bool ClassicHardware<Model>::run_rom_trap(Cpu& cpu) {
    if (cpu.pc() != kRomLoadBytes) return false;
    rom_trap_load(
        cpu.state_mut(), bus.tape, [this](uint16_t a) { return pages.peek(a); },
        [this](uint16_t a, uint8_t v) { pages.poke(a, v); });
    return true;
}

template <class Model>
void ClassicHardware<Model>::skip_halted(Cpu& cpu, uint32_t steps) {
    if (steps == 0) return;
    catch_up(cpu.frame_ts);
    Z80& s = cpu.state_mut();
    s.r = static_cast<uint8_t>(s.r + steps);  // each idle cycle is a refresh
    cpu.frame_ts += kHaltStep * steps;
    bus.frame_ts = cpu.frame_ts - kHaltStep;  // where the last of the steps began
    last_step_ = kHaltStep;
    beam_event(cpu);
    if constexpr (Model::kPaged) {
        for (uint32_t i = 0; i < steps; ++i) bus.ay.run(kHaltStep);  // its clock sums step by step
    }
    audio.set_level(bus.frame_ts, bus.ula_port);
}

template <class Model>
void ClassicHardware<Model>::end_frame(Cpu& cpu, std::span<uint8_t> framebuffer) {
    catch_up(cpu.frame_ts);  // a frame stopped by the debugger ends where its last step did
    beam_lazy_ = false;
    const uint32_t frame_length = bus.ula.tstates_per_frame();
    audio.end_frame(frame_length, ay());
    // A frame cut short by a breakpoint moves the tape only by what ran.
    if constexpr (Model::kTapeDeck) deck.end_frame(bus.ula.frame_complete ? frame_length : cpu.frame_ts);
    if constexpr (Model::kPlus2A) bus.fdc.tick_frame();
    cpu.frame_ts = 0;
    bus.frame_ts = 0;
    render(framebuffer);
}

template <class Model>
void ClassicHardware<Model>::render(std::span<uint8_t> framebuffer) {
    std::optional<UlaPlusBlock> ulaplus;
    if constexpr (Model::kUlaPlus) ulaplus = UlaPlusBlock{bus.ulaplus.enabled, bus.ulaplus.palette.data()};
    std::span<const uint8_t> screen;
    std::span<const uint64_t> attr_writes = bus.ula_port.attr_writes;
    const uint8_t* start_attributes = frame_start_attributes_[0].data();
    if constexpr (Model::kPaged) {
        const uint8_t shown = bus.memory.screen_bank();
        shown_attr_writes_.clear();
        for (uint64_t word : bus.ula_port.attr_writes) {
            if (AttrWrite::unpack(word).bank == shown) shown_attr_writes_.push_back(word);
        }
        screen = bus.memory.bank(shown);
        attr_writes = shown_attr_writes_;
        start_attributes = frame_start_attributes_[shown == 7].data();
    } else {
        screen = bus.memory.ram;
    }
    drawn_.line_cache = fast_paths_.line_cache;
    render_classic_frame(drawn_, framebuffer, kClassicGeometry, screen, bus.ula_port.border_events, attr_writes,
                         bus.ula.tstates_per_line(), bus.ula.timing.active_start_in_line, bus.ula.frame,
                         start_attributes, ulaplus ? &*ulaplus : nullptr);
}

template <class Model>
void ClassicHardware<Model>::reset(Cpu& cpu) {
    reset_cpu(cpu);
    forget_render();
    std::fill(bus.memory.ram.begin(), bus.memory.ram.end(), 0);
    if constexpr (Model::kPaged) {
        bus.memory.port_7ffd = 0;
        bus.memory.port_1ffd = 0;
        bus.memory.paging_locked = false;
        if constexpr (Model::kPlus2A) {
            bus.last_port_1ffd = 0;  // the controller keeps its motor, disk and phase
        } else {
            bus.ulaplus = UlaPlus{};
        }
        bus.tape.blocks.clear();
    }
    bus.ula.reset();
    bus.ula.timing = Model::kTiming;
    bus.ula_port.reset();
    bus.frame_ts = 0;
    remap();
}

template <class Model>
void ClassicHardware<Model>::page_as_snapshot(uint8_t port_7ffd) {
    if constexpr (Model::kPaged) {
        Memory128K& memory = bus.memory;
        if constexpr (Model::kPlus2A) {
            // Normal paging, with the +2A/+3 ROM that stands where the 128K's ROM would: 48K BASIC is ROM 3 here.
            const uint8_t value = static_cast<uint8_t>((port_7ffd & kPort7ffdRom ? kPort1ffdRomHigh : 0) |
                                                       (memory.port_1ffd & kPort1ffdMotor));
            memory.write_1ffd(value);
            bus.last_port_1ffd = value;
        }
        memory.paging_locked = false;
        memory.write_7ffd(port_7ffd);
        remap();
    }
}

template <class Model>
void ClassicHardware<Model>::restart_frame_timing(Cpu& cpu) {
    cpu.frame_ts = 0;
    bus.frame_ts = 0;
    bus.ula.reset();
}

template <class Model>
Result<void> ClassicHardware<Model>::load_snapshot(Cpu& cpu, const std::filesystem::path& path) {
    if constexpr (Model::kPaged) {
        if (auto snap = read_snapshot_128k(path)) {
            std::copy(snap->ram.begin(), snap->ram.end(), bus.memory.ram.begin());
            page_as_snapshot(snap->port_7ffd);
            apply_snapshot_registers(cpu, *snap);
            bus.ula_port.border = snap->border & 7;
            restart_frame_timing(cpu);
            return success();
        }
        auto snap = read_snapshot_48k(path);
        if (!snap) return snap.error();
        // A 48K program expects 48K BASIC in ROM and no paging: bank 0 at 0xC000, the lock set.
        page_as_snapshot(kPort7ffdRom | kPort7ffdLock);
        for (unsigned slot = 0; slot < 3; ++slot) {
            const auto part = std::span(snap->ram).subspan(slot * kBankSize, kBankSize);
            const int bank = bus.memory.bank_at(static_cast<uint16_t>(kBankSize * (slot + 1)));
            std::ranges::copy(part, bus.memory.bank(static_cast<unsigned>(bank)).begin());
        }
        apply_snapshot_registers(cpu, *snap);
        bus.ula_port.border = snap->border & 7;
    } else {
        if (!Model::kTapeDeck && snapshot_extension(path) == "sna")
            return Error("SNA snapshots are not supported on the 16K Spectrum (format always contains 48K of RAM)");
        auto snap = read_snapshot_48k(path);
        if (!snap) return snap.error();
        apply_snapshot_registers(cpu, *snap);
        std::copy_n(snap->ram.begin(), Model::kRamSize, bus.memory.ram.begin());
        bus.ula_port.border = snap->border & 7;
    }
    restart_frame_timing(cpu);
    return success();
}

template <class Model>
void ClassicHardware<Model>::save(StateWriter& w) {
    w.write(bus);
    if constexpr (Model::kTapeDeck) deck.save(w);
    if constexpr (Model::kPlus2A) w.write(Model::kFdc);  // the +3 flag
}

template <class Model>
Result<typename ClassicHardware<Model>::Payload> ClassicHardware<Model>::decode(StateReader& r) const {
    Payload p;
    r.read(p.bus);
    if constexpr (Model::kTapeDeck) r.read(p.deck);
    bool plus3 = false;
    if constexpr (Model::kPlus2A) r("plus3", plus3);
    if (!r.ok()) return r.error();

    if constexpr (Model::kPlus2A) {
        if (plus3 != Model::kFdc)
            return Error::make("savestate payload is for a Spectrum {}, but its envelope names the Spectrum {}",
                               plus3 ? "+3" : "+2A", Model::kFdc ? "+3" : "+2A");
    }
    const auto& memory = p.bus.memory;
    const size_t rom_size = Model::kPaged ? kRomImages128K * kBankSize : kRomSize;
    if (memory.rom.size() != rom_size) return StateReader::size_mismatch(rom_size, memory.rom.size());
    if (memory.ram.size() != Model::kRamSize) return StateReader::size_mismatch(Model::kRamSize, memory.ram.size());
    if constexpr (Model::kPaged && !Model::kPlus2A) {
        // Nothing writes port 0x1FFD on the 128K; a set bit there would page memory it does not have.
        if (memory.port_1ffd != 0)
            return Error::make("savestate pages the 128K through port 0x1FFD ({:#04x})", memory.port_1ffd);
    }
    if (auto ula = check_restored_ula(p.bus.ula, p.bus.ula_port, Model::kTiming); !ula) return ula.error();
    if constexpr (Model::kPaged) {
        if (auto ay = check_restored_ay(p.bus.ay); !ay) return ay.error();
    }
    if constexpr (Model::kPlus2A) {
        if (auto fdc = p.bus.fdc.validate(); !fdc) return fdc.error().context("savestate floppy controller");
    }
    return p;
}

template <class Model>
void ClassicHardware<Model>::install(Payload&& payload, uint32_t frame_ts) {
    bus = std::move(payload.bus);
    if constexpr (Model::kTapeDeck) deck = std::move(payload.deck);
    remap();
    audio.restart(frame_ts);
}

template <class Model>
AudioConsumer ClassicHardware<Model>::attach_audio(uint32_t sample_rate, uint32_t frame_ts) {
    if constexpr (Model::kPaged) bus.ay = Ay(Model::kClockHz, sample_rate, true);
    return audio.attach(Model::kClockHz, sample_rate, frame_ts);
}

template <class Model>
Result<void> ClassicHardware<Model>::load_tape(const std::filesystem::path& path) {
    if constexpr (!Model::kTapeDeck) {
        // No player on the 16K: every file is TAP, queued behind what is still waiting.
        auto blocks = load_tap(path);
        if (!blocks) return blocks.error();
        bus.tape.blocks.insert(bus.tape.blocks.end(), blocks->begin(), blocks->end());
        return success();
    } else {
        return deck.load(path, bus.tape, Model::kDeck);
    }
}

template <class Model>
Result<void> ClassicHardware<Model>::rewind_tape() {
    if constexpr (Model::kTapeDeck) return deck.rewind(bus.tape, Model::kDeck);
    return success();
}

template <class Model>
void ClassicHardware<Model>::set_tape_real_time(bool real_time) {
    if constexpr (Model::kTapeDeck) deck.mode = real_time ? TapeLoadMode::RealTime : TapeLoadMode::Fast;
}

template <class Model>
std::optional<bool> ClassicHardware<Model>::tape_real_time() const {
    if constexpr (Model::kTapeDeck) return deck.mode == TapeLoadMode::RealTime;
    return std::nullopt;
}

template <class Model>
std::optional<TapeStatus> ClassicHardware<Model>::tape_status() const {
    if constexpr (Model::kTapeDeck) return deck.status();
    return std::nullopt;
}

template <class Model>
std::vector<DriveStatus> ClassicHardware<Model>::disk_drive_status() const {
    if constexpr (Model::kFdc) {
        const Fdc& fdc = bus.fdc;
        return {DriveStatus{fdc.drive_side(), fdc.motor, fdc.active(), fdc.disk_sides()}};
    }
    return {};
}

template <class Model>
bool ClassicHardware<Model>::flip_disk() {
    if constexpr (Model::kPlus2A) return bus.fdc.flip();
    return false;
}

template <class Model>
std::optional<Result<void>> ClassicHardware<Model>::insert_media(uint8_t slot, const std::filesystem::path& path) {
    if constexpr (!Model::kPlus2A) {
        return std::nullopt;
    } else {
        if (slot == 0) return load_tape(path);
        if (slot != 1) return Error::make("unsupported media slot for {}", name());
        if (!Model::kFdc) return Error("Spectrum +2A has no floppy drive");
        auto image = load_disk_image(path);
        if (!image) return image.error();
        bus.fdc.insert(std::move(*image));
        return success();
    }
}

template <class Model>
void ClassicHardware<Model>::eject_media(uint8_t slot) {
    if constexpr (Model::kPlus2A) {
        if (slot == 1) bus.fdc.eject();
    }
}

template class ClassicHardware<Model16K>;
template class ClassicHardware<Model48K>;
template class ClassicHardware<Model128K>;
template class ClassicHardware<ModelPlus2A>;
template class ClassicHardware<ModelPlus3>;
