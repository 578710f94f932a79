#include "next/next_picture_views.h"

#include "next/next_hardware.h"

NextHardware& NextPictureViews::hw() { return static_cast<NextHardware&>(*this); }

const NextHardware& NextPictureViews::hw() const { return static_cast<const NextHardware&>(*this); }

void NextPictureViews::recompose_frame() { hw().video.recompose(); }

std::string NextPictureViews::set_layer_visibility(const std::optional<std::string>& name, uint8_t mode) {
    return hw().video.set_layer_visibility(name, mode);
}

std::string NextPictureViews::overlays_report() const { return ::overlays_report(hw().bus, hw().debug.changes()); }

std::string NextPictureViews::sprites_report() const { return hw().video.sprites_report(); }

std::string NextPictureViews::copper_report() const { return hw().video.copper_report(); }

std::vector<uint8_t> NextPictureViews::sprite_attributes(uint8_t first, uint8_t count) const {
    return hw().video.sprite_attributes(first, count);
}

std::vector<uint8_t> NextPictureViews::sprite_patterns(uint8_t first, uint8_t count) const {
    return hw().video.sprite_patterns(first, count);
}

std::vector<uint8_t> NextPictureViews::sprite_palette() const { return hw().video.sprite_palette(); }

RgbImage NextPictureViews::sprite_pattern_image() const { return hw().video.sprite_pattern_image(); }

std::string NextPictureViews::sprite_patterns_json(uint64_t first, uint64_t last) const {
    return hw().video.sprite_patterns_json(first, last);
}

RgbImage NextPictureViews::screenshot(const std::optional<std::vector<std::string>>& layers) {
    return hw().video.screenshot(layers);
}

RgbImage NextPictureViews::bank_screenshot(uint8_t page) { return hw().video.bank_screenshot(page); }
