/*
 * Compiles a breakpoint condition into a tree and evaluates that tree against a machine.
 * parse_condition runs Lexer over the whole text, then Parser over the tokens, and the first error
 * from either ends the work. Parser descends one method per precedence level, from || through &&
 * and comparison to the & mask, and builds Condition nodes whose leaves are ConditionValue trees.
 * The eval methods walk the result and read the machine through ConditionSource only. Names become
 * numeric ids while parsing, through register_id and flag_id, so evaluation does no string work.
 */
#include "debugger/condition.h"

#include <array>
#include <optional>
#include <utility>
#include <vector>

namespace {

// One lexical unit. Only the fields its kind uses carry meaning; the factories leave the others at
// their defaults.
struct Token {
    enum class Kind : uint8_t { Num, Ident, NextReg, NextRegRaw, LParen, RParen, And, Or, Not, Amp, Cmp };
    Kind kind;
    uint32_t number = 0;  // Num, NextReg, NextRegRaw
    std::string text;     // Ident
    CompareOp op = CompareOp::Eq;

    static Token of(Kind kind, uint32_t number = 0) { return Token{kind, number, {}, CompareOp::Eq}; }
    static Token cmp(CompareOp op) { return Token{Kind::Cmp, 0, {}, op}; }
};

// Indexed by the numeric value of CompareOp, so the order must follow that enum.
constexpr std::array<const char*, 6> kCompareNames = {"Eq", "Ne", "Lt", "Le", "Gt", "Ge"};

// Gives the token's form in parser error texts, for example Num(59) for 0x3b, since numbers are
// shown in decimal.
std::string describe(const Token& t) {
    switch (t.kind) {
        case Token::Kind::Num: return fmt::format("Num({})", t.number);
        case Token::Kind::Ident: return fmt::format("Ident(\"{}\")", t.text);
        case Token::Kind::NextReg: return fmt::format("NextReg({})", t.number);
        case Token::Kind::NextRegRaw: return fmt::format("NextRegRaw({})", t.number);
        case Token::Kind::LParen: return "LParen";
        case Token::Kind::RParen: return "RParen";
        case Token::Kind::And: return "And";
        case Token::Kind::Or: return "Or";
        case Token::Kind::Not: return "Not";
        case Token::Kind::Amp: return "Amp";
        case Token::Kind::Cmp: return fmt::format("Cmp({})", kCompareNames[static_cast<size_t>(t.op)]);
    }
    return {};
}

// A token that may be missing: the end of the input is where a value or a bracket was needed.
std::string describe(const Token* t) { return t ? fmt::format("token {}", describe(*t)) : "end of input"; }

bool is_digit_of(char c, unsigned base) {
    if (c >= '0' && c <= '9') return true;
    return base == 16 && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
}

// The apostrophe counts as a letter so that af' and its like come out as one name.
bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '\''; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

class Lexer {
public:
    explicit Lexer(std::string_view text) : s_(text) {}

    Result<std::vector<Token>> run() {
        std::vector<Token> tokens;
        while (i_ < s_.size()) {
            const char c = s_[i_];
            if (c == ' ' || c == '\t') {
                ++i_;
            } else if (c >= '0' && c <= '9') {
                // Only 0x or 0X marks hexadecimal here; the $ form is accepted just inside nr[...]
                // and nrraw[...].
                auto n = number(c == '0' && i_ + 1 < s_.size() && (s_[i_ + 1] == 'x' || s_[i_ + 1] == 'X') ? 2 : 0);
                if (!n) return n.error();
                tokens.push_back(Token::of(Token::Kind::Num, *n));
            } else if (is_name_start(c)) {
                auto t = name();
                if (!t) return t.error();
                tokens.push_back(std::move(*t));
            } else if (auto t = symbol()) {
                tokens.push_back(*t);
            } else {
                return Error::make("unexpected character '{}'", c);
            }
        }
        return tokens;
    }

private:
    bool next_is(char c) const { return i_ + 1 < s_.size() && s_[i_ + 1] == c; }

