#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "cli/capture_run.h"

namespace {

bool enter_down(const KeyMatrix& keys) { return (keys[6] & 0x01) == 0; }

std::set<uint32_t> enter_frames(uint32_t last, const std::function<KeyMatrix(uint32_t)>& keys_of) {
    std::set<uint32_t> frames;
    for (uint32_t f = 0; f <= last; ++f) {
        const KeyMatrix k = keys_of(f);
        if (enter_down(k)) frames.insert(f);
        for (size_t row = 0; row < 8; ++row) {
            const uint8_t expected = row == 6 && enter_down(k) ? 0xFE : 0xFF;
            EXPECT_EQ(k[row], expected) << "frame " << f << " row " << row;
        }
    }
    return frames;
}

TEST(CaptureKeys, ScriptHoldsEachKeyForEightFrames) {
    const auto script = parse_key_script("100:enter 100:y junk 5:left");
    for (uint32_t f = 0; f < 120; ++f) {
        const KeyMatrix k = capture_keys(f, script, 160, false, false);
        const bool held = f >= 100 && f <= 107;
        EXPECT_EQ(k[6], held ? 0xFE : 0xFF) << f;               // ENTER
        EXPECT_EQ(k[5], held ? 0xEF : 0xFF) << f;               // Y
        EXPECT_EQ(k[3], f >= 5 && f <= 12 ? 0xEF : 0xFF) << f;  // LEFT is the 5 key
        EXPECT_EQ(k[0], 0xFF) << f;
    }
}

TEST(CaptureKeys, EmptyScriptStillSilencesAutoKeys) {
    const std::optional<std::vector<KeyScriptEntry>> script = std::vector<KeyScriptEntry>{};
    EXPECT_TRUE(enter_frames(800, [&](uint32_t f) { return capture_keys(f, script, 160, false, true); }).empty());
}

TEST(CaptureKeys, AutoKeysTapEnterOnEvenThirds) {
    const std::set<uint32_t> plain{162, 163, 164, 168, 169, 170};
    EXPECT_EQ(enter_frames(900, [](uint32_t f) { return capture_keys(f, std::nullopt, 160, false, false); }), plain);

    std::set<uint32_t> with_select = plain;
    with_select.insert({762, 763, 764, 768, 769, 770});
    EXPECT_EQ(enter_frames(900, [](uint32_t f) { return capture_keys(f, std::nullopt, 160, false, true); }),
              with_select);

    EXPECT_TRUE(enter_frames(900, [](uint32_t f) { return capture_keys(f, std::nullopt, 160, true, true); }).empty())
        << "a program's boot has its own taps";
    EXPECT_TRUE(enter_frames(900, [](uint32_t f) { return capture_keys(f, std::nullopt, std::nullopt, false, true); })
                    .empty());
}

TEST(CaptureKeys, AutoKeysNearTheTopOfTheRangeDoNotWrap) {
    const uint32_t top = 0xFFFFFFFFu;
    EXPECT_TRUE(enter_down(capture_keys(top - 2, std::nullopt, top - 2, false, false)));  // (top - 2) / 3 is even
    EXPECT_FALSE(enter_down(capture_keys(0, std::nullopt, top - 2, false, true)));
    EXPECT_FALSE(enter_down(capture_keys(2, std::nullopt, top - 2, false, true)));
}

TEST(BootKeys, DefaultTapsDuringTheProgramBoot) {
    const std::set<uint32_t> expected{1100, 1104, 1105, 1106, 1110, 1111};
    EXPECT_EQ(enter_frames(kProgramBootFrames - 1, [](uint32_t b) { return boot_keys(b, kProgramBootEnterFrame); }),
              expected);
}

}  // namespace
