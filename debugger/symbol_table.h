// A machine's labels, both ways, filled from assembler label lists (name, tab, hex address per line).
// Loading only adds and replaces; a fresh table comes only with a fresh machine.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "common/result.h"

struct SymbolTable {
    std::map<uint16_t, std::string> names_by_address;
    std::map<std::string, uint16_t> addresses_by_name;

    const std::string* name_at(uint16_t address) const {
        const auto it = names_by_address.find(address);
        return it == names_by_address.end() ? nullptr : &it->second;
    }
    std::optional<uint16_t> address_of(const std::string& name) const {
        const auto it = addresses_by_name.find(name);
        return it == addresses_by_name.end() ? std::nullopt : std::optional<uint16_t>(it->second);
    }
};

// Stops at the first bad address; the lines before it stay loaded. A file that cannot be read whole as
// UTF-8 (or is over 64 MiB) changes nothing.
Result<void> load_symbol_file(SymbolTable& table, const std::filesystem::path& path);
