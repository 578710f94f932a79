#include <gtest/gtest.h>

#include <cstdlib>

// Every Cpu in this binary runs on the spy core; binding tests that need another library bind it themselves.
int main(int argc, char** argv) {
    setenv("OL_Z80_DYLIB", SPY_CORE_PATH, 1);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
