#include "spectrum/ula.h"

#include "common/result.h"

namespace {

constexpr size_t kAttributesOffset = 0x1800;
constexpr size_t kScreenBytes = 6912;
constexpr uint16_t kFirstPaperLine = 64;
constexpr uint8_t kGroupPalette = 0;
constexpr uint8_t kGroupMode = 1;

}  // namespace

void Ula::reset() {
    hc = 0;
    vc = 0;
    frame = 0;
    frame_complete = false;
    last_advance_from = 0;
}

uint8_t UlaPort::read_keyboard(uint16_t port, ClassicInterface mode, const KempstonState& joystick) const {
    const uint8_t select = static_cast<uint8_t>(port >> 8);  // a row answers while its line is low
    uint8_t v = 0x1F;
    for (size_t n = 0; n < rows.size(); ++n) {
        if (!(select & (1u << n))) v &= rows[n];
    }
    v = (v & 0x1F) | 0xA0 | (ear_in ? 0x40 : 0);
    if (mode == ClassicInterface::None) return v;
    const JoystickKeyMasks m = joystick_key_masks(mode, joystick);
    const uint8_t row3 = select & 0x08 ? 0x1F : m.row3;
    const uint8_t row4 = select & 0x10 ? 0x1F : m.row4;
    return v & ((row3 & row4) | 0xE0);
}

void UlaPort::write_fe(uint8_t value, uint32_t frame_ts) {
    const uint8_t colour = value & 7;
    if (colour != border) {
        border_events.push_back({frame_ts, colour});
        border = colour;
    }
    mic = value & 0x08;
    ear_out = value & 0x10;
}

void UlaPort::start_frame() {
    border_events.clear();  // keeps the capacity, so a running machine stops allocating
    border_events.push_back({0, border});
    attr_writes.clear();
}

void UlaPort::reset() {
    border = 0;
    mic = false;
    ear_out = false;
    ear_in = false;
    rows.fill(0xFF);
    border_events.clear();
    attr_writes.clear();
}

uint8_t UlaPlus::read() const {
    switch (select >> 6) {
        case kGroupPalette: return palette[select & 0x3F];
        case kGroupMode: return enabled ? 1 : 0;
        default: return 0xFF;
    }
}

void UlaPlus::write_data(uint8_t value) {
    switch (select >> 6) {
        case kGroupPalette: palette[select & 0x3F] = value; break;
        case kGroupMode: enabled = value & 1; break;
        default: break;
    }
}

uint8_t floating_bus(const Ula& ula, std::span<const uint8_t> screen) {
    if (screen.size() < kScreenBytes) fatal("floating bus: screen of {} bytes, {} needed", screen.size(), kScreenBytes);
    const int y = ula.vc - kFirstPaperLine;
    if (y < 0 || y > 191 || ula.hc > 255) return 0xFF;
    const size_t column = ula.hc / 8;
    // Each 8 pixel clocks the ULA fetches bitmap in the first four, attribute in the last four.
    if (ula.hc & 4) return screen[kAttributesOffset + (y / 8) * 32 + column];
    return screen[(y & 7) * 256 + ((y / 8) & 7) * 32 + (y / 64) * 2048 + column];
}
