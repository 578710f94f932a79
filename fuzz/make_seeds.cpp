// Writes the seed corpora (fuzz/corpus/<target>/) from the test fixtures, on machines with blank ROMs, so no
// seed holds anything but what is built here. Run by hand after a format changes: fuzz_make_seeds <corpus dir>.
#include <cstring>
#include <fstream>

#include "machines/classic_machines.h"
#include "machines/savestate.h"
#include "next/next_machine.h"
#include "next/tests/nex_fixtures.h"
#include "spectrum/tests/snapshot_fixtures.h"
#include "ui/config.h"

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using namespace snapshot_fixtures;

namespace {

fs::path g_root;

void seed(const std::string& target, const std::string& name, const Bytes& bytes) {
    fs::create_directories(g_root / target);
    std::ofstream out(g_root / target / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
void seed_text(const std::string& target, const std::string& name, std::string_view text) {
    seed(target, name, Bytes(text.begin(), text.end()));
}
Bytes with_selector(uint8_t selector, Bytes rest) {
    rest.insert(rest.begin(), selector);
    return rest;
}
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
Bytes le(uint64_t value, int size) {
    Bytes b;
    for (int i = 0; i < size; ++i) b.push_back(static_cast<uint8_t>(value >> (8 * i)));
    return b;
}

// A TAP block: length, flag, data, XOR checksum.
Bytes tap_block(uint8_t flag, const Bytes& data) {
    uint8_t sum = flag;
    for (uint8_t b : data) sum ^= b;
    return le(data.size() + 2, 2) + Bytes{flag} + data + Bytes{sum};
}
Bytes basic_header() {
    Bytes h{0, 'f', 'u', 'z', 'z', ' ', ' ', ' ', ' ', ' ', ' '};
    return h + le(4, 2) + le(10, 2) + le(4, 2);
}

Bytes track(uint8_t c, uint8_t sectors, uint8_t first) {
    Bytes b(256, 0);
    std::memcpy(b.data(), "Track-Info\r\n", 12);
    b[16] = c;
    b[20] = 2;
    b[21] = sectors;
    b[22] = 0x2A;
    b[23] = 0xE5;
    for (uint8_t i = 0; i < sectors; ++i) {
        uint8_t* e = &b[24 + 8 * i];
        e[0] = c, e[2] = static_cast<uint8_t>(first + i), e[3] = 2, e[6] = 0x00, e[7] = 0x02;
    }
    for (uint8_t i = 0; i < sectors; ++i) {
        Bytes data(512, 0xE5);
        b.insert(b.end(), data.begin(), data.end());
    }
    return b;
}
Bytes disk(bool extended, uint8_t tracks) {
    Bytes f(256, 0);
    std::memcpy(f.data(), extended ? "EXTENDED CPC DSK File\r\nDisk-Info\r\n" : "MV - CPCEMU Disk-File\r\nDisk-Info\r\n",
                34);
    f[48] = tracks;
    f[49] = 1;
    const Bytes t0 = track(0, 9, 1);
    if (!extended) {
        f[50] = static_cast<uint8_t>(t0.size()), f[51] = static_cast<uint8_t>(t0.size() >> 8);
    }
    for (uint8_t c = 0; c < tracks; ++c) {
        const Bytes t = track(c, 9, 1);
        if (extended) f[52 + c] = static_cast<uint8_t>(t.size() / 256);
        f = f + t;
    }
    return f;
}

Bytes mbr_image(uint32_t sectors) {
    Bytes img(size_t{sectors} * 512, 0);
    img[446 + 4] = 0x0C;
    put16(img, 446 + 8, 1);
    put16(img, 446 + 12, static_cast<uint16_t>(sectors - 1));
    img[510] = 0x55, img[511] = 0xAA;
    uint8_t* boot = &img[512];
    boot[0] = 0xEB, boot[1] = 0x3C, boot[2] = 0x90;
    std::memcpy(boot + 3, "KORVALE ", 8);
    boot[11] = 0x00, boot[12] = 0x02, boot[13] = 1, boot[14] = 1, boot[16] = 2, boot[17] = 16;
    boot[19] = static_cast<uint8_t>(sectors - 1), boot[21] = 0xF8, boot[22] = 1;
    boot[510] = 0x55, boot[511] = 0xAA;
    return img;
}

// A DZRP command frame: payload length, sequence number, command, payload.
Bytes dzrp_frame(uint8_t command, const Bytes& payload) {
    static uint8_t sequence = 0;
    return le(payload.size(), 4) + Bytes{++sequence, command} + payload;
}
Bytes dzrp_init() { return dzrp_frame(1, Bytes{2, 1, 0, 'f', 'u', 'z', 'z', 0}); }

template <class M>
Bytes classic_state() {
    M m{typename M::Roms{}};
    for (int i = 0; i < 3; ++i) m.run_frame();
    return m.save_state(true);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    g_root = argv[1];

    seed("tap", "basic.tap", tap_block(0, basic_header()) + tap_block(0xFF, {0, 10, 2, 0, 0xEF, 13}));

    const Bytes tzx_head = {'Z', 'X', 'T', 'a', 'p', 'e', '!', 0x1A, 1, 20};
    const Bytes standard = Bytes{0x10} + le(1000, 2) + tap_block(0, basic_header());
    const Bytes turbo = Bytes{0x11} + le(2168, 2) + le(667, 2) + le(735, 2) + le(855, 2) + le(1710, 2) +
                        le(200, 2) + Bytes{8} + le(0, 2) + le(3, 3) + Bytes{0xFF, 0xAA, 0x55};
    const Bytes tone = Bytes{0x12} + le(2168, 2) + le(100, 2);
    const Bytes pulses = Bytes{0x13, 3} + le(667, 2) + le(735, 2) + le(1000, 2);
    const Bytes pure = Bytes{0x14} + le(855, 2) + le(1710, 2) + Bytes{6} + le(0, 2) + le(2, 3) + Bytes{0x5A, 0xC0};
    const Bytes loop = Bytes{0x24} + le(3, 2) + tone + Bytes{0x25};
    const Bytes group = Bytes{0x21, 4, 'f', 'u', 'z', 'z'} + pulses + Bytes{0x22};
    const Bytes text = Bytes{0x30, 5, 'h', 'e', 'l', 'l', 'o', 0x20} + le(50, 2);
    const Bytes stop48 = Bytes{0x2A} + le(0, 4);
    const Bytes level = Bytes{0x2B} + le(1, 4) + Bytes{1};
    seed("tzx", "standard.tzx", tzx_head + standard);
    seed("tzx", "turbo_pure.tzx", tzx_head + turbo + pure + tone + pulses);
    seed("tzx", "loop_group.tzx", tzx_head + loop + group + text + stop48 + level);

    std::vector<uint8_t> ram(0xC000, 0);
    ram[0x8000 - 0x4000] = 0x18, ram[0x8001 - 0x4000] = 0xFE;  // JR $: a program that stays put
    ram[0x7FF0 - 0x4000] = 0x00, ram[0x7FF1 - 0x4000] = 0x80;  // the PC the SNA's RETN takes
    seed("sna", "48k.sna", sna_48k(0x7FF0, ram));
    seed("sna", "128k.sna", sna_128k(0x10, 0x8000, 131103));
    seed("snx", "128k.snx", sna_128k(0x10, 0x8000, 131103));

    Bytes v1(30, 0);
    put16(v1, 6, 0x8000);
    v1[12] = 0x20;  // compressed
    v1 = v1 + z80_compress(ram) + Bytes{0, 0xED, 0xED, 0};
    seed("z80", "v1.z80", v1);
    Bytes v3 = z80_v23(54, 0, 0x8000);
    for (uint8_t page : {4, 5, 8}) add_block(v3, page, pattern_block(0x4000, page), true);
    seed("z80", "v3_48k.z80", v3);
    Bytes v2 = z80_v23(23, 3, 0x8000, 0x10);
    for (uint8_t page = 3; page < 11; ++page) add_block(v2, page, pattern_block(0x4000, page), true);
    seed("z80", "v2_128k.z80", v2);

    seed("dsk", "plain.dsk", disk(false, 2));
    seed("dsk", "extended.dsk", disk(true, 2));
    seed("plus3_cat", "extended.dsk", disk(true, 2));

    nex_fixtures::NexFile nex;
    seed("nex", "bank5.nex", nex.bytes());
    nex.banks = {5, 2, 0};
    nex.flags = 0;
    nex.entry_bank = 0;
    seed("nex", "three_banks.nex", nex.bytes());

    // Savestates: whole files (selector 0 picks the first machine's file) and bare payloads (selector 1, raw).
    const Bytes s48 = classic_state<Spectrum48KMachine>();
    const Bytes s128 = classic_state<Spectrum128KMachine>();
    const Bytes splus3 = classic_state<SpectrumPlus3Machine>();
    seed("savestate_classic", "48k.kvst", with_selector(0, s48));
    seed("savestate_classic", "128k.kvst", with_selector(4, s128));
    seed("savestate_classic", "plus3.kvst", with_selector(8, splus3));
    if (auto payload = read_savestate_envelope(s48, kSavestateMarker48K))
        seed("savestate_classic", "48k_payload", with_selector(1, *payload));
    SpectrumNextMachine next{std::span<const uint8_t>{}};
    for (int i = 0; i < 3; ++i) next.run_frame();
    const Bytes snext = next.save_state(true);
    seed("savestate_next", "next.kvst", with_selector(0, snext));
    seed("state_json", "next.kvst", with_selector(0, snext));
    seed("state_json", "48k.kvst", with_selector(4, s48));

    if (auto text = config_to_json(Config::defaults())) seed_text("settings", "defaults.json", *text);
    seed_text("settings", "some.json", "{\"default_machine\": \"48k\", \"roms_dir\": \"/roms\"}\n");

    seed_text("symbols", "labels.sym", "start\t8000\nloop\t8003\nscreen\t4000\n");

    seed("sd_image", "fat16.img", mbr_image(64));
    seed("sd_reformat", "small", Bytes{16, 0} + mbr_image(2));

    seed_text("condition", "compare", "a==0x3b");
    seed_text("condition", "logic", "fz || (hl) == 1 && !(bc != $4000)");

    seed_text("kdp_console", "48k", std::string(1, '\0') +
                                        "help\nreg\nbp add pc 8000 if a==0x3b\nbp list\ns 3\nsb 1\nmem 4000 16\n"
                                        "d 0 8\nget\nframe\nbt\nkey enter\nc\npause\nbp clear\n");
    seed_text("kdp_console", "next", std::string(1, '\1') + "nr 7\nsprites\ncopper\ndma\nov\nstate\nreg pc 8000\n");
    // DZRP: each command after an Init, on the 48K (selector 0) and the Next (selector 1).
    const Bytes code = {0x3E, 0x2A, 0x06, 0x07, 0x21, 0x00, 0x40, 0x23};  // LD A,42; LD B,7; LD HL,4000h; INC HL
    const Bytes condition = {'a', '=', '=', '0', 'x', '2', 'a', 0};
    const std::pair<const char*, Bytes> dzrp_cases[] = {
        {"registers", dzrp_frame(3, {}) + dzrp_frame(4, {5, 0xEF, 0xBE}) + dzrp_frame(4, {12, 0x10, 0x3F}) +
                          dzrp_frame(4, {20, 0x77, 0})},
        {"memory", dzrp_frame(9, Bytes{0, 0x00, 0x80} + code) + dzrp_frame(8, {0, 0x00, 0x80, 16, 0})},
        {"step", dzrp_frame(6, {0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}) + dzrp_frame(6, {0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0})},
        {"continue", dzrp_frame(6, {1, 0x00, 0x80, 0, 0, 0, 0, 0, 0, 0, 0}) + dzrp_frame(7, {})},
        {"breakpoints", dzrp_frame(40, Bytes{0x00, 0x80, 0} + condition) + dzrp_frame(40, {0x38, 0x00, 1}) +
                            dzrp_frame(41, {1, 0}) + dzrp_frame(42, {0x00, 0x40, 1, 0, 3}) +
                            dzrp_frame(43, {0x00, 0x40, 1, 0})},
        {"exec_asm", dzrp_frame(22, code)},
        {"ports", dzrp_frame(20, {0xFE, 0x00}) + dzrp_frame(21, {0xFE, 0x00, 2}) + dzrp_frame(12, {5}) +
                      dzrp_frame(23, {0}) + dzrp_frame(23, {1})},
        {"next", dzrp_frame(10, {3, 10}) + dzrp_frame(11, {0x52}) + dzrp_frame(5, Bytes{20} + Bytes(64, 0xAA)) +
                     dzrp_frame(16, {}) + dzrp_frame(17, {}) + dzrp_frame(18, {0, 4}) + dzrp_frame(19, {0, 2})},
        {"misc", dzrp_frame(15, {1, 2, 3}) + dzrp_frame(99, {}) + dzrp_frame(2, {})},
    };
    for (const auto& [name, frames] : dzrp_cases) {
        seed("dzrp", std::string(name) + "_48k", with_selector(0, dzrp_init() + frames));
        seed("dzrp", std::string(name) + "_next", with_selector(1, dzrp_init() + frames));
    }

    // Lua: the 48K (selector 0) and the Next (selector 1), each hook returning console lines.
    const std::pair<const char*, std::string_view> scripts[] = {
        {"frame", "function on_frame(n)\n  if n % 2 == 0 then return {\"reg\"} end\n  return \"mem 4000 8\"\nend\n"},
        {"api",
         "local t = {}\nfunction on_frame(n)\n  t.pc = reg(\"pc\")\n  t.m = mem(0x4000)\n  log(\"pc \" .. "
         "tostring(t.pc))\n  watch_mem(0x4000, 0x5AFF)\n  breakpoint(0x8000)\n  clear_breakpoint(0x8000)\nend\n"},
        {"next",
         "function on_frame(n)\n  local s = get_machine_state()\n  log(tostring(nr(7)) .. tostring(slot(3)))\n"
         "  return {\"nr 7\", \"sprites\"}\nend\n"},
        {"loops",
         "local co = coroutine.wrap(function() for i = 1, 10 do coroutine.yield(i) end end)\n"
         "function on_frame(n)\n  local s = string.rep(\"x\", 100)\n  return tostring(co()) .. s:sub(1, 0)\nend\n"},
    };
    for (const auto& [name, text] : scripts) {
        seed_text("lua", std::string(name) + "_48k", std::string(1, '\0') + std::string(text));
        seed_text("lua", std::string(name) + "_next", std::string(1, '\1') + std::string(text));
    }
    return 0;
}
