// The Next's port map as two ordered rule lists. A read rule that matches gives the value, or passes to the
// rules after it; a rule whose port matches but whose enable is clear goes on at a named rule, some of them
// seeing the port's low byte as 0x3B. A write rule stops the decoding or lets the rules after it see the write
// too; several devices may take one write.
#include <array>
#include <optional>

#include "next/next_hardware.h"
#include "next/next_input.h"

namespace {

uint8_t low(uint16_t port) { return port & 0xFF; }

// The NextReg fields that decide which ports answer: the port enables of NR 0x82-0x85 and the trap controls.
bool trap_nmi_on(const NextRegs& r) { return r.regs[0x06] & 0x08; }         // NR 0x06: ----n---
bool port_ff_readable(const NextRegs& r) { return r.regs[0x08] & 0x04; }    // NR 0x08: -----f--
bool dacs_on(const NextRegs& r) { return r.regs[0x08] & 0x08; }             // NR 0x08: ----d---
bool timex_port_on(const NextRegs& r) { return r.regs[0x82] & 0x01; }       // NR 0x82: -------f
bool port_dffd_on(const NextRegs& r) { return r.regs[0x82] & 0x04; }        // NR 0x82: -----d--
bool kempston1_port_on(const NextRegs& r) { return r.regs[0x82] & 0x40; }   // NR 0x82: -k------
bool kempston2_port_on(const NextRegs& r) { return r.regs[0x82] & 0x80; }   // NR 0x82: k-------
bool multiface_ports_on(const NextRegs& r) { return r.regs[0x83] & 0x02; }  // NR 0x83: ------m-
bool i2c_ports_on(const NextRegs& r) { return r.regs[0x83] & 0x04; }        // NR 0x83: -----i--
bool uart_ports_on(const NextRegs& r) { return r.regs[0x83] & 0x10; }       // NR 0x83: ---u----
bool mouse_port_on(const NextRegs& r) { return r.regs[0x83] & 0x20; }       // NR 0x83: --m-----
bool sprite_ports_on(const NextRegs& r) { return r.regs[0x83] & 0x40; }     // NR 0x83: -s------
bool layer2_port_on(const NextRegs& r) { return r.regs[0x83] & 0x80; }      // NR 0x83: l-------
bool ay_ports_on(const NextRegs& r) { return r.regs[0x84] & 0x01; }         // NR 0x84: -------a
uint8_t dac_port_enables(const NextRegs& r) { return r.regs[0x84]; }        // NR 0x84: ddddddd-, by kDacPorts
bool ulaplus_ports_on(const NextRegs& r) { return r.regs[0x85] & 0x01; }    // NR 0x85: -------u
bool ctc_ports_on(const NextRegs& r) { return r.regs[0x85] & 0x08; }        // NR 0x85: ----c---
bool floppy_traps_on(const NextRegs& r) { return r.regs[0xD8] & 0x01; }     // NR 0xD8: -------t

// The Multiface's two ports in its mode: mode 0 (+3) 0x3F/0xBF, mode 1 (128) 0xBF/0x3F, modes 2-3 0x9F/0x1F.
uint8_t mf_enable_port(uint8_t mode) { return mode == 0 ? 0x3F : mode == 1 ? 0xBF : 0x9F; }
uint8_t mf_disable_port(uint8_t mode) { return mode == 0 ? 0xBF : mode == 1 ? 0x3F : 0x1F; }

// The DAC channels a write to each port's low byte takes, by the NextReg 0x84 bits that enable it.
struct DacPort {
    uint8_t low;
    uint8_t channels;    // bit n: channel n
    uint8_t enables;     // any of these NextReg 0x84 bits
    uint8_t unless = 0;  // ... and none of these
};
constexpr std::array<DacPort, 12> kDacPorts{{
    {0x0F, 0x02, 0x12},
    {0x1F, 0x01, 0x02},
    {0x3F, 0x01, 0x08},
    {0x4F, 0x04, 0x12},
    {0x5F, 0x08, 0x0A},
    {0xB3, 0x06, 0x40},
    {0xDF, 0x09, 0x80},
    {0xF1, 0x01, 0x04},
    {0xF3, 0x02, 0x04},
    {0xF9, 0x04, 0x04},
    {0xFB, 0x08, 0x24},
    {0xFB, 0x01, 0x20, 0x04},
}};

// The I2C lines, the UART registers and the NextReg select and data ports, which both lists match exactly.
bool exact_device_port(uint16_t p) {
    return p == 0x103B || p == 0x113B || (p >= 0x133B && p <= 0x163B && low(p) == 0x3B) || p == 0x243B || p == 0x253B;
}

// The read rules, in their order in the list; as a rule's way on, Next is the rule after it.
enum class ReadRule : uint8_t {
    FloppyTrap,
    Layer2Control,
    Ctc,
    UlaPlusData,
    Dma,
    SpriteStatus,
    AyRegister,
    TurboSoundChip,
    AyRegisterPlus3,
    DevicePorts,
    DivmmcControl,
    SdData,
    Multiface,  // the first rule past the exactly matched ports
    Kempston1,
    Kempston2,
    Mouse,
    Keyboard,
    TimexOrFloatingBus,
    Next,
};

// The write rules, in their order in the list.
enum class WriteRule : uint8_t {
    FloppyTrap,
    Multiface,
    Layer2Control,
    Ctc,
    Dma,
    SpriteSlot,
    SpriteUpload,
    UlaPlus,
    AyData,
    AySelect,
    Dac,
    DevicePorts,
    DivmmcAndSd,
    Paging,
    Ula,
    Timex,
    Next,
};

// A list holds its rules in the order of their names, so that a name is also the rule's place.
template <class Rule, size_t N>
constexpr bool in_name_order(const Rule (&rules)[N]) {
    for (size_t i = 0; i < N; ++i) {
        if (static_cast<size_t>(rules[i].name) != i) return false;
    }
    return N == static_cast<size_t>(decltype(rules[0].name)::Next);
}

// The walk both lists share: a rule whose port matches but whose enable is clear sends the walk on to its named
// rule (maybe with the low byte seen as 0x3B); an enabled one acts, and `act` says whether the walk ends there.
template <class Rule, size_t N, class Act>
void walk(const Rule (&rules)[N], const NextHardware& hw, uint16_t& port, Act&& act) {
    for (size_t i = 0; i < N;) {
        const Rule& rule = rules[i];
        if (!rule.shape(hw, port)) {
            ++i;
            continue;
        }
        if (rule.enabled && !rule.enabled(hw, port)) {
            if (rule.as_3b) port = static_cast<uint16_t>((port & 0xFF00) | 0x3B);
            i = static_cast<size_t>(rule.disabled) == N ? i + 1 : static_cast<size_t>(rule.disabled);
            continue;
        }
        if (act(rule)) return;
        ++i;
    }
}

}  // namespace

