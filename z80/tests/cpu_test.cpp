/*
 * Runs Cpu against the spy core and checks, through the spy's counters, when the host pushes,
 * pulls, creates and frees core state. The fixture finds the counters in the bound library and
 * clears them before each test. An edit through state_mut reaches the core at the next step, and
 * later changes stay there until a pull copies them into inner.
 */
#include "z80/cpu.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <utility>

#include "spy_core.h"
#include "z80/cpu_core_api.h"

namespace {

// The test main points OL_Z80_DYLIB at the spy core, so every Cpu here binds it.
class CpuOnSpyCore : public testing::Test {
protected:
    void SetUp() override {
        auto stats = reinterpret_cast<SpyStats* (*)()>(dlsym(load_cpu_core().library, "spy_stats"));
        ASSERT_NE(stats, nullptr) << "the bound core is not the spy";
        // The counters are one global inside the library, so an earlier test's counts would remain
        // without this reset.
        spy = stats();
        *spy = SpyStats{};
    }
    SpyStats* spy = nullptr;
    CpuBus bus{};  // the spy never calls back
};

TEST_F(CpuOnSpyCore, TwoStepsPushOnceAndNeverPull) {
    Cpu cpu;
    cpu.step(bus);
    cpu.step(bus);
    EXPECT_EQ(spy->new_calls, 1);
    EXPECT_EQ(spy->load_state_calls, 1);
    EXPECT_EQ(spy->set_z80n_calls, 1);
    EXPECT_EQ(spy->save_state_calls, 0);
}

TEST_F(CpuOnSpyCore, ReadsGoToTheCoreUntilPulled) {
    Cpu cpu;
    cpu.state_mut().pc = 0x8000;
    cpu.step(bus);

    EXPECT_EQ(cpu.pc(), 0x8001);
    EXPECT_EQ(cpu.inner.pc, 0x8000);  // pc() does not refresh the mirror

    Z80 view = cpu.inner;
    view.z80n = true;
    // Reads the core into the caller's record only; the pull stays pending, so pull_state below
    // still makes a second save call.
    Cpu::read_state(cpu.handle, cpu.pull_pending, view);
    EXPECT_EQ(view.pc, 0x8001);
    EXPECT_TRUE(view.z80n);  // the blob carries no z80n, so the caller's stays
    EXPECT_EQ(cpu.inner.pc, 0x8000);
    EXPECT_EQ(spy->save_state_calls, 1);

    cpu.pull_state();
    EXPECT_FALSE(cpu.pull_pending);
    EXPECT_EQ(cpu.inner.pc, 0x8001);
    EXPECT_EQ(cpu.pc(), cpu.inner.pc);
    EXPECT_TRUE(cpu.inner.z80n);
    cpu.pull_state();  // nothing new to pull
    EXPECT_EQ(spy->save_state_calls, 2);
}

TEST_F(CpuOnSpyCore, StateMutOnAFreshCpuCreatesNoCore) {
    Cpu cpu;
    cpu.state_mut().regs.hl = 0x1234;
    EXPECT_EQ(cpu.handle, nullptr);
    EXPECT_EQ(spy->new_calls, 0);
    EXPECT_EQ(spy->save_state_calls, 0);

    cpu.step(bus);
    cpu.pull_state();
    EXPECT_EQ(spy->new_calls, 1);
    EXPECT_EQ(cpu.inner.regs.hl, 0x1234);  // the edit went through the core and back
}

TEST_F(CpuOnSpyCore, StateMutAfterAStepEditsTheCoresStateAndPushesIt) {
    Cpu cpu;
    cpu.step(bus);
    Z80& regs = cpu.state_mut();
    EXPECT_EQ(spy->save_state_calls, 1);
    // The fresh record starts at pc 0 and the spy's step adds one.
    EXPECT_EQ(regs.pc, 1);
    regs.z80n = false;
    regs.sp = 0x4000;

    cpu.step(bus);
    // One load came from the first step and one from this edit.
    EXPECT_EQ(spy->load_state_calls, 2);
    EXPECT_EQ(spy->last_z80n, 0);
    EXPECT_EQ(cpu.pc(), 2);
    EXPECT_EQ(cpu.sp(), 0x4000);
}

TEST_F(CpuOnSpyCore, FrameTsAdvancesByEachResultAndFeedsTheNextCall) {
    Cpu cpu;
    cpu.frame_ts = 100;
    cpu.int_active = true;
    uint32_t expected = 100;

    // The spy returns 4 per step and 11 for the NMI, so the bases passed are 100, 104 and 108, and
    // frame_ts ends at 119.
    for (int i = 0; i < 2; ++i) {
        const uint32_t taken = cpu.step(bus);
        EXPECT_EQ(spy->last_ts_base, expected);
        EXPECT_EQ(spy->last_irq, 1);
        EXPECT_GT(taken, 0u);
        expected += taken;
        EXPECT_EQ(cpu.frame_ts, expected);
    }
    bool accepted = false;
    const uint32_t taken = cpu.nmi(bus, accepted);
    EXPECT_TRUE(accepted);
    EXPECT_EQ(spy->last_ts_base, expected);
    EXPECT_EQ(cpu.frame_ts, expected + taken);
    EXPECT_EQ(cpu.pc(), 0x0066);
}

TEST_F(CpuOnSpyCore, MovedFromCpuDoesNotFreeAgain) {
    {
        Cpu a;
        a.step(bus);
        // Kept before the move, which leaves a.handle null.
        void* const core = a.handle;
        Cpu b(std::move(a));
        EXPECT_EQ(a.handle, nullptr);
        EXPECT_EQ(b.handle, core);
        EXPECT_EQ(b.pc(), 1);

        Cpu c;
        c.step(bus);
        c = std::move(b);  // c's own core goes now
        EXPECT_EQ(spy->free_calls, 1);
        EXPECT_EQ(c.handle, core);
        EXPECT_EQ(b.handle, nullptr);
    }
    EXPECT_EQ(spy->new_calls, 2);
    // Three Cpu objects shared two cores: the assignment freed one and c's destructor the other.
    EXPECT_EQ(spy->free_calls, 2);
}

}  // namespace
