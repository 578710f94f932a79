// The settings file: a decoded file must encode again and decode to the same settings.
#include "common/utf8.h"
#include "fuzz/fuzz_support.h"
#include "ui/config.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Config::load refuses a file that is not UTF-8 before decoding it.
    if (!is_valid_utf8(std::string_view(reinterpret_cast<const char*>(data), size))) return 0;
    auto config = config_from_json(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!config) return 0;
    auto text = config_to_json(*config);
    if (!text) fuzz_fail("accepted settings do not encode");
    auto again = config_from_json(*text);
    if (!again) fuzz_fail("written settings are refused");
    if (auto text2 = config_to_json(*again); !text2 || *text2 != *text) fuzz_fail("settings change on a round trip");
    return 0;
}
