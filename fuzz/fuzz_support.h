// What the fuzz targets share: machines made once (with the shared ROMs when present, blank ones otherwise),
// scratch files for the readers that take a path, and the rule that a refused input leaves a machine as it was.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "machines/machine.h"

// Quiets the log and makes the scratch folder; every target calls it once before anything else.
void fuzz_init();

std::unique_ptr<Machine> make_fuzz_machine(MachineKind kind);

// The bytes as a file of that name in this process's scratch folder, replaced on each call.
std::filesystem::path scratch_file(std::string_view name, std::span<const uint8_t> bytes);
std::filesystem::path scratch_dir();

// Stops the run (so libFuzzer keeps the input) when a rule the program relies on is broken.
[[noreturn]] void fuzz_fail(std::string_view what);

// A machine with its start state kept raw, put back before each input.
struct FuzzMachine {
    std::unique_ptr<Machine> machine;
    std::vector<uint8_t> start;
    bool dirty = true;  // may differ from start; a checked refusal proves it does not

    explicit FuzzMachine(MachineKind kind);
    void restore();
    // A refused input must leave the whole machine as it was.
    void check_unchanged(const Result<void>& outcome, std::string_view what);
};

// Made in LLVMFuzzerInitialize, so that setting up is not counted against the first input.
inline std::vector<std::unique_ptr<FuzzMachine>> g_machines;
inline void add_machines(std::initializer_list<MachineKind> kinds) {
    for (MachineKind kind : kinds) g_machines.push_back(std::make_unique<FuzzMachine>(kind));
}

// The input split into a selector byte and the rest.
struct Selected {
    uint8_t selector = 0;
    std::span<const uint8_t> rest;
};
inline Selected select_first(const uint8_t* data, size_t size) {
    if (size == 0) return {};
    return {data[0], std::span<const uint8_t>(data + 1, size - 1)};
}
