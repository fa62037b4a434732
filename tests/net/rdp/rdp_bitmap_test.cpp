// The bitmap encoder against the decoder of a stock client library (FreeRDP's
// interleaved_decompress): every pattern at every depth must come back pixel for pixel after the
// depth's own quantisation.
#include <gtest/gtest.h>

#include <freerdp/codec/color.h>
#include <freerdp/codec/interleaved.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "net/rdp/rdp_bitmap.h"
#include "net/rdp/rdp_session.h"
#include "net/rdp/rdp_stream.h"
#include "rdp_pipe.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A picture of R, G, B, A pixels, top row first.
struct Picture {
    uint32_t width = 0, height = 0;
    Bytes rgba;
    // The cast comes before the multiplication so that the offset is computed in size_t and not in
    // 32 bits.
    uint8_t* at(uint32_t x, uint32_t y) { return rgba.data() + (size_t(y) * width + x) * 4; }
    const uint8_t* at(uint32_t x, uint32_t y) const { return rgba.data() + (size_t(y) * width + x) * 4; }
};

using Painter = std::function<uint32_t(uint32_t x, uint32_t y, std::mt19937& rng)>;

// The generator is seeded from the size and the pixels are visited row by row, so a noise picture
// is the same on each run and a failure can be repeated.
Picture Paint(uint32_t w, uint32_t h, const Painter& paint) {
    Picture p{w, h, Bytes(size_t(w) * h * 4)};
    std::mt19937 rng(w * 7919 + h);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            uint32_t c = paint(x, y, rng);
            uint8_t* px = p.at(x, y);
            // The painter's value is read as 0xRRGGBB. Its top byte is dropped, which lets the
            // noise painters return raw 32-bit numbers.
            px[0] = uint8_t(c >> 16), px[1] = uint8_t(c >> 8), px[2] = uint8_t(c), px[3] = 0xFF;
        }
    return p;
}

struct Pattern {
    const char* name;
    Painter paint;
};

const std::vector<Pattern>& Patterns() {
    static const std::vector<Pattern> patterns = {
        {"noise", [](uint32_t, uint32_t, std::mt19937& r) { return uint32_t(r()); }},
        {"flat", [](uint32_t, uint32_t, std::mt19937&) { return 0x336699u; }},
        {"black", [](uint32_t, uint32_t, std::mt19937&) { return 0u; }},
        {"vertical_stripes",
         [](uint32_t x, uint32_t, std::mt19937&) { return (x / 3) % 2 ? 0xFFFFFFu : 0x102030u; }},
        {"horizontal_stripes",
         [](uint32_t, uint32_t y, std::mt19937&) { return y % 2 ? 0xF0E0D0u : 0x405060u; }},
        {"checker",
         [](uint32_t x, uint32_t y, std::mt19937&) { return (x + y) % 2 ? 0xFF0000u : 0x00FF00u; }},
        {"gradient", [](uint32_t x, uint32_t y,
                        std::mt19937&) { return (x * 5 & 0xFF) << 16 | (y * 3 & 0xFF) << 8 | 0x80; }},
        // Each row is the row above XOR a constant: foreground runs with changing colours.
        {"xor_rows", [](uint32_t x, uint32_t y,
                        std::mt19937&) { return ((x & 8) ? 0x808080u : 0x202020u) ^ (y * 0x111111u); }},
        // Runs of the lengths where the order forms change, separated by single odd pixels.
        {"run_lengths",
         [](uint32_t x, uint32_t y, std::mt19937&) {
             // The row number shifts the sequence by 7 pixels, so runs do not line up with those
             // above. At position 20 the first run and its separator take 16, leaving 4 in the run
             // of 16, which is painted 0x2000. Position 15 is the separator after the first run
             // and comes out white.
             static const uint32_t lengths[] = {15, 16, 31, 32, 224, 225, 240, 241, 3};
             uint32_t pos = (x + y * 7) % 1027, i = 0;
             while (pos >= lengths[i] + 1) {
                 pos -= lengths[i] + 1;
                 i = (i + 1) % 9;
             }
             return pos == lengths[i] ? 0xFFFFFFu : 0x1000u * (i + 1) + (y % 5 == 0 ? 0x40 : 0);
         }},
        // Mostly like the row above with scattered changes: background runs and short images.
        {"sparse_changes",
         [](uint32_t x, uint32_t y, std::mt19937& r) {
             return (r() % 13 == 0) ? uint32_t(r()) : 0x777777u + (x / 40) * 0x010101u + 0 * y;
         }},
        {"two_colours_noise", [](uint32_t, uint32_t, std::mt19937& r) { return r() % 2 ? 0xFFFFFFu : 0u; }},
    };
    return patterns;
}

