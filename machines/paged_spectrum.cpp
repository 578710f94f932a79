#include "machines/paged_spectrum.h"

#include <algorithm>
#include <cstring>

#include "machines/cpu_bus_128k.h"
#include "machines/cpu_record.h"
#include "machines/savestate.h"
#include "machines/state_checks.h"
#include "spectrum/ula_renderer.h"

namespace {

constexpr size_t kAttributesOffset = 0x1800;  // attributes within a screen bank
constexpr uint8_t kPort7ffdLock = 0x20;
constexpr uint8_t kPort7ffdRom = 0x10;
constexpr uint8_t kPort1ffdRomHigh = 0x04;
constexpr uint8_t kPort1ffdMotor = 0x08;

}  // namespace

template <class Model>
PagedSpectrumMachine<Model>::PagedSpectrumMachine(const Roms& roms, bool plus3)
    : cpu_bus_(cpu_bus_128k(*this)),
      framebuffer_(size_t{kClassicFrameWidth} * kClassicFrameHeight * 3, 0),
      plus3_(Model::kPlus2A && plus3) {
    for (size_t i = 0; i < roms.size(); ++i)
        std::copy(roms[i].begin(), roms[i].end(), bus_.memory.rom.begin() + i * kBankSize);
    cpu_.state_mut().z80n = false;
    reset();
}

template <class Model>
std::string PagedSpectrumMachine<Model>::name() const {
    if constexpr (Model::kPlus2A) return plus3_ ? "ZX Spectrum +3" : "ZX Spectrum +2A";
    return "ZX Spectrum 128K";
}

template <class Model>
std::vector<std::string> PagedSpectrumMachine<Model>::disk_extensions() const {
    if (plus3_) return {"dsk", "edsk"};
    return {};
}

template <class Model>
uint8_t PagedSpectrumMachine<Model>::marker() const {
    if constexpr (Model::kPlus2A) return plus3_ ? kSavestateMarkerPlus3 : kSavestateMarkerPlus2A;
    return kSavestateMarker128K;
}

template <class Model>
void PagedSpectrumMachine<Model>::reset() {
    reset_cpu(cpu_);
    Memory128K& memory = bus_.memory;
    std::fill(memory.ram.begin(), memory.ram.end(), 0);
    memory.port_7ffd = 0;
    memory.port_1ffd = 0;
    memory.paging_locked = false;
    bus_.ula.reset();
    bus_.ula.timing = Model::kTiming;
    bus_.ula_port.reset();
    if constexpr (Model::kPlus2A) {
        bus_.last_port_1ffd = 0;  // the controller keeps its motor, disk and phase
    } else {
        bus_.ulaplus = UlaPlus{};
    }
    bus_.frame_ts = 0;
    bus_.tape.blocks.clear();
    std::fill(framebuffer_.begin(), framebuffer_.end(), 0);
}

template <class Model>
void PagedSpectrumMachine<Model>::advance(uint32_t tstates) {
    bus_.ula.advance(tstates);
    cpu_.int_active = bus_.ula.int_line();
    bus_.ay.run(tstates);
}

template <class Model>
void PagedSpectrumMachine<Model>::run_frame() {
    UlaPort& port = bus_.ula_port;
    port.start_frame();
    for (unsigned i = 0; i < 2; ++i)
        std::memcpy(frame_start_attributes_[i].data(), bus_.memory.bank(i ? 7 : 5).data() + kAttributesOffset, 768);
    const uint32_t frame_length = bus_.ula.tstates_per_frame();

    if (deck_.running()) audio_.tape_look_ahead(deck_, frame_length);

    bool check_pc = !std::exchange(debug_.skip_pc_check_once, false);
    for (;;) {
        if (debug_.enabled && check_pc && debug_.pc_hit(cpu_.pc())) {
            debug_.skip_pc_check_once = true;
            break;
        }
        check_pc = true;
        if (rom_trap_armed() && cpu_.pc() == kRomLoadBytes) {
            Memory128K& memory = bus_.memory;
            rom_trap_load(
                cpu_.state_mut(), bus_.tape, [&memory](uint16_t a) { return memory.read(a); },
                [&memory](uint16_t a, uint8_t v) { memory.write(a, v); });
            continue;
        }
        bus_.frame_ts = cpu_.frame_ts;
        advance(cpu_.step(cpu_bus_));
        if (deck_.running()) port.ear_in = deck_.advance(cpu_.frame_ts);
        audio_.set_level(bus_.frame_ts, port);
        if (debug_.stopped() || bus_.ula.frame_complete) break;
    }

    audio_.end_frame(frame_length, &bus_.ay);
    // A frame cut short by a breakpoint moves the tape only by what ran.
    deck_.end_frame(bus_.ula.frame_complete ? frame_length : cpu_.frame_ts);
    if constexpr (Model::kPlus2A) bus_.fdc.tick_frame();
    cpu_.frame_ts = 0;
    bus_.frame_ts = 0;
    render();
}