uint8_t NextHardware::port_read(uint16_t port, NextTime now) {
    // What a port answers may depend on the beam, or wake a device; the keys and the mouse answer the same
    // whenever they are read within a frame.
    if (!port_read_still(port)) leave_quiet();
    const uint8_t value = decode_read(port);
    if (debug.wants(kHookPortRead)) debug.queue(DebugEventKind::PortRead, {value, port, event_line(now)});
    return value;
}

void NextHardware::port_write(uint16_t port, uint8_t v, NextTime now) {
    leave_quiet();
    if (debug.wants(kHookPortWrite)) debug.queue(DebugEventKind::PortWrite, {v, port, event_line(now)});
    decode_write(port, v, now);
    update_wait_mode();
}

uint8_t NextHardware::mf_register_value(uint16_t port) const {
    const SpectrumNextBus& b = bus;
    if (b.multiface.mode != 0) return static_cast<uint8_t>(0x7F | b.shadow_screen << 7);
    switch (port >> 12) {
        case 0x1: return static_cast<uint8_t>(b.port_1ffd_rom_bit << 2 | (b.port_1ffd_page & 1) << 1);
        case 0x7:
            return static_cast<uint8_t>(b.shadow_screen << 3 | (b.port_7ffd_bank_lo & 7) | b.port_7ffd_rom_bit << 4 |
                                        b.port_7ffd_locked << 5);
        case 0xD: return b.port_dffd_bank_hi & 1;
        case 0xE: return static_cast<uint8_t>(b.port_eff7_reg_2 << 2 | b.port_eff7_reg_3 << 3);
        default: return b.border & 7;
    }
}

