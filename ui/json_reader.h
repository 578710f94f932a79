// A strict JSON reader that keeps every object member in file order, duplicates included, with its position,
// so the settings decoder can reject repeated keys and name where a fault is.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

struct JsonValue {
    // Defined out of line: an inline default constructor would need the member pair complete inside its own
    // definition, which clang refuses.
    JsonValue();
    enum class Kind { Null, Boolean, Number, String, Array, Object };
    Kind kind = Kind::Null;
    bool boolean = false;
    std::string text;  // a string's value, or a number's literal as written
    std::vector<JsonValue> items;
    std::vector<std::pair<std::string, JsonValue>> members;
    size_t line = 1;
    size_t column = 1;
};

// One document, white space (space, tab, LF, CR) around it and nothing else; no comments, no trailing commas.
Result<JsonValue> parse_json(std::string_view text);
