/*
 * Checks the screen objects and the conversion between Qt's coordinates, where y grows downwards
 * from the primary screen's top, and the system's, where y grows upwards from its lower left
 * corner. With a primary screen 900 high, a rectangle's y becomes 900 - (y + height), and the same
 * formula leads back. The expected numbers hold only for the two-screen setup described below.
 */
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScreen>

#include "platform/gui/screen.h"

using qelp::Rect;
using qelp::Screen;

namespace {

void expectRect(const Rect& got, const Rect& want) {
    EXPECT_EQ(got, want) << qelp::stringFromRect(got) << " != " << qelp::stringFromRect(want);
}

} // namespace

// The configuration: A 1440x900 at Qt's (0, 0), the primary; B 1920x1080 to its right, tops level.
TEST(Screens, BothFramesAreFlippedToThePrimaryScreensLowerLeft) {
    // Stops here on any other setup, before screens[1] is indexed.
    ASSERT_EQ(QGuiApplication::screens().size(), 2) << "the test needs the two-screen configuration";
    const auto screens = Screen::screens();
    ASSERT_EQ(screens.size(), 2u);
    EXPECT_EQ(screens[0]->name(), "A");
    EXPECT_TRUE(screens[0]->isPrimary());
    EXPECT_EQ(screens[1]->name(), "B");
    EXPECT_FALSE(screens[1]->isPrimary());
    expectRect(screens[0]->frame(), Rect{0, 0, 1440, 900});
    // B's top is level with A's but it is 180 points taller, so it reaches 180 below A's bottom.
    expectRect(screens[1]->frame(), Rect{1440, -180, 1920, 1080});
    expectRect(screens[1]->visibleFrame(), Rect{1440, -180, 1920, 1080});
    EXPECT_EQ(Screen::primary(), screens[0]);
    EXPECT_FALSE(screens[0]->productName().has_value()); // offscreen screens have no model
}

TEST(Screens, DisplayIdsAreStableHandlesAndForeignPointersAreNotScreens) {
    const auto screens = Screen::screens();
    ASSERT_EQ(screens.size(), 2u);
    EXPECT_NE(screens[0]->displayID(), 0u);
    EXPECT_NE(screens[0]->displayID(), screens[1]->displayID());
    EXPECT_EQ(Screen::withDisplayID(screens[1]->displayID()), screens[1]);
    // 0 stands for no display: real screens have other ids, and looking it up gives null.
    EXPECT_EQ(Screen::withDisplayID(0), nullptr);
    EXPECT_EQ(Screen::screens()[1].get(), screens[1].get()); // the same object every time
    EXPECT_TRUE(Screen::isValid(screens[1].get()));
    // Built by hand and not taken from the screen list, so isValid must reject it although it is a
    // proper Screen object.
    Screen stranger(nullptr, 99);
    EXPECT_FALSE(Screen::isValid(&stranger));
    EXPECT_FALSE(Screen::isValid(nullptr));
    EXPECT_EQ(Screen::forQScreen(QGuiApplication::screens()[1]), screens[1]);
}

TEST(Screens, RectanglesAndPointsFlipBothWays) {
    const struct {
        QRect qt;
        Rect system;
    } cases[] = {
        {QRect(0, 0, 1440, 900), {0, 0, 1440, 900}},
        {QRect(0, 800, 100, 100), {0, 0, 100, 100}},
        {QRect(10, 20, 30, 40), {10, 840, 30, 40}},
        {QRect(1440, 0, 1920, 1080), {1440, -180, 1920, 1080}},
        {QRect(2000, 1000, 50, 80), {2000, -180, 50, 80}},
    };
    // For QRect(10, 20, 30, 40) the flip gives 900 - (20 + 40) = 840, and from 840 it gives 20
    // again.
    for (const auto& c : cases) {
        expectRect(qelp::rectFromQt(c.qt), c.system);
        EXPECT_EQ(qelp::qtRectFromRect(c.system), c.qt);
    }
    // A point has no height to take off, so y is simply 900 - 1000 = -100.
    const qelp::Point p = qelp::pointFromQt(QPointF(1500, 1000));
    EXPECT_EQ(p.x, 1500);
    EXPECT_EQ(p.y, -100);
    EXPECT_EQ(qelp::qtPointFromPoint(p), QPointF(1500, 1000));
}
