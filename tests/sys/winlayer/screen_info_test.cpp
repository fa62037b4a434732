// Screen records and window placing against the two offscreen screens of screens.json: A
// (1024 x 768, primary, {0, 0, 1024, 768}) and B (800 x 600, {1024, 168, 800, 600}).

#include <gtest/gtest.h>

#include "platform/gui/window.h"
#include "sys/winlayer/screen_info.h"
#include "sys/winlayer/screens.h"
#include "tests/sys/winlayer/qt_app.h"

// Found by argument lookup, so at global scope like the record.
static std::ostream& operator<<(std::ostream& os, const _QEL_RECT& r) {
    return os << "{" << r.left << ", " << r.top << ", " << r.right << ", " << r.bottom << "}";
}

namespace {

bool sameRect(const _QEL_RECT& a, const _QEL_RECT& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

constexpr _QEL_RECT kFrameA{0, 0, 1024, 768};
constexpr _QEL_RECT kFrameB{1024, 168, 1824, 768};

} // namespace

using winlayer_test::waitFor;

TEST(ScreenInfo, FillScreenInfoByDisplayID) {
    NSScreen* b = NSScreen::screens().at(1);
    const NSRect visibleB = b->visibleFrame();
    const RECT visible32 = RECTFromNSRect(&visibleB);

    QELScreenInfo info{};
    info.owner = 0x1234;
    info.displayID = b->displayID();
    ASSERT_EQ(FillScreenInfo(&info), 1);
    EXPECT_TRUE(sameRect(info.frame, kFrameB)) << info.frame;
    EXPECT_TRUE(sameRect(info.workArea, QELRectFromRect32(&visible32))) << info.workArea;
    EXPECT_EQ(info.owner, 0x1234u);
    EXPECT_EQ(info.displayID, b->displayID());

    // An id that names no screen leaves the record as it is.
    QELScreenInfo unknown{7, {1, 2, 3, 4}, {5, 6, 7, 8}, 0};
    EXPECT_EQ(FillScreenInfo(&unknown), 0);
    EXPECT_TRUE(sameRect(unknown.frame, (_QEL_RECT{1, 2, 3, 4})));
    EXPECT_TRUE(sameRect(unknown.workArea, (_QEL_RECT{5, 6, 7, 8})));
    EXPECT_EQ(FillScreenInfo(nullptr), 0);
    EXPECT_EQ(FillScreenInfoForRect(nullptr), 0);
}

TEST(ScreenInfo, FillScreenInfoForRectUsesTheFramesCentre) {
    const uint32_t idA = NSScreen::screens().at(0)->displayID();
    const uint32_t idB = NSScreen::screens().at(1)->displayID();
    struct Case {
        _QEL_RECT frame;
        uint32_t expectedID; // 0: on no screen
    };
    const Case cases[] = {
        {{10, 10, 110, 110}, idA},     {{1000, 200, 1100, 300}, idB}, // centre (1050, 250)
        {{900, 200, 1147, 300}, idA},                                 // centre 900 + 247 / 2 = 1023: still A
        {{900, 200, 1149, 300}, idB},                              // centre 1024: B's left edge belongs to B
        {{1100, 700, 1200, 769}, idB},                             // centre y 734
        {{1100, 100, 1200, 200}, 0},                               // centre (1150, 150): below B, right of A
        {{-300, -300, -100, -100}, 0}, {{300, 100, 100, 50}, idA}, // inverted: centre (200, 75)
        {{1025, 300, 1022, 400}, idB}, // inverted: (1022 - 1025) / 2 truncates to -1, x 1024
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.frame);
        QELScreenInfo info{0, c.frame, {9, 9, 9, 9}, 0xFFFF};
        const BOOL ok = FillScreenInfoForRect(&info);
        if (c.expectedID == 0) {
            EXPECT_EQ(ok, 0);
            EXPECT_EQ(info.displayID, 0xFFFFu);
            EXPECT_TRUE(sameRect(info.frame, c.frame));
            EXPECT_TRUE(sameRect(info.workArea, (_QEL_RECT{9, 9, 9, 9})));
        } else {
            EXPECT_EQ(ok, 1);
            EXPECT_EQ(info.displayID, c.expectedID);
            EXPECT_TRUE(sameRect(info.frame, c.expectedID == idA ? kFrameA : kFrameB)) << info.frame;
        }
    }
}

TEST(ScreenInfo, SetWindowLevelAndFrameRaisesAndLowers) {
    qelp::Window w(qelp::Rect{100, 100, 200, 150}, qelp::kStyleBorderless);
    const RECT r{300, 200, 700, 500};

    // Above normal windows: the frame changes but the window is not ordered front.
    ASSERT_EQ(SetWindowLevelAndFrame(&w, 1, &r, 0, 0), 1);
    EXPECT_EQ(w.level(), kQELMainMenuWindowLevel);
    EXPECT_EQ(w.frame(), (qelp::Rect{300, 200, 400, 300}));
    EXPECT_FALSE(w.isVisible());

    // At the normal level it is also ordered front.
    const RECT r2{1100, 300, 1300, 400};
    ASSERT_EQ(SetWindowLevelAndFrame(&w, 1, &r2, 0, 1), 1);
    EXPECT_EQ(w.level(), kQELNormalWindowLevel);
    EXPECT_TRUE(waitFor([&] { return w.isVisible(); }));
    EXPECT_EQ(w.frame(), (qelp::Rect{1100, 300, 200, 100}));

    ASSERT_EQ(SetWindowLevelAndFrame(&w, 1, &r, 0, 0), 1);
    EXPECT_EQ(w.level(), kQELMainMenuWindowLevel);
    // Lowering: back to the normal level and out; the rectangle is not needed.
    ASSERT_EQ(SetWindowLevelAndFrame(&w, 0, nullptr, 0, 0), 1);
    EXPECT_EQ(w.level(), kQELNormalWindowLevel);
    EXPECT_TRUE(waitFor([&] { return !w.isVisible(); }));
    EXPECT_EQ(w.frame(), (qelp::Rect{300, 200, 400, 300}));

    // No window, or raising without a rectangle: nothing changes.
    EXPECT_EQ(SetWindowLevelAndFrame(nullptr, 1, &r, 0, 1), 0);
    EXPECT_EQ(SetWindowLevelAndFrame(&w, 1, nullptr, 0, 1), 0);
    EXPECT_EQ(w.level(), kQELNormalWindowLevel);
    EXPECT_FALSE(w.isVisible());
}
