/*
 * Checks the conversions between floating-point and integer coordinates: points scaled and offset
 * by a transform, the way back, and rectangles and points narrowed to 16 bits. A transform carries
 * two offsets and two scales, and a flag mask picks which of them a call applies. Points are
 * changed in place, so a test that needs the starting values keeps its own copy. The rule behind
 * most expected numbers is that halves round away from zero and that results beyond 32 bits stop
 * at the nearest limit.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "sys/util/qel_geometry.h"

namespace {

TEST(Transform, ScaleThenOffsetRoundingAwayFromZero) {
    QELTransform t;
    InitTransform(&t);
    EXPECT_EQ(t.size, 20u);
    EXPECT_EQ(t.scaleX, 1.0f);
    t.scaleX = 1.5f;
    struct Case {
        int32_t x, expected;
    } cases[] = {{3, 5}, {-3, -5}, {1, 2}, {-1, -2}, {0, 0}, {2, 3}};
    // With scale 1.5, 3 becomes 4.5 and then 5, while -3 becomes -4.5 and then -5. The y value has
    // its flag set too but keeps the initial scale, so 7 stays 7.
    for (const Case& c : cases) {
        POINT p{c.x, 7};
        ASSERT_EQ(TransformPoints(&t, &p, 1, kQELTransformScaleX | kQELTransformScaleY), 1);
        EXPECT_EQ(p.x, c.expected) << c.x;
        EXPECT_EQ(p.y, 7);
    }
    t.scaleX = 0;
    POINT p{9, 9};
    TransformPoints(&t, &p, 1, kQELTransformScaleX);
    EXPECT_EQ(p.x, 9) << "scale 0 leaves the coordinate alone";
    // The mask 15 selects both offsets and both scales. No points, no transform or no point array
    // all give 0.
    EXPECT_EQ(TransformPoints(&t, &p, 0, 15), 0);
    EXPECT_EQ(TransformPoints(nullptr, &p, 1, 15), 0);
    EXPECT_EQ(UntransformPoints(&t, nullptr, 1, 15), 0);
}

// Values past the 32-bit range, from a peer or a division by a tiny scale, saturate instead of
// making the conversion undefined.
TEST(Transform, ConversionsSaturate) {
    // The two columns part near the limits and at halves. 2147483647.6 truncates to a value that
    // still fits, but rounds to 2147483648, which must be held at the maximum. -2.5 truncates to
    // -2 and rounds to -3.
    struct Case {
        double v;
        int32_t truncated, rounded;
    } cases[] = {{1e20, INT32_MAX, INT32_MAX},
                 {-1e20, INT32_MIN, INT32_MIN},
                 {2147483647.6, INT32_MAX, INT32_MAX},
                 {-2147483648.6, INT32_MIN, INT32_MIN},
                 {NAN, 0, 0},
                 {INFINITY, INT32_MAX, INT32_MAX},
                 {-2.5, -2, -3},
                 {2147483646.4, 2147483646, 2147483646}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.v);
        EXPECT_EQ(QELSaturateInt32(c.v), c.truncated);
        EXPECT_EQ(QELRound(c.v), c.rounded);
    }
    // The members are size, offsets x and y, then scales x and y. Scaling 2 by 1e30 passes the
    // maximum, and scaling it by 1e-30 rounds to 0.
    QELTransform t{20, 1e12f, -1e12f, 1e30f, 1e-30f};
    POINT p{2, 2};
    ASSERT_EQ(TransformPoints(&t, &p, 1, kQELTransformScaleX | kQELTransformScaleY), 1);
    EXPECT_EQ(p.x, INT32_MAX);
    EXPECT_EQ(p.y, 0);
    p = POINT{INT32_MAX - 1, INT32_MIN + 1};
    ASSERT_EQ(TransformPoints(&t, &p, 1, kQELTransformOffsetX | kQELTransformOffsetY), 1);
    EXPECT_EQ(p.x, INT32_MAX);
    EXPECT_EQ(p.y, INT32_MIN);
    // The offset is itself brought into the 32-bit range before it is subtracted: 1e12 becomes
    // INT32_MAX, and INT32_MAX - INT32_MAX is 0. Subtracting the full 1e12 would have given
    // INT32_MIN. The starting point is not recovered once a value has saturated.
    ASSERT_EQ(UntransformPoints(&t, &p, 1, kQELTransformOffsetX | kQELTransformOffsetY), 1);
    EXPECT_EQ(p.x, 0);
    EXPECT_EQ(p.y, 0);
    qelp::Rect huge{3e9f, -3e9f, 1e10f, NAN};
    const _QEL_RECT r = QELRectFromNSRect(&huge);
    // Saturation stops at 32 bits. The step down to 16 bits keeps the low half, so 3e9 ends as -1
    // and -3e9 as 0.
    EXPECT_EQ(r.left, int16_t(INT32_MAX));
    EXPECT_EQ(r.top, int16_t(INT32_MIN));
}

TEST(Transform, UntransformUndoesTransform) {
    // The offsets act as 11 and -11. With a whole scale of 2 no other rounding is lost, so the way
    // back is exact: 5 goes to 21, and (21 - 11) / 2 is 5 again.
    QELTransform t{20, 10.5f, -10.5f, 2.0f, 2.0f};
    POINT pts[] = {{0, 0}, {5, -7}, {-13, 21}, {1000, -1000}};
    POINT orig[4];
    std::copy(std::begin(pts), std::end(pts), orig);
    ASSERT_EQ(TransformPoints(&t, pts, 4, 15), 1);
    EXPECT_EQ(pts[1].x, 5 * 2 + 11);
    EXPECT_EQ(pts[1].y, -7 * 2 - 11);
    ASSERT_EQ(UntransformPoints(&t, pts, 4, 15), 1);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(pts[i].x, orig[i].x);
        EXPECT_EQ(pts[i].y, orig[i].y);
    }
}

TEST(Transform, Adjust) {
    QELTransform a{20, 1, 2, 3, 4}, b{20, 10, 20, 2, 0.5f};
    // Selected offsets add and selected scales multiply: 1 + 10 is 11 and 4 * 0.5 is 2. The other
    // two members keep their 2 and 3.
    EXPECT_EQ(AdjustTransform(&a, &b, kQELTransformOffsetX | kQELTransformScaleY), 1);
    EXPECT_EQ(a.offsetX, 11);
    EXPECT_EQ(a.offsetY, 2);
    EXPECT_EQ(a.scaleX, 3);
    EXPECT_EQ(a.scaleY, 2);
    EXPECT_EQ(AdjustTransform(&a, nullptr, 15), 0);
}

TEST(Geometry, RectConversions) {
    const qelp::Rect r{10.5f, -2.5f, 3.4f, 0.5f};
    const _QEL_RECT q = QELRectFromNSRect(&r);
    EXPECT_EQ(q.left, 11);
    EXPECT_EQ(q.top, -3);
    EXPECT_EQ(q.right, 14);
    EXPECT_EQ(q.bottom, -2);
    // The way back yields the rounded edges, so the width is 14 - 11 = 3 and the original 3.4 is
    // gone.
    const qelp::Rect back = NSRectFromQELRect(&q);
    EXPECT_EQ(back.x, 11);
    EXPECT_EQ(back.width, 3);
    EXPECT_EQ(back.height, 1);

    RECT r32;
    const _QEL_RECT neg{-5, -6, 7, 8};
    Rect32FromQELRect(&r32, &neg);
    EXPECT_EQ(r32.left, -5);
    EXPECT_EQ(r32.top, -6);
    // Narrowing keeps the low 16 bits and does not saturate: 0x12345 becomes 0x2345, and 65535
    // becomes -1.
    const RECT wide{0x12345, -1, 0x10007, 65535};
    const _QEL_RECT low = QELRectFromRect32(&wide);
    EXPECT_EQ(low.left, 0x2345);
    EXPECT_EQ(low.top, -1);
    EXPECT_EQ(low.right, 7);
    EXPECT_EQ(low.bottom, -1);

    const qelp::Point pt{-0.5f, 2.49f};
    const QELPoint16 p16 = QELPointFromNSPoint(&pt);
    EXPECT_EQ(p16.x, -1);
    EXPECT_EQ(p16.y, 2);
}

} // namespace