std::optional<uint8_t> NextHardware::mf_port_read(uint16_t port) {
    Multiface& mf = bus.multiface;
    if (low(port) == mf_enable_port(mf.mode)) {
        mf.mf_enable = mf.mode == 3 || !mf.invisible;
        mf.port_io_dly = true;
        if (mf.mode != 3 && !mf.invisible) return mf_register_value(port);
    } else if (low(port) == mf_disable_port(mf.mode)) {
        mf.mf_enable = false;
        if (mf.mode == 0 && !mf.port_io_dly) mf.nmi_active = false;
        mf.port_io_dly = true;
    }
    return std::nullopt;
}

void NextHardware::mf_port_write(uint16_t port) {
    Multiface& mf = bus.multiface;
    const bool enable = low(port) == mf_enable_port(mf.mode);
    if (!enable && low(port) != mf_disable_port(mf.mode)) return;
    if (!mf.port_io_dly) {
        mf.nmi_active = false;
        // Mode 0 hides it through its enable port, the others through their disable port.
        if ((mf.mode == 0) == enable) mf.invisible = true;
    }
    mf.port_io_dly = true;
}

uint8_t NextHardware::floating_bus() const {
    const Ula& u = bus.ula;
    if (u.vc < 64 || u.vc > 255 || u.hc >= 256) return 0xFF;
    const uint32_t y = u.vc - 64u;
    const uint32_t page = bus.shadow_screen ? 14 : 10;
    const uint32_t offset =
        (u.hc & 4) ? 0x1800 + (y / 8) * 32 + u.hc / 8u : (y & 7) * 256 + (y & 0xC0) * 32 + (y & 0x38) * 4 + u.hc / 8u;
    return bus.memory.read_phys(kNextRamBase + page * uint32_t{kNextPageSize} + offset);
}

