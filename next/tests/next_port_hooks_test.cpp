// The port decoder on its own, over a bare device record: which of the machine's operations each kind of port
// access asks for, in order and at which time, and that a quiet stretch ends only where a read is not still.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "next/next_ports.h"

namespace {

std::string hex(unsigned v) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    return std::string{kDigits[v >> 4 & 0xF], kDigits[v & 0xF]};
}

// The machine's side, as a log of what was asked.
class RecordingPortHooks final : public NextPortHooks {
public:
    std::vector<std::string> calls;
    void leave_quiet() override { calls.push_back("end quiet"); }
    void nextreg_write(uint8_t reg, uint8_t value, NextTime now) override {
        calls.push_back("nextreg " + hex(reg) + "=" + hex(value) + " at " + std::to_string(now.frame_ts));
    }
    uint8_t read_nextreg(uint8_t reg) const override { return static_cast<uint8_t>(reg ^ 0xA5); }
    void catch_up_video(uint16_t line) override { calls.push_back("picture to line " + std::to_string(line)); }
    void catch_up_video_to_change(NextTime now) override {
        calls.push_back("picture to change at " + std::to_string(now.frame_ts));
    }
    void dma_port_write(uint16_t port, uint8_t v, NextTime now) override {
        calls.push_back("dma " + hex(port >> 8) + hex(port & 0xFF) + "=" + hex(v) + " at " +
                        std::to_string(now.frame_ts));
    }
    void update_wait_mode() override { calls.push_back("port written"); }
};

// The memory map's reports play no part in the port rules tested here.
class IgnoredMemoryHooks final : public NextMemoryHooks {
    void before_screen_write(NextTime) override {}
    void before_screen_switch(NextTime) override {}
    void watched_write(uint16_t, uint8_t, NextTime) override {}
    void paging_changed(uint8_t, uint8_t, uint8_t, NextTime) override {}
    void divmmc_paging(uint8_t, bool, bool, bool, uint16_t, NextTime) override {}
    void rst_fetched(uint8_t, bool, uint16_t, NextTime) override {}
};

struct PortsRig {
    SpectrumNextBus bus;
    NextWaits waits{bus};
    IgnoredMemoryHooks memory_hooks;
    NextMemoryMap memory_map{bus, waits, memory_hooks};
    NextDebugHooks debug;
    NextSound sound{bus};
    NextSdSlots sd{bus, debug};
    SpriteEngine sprite_engine;
    NextDmaBus dma{bus, debug, NextDmaPaths{}};
    NextQuiet quiet;
    RecordingPortHooks hooks;
    NextPorts ports{bus, debug, sound, memory_map, sd, sprite_engine, dma, quiet, hooks};

    PortsRig() {
        for (uint8_t reg : {0x82, 0x83, 0x84, 0x85}) bus.next_regs.regs[reg] = 0xFF;  // every port enabled
        bus.frame_ts = 5000;  // where the CPU's step under way began
    }
    void enter_quiet() { quiet.begin(0, NextTime{}, 0, 100000, false); }
};

struct PortHookCase {
    bool quiet;                      // a quiet stretch is under way
    void (*access)(PortsRig&);       // the accesses, at frame position 5000 unless they say otherwise
    std::vector<std::string> asked;  // what the machine was asked, in order
    const char* what;
};

class NextPortHooksAsked : public testing::TestWithParam<PortHookCase> {};

TEST_P(NextPortHooksAsked, InOrderAndAtTheirTime) {
    const PortHookCase& c = GetParam();
    PortsRig rig;
    if (c.quiet) rig.enter_quiet();
    c.access(rig);
    EXPECT_EQ(rig.hooks.calls, c.asked) << c.what;
}

const NextTime kStep{5000};

INSTANTIATE_TEST_SUITE_P(
    Ports, NextPortHooksAsked,
    testing::Values(
        PortHookCase{false, [](PortsRig& r) { r.ports.read(0x7FFE, kStep); }, {}, "a keyboard read asks nothing"},
        PortHookCase{true, [](PortsRig& r) { r.ports.read(0x7FFE, kStep); }, {}, "a keyboard read stays quiet"},
        PortHookCase{
            true, [](PortsRig& r) { r.ports.read(0x00FF, kStep); }, {"end quiet"}, "the floating bus follows the beam"},
        PortHookCase{false, [](PortsRig& r) { r.ports.read(0x00FF, kStep); }, {}, "outside a stretch nothing ends"},
        PortHookCase{true,
                     [](PortsRig& r) {
                         r.bus.next_regs.register_latch = 0x07;
                         r.ports.write(0x253B, 0x12, kStep.at(5300));
                     },
                     {"end quiet", "nextreg 07=12 at 5300", "port written"},
                     "the NextReg data port, at its time"},
        PortHookCase{false,
                     [](PortsRig& r) { r.ports.write(0x243B, 0x07, kStep); },
                     {"port written"},
                     "the NextReg select is the decoder's own"},
        PortHookCase{false,
                     [](PortsRig& r) { r.ports.write(0x006B, 0x87, kStep.at(5200)); },
                     {"dma 006B=87 at 5200", "port written"},
                     "the DMA's register port"},
        PortHookCase{false,
                     [](PortsRig& r) { r.ports.write(0x00FE, 0x02, kStep.at(20000)); },
                     // Beam line 89 at 224 T-states a line, 57 below the first picture line.
                     {"picture to line 57", "port written"},
                     "the border: the picture to the write's line"},
        PortHookCase{false,
                     [](PortsRig& r) { r.ports.write(0x123B, 0x02, kStep.at(5100)); },
                     {"picture to change at 5100", "port written"},
                     "Layer 2 control: the picture to the change"},
        PortHookCase{false,
                     [](PortsRig& r) {
                         r.ports.write(0xBF3B, 0x40, kStep);  // ULA+ mode 1: the data port switches it
                         r.ports.write(0xFF3B, 0x01, kStep.at(5400));
                     },
                     {"port written", "nextreg 68=08 at 5000", "port written"},
                     "ULA+ on through NextReg 0x68 at the step's time, even for a later byte"}));

TEST(NextPortHooks, NextRegReadsAskTheMachine) {
    PortsRig rig;
    rig.bus.next_regs.register_latch = 0x1E;
    EXPECT_EQ(rig.ports.read(0x253B, kStep), 0x1E ^ 0xA5);
    EXPECT_EQ(rig.ports.read(0x243B, kStep), 0x1E);
}

}  // namespace
