/*
 * Runs the pixel operations on small images whose pixels encode their own position, so a wrong
 * source pixel shows up as a wrong value. The scaling tests build two images, join them in an
 * operation, set rectangle, scale, colour or flags, and then compare single destination pixels.
 * The others fill, frame, darken or reduce an image in place and look at pixels inside and just
 * outside the affected area. Coordinates count rows from the bottom, whichever row the buffer
 * stores first.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "sys/util/qel_image.h"

namespace {

// A w x h image in layout 4 (R, G, B, A, bottom row first) whose pixel (x, y) is
// {x * 10, y * 10, 7, 255}.
struct Image {
    int w, h;
    std::vector<uint8_t> px;
    // Points into px, so px must keep its buffer for as long as the description, or a copy of it
    // in an operation, is in use.
    QELImageDesc desc;
    Image(int w_, int h_, uint16_t layout = kQELLayoutRGBABottomUp) : w(w_), h(h_), px(size_t(w_) * h_ * 4) {
        desc = QELImageDesc{px.data(), w, h, 32, layout};
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                Set(x, y, uint32_t(x * 10) | uint32_t(y * 10) << 8 | 7u << 16 | 0xFF000000u);
    }
    uint8_t* At(int x, int y) {
        // Odd layouts store the top row first, so y is mirrored for them. In a 4-row image of
        // layout 5, y 0 is stored as row 3.
        const int row = (desc.layout & 1) ? h - 1 - y : y;
        return &px[(size_t(row) * w + x) * 4];
    }
    uint32_t Get(int x, int y) {
        uint32_t v;
        std::memcpy(&v, At(x, y), 4);
        return v;
    }
    // Writes the four bytes as they stand, whatever the channel order of the layout. With the low
    // byte first in memory, the low byte is red in layouts 4 and 5 and blue in 2 and 3.
    void Set(int x, int y, uint32_t v) { std::memcpy(At(x, y), &v, 4); }
};

// Copies only the descriptions, so both images must outlive the operation. Whatever a test does
// not set keeps its initial value, such as the scale in the unscaled test.
QELImageScaleOp Op(Image& src, Image& dst) {
    QELImageScaleOp op;
    InitImageScaleOp(&op);
    op.source = src.desc;
    op.destination = dst.desc;
    return op;
}

TEST(ScaleImage, UnscaledCopiesWithOffsets) {
    Image src(4, 4), dst(6, 6);
    std::fill(dst.px.begin(), dst.px.end(), 0);
    QELImageScaleOp op = Op(src, dst);
    // Right and bottom are exclusive: the rectangle covers 3 columns and 2 rows, and its corner
    // (1, 1) lands on (2, 0) of the destination.
    op.left = 1, op.top = 1, op.right = 4, op.bottom = 3, op.dest_x = 2, op.dest_y = 0;
    ASSERT_EQ(ScaleImage32(&op), 1);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x)
            EXPECT_EQ(dst.Get(2 + x, y), src.Get(1 + x, 1 + y)) << x << "," << y;
    EXPECT_EQ(dst.Get(1, 0), 0u);
    EXPECT_EQ(dst.Get(2, 2), 0u);
}

TEST(ScaleImage, DoubleScalePicksRoundedSourcePixels) {
    Image src(4, 3), dst(8, 6);
    QELImageScaleOp op = Op(src, dst);
    // The rectangle is measured in scaled pixels, so it is 8 x 6 although the source is only 4 x
    // 3.
    op.right = 8, op.bottom = 6, op.scale_x = 2.0f, op.scale_y = 2.0f;
    ASSERT_EQ(ScaleImage32(&op), 1);
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 8; ++x) {
            const int sx = (x + 1) / 2, sy = (y + 1) / 2; // round(x / 2), halves away from zero
            // Column 7 would sample source column 4 and row 5 source row 3, both just past the
            // source. Nothing is claimed about those destination pixels.
            if (sx >= 4 || sy >= 3) continue;
            EXPECT_EQ(dst.Get(x, y), src.Get(sx, sy)) << x << "," << y;
        }
}

// Scales so small, zero or undefined that the source coordinates leave every image: the
// conversions saturate, the rows and columns end, and only the origin (0 / scale = 0) is sampled.
TEST(ScaleImage, DegenerateScalesSampleNothingButTheOrigin) {
    // For 0 and NaN even the origin stays blank, since 0 / 0 and 0 / NaN give no coordinate at
    // all. 1e-38f is below the smallest normal float, yet still counts as a scale.
    const struct {
        float scale;
        bool origin;
    } cases[] = {{1e-30f, true}, {-1e-30f, true}, {0.0f, false}, {NAN, false}, {1e-38f, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scale);
        Image src(4, 4), dst(4, 4);
        std::fill(dst.px.begin(), dst.px.end(), 0);
        QELImageScaleOp op = Op(src, dst);
        op.right = 4, op.bottom = 4, op.scale_x = c.scale, op.scale_y = c.scale;
        // Drawing nothing is still a success: the call returns 1 for a degenerate scale.
        ASSERT_EQ(ScaleImage32(&op), 1);
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x)
                EXPECT_EQ(dst.Get(x, y), (c.origin && x == 0 && y == 0) ? src.Get(0, 0) : 0u)
                    << x << "," << y;
    }
}

TEST(ScaleImage, FlagsAndByteOrder) {
    struct Case {
        const char* what;
        // Written as alpha, blue, green, red from the high byte down, for layout 4. The key colour
        // is matched without its alpha, and each colour byte of a match moves by one: 01 to 02, 03
        // to 04, and FF down to FE because it cannot go up.
        uint32_t src_pixel, dst_pixel, colour, flags;
        uint16_t src_layout, dst_layout;
        // The blend adds the source to the destination times the source's missing alpha. For red,
        // 0x80 * (255 - 128) / 255 is 63 after truncation, and 0x10 + 63 is 0x4F. Alpha follows
        // the same sum: 0x80 + 63 is 0xBF.
        uint32_t expected;
    } cases[] = {
        {"swap into BGRA", 0xFF030201, 0, 0, 0, 4, 3, 0xFF010203},
        {"swap from BGRA", 0xFF030201, 0, 0, 0, 2, 4, 0xFF010203},
        {"opaque all", 0x00030201, 0, 0, kQELScaleOpaqueAll, 4, 4, 0xFF030201},
        {"opaque visible leaves 0", 0x00030201, 0, 0, kQELScaleOpaqueVisible, 4, 4, 0x00030201},
        {"opaque visible", 0x10030201, 0, 0, kQELScaleOpaqueVisible, 4, 4, 0xFF030201},
        {"fill transparent", 0x00030201, 0, 0x11223344, kQELScaleFillTransparent, 4, 4, 0x11223344},
        {"shift key colour", 0xFF03FF01, 0, 0x0003FF01, kQELScaleShiftKeyColour, 4, 4, 0xFF04FE02},
        {"over destination", 0x80402010, 0x80808080, 0, kQELScaleOverDestination, 4, 4, 0xBF7F5F4F},
        {"over colour", 0x00000000, 0, 0x01020304, kQELScaleOverColour, 4, 4, 0x01020304},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // With one pixel the row order cannot matter, so the layouts only decide whether red and
        // blue trade places.
        Image src(1, 1, c.src_layout), dst(1, 1, c.dst_layout);
        src.Set(0, 0, c.src_pixel);
        dst.Set(0, 0, c.dst_pixel);
        QELImageScaleOp op = Op(src, dst);
        op.right = 1, op.bottom = 1, op.colour = c.colour, op.flags = c.flags;
        ASSERT_EQ(ScaleImage32(&op), 1);
        EXPECT_EQ(dst.Get(0, 0), c.expected) << std::hex << dst.Get(0, 0);
    }
    Image a(1, 1), b(1, 1);
    QELImageScaleOp op = Op(a, b);
    op.source.bits = 24;
    EXPECT_EQ(ScaleImage32(&op), 0);
    EXPECT_EQ(InitImageScaleOp(nullptr), nullptr);
}

TEST(PixelOps, FillFrameDarkenReduce) {
    Image img(5, 4);
    img.Set(1, 1, 0x00FFFFFF);
    // The rectangle is half open: (2, 2) is its last pixel, and (3, 3) must keep its old value.
    const _QEL_RECT r{1, 1, 3, 3};
    ASSERT_EQ(FillImageRect(&img.desc, &r, 0xFF0000FF, kQELPixelSkipTransparent), 1);
    EXPECT_EQ(img.Get(1, 1), 0x00FFFFFFu) << "transparent left alone";
    EXPECT_EQ(img.Get(2, 2), 0xFF0000FFu);
    EXPECT_EQ(img.Get(3, 3), Image(5, 4).Get(3, 3));

    Image f(5, 4);
    // The rows are clipped to the image and still drawn. The side column at right - 1 = 3 lies
    // inside the image but is left out together with the left one.
    const _QEL_RECT fr{-1, 0, 4, 3};
    ASSERT_EQ(FrameImageRect(&f.desc, &fr, 0xFF00FF00, 0), 1);
    EXPECT_EQ(f.Get(0, 0), 0xFF00FF00u) << "top row";
    EXPECT_EQ(f.Get(3, 2), 0xFF00FF00u) << "bottom - 1 row";
    EXPECT_EQ(f.Get(3, 1), Image(5, 4).Get(3, 1)) << "columns skipped: left lies outside";

    Image d(2, 1);
    d.Set(0, 0, 0xFF0A0BC8); // red byte 200
    d.Set(1, 0, 0xFF0A0B0C);
    uint32_t n = 99;
    ASSERT_EQ(DarkenBrightPixels(&d.desc, nullptr, 0, &n), 1);
    EXPECT_EQ(n, 1u);
    // Colour bytes drop to three quarters, truncated: 200 to 150, 11 to 8 and 10 to 7. The other
    // pixel differs only in its red of 12, and it is not counted.
    EXPECT_EQ(d.Get(0, 0), 0xFF070896u);

    Image q(9, 9), untouched(9, 9);
    // Keeping all 8 bits of a channel changes nothing, so the count is 0.
    ASSERT_EQ(ReduceImageColours(&q.desc, nullptr, 8, 0, &n), 1);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(q.px, untouched.px);
    ASSERT_EQ(ReduceImageColours(&q.desc, nullptr, 4, 0, &n), 1);
    // Four bits per channel clear the low half of each colour byte. Pixel (3, 2) starts with red
    // 30, green 20 and blue 7, and ends with 16, 16 and 0.
    EXPECT_EQ(q.Get(3, 2), 0xFF001410u & 0xFFF0F0F0u) << std::hex << q.Get(3, 2);
    EXPECT_GT(n, 0u);
    Image s(9, 9);
    // All 8 bits are kept here, so any change counted comes from the smoothing.
    ASSERT_EQ(ReduceImageColours(&s.desc, nullptr, 8, 4, &n), 1);
    EXPECT_GT(n, 0u) << "smoothing changes a gradient";
    EXPECT_EQ(FillImageRect(nullptr, nullptr, 0, 0), 0);
}

} // namespace
