#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "net/rdp/rdp_pointer.h"
#include "net/rdp/rdp_session.h"
#include "rdp_pipe.h"
#include "sys/util/qel_image_record.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Pixels of w x h, B, G, R, A, top row first; alpha from the callback, colour from the position.
template <typename Alpha> Bytes Cursor(uint32_t w, uint32_t h, Alpha alpha) {
    Bytes px(size_t(w) * h * 4);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t* p = &px[(size_t(y) * w + x) * 4];
            p[0] = uint8_t(x * 9), p[1] = uint8_t(y * 7), p[2] = uint8_t(x ^ y), p[3] = uint8_t(alpha(x, y));
        }
    return px;
}

// The masks an RDP client expects, worked out pixel by pixel from the picture: a pixel shows
// when its alpha reaches the threshold; masks are bottom-up with even row strides.
struct Expected {
    Bytes andMask, xorMask;
};
Expected Masks(const Bytes& px, uint32_t w, uint32_t h, uint32_t threshold) {
    const uint32_t W = (w + 31) / 32 * 32, H = (h + 31) / 32 * 32;
    const uint32_t andStride = (W / 8 % 2) ? W / 8 + 1 : W / 8, xorStride = (3 * W % 2) ? 3 * W + 1 : 3 * W;
    Expected e{Bytes(andStride * H, 0xFF), Bytes(xorStride * H, 0)};
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const uint8_t* p = &px[(size_t(y) * w + x) * 4];
            if (p[3] < threshold) continue;
            const uint32_t row = H - 1 - y;
            e.andMask[row * andStride + x / 8] &= uint8_t(~(1u << (7 - x % 8)));
            std::memcpy(&e.xorMask[row * xorStride + 3 * x], p, 3);
        }
    return e;
}