// The value the decoded pixel must have: the source after conversion to the depth, read back
// as 8-bit channels the way the stock decoder expands them.
uint32_t Expected(const uint8_t* px, uint32_t bpp) {
    // At 15 and 16 bpp a channel is cut to its top bits, then widened by adding its own high bits
    // below: 0x80 becomes 16 in five bits and 16 * 8 + 16 / 4 = 132 after widening. The comparison
    // must use these values and not the source, since the lost bits cannot come back.
    uint32_t r = px[0], g = px[1], b = px[2];
    switch (bpp) {
    case 8: {
        const uint8_t* e = RdpPalette() + RdpPaletteIndex(px[0], px[1], px[2]) * 3;
        return uint32_t(e[0]) << 16 | uint32_t(e[1]) << 8 | e[2];
    }
    case 15:
        r = (r >> 3), g = (g >> 3), b = (b >> 3);
        r = (r << 3) + r / 4, g = (g << 3) + g / 4, b = (b << 3) + b / 4;
        break;
    case 16:
        r = (r >> 3), g = (g >> 2), b = (b >> 3);
        // Six-bit green needs the cap: 63 widens to 252 + 7 = 259, which would spill into the red
        // byte.
        r = (r << 3) + r / 4, g = std::min((g << 2) + g / 8, 255u), b = (b << 3) + b / 4;
        break;
    default:
        break;
    }
    return r << 16 | g << 8 | b;
}

// The entries are stored in the same pixel format that Decode asks for as output, so the palette
// lookup and the later reading of the pixels agree on byte order.
gdiPalette MakePalette() {
    gdiPalette palette{};
    palette.format = PIXEL_FORMAT_BGRX32;
    const uint8_t* p = RdpPalette();
    for (int i = 0; i < 256; ++i)
        palette.palette[i] = FreeRDPGetColor(PIXEL_FORMAT_BGRX32, p[i * 3], p[i * 3 + 1], p[i * 3 + 2], 0xFF);
    return palette;
}

// Decodes one band (aligned width x rows) into 0xRRGGBB values, top row first.
bool Decode(const uint8_t* data, uint32_t size, uint32_t alignedWidth, uint32_t rows, uint32_t bpp,
            std::vector<uint32_t>* out) {
    static const gdiPalette palette = MakePalette();
    // A new context for each call means that a band must decode without anything left over from
    // the band before it.
    BITMAP_INTERLEAVED_CONTEXT* ctx = bitmap_interleaved_context_new(FALSE);
    Bytes dst(size_t(alignedWidth) * rows * 4);
    BOOL ok =
        interleaved_decompress(ctx, data, size, alignedWidth, rows, bpp, dst.data(), PIXEL_FORMAT_BGRX32,
                               alignedWidth * 4, 0, 0, alignedWidth, rows, &palette);
    // Freed before the result is looked at, so a refused band does not leak the context.
    bitmap_interleaved_context_free(ctx);
    if (!ok) return false;
    out->resize(size_t(alignedWidth) * rows);
    for (size_t i = 0; i < out->size(); ++i) {
        BYTE r, g, b, a;
        // ReadColor and SplitColor undo the BGRX32 layout, so the comparison works on plain
        // channels.
        SplitColor(ReadColor(dst.data() + i * 4, PIXEL_FORMAT_BGRX32), PIXEL_FORMAT_BGRX32, &r, &g, &b, &a,
                   nullptr);
        (*out)[i] = uint32_t(r) << 16 | uint32_t(g) << 8 | b;
    }
    return true;
}