template <class Model>
uint32_t PagedSpectrumMachine<Model>::step_instruction() {
    debug_.skip_pc_check_once = false;
    const uint32_t start = cpu_.frame_ts;
    const uint32_t total = step_whole_instruction(cpu_, cpu_bus_, [this](uint32_t t) { advance(t); });
    audio_.end_step(start, cpu_.frame_ts, bus_.ula_port, &bus_.ay);
    return total;
}

template <class Model>
AudioConsumer PagedSpectrumMachine<Model>::attach_audio(uint32_t sample_rate) {
    bus_.ay = Ay(kClock128K, sample_rate, true);
    return audio_.attach(kClock128K, sample_rate, cpu_.frame_ts);
}

template <class Model>
void PagedSpectrumMachine<Model>::render() {
    const uint8_t shown = bus_.memory.screen_bank();
    shown_attr_writes_.clear();
    for (uint64_t word : bus_.ula_port.attr_writes) {
        if (AttrWrite::unpack(word).bank == shown) shown_attr_writes_.push_back(word);
    }
    std::optional<UlaPlusBlock> ulaplus;
    if constexpr (!Model::kPlus2A) ulaplus = UlaPlusBlock{bus_.ulaplus.enabled, bus_.ulaplus.palette.data()};
    render_ula_frame(framebuffer_, kClassicGeometry, bus_.memory.bank(shown), bus_.ula_port.border_events,
                     shown_attr_writes_, bus_.ula.tstates_per_line(), bus_.ula.timing.active_start_in_line,
                     bus_.ula.frame, frame_start_attributes_[shown == 7].data(), ulaplus ? &*ulaplus : nullptr, nullptr,
                     nullptr, 0, kClassicFrameHeight);
}

template <class Model>
RgbImage PagedSpectrumMachine<Model>::frame_image() const {
    return RgbImage{kClassicFrameWidth, kClassicFrameHeight, framebuffer_};
}

template <class Model>
void PagedSpectrumMachine<Model>::write_memory(uint16_t address, std::span<const uint8_t> bytes) {
    for (size_t i = 0; i < bytes.size(); ++i) bus_.memory.write(static_cast<uint16_t>(address + i), bytes[i]);
}

template <class Model>
Result<std::vector<DisasmLine>> PagedSpectrumMachine<Model>::disassemble(uint16_t address, size_t count) {
    return disassemble_through([this](uint16_t a) { return bus_.memory.read(a); }, address, count);
}

template <class Model>
std::vector<uint8_t> PagedSpectrumMachine<Model>::save_state(bool compress) {
    cpu_.pull_state();
    StateWriter w;
    encode_cpu(w, cpu_);
    w.write(bus_);
    deck_.save(w);
    if constexpr (Model::kPlus2A) w.write(plus3_);
    if (!w.ok()) fatal("serialize {} savestate: {}", Model::kStateName, w.error().message());
    auto file = write_savestate_envelope(marker(), w.bytes, compress);
    if (!file) fatal("write {} savestate envelope: {}", Model::kStateName, file.error().message());
    return std::move(*file);
}

template <class Model>
Result<void> PagedSpectrumMachine<Model>::validate(const Bus& bus, bool plus3) const {
    if (plus3 != plus3_)
        return Error::make("savestate payload is for a Spectrum {}, but its envelope names the Spectrum {}",
                           plus3 ? "+3" : "+2A", plus3_ ? "+3" : "+2A");
    const Memory128K& memory = bus.memory;
    if (memory.rom.size() != kRomImages128K * kBankSize)
        return StateReader::size_mismatch(kRomImages128K * kBankSize, memory.rom.size());
    if (memory.ram.size() != kRamBanks128K * kBankSize)
        return StateReader::size_mismatch(kRamBanks128K * kBankSize, memory.ram.size());
    // Nothing writes port 0x1FFD on the 128K; a set bit there would page memory it does not have.
    if (!Model::kPlus2A && memory.port_1ffd != 0)
        return Error::make("savestate pages the 128K through port 0x1FFD ({:#04x})", memory.port_1ffd);
    if (auto ula = check_restored_ula(bus.ula, bus.ula_port, Model::kTiming); !ula) return ula;
    if (auto ay = check_restored_ay(bus.ay); !ay) return ay;
    if constexpr (Model::kPlus2A) {
        if (auto fdc = bus.fdc.validate(); !fdc) return fdc.error().context("savestate floppy controller");
    }
    return success();
}

