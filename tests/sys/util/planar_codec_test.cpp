#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <vector>

#include "planar_vectors.h"
#include "sys/util/qel_image.h"

namespace {

// R, G, B, A bottom row first rearranged into `layout`, written out pixel by pixel.
std::vector<uint8_t> ToLayout(const std::vector<uint8_t>& rgba_bottom_up, int w, int h, uint16_t layout) {
    std::vector<uint8_t> out(rgba_bottom_up.size());
    for (int y = 0; y < h; ++y) {
        const int mrow = (layout & 1) ? h - 1 - y : y;
        for (int x = 0; x < w; ++x) {
            const uint8_t* s = &rgba_bottom_up[(size_t(y) * w + x) * 4];
            uint8_t* d = &out[(size_t(mrow) * w + x) * 4];
            const bool bgra = layout & 2;
            d[0] = bgra ? s[2] : s[0];
            d[1] = s[1];
            d[2] = bgra ? s[0] : s[2];
            d[3] = s[3];
        }
    }
    return out;
}

QELPlanarDesc Planar(std::vector<uint8_t>& data, int w, int h, uint16_t layout) {
    return QELPlanarDesc{data.data(), w, h, layout, 0, data.size()};
}

// Both the portable loops and the processor-specific ones, which must agree bit for bit.
TEST(PlanarCodec, DecoderMatchesReferenceInEveryLayout) {
    int checked = 0;
    for (bool portable : {true, false})
        for (const PlanarVector& v : PlanarVectors()) {
            SetPortableColourLoops(portable);
            if (v.kind != "decode") continue;
            SCOPED_TRACE(v.name + (portable ? " portable" : ""));
            std::vector<uint8_t> data = v.planar;
            const QELPlanarDesc p = Planar(data, v.width, v.height, v.layout);
            for (uint16_t layout : {2, 3, 4, 5}) {
                std::vector<uint8_t> out(size_t(v.width) * v.height * 4, 0xAA);
                QELImageDesc d{out.data(), v.width, v.height, 32, layout};
                ASSERT_EQ(PlanarToImage32(&p, &d), out.size()) << "layout " << layout;
                EXPECT_EQ(out, ToLayout(v.pixels, v.width, v.height, layout)) << "layout " << layout;
            }
            ++checked;
        }
    SetPortableColourLoops(false);
    EXPECT_GT(checked, 40);
}

// A planar image with the given planes, their rows filled from `sample` (plane id, x, y).
// bits 0 makes a constant plane of value `offset`; a plane of more than 8 bits keeps rows of its
// stride but is read as constant too.
struct PlaneSpec {
    uint8_t id, offset, bits;
};

template <typename Sample>
std::vector<uint8_t> MakePlanar(int w, int h, uint16_t layout, const std::vector<PlaneSpec>& planes,
                                Sample sample) {
    std::vector<uint8_t> out;
    for (const PlaneSpec& pl : planes) {
        out.insert(out.end(), {pl.id, pl.offset, pl.bits, 0});
        const int pw = PlaneWidth(w, layout, pl.id), ph = PlaneHeight(h, layout, pl.id);
        const size_t stride = PlaneStride(pw, pl.bits);
        if (pl.bits > 8) out.resize(out.size() + stride * size_t(ph));
        if (pl.bits == 0 || pl.bits > 8) continue;
        const uint32_t mask = (1u << pl.bits) - 1;
        for (int y = 0; y < ph; ++y) {
            std::vector<uint8_t> row(stride, 0);
            for (int x = 0; x < pw; ++x) {
                const uint32_t field = sample(pl.id, x, y) & mask;
                const size_t bit = size_t(x) * pl.bits;
                const uint32_t spread = field << (bit % 8);
                row[bit / 8] |= uint8_t(spread);
                if (bit / 8 + 1 < stride) row[bit / 8 + 1] |= uint8_t(spread >> 8);
            }
            out.insert(out.end(), row.begin(), row.end());
        }
    }
    out.insert(out.end(), {0, 0, 0, 0});
    return out;
}

// Decodes with the portable loops and with the processor-specific ones into the pixel layouts
// and expects the same bytes.
void ExpectFastMatchesPortable(std::vector<uint8_t>& data, int w, int h, uint16_t layout,
                               std::initializer_list<uint16_t> out_layouts = {2, 3, 4, 5}) {
    const QELPlanarDesc p = Planar(data, w, h, layout);
    for (uint16_t out_layout : out_layouts) {
        std::vector<uint8_t> portable(size_t(w) * h * 4, 0xAA), fast(portable.size(), 0x55);
        QELImageDesc dp{portable.data(), w, h, 32, out_layout};
        QELImageDesc df{fast.data(), w, h, 32, out_layout};
        SetPortableColourLoops(true);
        ASSERT_EQ(PlanarToImage32(&p, &dp), portable.size());
        SetPortableColourLoops(false);
        ASSERT_EQ(PlanarToImage32(&p, &df), fast.size());
        if (fast != portable) {
            size_t i = 0;
            while (fast[i] == portable[i])
                ++i;
            FAIL() << w << " x " << h << " plane layout " << layout << " pixel layout " << out_layout
                   << ": first difference at pixel " << i / 4 << " byte " << i % 4 << ": " << int(fast[i])
                   << " against " << int(portable[i]);
        }
    }
}

// The processor-specific loops against the portable ones over every (Y, U, V) triple. In 4:2:0
// the chroma plane of a 512 x 512 image holds each (U, V) pair once, and across the images each
// of its 2 x 2 blocks takes every luma value; in 4:4:4 each quarter of the image holds each pair
// once, the four quarters with four luma values, which the images take in turn.
TEST(PlanarCodec, FastLoopsMatchPortableForEveryColour) {
    const int w = 512, h = 512;
    for (uint16_t layout : {0, 1}) {
        SCOPED_TRACE(layout);
        for (int image = 0; image < 64; ++image) {
            SCOPED_TRACE(image);
            std::vector<uint8_t> data = MakePlanar(
                w, h, layout, {{1, 0, 8}, {2, 0, 8}, {3, 0, 8}, {4, 0, 8}},
                [&](uint8_t id, int x, int y) -> uint32_t {
                    if (id == 2) return uint32_t(x);
                    if (id == 3) return uint32_t(y);
                    if (id == 4) return uint32_t(x * 7 + y * 3);
                    if (layout == 1) return uint32_t(image * 4 + x / 256 + 2 * (y / 256));
                    return uint32_t(image * 4 + (x & 1) + 2 * (y & 1) + x / 2 + y / 2);
                });
            ExpectFastMatchesPortable(data, w, h, layout, {2, 5}); // both byte orders, both row orders
            if (HasFatalFailure()) return;
        }
    }
}

TEST(PlanarCodec, FastLoopsMatchPortableForEveryShape) {
    uint32_t seed = 7;
    auto rnd = [&] { return seed = seed * 1664525u + 1013904223u, seed >> 8; };
    const int widths[] = {1, 2, 7, 8, 9, 15, 16, 17, 23, 24, 31, 32, 33, 47, 48, 49, 63, 64, 65, 100, 257};
    const int heights[] = {1, 2, 3, 4, 5};
    const std::vector<std::vector<PlaneSpec>> plane_sets = {
        {{1, 0, 8}, {2, 0, 8}, {3, 0, 8}, {4, 255, 0}},
        {{4, 0, 8}, {3, 9, 7}, {2, 100, 6}, {1, 16, 5}},
        {{1, 3, 4}, {2, 128, 0}, {3, 60, 3}, {4, 0, 2}},
        {{1, 200, 1}, {2, 250, 2}, {3, 0, 8}, {4, 17, 9}},
        {{1, 235, 0}, {2, 30, 8}, {3, 220, 8}, {4, 128, 7}},
        // Packed luma of every other width, offsets that wrap past 255 among them.
        {{1, 250, 7}, {2, 0, 8}, {3, 0, 8}, {4, 255, 0}},
        {{1, 9, 6}, {2, 1, 7}, {3, 2, 6}, {4, 255, 0}},
        {{1, 200, 3}, {2, 0, 8}, {3, 0, 8}, {4, 0, 8}},
        {{1, 77, 2}, {2, 0, 4}, {3, 0, 8}, {4, 255, 0}},
    };
    for (uint16_t layout : {0, 1})
        for (int w : widths)
            for (int h : heights)
                for (const auto& planes : plane_sets) {
                    std::vector<uint8_t> data =
                        MakePlanar(w, h, layout, planes, [&](uint8_t, int, int) { return rnd(); });
                    ExpectFastMatchesPortable(data, w, h, layout);
                    if (HasFatalFailure()) return;
                }
}

// Destinations large enough for the streaming stores: rows that all keep their 16-byte alignment,
// rows that alternate (a row of 8 bytes past a multiple of 16) and rows of odd widths, in both
// plane layouts, with packed and constant planes.
TEST(PlanarCodec, FastLoopsMatchPortableOnLargeImages) {
    uint32_t seed = 11;
    auto rnd = [&] { return seed = seed * 1664525u + 1013904223u, seed >> 8; };
    const struct {
        int w, h;
    } shapes[] = {{1024, 1024}, {1026, 1025}, {1023, 1031}};
    const std::vector<std::vector<PlaneSpec>> plane_sets = {
        {{1, 0, 7}, {2, 0, 8}, {3, 5, 6}, {4, 255, 0}},
        {{1, 16, 8}, {2, 0, 5}, {3, 0, 8}, {4, 3, 8}},
    };
    for (uint16_t layout : {0, 1})
        for (const auto& shape : shapes)
            for (const auto& planes : plane_sets) {
                std::vector<uint8_t> data =
                    MakePlanar(shape.w, shape.h, layout, planes, [&](uint8_t, int, int) { return rnd(); });
                ExpectFastMatchesPortable(data, shape.w, shape.h, layout, {2, 5});
                if (HasFatalFailure()) return;
            }
}

TEST(PlanarCodec, EncoderMatchesReferenceBitForBit) {
    int checked = 0;
    for (const PlanarVector& v : PlanarVectors()) {
        if (v.kind != "encode") continue;
        SCOPED_TRACE(v.name);
        std::vector<uint8_t> src = v.pixels;
        QELImageDesc s{src.data(), v.width, v.height, 32, v.src_layout};
        std::vector<uint8_t> out(MaxPlanarByteSize(v.width, v.height, v.layout), 0xAA);
        QELPlanarDesc p = Planar(out, v.width, v.height, v.layout);
        const size_t n = ImageToPlanar32(&s, &p, v.saturation);
        ASSERT_EQ(n, v.planar.size());
        out.resize(n);
        EXPECT_EQ(out, v.planar);
        EXPECT_EQ(PlanarByteSize(&p), n);
        ++checked;
    }
    EXPECT_GT(checked, 40);
}

// A gradient survives encoding and decoding within the conversion's rounding, in both layouts;
// in 4:2:0 only where a 2 x 2 block has one colour.
TEST(PlanarCodec, RoundTripStaysClose) {
    const int w = 33, h = 17;
    std::vector<uint8_t> img(size_t(w) * h * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = &img[(size_t(y) * w + x) * 4];
            // Constant over 2 x 2 blocks, so that 4:2:0 loses nothing to subsampling.
            p[0] = uint8_t(40 + (x / 2) * 10), p[1] = uint8_t(30 + (y / 2) * 20),
            p[2] = uint8_t(200 - (x / 2) * 5);
            p[3] = uint8_t(255 - y);
        }
    for (uint16_t layout : {0, 1}) {
        SCOPED_TRACE(layout);
        QELImageDesc s{img.data(), w, h, 32, kQELLayoutRGBABottomUp};
        std::vector<uint8_t> enc(MaxPlanarByteSize(w, h, layout));
        QELPlanarDesc p = Planar(enc, w, h, layout);
        const size_t n = ImageToPlanar32(&s, &p, 255);
        ASSERT_GT(n, 0u);
        p.size = n;
        std::vector<uint8_t> dec(img.size());
        QELImageDesc d{dec.data(), w, h, 32, kQELLayoutRGBABottomUp};
        ASSERT_EQ(PlanarToImage32(&p, &d), dec.size());
        for (size_t i = 0; i < img.size(); ++i) {
            if (i % 4 == 3)
                ASSERT_EQ(dec[i], img[i]) << "alpha at " << i;
            else
                ASSERT_NEAR(dec[i], img[i], 4) << "at " << i;
        }
    }
}

TEST(PlanarCodec, OneColourImageIsFourConstantPlanes) {
    std::vector<uint8_t> img(64 * 4);
    for (size_t i = 0; i < img.size(); i += 4)
        img[i] = 10, img[i + 1] = 200, img[i + 2] = 30, img[i + 3] = 255;
    QELImageDesc s{img.data(), 8, 8, 32, kQELLayoutRGBATopDown};
    std::vector<uint8_t> enc(MaxPlanarByteSize(8, 8, 0));
    QELPlanarDesc p = Planar(enc, 8, 8, 0);
    ASSERT_EQ(ImageToPlanar32(&s, &p, 255), 20u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(enc[i * 4], i + 1);
        EXPECT_EQ(enc[i * 4 + 2], 0) << "bits of plane " << i + 1;
    }
    EXPECT_EQ(enc[16] | enc[17] | enc[18] | enc[19], 0);
}

TEST(PlanarCodec, StrideAndSizes) {
    struct Case {
        int32_t width;
        uint8_t bits;
        size_t stride;
    } cases[] = {{8, 3, 4}, {8, 8, 8}, {8, 0, 0}, {8, 1, 2}, {8, 4, 5}, {7, 5, 5}, {1, 7, 1}};
    for (const Case& c : cases)
        EXPECT_EQ(PlaneStride(c.width, c.bits), c.stride) << c.width << " x " << int(c.bits);
    EXPECT_EQ(MaxPlanarByteSize(5, 3, 0), size_t((15 + 4 + 3 * 2 + 4) * 2 + 4));
    EXPECT_EQ(MaxPlanarByteSize(5, 3, 1), size_t((15 + 4) * 4 + 4));
    EXPECT_EQ(MaxPlanarByteSize(5, 3, 2), 0u);
    EXPECT_EQ(MaxPlanarByteSize(0, 3, 0), 0u);
    EXPECT_EQ(ImageByteSize(3, 2, 32), 24u);
    EXPECT_EQ(ImageByteSize(3, 2, 24), 0u);
    EXPECT_EQ(ImageByteSize(3, -2, 32), 0u);
    EXPECT_EQ(ImageByteSize(0xFFFFFFFFu, 2, 32), 0u) << "a negative i32 width read as u32";
    EXPECT_EQ(ImageByteSize(65535, 65535, 32), 0u) << "above the cap";
}

// Planes are found by id in any order; an image without plane 4, one whose planes run past the
// buffer, and every truncation of a good image are refused without writing.
TEST(PlanarCodec, RefusesIncompleteOrShortData) {
    const std::vector<uint8_t> good = {1, 100, 0, 0, 3, 128, 0, 0, 2, 128, 0, 0, 4, 255, 0, 0, 0, 0, 0, 0};
    std::vector<uint8_t> out(4 * 4, 0xAA);
    QELImageDesc d{out.data(), 2, 2, 32, kQELLayoutRGBATopDown};
    std::vector<uint8_t> data = good;
    QELPlanarDesc p = Planar(data, 2, 2, 0);
    ASSERT_EQ(PlanarToImage32(&p, &d), 16u);
    EXPECT_NE(FindPlane(&p, 2), nullptr);
    EXPECT_EQ(PlaneAt(&p, 1), data.data() + 4);
    EXPECT_EQ(PlaneAt(&p, 4), nullptr);
    EXPECT_EQ(PlanarByteSize(&p), 20u);

    for (size_t n = 0; n < good.size() - 4; ++n) {
        std::vector<uint8_t> shortened(good.begin(), good.begin() + n);
        QELPlanarDesc s = Planar(shortened, 2, 2, 0);
        s.data = shortened.empty() ? data.data() : shortened.data();
        s.size = n;
        std::fill(out.begin(), out.end(), 0xAA);
        EXPECT_EQ(PlanarToImage32(&s, &d), 0u) << "length " << n;
        EXPECT_EQ(out, std::vector<uint8_t>(16, 0xAA));
    }

    std::vector<uint8_t> no_alpha = {1, 100, 0, 0, 2, 128, 0, 0, 3, 128, 0, 0, 0, 0, 0, 0};
    QELPlanarDesc na = Planar(no_alpha, 2, 2, 0);
    EXPECT_EQ(PlanarToImage32(&na, &d), 0u);

    // An 8-bit luma plane of 2 x 2 needs 4 bytes of rows; give it 3.
    std::vector<uint8_t> short_rows = {2, 128, 0, 0, 3, 128, 0, 0, 4, 255, 0, 0, 1, 0, 8, 0, 1, 2, 3};
    QELPlanarDesc sr = Planar(short_rows, 2, 2, 0);
    EXPECT_EQ(PlanarToImage32(&sr, &d), 0u);
    EXPECT_EQ(PlanarByteSize(&sr), 0u);

    QELPlanarDesc bad_layout = Planar(data, 2, 2, 2);
    EXPECT_EQ(PlanarToImage32(&bad_layout, &d), 0u);
    QELImageDesc wrong_size{out.data(), 2, 1, 32, kQELLayoutRGBATopDown};
    EXPECT_EQ(PlanarToImage32(&p, &wrong_size), 0u);
}

TEST(PlanarCodec, EncoderRefusesTooSmallBuffer) {
    std::vector<uint8_t> img(4 * 4 * 4, 7);
    QELImageDesc s{img.data(), 4, 4, 32, kQELLayoutRGBATopDown};
    std::vector<uint8_t> out(MaxPlanarByteSize(4, 4, 1) - 1);
    QELPlanarDesc p = Planar(out, 4, 4, 1);
    EXPECT_EQ(ImageToPlanar32(&s, &p, 255), 0u);
}

} // namespace