// Compares decoded rows [row, row + n) of a band with the source; the first difference, or "".
std::string Compare(const Picture& pic, const std::vector<uint32_t>& decoded, uint32_t alignedWidth,
                    uint32_t row, uint32_t n, uint32_t bpp) {
    // Columns from pic.width up to the aligned width are padding and are not compared. The decoded
    // index still steps by the aligned width, and the reported row is that of the whole picture,
    // not of the band.
    for (uint32_t y = 0; y < n; ++y)
        for (uint32_t x = 0; x < pic.width; ++x) {
            uint32_t want = Expected(pic.at(x, row + y), bpp), got = decoded[size_t(y) * alignedWidth + x];
            if (want != got) {
                char text[128];
                std::snprintf(text, sizeof text, "pixel (%u, %u): want %06X got %06X", x, row + y, want, got);
                return text;
            }
        }
    return "";
}

// This is a view into the picture's own buffer, so the picture must outlive it. The first flag is
// false for top row first; the bottom-up test below passes true there.
RdpPixels TopDown(const Picture& p) {
    return RdpPixels{p.rgba.data(), p.width, p.height, p.width * 4, false, false};
}

TEST(RdpBitmapEncoder, RoundTripThroughStockDecoder) {
    // Widths on and off a multiple of four exercise the padding, and one-row pictures have no row
    // above to refer to.
    const uint32_t sizes[][2] = {{1, 1}, {2, 3}, {3, 5},   {4, 4},    {5, 7},    {6, 2},    {7, 9},
                                 {8, 8}, {9, 1}, {64, 64}, {100, 40}, {333, 17}, {1027, 6}, {1920, 3}};
    for (uint32_t bpp : {8u, 15u, 16u, 24u})
        for (const Pattern& pattern : Patterns())
            for (const auto& size : sizes) {
                Picture pic = Paint(size[0], size[1], pattern.paint);
                RdpBitmapEncoder encoder;
                encoder.Init(TopDown(pic), bpp);
                ASSERT_TRUE(encoder.IsReady());
                // Whole picture in one band and in bands of the encoder's own size.
                for (uint32_t band : {pic.height, encoder.RowsPerBand()}) {
                    // Each band goes into a fresh stream and is decoded alone, so an encoder that
                    // referred to the last row of the previous band would fail here.
                    for (uint32_t row = 0; row < pic.height; row += band) {
                        SCOPED_TRACE(std::string(pattern.name) + " " + std::to_string(bpp) + " bpp " +
                                     std::to_string(size[0]) + "x" + std::to_string(size[1]) + " band " +
                                     std::to_string(band) + " row " + std::to_string(row));
                        RdpStream out(64, 0);
                        int n = encoder.EncodeRows(out, int(row), int(band));
                        // The result is the number of rows really encoded, which is smaller for
                        // the last band. A 64x64 picture at 16 bpp has 128 bytes a row and 8192 /
                        // 160 = 51 rows a band, so the second call returns 13.
                        ASSERT_EQ(n, int(std::min(band, pic.height - row)));
                        std::vector<uint32_t> decoded;
                        ASSERT_TRUE(Decode(out.Data(), out.Length(), encoder.AlignedWidth(), uint32_t(n), bpp,
                                           &decoded));
                        ASSERT_EQ(Compare(pic, decoded, encoder.AlignedWidth(), row, uint32_t(n), bpp), "");
                    }
                }
            }
}

