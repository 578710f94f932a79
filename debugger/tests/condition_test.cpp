#include "debugger/condition.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace {

// A known machine: A=0x3B F=0x41 (Z and C set) BC=0x1234 DE=0x5678 HL=0x8000 SP=0xFF00 PC=0x8123, memory byte
// = low byte of the address + 1, (0x8000)=0xC9, NextReg n reads n+0x10 and raw n+0x20.
class KnownMachine final : public ConditionSource {
public:
    std::array<uint16_t, 22> regs{0x3B,   0x41,   0x12,   0x34,   0x56,   0x78, 0x80, 0x00,   0x3B41, 0x1234, 0x5678,
                                  0x8000, 0x1111, 0x2222, 0xFF00, 0x8123, 0x3F, 0x05, 0xAAAA, 0xBBBB, 0xCCCC, 0xDDDD};
    int memory_reads = 0;

    uint16_t read_register(uint8_t id) const override { return id < regs.size() ? regs[id] : 0; }
    bool read_flag(uint8_t id) const override {
        static constexpr uint8_t kBits[6] = {7, 6, 4, 2, 1, 0};
        return regs[1] >> kBits[id] & 1;
    }
    uint8_t read_byte(uint16_t a) override {
        ++memory_reads;
        if (a == 0x8000) return 0xC9;
        return static_cast<uint8_t>(a + 1);
    }
    uint8_t read_nextreg(uint8_t reg) const override { return static_cast<uint8_t>(reg + 0x10); }
    uint8_t read_nextreg_raw(uint8_t reg) const override { return static_cast<uint8_t>(reg + 0x20); }
};

struct ValueCase {
    const char* text;
    bool holds;
};

class ConditionValues : public testing::TestWithParam<ValueCase> {};

TEST_P(ConditionValues, HoldOnTheKnownMachine) {
    auto c = parse_condition(GetParam().text);
    ASSERT_TRUE(c) << GetParam().text << ": " << c.error().message();
    KnownMachine m;
    EXPECT_EQ(c->eval(m), GetParam().holds) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Grammar, ConditionValues,
    testing::Values(
        ValueCase{"a==0x3b", true}, ValueCase{"A == 59", true}, ValueCase{"a!=59", false}, ValueCase{"a < 0x3c", true},
        ValueCase{"a<=0x3a", false}, ValueCase{"a>0x3a", true}, ValueCase{"a >= 0x3c", false}, ValueCase{"fz", true},
        ValueCase{"!fz", false}, ValueCase{"fs", false}, ValueCase{"fc && fz", true}, ValueCase{"FH || fn", false},
        ValueCase{"fp", false}, ValueCase{"fpv == 0", true}, ValueCase{"(hl) == 0xc9", true},
        ValueCase{"(HL)==0xC8", false}, ValueCase{"!(hl)", false},             // HL itself is not 0
        ValueCase{"!(a == 1) || b", true}, ValueCase{"((de)) == 0x7a", true},  // (0x5678)=0x79, (0x79)=0x7A
        ValueCase{"nr[0x7] & 3 == 3", true},                                   // 0x17 & 3
        ValueCase{"nr[7]==0x17", true}, ValueCase{"nrraw[$52] >= 0x10", true}, ValueCase{"NRRAW[0X52] == 0x72", true},
        ValueCase{"hl & 0xff00 == 0x8000", true}, ValueCase{"pc >= 0x8000 && pc < 0x9000 || sp < 0x4000", true},
        ValueCase{"pc >= 0x9000 && pc < 0xA000 || sp < 0x4000", false},
        ValueCase{"pc >= 0x9000 && pc < 0xA000 || sp > 0x4000", true},
        ValueCase{"af' == 0xaaaa && bc2 == 0xbbbb", true}, ValueCase{"de' == 0xcccc && hl2 == 0xdddd", true},
        ValueCase{"i == 0x3f && r == 5", true}, ValueCase{"ix == 0x1111 && iy == 0x2222", true},
        ValueCase{"af == 0x3b41", true}, ValueCase{"f == 0x41 && c == 0x34 && e == 0x78 && l == 0", true},
        ValueCase{"0", false}, ValueCase{"4294967295 == 0xffffffff", true}));

// 0x3bz lexes as the number 0x3B and then the name z, left over.
TEST(ConditionValues, NumberEndsWhereItsDigitsEnd) {
    EXPECT_EQ(parse_condition("a==0x3bz").error().message(), "unexpected trailing input at token 3");
    EXPECT_TRUE(parse_condition("0x3b&0xff"));
}

