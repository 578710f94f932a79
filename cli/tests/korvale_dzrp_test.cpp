// korvale --headless with the DZRP server, driven as the source-level debugger drives it: a 48K and a 128K on
// their ROMs, and a Next without firmware that is given 48K BASIC and a NEX program over the protocol. Each run
// binds port 11000 on a loopback address of its own, so the runs do not meet.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cli/tests/spawned_korvale.h"
#include "common/test_material.h"
#include "common/tests/dzrp_client.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Bytes = DzrpClient::Bytes;

namespace {

const fs::path kRoms = fs::path(KORVALE_SHARED_DIR) / "roms";
constexpr uint16_t kPort = 11000;
const std::string kName = "Korvale ZX Spectrum Next Emulator v0.9.5-beta5";

enum : uint8_t {
    kInit = 1,
    kClose = 2,
    kGetRegisters = 3,
    kSetRegister = 4,
    kWriteBank = 5,
    kContinue = 6,
    kPause = 7,
    kReadMem = 8,
    kWriteMem = 9,
    kSetSlot = 10,
    kGetTbblueReg = 11,
    kSetBorder = 12,
    kLoopback = 15,
    kGetSpritesPalette = 16,
    kGetSpritesClip = 17,
    kGetSprites = 18,
    kGetSpritePatterns = 19,
    kWritePort = 21,
    kExecAsm = 22,
    kAddBreakpoint = 40,
    kRemoveBreakpoint = 41,
    kAddWatchpoint = 42,
};

Bytes le16(uint16_t v) { return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; }
Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
uint16_t word(const Bytes& b, size_t at) { return static_cast<uint16_t>(b.at(at) | b.at(at + 1) << 8); }

// The client's long address of a breakpoint: the address and the bank byte (bank + 1, 0 for none).
Bytes breakpoint_at(uint16_t address, uint8_t bank_byte) { return cat(le16(address), {bank_byte, 0}); }
// Continue as the client sends it: two one-shot breakpoints, the alternate command and a step range.
Bytes continue_with(std::optional<uint16_t> bp1 = std::nullopt, uint8_t mode = 0) {
    return cat(cat({bp1 ? uint8_t{1} : uint8_t{0}}, le16(bp1.value_or(0))), {0, 0, 0, mode, 0, 0, 0, 0});
}

class Dzrp : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/korvale_dzrp_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        std::random_device seed;
        host_ = fmt::format("127.{}.{}.{}", 1 + seed() % 250, seed() % 250, 2 + seed() % 250);
    }
    void TearDown() override {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Starts the program with only the DZRP server; false when it did not come up.
    bool start(std::vector<std::string> words, const std::string& protocol = "dzrp",
               const std::string& up = "dzrp: listening on port 11000") {
        words.insert(words.begin(), {"--headless", "--debug-protocol", protocol});
        return spawn_korvale(pid_, dir_, words,
                             {"HOME=" + dir_.string(), "KORVALE_LOG=debug", "KORVALE_DEBUG_ADDR=" + host_}) &&
               log_shows(up);
    }
    bool log_shows(const std::string& text, std::chrono::milliseconds deadline = 10000ms) {
        const auto end = std::chrono::steady_clock::now() + deadline;
        while (std::chrono::steady_clock::now() < end) {
            if (err().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    std::string err() { return slurp(dir_ / "stderr.txt"); }
    std::unique_ptr<DzrpClient> connect() { return std::make_unique<DzrpClient>(host_, kPort); }

    // Init as the client sends it; checks the reply's fixed part and returns the machine type byte.
    uint8_t init(DzrpClient& c) {
        const std::optional<Bytes> reply = c.command(kInit, cat({2, 1, 0}, {'t', 'e', 's', 't', 0}));
        if (!reply || reply->size() < 5) return 0xEE;
        EXPECT_EQ(Bytes(reply->begin(), reply->begin() + 4), (Bytes{0, 2, 1, 0}));
        EXPECT_EQ(std::string(reply->begin() + 5, reply->end()), kName + '\0');
        return (*reply)[4];
    }
    Bytes registers(DzrpClient& c) { return c.command(kGetRegisters).value_or(Bytes{}); }
    Bytes read_mem(DzrpClient& c, uint16_t address, uint16_t size) {
        return c.command(kReadMem, cat(cat({0}, le16(address)), le16(size))).value_or(Bytes{0xEE});
    }
    void write_mem(DzrpClient& c, uint16_t address, const Bytes& data) {
        EXPECT_EQ(c.command(kWriteMem, cat(cat({0}, le16(address)), data)), Bytes{});
    }
    void set_register(DzrpClient& c, uint8_t number, uint16_t value) {
        EXPECT_EQ(c.command(kSetRegister, cat({number}, le16(value))), Bytes{});
    }
    uint16_t add_breakpoint(DzrpClient& c, uint16_t address, uint8_t bank_byte) {
        const std::optional<Bytes> id = c.command(kAddBreakpoint, breakpoint_at(address, bank_byte));
        return id && id->size() == 2 ? word(*id, 0) : 0;
    }
    // A step of the client: Continue with the one-shot breakpoint on the next instruction; the stop is reason 0.
    void expect_step_to(DzrpClient& c, uint16_t next) {
        EXPECT_EQ(c.command(kContinue, continue_with(next)), Bytes{});
        const auto n = c.notice();
        ASSERT_TRUE(n) << err();
        EXPECT_EQ(n->reason, 0) << n->text;
        EXPECT_EQ(n->pc, next);
    }
    // Pause gives reason 1 with the bank byte of the PC's slot.
    DzrpClient::Notice pause(DzrpClient& c) {
        EXPECT_EQ(c.command(kPause), Bytes{});
        const auto n = c.notice();
        EXPECT_TRUE(n) << err();
        if (!n) return {};
        EXPECT_EQ(n->reason, 1);
        EXPECT_EQ(n->text, "pause");
        return *n;
    }
    // ExecAsm LD A,5: A comes back as 5, and registers and memory are as before.
    void exec_asm_restores(DzrpClient& c) {
        const Bytes before = registers(c);
        const Bytes memory = read_mem(c, 0x8000, 1129);
        const std::optional<Bytes> reply = c.command(kExecAsm, {0x3E, 0x05});
        ASSERT_TRUE(reply);
        ASSERT_EQ(reply->size(), 9u);
        EXPECT_EQ((*reply)[0], 0);
        EXPECT_EQ((*reply)[2], 5);  // AF's high byte
        EXPECT_EQ(registers(c), before);
        EXPECT_EQ(read_mem(c, 0x8000, 1129), memory);
    }

    fs::path dir_;
    std::string host_;
    pid_t pid_ = 0;
};

bool have(const char* rom) { return fs::exists(kRoms / rom); }

TEST_F(Dzrp, Debugs48K) {
    if (!have("48.rom")) GTEST_SKIP() << korvale_test::missing_material("48.rom in " + kRoms.string());
    ASSERT_TRUE(start({"--machine", "48k", "--roms-dir", kRoms.string()})) << err();
    auto c = connect();
    ASSERT_TRUE(c->connected());
    EXPECT_EQ(init(*c), 2);
    EXPECT_TRUE(log_shows("dzrp: client 'test' speaks DZRP 2.1.0")) << err();

    // Two slots: the ROM as bank 0 and the RAM as bank 1.
    const Bytes regs = registers(*c);
    ASSERT_EQ(regs.size(), 31u);
    EXPECT_EQ(Bytes(regs.end() - 3, regs.end()), (Bytes{2, 0, 1}));

    const Bytes data{0x12, 0x34, 0x56, 0x78, 0x9A};
    write_mem(*c, 0x9000, data);
    EXPECT_EQ(read_mem(*c, 0x9000, 5), data);
    EXPECT_EQ(read_mem(*c, 0x0000, 2), (Bytes{0xF3, 0xAF}));  // the ROM's first two bytes: DI, XOR A

    EXPECT_EQ(c->command(kLoopback, {7, 0, 9}), (Bytes{7, 0, 9}));
    EXPECT_EQ(c->command(13, {1, 2}), Bytes{});
    EXPECT_EQ(c->command(kAddWatchpoint, {0, 0x80, 1, 0, 0}), Bytes{1});
    EXPECT_EQ(c->command(kGetSprites, {0, 3}).value_or(Bytes{}).size(), 15u);
    EXPECT_EQ(c->command(kGetSpritePatterns, {0, 2}).value_or(Bytes{}).size(), 512u);
    EXPECT_EQ(c->command(kGetSpritesPalette).value_or(Bytes{}).size(), 512u);

    // The ROM's key loop: its long address is in bank 0, and the stop's notice names bank 0 (byte 1).
    const uint16_t id = add_breakpoint(*c, 0x10B0, 1);
    ASSERT_NE(id, 0);
    EXPECT_EQ(c->command(kContinue, continue_with()), Bytes{});
    auto n = c->notice();
    ASSERT_TRUE(n) << err();
    EXPECT_EQ(n->reason, 2);
    EXPECT_EQ(n->pc, 0x10B0);
    EXPECT_EQ(n->bank, 1);
    EXPECT_EQ(n->text, fmt::format("breakpoint {}", id));

    // BIT 5,(IY+1) is four bytes; a user breakpoint there does not turn the step into a breakpoint stop.
    const uint16_t there = add_breakpoint(*c, 0x10B4, 1);
    expect_step_to(*c, 0x10B4);
    EXPECT_EQ(c->command(kRemoveBreakpoint, le16(id)), Bytes{});
    EXPECT_EQ(c->command(kRemoveBreakpoint, le16(there)), Bytes{});
    // Stepping over a plain instruction executes it at once.
    EXPECT_EQ(c->command(kContinue, continue_with(std::nullopt, 1)), Bytes{});
    n = c->notice();
    ASSERT_TRUE(n);
    EXPECT_EQ(n->reason, 0);
    EXPECT_EQ(n->text, "step");
    EXPECT_NE(n->pc, 0x10B4);

    exec_asm_restores(*c);

    // Without breakpoints the machine runs until paused.
    EXPECT_EQ(c->command(kContinue, continue_with()), Bytes{});
    EXPECT_FALSE(c->notice(300ms));
    const DzrpClient::Notice paused = pause(*c);
    EXPECT_EQ(paused.bank, paused.pc < 0x4000 ? 1 : 2);

    // One client at a time: a second waits until the first closes.
    auto second = connect();
    ASSERT_TRUE(second->connected());
    EXPECT_FALSE(second->command(kLoopback, {1}, 300ms));
    EXPECT_EQ(c->command(kClose), Bytes{});
    EXPECT_TRUE(c->closed_by_peer());
    EXPECT_EQ(second->response(), Bytes{1});

    // A frame longer than the cap ends the connection; the next client is served.
    auto third = connect();
    second.reset();
    ASSERT_TRUE(third->connected());
    EXPECT_TRUE(third->send_raw(DzrpClient::frame(0x01000001, 1, kLoopback, {})));
    EXPECT_TRUE(third->closed_by_peer());
    EXPECT_TRUE(log_shows("dzrp: payload length 16777217 exceeds cap — closing")) << err();
    auto fourth = connect();
    EXPECT_EQ(fourth->command(kLoopback, {4}), Bytes{4});
}

TEST_F(Dzrp, Debugs128K) {
    if (!have("128-0.rom") || !have("128-1.rom")) {
        GTEST_SKIP() << korvale_test::missing_material("128-0.rom and 128-1.rom in " + kRoms.string());
    }
    ASSERT_TRUE(start({"--machine", "128k", "--roms-dir", kRoms.string()})) << err();
    std::this_thread::sleep_for(500ms);  // past the reset's RAM test
    auto c = connect();
    ASSERT_TRUE(c->connected());
    EXPECT_EQ(init(*c), 3);

    // Four 16 KiB slots: ROM 0 or 1 as bank 8 or 9, then banks 5, 2 and the one at 0xC000.
    Bytes regs = registers(*c);
    ASSERT_EQ(regs.size(), 33u);
    EXPECT_EQ(regs[28], 4);
    EXPECT_TRUE(regs[29] == 8 || regs[29] == 9) << int{regs[29]};
    EXPECT_EQ(regs[30], 5);
    EXPECT_EQ(regs[31], 2);
    ASSERT_LT(regs[32], 8);
    const uint8_t top = regs[32];

    // DI, then INC A and JR back for ever, in bank 5; a breakpoint in bank 5 stops with bank byte 6.
    write_mem(*c, 0x6000, {0xF3, 0x3C, 0x18, 0xFD});
    set_register(*c, 0, 0x6000);
    const uint16_t in_bank5 = add_breakpoint(*c, 0x6001, 6);
    ASSERT_NE(in_bank5, 0);
    EXPECT_EQ(c->command(kContinue, continue_with()), Bytes{});
    auto n = c->notice();
    ASSERT_TRUE(n) << err();
    EXPECT_EQ(n->reason, 2);
    EXPECT_EQ(n->pc, 0x6001);
    EXPECT_EQ(n->bank, 6);
    expect_step_to(*c, 0x6002);
    EXPECT_EQ(c->command(kRemoveBreakpoint, le16(in_bank5)), Bytes{});

    // At 0xC000 the bank byte decides: a breakpoint for another bank never stops, one for the paged bank does.
    write_mem(*c, 0xC000, {0x18, 0xFE});
    set_register(*c, 0, 0xC000);
    const uint16_t other = add_breakpoint(*c, 0xC000, static_cast<uint8_t>((top + 1) % 8 + 1));
    EXPECT_EQ(c->command(kContinue, continue_with()), Bytes{});
    EXPECT_FALSE(c->notice(400ms));
    const DzrpClient::Notice paused = pause(*c);
    EXPECT_EQ(paused.pc, 0xC000);
    EXPECT_EQ(paused.bank, top + 1);
    EXPECT_EQ(c->command(kRemoveBreakpoint, le16(other)), Bytes{});
    const uint16_t paged = add_breakpoint(*c, 0xC000, static_cast<uint8_t>(top + 1));
    EXPECT_EQ(c->command(kContinue, continue_with()), Bytes{});
    n = c->notice();
    ASSERT_TRUE(n);
    EXPECT_EQ(n->reason, 2);
    EXPECT_EQ(n->text, fmt::format("breakpoint {}", paged));
    EXPECT_EQ(n->bank, top + 1);

    exec_asm_restores(*c);

    // A client that goes in the middle of a frame leaves the machine paused where it was.
    const Bytes stopped = registers(*c);
    EXPECT_TRUE(c->send_raw({5, 0, 0, 0, 9, kWriteMem, 0, 0x00}));
    c.reset();
    auto again = connect();
    EXPECT_EQ(registers(*again), stopped);
    EXPECT_FALSE(again->notice(300ms));
    EXPECT_EQ(registers(*again), stopped);
}

// The headless Next needs an SD image; an empty boot ROM leaves it in configuration mode without firmware, and
// 48K BASIC is written into ROM bank 0 as the Next's own tests write it.
TEST_F(Dzrp, DebugsTheNext) {
    if (!have("48.rom")) GTEST_SKIP() << korvale_test::missing_material("48.rom in " + kRoms.string());
    fs::create_directories(dir_ / "roms");
    std::ofstream(dir_ / "roms" / "tbblue_loader.rom", std::ios::binary);
    std::ofstream(dir_ / "roms" / "blank.img", std::ios::binary) << std::string(65536, '\0');
    ASSERT_TRUE(start({"--machine", "next", "--roms-dir", (dir_ / "roms").string()})) << err();
    auto c = connect();
    ASSERT_TRUE(c->connected());
    EXPECT_EQ(init(*c), 4);
    EXPECT_EQ(registers(*c).size(), 37u);

    const auto nextreg = [&](uint8_t reg, uint8_t value) {
        EXPECT_EQ(c->command(kWritePort, cat(le16(0x243B), {reg})), Bytes{});
        EXPECT_EQ(c->command(kWritePort, cat(le16(0x253B), {value})), Bytes{});
    };
    const std::string rom_text = slurp(kRoms / "48.rom");
    const Bytes rom(rom_text.begin(), rom_text.end());
    ASSERT_EQ(rom.size(), 16384u);
    // The debugger's writes never reach ROM, so the CPU copies the image there from two RAM pages.
    nextreg(0x04, 0);  // ROM bank 0 at 0x0000 for the writes
    EXPECT_EQ(c->command(kWriteBank, cat({40}, Bytes(rom.begin(), rom.begin() + 8192))), (Bytes{0, 0}));
    EXPECT_EQ(c->command(kWriteBank, cat({41}, Bytes(rom.begin() + 8192, rom.end()))), (Bytes{0, 0}));
    EXPECT_EQ(c->command(kSetSlot, {5, 40}), Bytes{0});
    EXPECT_EQ(c->command(kSetSlot, {6, 41}), Bytes{0});
    // LD HL,0xA000; LD DE,0; LD BC,0x4000; LDIR
    const std::optional<Bytes> copied =
        c->command(kExecAsm, {0x21, 0x00, 0xA0, 0x11, 0x00, 0x00, 0x01, 0x00, 0x40, 0xED, 0xB0});
    ASSERT_TRUE(copied);
    EXPECT_EQ(copied->at(0), 0);
    EXPECT_EQ(c->command(kSetSlot, {5, 5}), Bytes{0});
    EXPECT_EQ(c->command(kSetSlot, {6, 0}), Bytes{0});
    nextreg(0x07, 0);
    nextreg(0x03, 0x91);  // 48K timing, machine type 1: configuration mode ends
    set_register(*c, 0, 0x0000);
    EXPECT_EQ(read_mem(*c, 0x0000, 4), Bytes(rom.begin(), rom.begin() + 4));

    // The key loop in ROM: no 8 KiB RAM page, so bank byte 0.
    const uint16_t key_loop = add_breakpoint(*c, 0x10B0, 0);
    EXPECT_EQ(c->command(kContinue, continue_with()), Bytes{});
    auto n = c->notice(20000ms);
    ASSERT_TRUE(n) << err();
    EXPECT_EQ(n->reason, 2);
    EXPECT_EQ(n->pc, 0x10B0);
    EXPECT_EQ(n->bank, 0);
    EXPECT_EQ(c->command(kRemoveBreakpoint, le16(key_loop)), Bytes{});

    // SetSlot moves a page into an MMU slot, as NextReg 0x54 shows.
    EXPECT_EQ(c->command(kSetSlot, {4, 0x30}), Bytes{0});
    EXPECT_EQ(c->command(kGetTbblueReg, {0x54}), Bytes{0x30});
    EXPECT_EQ(c->command(kGetSprites, {0, 4}).value_or(Bytes{}).size(), 20u);
    EXPECT_EQ(c->command(kGetSpritePatterns, {0, 1}).value_or(Bytes{}).size(), 256u);
    EXPECT_EQ(c->command(kGetSpritesPalette).value_or(Bytes{}).size(), 512u);
    EXPECT_EQ(c->command(kGetSpritesClip).value_or(Bytes{}).size(), 5u);

    // A NEX as the client loads one: border, banks, the eight slots, PC and SP.
    EXPECT_EQ(c->command(kSetBorder, {2}), Bytes{});
    Bytes page20(8192, 0);
    const Bytes program{0xF3, 0x3E, 0x00, 0x3C, 0x32, 0x00, 0xA0, 0x18, 0xFA};  // DI; LD A,0; INC A; LD (A000),A; JR
    std::copy(program.begin(), program.end(), page20.begin());
    EXPECT_EQ(c->command(kWriteBank, cat({20}, page20)), (Bytes{0, 0}));
    EXPECT_EQ(c->command(kWriteBank, cat({21}, Bytes(8192, 0))), (Bytes{0, 0}));
    const Bytes slots{0xFF, 0xFF, 10, 11, 20, 21, 0, 1};
    for (uint8_t slot = 0; slot < 8; ++slot) EXPECT_EQ(c->command(kSetSlot, {slot, slots[slot]}), Bytes{0});
    set_register(*c, 0, 0x8000);
    set_register(*c, 1, 0xBFF0);
    const Bytes regs = registers(*c);
    ASSERT_EQ(regs.size(), 37u);
    EXPECT_EQ(word(regs, 0), 0x8000);
    EXPECT_EQ(word(regs, 2), 0xBFF0);
    EXPECT_EQ(Bytes(regs.end() - 8, regs.end()), slots);

    // The loop's store in page 20, at its long address: bank byte 21; the stop names the same bank.
    const uint16_t store = add_breakpoint(*c, 0x8004, 21);
    ASSERT_NE(store, 0);
    EXPECT_EQ(c->command(kContinue, continue_with()), Bytes{});
    n = c->notice();
    ASSERT_TRUE(n) << err();
    EXPECT_EQ(n->reason, 2);
    EXPECT_EQ(n->pc, 0x8004);
    EXPECT_EQ(n->bank, 21);
    expect_step_to(*c, 0x8007);
    EXPECT_EQ(read_mem(*c, 0xA000, 1), Bytes{1});

    exec_asm_restores(*c);
    pause(*c);
}

// A taken port leaves the program without DZRP, and KDP and the machine still come up.
TEST_F(Dzrp, TakenPortIsLoggedAndTheRunGoesOn) {
    if (!have("48.rom")) GTEST_SKIP() << korvale_test::missing_material("48.rom in " + kRoms.string());
    const int taken = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kPort);
    inet_pton(AF_INET, host_.c_str(), &a.sin_addr);
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(taken, 1), 0);
    ASSERT_TRUE(start({"--machine", "48k", "--roms-dir", kRoms.string(), "--kdp-port", "0"}, "both",
                      "headless: emulation + debug server(s) running"))
        << err();
    EXPECT_NE(err().find("dzrp: bind 11000 failed: "), std::string::npos) << err();
    EXPECT_NE(err().find("kdp: listening on port 0"), std::string::npos) << err();
    ::close(taken);
}

}  // namespace
