#include "cli/dzrp_execute.h"

#include <array>

#include "cli/kdp_console.h"
#include "common/little_endian.h"
#include "common/log.h"
#include "common/version.h"
#include "debugger/condition.h"
#include "machines/debug_access.h"

namespace {

spdlog::logger& log() {
    static const std::shared_ptr<spdlog::logger> l = logger("korvale::dzrp");
    return *l;
}

using K = DzrpRequestKind;

constexpr uint16_t kClassicPagedSlot = 0xC000;

bool paged_16k(MachineKind kind) {
    return kind == MachineKind::Spectrum128K || kind == MachineKind::SpectrumPlus2A ||
           kind == MachineKind::SpectrumPlus3;
}

void answer(DzrpRequest& r, DzrpReply reply) {
    if (r.reply) r.reply->send(std::move(reply));
}
void answer_bytes(DzrpRequest& r, std::vector<uint8_t> bytes) { answer(r, DzrpReply{std::move(bytes), 0}); }
void answer_value(DzrpRequest& r, uint64_t value) { answer(r, DzrpReply{{}, value}); }

void notify(Sender<DzrpPauseNotice>& notices, Machine& machine, MachineKind kind, std::string text, uint8_t reason) {
    const uint16_t pc = machine.pc();
    notices.send(DzrpPauseNotice{std::move(text), pc, reason, dzrp_bank_byte(machine, kind, pc)});
}

void put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

std::vector<uint8_t> init_reply(MachineKind kind) {
    std::vector<uint8_t> out{0, 2, 1, 0, dzrp_machine_type(kind)};
    const std::string name = fmt::format("Korvale ZX Spectrum Next Emulator v{}", kKorvaleVersion);
    out.insert(out.end(), name.begin(), name.end());
    out.push_back(0);
    return out;
}

std::vector<uint8_t> registers_reply(Machine& machine, MachineKind kind) {
    const RegisterSnapshot r = machine.registers();
    std::vector<uint8_t> out;
    for (const uint16_t v : {r.pc, r.sp, r.af, r.bc, r.de, r.hl, r.ix, r.iy, r.af_alt, r.bc_alt, r.de_alt, r.hl_alt})
        put16(out, v);
    out.insert(out.end(), {r.r, r.i, r.im, 0});
    const std::vector<uint8_t> slots = dzrp_slots(machine, kind);
    out.insert(out.end(), slots.begin(), slots.end());
    return out;
}

void set_register(Machine& machine, uint8_t r, uint16_t v) {
    if (r <= 11) {
        machine.set_register(r, v);
    } else if (r == 12) {
        machine.set_register(12, v >> 8);
        machine.set_register(13, v & 0xFF);
    } else if (r == 13) {
        machine.set_register(14, v);
    } else if (r <= 33) {
        // F, A, C, B, E, D, L, H, IXL, IXH, IYL, IYH, then the same of the alternate set: low byte first.
        const RegisterSnapshot s = machine.registers();
        const std::array<uint16_t, 10> pairs{s.af, s.bc,     s.de,     s.hl,     s.ix,
                                             s.iy, s.af_alt, s.bc_alt, s.de_alt, s.hl_alt};
        static constexpr std::array<uint8_t, 10> kIndex{2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
        const unsigned pair = (r - 14) / 2;
        const bool high = (r - 14) % 2 == 1;
        const uint16_t old = pairs[pair];
        const auto byte = static_cast<uint16_t>(v & 0xFF);
        machine.set_register(kIndex[pair],
                             static_cast<uint16_t>(high ? (old & 0x00FF) | byte << 8 : (old & 0xFF00) | byte));
    } else if (r == 34) {
        machine.set_register(13, v);
    } else if (r == 35) {
        machine.set_register(12, v);
    } else {
        log().warn("dzrp: SET_REGISTER index {} is not assigned", r);
    }
}

// A one-shot PC breakpoint: gone after the next stop, and that stop is reported as a step.
uint16_t add_one_shot(Machine& machine, DebuggerState& state, uint16_t address) {
    const uint16_t id = machine.add_breakpoint(kBreakPc, address);
    state.mark_temporary_breakpoint(id);
    state.dzrp.one_shots[id] = address;
    return id;
}

void run_to(Machine& machine, DebuggerState& state, uint16_t address) {
    const uint16_t id = add_one_shot(machine, state, address);
    machine.set_breakpoints_enabled(true);
    state.set_breakpoint_description(id, "");
    state.paused = false;
}

void continue_(DzrpRequest& r, Machine& machine, MachineKind kind, DebuggerState& state,
               Sender<DzrpPauseNotice>& notices) {
    machine.set_breakpoints_enabled(true);
    for (const auto& bp : {r.bp1, r.bp2}) {
        if (bp) add_one_shot(machine, state, *bp);
    }
    switch (r.number) {
        case 0: state.paused = false; break;
        case 1:
            if (const auto target = step_over_target(machine, machine.pc())) {
                run_to(machine, state, *target);
            } else {
                machine.step_instruction();
                notify(notices, machine, kind, "step", 0);
            }
            break;
        case 2: {
            const std::vector<CallStackEntry> stack = machine.call_stack();
            if (!stack.empty()) {
                run_to(machine, state, stack.back().first);
            } else {
                notify(notices, machine, kind, "call stack empty", 255);
            }
            break;
        }
        default:
            log().warn("dzrp: CONTINUE step mode {} unknown — continuing", r.number);
            state.paused = false;
            break;
    }
    answer_value(r, 0);
}

uint16_t add_breakpoint(DzrpRequest& r, Machine& machine, MachineKind kind, DebuggerState& state) {
    uint16_t id = 0;
    if (kind == MachineKind::SpectrumNext && r.page) {
        id = machine.add_breakpoint(static_cast<uint16_t>(kBreakPcInPage | *r.page << 8), r.address & 0x1FFF);
    } else {
        // On the classic models the bank byte matters only where a slot holds one of several banks.
        id = machine.add_breakpoint(kBreakPc, r.address);
        if (r.page && paged_16k(kind) && r.address >= kClassicPagedSlot) state.dzrp.banks[id] = *r.page;
    }
    machine.set_breakpoints_enabled(true);
    if (!r.condition.empty()) {
        if (auto condition = parse_condition(r.condition)) {
            state.set_breakpoint_condition(id, std::move(*condition));
        } else {
            log().warn("dzrp: breakpoint at ${:04X} — condition {} not understood ({}); setting it unconditional",
                       r.address, r.condition, condition.error().message());
        }
    }
    state.set_breakpoint_description(id, fmt::format("dzrp pc {:04X}", r.address));
    return id;
}

std::vector<uint8_t> exec_asm(DzrpRequest& r, Machine& machine, const DebuggerState& state) {
    const std::vector<uint8_t>& code = r.data;
    const uint8_t refused = !state.paused ? 2 : code.size() > kExecAsmMaxCode ? 1 : 0;
    if (refused) {
        log().warn("dzrp: EXEC_ASM refused (err {}, {} bytes of code)", refused, code.size());
        return dzrp_exec_asm_reply(refused, 0, 0, 0, 0);
    }
    const RegisterSnapshot saved = machine.registers();
    const bool was_halted = machine.halted();
    const std::vector<uint8_t> memory = machine.read_memory(kExecAsmOrigin, kExecAsmSaved);
    std::vector<uint8_t> snippet{0xCD, 0x04, 0x80, 0x00};
    snippet.insert(snippet.end(), code.begin(), code.end());
    snippet.push_back(0xC9);
    machine.write_memory(kExecAsmOrigin, snippet);
    // Where 0x8000 is not RAM the snippet is not there to run: stepping would only wander through the ROM.
    if (machine.read_memory(kExecAsmOrigin, static_cast<uint16_t>(snippet.size())) != snippet) {
        machine.write_memory(kExecAsmOrigin, memory);
        log().warn("dzrp: EXEC_ASM refused (err {}, {} bytes of code)", 1, code.size());
        return dzrp_exec_asm_reply(1, 0, 0, 0, 0);
    }
    machine.set_iff(false, false);
    machine.set_halted(false);
    machine.set_register(0, kExecAsmOrigin);
    machine.set_register(1, kExecAsmStack);
    uint8_t error = 0;
    uint32_t count = 0;
    while (machine.pc() != kExecAsmReturn) {
        if (count < 32) {
            log().trace("dzrp: EXEC_ASM step {} pc=${:04X} sp=${:04X}", count, machine.pc(), machine.registers().sp);
        }
        machine.step_instruction();
        if (++count >= kExecAsmMaxInstructions) {
            const RegisterSnapshot now = machine.registers();
            log().warn(
                "dzrp: EXEC_ASM snippet did not return after {} instructions — abandoned at pc=${:04X} sp=${:04X} "
                "iff={}",
                count, now.pc, now.sp, now.iff);
            error = 3;
            break;
        }
    }
    const RegisterSnapshot result = machine.registers();
    machine.write_memory(kExecAsmOrigin, memory);
    const std::array<uint16_t, 15> values{saved.pc,     saved.sp,     saved.af, saved.bc,     saved.de,
                                          saved.hl,     saved.ix,     saved.iy, saved.af_alt, saved.bc_alt,
                                          saved.de_alt, saved.hl_alt, saved.i,  saved.r,      saved.im};
    for (uint8_t i = 0; i < values.size(); ++i) machine.set_register(i, values[i]);
    machine.set_iff(saved.iff & 1, saved.iff & 2);
    machine.set_halted(was_halted);
    log().debug("dzrp: EXEC_ASM {} bytes, {} instructions -> AF=${:04X} BC=${:04X} DE=${:04X} HL=${:04X}", code.size(),
                count, result.af, result.bc, result.de, result.hl);
    return dzrp_exec_asm_reply(error, result.af, result.bc, result.de, result.hl);
}

}  // namespace

uint8_t dzrp_machine_type(MachineKind kind) {
    switch (kind) {
        case MachineKind::Spectrum16K: return 1;
        case MachineKind::Spectrum48K: return 2;
        case MachineKind::SpectrumNext: return 4;
        default: return 3;
    }
}

uint8_t dzrp_bank_byte(Machine& machine, MachineKind kind, uint16_t pc) {
    if (kind == MachineKind::SpectrumNext) {
        const std::optional<uint8_t> page = machine.ram_page_at(pc);
        if (!page) return 0;
        return *page >= 254 ? 255 : static_cast<uint8_t>(*page + 1);
    }
    if (paged_16k(kind)) {
        const std::optional<uint8_t> bank = machine.paged_bank_at(pc);
        return bank ? static_cast<uint8_t>(*bank + 1) : 0;
    }
    return pc < 0x4000 ? 1 : 2;
}

std::vector<uint8_t> dzrp_slots(Machine& machine, MachineKind kind) {
    if (kind == MachineKind::SpectrumNext) {
        DebugAccess* view = machine.debug_access();
        if (!view) return {0};
        std::vector<uint8_t> out{8};
        for (uint8_t reg = 0x50; reg <= 0x57; ++reg) out.push_back(view->read_nextreg(reg));
        return out;
    }
    if (paged_16k(kind)) {
        std::vector<uint8_t> out{4};
        for (const uint16_t base : {0x0000, 0x4000, 0x8000, 0xC000}) {
            out.push_back(machine.paged_bank_at(base).value_or(0));
        }
        return out;
    }
    return {2, 0, 1};
}

void handle_dzrp_request(DzrpRequest r, Machine& machine, MachineKind kind, DebuggerState& state,
                         Sender<DzrpPauseNotice>& notices) {
    switch (r.kind) {
        case K::Init:
            answer_bytes(r, init_reply(kind));
            machine.set_breakpoints_enabled(true);
            state.paused = true;
            break;
        case K::Close: break;
        case K::GetRegisters: answer_bytes(r, registers_reply(machine, kind)); break;
        case K::SetRegister:
            set_register(machine, r.number, r.address);
            answer_value(r, 0);
            break;
        case K::ReadMem: answer_bytes(r, machine.read_memory(r.address, r.size)); break;
        case K::WriteMem:
            machine.write_memory(r.address, r.data);
            answer_value(r, 0);
            break;
        case K::Continue: continue_(r, machine, kind, state, notices); break;
        case K::Pause:
            state.paused = true;
            answer_value(r, 0);
            notify(notices, machine, kind, "pause", 1);
            break;
        case K::GetSprites: answer_bytes(r, machine.sprite_attributes(r.number, r.count)); break;
        case K::GetSpritePatterns: answer_bytes(r, machine.sprite_patterns(r.number, r.count)); break;
        case K::GetSpritesPalette: answer_bytes(r, machine.sprite_palette()); break;
        case K::GetSpritesClipWindowAndControl: answer_value(r, machine.sprite_clip_and_control()); break;
        case K::GetTbblueReg: {
            DebugAccess* view = machine.debug_access();
            answer_value(r, view ? view->read_nextreg(r.number) : 0);
            break;
        }
        case K::SetBorder:
            machine.write_port(0xFE, r.number & 7);
            answer_value(r, 0);
            break;
        case K::ReadPort: answer_value(r, machine.read_port(r.address)); break;
        case K::WritePort:
            machine.write_port(r.address, r.number);
            answer_value(r, 0);
            break;
        case K::InterruptOnOff:
            machine.set_interrupts_enabled(r.enable);
            answer_value(r, 0);
            break;
        case K::SetSlot: {
            const bool accepted = machine.set_mmu_slot(r.number, r.count);
            if (!accepted) log().warn("dzrp: SET_SLOT {} := {:#04X} rejected (no Next-style MMU?)", r.number, r.count);
            answer_value(r, accepted);
            break;
        }
        case K::WriteBank: {
            const bool accepted = machine.write_bank(r.number, r.data);
            if (!accepted) log().warn("dzrp: WRITE_BANK {} rejected ({} bytes)", r.number, r.data.size());
            answer_value(r, accepted);
            break;
        }
        case K::AddBreakpoint: answer_value(r, add_breakpoint(r, machine, kind, state)); break;
        case K::RemoveBreakpoint:
            machine.remove_breakpoint(r.address);
            state.forget_breakpoint(r.address);
            answer_value(r, 0);
            break;
        case K::ExecAsm: answer_bytes(r, exec_asm(r, machine, state)); break;
    }
}

bool dzrp_bank_mismatch(Machine& machine, const DebuggerState& state, uint16_t id) {
    const auto it = state.dzrp.banks.find(id);
    return it != state.dzrp.banks.end() && machine.paged_bank_at(kClassicPagedSlot) != it->second;
}

DzrpPauseNotice dzrp_stop_notice(Machine& machine, MachineKind kind, const DebuggerState& state,
                                 const BreakpointHit& hit) {
    const uint16_t pc = machine.pc();
    DzrpPauseNotice notice{"", pc, 0, dzrp_bank_byte(machine, kind, pc)};
    bool one_shot = state.is_temporary_breakpoint(hit.id);
    // A one-shot breakpoint is a step the client asked for, also where one of its own breakpoints sits.
    for (const auto& [id, address] : state.dzrp.one_shots) one_shot |= address == pc;
    if (hit.kind == kStopWithoutBreakpoint) {
        notice.text = "stopped";
        notice.reason = 2;
    } else if (!one_shot) {
        notice.text = fmt::format("breakpoint {}", hit.id);
        notice.reason = 2;
    }
    return notice;
}