TEST(RdpBitmapEncoder, ConversionAndLimits) {
    RdpBitmapEncoder e;
    const uint8_t px[4] = {0xFF, 0x80, 0x08, 0x5A};
    Picture pic = Paint(5, 2, [](uint32_t, uint32_t, std::mt19937&) { return 0u; });
    // At 16 bpp the pixel packs to 31 << 11 | 32 << 5 | 1 = 0xFC01, and at 15 bpp to 31 << 10 | 16
    // << 5 | 1 = 0x7E01. At 8 bpp, in the steps of 16 that the Palette test uses, 0xF0, 0x80 and 0
    // average 122; that drops to 120, and red > green and green > blue add 4 + 2, giving 0x7E. The
    // width of 5 is padded to 8, and the row bytes count the padding.
    struct Case {
        uint32_t bpp, value, alignedWidth, rowBytes;
    } cases[] = {
        {32, 0x5AFF8008, 8, 32}, {24, 0xFF8008, 8, 24}, {16, 0xFC01, 8, 16},
        {15, 0x7E01, 8, 16},     {8, 0x7E, 8, 8},
    };
    for (const Case& c : cases) {
        e.Init(TopDown(pic), c.bpp);
        ASSERT_TRUE(e.IsReady()) << c.bpp;
        EXPECT_EQ(e.ConvertPixel(px), c.value) << c.bpp;
        EXPECT_EQ(e.AlignedWidth(), c.alignedWidth);
        EXPECT_EQ(e.RowBytes(), c.rowBytes);
    }
    // The encoder was ready from the case before, so a refused Init must also clear that state. An
    // encoder that is not ready encodes no rows and leaves the stream untouched.
    for (uint32_t bad : {0u, 4u, 12u, 33u}) {
        e.Init(TopDown(pic), bad);
        EXPECT_FALSE(e.IsReady()) << bad;
        RdpStream out(64, 0);
        EXPECT_EQ(e.EncodeRows(out, 0, 1), 0);
        EXPECT_EQ(out.Length(), 0u);
    }
    // A stride shorter than a row, or an empty block, is refused.
    RdpPixels shortStride = TopDown(pic);
    // Five pixels of four bytes need 20, so 19 is one byte short.
    shortStride.stride = 19;
    e.Init(shortStride, 16);
    EXPECT_FALSE(e.IsReady());
    e.Init(RdpPixels{}, 16);
    EXPECT_FALSE(e.IsReady());

    e.Init(TopDown(pic), 16);
    RdpStream out(64, 0);
    // The picture has rows 0 and 1, so -1 and 2 lie outside it and a count of 0 asks for nothing.
    // A start inside with too large a count is cut to the rows that are left.
    EXPECT_EQ(e.EncodeRows(out, -1, 1), 0);
    EXPECT_EQ(e.EncodeRows(out, 2, 1), 0);
    EXPECT_EQ(e.EncodeRows(out, 0, 0), 0);
    EXPECT_EQ(e.EncodeRows(out, 1, 100), 1);

    // Rows per band: 8192 / (row bytes + 32), at least 1.
    Picture wide = Paint(100, 1, [](uint32_t, uint32_t, std::mt19937&) { return 0u; });
    e.Init(TopDown(wide), 16);
    // 100 pixels at two bytes are 200 a row, and 8192 / 232 rounds down to 35. The wider picture
    // has 4096 a row, and 8192 / 4128 rounds down to 1.
    EXPECT_EQ(e.RowsPerBand(), 35u);
    Picture wider = Paint(1024, 1, [](uint32_t, uint32_t, std::mt19937&) { return 0u; });
    e.Init(TopDown(wider), 32);
    EXPECT_EQ(e.RowsPerBand(), 1u);
}

TEST(RdpBitmapEncoder, OrderForms) {
    // Row bytes of a single row over black: each case is the exact order stream.
    struct Case {
        const char* name;
        // The width before padding; the run in the stream covers the aligned width, which is the
        // number in the case's name.
        uint32_t width;
        uint32_t colour;
        Bytes want;
    };
    const std::vector<Case> cases = {
        // One colour that differs from black everywhere: one colour run over the aligned width.
        {"run 224", 224, 0xFFFFFF, {0x60, 0xC0, 0xFF, 0xFF}},
        {"run 228", 225, 0xFFFFFF, {0xF3, 0xE4, 0x00, 0xFF, 0xFF}},
        {"run 8", 5, 0xFFFFFF, {0x68, 0xFF, 0xFF}},
        // Black over black: the row's first background run goes out as a set-foreground run of 0.
        {"background 240", 240, 0, {0xC0, 0xE0, 0x00, 0x00}},
        {"background 244", 241, 0, {0xF6, 0xF4, 0x00, 0x00, 0x00}},
        {"background 12", 12, 0, {0xCC, 0x00, 0x00}},
    };
    for (const Case& c : cases) {
        Picture pic = Paint(c.width, 1, [&](uint32_t, uint32_t, std::mt19937&) { return c.colour; });
        RdpBitmapEncoder e;
        e.Init(TopDown(pic), 16);
        RdpStream out(64, 0);
        ASSERT_EQ(e.EncodeRows(out, 0, 1), 1);
        EXPECT_EQ(Bytes(out.Data(), out.Data() + out.Length()), c.want) << c.name;
    }
}

