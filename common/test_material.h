// For tests that read the real material of the shared folder (ROMs, corpora, the OpenSE ROM package): without
// it they skip, unless the build requires it (KORVALE_REQUIRE_SHARED, on in CI), when they fail as well.
#pragma once

#include <gtest/gtest.h>

#include <source_location>
#include <string>

#ifndef KORVALE_REQUIRE_SHARED
#error "link the test_material target, which says whether missing shared material fails the tests"
#endif

namespace korvale_test {

constexpr bool shared_material_required() { return KORVALE_REQUIRE_SHARED != 0; }

// The text for the skip of a test whose material is missing; when the material is required, the test is also
// failed at the caller's line, so the skip cannot pass unnoticed. The failure is fatal so that a fixture's SetUp
// that skips keeps the test body from running on what it could not set up.
inline std::string missing_material(const std::string& what,
                                    std::source_location where = std::source_location::current()) {
    if (shared_material_required())
        GTEST_FAIL_AT(where.file_name(), static_cast<int>(where.line())) << "required test material: " << what;
    return what;
}

}  // namespace korvale_test