    // Consumes one or two characters, trying the longer operator first so that <= is not split
    // into < and =. A lone | or = matches nothing and leaves the position alone, so run() can
    // report that character.
    std::optional<Token> symbol() {
        const char c = s_[i_];
        const auto two = [&](Token t) {
            i_ += 2;
            return t;
        };
        const auto one = [&](Token t) {
            i_ += 1;
            return t;
        };
        switch (c) {
            case '!': return next_is('=') ? two(Token::cmp(CompareOp::Ne)) : one(Token::of(Token::Kind::Not));
            case '&': return next_is('&') ? two(Token::of(Token::Kind::And)) : one(Token::of(Token::Kind::Amp));
            // The explicit optional gives both arms a common type, as nullopt does not convert to
            // Token.
            case '|': return next_is('|') ? std::optional(two(Token::of(Token::Kind::Or))) : std::nullopt;
            case '=': return next_is('=') ? std::optional(two(Token::cmp(CompareOp::Eq))) : std::nullopt;
            case '<': return next_is('=') ? two(Token::cmp(CompareOp::Le)) : one(Token::cmp(CompareOp::Lt));
            case '>': return next_is('=') ? two(Token::cmp(CompareOp::Ge)) : one(Token::cmp(CompareOp::Gt));
            case '(': return one(Token::of(Token::Kind::LParen));
            case ')': return one(Token::of(Token::Kind::RParen));
            default: return std::nullopt;
        }
    }

    // A number after a prefix of prefix_length characters (hexadecimal when there is one).
    Result<uint32_t> number(size_t prefix_length) {
        const size_t start = i_;
        const unsigned base = prefix_length ? 16 : 10;
        i_ += prefix_length;
        const size_t digits = i_;
        uint64_t value = 0;
        bool overflow = false;
        // Stops at the first character that is not a digit in this base, so 12ab yields the number
        // 12 and then the name ab, which the parser rejects as trailing input.
        for (; i_ < s_.size() && is_digit_of(s_[i_], base); ++i_) {
            const char c = s_[i_];
            const unsigned d = c <= '9' ? unsigned(c - '0') : unsigned(lower(c) - 'a' + 10);
            value = value * base + d;
            // Tested after each digit, while the 64-bit sum still has room: 4294967296 trips it on
            // its last digit. The flag remembers the overflow because value restarts from 0.
            if (value > 0xFFFFFFFFu) {
                overflow = true;
                value = 0;  // keeps the sum small; the digits are reported as typed
            }
        }
        // A prefix with no digits after it, such as 0x alone, ends here, and the position reported
        // is that of the prefix.
        if (i_ == digits) return Error::make("malformed number at {}", start);
        if (overflow) return Error::make("number out of range: {}", s_.substr(digits, i_ - digits));
        return static_cast<uint32_t>(value);
    }

    Result<Token> name() {
        std::string text;
        for (; i_ < s_.size() && is_name_char(s_[i_]); ++i_) text += lower(s_[i_]);
        // nr and nrraw are special only with [ directly after them; otherwise they become plain
        // identifiers, which the parser looks up like any other name.
        if ((text != "nr" && text != "nrraw") || i_ >= s_.size() || s_[i_] != '[') {
            return Token{Token::Kind::Ident, 0, std::move(text), CompareOp::Eq};
        }
        ++i_;
        size_t prefix = 0;
        if (i_ < s_.size() && s_[i_] == '$') prefix = 1;
        if (i_ + 1 < s_.size() && s_[i_] == '0' && (s_[i_ + 1] == 'x' || s_[i_ + 1] == 'X')) prefix = 2;
        // No blanks are skipped between the brackets, so nr[ 7] fails as a malformed number while
        // nr[7], nr[$07] and nr[0x07] give the same token.
        auto n = number(prefix);
        if (!n) return n.error();
        if (i_ >= s_.size() || s_[i_] != ']') return Error::make("expected ']' after {}[", text);
        ++i_;
        // Only the low eight bits select the register: nr[0x107] reads the same one as nr[7].
        return Token::of(text == "nr" ? Token::Kind::NextReg : Token::Kind::NextRegRaw, *n & 0xFF);
    }

    std::string_view s_;
    size_t i_ = 0;
};

// Recursive descent over a token vector it only refers to, so the vector must outlive it. i_ is
// the next unread token, and each method leaves it just past what it accepted.
class Parser {
public:
    explicit Parser(const std::vector<Token>& tokens) : t_(tokens) {}

    Result<Condition> run() {
        auto c = condition();
        if (!c) return c;
        // Catches input that is complete too early: a==1 b stops at token 3, counting from 0.
        // Comparisons do not chain, so a==1==1 also ends here.
        if (i_ < t_.size()) return Error::make("unexpected trailing input at token {}", i_);
        return c;
    }

private:
    const Token* peek() const { return i_ < t_.size() ? &t_[i_] : nullptr; }
    bool take(Token::Kind kind) {
        if (i_ >= t_.size() || t_[i_].kind != kind) return false;
        ++i_;
        return true;
    }

