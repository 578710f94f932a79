// Symbol files, read into a table as the debugger does.
#include "debugger/symbol_table.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    SymbolTable table;
    const auto path = scratch_file("program.sym", std::span<const uint8_t>(data, size));
    if (!load_symbol_file(table, path)) return 0;
    for (const auto& [address, name] : table.names_by_address)
        if (!table.addresses_by_name.contains(name)) fuzz_fail("a symbol is missing from the name index");
    return 0;
}
