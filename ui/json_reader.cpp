#include "ui/json_reader.h"

#include <cstdint>
#include <tuple>

JsonValue::JsonValue() = default;

namespace {

class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    Result<JsonValue> document() {
        skip_space();
        auto value = parse_value(0);
        if (!value) return value;
        skip_space();
        if (pos_ != text_.size()) return fault("unexpected characters after the document");
        return value;
    }

private:
    static constexpr int kMaxDepth = 256;  // deeper nesting is no settings file, and would exhaust the stack

    std::string_view text_;
    size_t pos_ = 0;
    size_t line_ = 1;
    size_t line_start_ = 0;

    Error fault(std::string_view what) const {
        return Error::make("{} at line {}, column {}", what, line_, pos_ - line_start_ + 1);
    }
    bool at_end() const { return pos_ >= text_.size(); }
    char peek() const { return at_end() ? '\0' : text_[pos_]; }

    void skip_space() {
        while (!at_end()) {
            const char c = text_[pos_];
            if (c == '\n') {
                ++pos_;
                ++line_;
                line_start_ = pos_;
            } else if (c == ' ' || c == '\t' || c == '\r') {
                ++pos_;
            } else {
                break;
            }
        }
    }

    Result<JsonValue> parse_value(int depth) {
        if (depth > kMaxDepth) return fault("nesting too deep");
        JsonValue v;
        v.line = line_;
        v.column = pos_ - line_start_ + 1;
        const char c = peek();
        if (c == '{') return parse_object(std::move(v), depth);
        if (c == '[') return parse_array(std::move(v), depth);
        if (c == '"') {
            auto s = parse_string();
            if (!s) return s.error();
            v.kind = JsonValue::Kind::String;
            v.text = std::move(*s);
            return v;
        }
        if (c == '-' || (c >= '0' && c <= '9')) return parse_number(std::move(v));
        for (auto [word, kind, flag] :
             {std::tuple{"true", JsonValue::Kind::Boolean, true}, std::tuple{"false", JsonValue::Kind::Boolean, false},
              std::tuple{"null", JsonValue::Kind::Null, false}}) {
            if (text_.substr(pos_).starts_with(word)) {
                pos_ += std::string_view(word).size();
                v.kind = kind;
                v.boolean = flag;
                return v;
            }
        }
        return fault(at_end() ? "unexpected end of the text" : "unexpected character");
    }

    Result<JsonValue> parse_object(JsonValue v, int depth) {
        v.kind = JsonValue::Kind::Object;
        ++pos_;
        skip_space();
        if (peek() == '}') {
            ++pos_;
            return v;
        }
        for (;;) {
            skip_space();
            if (peek() != '"') return fault("expected a key string");
            auto key = parse_string();
            if (!key) return key.error();
            skip_space();
            if (peek() != ':') return fault("expected ':'");
            ++pos_;
            skip_space();
            auto member = parse_value(depth + 1);
            if (!member) return member;
            v.members.emplace_back(std::move(*key), std::move(*member));
            skip_space();
            if (peek() == ',') {
                ++pos_;
                continue;
            }
            if (peek() == '}') {
                ++pos_;
                return v;
            }
            return fault("expected ',' or '}'");
        }
    }

    Result<JsonValue> parse_array(JsonValue v, int depth) {
        v.kind = JsonValue::Kind::Array;
        ++pos_;
        skip_space();
        if (peek() == ']') {
            ++pos_;
            return v;
        }
        for (;;) {
            skip_space();
            auto item = parse_value(depth + 1);
            if (!item) return item;
            v.items.push_back(std::move(*item));
            skip_space();
            if (peek() == ',') {
                ++pos_;
                continue;
            }
            if (peek() == ']') {
                ++pos_;
                return v;
            }
            return fault("expected ',' or ']'");
        }
    }

    static bool is_digit(char c) { return c >= '0' && c <= '9'; }

    Result<JsonValue> parse_number(JsonValue v) {
        const size_t start = pos_;
        if (peek() == '-') ++pos_;
        if (peek() == '0') {
            ++pos_;
        } else if (is_digit(peek())) {
            while (is_digit(peek())) ++pos_;
        } else {
            return fault("malformed number");
        }
        if (peek() == '.') {
            ++pos_;
            if (!is_digit(peek())) return fault("malformed number");
            while (is_digit(peek())) ++pos_;
        }
        if (peek() == 'e' || peek() == 'E') {
            ++pos_;
            if (peek() == '+' || peek() == '-') ++pos_;
            if (!is_digit(peek())) return fault("malformed number");
            while (is_digit(peek())) ++pos_;
        }
        v.kind = JsonValue::Kind::Number;
        v.text = std::string(text_.substr(start, pos_ - start));
        return v;
    }

    Result<uint32_t> hex4() {
        if (text_.size() - pos_ < 4) return fault("malformed \\u escape");
        uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = text_[pos_++];
            value <<= 4;
            if (c >= '0' && c <= '9')
                value |= c - '0';
            else if (c >= 'a' && c <= 'f')
                value |= c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                value |= c - 'A' + 10;
            else
                return fault("malformed \\u escape");
        }
        return value;
    }

    static void append_utf8(std::string& out, uint32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | cp >> 6);
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | cp >> 12);
            out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | cp >> 18);
            out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
            out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    Result<std::string> parse_string() {
        ++pos_;
        std::string out;
        for (;;) {
            if (at_end()) return fault("unterminated string");
            const char c = text_[pos_];
            if (c == '"') {
                ++pos_;
                return out;
            }
            if (static_cast<unsigned char>(c) < 0x20) return fault("control character in a string");
            if (c != '\\') {
                out += c;
                ++pos_;
                continue;
            }
            ++pos_;
            const char e = peek();
            ++pos_;
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    auto cp = hex4();
                    if (!cp) return cp.error();
                    uint32_t code = *cp;
                    if (code >= 0xDC00 && code <= 0xDFFF) return fault("lone low surrogate");
                    if (code >= 0xD800 && code <= 0xDBFF) {
                        if (!text_.substr(pos_).starts_with("\\u")) return fault("lone high surrogate");
                        pos_ += 2;
                        auto low = hex4();
                        if (!low) return low.error();
                        if (*low < 0xDC00 || *low > 0xDFFF) return fault("lone high surrogate");
                        code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
                    }
                    append_utf8(out, code);
                    break;
                }
                default: --pos_; return fault("unknown escape");
            }
        }
    }
};

}  // namespace

Result<JsonValue> parse_json(std::string_view text) { return Reader(text).document(); }
