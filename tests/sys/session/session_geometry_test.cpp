/*
 * Checks the plain arithmetic behind the session window: fitting an image into a view, limiting
 * and centring a scroll position, turning view points into image points and message words, and
 * sizing or placing frames. The tables pair inputs with results worked out by hand, and the checks
 * are EXPECT_ ones, so one wrong row does not hide the rows after it. Zero sizes and a zero scale
 * stand among the inputs because a layout can be asked for before there is an image or a view
 * size.
 */
#include "sys/session/session_geometry.h"

#include <gtest/gtest.h>

using namespace qelsession;

namespace {
void expectRect(const qelp::Rect& r, const qelp::Rect& want) {
    EXPECT_FLOAT_EQ(r.x, want.x);
    EXPECT_FLOAT_EQ(r.y, want.y);
    EXPECT_FLOAT_EQ(r.width, want.width);
    EXPECT_FLOAT_EQ(r.height, want.height);
}
} // namespace

// The smaller of the two frame-to-image ratios is the scale, and the drawn image is centred on the
// other axis. For 1000 x 500 in 500 x 500 the ratios are 0.5 and 1, so it is drawn 500 x 250 and
// starts at (500 - 250) / 2 = 125. An image with a zero side keeps its own size at scale 1.
TEST(SessionGeometry, ImageAlignmentTable) {
    struct Case {
        qelp::Size image, frame;
        float scale;
        qelp::Rect draw;
    } cases[] = {
        {{1000, 500}, {500, 500}, 0.5f, {0, 125, 500, 250}}, // width decides
        {{100, 100}, {400, 200}, 2.0f, {100, 0, 200, 200}},  // enlarges, height decides
        {{200, 100}, {400, 200}, 2.0f, {0, 0, 400, 200}},    // equal factors: height branch
        {{0, 100}, {400, 200}, 1.0f, {200, 50, 0, 100}},     // zero width: own size, centred
        {{100, 0}, {400, 200}, 1.0f, {150, 100, 100, 0}},
        {{100, 50}, {0, 0}, 0.0f, {0, 0, 0, 0}}, // view not laid out yet
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.image.width << "x" << c.image.height << " in " << c.frame.width
                                        << "x" << c.frame.height);
        const auto a = calculateImageAlignment(c.image, c.frame);
        EXPECT_FLOAT_EQ(a.scale, c.scale);
        expectRect(a.drawRect, c.draw);
    }
}

// A document longer than the clip is limited to 0 up to document - clip, here 1000 - 400 = 600. A
// shorter one ignores the request and gets half the difference as a negative origin: (700 - 1000)
// / 2 = -150.
TEST(SessionGeometry, CentringClipConstraintTable) {
    struct Case {
        float requested, document, clip, want;
    } cases[] = {
        {0, 700, 1000, -150},                     // 300 narrower
        {40, 699, 1000, -151},                    // 301 narrower: -150.5 rounds away from zero
        {-20, 1000, 400, 0},                      // scrolled before the start
        {900, 1000, 400, 600},                    // past the end
        {10.5f, 1000, 400, 11},                   // whole points, halves away from zero
        {10.4f, 1000, 400, 10}, {5, 400, 400, 0}, // equal sizes: nothing to scroll
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.requested << " " << c.document << " " << c.clip);
        EXPECT_FLOAT_EQ(constrainScrollCoordinate(c.requested, c.document, c.clip), c.want);
    }
    // Each axis is treated on its own: x is limited to 1000 - 400 = 600, while y has a document
    // shorter than the clip and is centred at (300 - 500) / 2 = -100.
    const auto p = constrainScrollPoint({900, -5}, {1000, 300}, {400, 500});
    EXPECT_FLOAT_EQ(p.x, 600);
    EXPECT_FLOAT_EQ(p.y, -100);
}

// The content's origin is taken off first, then the rest is divided by the scale: (130 - 100) / 2
// = 15. Points outside the image are not clamped.
TEST(SessionGeometry, ViewPointToRemotePointTable) {
    struct Case {
        qelp::Point view;
        qelp::Rect content;
        float scale;
        qelp::Point want;
    } cases[] = {
        {{250, 250}, {0, 125, 500, 250}, 0.5f, {500, 250}}, // centre of a half-size image
        {{0, 125}, {0, 125, 500, 250}, 0.5f, {0, 0}},       // top left is the first pixel
        {{10, 100}, {0, 125, 500, 250}, 0.5f, {20, -50}},   // above the image: negative
        {{130, 20}, {100, 0, 200, 200}, 2.0f, {15, 10}},    // enlarged
        {{30, 40}, {10, 10, 0, 0}, 0.0f, {20, 30}},         // no scale yet: taken as 1
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.view.x << "," << c.view.y);
        const auto r = remotePointForViewPoint(c.view, c.content, c.scale);
        EXPECT_FLOAT_EQ(r.x, c.want.x);
        EXPECT_FLOAT_EQ(r.y, c.want.y);
    }
}

