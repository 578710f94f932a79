// Compressed SD images (zstd, gzip, zip; the first byte picks) unpacked under a memory cap.
#include "fuzz/fuzz_support.h"
#include "sdcard/sd_card.h"

namespace {
constexpr uint64_t kCap = uint64_t{64} << 20;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto [selector, rest] = select_first(data, size);
    static constexpr ImageKind kKinds[] = {ImageKind::Zstd, ImageKind::Gzip, ImageKind::Zip};
    const ImageKind kind = kKinds[selector % 3];
    const auto path = scratch_file("card.img.packed", rest);
    auto image = decompress_image(path, kind, kCap);
    if (!image) return 0;
    if (image->bytes.size() > kCap) fuzz_fail("an unpacked image passed its cap");
    if (image->sectors * kSectorSize > image->bytes.size()) fuzz_fail("more sectors than the image holds");
    partition_entry_valid(image->bytes, image->sectors);
    return 0;
}
