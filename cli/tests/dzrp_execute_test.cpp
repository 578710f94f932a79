// DZRP requests run against real machines, as the frame loop runs them between frames.
#include "cli/dzrp_execute.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "common/test_material.h"
#include "machines/machine_builder.h"
#include "next/next_machine.h"

namespace {

const std::filesystem::path kRoms = std::filesystem::path(KORVALE_SHARED_DIR) / "roms";
using K = DzrpRequestKind;
using Bytes = std::vector<uint8_t>;

class Execute : public testing::Test {
protected:
    void start(MachineKind kind) {
        kind_ = kind;
        auto m = create_machine(kind, kRoms);
        if (!m) GTEST_SKIP() << korvale_test::missing_material("ROMs in " + kRoms.string());
        machine = std::move(*m);
        for (int i = 0; i < 50; ++i) machine->run_frame();
    }
    DzrpReply run(DzrpRequest r) {
        auto [tx, rx] = make_oneshot<DzrpReply>();
        r.reply.emplace(std::move(tx));
        handle_dzrp_request(std::move(r), *machine, kind_, state, notice_tx);
        return rx.recv().value_or(DzrpReply{{0xEE}, 0xEE});
    }
    // Pages as a program does, with OUT to 0x7FFD: the classic models take no port writes from the debugger.
    void page_128k(uint8_t value) {
        machine->write_memory(0x8000, Bytes{0x01, 0xFD, 0x7F, 0x3E, value, 0xED, 0x79});
        machine->set_register(0, 0x8000);
        for (int i = 0; i < 3; ++i) machine->step_instruction();
    }
    static DzrpRequest request(K kind) {
        DzrpRequest r;
        r.kind = kind;
        return r;
    }
    DzrpReply set_register(uint8_t number, uint16_t value) {
        DzrpRequest r = request(K::SetRegister);
        r.number = number;
        r.address = value;
        return run(std::move(r));
    }
    DzrpReply exec_asm(Bytes code) {
        DzrpRequest r = request(K::ExecAsm);
        r.data = std::move(code);
        return run(std::move(r));
    }
    DzrpReply continue_mode(uint8_t mode) {
        DzrpRequest r = request(K::Continue);
        r.number = mode;
        return run(std::move(r));
    }

    MachineKind kind_ = MachineKind::Spectrum48K;
    std::unique_ptr<Machine> machine;
    DebuggerState state;
    Sender<DzrpPauseNotice> notice_tx = make_channel<DzrpPauseNotice>().first;  // nobody hears these
};

// The protocol's register numbers, each against the pair or register it changes.
TEST_F(Execute, SetRegisterNumbering) {
    start(MachineKind::Spectrum48K);
    struct Case {
        uint8_t number;
        uint16_t value;
        RegisterSnapshot (*expect)(RegisterSnapshot);
    };
    const Case cases[] = {
        {0, 0x8000, [](RegisterSnapshot r) { return r.pc = 0x8000, r; }},
        {5, 0xBEEF, [](RegisterSnapshot r) { return r.hl = 0xBEEF, r; }},
        {11, 0x4321, [](RegisterSnapshot r) { return r.hl_alt = 0x4321, r; }},
        {12, 0x3F10, [](RegisterSnapshot r) { return r.i = 0x3F, r.r = 0x10, r; }},
        {13, 2, [](RegisterSnapshot r) { return r.im = 2, r; }},
        {14, 0x12FF, [](RegisterSnapshot r) { return r.af = (r.af & 0xFF00) | 0xFF, r; }},
        {15, 0x1234, [](RegisterSnapshot r) { return r.af = (r.af & 0x00FF) | 0x3400, r; }},
        {16, 0x77, [](RegisterSnapshot r) { return r.bc = (r.bc & 0xFF00) | 0x77, r; }},
        {21, 0x66, [](RegisterSnapshot r) { return r.hl = (r.hl & 0x00FF) | 0x6600, r; }},
        {22, 0x55, [](RegisterSnapshot r) { return r.ix = (r.ix & 0xFF00) | 0x55, r; }},
        {25, 0x44, [](RegisterSnapshot r) { return r.iy = (r.iy & 0x00FF) | 0x4400, r; }},
        {27, 0x33, [](RegisterSnapshot r) { return r.af_alt = (r.af_alt & 0x00FF) | 0x3300, r; }},
        {33, 0x22, [](RegisterSnapshot r) { return r.hl_alt = (r.hl_alt & 0x00FF) | 0x2200, r; }},
        {34, 0x05, [](RegisterSnapshot r) { return r.r = 0x05, r; }},
        {35, 0x21, [](RegisterSnapshot r) { return r.i = 0x21, r; }},
        {36, 0xFFFF, [](RegisterSnapshot r) { return r; }},
        {40, 0xFFFF, [](RegisterSnapshot r) { return r; }},
    };
    for (const Case& c : cases) {
        const RegisterSnapshot before = machine->registers();
        set_register(c.number, c.value);
        EXPECT_EQ(machine->registers(), c.expect(before)) << "register " << int{c.number};
    }
}

TEST_F(Execute, RegistersEndInTheClientsSlots) {
    start(MachineKind::Spectrum48K);
    Bytes regs = run(request(K::GetRegisters)).bytes;
    ASSERT_EQ(regs.size(), 31u);
    EXPECT_EQ(regs[0] | regs[1] << 8, machine->pc());
    EXPECT_EQ(Bytes(regs.end() - 3, regs.end()), (Bytes{2, 0, 1}));
    EXPECT_EQ(dzrp_bank_byte(*machine, kind_, 0x3FFF), 1);
    EXPECT_EQ(dzrp_bank_byte(*machine, kind_, 0x4000), 2);

    start(MachineKind::Spectrum128K);
    // Bank 3 at 0xC000 and ROM 1 (48 BASIC) at 0x0000, as a program pages them.
    page_128k(0x13);
    regs = run(request(K::GetRegisters)).bytes;
    ASSERT_EQ(regs.size(), 33u);
    EXPECT_EQ(Bytes(regs.end() - 5, regs.end()), (Bytes{4, 9, 5, 2, 3}));
    EXPECT_EQ(dzrp_bank_byte(*machine, kind_, 0xC123), 4);
    EXPECT_EQ(dzrp_bank_byte(*machine, kind_, 0x0123), 10);
}

TEST_F(Execute, InitPausesAndNamesTheModel) {
    start(MachineKind::Spectrum128K);
    const Bytes reply = run(request(K::Init)).bytes;
    ASSERT_GE(reply.size(), 6u);
    EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 5), (Bytes{0, 2, 1, 0, 3}));
    EXPECT_EQ(reply.back(), 0);
    EXPECT_TRUE(state.paused);
}