TEST(RdpBitmapEncoder, Palette) {
    // Three bytes an entry, in the order red, green, blue, as Expected reads them.
    const uint8_t* p = RdpPalette();
    EXPECT_EQ(p[0], 5);
    EXPECT_EQ(p[1], 5);
    EXPECT_EQ(p[2], 5);
    EXPECT_EQ(p[240 * 3], 244);
    EXPECT_EQ(p[240 * 3 + 1], 244);
    EXPECT_EQ(p[240 * 3 + 2], 244);
    // The indices that no colour reaches stay white; counted against an independent reach map.
    bool reached[256] = {};
    for (int r = 0; r < 256; r += 16)
        for (int g = 0; g < 256; g += 16)
            for (int b = 0; b < 256; b += 16) {
                int a = (r + g + b) / 3;
                // The index is the average with its low three bits cleared, and those bits then
                // record three comparisons. Pure red of 240 averages 80 and gives 80 + 4 = 84. All
                // three comparisons can't hold at once, so an index whose low bits are 7 is not
                // reached.
                reached[(a & ~7) + 4 * (r > g) + 2 * (g > b) + (b > r)] = true;
            }
    int white = 0, unreached = 0;
    for (int i = 0; i < 256; ++i) {
        if (!reached[i]) {
            ++unreached;
            EXPECT_EQ(p[i * 3] + p[i * 3 + 1] + p[i * 3 + 2], 3 * 255) << i;
        }
        if (p[i * 3] == 255 && p[i * 3 + 1] == 255 && p[i * 3 + 2] == 255) ++white;
    }
    // Unreached entries were each checked to be white, so equal counts also prove that no
    // reachable entry is pure white.
    EXPECT_EQ(unreached, 69);
    EXPECT_EQ(white, 69);
}

// Bitmap updates as a client receives them: the packets are parsed, every band decoded with the
// stock decoder and put back where its rectangle says. The source is bottom row first, as the
// native image format keeps it, so an upside-down picture fails.
struct BitmapUpdateFixture : ::testing::Test {
    // Declared before the session, which is handed a pointer to its server end, so that it is
    // destroyed after the session.
    rdptest::Pipe pipe;
    RdpSession session;
    void SetUp() override {
        ASSERT_EQ(session.Init(&pipe.server, nullptr), 0);
        // These are filled in by hand because the test goes straight to sending, with no
        // connection sequence to set them.
        session.userId = 1;
        session.userChannelId = 1002;
        session.shareId = 0x103EA;
    }

    // What the client would show. The test fills the pixels beforehand, so places that no band
    // covers keep the fill value. The counters grow over the whole Receive call.
    struct Screen {
        uint32_t width, height;
        std::vector<uint32_t> pixels;
        int bands = 0;
        int palettes = 0;
        uint32_t maxMcsPayload = 0;
    };

    static uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

