// The Next's port decoder: its port map as two ordered rule lists. A read rule that matches gives the value, or passes
// to the rules after it; a rule whose port matches but whose enable is clear goes on at a named rule, some of them
// seeing the port's low byte as 0x3B. A write rule stops the decoding or lets the rules after it see the write
// too; several devices may take one write.
#include <array>
#include <optional>

#include "next/next_ports.h"

#include "next/next_beam.h"
#include "next/next_input.h"
#include "next/next_video.h"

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
void walk(const Rule (&rules)[N], const NextPorts& ports, uint16_t& port, Act&& act) {
    for (size_t i = 0; i < N;) {
        const Rule& rule = rules[i];
        if (!rule.shape(ports, port)) {
            ++i;
            continue;
        }
        if (rule.enabled && !rule.enabled(ports, port)) {
            if (rule.as_3b) port = static_cast<uint16_t>((port & 0xFF00) | 0x3B);
            i = static_cast<size_t>(rule.disabled) == N ? i + 1 : static_cast<size_t>(rule.disabled);
            continue;
        }
        if (act(rule)) return;
        ++i;
    }
}

}  // namespace

uint8_t NextPorts::read(uint16_t port, NextTime now) {
    // What a port answers may depend on the beam, or wake a device; the keys and the mouse answer the same
    // whenever they are read within a frame.
    if (quiet_.active() && !read_still(port)) hooks_.leave_quiet();
    const uint8_t value = decode_read(port);
    if (debug_.wants(kHookPortRead)) debug_.queue(DebugEventKind::PortRead, {value, port, event_line(bus_, now)});
    return value;
}

void NextPorts::write(uint16_t port, uint8_t v, NextTime now) {
    if (quiet_.active()) hooks_.leave_quiet();
    if (debug_.wants(kHookPortWrite)) debug_.queue(DebugEventKind::PortWrite, {v, port, event_line(bus_, now)});
    decode_write(port, v, now);
    hooks_.update_wait_mode();
}

