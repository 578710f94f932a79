// DSK and EDSK disk images: the reader and the checks every accepted image passes.
#include "fuzz/fuzz_support.h"
#include "spectrum/disk_image.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto disk = parse_disk_image(std::span<const uint8_t>(data, size));
    if (disk && !disk->validate()) fuzz_fail("the reader accepted a disk its own check refuses");
    return 0;
}
