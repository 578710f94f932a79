// One disassembled instruction.
#pragma once

#include <cstdint>
#include <string>

struct DisasmLine {
    uint16_t address = 0;
    std::string text;
    uint8_t length = 1;  // 1 to 4 bytes
    std::string bytes;   // the instruction's bytes as hex text
    bool operator==(const DisasmLine&) const = default;
};
