// The CPU's view of memory as eight 8 KiB slots, rebuilt whenever paging changes, so an access is an index and a
// load. Owns no memory: the pointers lead into the model's ROM and RAM, which must outlive the table and must not
// move while it is in use. The model rebuilds it after any change of paging or of its memory's buffers.
#pragma once

#include <array>
#include <cstdint>

struct PageTable {
    static constexpr unsigned kSlots = 8;
    static constexpr uint16_t kSlotSize = 0x2000;

    std::array<const uint8_t*, kSlots> read{};
    std::array<uint8_t*, kSlots> write{};  // null: writes to the slot are dropped (ROM, nothing connected)
    // The RAM bank of a slot whose writes the picture must see (its attribute area), or kNoScreen.
    std::array<int8_t, kSlots> screen_bank{-1, -1, -1, -1, -1, -1, -1, -1};
    static constexpr int8_t kNoScreen = -1;

    uint8_t peek(uint16_t a) const { return read[a >> 13][a & 0x1FFF]; }
    // The debugger's and the tape trap's write: RAM only, nothing logged.
    void poke(uint16_t a, uint8_t v) {
        if (uint8_t* page = write[a >> 13]) page[a & 0x1FFF] = v;
    }
    void map_rom(unsigned slot, const uint8_t* rom) {
        read[slot] = rom;
        write[slot] = nullptr;
        screen_bank[slot] = kNoScreen;
    }
    void map_ram(unsigned slot, uint8_t* ram, int8_t screen = kNoScreen) {
        read[slot] = ram;
        write[slot] = ram;
        screen_bank[slot] = screen;
    }
};

// 8 KiB that read as 0xFF, for slots with nothing behind them.
extern const std::array<uint8_t, PageTable::kSlotSize> kUnconnectedPage;