    static Condition join(Condition::Kind kind, Condition a, Condition b) {
        Condition c;
        c.kind = kind;
        c.first = std::make_unique<Condition>(std::move(a));
        c.second = std::make_unique<Condition>(std::move(b));
        return c;
    }

    // Loops rather than recursing on the right, so a||b||c becomes Or(Or(a,b),c). Since the
    // operands come from conjunction(), a||b&&c groups as a||(b&&c).
    Result<Condition> condition() {
        auto left = conjunction();
        while (left && take(Token::Kind::Or)) {
            auto right = conjunction();
            if (!right) return right;
            left = join(Condition::Kind::Or, std::move(*left), std::move(*right));
        }
        return left;
    }

    Result<Condition> conjunction() {
        auto left = unary();
        while (left && take(Token::Kind::And)) {
            auto right = unary();
            if (!right) return right;
            left = join(Condition::Kind::And, std::move(*left), std::move(*right));
        }
        return left;
    }

    Result<Condition> unary() {
        Condition c;
        if (take(Token::Kind::Not)) {
            c.kind = Condition::Kind::Not;
            // Right after ! a bracket groups a whole condition instead of meaning a memory read,
            // so !(hl) negates the test of register hl, not of the byte it points to.
            if (take(Token::Kind::LParen)) {
                auto inner = condition();
                if (!inner) return inner;
                if (!take(Token::Kind::RParen)) return Error::make("expected RParen, found {}", describe(peek()));
                c.first = std::make_unique<Condition>(std::move(*inner));
                return c;
            }
            // Without a bracket, ! covers a single value and no comparison: !a==1 leaves ==
            // unread, and run() rejects it. The negated comparison is written !(a==1).
            auto v = value();
            if (!v) return v.error();
            Condition truthy;
            truthy.left = std::move(*v);
            c.first = std::make_unique<Condition>(std::move(truthy));
            return c;
        }
        auto left = value();
        if (!left) return left.error();
        c.left = std::move(*left);
        // A value with no comparison after it keeps the default kind, Truthy, and holds when it is
        // not zero.
        if (const Token* t = peek(); t && t->kind == Token::Kind::Cmp) {
            ++i_;
            auto right = value();
            if (!right) return right.error();
            c.kind = Condition::Kind::Compare;
            c.op = t->op;
            c.right = std::move(*right);
        }
        return c;
    }

    // The mask binds tighter than a comparison, unlike in C: f&0x40!=0 means (f&0x40)!=0. It must
    // be a literal number, and one value takes at most one.
    Result<ConditionValue> value() {
        auto v = primary();
        if (!v || !take(Token::Kind::Amp)) return v;
        const Token* mask = peek();
        if (!mask || mask->kind != Token::Kind::Num) return Error("expected a number after '&' mask");
        ++i_;
        ConditionValue masked{ConditionValue::Kind::Mask, mask->number,
                              std::make_unique<ConditionValue>(std::move(*v))};
        return masked;
    }

    Result<ConditionValue> primary() {
        const Token* t = peek();
        if (!t) return Error::make("expected a value, found {}", describe(t));
        ++i_;
        switch (t->kind) {
            case Token::Kind::Num: return ConditionValue::leaf(ConditionValue::Kind::Const, t->number);
            case Token::Kind::NextReg: return ConditionValue::leaf(ConditionValue::Kind::NextReg, t->number);
            case Token::Kind::NextRegRaw: return ConditionValue::leaf(ConditionValue::Kind::NextRegRaw, t->number);
            case Token::Kind::Ident: {
                // Registers are tried first, but the two tables share no name, so the order does
                // not affect the result.
                if (const uint8_t r = register_id(t->text); r != 0xFF)
                    return ConditionValue::leaf(ConditionValue::Kind::Reg, r);
                if (const uint8_t f = flag_id(t->text); f != 0xFF)
                    return ConditionValue::leaf(ConditionValue::Kind::Flag, f);
                return Error::make("unknown register/flag '{}'", t->text);
            }
            // Outside a negation, brackets mean the byte at the address inside, so (hl) is a
            // memory read. They hold a value, not a condition, and can nest: ((hl)) uses the byte
            // at hl as the next address.
            case Token::Kind::LParen: {
                auto address = value();
                if (!address) return address;
                if (!take(Token::Kind::RParen)) return Error::make("expected RParen, found {}", describe(peek()));
                return ConditionValue{ConditionValue::Kind::Mem, 0,
                                      std::make_unique<ConditionValue>(std::move(*address))};
            }
            default: return Error::make("expected a value, found {}", describe(t));
        }
    }