    // Reads packets until `bands` bitmap bands arrived; false on anything malformed.
    ::testing::AssertionResult Receive(Screen& screen, int bands, uint32_t bpp, bool cdHeader) {
        // A palette update does not count as a band, so the loop reads on after one.
        while (screen.bands < bands) {
            Bytes p = pipe.readPacket();
            // The headers are 7 bytes of TPKT and X.224, 8 of MCS, 4 of security and 18 of share
            // headers. An empty read fails here too, so a missing band ends the loop.
            if (p.size() < 7 + 8 + 4 + 18) return ::testing::AssertionFailure() << "short packet";
            const uint8_t* mcs = p.data() + 7;
            // The length is big-endian, and its top bit marks the two-byte form, so it is masked
            // off.
            uint32_t payload = (uint32_t(mcs[6]) << 8 | mcs[7]) & 0x7FFF;
            screen.maxMcsPayload = std::max(screen.maxMcsPayload, payload);
            const uint8_t* sd = mcs + 8 + 4; // security header
            uint8_t pduType2 = sd[14];
            if (pduType2 != 2) return ::testing::AssertionFailure() << "pduType2 " << int(pduType2);
            const uint8_t* u = sd + 18;
            const uint8_t* end = p.data() + p.size();
            uint16_t updateType = Le16(u);
            if (updateType == 2) {
                ++screen.palettes;
                // Eight bytes of type, padding and 32-bit count, then 256 entries of three bytes,
                // with nothing after them.
                if (Le16(u + 4) != 256 || end - u != 8 + 768)
                    return ::testing::AssertionFailure() << "palette";
                if (std::memcmp(u + 8, RdpPalette(), 768) != 0)
                    return ::testing::AssertionFailure() << "palette bytes";
                continue;
            }
            // Type 1 is a bitmap update, and the second field says it holds a single rectangle.
            if (updateType != 1 || Le16(u + 2) != 1) return ::testing::AssertionFailure() << "update type";
            const uint8_t* r = u + 4;
            // Right and bottom are inclusive, hence the + 1 in the checks below. The bitmap may be
            // wider than its rectangle because of padding: 5 visible columns come as a bitmap 8
            // wide.
            uint32_t left = Le16(r), top = Le16(r + 2), right = Le16(r + 4), bottom = Le16(r + 6);
            uint32_t w = Le16(r + 8), h = Le16(r + 10), depth = Le16(r + 12), flags = Le16(r + 14),
                     length = Le16(r + 16);
            const uint8_t* data = r + 18;
            if (depth != bpp || w % 4 || h != bottom - top + 1 || right < left || w < right - left + 1)
                return ::testing::AssertionFailure() << "rectangle";
            if (cdHeader) {
                // The rectangle's length includes the 8-byte header, while the header's own size
                // field leaves it out. The other two fields are the bytes of one padded row and of
                // the whole band uncompressed.
                if (flags != 0x0001 || Le16(data + 2) != length - 8 ||
                    Le16(data + 4) != w * ((bpp + 7) / 8) || Le16(data + 6) != w * ((bpp + 7) / 8) * h)
                    return ::testing::AssertionFailure() << "compressed data header";
                data += 8;
                length -= 8;
            } else if (flags != 0x0401) {
                return ::testing::AssertionFailure() << "flags " << flags;
            }
            // The data must end exactly where the packet does; neither a cut band nor trailing
            // bytes are accepted.
            if (data + length != end) return ::testing::AssertionFailure() << "bitmapLength";
            std::vector<uint32_t> decoded;
            if (!Decode(data, length, w, h, bpp, &decoded))
                return ::testing::AssertionFailure() << "decoder refused";
            // Padding columns are decoded but not drawn. The bounds test keeps a rectangle with a
            // wrong position from writing outside the pixel vector; the fault then shows in the
            // final comparison.
            for (uint32_t y = 0; y < h; ++y)
                for (uint32_t x = 0; x <= right - left; ++x)
                    if (top + y < screen.height && left + x < screen.width)
                        screen.pixels[size_t(top + y) * screen.width + left + x] = decoded[size_t(y) * w + x];
            ++screen.bands;
        }
        return ::testing::AssertionSuccess();
    }
};

