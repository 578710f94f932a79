// NEX files decoded and applied, and classic SNA/SNX/Z80 snapshots run in the Next's 48K or 128K layout.
#include "next/nex_loader.h"

#include <algorithm>
#include <array>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "common/file_reader.h"
#include "common/little_endian.h"
#include "common/log.h"
#include "machines/cpu_operations.h"
#include "next/next_hardware.h"
#include "spectrum/snapshot.h"

namespace {

// Far above the largest NEX (every screen and all 112 banks: under 2 MiB), so a huge file is refused unread.
constexpr uint64_t kMaxNexFileSize = 16 << 20;

// What the Next's own loader leaves a program: Layer 2 in banks 9 and 12, sprites shown, scrolls at 0, the default
// transparency, ULANext and palette selections, fallback colour 0.
constexpr std::array<std::pair<uint8_t, uint8_t>, 13> kNexRegisterSetup{{
    {0x12, 0x09},
    {0x13, 0x0C},
    {0x14, 0xE3},
    {0x15, 0x01},
    {0x16, 0x00},
    {0x17, 0x00},
    {0x2D, 0x00},
    {0x32, 0x00},
    {0x33, 0x00},
    {0x42, 0x0F},
    {0x43, 0x00},
    {0x4A, 0x00},
    {0x4B, 0xE3},
}};

constexpr size_t kPaletteBlockSize = 512;
constexpr size_t kLayer2ScreenSize = 49152;
constexpr size_t kUlaScreenSize = 6912;
constexpr size_t kTimexScreenSize = 12288;  // LoRes, hi-res and hi-colour alike

// The file's bank order: the three banks a 48K program sees first, then the rest upwards.
std::array<uint8_t, kNexBankCount> bank_order() {
    std::array<uint8_t, kNexBankCount> order{5, 2, 0, 1, 3, 4};
    for (size_t i = 6; i < kNexBankCount; ++i) order[i] = static_cast<uint8_t>(i);
    return order;
}

Error too_large(uint64_t size) {
    return Error::make("{} bytes is larger than any .nex file (at most {})", size, kMaxNexFileSize);
}

// A machine in the 1 MiB configuration has no RAM for MMU pages from 108 on (banks 54 and up).
bool bank_installed(const MemoryNext& m, uint8_t bank) {
    return m.config != MemoryConfig::OneMb || bank * 2u + 1u < 108u;
}

}  // namespace

bool is_nex(std::span<const uint8_t> bytes) {
    return bytes.size() >= kNexHeaderSize && std::equal(bytes.begin(), bytes.begin() + 4, "Next");
}

size_t nex_bank_data_offset(uint8_t flags) {
    size_t offset = kNexHeaderSize;
    // The palette block belongs to the Layer 2 and LoRes screens only.
    if ((flags & 0x05) && !(flags & 0x80)) offset += kPaletteBlockSize;
    if (flags & 0x01) offset += kLayer2ScreenSize;
    if (flags & 0x02) offset += kUlaScreenSize;
    if (flags & 0x04) offset += kTimexScreenSize;
    if (flags & 0x08) offset += kTimexScreenSize;
    if (flags & 0x10) offset += kTimexScreenSize;
    return offset;
}

Result<NexProgram> decode_nex(std::span<const uint8_t> bytes) {
    if (!is_nex(bytes)) return Error("not a .nex file (bad magic)");
    NexProgram p;
    p.screen_flags = bytes[10];
    p.border = bytes[11] & 7;
    p.sp = le16(bytes, 12);
    p.pc = le16(bytes, 14);
    p.port_ff = bytes[138];
    p.entry_bank = bytes[139];
    size_t offset = nex_bank_data_offset(p.screen_flags);
    for (uint8_t bank : bank_order()) {
        if (bytes[18 + bank] == 0) continue;
        if (offset > bytes.size() || bytes.size() - offset < kNexBankSize)
            return Error::make(".nex truncated: bank {} extends past the end of file", bank);
        p.banks.push_back({bank, offset});
        offset += kNexBankSize;
    }
    return p;
}

