// The debugger's views of the Next's picture: its layers, sprites, copper and overlays as the picture part and the
// record hold them. Owns nothing, not even a reference: an empty base of the machine, reaching them through it, so
// the record keeps its place in the machine (the picture code's speed depends on where its arrays fall).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "machines/machine.h"

class NextHardware;

class NextPictureViews {
public:
    void recompose_frame();
    std::string set_layer_visibility(const std::optional<std::string>& name, uint8_t mode);
    std::string overlays_report() const;
    std::string sprites_report() const;
    std::string copper_report() const;
    std::vector<uint8_t> sprite_attributes(uint8_t first, uint8_t count) const;
    std::vector<uint8_t> sprite_patterns(uint8_t first, uint8_t count) const;
    std::vector<uint8_t> sprite_palette() const;
    RgbImage sprite_pattern_image() const;
    std::string sprite_patterns_json(uint64_t first, uint64_t last) const;
    RgbImage screenshot(const std::optional<std::vector<std::string>>& layers);
    RgbImage bank_screenshot(uint8_t page);

private:
    NextHardware& hw();
    const NextHardware& hw() const;
};