// The read rules. A friend of the hardware, so that its rules reach the Multiface and the floating bus.
struct NextPortReads {
    using Read = std::optional<uint8_t> (*)(NextHardware&, uint16_t);
    using Test = bool (*)(const NextHardware&, uint16_t);
    using R = ReadRule;
    struct Rule {
        ReadRule name;
        Test shape;         // the port (and machine) this rule answers
        Test enabled;       // its port enable; nullptr when it has none
        Read read;          // nullopt: the rules after it decide
        ReadRule disabled;  // with the enable clear: the rule to go on at
        bool as_3b;         // ... seeing the low byte as 0x3B
    };
    static constexpr Rule kRules[] = {
        // +3 floppy traps at 0x2FFD and 0x3FFD
        {R::FloppyTrap,
         [](const NextHardware& hw, uint16_t p) {
             return (p & 0xC003) == 0x0001 && floppy_traps_on(hw.bus.next_regs) && ((p >> 12) == 2 || (p >> 12) == 3);
         },
         nullptr,
         [](NextHardware& hw, uint16_t p) -> std::optional<uint8_t> {
             if (trap_nmi_on(hw.bus.next_regs)) {
                 hw.bus.iotrap_cause = (p >> 12) == 2 ? 1 : 2;
                 hw.bus.nmi_pending |= 2;
             }
             return 0xFF;
         },
         R::Next, false},
        // Layer 2 control
        {R::Layer2Control, [](const NextHardware&, uint16_t p) { return p == 0x123B; },
         [](const NextHardware& hw, uint16_t) { return layer2_port_on(hw.bus.next_regs); },
         [](NextHardware& hw, uint16_t) -> std::optional<uint8_t> {
             const Layer2& l2 = hw.bus.layer2;
             return static_cast<uint8_t>(l2.map_wr_en | l2.enabled << 1 | l2.map_rd_en << 2 | l2.map_shadow << 3 |
                                         (l2.segment & 3) << 6);
         },
         R::Next, false},
        // CTC
        {R::Ctc, [](const NextHardware&, uint16_t p) { return (p & 0xF8FF) == 0x183B; },
         [](const NextHardware& hw, uint16_t) { return ctc_ports_on(hw.bus.next_regs); },
         [](NextHardware& hw, uint16_t p) -> std::optional<uint8_t> { return hw.bus.ctc.read_port(p >> 8 & 7); },
         R::Dma, false},
        // ULA+ data
        {R::UlaPlusData, [](const NextHardware&, uint16_t p) { return p == 0xFF3B; },
         [](const NextHardware& hw, uint16_t) { return ulaplus_ports_on(hw.bus.next_regs); },
         [](NextHardware& hw, uint16_t) -> std::optional<uint8_t> {
             if (hw.bus.port_bf3b_ulap_mode != 0) return static_cast<uint8_t>(ulaplus_on(hw.bus.next_regs));
             const Layer2& l2 = hw.bus.layer2;
             return static_cast<uint8_t>(l2.indexed_entry(std::min<unsigned>(l2.palette_write_sel, 7)) >> 1);
         },
         R::Multiface, true},
        // DMA read-back; the low byte picks Z80-DMA (0x0B) or Next (0x6B) mode
        {R::Dma, [](const NextHardware&, uint16_t p) { return low(p) == 0x0B || low(p) == 0x6B; }, nullptr,
         [](NextHardware& hw, uint16_t p) -> std::optional<uint8_t> { return hw.dma_port_read(p); }, R::Next, false},
        // Sprite status
        {R::SpriteStatus, [](const NextHardware&, uint16_t p) { return p == 0x303B; },
         [](const NextHardware& hw, uint16_t) { return sprite_ports_on(hw.bus.next_regs); },
         [](NextHardware& hw, uint16_t) -> std::optional<uint8_t> {
             return hw.sprite_engine.status(hw.bus.sprites, hw.bus.ula.tstates_per_line());
         },
         R::Multiface, true},
        // AY register (0xFFFD)
        {R::AyRegister, [](const NextHardware&, uint16_t p) { return (p & 0xE002) == 0xE000; },
         [](const NextHardware& hw, uint16_t) { return ay_ports_on(hw.bus.next_regs); },
         [](NextHardware& hw, uint16_t) -> std::optional<uint8_t> { return hw.bus.ay[hw.bus.ay_select % 3].read(); },
         R::Next, false},
        // TurboSound chip number
        {R::TurboSoundChip, [](const NextHardware&, uint16_t p) { return (p & 0xC00B) == 0x8001; }, nullptr,
         [](NextHardware& hw, uint16_t) -> std::optional<uint8_t> {
             return hw.bus.turbosound_en ? static_cast<uint8_t>(hw.bus.ay_select % 3) : uint8_t{0};
         },
         R::Next, false},
        // AY register through 0xBFFD on the +3 timing
        {R::AyRegisterPlus3,
         [](const NextHardware& hw, uint16_t p) { return (p & 0xC003) == 0x8001 && hw.bus.nr_03_machine_timing == 3; },
         [](const NextHardware& hw, uint16_t) { return ay_ports_on(hw.bus.next_regs); },
         [](NextHardware& hw, uint16_t) -> std::optional<uint8_t> { return hw.bus.ay[hw.bus.ay_select % 3].read(); },
         R::Next, false},
        // I2C lines, UART, NextReg select and data
        {R::DevicePorts, [](const NextHardware&, uint16_t p) { return exact_device_port(p); },
         [](const NextHardware& hw, uint16_t p) {
             if (p == 0x103B || p == 0x113B) return i2c_ports_on(hw.bus.next_regs);
             if (p >= 0x133B && p <= 0x163B) return uart_ports_on(hw.bus.next_regs);
             return true;
         },
         [](NextHardware& hw, uint16_t p) -> std::optional<uint8_t> {
             if (p == 0x103B || p == 0x113B) return static_cast<uint8_t>(hw.bus.rtc.read_port(p) | 0xFE);
             if (p == 0x243B) return hw.bus.next_regs.register_latch;
             if (p == 0x253B) return hw.read_nextreg(hw.bus.next_regs.register_latch);
             return hw.bus.uart.read(p);
         },
         R::Multiface, true},
        // DivMMC control
        {R::DivmmcControl, [](const NextHardware&, uint16_t p) { return low(p) == 0xE3; }, nullptr,
         [](NextHardware& hw, uint16_t) -> std::optional<uint8_t> {
             const DivMMC& d = hw.bus.divmmc;
             return static_cast<uint8_t>(d.conmem << 7 | d.mapram << 6 | (d.ram_bank & 0x0F));
         },
         R::Next, false},
        // SD card data: one exchange sending 0xFF
        {R::SdData, [](const NextHardware&, uint16_t p) { return low(p) == 0xEB; }, nullptr,
         [](NextHardware& hw, uint16_t) -> std::optional<uint8_t> { return hw.bus.spi.transfer(0xFF); }, R::Next,
         false},
        // Multiface
        {R::Multiface, [](const NextHardware&, uint16_t) { return true; },
         [](const NextHardware& hw, uint16_t) { return multiface_ports_on(hw.bus.next_regs); },
         [](NextHardware& hw, uint16_t p) { return hw.mf_port_read(p); }, R::Next, false},
        // Kempston joystick 1
        {R::Kempston1, [](const NextHardware&, uint16_t p) { return (p & 0xE1) == 0x01; },
         [](const NextHardware& hw, uint16_t) { return kempston1_port_on(hw.bus.next_regs); },
         [](NextHardware& hw, uint16_t) { return kempston_port_read(hw.bus, false); }, R::Next, false},
        // Kempston joystick 2
        {R::Kempston2, [](const NextHardware&, uint16_t p) { return low(p) == 0x37; },
         [](const NextHardware& hw, uint16_t) { return kempston2_port_on(hw.bus.next_regs); },
         [](NextHardware& hw, uint16_t) { return kempston_port_read(hw.bus, true); }, R::Next, false},
        // Kempston mouse
        {R::Mouse,
         [](const NextHardware& hw, uint16_t p) {
             const unsigned selector = p >> 8 & 0xF;
             return low(p) == 0xDF && hw.bus.mouse_enabled && (selector == 0xA || selector == 0xB || selector == 0xF);
         },
         [](const NextHardware& hw, uint16_t) { return mouse_port_on(hw.bus.next_regs); },
         [](NextHardware& hw, uint16_t p) -> std::optional<uint8_t> {
             return mouse_port_read(hw.bus, static_cast<uint8_t>(p >> 8 & 0xF));
         },
         R::Next, false},
        // The ULA's keyboard
        {R::Keyboard, [](const NextHardware&, uint16_t p) { return !(p & 1); }, nullptr,
         [](NextHardware& hw, uint16_t p) -> std::optional<uint8_t> {
             uint8_t k = 0x1F;
             for (unsigned line = 0; line < 8; ++line) {
                 if (!(p >> (8 + line) & 1)) k &= hw.bus.ula_port.rows[line];
             }
             return static_cast<uint8_t>(((hw.bus.ula_port.ear_in ? 0xE0 : 0xA0) | (k & 0x1F)) &
                                         joystick_key_mask(hw.bus, p));
         },
         R::Next, false},
        // The Timex register, or the floating bus
        {R::TimexOrFloatingBus, [](const NextHardware&, uint16_t p) { return low(p) == 0xFF; }, nullptr,
         [](NextHardware& hw, uint16_t) -> std::optional<uint8_t> {
             const NextRegs& nr = hw.bus.next_regs;
             if (port_ff_readable(nr) && timex_port_on(nr)) return hw.bus.port_ff;
             return hw.floating_bus();
         },
         R::Next, false},
    };
    static_assert(in_name_order(kRules));

