// The five classic models as the facts that set them apart: bus record, ROM count, RAM, timing, clock, and
// which devices are fitted. The hardware they share is machines/classic_hardware.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "machines/bus_128k.h"
#include "machines/bus_48k.h"
#include "machines/savestate.h"
#include "machines/tape_deck.h"

struct Model16K {
    using Bus = SpectrumBus16K;
    static constexpr const char* kName = "ZX Spectrum 16K";
    static constexpr const char* kStateName = "16K";
    static constexpr uint8_t kMarker = kSavestateMarker16K;
    static constexpr VideoTiming kTiming = kTiming48K;
    static constexpr size_t kRomCount = 1;
    static constexpr size_t kRamSize = 0x4000;
    static constexpr bool kPaged = false;
    static constexpr bool kUlaPlus = false;
    static constexpr bool kPlus2A = false;  // 0x1FFD paging, four ROMs, the payload's +3 flag
    static constexpr bool kFdc = false;
    static constexpr bool kTapeDeck = false;  // the 16K only has the ROM trap's queue
    static constexpr TapeDeckModel kDeck = kTapeDeck48K;
    static constexpr uint32_t kClockHz = 3'500'000;
    static constexpr uint8_t kBasic48Rom = 0;
};

struct Model48K : Model16K {
    using Bus = SpectrumBus;
    static constexpr const char* kName = "ZX Spectrum 48K";
    static constexpr const char* kStateName = "48K";
    static constexpr uint8_t kMarker = kSavestateMarker48K;
    static constexpr size_t kRamSize = 0xC000;
    static constexpr bool kUlaPlus = true;
    static constexpr bool kTapeDeck = true;
};

struct Model128K {
    using Bus = Bus128K;
    static constexpr const char* kName = "ZX Spectrum 128K";
    static constexpr const char* kStateName = "128K";
    static constexpr uint8_t kMarker = kSavestateMarker128K;
    static constexpr VideoTiming kTiming = kTiming128K;
    static constexpr size_t kRomCount = 2;
    static constexpr size_t kRamSize = kRamBanks128K * kBankSize;
    static constexpr bool kPaged = true;
    static constexpr bool kUlaPlus = true;
    static constexpr bool kPlus2A = false;
    static constexpr bool kFdc = false;
    static constexpr bool kTapeDeck = true;
    static constexpr TapeDeckModel kDeck = kTapeDeck128K;
    static constexpr uint32_t kClockHz = kClock128K;
    static constexpr uint8_t kBasic48Rom = 1;  // the ROM image of 48K BASIC, where the tape trap lives
};

struct ModelPlus2A : Model128K {
    using Bus = BusPlus2A;
    static constexpr const char* kName = "ZX Spectrum +2A";
    static constexpr const char* kStateName = "+2A/+3";
    static constexpr uint8_t kMarker = kSavestateMarkerPlus2A;
    static constexpr VideoTiming kTiming = kTimingPlus2A;
    static constexpr size_t kRomCount = 4;
    static constexpr bool kPlus2A = true;
    static constexpr bool kUlaPlus = false;
    static constexpr uint8_t kBasic48Rom = 3;
};

struct ModelPlus3 : ModelPlus2A {
    static constexpr const char* kName = "ZX Spectrum +3";
    static constexpr uint8_t kMarker = kSavestateMarkerPlus3;
    static constexpr bool kFdc = true;
};