TEST_F(Execute, ContinueModes) {
    start(MachineKind::Spectrum48K);
    state.paused = true;
    // Step out with no call stack (the classic models guess none): reason 255, still paused.
    continue_mode(2);
    EXPECT_TRUE(state.paused);
    // A step over a NOP executes it and leaves a "step" notice.
    machine->write_memory(0x9000, Bytes{0x00, 0xCD, 0x00, 0xA0, 0x00});
    machine->set_register(0, 0x9000);
    continue_mode(1);
    EXPECT_TRUE(state.paused);
    EXPECT_EQ(machine->pc(), 0x9001);
    // Over a CALL: a one-shot after it, and running.
    continue_mode(1);
    EXPECT_FALSE(state.paused);
    ASSERT_EQ(state.temporaries.size(), 1u);
    EXPECT_EQ(state.dzrp.one_shots.begin()->second, 0x9004);
    state.paused = true;
    continue_mode(7);
    EXPECT_FALSE(state.paused);
}

TEST_F(Execute, ContinueNoticesGoOut) {
    start(MachineKind::Spectrum48K);
    auto [tx, rx] = make_channel<DzrpPauseNotice>();
    notice_tx = std::move(tx);
    state.paused = true;
    continue_mode(2);
    auto n = rx.try_recv();
    ASSERT_TRUE(n);
    EXPECT_EQ(n->reason, 255);
    EXPECT_EQ(n->text, "call stack empty");
    machine->write_memory(0x9000, Bytes{0x00});
    machine->set_register(0, 0x9000);
    continue_mode(1);
    n = rx.try_recv();
    ASSERT_TRUE(n);
    EXPECT_EQ(n->reason, 0);
    EXPECT_EQ(n->text, "step");
    EXPECT_EQ(n->pc, 0x9001);
    EXPECT_EQ(n->bank, 2);
    run(request(K::Pause));
    n = rx.try_recv();
    ASSERT_TRUE(n);
    EXPECT_EQ(n->reason, 1);
    EXPECT_EQ(n->text, "pause");
}

