// Screens, monitors and metrics against two offscreen screens: A (1024 x 768, primary) and B
// (800 x 600, with a 40-character name) to its right, both with their top edges at Qt's y = 0.

#include <gtest/gtest.h>

#include <cstring>

#include "sys/winlayer/ns_win_window.h"
#include "sys/winlayer/screens.h"
#include "sys/winlayer/win_api.h"
#include "tests/sys/winlayer/qt_app.h"

namespace {

NSScreen* screenA() {
    return NSScreen::screens().at(0);
}
NSScreen* screenB() {
    return NSScreen::screens().at(1);
}

} // namespace

TEST(Screens, FramesAreFlippedToThePrimaryScreensLowerLeft) {
    auto screens = NSScreen::screens();
    ASSERT_EQ(screens.size(), 2u);
    EXPECT_EQ(screenA()->frame(), (NSRect{0, 0, 1024, 768}));
    EXPECT_EQ(screenB()->frame(), (NSRect{1024, 168, 800, 600}));
    EXPECT_TRUE(screenA()->isMainDisplay());
    EXPECT_FALSE(screenB()->isMainDisplay());
    EXPECT_NE(screenA()->displayID(), screenB()->displayID());
    EXPECT_EQ(NSScreen::screenWithDisplayID(screenB()->displayID()), screenB());
    EXPECT_TRUE(NSScreen::isValidDisplayID(screenA()->displayID()));
    EXPECT_FALSE(NSScreen::isValidDisplayID(0));
    EXPECT_TRUE(screenA()->isSameDisplay(NSScreen::mainScreen()));
    EXPECT_FALSE(screenA()->isSameDisplay(nullptr));
    EXPECT_EQ(GetSystemMetrics(SM_CMONITORS), 2);
    EXPECT_EQ(GetSystemMetrics(1), 0);
    EXPECT_GT(GetSystemMetrics(SM_CXVSCROLL), 0);
}

TEST(Screens, PointAndRectangleLookup) {
    struct PointCase {
        NSPoint p;
        int screen; // 0 none, 1 A, 2 B
    };
    const PointCase points[] = {
        {{0, 0}, 1},      {{1023.5f, 100}, 1}, {{1024, 100}, 0}, // the right edge is outside
        {{1024, 200}, 2}, {{500, 768}, 0},     {{1823, 767}, 2}, {{-1, 10}, 0},
    };
    for (const PointCase& c : points) {
        SCOPED_TRACE(testing::Message() << c.p.x << "," << c.p.y);
        NSScreen* expected = c.screen == 1 ? screenA() : c.screen == 2 ? screenB() : nullptr;
        EXPECT_EQ(NSScreen::screenFromPoint(c.p), expected);
    }
    struct RectCase {
        NSRect r;
        int screen;
    };
    const RectCase rects[] = {
        {{10, 10, 100, 100}, 1},   {{984, 200, 100, 100}, 2}, // 60 % on B
        {{974, 200, 100, 100}, 1},                            // half and half: the first screen it touches
        {{1000, 100, 100, 50}, 1},                            // below B's lower edge on the right half
        {{-500, -500, 10, 10}, 0},
    };
    for (const RectCase& c : rects) {
        SCOPED_TRACE(testing::Message() << c.r.x << "," << c.r.y);
        NSScreen* expected = c.screen == 1 ? screenA() : c.screen == 2 ? screenB() : nullptr;
        EXPECT_EQ(NSScreen::screenFromRect(c.r), expected);
    }
}