// x goes into the low word and y into the high one, each cut to 16 bits: -50 becomes 0x10000 - 50
// = 0xFFCE. Without the cut, the sign bits of x = -1 would overwrite the 3 in the high word.
TEST(SessionGeometry, PointLParamTruncatesAndKeepsNegativesInTheirWord) {
    EXPECT_EQ(packPointLParam({500.9f, 250.2f}), 500u | (250u << 16));
    EXPECT_EQ(packPointLParam({20, -50}), 20u | (0xFFCEu << 16));
    EXPECT_EQ(packPointLParam({-1, 3}), 0xFFFFu | (3u << 16));
}

TEST(SessionGeometry, StretchedAndFullScreenContentSizes) {
    struct Case {
        qelp::Size content, image, want;
    } stretch[] = {
        {{1000, 1000}, {1000, 500}, {1000, 500}},
        {{1000, 300}, {1000, 500}, {600, 300}},
        {{800, 600}, {0, 500}, {800, 600}}, // no image yet: unchanged, never NaN
        {{0, 600}, {1000, 500}, {0, 600}},  // minimised: unchanged
    };
    // The content shrinks on one side to the image's proportions: 1000 x 300 for a 2:1 image keeps
    // its height and becomes 600 x 300.
    for (const auto& c : stretch) {
        const auto s = stretchedContentSize(c.content, c.image);
        EXPECT_FLOAT_EQ(s.width, c.want.width);
        EXPECT_FLOAT_EQ(s.height, c.want.height);
    }
    // With the flag set the image's proportions decide: 1920 / 1000 = 1.92 gives 500 * 1.92 = 960
    // rows, and for the tall image 1200 / 1000 = 1.2 gives 600 columns. With the flag off, or with
    // an empty image, the whole 1920 x 1200 comes back.
    auto f = fullScreenContentSize({1920, 1200}, {1920, 1200}, {1000, 500}, true);
    EXPECT_FLOAT_EQ(f.width, 1920);
    EXPECT_FLOAT_EQ(f.height, 960);
    f = fullScreenContentSize({1920, 1200}, {1920, 1200}, {500, 1000}, true);
    EXPECT_FLOAT_EQ(f.width, 600);
    EXPECT_FLOAT_EQ(f.height, 1200);
    f = fullScreenContentSize({1920, 1200}, {1920, 1200}, {1000, 500}, false);
    EXPECT_FLOAT_EQ(f.height, 1200);
    f = fullScreenContentSize({1920, 1200}, {1920, 1200}, {0, 0}, true);
    EXPECT_FLOAT_EQ(f.height, 1200);
}

// Zero stands for scale 1, and the magnitude is limited to 100 with the sign kept, so -250 gives
// -100.
TEST(SessionGeometry, FrameScaleClampTable) {
    const float cases[][2] = {{0, 1}, {0.5f, 0.5f}, {1, 1}, {250, 100}, {-3, -3}, {-250, -100}};
    for (const auto& c : cases)
        EXPECT_FLOAT_EQ(clampFrameScale(c[0]), c[1]) << c[0];
}