struct ErrorCase {
    const char* text;
    const char* message;
};

class ConditionErrors : public testing::TestWithParam<ErrorCase> {};

TEST_P(ConditionErrors, AreReportedExactly) {
    auto c = parse_condition(GetParam().text);
    ASSERT_FALSE(c) << GetParam().text;
    EXPECT_EQ(c.error().message(), GetParam().message) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ConditionErrors,
    testing::Values(ErrorCase{"", "expected a value, found end of input"},
                    ErrorCase{"a ==", "expected a value, found end of input"},
                    ErrorCase{"a == )", "expected a value, found token RParen"},
                    ErrorCase{"&& a", "expected a value, found token And"},
                    ErrorCase{"a = 1", "unexpected character '='"}, ErrorCase{"a | b", "unexpected character '|'"},
                    ErrorCase{"$52 == a", "unexpected character '$'"}, ErrorCase{"nr [7]", "unexpected character '['"},
                    ErrorCase{"a # 1", "unexpected character '#'"}, ErrorCase{"0x", "malformed number at 0"},
                    ErrorCase{"a == 0x", "malformed number at 5"}, ErrorCase{"nr[]", "malformed number at 3"},
                    ErrorCase{"nr[$]", "malformed number at 3"},
                    ErrorCase{"4294967296", "number out of range: 4294967296"},
                    ErrorCase{"a == 0x100000000", "number out of range: 100000000"},
                    ErrorCase{"nr[7", "expected ']' after nr["}, ErrorCase{"NRRAW[0x7 ", "expected ']' after nrraw["},
                    ErrorCase{"q == 1", "unknown register/flag 'q'"}, ErrorCase{"IXH", "unknown register/flag 'ixh'"},
                    ErrorCase{"a & b", "expected a number after '&' mask"},
                    ErrorCase{"a &", "expected a number after '&' mask"},
                    ErrorCase{"(a == 1) || b", "expected RParen, found token Cmp(Eq)"},
                    ErrorCase{"(hl", "expected RParen, found end of input"},
                    ErrorCase{"!(a == 1", "expected RParen, found end of input"},
                    ErrorCase{"a b", "unexpected trailing input at token 1"},
                    ErrorCase{"!a==3", "unexpected trailing input at token 2"},
                    ErrorCase{"a & 1 & 2", "unexpected trailing input at token 3"},
                    ErrorCase{"a == 1)", "unexpected trailing input at token 3"},
                    ErrorCase{"(59 == a", "expected RParen, found token Cmp(Eq)"},
                    ErrorCase{"nr[1] nrraw[2]", "unexpected trailing input at token 1"},
                    ErrorCase{"a ! b", "unexpected trailing input at token 1"}));

TEST(ConditionEvaluation, AndAndOrShortCircuitLeftToRight) {
    KnownMachine m;
    ASSERT_TRUE(parse_condition("fs && (hl) == 1")->eval(m) == false);
    EXPECT_EQ(m.memory_reads, 0);
    ASSERT_TRUE(parse_condition("fz || (hl) == 1")->eval(m));
    EXPECT_EQ(m.memory_reads, 0);
    ASSERT_FALSE(parse_condition("fs || (hl) == 1")->eval(m));
    EXPECT_EQ(m.memory_reads, 1);
}

TEST(ConditionEvaluation, ReadsTheMachineAtEachHit) {
    KnownMachine m;
    const auto c = parse_condition("a==0x3b");
    EXPECT_TRUE(c->eval(m));
    m.regs[0] = 0x3C;
    EXPECT_FALSE(c->eval(m));
}

TEST(ConditionNames, RegisterAndFlagIds) {
    EXPECT_EQ(register_id("A"), 0);
    EXPECT_EQ(register_id("hl"), 11);
    EXPECT_EQ(register_id("PC"), 15);
    EXPECT_EQ(register_id("af'"), 18);
    EXPECT_EQ(register_id("HL2"), 21);
    EXPECT_EQ(register_id("ixl"), 0xFF);
    EXPECT_EQ(flag_id("fz"), 1);
    EXPECT_EQ(flag_id("FPV"), 3);
    EXPECT_EQ(flag_id("fc"), 5);
    EXPECT_EQ(flag_id("z"), 0xFF);
}

}  // namespace