TEST(Screens, MonitorFromPointAndRectWithTheirFallbacks) {
    auto mon = [](NSScreen* s) { return reinterpret_cast<HMONITOR>(s); };
    EXPECT_EQ(MonitorFromPoint(POINT{1500, 300}, 0), mon(screenB()));
    EXPECT_EQ(MonitorFromPoint(POINT{-500, 700}, MONITOR_DEFAULTTONULL), nullptr);
    EXPECT_EQ(MonitorFromPoint(POINT{-500, 700}, MONITOR_DEFAULTTOPRIMARY), mon(screenA()));
    EXPECT_EQ(MonitorFromPoint(POINT{-500, 700}, MONITOR_DEFAULTTONEAREST), mon(screenA()));
    EXPECT_EQ(MonitorFromPoint(POINT{1900, 300}, MONITOR_DEFAULTTONEAREST), mon(screenB()));
    // Above both: B's edge is nearer, but the nearest corner (1024, 768) is shared and the
    // earlier screen keeps it.
    EXPECT_EQ(MonitorFromPoint(POINT{1100, 1000}, MONITOR_DEFAULTTONEAREST), mon(screenA()));
    EXPECT_EQ(MonitorFromPoint(POINT{-500, 700}, 7), nullptr);
    RECT r{984, 200, 1084, 300};
    EXPECT_EQ(MonitorFromRect(&r, 0), mon(screenB()));
    RECT off{3000, 3000, 3010, 3010};
    EXPECT_EQ(MonitorFromRect(&off, 0), nullptr);
    EXPECT_EQ(MonitorFromRect(&off, MONITOR_DEFAULTTONEAREST), mon(screenB()));
    EXPECT_EQ(MonitorFromRect(nullptr, 2), nullptr);
    // Corners as far apart as a RECT allows: distances beyond 32 bits still find the nearest.
    RECT farLeft{INT32_MIN, INT32_MIN, INT32_MIN + 10, INT32_MIN + 10};
    EXPECT_EQ(MonitorFromRect(&farLeft, MONITOR_DEFAULTTONEAREST), mon(screenA()));
    RECT farRight{INT32_MAX - 10, 300, INT32_MAX, 310};
    EXPECT_EQ(MonitorFromRect(&farRight, MONITOR_DEFAULTTONEAREST), mon(screenB()));

    auto w = NSWinWindow::windowWithWndProc(nullptr, NSRect{1100, 300, 200, 100}, 15, 2, false);
    EXPECT_EQ(MonitorFromWindow(w->handle(), 0), mon(screenB()));
    EXPECT_EQ(w->validScreen(), screenB());
}

TEST(Screens, MonitorInfo) {
    HMONITOR b = reinterpret_cast<HMONITOR>(screenB());
    MONITORINFO mi{};
    ASSERT_EQ(GetMonitorInfo(b, &mi), 1);
    EXPECT_EQ(mi.cbSize, 40u);
    EXPECT_EQ(mi.rcMonitor.left, 1024);
    EXPECT_EQ(mi.rcMonitor.top, 168);
    EXPECT_EQ(mi.rcMonitor.right, 1824);
    EXPECT_EQ(mi.rcMonitor.bottom, 768);
    EXPECT_EQ(mi.dwFlags, 0u);
    mi.cbSize = 44;
    EXPECT_EQ(GetMonitorInfo(b, &mi), 0);

    MONITORINFOEX ex{};
    ex.cbSize = sizeof ex;
    std::memset(ex.szDevice, 'x', sizeof ex.szDevice);
    ASSERT_EQ(GetMonitorInfo(b, &ex), 1);
    // A 40-character name is cut to at most 31 bytes, and never inside a character: the 31st
    // byte would be the first half of the "é".
    EXPECT_EQ(std::string(ex.szDevice), std::string(30, 'B'));
    ASSERT_EQ(GetMonitorInfo(reinterpret_cast<HMONITOR>(screenA()), &ex), 1);
    EXPECT_STREQ(ex.szDevice, "A");
    EXPECT_EQ(ex.dwFlags, 1u);

    int notAScreen[32] = {};
    MONITORINFO none{};
    EXPECT_EQ(GetMonitorInfo(reinterpret_cast<HMONITOR>(notAScreen), &none), 0);
    EXPECT_EQ(GetMonitorInfo(nullptr, &none), 0);
    EXPECT_EQ(GetMonitorInfo(b, nullptr), 0);
}

TEST(Screens, ValidScreenFallsBackToTheWindowsOrTheMainScreen) {
    auto w = NSWinWindow::windowWithWndProc(nullptr, NSRect{5000, 5000, 200, 100}, 15, 2, false);
    NSScreen* s = w->validScreen();
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(NSScreen::isValidScreen(s));
    int notAScreen[8] = {};
    EXPECT_FALSE(NSScreen::isValidScreen(reinterpret_cast<NSScreen*>(notAScreen)));
}
