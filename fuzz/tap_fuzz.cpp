// TAP files: the block reader, then the tape player's edges from the blocks it accepted.
#include "fuzz/fuzz_support.h"
#include "spectrum/tap_file.h"
#include "spectrum/tape_player.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto blocks = parse_tap(std::span<const uint8_t>(data, size));
    if (!blocks) return 0;
    TapePlayer player;
    if (!player.load_tap(*blocks, 3'500'000)) return 0;
    player.progress();
    player.remaining();
    return 0;
}