TEST_F(Execute, StopNoticeReasons) {
    start(MachineKind::Spectrum48K);
    machine->set_register(0, 0x9000);
    const uint16_t user = machine->add_breakpoint(kBreakPc, 0x9000);
    struct Case {
        BreakpointHit hit;
        bool one_shot_here;
        uint8_t reason;
        std::string text;
    };
    const Case cases[] = {
        {{kBreakPc, 0, 0x9000, user}, false, 2, "breakpoint " + std::to_string(user)},
        {{kBreakPc, 0, 0x9000, user}, true, 0, ""},
        {{kStopWithoutBreakpoint, 0, 0, 0}, false, 2, "stopped"},
    };
    for (const Case& c : cases) {
        DebuggerState s;
        if (c.one_shot_here) s.dzrp.one_shots[99] = 0x9000;
        const DzrpPauseNotice n = dzrp_stop_notice(*machine, kind_, s, c.hit);
        EXPECT_EQ(n.reason, c.reason) << c.text;
        EXPECT_EQ(n.text, c.text);
        EXPECT_EQ(n.pc, 0x9000);
        EXPECT_EQ(n.bank, 2);
    }
    DebuggerState s;
    s.mark_temporary_breakpoint(7);
    EXPECT_EQ(dzrp_stop_notice(*machine, kind_, s, {kBreakPc, 0, 0x9000, 7}).reason, 0);
}

TEST_F(Execute, ExecAsmRunsOnlyWhilePausedAndInRam) {
    start(MachineKind::Spectrum48K);
    EXPECT_EQ(exec_asm({0x3E, 0x05}).bytes, (Bytes{2, 0, 0, 0, 0, 0, 0, 0, 0}));
    state.paused = true;
    EXPECT_EQ(exec_asm(Bytes(1025, 0)).bytes, (Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0}));
    const RegisterSnapshot before = machine->registers();
    const Bytes memory = machine->read_memory(0x8000, kExecAsmSaved);
    // LD A,5; LD BC,0x1234; EXX: the reply shows the registers the snippet left, then everything is put back.
    const Bytes reply = exec_asm({0x3E, 0x05, 0x01, 0x34, 0x12, 0xD9}).bytes;
    ASSERT_EQ(reply.size(), 9u);
    EXPECT_EQ(reply[0], 0);
    EXPECT_EQ(reply[2], 5);
    EXPECT_EQ(reply[3] | reply[4] << 8, before.bc_alt);
    EXPECT_EQ(machine->registers(), before);
    EXPECT_EQ(machine->read_memory(0x8000, kExecAsmSaved), memory);

    start(MachineKind::Spectrum16K);
    state.paused = true;
    EXPECT_EQ(exec_asm({0x3E, 0x05}).bytes[0], 1);
}

// The 128K family's slot at 0xC000 holds one of eight banks: a breakpoint there waits for its own.
TEST_F(Execute, BankByteQualifiesBreakpointsAtC000) {
    start(MachineKind::Spectrum128K);
    page_128k(0x03);
    DzrpRequest r = request(K::AddBreakpoint);
    r.address = 0xC000;
    r.page = 4;
    const auto id = static_cast<uint16_t>(run(std::move(r)).value);
    EXPECT_TRUE(dzrp_bank_mismatch(*machine, state, id));
    page_128k(0x04);
    EXPECT_FALSE(dzrp_bank_mismatch(*machine, state, id));
    // Below 0xC000 a slot holds one bank, so the byte is not checked.
    r = request(K::AddBreakpoint);
    r.address = 0x8000;
    r.page = 6;
    const auto low = static_cast<uint16_t>(run(std::move(r)).value);
    EXPECT_FALSE(dzrp_bank_mismatch(*machine, state, low));
    EXPECT_EQ(state.descriptions.at(low), "dzrp pc 8000");
    DzrpRequest remove = request(K::RemoveBreakpoint);
    remove.address = id;
    run(std::move(remove));
    EXPECT_FALSE(state.dzrp.banks.contains(id));
    EXPECT_FALSE(state.descriptions.contains(id));
}

}  // namespace

