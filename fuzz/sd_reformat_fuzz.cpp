// Reformatting an SD image in place over whatever it held: its first two bytes give the image's size past the
// smallest one, the rest its old contents. The formatted image must open with a valid partition 0.
#include <unistd.h>

#include "fuzz/fuzz_support.h"
#include "sdcard/image_reformat.h"
#include "sdcard/sd_card.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint64_t extra_sectors = uint64_t{data[0]} | uint64_t{data[1]} << 8;
    const auto path = scratch_file("card.img", std::span<const uint8_t>(data + 2, size - 2));
    std::filesystem::resize_file(path, kMinReformatBytes + extra_sectors * kSectorSize);
    bool started = false;
    if (!reformat_image(path, started)) return 0;
    auto card = SdCard::open(path, true);
    if (!card) fuzz_fail("a reformatted image does not open");
    if (!card->partition_valid) fuzz_fail("a reformatted image has no valid partition 0");
    return 0;
}