    // The rules that answer a port, in order, found by walking the list as a read would: only the Multiface and
    // the Kempston joysticks may pass a read on, so a path holds at most four.
    static NextPortPath walk_path(const NextHardware& hw, uint16_t port) {
        NextPortPath path;
        bool as_3b = false;
        const uint16_t asked = port;
        walk(kRules, hw, port, [&](const Rule& rule) {
            as_3b = as_3b || port != asked;
            path.add(static_cast<uint8_t>(rule.name), as_3b);
            return !passes_on(rule.name);
        });
        return path;
    }
    static bool passes_on(ReadRule r) { return r == R::Multiface || r == R::Kempston1 || r == R::Kempston2; }
};

namespace {

// The decoding of every port depends on these fields alone: the port enables, the floppy traps, the machine
// timing (the +3's AY port) and whether a mouse is attached.
uint64_t read_decoding_key(const SpectrumNextBus& b) {
    const auto& r = b.next_regs.regs;
    return uint64_t{r[0x82]} | uint64_t{r[0x83]} << 8 | uint64_t{r[0x84]} << 16 | uint64_t{r[0x85]} << 24 |
           uint64_t{r[0xD8]} << 32 | uint64_t{b.nr_03_machine_timing} << 40 | uint64_t{b.mouse_enabled} << 48;
}

}  // namespace