namespace {

// A snippet that never returns is abandoned after its instruction budget, and the machine is put back.
TEST_F(Execute, ExecAsmGivesUpOnASnippetThatNeverReturns) {
    start(MachineKind::Spectrum48K);
    state.paused = true;
    const RegisterSnapshot before = machine->registers();
    const Bytes memory = machine->read_memory(0x8000, kExecAsmSaved);
    const Bytes reply = exec_asm({0x18, 0xFE}).bytes;
    ASSERT_EQ(reply.size(), 9u);
    EXPECT_EQ(reply[0], 3);
    EXPECT_EQ(machine->registers(), before);
    EXPECT_EQ(machine->read_memory(0x8000, kExecAsmSaved), memory);
}

// A snippet of exactly `total` instructions, the CALL and RET around it included: C rounds of a count-down of DE,
// a shorter count-down, and NOPs for the rest.
Bytes snippet_of(uint32_t total) {
    constexpr uint32_t kInner = 3 + 4 * 65535;  // LD DE,65535, four per count, DEC C, JR NZ
    const uint32_t outer = (total - 8) / kInner;
    const uint32_t rest = total - 3 - outer * kInner;  // less the CALL, LD C and RET, and the rounds
    const uint32_t tail = (rest - 1) / 4;
    const uint32_t nops = (rest - 1) % 4;
    EXPECT_TRUE(outer >= 1 && outer <= 255 && tail >= 1 && tail <= 65535) << total;
    // clang-format off
    Bytes code{0x0E, static_cast<uint8_t>(outer),       // LD C,outer
               0x11, 0xFF, 0xFF,                         // L1: LD DE,65535
               0x1B, 0x7A, 0xB3, 0x20, 0xFB,             // L2: DEC DE; LD A,D; OR E; JR NZ,L2
               0x0D, 0x20, 0xF5,                         // DEC C; JR NZ,L1
               0x11, static_cast<uint8_t>(tail), static_cast<uint8_t>(tail >> 8),
               0x1B, 0x7A, 0xB3, 0x20, 0xFB};            // L3: DEC DE; LD A,D; OR E; JR NZ,L3
    // clang-format on
    code.insert(code.end(), nops, 0x00);
    return code;
}

// The budget is exact: the last instruction it allows may be the snippet's RET, one more and it is abandoned.
TEST_F(Execute, ExecAsmBudgetBoundary) {
    start(MachineKind::Spectrum48K);
    state.paused = true;
    const struct {
        uint32_t instructions;
        uint8_t error;
    } cases[] = {
        {kExecAsmMaxInstructions / 2, 0},
        {kExecAsmMaxInstructions - 1, 0},
        {kExecAsmMaxInstructions, 3},
        {kExecAsmMaxInstructions + 1, 3},
    };
    for (const auto& c : cases) {
        const Bytes reply = exec_asm(snippet_of(c.instructions)).bytes;
        ASSERT_EQ(reply.size(), 9u);
        EXPECT_EQ(reply[0], c.error) << c.instructions << " instructions";
        if (c.error == 0) {
            EXPECT_EQ(reply[2], 0) << "A after the count-down";
        }
    }
}

}  // namespace

namespace {

// On the Next the bank byte names an 8 KiB page: the breakpoint stops at that offset only while the page is in.
TEST_F(Execute, NextBreakpointInAPage) {
    auto next = std::make_unique<SpectrumNextMachine>();
    kind_ = MachineKind::SpectrumNext;
    machine = std::move(next);
    machine->set_mmu_slot(3, 10);
    machine->write_memory(0x6000, Bytes{0x18, 0xFE});  // JR $
    machine->set_register(0, 0x6000);
    DzrpRequest r = request(K::AddBreakpoint);
    r.address = 0x6000;
    r.page = 10;
    r.condition = "a==1";
    const auto id = static_cast<uint16_t>(run(std::move(r)).value);
    ASSERT_NE(state.breakpoint_condition(id), nullptr);
    EXPECT_EQ(state.descriptions.at(id), "dzrp pc 6000");
    const auto hit_after_a_frame = [&] {
        machine->run_frame();
        return machine->take_breakpoint_hit();
    };
    BreakpointHit hit = hit_after_a_frame();
    EXPECT_EQ(hit.id, id);
    EXPECT_EQ(hit.kind, kBreakPcInPage);
    EXPECT_EQ(dzrp_bank_byte(*machine, kind_, 0x6000), 11);
    // The same code in page 11 does not stop.
    Bytes page11(8192, 0);
    page11[0] = 0x18;
    page11[1] = 0xFE;
    ASSERT_TRUE(machine->write_bank(11, page11));
    machine->set_mmu_slot(3, 11);
    machine->set_register(0, 0x6000);
    EXPECT_EQ(hit_after_a_frame().kind, kNoHit);

    r = request(K::AddBreakpoint);
    r.address = 0x6000;
    r.condition = "=";
    const auto plain = static_cast<uint16_t>(run(std::move(r)).value);
    EXPECT_EQ(state.breakpoint_condition(plain), nullptr);  // not understood: unconditional
    EXPECT_EQ(hit_after_a_frame().id, plain);
    const Bytes regs = run(request(K::GetRegisters)).bytes;
    ASSERT_EQ(regs.size(), 37u);
    EXPECT_EQ(regs[28], 8);
    EXPECT_EQ(regs[32], 11);
}

}  // namespace
