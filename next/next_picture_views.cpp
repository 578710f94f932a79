#include "next/next_picture_views.h"

void NextPictureViews::recompose_frame() { video_.recompose(); }

std::string NextPictureViews::set_layer_visibility(const std::optional<std::string>& name, uint8_t mode) {
    return video_.set_layer_visibility(name, mode);
}

std::string NextPictureViews::overlays_report() const { return ::overlays_report(bus_, debug_.changes()); }

std::string NextPictureViews::sprites_report() const { return video_.sprites_report(); }

std::string NextPictureViews::copper_report() const { return video_.copper_report(); }

std::vector<uint8_t> NextPictureViews::sprite_attributes(uint8_t first, uint8_t count) const {
    return video_.sprite_attributes(first, count);
}

std::vector<uint8_t> NextPictureViews::sprite_patterns(uint8_t first, uint8_t count) const {
    return video_.sprite_patterns(first, count);
}

std::vector<uint8_t> NextPictureViews::sprite_palette() const { return video_.sprite_palette(); }

RgbImage NextPictureViews::sprite_pattern_image() const { return video_.sprite_pattern_image(); }

std::string NextPictureViews::sprite_patterns_json(uint64_t first, uint64_t last) const {
    return video_.sprite_patterns_json(first, last);
}

RgbImage NextPictureViews::screenshot(const std::optional<std::vector<std::string>>& layers) {
    return video_.screenshot(layers);
}

RgbImage NextPictureViews::bank_screenshot(uint8_t page) { return video_.bank_screenshot(page); }