// Decorations of 2 x 25: the frame minimum of 512 x 512 needs 487 content rows, more than the
// content minimum of 480.
TEST(SessionGeometry, UserResizeTable) {
    // Across, the content minimum of 640 wins, since the frame minimum leaves only 512 - 2 = 510.
    // In the aspect rows the side that was dragged further leads: 1300 x 550 from 1000 x 500 grew
    // 300 across and 50 down, so the height follows as 1300 / 2 = 650. At 4:3, 640 columns give
    // only 480 rows, so 487 rows decide and the result is rounded up to 650 x 488.
    const qelp::Size deco{2, 25}, minFrame{512, 512}, minContent{640, 480};
    struct Case {
        const char* what;
        qelp::Size proposed, previous, aspect, want;
    } cases[] = {
        {"free, above the minimum", {800, 600}, {700, 500}, {}, {800, 600}},
        {"free, below the minimum", {300, 200}, {800, 600}, {}, {640, 487}},
        {"free, too low only", {900, 300}, {900, 600}, {}, {900, 487}},
        {"free, whole pixels", {800.4f, 600.6f}, {800, 600}, {}, {800, 601}},
        {"aspect, width dragged", {1200, 500}, {1000, 500}, {2, 1}, {1200, 600}},
        {"aspect, height dragged", {1000, 700}, {1000, 500}, {1000, 500}, {1400, 700}},
        {"aspect, both dragged, width more", {1300, 550}, {1000, 500}, {2, 1}, {1300, 650}},
        {"aspect, no previous size", {1800, 100}, {}, {3, 1}, {1800, 600}},
        // Grown on the aspect until both minima hold.
        {"aspect, below the minimum", {400, 200}, {1000, 500}, {2, 1}, {974, 487}},
        {"aspect 4:3, below the minimum", {300, 225}, {800, 600}, {4, 3}, {650, 488}},
        {"aspect, tall image", {300, 600}, {400, 800}, {1, 2}, {640, 1280}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const qelp::Size got =
            userResizeContentSize(c.proposed, c.previous, c.aspect, deco, minFrame, minContent);
        EXPECT_FLOAT_EQ(got.width, c.want.width);
        EXPECT_FLOAT_EQ(got.height, c.want.height);
    }
}

// Frames in the desktop's coordinates, y upward: the visible frame starts above a 40-point panel.
TEST(SessionGeometry, ValidFrameTable) {
    // The order of steps shows in "fitted, then proportions": 3000 x 1500 is first cut to 1280 x
    // 984 at its old origin, whose centre is at y 492; shrinking to 640 rows around it gives 492 -
    // 320 = 172, already inside the visible frame. Moving the frame up to y 40 before shrinking
    // would give 212. The unfitted oversize row hangs from the top: 40 + 984 - 1200 = -176.
    const qelp::Rect v{0, 40, 1280, 984};
    struct Case {
        const char* what;
        qelp::Rect in;
        qelp::Size image;
        bool fit;
        qelp::Rect want;
    } cases[] = {
        {"inside", {100, 100, 400, 300}, {}, true, {100, 100, 400, 300}},
        {"off the right edge", {1000, 100, 400, 300}, {}, false, {880, 100, 400, 300}},
        {"below the visible bottom", {100, 0, 400, 300}, {}, false, {100, 40, 400, 300}},
        {"above the visible top", {100, 900, 400, 300}, {}, false, {100, 724, 400, 300}},
        {"oversize, fitted", {0, 0, 2000, 1200}, {}, true, {0, 40, 1280, 984}},
        // Without fitting only the position changes; the left and top edges win.
        {"oversize, not fitted", {0, 0, 2000, 1200}, {}, false, {0, -176, 2000, 1200}},
        // The image frame's proportions, kept around the frame's centre before the screen.
        {"too wide for the image", {100, 100, 800, 300}, {400, 300}, false, {300, 100, 400, 300}},
        {"too tall for the image", {100, 100, 400, 600}, {400, 300}, false, {100, 250, 400, 300}},
        {"fitted, then proportions", {0, 0, 3000, 1500}, {1000, 500}, true, {0, 172, 1280, 640}},
        {"right proportions", {100, 100, 400, 300}, {800, 600}, false, {100, 100, 400, 300}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        expectRect(validFrameRect(c.in, v, c.image, c.fit), c.want);
    }
}

// Content 400 x 300 (y upward), a field of 150 x 100 hanging 21 points below the pointer.
TEST(SessionGeometry, DebugFieldPlacementTable) {
    // In the middle row the field's lower edge is at 250 - 21 - 100 = 129. Near the bottom the
    // same sum gives -21, and the field is put at 21 instead; near the top, 279 is limited to 300
    // - 100 = 200.
    const qelp::Size field{150, 100}, content{400, 300};
    struct Case {
        const char* what;
        qelp::Point pointer, want;
    } cases[] = {
        {"middle", {200, 250}, {200, 129}},       {"far left", {100, 250}, {0, 129}},
        {"far right", {390, 250}, {250, 129}},    {"near the bottom", {200, 100}, {200, 21}},
        {"near the top", {200, 400}, {200, 200}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const qelp::Point p = debugFieldOrigin(c.pointer, field, content);
        EXPECT_FLOAT_EQ(p.x, c.want.x);
        EXPECT_FLOAT_EQ(p.y, c.want.y);
    }
}

TEST(SessionGeometry, DebugGeometryBlockHasFiveWholeNumberLines) {
    // The block starts with a line break, so it can follow other text directly. Numbers are
    // rounded, not cut: 20.6 becomes 21.
    EXPECT_EQ(debugGeometryBlock({10.4f, 20.6f, 300, 200}, {0, 0, 300, 150}, {0, 0, 1000, 500},
                                 {0, 0, 300, 200}, {-2, 3, 300, 200}),
              "\nframe:10, 21; 300 x 200\ncontent:0, 0; 300 x 150\ndoc:0, 0; 1000 x 500\nclip:0, 0; 300 x "
              "200\nvisible:-2, 3; 300 x 200");
    // Huge values are cut off, never written past the buffer.
    const float big = 3e38f;
    // 3e38 is still a finite float but takes 39 digits in whole numbers, and the block holds
    // twenty numbers.
    EXPECT_FALSE(debugGeometryBlock({big, big, big, big}, {big, big, big, big}, {big, big, big, big},
                                    {big, big, big, big}, {big, big, big, big})
                     .empty());
}