TEST_F(BitmapUpdateFixture, ScreenMatchesSourceBottomRowFirst) {
    struct Case {
        uint32_t bpp;
        bool cdHeader;
        uint32_t width, height;
    } cases[] = {{16, false, 301, 70}, {8, true, 37, 20}, {24, false, 2100, 4}, {15, true, 5, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bpp);
        session.colorDepth = uint16_t(c.bpp);
        // With 0x0400 the client says it takes compressed bitmaps without the 8-byte header, so
        // the flag is set exactly when the case expects none.
        session.generalExtraFlags = c.cdHeader ? 0 : 0x0400;
        // Asymmetric in both directions: a gradient with noise in the top-left corner.
        Picture pic = Paint(c.width, c.height, [](uint32_t x, uint32_t y, std::mt19937& r) {
            return (x < 20 && y < 10) ? uint32_t(r()) : (x * 3 & 0xFF) << 16 | (y * 9 & 0xFF) << 8 | 0x40;
        });
        // The same picture stored bottom row first.
        Bytes stored(pic.rgba.size());
        // Row y moves to height - 1 - y, so the picture's top row ends up last in memory, and the
        // true in the view below says so.
        for (uint32_t y = 0; y < c.height; ++y)
            std::memcpy(stored.data() + size_t(c.height - 1 - y) * c.width * 4, pic.at(0, y), c.width * 4);
        RdpPixels source{stored.data(), c.width, c.height, c.width * 4, true, false};
        // The screen is larger than the picture and filled with a marker colour, which leaves a
        // margin of 10 columns and 8 rows to reveal a misplaced band.
        Screen screen{c.width + 10, c.height + 8,
                      std::vector<uint32_t>(size_t(c.width + 10) * (c.height + 8), 0xABCDEF)};
        ASSERT_EQ(session.sender().SendBitmap(source, 10, 8, true), 0);
        int bands = 0;
        // The expected band count repeats the sender's split into strips, each cut into bands with
        // the last rounded up. An aligned width of 304 at 16 bpp has 608 bytes a row, so 8192 /
        // 640 gives 12 rows a band, and 70 rows need 6 bands.
        for (uint32_t left = 0; left < c.width; left += RdpSender::kMaxStripWidth) {
            RdpBitmapEncoder e;
            e.Init(source.Columns(left, std::min(c.width - left, RdpSender::kMaxStripWidth)), c.bpp);
            bands += int((c.height + e.RowsPerBand() - 1) / e.RowsPerBand());
        }
        ASSERT_TRUE(Receive(screen, bands, c.bpp, c.cdHeader));
        // The palette goes out once and at 8 bpp alone, since the other depths carry their colours
        // directly.
        EXPECT_EQ(screen.palettes, c.bpp == 8 ? 1 : 0);
        EXPECT_LE(screen.maxMcsPayload, RdpSender::kMaxMcsPayload);
        for (uint32_t y = 0; y < c.height; ++y)
            for (uint32_t x = 0; x < c.width; ++x)
                ASSERT_EQ(screen.pixels[size_t(y + 8) * screen.width + x + 10], Expected(pic.at(x, y), c.bpp))
                    << x << "," << y;
        // The corner lies in the margin and must still have the fill colour.
        EXPECT_EQ(screen.pixels[0], 0xABCDEFu);
        EXPECT_EQ(session.sender().Pending(), 0u);
    }
}

TEST_F(BitmapUpdateFixture, EmptyBadDepthAndPending) {
    Picture pic = Paint(8, 8, [](uint32_t x, uint32_t, std::mt19937&) { return x * 0x102030u; });
    session.colorDepth = 16;
    // Nothing to draw: without flush nothing happens, with flush what is pending goes out.
    ASSERT_EQ(session.sender().SendBitmap(TopDown(pic), 0, 0, false), 0);
    // Without the flush the encoded picture stays in the sender. The zero-width picture that
    // follows adds nothing, but its flush must still push out what was waiting.
    EXPECT_GT(session.sender().Pending(), 0u);
    ASSERT_EQ(session.sender().SendBitmap(RdpPixels{pic.rgba.data(), 0, 8, 0, false, false}, 0, 0, true), 0);
    EXPECT_EQ(session.sender().Pending(), 0u);
    EXPECT_FALSE(pipe.readPacket().empty());
    for (uint16_t depth : {4, 12, 0}) {
        session.colorDepth = depth;
        EXPECT_EQ(session.sender().SendBitmap(TopDown(pic), 0, 0, true), 1) << depth;
    }
    // A rectangle that does not fit on a 16-bit screen is refused.
    session.colorDepth = 16;
    // The picture is 8 wide, so its right column would be 0xFFFC + 7 = 0x10003, which no 16-bit
    // field can hold.
    EXPECT_EQ(session.sender().SendBitmap(TopDown(pic), 0xFFFC, 0, true), 1);
    EXPECT_EQ(session.sender().Pending(), 0u);
    // The earlier packet was already read, so anything arriving within the 200 ms would come from
    // a refused call.
    EXPECT_TRUE(pipe.read(1, std::chrono::milliseconds(200)).empty());
}

} // namespace
