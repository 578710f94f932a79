// Raw SD card images as the Next's slot opens them: the MBR, partition 0's boot sector, then block reads.
#include "fuzz/fuzz_support.h"
#include "sdcard/card_registers.h"
#include "sdcard/sd_card.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto path = scratch_file("card.img", std::span<const uint8_t>(data, size));
    auto card = SdCard::open(path, true);
    if (!card) return 0;
    card->status();
    // Each read answers a whole data packet, past the image's end too.
    const size_t packet = data_packet(std::array<uint8_t, kSectorSize>{}).size();
    for (uint32_t sector : {0u, 1u, 2048u})
        if (card->read_block(sector).size() != packet) fuzz_fail("a block read is not one data packet");
    return 0;
}
