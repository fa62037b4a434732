// One application for the whole test program, on Qt's offscreen platform.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/gui/application.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Listing the tests (ctest does it to find them, without the test environment) needs no display.
    if (::testing::GTEST_FLAG(list_tests)) {
        return RUN_ALL_TESTS();
    }
    qelp::Application app(argc, argv);
    return RUN_ALL_TESTS();
}