uint8_t NextPorts::mf_register_value(uint16_t port) const {
    const SpectrumNextBus& b = bus_;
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

std::optional<uint8_t> NextPorts::mf_port_read(uint16_t port) {
    Multiface& mf = bus_.multiface;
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

void NextPorts::mf_port_write(uint16_t port) {
    Multiface& mf = bus_.multiface;
    const bool enable = low(port) == mf_enable_port(mf.mode);
    if (!enable && low(port) != mf_disable_port(mf.mode)) return;
    if (!mf.port_io_dly) {
        mf.nmi_active = false;
        // Mode 0 hides it through its enable port, the others through their disable port.
        if ((mf.mode == 0) == enable) mf.invisible = true;
    }
    mf.port_io_dly = true;
}

uint8_t NextPorts::floating_bus() const {
    const Ula& u = bus_.ula;
    if (u.vc < 64 || u.vc > 255 || u.hc >= 256) return 0xFF;
    const uint32_t y = u.vc - 64u;
    const uint32_t page = bus_.shadow_screen ? 14 : 10;
    const uint32_t offset =
        (u.hc & 4) ? 0x1800 + (y / 8) * 32 + u.hc / 8u : (y & 7) * 256 + (y & 0xC0) * 32 + (y & 0x38) * 4 + u.hc / 8u;
    return bus_.memory.read_phys(kNextRamBase + page * uint32_t{kNextPageSize} + offset);
}

// The read rules. A friend of the decoder, so that its rules reach the devices, the Multiface and the floating bus.
struct NextPortReads {
    using Read = std::optional<uint8_t> (*)(NextPorts&, uint16_t);
    using Test = bool (*)(const NextPorts&, uint16_t);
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
         [](const NextPorts& ports, uint16_t p) {
             return (p & 0xC003) == 0x0001 && floppy_traps_on(ports.bus_.next_regs) &&
                    ((p >> 12) == 2 || (p >> 12) == 3);
         },
         nullptr,
         [](NextPorts& ports, uint16_t p) -> std::optional<uint8_t> {
             if (trap_nmi_on(ports.bus_.next_regs)) {
                 ports.bus_.iotrap_cause = (p >> 12) == 2 ? 1 : 2;
                 ports.bus_.nmi_pending |= 2;
             }
             return 0xFF;
         },
         R::Next, false},
        // Layer 2 control
        {R::Layer2Control, [](const NextPorts&, uint16_t p) { return p == 0x123B; },
         [](const NextPorts& ports, uint16_t) { return layer2_port_on(ports.bus_.next_regs); },
         [](NextPorts& ports, uint16_t) -> std::optional<uint8_t> {
             const Layer2& l2 = ports.bus_.layer2;
             return static_cast<uint8_t>(l2.map_wr_en | l2.enabled << 1 | l2.map_rd_en << 2 | l2.map_shadow << 3 |
                                         (l2.segment & 3) << 6);
         },
         R::Next, false},
        // CTC
        {R::Ctc, [](const NextPorts&, uint16_t p) { return (p & 0xF8FF) == 0x183B; },
         [](const NextPorts& ports, uint16_t) { return ctc_ports_on(ports.bus_.next_regs); },
         [](NextPorts& ports, uint16_t p) -> std::optional<uint8_t> { return ports.bus_.ctc.read_port(p >> 8 & 7); },
         R::Dma, false},
        // ULA+ data
        {R::UlaPlusData, [](const NextPorts&, uint16_t p) { return p == 0xFF3B; },
         [](const NextPorts& ports, uint16_t) { return ulaplus_ports_on(ports.bus_.next_regs); },
         [](NextPorts& ports, uint16_t) -> std::optional<uint8_t> {
             if (ports.bus_.port_bf3b_ulap_mode != 0) return static_cast<uint8_t>(ulaplus_on(ports.bus_.next_regs));
             const Layer2& l2 = ports.bus_.layer2;
             return static_cast<uint8_t>(l2.indexed_entry(std::min<unsigned>(l2.palette_write_sel, 7)) >> 1);
         },
         R::Multiface, true},
        // DMA read-back; the low byte picks Z80-DMA (0x0B) or Next (0x6B) mode
        {R::Dma, [](const NextPorts&, uint16_t p) { return low(p) == 0x0B || low(p) == 0x6B; }, nullptr,
         [](NextPorts& ports, uint16_t p) -> std::optional<uint8_t> { return ports.dma_.port_read(p); }, R::Next,
         false},
        // Sprite status
        {R::SpriteStatus, [](const NextPorts&, uint16_t p) { return p == 0x303B; },
         [](const NextPorts& ports, uint16_t) { return sprite_ports_on(ports.bus_.next_regs); },
         [](NextPorts& ports, uint16_t) -> std::optional<uint8_t> {
             return ports.sprite_engine_.status(ports.bus_.sprites, ports.bus_.ula.tstates_per_line());
         },
         R::Multiface, true},
        // AY register (0xFFFD)
        {R::AyRegister, [](const NextPorts&, uint16_t p) { return (p & 0xE002) == 0xE000; },
         [](const NextPorts& ports, uint16_t) { return ay_ports_on(ports.bus_.next_regs); },
         [](NextPorts& ports, uint16_t) -> std::optional<uint8_t> {
             return ports.bus_.ay[ports.bus_.ay_select % 3].read();
         },
         R::Next, false},
        // TurboSound chip number
        {R::TurboSoundChip, [](const NextPorts&, uint16_t p) { return (p & 0xC00B) == 0x8001; }, nullptr,
         [](NextPorts& ports, uint16_t) -> std::optional<uint8_t> {
             return ports.bus_.turbosound_en ? static_cast<uint8_t>(ports.bus_.ay_select % 3) : uint8_t{0};
         },
         R::Next, false},
        // AY register through 0xBFFD on the +3 timing
        {R::AyRegisterPlus3,
         [](const NextPorts& ports, uint16_t p) {
             return (p & 0xC003) == 0x8001 && ports.bus_.nr_03_machine_timing == 3;
         },
         [](const NextPorts& ports, uint16_t) { return ay_ports_on(ports.bus_.next_regs); },
         [](NextPorts& ports, uint16_t) -> std::optional<uint8_t> {
             return ports.bus_.ay[ports.bus_.ay_select % 3].read();
         },
         R::Next, false},
        // I2C lines, UART, NextReg select and data
        {R::DevicePorts, [](const NextPorts&, uint16_t p) { return exact_device_port(p); },
         [](const NextPorts& ports, uint16_t p) {
             if (p == 0x103B || p == 0x113B) return i2c_ports_on(ports.bus_.next_regs);
             if (p >= 0x133B && p <= 0x163B) return uart_ports_on(ports.bus_.next_regs);
             return true;
         },
         [](NextPorts& ports, uint16_t p) -> std::optional<uint8_t> {
             if (p == 0x103B || p == 0x113B) return static_cast<uint8_t>(ports.bus_.rtc.read_port(p) | 0xFE);
             if (p == 0x243B) return ports.bus_.next_regs.register_latch;
             if (p == 0x253B) return ports.hooks_.read_nextreg(ports.bus_.next_regs.register_latch);
             return ports.bus_.uart.read(p);
         },
         R::Multiface, true},
        // DivMMC control
        {R::DivmmcControl, [](const NextPorts&, uint16_t p) { return low(p) == 0xE3; }, nullptr,
         [](NextPorts& ports, uint16_t) -> std::optional<uint8_t> {
             const DivMMC& d = ports.bus_.divmmc;
             return static_cast<uint8_t>(d.conmem << 7 | d.mapram << 6 | (d.ram_bank & 0x0F));
         },
         R::Next, false},
        // SD card data: one exchange sending 0xFF
        {R::SdData, [](const NextPorts&, uint16_t p) { return low(p) == 0xEB; }, nullptr,
         [](NextPorts& ports, uint16_t) -> std::optional<uint8_t> { return ports.bus_.spi.transfer(0xFF); }, R::Next,
         false},
        // Multiface
        {R::Multiface, [](const NextPorts&, uint16_t) { return true; },
         [](const NextPorts& ports, uint16_t) { return multiface_ports_on(ports.bus_.next_regs); },
         [](NextPorts& ports, uint16_t p) { return ports.mf_port_read(p); }, R::Next, false},
        // Kempston joystick 1
        {R::Kempston1, [](const NextPorts&, uint16_t p) { return (p & 0xE1) == 0x01; },
         [](const NextPorts& ports, uint16_t) { return kempston1_port_on(ports.bus_.next_regs); },
         [](NextPorts& ports, uint16_t) { return kempston_port_read(ports.bus_, false); }, R::Next, false},
        // Kempston joystick 2
        {R::Kempston2, [](const NextPorts&, uint16_t p) { return low(p) == 0x37; },
         [](const NextPorts& ports, uint16_t) { return kempston2_port_on(ports.bus_.next_regs); },
         [](NextPorts& ports, uint16_t) { return kempston_port_read(ports.bus_, true); }, R::Next, false},
        // Kempston mouse
        {R::Mouse,
         [](const NextPorts& ports, uint16_t p) {
             const unsigned selector = p >> 8 & 0xF;
             return low(p) == 0xDF && ports.bus_.mouse_enabled &&
                    (selector == 0xA || selector == 0xB || selector == 0xF);
         },
         [](const NextPorts& ports, uint16_t) { return mouse_port_on(ports.bus_.next_regs); },
         [](NextPorts& ports, uint16_t p) -> std::optional<uint8_t> {
             return mouse_port_read(ports.bus_, static_cast<uint8_t>(p >> 8 & 0xF));
         },
         R::Next, false},
        // The ULA's keyboard
        {R::Keyboard, [](const NextPorts&, uint16_t p) { return !(p & 1); }, nullptr,
         [](NextPorts& ports, uint16_t p) -> std::optional<uint8_t> {
             uint8_t k = 0x1F;
             for (unsigned line = 0; line < 8; ++line) {
                 if (!(p >> (8 + line) & 1)) k &= ports.bus_.ula_port.rows[line];
             }
             return static_cast<uint8_t>(((ports.bus_.ula_port.ear_in ? 0xE0 : 0xA0) | (k & 0x1F)) &
                                         joystick_key_mask(ports.bus_, p));
         },
         R::Next, false},
        // The Timex register, or the floating bus
        {R::TimexOrFloatingBus, [](const NextPorts&, uint16_t p) { return low(p) == 0xFF; }, nullptr,
         [](NextPorts& ports, uint16_t) -> std::optional<uint8_t> {
             const NextRegs& nr = ports.bus_.next_regs;
             if (port_ff_readable(nr) && timex_port_on(nr)) return ports.bus_.port_ff;
             return ports.floating_bus();
         },
         R::Next, false},
    };
    static_assert(in_name_order(kRules));

    // The rules that answer a port, in order, found by walking the list as a read would: only the Multiface and
    // the Kempston joysticks may pass a read on, so a path holds at most four.
    static NextPortPath walk_path(const NextPorts& ports, uint16_t port) {
        NextPortPath path;
        bool as_3b = false;
        const uint16_t asked = port;
        walk(kRules, ports, port, [&](const Rule& rule) {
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

NextPortPath NextPorts::read_path(uint16_t port) {
    if (!port_table_) return NextPortReads::walk_path(*this, port);
    const uint64_t key = read_decoding_key(bus_);
    if (key != port_paths_.key) port_paths_.reset(key);
    NextPortPath& path = port_paths_.paths[port];
    if (!path.known()) path = NextPortReads::walk_path(*this, port);
    return path;
}

bool NextPorts::still_read(NextPortPath path, uint16_t port) const {
    using R = ReadRule;
    for (unsigned i = 0; i < path.size(); ++i) {
        switch (static_cast<ReadRule>(path.rule(i))) {
            case R::Multiface: {
                // Its own two ports page it in or out; every other port passes through untouched.
                const uint8_t lo = path.as_3b(i) ? 0x3B : low(port);
                const uint8_t mode = bus_.multiface.mode;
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

uint8_t NextPorts::decode_read(uint16_t port) {
    const NextPortPath path = read_path(port);
    for (unsigned i = 0; i < path.size(); ++i) {
        if (path.as_3b(i)) port = static_cast<uint16_t>((port & 0xFF00) | 0x3B);
        const std::optional<uint8_t> answer = NextPortReads::kRules[path.rule(i)].read(*this, port);
        if (answer) return *answer;
    }
    return 0xFF;
}

void NextPorts::decode_write(uint16_t port, uint8_t v, NextTime now) {
    enum class Flow : uint8_t { Stop, Continue };
    using Write = Flow (*)(NextPorts&, uint16_t, uint8_t, NextTime);
    using Test = bool (*)(const NextPorts&, uint16_t);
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
         [](const NextPorts& ports, uint16_t p) {
             const NextRegs& nr = ports.bus_.next_regs;
             return (p & 0xF003) == 0x3001 && floppy_traps_on(nr) && trap_nmi_on(nr);
         },
         nullptr,
         [](NextPorts& ports, uint16_t, uint8_t v, NextTime) {
             ports.bus_.next_regs.regs[0xD9] = v;
             ports.bus_.iotrap_cause = 3;
             ports.bus_.nmi_pending |= 2;
             return Flow::Stop;
         },
         R::Next},
        // Multiface; the devices after it see the write too
        {R::Multiface, [](const NextPorts&, uint16_t) { return true; },
         [](const NextPorts& ports, uint16_t) { return multiface_ports_on(ports.bus_.next_regs); },
         [](NextPorts& ports, uint16_t p, uint8_t, NextTime) {
             ports.mf_port_write(p);
             return Flow::Continue;
         },
         R::Next},
        // Layer 2 control
        {R::Layer2Control, [](const NextPorts&, uint16_t p) { return p == 0x123B; },
         [](const NextPorts& ports, uint16_t) { return layer2_port_on(ports.bus_.next_regs); },
         [](NextPorts& ports, uint16_t, uint8_t v, NextTime now) {
             ports.debug_.count_change();
             ports.hooks_.catch_up_video_to_change(now);
             Layer2& l2 = ports.bus_.layer2;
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
        {R::Ctc, [](const NextPorts&, uint16_t p) { return (p & 0xF8FF) == 0x183B; },
         [](const NextPorts& ports, uint16_t) { return ctc_ports_on(ports.bus_.next_regs); },
         [](NextPorts& ports, uint16_t p, uint8_t v, NextTime) {
             const unsigned n = p >> 8 & 7;
             if (n < 4) ports.bus_.ctc.write_port(n, v);
             return Flow::Stop;
         },
         R::Next},
        // DMA registers; an enable runs the transfer before the write returns
        {R::Dma, [](const NextPorts&, uint16_t p) { return low(p) == 0x0B || low(p) == 0x6B; }, nullptr,
         [](NextPorts& ports, uint16_t p, uint8_t v, NextTime now) {
             ports.hooks_.dma_port_write(p, v, now);
             return Flow::Stop;
         },
         R::Next},
        // Sprite slot select
        {R::SpriteSlot, [](const NextPorts&, uint16_t p) { return p == 0x303B; },
         [](const NextPorts& ports, uint16_t) { return sprite_ports_on(ports.bus_.next_regs); },
         [](NextPorts& ports, uint16_t, uint8_t v, NextTime) {
             ports.sprite_engine_.select_slot(ports.bus_.sprites, v);
             return Flow::Stop;
         },
         R::Dac},
        // Sprite attribute and pattern uploads
        {R::SpriteUpload, [](const NextPorts&, uint16_t p) { return low(p) == 0x57 || low(p) == 0x5B; },
         [](const NextPorts& ports, uint16_t) { return sprite_ports_on(ports.bus_.next_regs); },
         [](NextPorts& ports, uint16_t p, uint8_t v, NextTime now) {
             ports.hooks_.catch_up_video(event_line(ports.bus_, now));
             if (low(p) == 0x5B) {
                 ports.sprite_engine_.write_pattern_port(ports.bus_.sprites, v);
             } else {
                 ports.sprite_engine_.write_attr_port(ports.bus_.sprites, v);
             }
             return Flow::Continue;
         },
         R::Next},
        // ULA+ select and data
        {R::UlaPlus, [](const NextPorts&, uint16_t p) { return p == 0xBF3B || p == 0xFF3B; },
         [](const NextPorts& ports, uint16_t) { return ulaplus_ports_on(ports.bus_.next_regs); },
         [](NextPorts& ports, uint16_t p, uint8_t v, NextTime now) {
             SpectrumNextBus& b = ports.bus_;
             if (p == 0xBF3B) {
                 b.port_bf3b_ulap_mode = v >> 6;
                 if (b.port_bf3b_ulap_mode == 0) b.port_bf3b_ulap_index = v;
             } else if (b.port_bf3b_ulap_mode == 0) {
                 // The lines the beam has passed keep the old colour, as after a NextReg palette write.
                 ports.debug_.count_change();
                 ports.hooks_.catch_up_video(event_line(ports.bus_, ports.step_time(now)));
                 const unsigned palette = b.layer2.palette_write_sel & 4;
                 const uint16_t colour =
                     static_cast<uint16_t>(((v >> 2) & 7) << 6 | ((v >> 5) & 7) << 3 | (v & 3) << 1 | ((v & 3) != 0));
                 b.layer2.palettes[palette * 256 + ((192 + b.port_bf3b_ulap_index) & 0xFF)] = colour;
             } else if (b.port_bf3b_ulap_mode == 1) {
                 const uint8_t r68 = b.next_regs.regs[0x68];
                 ports.hooks_.nextreg_write(0x68, static_cast<uint8_t>((r68 & ~0x08) | (v & 1) << 3),
                                            ports.step_time(now));
             }
             return Flow::Stop;
         },
         R::Dac},
        // AY data (0xBFFD)
        {R::AyData, [](const NextPorts&, uint16_t p) { return (p & 0xE002) == 0xA000; },
         [](const NextPorts& ports, uint16_t) { return ay_ports_on(ports.bus_.next_regs); },
         [](NextPorts& ports, uint16_t, uint8_t v, NextTime) {
             ports.sound_.ay_data_write(v);
             return Flow::Stop;
         },
         R::Dac},
        // AY register select and TurboSound chip select (0xFFFD)
        {R::AySelect, [](const NextPorts&, uint16_t p) { return (p & 0xE002) == 0xE000; },
         [](const NextPorts& ports, uint16_t) { return ay_ports_on(ports.bus_.next_regs); },
         [](NextPorts& ports, uint16_t, uint8_t v, NextTime) {
             ports.sound_.ay_select_write(v);
             return Flow::Stop;
         },
         R::Dac},
        // DAC channels
        {R::Dac, [](const NextPorts& ports, uint16_t) { return dacs_on(ports.bus_.next_regs); }, nullptr,
         [](NextPorts& ports, uint16_t p, uint8_t v, NextTime now) {
             const uint8_t enables = dac_port_enables(ports.bus_.next_regs);
             for (const DacPort& d : kDacPorts) {
                 if (d.low != low(p) || !(enables & d.enables) || (enables & d.unless)) continue;
                 for (int ch = 0; ch < 4; ++ch) {
                     if (d.channels >> ch & 1) ports.sound_.dac_write(ch, v, now);
                 }
             }
             return Flow::Continue;
         },
         R::Next},
        // I2C lines, UART, NextReg select and data: these ports stop here, enabled or not
        {R::DevicePorts, [](const NextPorts&, uint16_t p) { return exact_device_port(p); }, nullptr,
         [](NextPorts& ports, uint16_t p, uint8_t v, NextTime now) {
             if (p == 0x103B || p == 0x113B) {
                 if (i2c_ports_on(ports.bus_.next_regs)) ports.bus_.rtc.write_port(p, v);
             } else if (p == 0x243B) {
                 ports.bus_.next_regs.write_selected(v);
             } else if (p == 0x253B) {
                 ports.hooks_.nextreg_write(ports.bus_.next_regs.register_latch, v, now);
             } else if (uart_ports_on(ports.bus_.next_regs)) {
                 ports.bus_.uart.write(p, v);
             }
             return Flow::Stop;
         },
         R::Next},
        // DivMMC control, SD chip select and data
        {R::DivmmcAndSd,
         [](const NextPorts&, uint16_t p) { return low(p) == 0xE3 || low(p) == 0xE7 || low(p) == 0xEB; }, nullptr,
         [](NextPorts& ports, uint16_t p, uint8_t v, NextTime) {
             if (low(p) == 0xE3) {
                 ports.memory_map_.divmmc_control_write(v);
             } else if (low(p) == 0xE7) {
                 ports.sd_.chip_select_write(v);
             } else {
                 ports.sd_.data_write(v);
             }
             return Flow::Continue;
         },
         R::Next},
        // Paging
        {R::Paging, [](const NextPorts&, uint16_t) { return true; }, nullptr,
         [](NextPorts& ports, uint16_t p, uint8_t v, NextTime now) {
             const uint8_t timing = ports.bus_.nr_03_machine_timing;
             if ((p & 0xF003) == 0x1001) {
                 ports.memory_map_.write_1ffd(v, now);
             } else if ((p & 0xF003) == 0xD001) {
                 if (port_dffd_on(ports.bus_.next_regs)) {
                     ports.memory_map_.write_dffd(v, now);
                 } else {
                     ports.sound_.ay_select_write(v);
                 }
             } else if ((p & 0xF0FF) == 0xE0F7) {
                 ports.memory_map_.write_eff7(v, now);
             } else if ((p & 0x8003) == 0x0001 && (timing == 2 || (timing == 3 && (p & 0x4000)))) {
                 ports.memory_map_.write_7ffd(v, now);
             }
             return Flow::Continue;
         },
         R::Next},
        // The ULA: border, MIC and EAR
        {R::Ula, [](const NextPorts&, uint16_t p) { return !(p & 1); }, nullptr,
         [](NextPorts& ports, uint16_t, uint8_t v, NextTime now) {
             ports.hooks_.catch_up_video(event_line(ports.bus_, now));
             ports.bus_.border = v & 7;
             ports.bus_.ula_port.write_fe(v, now.frame_ts);
             return Flow::Continue;
         },
         R::Next},
        // The Timex register
        {R::Timex, [](const NextPorts&, uint16_t p) { return low(p) == 0xFF; }, nullptr,
         [](NextPorts& ports, uint16_t, uint8_t v, NextTime now) {
             ports.debug_.count_change();
             ports.hooks_.catch_up_video_to_change(now);
             ports.bus_.port_ff = v;
             return Flow::Stop;
         },
         R::Next},
    };
    static_assert(in_name_order(kRules));
    walk(kRules, *this, port, [&](const Rule& rule) { return rule.write(*this, port, v, now) == Flow::Stop; });
}