TEST(RdpPointer, MasksAndThresholds) {
    struct Case {
        const char* name;
        uint32_t w, h;
        uint8_t (*alpha)(uint32_t, uint32_t);
        uint32_t threshold;
    } cases[] = {
        // Only 0 and 255: at most a third visible gives 235, more gives 200.
        {"a third opaque", 24, 24, [](uint32_t x, uint32_t) -> uint8_t { return x < 8 ? 255 : 0; }, 235},
        {"half opaque", 24, 24, [](uint32_t x, uint32_t) -> uint8_t { return x < 12 ? 255 : 0; }, 200},
        // Soft edges on a small area: the greatest partial alpha less 20.
        {"soft edges", 30, 30,
         [](uint32_t x, uint32_t y) -> uint8_t { return x < 5 && y < 20 ? uint8_t(100 + x * 30) : 0; },
         220 - 20},
        {"faint", 32, 32, [](uint32_t x, uint32_t) -> uint8_t { return x == 3 ? 15 : 0; }, 15},
        {"odd size", 17, 5, [](uint32_t x, uint32_t y) -> uint8_t { return (x + y) % 3 ? 255 : 40; }, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes px = Cursor(c.w, c.h, c.alpha);
        for (bool topDown : {true, false}) {
            // The bottom-up input is the same picture stored the other way round.
            Bytes in = px;
            if (!topDown)
                for (uint32_t y = 0; y < c.h; ++y)
                    std::memcpy(&in[size_t(c.h - 1 - y) * c.w * 4], &px[size_t(y) * c.w * 4], c.w * 4);
            RdpPointerImage p;
            ASSERT_EQ(BuildPointerImage(&p, in.data(), c.w, c.h, 3, 7, topDown, false), 0);
            Expected e = Masks(px, c.w, c.h, c.threshold);
            EXPECT_EQ(p.width, 32);
            EXPECT_EQ(p.height, 32);
            EXPECT_EQ(p.hotX, 3);
            EXPECT_EQ(p.hotY, 7);
            ASSERT_EQ(p.andMaskLength, e.andMask.size());
            ASSERT_EQ(p.xorMaskLength, e.xorMask.size());
            EXPECT_EQ(Bytes(p.andMask, p.andMask + p.andMaskLength), e.andMask);
            EXPECT_EQ(Bytes(p.xorMask, p.xorMask + p.xorMaskLength), e.xorMask);
            FreePointerImage(&p);
        }
    }
    // Large pointers round up to 64 and 96 only when allowed.
    Bytes big = Cursor(70, 40, [](uint32_t, uint32_t) { return 255; });
    RdpPointerImage p;
    ASSERT_EQ(BuildPointerImage(&p, big.data(), 70, 40, 0, 0, true, true), 0);
    EXPECT_EQ(p.width, 96);
    EXPECT_EQ(p.height, 64);
    EXPECT_EQ(p.andMaskLength, 12u * 64);
    EXPECT_EQ(p.xorMaskLength, 288u * 64);
    FreePointerImage(&p);
}

TEST(RdpPointer, UnusableInputGivesBuiltInArrow) {
    Bytes px = Cursor(97, 33, [](uint32_t, uint32_t) { return 255; });
    struct Case {
        const uint8_t* pixels;
        uint32_t w, h;
        bool large;
    } cases[] = {{px.data(), 33, 10, false}, {px.data(), 10, 33, false}, {px.data(), 97, 10, true},
                 {px.data(), 0, 10, false},  {nullptr, 10, 10, false},   {px.data(), 10, 97, true}};
    // The arrow as the utility library stores it: B, G, R, A bottom row first after 40 bytes.
    const uint8_t* record = BuiltinCursorRecord(1);
    Bytes arrow(24 * 24 * 4);
    for (uint32_t y = 0; y < 24; ++y)
        std::memcpy(&arrow[y * 96], record + 40 + (23 - y) * 96, 96);
    for (const Case& c : cases) {
        RdpPointerImage p;
        ASSERT_EQ(BuildPointerImage(&p, c.pixels, c.w, c.h, 9, 9, true, c.large), 0);
        EXPECT_EQ(p.hotX, 4);
        EXPECT_EQ(p.hotY, 4);
        ASSERT_EQ(p.width, 32);
        ASSERT_EQ(p.andMaskLength, 128);
        ASSERT_EQ(p.xorMaskLength, 3072);
        // The arrow has a translucent shadow over less than a third of the area: threshold is
        // the shadow's alpha (0x60) less 20.
        Expected e = Masks(arrow, 24, 24, 0x60 - 20);
        EXPECT_EQ(Bytes(p.andMask, p.andMask + 128), e.andMask);
        EXPECT_EQ(Bytes(p.xorMask, p.xorMask + 3072), e.xorMask);
        FreePointerImage(&p);
    }
}

TEST(RdpPointer, ColourPointerUpdate) {
    rdptest::Pipe pipe;
    RdpSession session;
    ASSERT_EQ(session.Init(&pipe.server, nullptr), 0);
    session.userId = 1;
    session.userChannelId = 1002;
    session.shareId = 0x103EA;
    Bytes px = Cursor(24, 24, [](uint32_t x, uint32_t y) { return x == y ? 255 : 0; });
    RdpPointerImage p;
    ASSERT_EQ(BuildPointerImage(&p, px.data(), 24, 24, 2, 5, true, false), 0);
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(session.sender().SendPointer(0, p), 0);
        Bytes packet = pipe.readPacket();
        // TPKT 4, X.224 3, MCS 8, security 4, Share Control 6, Share Data 12, then the pointer.
        ASSERT_EQ(packet.size(), 37u + 3219u);
        const uint8_t* sd = packet.data() + 19;
        EXPECT_EQ(sd[14], 27); // PDUTYPE2_POINTER
        const uint8_t* u = sd + 18;
        const uint16_t want[] = {6, 0, 0, 2, 5, 32, 32, 128, 3072};
        for (int f = 0; f < 9; ++f)
            EXPECT_EQ(u[2 * f] | u[2 * f + 1] << 8, want[f]) << f;
        EXPECT_EQ(Bytes(u + 18, u + 18 + 3072), Bytes(p.xorMask, p.xorMask + 3072));
        EXPECT_EQ(Bytes(u + 18 + 3072, u + 18 + 3200), Bytes(p.andMask, p.andMask + 128));
        EXPECT_EQ(u[3218], 0);
    }
    FreePointerImage(&p);
}

} // namespace
