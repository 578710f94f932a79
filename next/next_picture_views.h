// The debugger's views of the Next's picture: its layers, sprites, copper and overlays as the picture part and the
// record hold them. Owns nothing; the machine answers the chassis's view hooks through it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "machines/machine.h"
#include "next/next_bus.h"
#include "next/next_debug_hooks.h"
#include "next/next_video.h"

class NextPictureViews {
public:
    NextPictureViews(NextVideo& video, const SpectrumNextBus& bus, const NextDebugHooks& debug)
        : video_(video), bus_(bus), debug_(debug) {}
    NextPictureViews(const NextPictureViews&) = delete;
    NextPictureViews& operator=(const NextPictureViews&) = delete;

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
    NextVideo& video_;
    const SpectrumNextBus& bus_;
    const NextDebugHooks& debug_;
};