    const std::vector<Token>& t_;
    size_t i_ = 0;
};

// Both sides are unsigned 32-bit numbers, so a byte of 0xFF compares as 255, never as -1.
bool compare(uint32_t a, CompareOp op, uint32_t b) {
    switch (op) {
        case CompareOp::Eq: return a == b;
        case CompareOp::Ne: return a != b;
        case CompareOp::Lt: return a < b;
        case CompareOp::Le: return a <= b;
        case CompareOp::Gt: return a > b;
        case CompareOp::Ge: return a >= b;
    }
    return false;
}

}  // namespace

uint32_t ConditionValue::eval(ConditionSource& machine) const {
    switch (kind) {
        case Kind::Const: return number;
        case Kind::Reg: return machine.read_register(static_cast<uint8_t>(number));
        case Kind::Flag: return machine.read_flag(static_cast<uint8_t>(number)) ? 1 : 0;
        // The address is cut to 16 bits, so (0x14000) reads 0x4000. The result is one byte, even
        // when the address came from a register pair.
        case Kind::Mem: return machine.read_byte(static_cast<uint16_t>(inner->eval(machine)));
        case Kind::NextReg: return machine.read_nextreg(static_cast<uint8_t>(number));
        case Kind::NextRegRaw: return machine.read_nextreg_raw(static_cast<uint8_t>(number));
        case Kind::Mask: return inner->eval(machine) & number;
    }
    return 0;
}

bool Condition::eval(ConditionSource& machine) const {
    switch (kind) {
        case Kind::Truthy: return left.eval(machine) != 0;
        case Kind::Compare: return compare(left.eval(machine), op, right.eval(machine));
        // The second side is evaluated, and its machine reads made, only when the first has not
        // already settled the answer; the same holds for Or.
        case Kind::And: return first->eval(machine) && second->eval(machine);
        case Kind::Or: return first->eval(machine) || second->eval(machine);
        case Kind::Not: return !first->eval(machine);
    }
    return false;
}

Result<Condition> parse_condition(std::string_view text) {
    auto tokens = Lexer(text).run();
    if (!tokens) return tokens.error();
    // The token vector stays alive in this function for the whole parse, and the finished tree
    // keeps no reference to it or to the text.
    return Parser(*tokens).run();
}

// The ids are a contract with ConditionSource::read_register. Spellings such as af' and af2 share
// an id, and case is ignored here too, for callers that do not come through Lexer.
uint8_t register_id(std::string_view name) {
    static constexpr std::pair<std::string_view, uint8_t> kNames[] = {
        {"a", 0},    {"f", 1},    {"b", 2},    {"c", 3},    {"d", 4},    {"e", 5},    {"h", 6},
        {"l", 7},    {"af", 8},   {"bc", 9},   {"de", 10},  {"hl", 11},  {"ix", 12},  {"iy", 13},
        {"sp", 14},  {"pc", 15},  {"i", 16},   {"r", 17},   {"af'", 18}, {"af2", 18}, {"bc'", 19},
        {"bc2", 19}, {"de'", 20}, {"de2", 20}, {"hl'", 21}, {"hl2", 21}};
    std::string lowered;
    for (const char c : name) lowered += lower(c);
    for (const auto& [n, id] : kNames) {
        if (n == lowered) return id;
    }
    return 0xFF;
}

// Works like register_id, with ids for ConditionSource::read_flag; fp and fpv name the same flag.
// The two id ranges overlap, so an id means something only together with its value kind.
uint8_t flag_id(std::string_view name) {
    static constexpr std::pair<std::string_view, uint8_t> kNames[] = {{"fs", 0},  {"fz", 1}, {"fh", 2}, {"fp", 3},
                                                                      {"fpv", 3}, {"fn", 4}, {"fc", 5}};
    std::string lowered;
    for (const char c : name) lowered += lower(c);
    for (const auto& [n, id] : kNames) {
        if (n == lowered) return id;
    }
    return 0xFF;
}
