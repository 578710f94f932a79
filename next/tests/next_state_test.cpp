// The Next's savestate: a machine saved mid-run comes back byte for byte and runs on identically; damaged or
// foreign files are refused and leave the running machine as it was.
#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <random>
#include <vector>

#include <nlohmann/json.hpp>

#include "machines/classic_machines.h"
#include "machines/machine_breakpoint.h"
#include "machines/state_codec.h"
#include "next/next_machine.h"

namespace {

// A running Next with some of everything: paging, registers, a CTC channel counting, mid-frame.
std::unique_ptr<SpectrumNextMachine> busy_next() {
    auto m = std::make_unique<SpectrumNextMachine>();
    NextHardware& hw = m->hardware();
    hw.nextreg_write(0x03, 0x03);
    hw.nextreg_write(0x55, 0x21);
    hw.nextreg_write(0x07, 0x01);
    hw.out(0x183B, 0x05);  // channel 0: timer, prescaler 16, time constant follows
    hw.out(0x183B, 0x40);
    // 0x8000: INC A; OUT (0xFE),A; JR 0x8000
    m->write_memory(0x8000, std::vector<uint8_t>{0x3C, 0xD3, 0xFE, 0x18, 0xFB});
    m->set_register(0, 0x8000);
    m->run_frame();
    m->add_breakpoint(0, 0x8001);
    m->set_breakpoints_enabled(true);
    m->run_frame();  // stops mid-frame
    m->take_breakpoint_hit();
    m->set_breakpoints_enabled(false);
    return m;
}

TEST(NextSavestate, RoundTripsAndRunsOnIdentically) {
    auto a = busy_next();
    const std::vector<uint8_t> saved = a->save_state(true);
    auto b = std::make_unique<SpectrumNextMachine>();
    ASSERT_TRUE(b->load_state(saved));
    EXPECT_EQ(b->save_state(false), a->save_state(false));
    EXPECT_EQ(b->registers(), a->registers());
    for (int i = 0; i < 3; ++i) {
        a->run_frame();
        b->run_frame();
    }
    EXPECT_EQ(b->save_state(false), a->save_state(false));
    EXPECT_EQ(b->bus().ctc, a->bus().ctc);
}

template <class T>
size_t encoded_size(const T& record) {
    StateWriter w;
    w.write(record);
    return w.bytes.size();
}

// A fresh machine with both slots empty: the payload is the CPU record, the bus and the 14-byte tail, and each
// record has its fixed size (Layer 2 one byte more while a first palette byte is stored).
TEST(NextSavestate, PayloadAndRecordSizes) {
    auto m = std::make_unique<SpectrumNextMachine>();
    const std::vector<uint8_t> file = m->save_state(false);
    EXPECT_EQ(file.size() - (9 + size_t{file[6]}), 4'367'591u);
    SpectrumNextBus& b = m->hardware().bus;
    const size_t ram = b.memory.ram.size();
    const std::vector<std::pair<const char*, std::pair<size_t, size_t>>> sizes = {
        {"memory", {encoded_size(b.memory), 21 + ram}},
        {"next_regs", {encoded_size(b.next_regs), 278}},
        {"divmmc", {encoded_size(b.divmmc), 139'291}},
        {"multiface", {encoded_size(b.multiface), 9}},
        {"mouse", {encoded_size(b.mouse), 4}},
        {"ay", {encoded_size(b.ay), 222}},
        {"dac", {encoded_size(b.dac), 12}},
        {"ctc", {encoded_size(b.ctc), 53}},
        {"copper", {encoded_size(b.copper), 2'064}},
        {"dma", {encoded_size(b.dma), 36}},
        {"dma_stream", {encoded_size(b.dma_stream), 35}},
        {"layer2", {encoded_size(b.layer2), 4'150}},
        {"lores", {encoded_size(b.lores), 6}},
        {"sprites", {encoded_size(b.sprites), 17'433}},
        {"tilemap", {encoded_size(b.tilemap), 13}},
        {"spi", {encoded_size(b.spi), 11}},
        {"rtc", {encoded_size(b.rtc), 81}},
        {"uart", {encoded_size(b.uart), 1'069}},
        {"im2", {encoded_size(b.im2), 112}},
    };
    for (const auto& [name, found_expected] : sizes) EXPECT_EQ(found_expected.first, found_expected.second) << name;
    b.layer2.palette_first_byte = 0x12;
    EXPECT_EQ(encoded_size(b.layer2), 4'151u);
}

// Files damaged where the codec looks: each fails with its own text and the running machine keeps its state.
// Flags saved as one byte load only as 0 or 1, and show as true or false in the state's JSON.
TEST(NextSavestate, FlagBytesLoadOnlyAsZeroOrOne) {
    struct Case {
        const char* pointer;  // in the state's JSON
        void (*set)(SpectrumNextBus&, bool);
    };
    const Case cases[] = {
        {"/bus/port_1ffd_page", [](SpectrumNextBus& b, bool x) { b.port_1ffd_page = x; }},
        {"/bus/lores/enabled", [](SpectrumNextBus& b, bool x) { b.lores.enabled = x; }},
        {"/bus/lores/radastan", [](SpectrumNextBus& b, bool x) { b.lores.radastan = x; }},
        {"/bus/lores/radastan_xor", [](SpectrumNextBus& b, bool x) { b.lores.radastan_xor = x; }},
        {"/bus/uart/select", [](SpectrumNextBus& b, bool x) { b.uart.select = x; }},
    };
    auto m = std::make_unique<SpectrumNextMachine>();
    auto loaded = std::make_unique<SpectrumNextMachine>();
    const std::vector<uint8_t> before = loaded->save_state(false);
    for (const Case& c : cases) {
        const std::vector<uint8_t> off = m->save_state(false);
        c.set(m->hardware().bus, true);
        const std::vector<uint8_t> on = m->save_state(false);
        c.set(m->hardware().bus, false);
        ASSERT_EQ(off.size(), on.size()) << c.pointer;
        std::vector<size_t> differ;
        for (size_t i = 0; i < on.size(); ++i) {
            if (on[i] != off[i]) differ.push_back(i);
        }
        ASSERT_EQ(differ.size(), 1u) << c.pointer;
        EXPECT_EQ(off[differ[0]], 0) << c.pointer;
        EXPECT_EQ(on[differ[0]], 1) << c.pointer;
        std::vector<uint8_t> two = on;
        two[differ[0]] = 2;
        auto refused = loaded->load_state(two);
        ASSERT_FALSE(refused) << c.pointer;
        EXPECT_NE(refused.error().message().find("bool"), std::string::npos) << refused.error().message();
        EXPECT_TRUE(loaded->save_state(false) == before) << c.pointer << ": nothing changed";
    }
    for (const Case& c : cases) c.set(m->hardware().bus, true);
    const nlohmann::json j = m->state_json();
    for (const Case& c : cases) EXPECT_EQ(j.at(nlohmann::json::json_pointer(c.pointer)), true) << c.pointer;
}

TEST(NextSavestate, RefusesFilesTheCodecCannotRead) {
    auto running = busy_next();
    const std::vector<uint8_t> before = running->save_state(false);
    const size_t header = 9 + size_t{before[6]};
    struct Case {
        const char* name;
        std::vector<uint8_t> file;
        const char* text;
    };
    std::vector<Case> cases;
    {
        auto m = std::make_unique<SpectrumNextMachine>();
        m->hardware().bus.bootloader_rom.resize(8191);
        cases.push_back({"boot ROM of 8,191 bytes", m->save_state(false), "expected 8192 elements, got 8191"});
    }
    {
        auto m = std::make_unique<SpectrumNextMachine>();
        m->hardware().bus.memory.ram.resize(1000);
        cases.push_back({"short RAM image", m->save_state(false), "elements, got 1000"});
    }
    {
        std::vector<uint8_t> f = before;
        f[f.size() - 10] = 2;  // prev_int, in the tail after turbo_acc
        cases.push_back({"bool byte 2", std::move(f), "bool"});
    }
    {
        std::vector<uint8_t> f = before;
        const uint64_t count = uint64_t{1} << 40;
        for (int i = 0; i < 8; ++i) f[header + 57 + i] = static_cast<uint8_t>(count >> (8 * i));
        cases.push_back({"RAM count 2^40", std::move(f), "unexpected end of input"});
    }
    {
        std::vector<uint8_t> f = before;
        f.resize(header + 57 + 8 + 4'194'304 + 1000);  // cut inside the bus, after the RAM image
        cases.push_back({"cut inside the bus", std::move(f), "unexpected end of input"});
    }
    for (const Case& c : cases) {
        auto refused = running->load_state(c.file);
        ASSERT_FALSE(refused) << c.name;
        EXPECT_NE(refused.error().message().find(c.text), std::string::npos)
            << c.name << ": " << refused.error().message();
        EXPECT_EQ(running->save_state(false), before) << c.name;
    }
    std::vector<uint8_t> longer = before;
    longer.insert(longer.end(), {1, 2, 3});  // bytes after the tail are ignored
    EXPECT_TRUE(running->load_state(longer));
    EXPECT_EQ(running->save_state(false), before);
}

// The breakpoints and the three emulation settings belong to the running machine; the mouse switch and the
// joystick modes come from the file.
TEST(NextSavestate, KeepsTheRunningBreakpointsAndSettings) {
    auto m = std::make_unique<SpectrumNextMachine>();
    const uint16_t old_id = m->add_breakpoint(0, 0x1234);
    m->hardware().bus.mouse_enabled = true;
    const std::vector<uint8_t> saved = m->save_state(false);
    m->remove_breakpoint(old_id);
    const uint16_t new_id = m->add_breakpoint(0, 0x8002);
    m->set_max_speed(1);
    m->set_mem_wait(false);
    m->set_im2_daisy(false);
    m->hardware().bus.mouse_enabled = false;
    ASSERT_TRUE(m->load_state(saved));
    EXPECT_EQ(m->hardware().frame.max_speed, 1);
    EXPECT_FALSE(m->hardware().frame.mem_wait);
    EXPECT_FALSE(m->hardware().interrupts.daisy());
    EXPECT_TRUE(m->bus().mouse_enabled);
    // The breakpoint added after the save stops the run; the one present at the save is gone.
    m->write_memory(0x8000, std::vector<uint8_t>{0x00, 0x00, 0x18, 0xFC});
    m->set_register(0, 0x8000);
    m->set_breakpoints_enabled(true);
    m->run_frame();
    const BreakpointHit hit = m->take_breakpoint_hit();
    EXPECT_EQ(hit.id, new_id);
    EXPECT_EQ(m->pc(), 0x8002);
}

TEST(NextSavestate, RefusesDamagedAndForeignFiles) {
    auto m = busy_next();
    const std::vector<uint8_t> before = m->save_state(false);
    std::vector<uint8_t> cut = before;
    cut.resize(cut.size() - 100);
    EXPECT_FALSE(m->load_state(cut));
    std::vector<uint8_t> header_only(before.begin(), before.begin() + 12);
    EXPECT_FALSE(m->load_state(header_only));
    Spectrum48KMachine classic(RomImage{});
    auto foreign = m->load_state(classic.save_state(false));
    ASSERT_FALSE(foreign);
    EXPECT_NE(foreign.error().message().find("but the current machine is"), std::string::npos)
        << foreign.error().message();
    EXPECT_EQ(m->save_state(false), before);
}

// A restored UART index beyond its FIFO is refused; the RTC keeps the clock the running machine reads.
TEST(NextSavestate, RefusesUartIndexesBeyondTheFifoAndKeepsTheClock) {
    auto m = std::make_unique<SpectrumNextMachine>();
    m->hardware().bus.uart.uarts[1].rx_tail = 512;
    const std::vector<uint8_t> bad = m->save_state(false);
    auto other = std::make_unique<SpectrumNextMachine>();
    std::tm pinned{};
    pinned.tm_year = 123;
    pinned.tm_mon = 11;
    pinned.tm_mday = 31;
    other->hardware().bus.rtc.clock = [pinned] { return pinned; };
    const std::vector<uint8_t> before = other->save_state(false);
    EXPECT_FALSE(other->load_state(bad));
    EXPECT_EQ(other->save_state(false), before);
    m->hardware().bus.uart.uarts[1].rx_tail = 511;
    ASSERT_TRUE(other->load_state(m->save_state(false)));
    EXPECT_EQ(other->bus().rtc.clock().tm_mday, 31);
}

// A device memory of the wrong size in the file would let indexes run past it: the load is refused.
TEST(NextSavestate, RefusesDeviceMemoriesOfTheWrongSize) {
    const auto shrink = std::vector<void (*)(SpectrumNextBus&)>{
        [](SpectrumNextBus& b) { b.layer2.palettes.resize(10); },
        [](SpectrumNextBus& b) { b.copper.ram.resize(100); },
        [](SpectrumNextBus& b) { b.sprites.pattern.resize(16383); },
        [](SpectrumNextBus& b) { b.divmmc.ram.resize(0x20001); },
    };
    for (size_t i = 0; i < shrink.size(); ++i) {
        auto m = std::make_unique<SpectrumNextMachine>();
        shrink[i](m->hardware().bus);
        const std::vector<uint8_t> bad = m->save_state(false);
        auto other = std::make_unique<SpectrumNextMachine>();
        EXPECT_FALSE(other->load_state(bad)) << "case " << i;
    }
}

// Each value a device later uses as an index, one past its range: the load fails naming the field and the running
// machine is unchanged; the last value in range loads.
TEST(NextSavestate, RefusesIndexesBeyondTheirRange) {
    struct Case {
        const char* field;
        void (*set)(SpectrumNextBus&, bool beyond);
    };
    const Case cases[] = {
        {"ay_select", [](SpectrumNextBus& b, bool x) { b.ay_select = x ? 3 : 2; }},
        {"ula_clip_idx", [](SpectrumNextBus& b, bool x) { b.ula_clip_idx = x ? 4 : 3; }},
        {"next_regs.clip_idx[2]", [](SpectrumNextBus& b, bool x) { b.next_regs.clip_idx[2] = x ? 4 : 3; }},
        {"layer2.palette_sel", [](SpectrumNextBus& b, bool x) { b.layer2.palette_sel = x ? 2 : 1; }},
        {"layer2.palette_write_sel", [](SpectrumNextBus& b, bool x) { b.layer2.palette_write_sel = x ? 8 : 7; }},
        {"memory.rom_bank", [](SpectrumNextBus& b, bool x) { b.memory.rom_bank = x ? 4 : 3; }},
        {"divmmc.ram_bank", [](SpectrumNextBus& b, bool x) { b.divmmc.ram_bank = x ? 16 : 15; }},
        {"sprites.pattern_index", [](SpectrumNextBus& b, bool x) { b.sprites.pattern_index = x ? 16384 : 16383; }},
        {"copper.exec_addr", [](SpectrumNextBus& b, bool x) { b.copper.exec_addr = x ? 1024 : 1023; }},
        {"copper.write_addr", [](SpectrumNextBus& b, bool x) { b.copper.write_addr = x ? 2048 : 2047; }},
        {"rtc.reg", [](SpectrumNextBus& b, bool x) { b.rtc.reg = x ? 64 : 63; }},
        {"reset_request", [](SpectrumNextBus& b, bool x) { b.reset_request = x ? 4 : 0; }},
        {"nmi_pending", [](SpectrumNextBus& b, bool x) { b.nmi_pending = x ? 4 : 0; }},
        {"SD reply at byte",
         [](SpectrumNextBus& b, bool x) {
             SdCard& card = b.spi.sd1.emplace();
             card.phase.kind = PhaseKind::Responding;
             card.phase.data = {0x01, 0xFF, 0xFE};
             card.phase.pos = x ? 4 : 3;
         }},
    };
    auto other = std::make_unique<SpectrumNextMachine>();
    const std::vector<uint8_t> before = other->save_state(false);
    for (const Case& c : cases) {
        auto m = std::make_unique<SpectrumNextMachine>();
        c.set(m->hardware().bus, true);
        auto refused = other->load_state(m->save_state(false));
        ASSERT_FALSE(refused) << c.field;
        EXPECT_NE(refused.error().message().find(c.field), std::string::npos) << refused.error().message();
        EXPECT_EQ(other->save_state(false), before) << c.field;
        c.set(m->hardware().bus, false);
        EXPECT_TRUE(other->load_state(m->save_state(false))) << c.field;
        ASSERT_TRUE(other->load_state(before));
    }
}

// Damaged files, with fixed seeds: bytes changed in the CPU record and the device records around the RAM image
// either fail the load and leave the machine as it was, or give a machine that runs.
TEST(NextSavestate, MutatedPayloadsFailCleanlyOrRun) {
    auto source = std::make_unique<SpectrumNextMachine>();
    for (int i = 0; i < 3; ++i) source->run_frame();
    const std::vector<uint8_t> saved = source->save_state(false);
    const size_t ram_bytes = source->bus().memory.ram.size();
    // The envelope, then the 57-byte CPU record and the RAM image's count before the image itself.
    const size_t header = 9 + size_t{saved[6]};
    const size_t ram_start = header + 57 + 8;
    ASSERT_GT(saved.size(), ram_start + ram_bytes);
    const size_t before = ram_start - header;                   // bytes that may change ahead of the RAM image
    const size_t after = saved.size() - ram_start - ram_bytes;  // every other device record and the tail
    auto target = std::make_unique<SpectrumNextMachine>();
    const std::vector<uint8_t> pristine = target->save_state(false);
    std::mt19937 rng(20261227);
    int loaded = 0;
    for (int round = 0; round < 150; ++round) {
        std::vector<uint8_t> bad = saved;
        const int changes = 1 + static_cast<int>(rng() % 4);
        for (int c = 0; c < changes; ++c) {
            const size_t pick = rng() % (before + after);
            const size_t at = pick < before ? header + pick : ram_start + ram_bytes + (pick - before);
            bad[at] = static_cast<uint8_t>(rng());
        }
        if (target->load_state(bad)) {
            ++loaded;
            target->run_frame();
            target->run_frame();
            ASSERT_TRUE(target->load_state(pristine));
        } else {
            ASSERT_EQ(target->save_state(false), pristine) << "round " << round;
        }
    }
    EXPECT_GT(loaded, 0);  // most single bytes are data, not structure
}

TEST(NextSavestate, RestoredTimeConstantZeroCountsAs256) {
    auto m = std::make_unique<SpectrumNextMachine>();
    NextHardware& hw = m->hardware();
    hw.bus.ctc.ch[1].running = true;
    hw.bus.ctc.ch[1].tc = 0;
    hw.bus.ctc.ch[1].down = 10;
    const std::vector<uint8_t> saved = m->save_state(false);
    auto restored = std::make_unique<SpectrumNextMachine>();
    ASSERT_TRUE(restored->load_state(saved));
    EXPECT_EQ(restored->bus().ctc.ch[1].tc, 256);
    restored->hardware().bus.ctc.advance(16 * 266);  // 10 counts to zero, then a whole 256
    EXPECT_EQ(restored->bus().ctc.ch[1].down, 256);
}

// The copper's look ahead over a quiet stretch is a cache: a restored state's program is read afresh, even where
// the running machine's copper waits at the same place for a later line. The restored program's MOVE changes the
// CPU's speed, so a stretch run past its WAIT would count the wrong T-states.
TEST(NextSavestate, RestoredCopperProgramIsLookedAtAfresh) {
    // Stopped early in a frame with the copper at its first WAIT: WAIT 0,line; MOVE 0x07,3 (28 MHz);
    // WAIT 0,line+8; MOVE 0x07,0; HALT. The CPU counts down, then loops where the breakpoint stops it.
    const auto stopped_early = [](uint8_t line) {
        auto m = std::make_unique<SpectrumNextMachine>();
        NextHardware& hw = m->hardware();
        hw.nextreg_write(0x03, 0x03);
        hw.nextreg_write(0x61, 0x00);
        hw.nextreg_write(0x62, 0x00);  // stopped, write address 0
        const std::vector<uint8_t> program = {0x80, line, 0x07, 0x03, 0x80, static_cast<uint8_t>(line + 8),
                                              0x07, 0x00, 0xFF, 0xFF};
        for (uint8_t b : program) hw.nextreg_write(0x60, b);
        hw.nextreg_write(0x62, 0xC0);  // restart at every frame
        // DI; LD BC,575; loop: DEC BC; LD A,B; OR C; JR NZ,loop; end: JR end
        m->write_memory(0x8000, std::vector<uint8_t>{0xF3, 0x01, 0x3F, 0x02, 0x0B, 0x78, 0xB1, 0x20, 0xFB, 0x18, 0xFE});
        for (int frame = 0; frame < 2; ++frame) m->run_frame();
        m->set_register(0, 0x8000);
        const uint16_t stop = m->add_breakpoint(0, 0x8009);
        m->set_breakpoints_enabled(true);
        m->run_frame();
        m->remove_breakpoint(stop);
        m->set_breakpoints_enabled(false);
        return m;
    };
    auto source = stopped_early(40);
    const NextHardware& at = source->hardware();
    ASSERT_EQ(source->pc(), 0x8009);
    ASSERT_EQ(at.bus.copper.exec_addr, 0) << "the copper waits at its first WAIT, on line " << at.display_line();
    ASSERT_LT(at.display_line(), 40) << "the state is taken before the WAIT's line";
    const std::vector<uint8_t> state = source->save_state(false);
    auto running = stopped_early(150);  // its look ahead holds the WAIT for line 150
    auto fresh = std::make_unique<SpectrumNextMachine>();
    ASSERT_TRUE(running->load_state(state));
    ASSERT_TRUE(fresh->load_state(state));
    const uint64_t running_from = running->hardware().frame.cycle_count;
    const uint64_t fresh_from = fresh->hardware().frame.cycle_count;
    for (int frame = 0; frame < 3; ++frame) {
        running->run_frame();
        fresh->run_frame();
        ASSERT_EQ(running->hardware().frame.cycle_count - running_from,
                  fresh->hardware().frame.cycle_count - fresh_from)
            << "frame " << frame;
        ASSERT_EQ(running->save_state(false), fresh->save_state(false)) << "frame " << frame;
    }
}

}  // namespace