NextPortPath NextHardware::read_path(uint16_t port) {
    if (!fast_paths_.port_table) return NextPortReads::walk_path(*this, port);
    const uint64_t key = read_decoding_key(bus);
    if (key != port_paths_.key) port_paths_.reset(key);
    NextPortPath& path = port_paths_.paths[port];
    if (!path.known()) path = NextPortReads::walk_path(*this, port);
    return path;
}

bool NextHardware::still_read(NextPortPath path, uint16_t port) const {
    using R = ReadRule;
    for (unsigned i = 0; i < path.size(); ++i) {
        switch (static_cast<ReadRule>(path.rule(i))) {
            case R::Multiface: {
                // Its own two ports page it in or out; every other port passes through untouched.
                const uint8_t lo = path.as_3b(i) ? 0x3B : low(port);
                const uint8_t mode = bus.multiface.mode;
                if (lo == mf_enable_port(mode) || lo == mf_disable_port(mode)) return false;
                break;
            }
            case R::Kempston1:
            case R::Kempston2:
            case R::Mouse:
            case R::Keyboard: break;
            default: return false;
        }
    }
    return true;
}

uint8_t NextHardware::decode_read(uint16_t port) {
    const NextPortPath path = read_path(port);
    for (unsigned i = 0; i < path.size(); ++i) {
        if (path.as_3b(i)) port = static_cast<uint16_t>((port & 0xFF00) | 0x3B);
        const std::optional<uint8_t> answer = NextPortReads::kRules[path.rule(i)].read(*this, port);
        if (answer) return *answer;
    }
    return 0xFF;
}