namespace {

// What every loaded program starts from: boot ROM and configuration mode off, the CPU's registers reset.
void start_program(NextHardware& hw, Cpu& cpu) {
    SpectrumNextBus& bus = hw.bus;
    bus.bootrom_active = false;
    bus.nr_03_config_mode = false;
    hw.memory_map.recompute_overlay();
    hw.frame.update_wait_mode();
    Z80& s = cpu.state_mut();
    const bool z80n = s.z80n;
    s = Z80{};  // AF, AF' and SP 0xFFFF, everything else clear
    s.z80n = z80n;
}

void set_loaded_border(NextHardware& hw, uint8_t colour) {
    SpectrumNextBus& bus = hw.bus;
    hw.catch_up_video(hw.event_line());
    bus.border = colour;
    if (bus.ula_port.border != colour) bus.ula_port.border_events.push_back({bus.frame_ts, colour});
    bus.ula_port.border = colour;
}

// Port 0x7FFD's fields from the snapshot's paging byte, the reset MMU, then the bank at 0xC000.
void page_as_snapshot(NextHardware& hw, uint8_t p, bool is_128k) {
    SpectrumNextBus& bus = hw.bus;
    hw.catch_up_video(hw.event_line());
    bus.shadow_screen = p & 0x08;
    bus.port_7ffd_rom_bit = p & 0x10;  // set in the 48K's fixed value too
    bus.port_dffd_bank_hi = 0;
    bus.port_7ffd_bank_lo = p & 7;
    bus.port_7ffd_hi = p >> 6;
    bus.port_7ffd_locked = p & 0x20;
    bus.port_1ffd_rom_bit = !is_128k;  // with the 7FFD bit: ROM 3, 48K BASIC
    hw.memory_map.reset_mmu();
    hw.memory_map.refresh_rom();
    // Slots 6 and 7 from the fields just set, widened by the memory-mapping mode, then any +3 special paging.
    hw.memory_map.refresh_top(hw.now());
}

void apply_snapshot(NextHardware& hw, Cpu& cpu, const Snapshot48K& snap) {
    start_program(hw, cpu);
    constexpr std::array<unsigned, 3> kBanks{5, 2, 0};
    for (size_t i = 0; i < kBanks.size(); ++i) {
        const auto from = snap.ram.begin() + static_cast<std::ptrdiff_t>(i * kSnapshotBankSize);
        std::copy(from, from + kSnapshotBankSize,
                  hw.bus.memory.ram.begin() + kNextRamBase + kBanks[i] * kSnapshotBankSize);
    }
    // 48K BASIC in ROM, bank 0 at 0xC000 and the paging locked, so a 48K program cannot page by accident.
    page_as_snapshot(hw, 0x30, false);
    apply_snapshot_registers(cpu, snap);
    set_loaded_border(hw, snap.border & 7);
}

void apply_snapshot(NextHardware& hw, Cpu& cpu, const Snapshot128K& snap) {
    start_program(hw, cpu);
    std::copy(snap.ram.begin(), snap.ram.end(), hw.bus.memory.ram.begin() + kNextRamBase);
    page_as_snapshot(hw, snap.port_7ffd, true);
    apply_snapshot_registers(cpu, snap);
    set_loaded_border(hw, snap.border & 7);
}

}  // namespace

Result<void> NextHardware::load_nex(Cpu& cpu, std::span<const uint8_t> bytes) {
    auto program = decode_nex(bytes);
    if (!program) return program.error();
    for (const NexBank& b : program->banks) {
        if (!bank_installed(bus.memory, b.bank))
            return Error::make(".nex needs bank {}, beyond the RAM of this machine's memory configuration", b.bank);
    }

    start_program(*this, cpu);
    const HookMask mask = debug.suspend(kHookNextRegWrite);  // the loader's writes are not the program's
    for (const auto& [reg, value] : kNexRegisterSetup) nextreg_write(reg, value);
    debug.resume(mask);

    std::vector<uint8_t>& ram = bus.memory.ram;
    for (const NexBank& b : program->banks) {
        const auto from = bytes.begin() + static_cast<std::ptrdiff_t>(b.offset);
        std::copy(from, from + kNexBankSize, ram.begin() + kNextRamBase + b.bank * kNexBankSize);
    }

    memory_map.reset_mmu();
    nextreg_write(0x56, static_cast<uint8_t>(program->entry_bank * 2));
    nextreg_write(0x57, static_cast<uint8_t>(program->entry_bank * 2 + 1));

    set_loaded_border(*this, program->border);
    bus.port_ff = program->port_ff;

    Z80& s = cpu.state_mut();
    s.sp = program->sp;
    if (program->pc != 0) s.pc = program->pc;
    s.regs.bc = 0x00FF;

    std::vector<unsigned> present;
    for (const NexBank& b : program->banks) present.push_back(b.bank);
    std::sort(present.begin(), present.end());
    logger("machines::spectrum_next::lifecycle")
        ->info(".nex loaded: PC={:04X} SP={:04X} entry_bank={} border={} screen={:02X} banks=[{}]", program->pc,
               program->sp, program->entry_bank, program->border, program->screen_flags, fmt::join(present, ", "));
    return success();
}

Result<void> NextHardware::load_snapshot(Cpu& cpu, const std::filesystem::path& path) {
    if (snapshot_extension(path) == "nex") {
        auto bytes = read_regular_file(path, kMaxNexFileSize, too_large);
        if (!bytes) return bytes.error().context("reading {}", path.string());
        if (!is_nex(*bytes)) return Error::make("{} is not a .nex file (bad magic)", path.string());
        return load_nex(cpu, *bytes);
    }
    auto loaded = ::load_snapshot(path);
    if (!loaded) return loaded.error();
    std::visit([&](const auto& snap) { apply_snapshot(*this, cpu, snap); }, *loaded);
    return success();
}