template <class Model>
Result<void> PagedSpectrumMachine<Model>::load_state(std::span<const uint8_t> bytes) {
    auto payload = read_savestate_envelope(bytes, marker());
    if (!payload) return payload.error();
    StateReader r(*payload);
    auto cpu = decode_cpu(r);
    if (!cpu) return cpu.error();
    Bus bus;
    r.read(bus);
    TapeDeck deck;
    r.read(deck);
    bool plus3 = false;
    if constexpr (Model::kPlus2A) r("plus3", plus3);
    if (!r.ok()) return r.error();
    if (auto valid = validate(bus, plus3); !valid) return valid.error();

    cpu_ = std::move(*cpu);
    bus_ = std::move(bus);
    deck_ = std::move(deck);
    debug_.restart();
    audio_.restart(cpu_.frame_ts);
    return success();
}

template <class Model>
std::vector<DriveStatus> PagedSpectrumMachine<Model>::disk_drive_status() const {
    if constexpr (Model::kPlus2A) {
        if (plus3_) {
            const Fdc& fdc = bus_.fdc;
            return {DriveStatus{fdc.drive_side(), fdc.motor, fdc.active(), fdc.disk_sides()}};
        }
    }
    return {};
}

template <class Model>
bool PagedSpectrumMachine<Model>::flip_disk() {
    if constexpr (Model::kPlus2A) return bus_.fdc.flip();
    return false;
}

template <class Model>
Result<void> PagedSpectrumMachine<Model>::insert_media(uint8_t slot, const std::filesystem::path& path) {
    if constexpr (!Model::kPlus2A) {
        return Machine::insert_media(slot, path);
    } else {
        if (slot == 0) return load_tape(path);
        if (slot != 1) return Error::make("unsupported media slot for {}", name());
        if (!plus3_) return Error("Spectrum +2A has no floppy drive");
        auto image = load_disk_image(path);
        if (!image) return image.error();
        bus_.fdc.insert(std::move(*image));
        return success();
    }
}

template <class Model>
void PagedSpectrumMachine<Model>::eject_media(uint8_t slot) {
    if constexpr (Model::kPlus2A) {
        if (slot == 1) bus_.fdc.eject();
    }
}

template <class Model>
void PagedSpectrumMachine<Model>::page_as_snapshot(uint8_t port_7ffd) {
    Memory128K& memory = bus_.memory;
    if constexpr (Model::kPlus2A) {
        // Normal paging, with the +2A/+3 ROM that stands where the 128K's ROM would: 48K BASIC is ROM 3 here.
        const uint8_t value = static_cast<uint8_t>((port_7ffd & kPort7ffdRom ? kPort1ffdRomHigh : 0) |
                                                   (memory.port_1ffd & kPort1ffdMotor));
        memory.write_1ffd(value);
        bus_.last_port_1ffd = value;
    }
    memory.paging_locked = false;
    memory.write_7ffd(port_7ffd);
}

template <class Model>
void PagedSpectrumMachine<Model>::restart_frame_timing() {
    cpu_.frame_ts = 0;
    bus_.frame_ts = 0;
    bus_.ula.reset();
}

template <class Model>
Result<void> PagedSpectrumMachine<Model>::load_snapshot(const std::filesystem::path& path) {
    if (auto snap = read_snapshot_128k(path)) {
        std::copy(snap->ram.begin(), snap->ram.end(), bus_.memory.ram.begin());
        page_as_snapshot(snap->port_7ffd);
        apply_snapshot_registers(cpu_, *snap);
        bus_.ula_port.border = snap->border & 7;
        restart_frame_timing();
        return success();
    }
    auto snap = read_snapshot_48k(path);
    if (!snap) return snap.error();
    // A 48K program expects 48K BASIC in ROM and no paging: bank 0 at 0xC000, the lock set.
    page_as_snapshot(kPort7ffdRom | kPort7ffdLock);
    for (unsigned slot = 0; slot < 3; ++slot) {
        const auto part = std::span(snap->ram).subspan(slot * kBankSize, kBankSize);
        std::ranges::copy(part,
                          bus_.memory.bank(bus_.memory.bank_at(static_cast<uint16_t>(0x4000 * (slot + 1)))).begin());
    }
    apply_snapshot_registers(cpu_, *snap);
    bus_.ula_port.border = snap->border & 7;
    restart_frame_timing();
    return success();
}

template class PagedSpectrumMachine<Model128K>;
template class PagedSpectrumMachine<ModelPlus2A>;