void NextHardware::decode_write(uint16_t port, uint8_t v, NextTime now) {
    enum class Flow : uint8_t { Stop, Continue };
    using Write = Flow (*)(NextHardware&, uint16_t, uint8_t, NextTime);
    using Test = bool (*)(const NextHardware&, uint16_t);
    using R = WriteRule;
    struct Rule {
        WriteRule name;
        Test shape;
        Test enabled;  // nullptr when it has none
        Write write;
        WriteRule disabled;  // with the enable clear: the rule to go on at
        bool as_3b = false;  // no write rule sees another low byte
    };
    static constexpr Rule kRules[] = {
        // +3 floppy trap of the data port
        {R::FloppyTrap,
         [](const NextHardware& hw, uint16_t p) {
             const NextRegs& nr = hw.bus.next_regs;
             return (p & 0xF003) == 0x3001 && floppy_traps_on(nr) && trap_nmi_on(nr);
         },
         nullptr,
         [](NextHardware& hw, uint16_t, uint8_t v, NextTime) {
             hw.bus.next_regs.regs[0xD9] = v;
             hw.bus.iotrap_cause = 3;
             hw.bus.nmi_pending |= 2;
             return Flow::Stop;
         },
         R::Next},
        // Multiface; the devices after it see the write too
        {R::Multiface, [](const NextHardware&, uint16_t) { return true; },
         [](const NextHardware& hw, uint16_t) { return multiface_ports_on(hw.bus.next_regs); },
         [](NextHardware& hw, uint16_t p, uint8_t, NextTime) {
             hw.mf_port_write(p);
             return Flow::Continue;
         },
         R::Next},
        // Layer 2 control
        {R::Layer2Control, [](const NextHardware&, uint16_t p) { return p == 0x123B; },
         [](const NextHardware& hw, uint16_t) { return layer2_port_on(hw.bus.next_regs); },
         [](NextHardware& hw, uint16_t, uint8_t v, NextTime now) {
             hw.debug.count_change();
             hw.catch_up_video_to_change(now);
             Layer2& l2 = hw.bus.layer2;
             if (!(v & 0x10)) {
                 l2.segment = v >> 6;
                 l2.map_shadow = v & 0x08;
                 l2.map_rd_en = v & 0x04;
                 l2.enabled = v & 0x02;
                 l2.map_wr_en = v & 0x01;
             } else {
                 l2.paging_offset = v & 7;
             }
             return Flow::Stop;
         },
         R::Next},
        // CTC
        {R::Ctc, [](const NextHardware&, uint16_t p) { return (p & 0xF8FF) == 0x183B; },
         [](const NextHardware& hw, uint16_t) { return ctc_ports_on(hw.bus.next_regs); },
         [](NextHardware& hw, uint16_t p, uint8_t v, NextTime) {
             const unsigned n = p >> 8 & 7;
             if (n < 4) hw.bus.ctc.write_port(n, v);
             return Flow::Stop;
         },
         R::Next},
        // DMA registers; an enable runs the transfer before the write returns
        {R::Dma, [](const NextHardware&, uint16_t p) { return low(p) == 0x0B || low(p) == 0x6B; }, nullptr,
         [](NextHardware& hw, uint16_t p, uint8_t v, NextTime now) {
             hw.dma_port_write(p, v, now);
             return Flow::Stop;
         },
         R::Next},
        // Sprite slot select
        {R::SpriteSlot, [](const NextHardware&, uint16_t p) { return p == 0x303B; },
         [](const NextHardware& hw, uint16_t) { return sprite_ports_on(hw.bus.next_regs); },
         [](NextHardware& hw, uint16_t, uint8_t v, NextTime) {
             hw.sprite_engine.select_slot(hw.bus.sprites, v);
             return Flow::Stop;
         },
         R::Dac},
        // Sprite attribute and pattern uploads
        {R::SpriteUpload, [](const NextHardware&, uint16_t p) { return low(p) == 0x57 || low(p) == 0x5B; },
         [](const NextHardware& hw, uint16_t) { return sprite_ports_on(hw.bus.next_regs); },
         [](NextHardware& hw, uint16_t p, uint8_t v, NextTime now) {
             hw.catch_up_video(hw.event_line(now));
             if (low(p) == 0x5B) {
                 hw.sprite_engine.write_pattern_port(hw.bus.sprites, v);
             } else {
                 hw.sprite_engine.write_attr_port(hw.bus.sprites, v);
             }
             return Flow::Continue;
         },
         R::Next},
        // ULA+ select and data
        {R::UlaPlus, [](const NextHardware&, uint16_t p) { return p == 0xBF3B || p == 0xFF3B; },
         [](const NextHardware& hw, uint16_t) { return ulaplus_ports_on(hw.bus.next_regs); },
         [](NextHardware& hw, uint16_t p, uint8_t v, NextTime) {
             SpectrumNextBus& b = hw.bus;
             if (p == 0xBF3B) {
                 b.port_bf3b_ulap_mode = v >> 6;
                 if (b.port_bf3b_ulap_mode == 0) b.port_bf3b_ulap_index = v;
             } else if (b.port_bf3b_ulap_mode == 0) {
                 // The lines the beam has passed keep the old colour, as after a NextReg palette write.
                 hw.debug.count_change();
                 hw.catch_up_video(hw.event_line());
                 const unsigned palette = b.layer2.palette_write_sel & 4;
                 const uint16_t colour =
                     static_cast<uint16_t>(((v >> 2) & 7) << 6 | ((v >> 5) & 7) << 3 | (v & 3) << 1 | ((v & 3) != 0));
                 b.layer2.palettes[palette * 256 + ((192 + b.port_bf3b_ulap_index) & 0xFF)] = colour;
             } else if (b.port_bf3b_ulap_mode == 1) {
                 const uint8_t r68 = b.next_regs.regs[0x68];
                 hw.nextreg_write(0x68, static_cast<uint8_t>((r68 & ~0x08) | (v & 1) << 3));
             }
             return Flow::Stop;
         },
         R::Dac},
        // AY data (0xBFFD)
        {R::AyData, [](const NextHardware&, uint16_t p) { return (p & 0xE002) == 0xA000; },
         [](const NextHardware& hw, uint16_t) { return ay_ports_on(hw.bus.next_regs); },
         [](NextHardware& hw, uint16_t, uint8_t v, NextTime) {
             hw.sound.ay_data_write(v);
             return Flow::Stop;
         },
         R::Dac},
        // AY register select and TurboSound chip select (0xFFFD)
        {R::AySelect, [](const NextHardware&, uint16_t p) { return (p & 0xE002) == 0xE000; },
         [](const NextHardware& hw, uint16_t) { return ay_ports_on(hw.bus.next_regs); },
         [](NextHardware& hw, uint16_t, uint8_t v, NextTime) {
             hw.sound.ay_select_write(v);
             return Flow::Stop;
         },
         R::Dac},
        // DAC channels
        {R::Dac, [](const NextHardware& hw, uint16_t) { return dacs_on(hw.bus.next_regs); }, nullptr,
         [](NextHardware& hw, uint16_t p, uint8_t v, NextTime now) {
             const uint8_t enables = dac_port_enables(hw.bus.next_regs);
             for (const DacPort& d : kDacPorts) {
                 if (d.low != low(p) || !(enables & d.enables) || (enables & d.unless)) continue;
                 for (int ch = 0; ch < 4; ++ch) {
                     if (d.channels >> ch & 1) hw.sound.dac_write(ch, v, now);
                 }
             }
             return Flow::Continue;
         },
         R::Next},
        // I2C lines, UART, NextReg select and data: these ports stop here, enabled or not
        {R::DevicePorts, [](const NextHardware&, uint16_t p) { return exact_device_port(p); }, nullptr,
         [](NextHardware& hw, uint16_t p, uint8_t v, NextTime now) {
             if (p == 0x103B || p == 0x113B) {
                 if (i2c_ports_on(hw.bus.next_regs)) hw.bus.rtc.write_port(p, v);
             } else if (p == 0x243B) {
                 hw.bus.next_regs.write_selected(v);
             } else if (p == 0x253B) {
                 hw.nextreg_write(hw.bus.next_regs.register_latch, v, now);
             } else if (uart_ports_on(hw.bus.next_regs)) {
                 hw.bus.uart.write(p, v);
             }
             return Flow::Stop;
         },
         R::Next},
        // DivMMC control, SD chip select and data
        {R::DivmmcAndSd,
         [](const NextHardware&, uint16_t p) { return low(p) == 0xE3 || low(p) == 0xE7 || low(p) == 0xEB; }, nullptr,
         [](NextHardware& hw, uint16_t p, uint8_t v, NextTime) {
             if (low(p) == 0xE3) {
                 hw.memory_map.divmmc_control_write(v);
             } else if (low(p) == 0xE7) {
                 hw.sd.chip_select_write(v);
             } else {
                 hw.sd.data_write(v);
             }
             return Flow::Continue;
         },
         R::Next},
        // Paging
        {R::Paging, [](const NextHardware&, uint16_t) { return true; }, nullptr,
         [](NextHardware& hw, uint16_t p, uint8_t v, NextTime now) {
             const uint8_t timing = hw.bus.nr_03_machine_timing;
             if ((p & 0xF003) == 0x1001) {
                 hw.memory_map.write_1ffd(v, now);
             } else if ((p & 0xF003) == 0xD001) {
                 if (port_dffd_on(hw.bus.next_regs)) {
                     hw.memory_map.write_dffd(v, now);
                 } else {
                     hw.sound.ay_select_write(v);
                 }
             } else if ((p & 0xF0FF) == 0xE0F7) {
                 hw.memory_map.write_eff7(v, now);
             } else if ((p & 0x8003) == 0x0001 && (timing == 2 || (timing == 3 && (p & 0x4000)))) {
                 hw.memory_map.write_7ffd(v, now);
             }
             return Flow::Continue;
         },
         R::Next},
        // The ULA: border, MIC and EAR
        {R::Ula, [](const NextHardware&, uint16_t p) { return !(p & 1); }, nullptr,
         [](NextHardware& hw, uint16_t, uint8_t v, NextTime now) {
             hw.catch_up_video(hw.event_line(now));
             hw.bus.border = v & 7;
             hw.bus.ula_port.write_fe(v, now.frame_ts);
             return Flow::Continue;
         },
         R::Next},
        // The Timex register
        {R::Timex, [](const NextHardware&, uint16_t p) { return low(p) == 0xFF; }, nullptr,
         [](NextHardware& hw, uint16_t, uint8_t v, NextTime now) {
             hw.debug.count_change();
             hw.catch_up_video_to_change(now);
             hw.bus.port_ff = v;
             return Flow::Stop;
         },
         R::Next},
    };
    static_assert(in_name_order(kRules));
    walk(kRules, *this, port, [&](const Rule& rule) { return rule.write(*this, port, v, now) == Flow::Stop; });
}
