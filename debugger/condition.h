// Breakpoint conditions ("a==0x3b && (hl)!=0"): parsed once when the breakpoint is set, evaluated against the
// live machine at every hit. The register and flag names are shared with the scripts.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"

// What a condition reads, at the moment of the hit. Reads must not change the machine.
class ConditionSource {
public:
    virtual ~ConditionSource() = default;
    virtual uint16_t read_register(uint8_t id) const = 0;  // the ids of register_id
    virtual bool read_flag(uint8_t id) const = 0;          // the ids of flag_id
    virtual uint8_t read_byte(uint16_t address) = 0;
    virtual uint8_t read_nextreg(uint8_t reg) const = 0;      // as the CPU reads it back
    virtual uint8_t read_nextreg_raw(uint8_t reg) const = 0;  // as last written
};

enum class CompareOp : uint8_t { Eq, Ne, Lt, Le, Gt, Ge };

// An unsigned 32-bit value: a constant, a register, a flag (0 or 1), a memory byte at an inner value, a NextReg,
// or an inner value masked.
struct ConditionValue {
    enum class Kind : uint8_t { Const, Reg, Flag, Mem, NextReg, NextRegRaw, Mask };
    Kind kind = Kind::Const;
    uint32_t number = 0;  // the constant, the register, flag or NextReg number, or the mask
    std::unique_ptr<ConditionValue> inner;

    static ConditionValue leaf(Kind kind, uint32_t number) { return ConditionValue{kind, number, nullptr}; }
    uint32_t eval(ConditionSource& machine) const;
};

struct Condition {
    enum class Kind : uint8_t { Truthy, Compare, And, Or, Not };
    Kind kind = Kind::Truthy;
    ConditionValue left;  // Truthy and Compare
    CompareOp op = CompareOp::Eq;
    ConditionValue right;                      // Compare
    std::unique_ptr<Condition> first, second;  // And, Or (both); Not (first)

    bool eval(ConditionSource& machine) const;
};

// The error text names the first fault: "unexpected character '$'", "expected a value, found end of input", ...
Result<Condition> parse_condition(std::string_view text);

// 0xFF for a name that is not a register (flag).
uint8_t register_id(std::string_view name);
uint8_t flag_id(std::string_view name);
