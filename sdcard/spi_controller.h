// The Next's SD card slots as its SPI ports see them: the chip-select byte, two optional cards and the
// exchange counters. The cards themselves (sd_card.h) hold their images and command state.
#pragma once

#include <cstdint>
#include <optional>

#include "sdcard/sd_card.h"

struct SpiController {
    uint8_t cs = 0xFF;
    std::optional<SdCard> sd0;
    std::optional<SdCard> sd1;
    uint32_t transfers = 0;
    uint32_t cs_writes = 0;

    // Bit 0 clear picks slot 0, else bit 1 clear picks slot 1; nothing selected, or an empty slot, gives 0xFF.
    uint8_t transfer(uint8_t byte);
    // A chip-select write; a card whose select line rises drops what it was doing.
    void set_chip_select(uint8_t value);
    std::optional<SdCard>& slot(uint8_t n) { return n == 0 ? sd0 : sd1; }
    const std::optional<SdCard>& slot(uint8_t n) const { return n == 0 ? sd0 : sd1; }
    // After a state restore: each restored card takes over the live card's image in the same slot.
    static void adopt_live_cards(SpiController& restored, SpiController& live);
};

template <class V>
void visit_fields(V& v, SpiController& r) {
    v("cs", r.cs);
    v("sd0", r.sd0);
    v("sd1", r.sd1);
    v("transfers", r.transfers);
    v("cs_writes", r.cs_writes);
}
