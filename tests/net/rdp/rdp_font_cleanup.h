#pragma once

// The drawing library and fontconfig keep process-wide font caches; releasing them when the
// tests end lets the leak checker tell real leaks from those caches.

#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>

namespace rdptest {

struct FontCacheCleanup : ::testing::Environment {
    void TearDown() override {
        cairo_debug_reset_static_data();
        FcFini();
    }
};

inline ::testing::Environment* const kFontCacheCleanup =
    ::testing::AddGlobalTestEnvironment(new FontCacheCleanup);

} // namespace rdptest
