// The Next's SD card slots as its SPI ports see them: the chip-select byte, two optional cards and the
// exchange counters. The cards' images and command protocol are not built yet: a slot is always empty, so
// every exchange answers 0xFF, as an empty slot does on the real machine.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

struct SdCard {
    std::optional<std::filesystem::path> path;  // not saved
    uint32_t sectors_read = 0;
    uint32_t sectors_written = 0;
    bool read_only = false;
    bool partition_valid = false;  // not saved
    std::optional<uint8_t> last_command;
};

template <class V>
void visit_fields(V& v, SdCard& r) {
    v("sectors_read", r.sectors_read);
    v("sectors_written", r.sectors_written);
    v("read_only", r.read_only);
}

struct SpiController {
    uint8_t cs = 0xFF;
    std::optional<SdCard> sd0;
    std::optional<SdCard> sd1;
    uint32_t transfers = 0;
    uint32_t cs_writes = 0;

    // Bit 0 clear picks slot 0, else bit 1 clear picks slot 1; nothing selected, or an empty slot, gives 0xFF.
    uint8_t transfer(uint8_t) {
        ++transfers;
        return 0xFF;
    }
};

template <class V>
void visit_fields(V& v, SpiController& r) {
    v("cs", r.cs);
    v("sd0", r.sd0);
    v("sd1", r.sd1);
    v("transfers", r.transfers);
    v("cs_writes", r.cs_writes);
}
