// Scaling, compositing and the four pixel operations on 32-bit images. A pixel is handled as a
// little-endian word: byte 0 is the low byte, so a colour "red in the low byte" is a word too.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "sys/util/qel_image.h"

namespace {

// A negative width becomes a huge unsigned value here, so ImageByteSize finds the image above its
// pixel limit and returns 0. The layout value itself is not checked; the code below tests only its
// bits 0 and 1.
bool Good(const QELImageDesc* d) {
    return d && d->pixels && d->bits == 32 && ImageByteSize(uint32_t(d->width), d->height, 32) != 0;
}

// Pixel (x, y) with rows counted from the bottom.
uint8_t* At(const QELImageDesc* d, int32_t x, int32_t y) {
    const size_t row = (d->layout & 1) ? size_t(d->height - 1 - y) : size_t(y);
    return d->pixels + (row * size_t(d->width) + size_t(x)) * 4;
}

// memcpy lets the pixel buffer have any alignment.
uint32_t Load(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

void Store(uint8_t* p, uint32_t v) {
    std::memcpy(p, &v, 4);
}

// Green and alpha stay in place. The swap is its own inverse, so the same call converts into the
// working order and back.
uint32_t SwapRB(uint32_t p) {
    return (p & 0xFF00FF00u) | ((p >> 16) & 0xFFu) | ((p & 0xFFu) << 16);
}

uint8_t Byte(uint32_t p, int i) {
    return uint8_t(p >> (8 * i));
}

uint32_t WithByte(uint32_t p, int i, uint32_t b) {
    return (p & ~(0xFFu << (8 * i))) | ((b & 0xFF) << (8 * i));
}

// Half away from zero, then the source coordinate as the operation defines it: when the integer
// part of f differs from the rounded value, f moves up by a half.
int32_t SourceCoord(int32_t region, float scale, bool scaled, float* f) {
    if (!scaled) {
        *f = float(region);
        return region;
    }
    *f = float(region) / scale;
    // A tiny or zero scale sends f past any image: saturated, it ends the row or column.
    if (!std::isfinite(*f)) *f = *f > 0 ? 3.0e9f : -3.0e9f;
    const int32_t s = QELRound(double(*f));
    if (QELSaturateInt32(*f) != s) *f += 0.5f;
    return s;
}

uint32_t SamplePixel(const QELImageDesc* src, int32_t sx, int32_t sy, float fx, float fy, bool scaled) {
    if (!scaled) return Load(At(src, sx, sy));
    const int32_t x0 = QELSaturateInt32(fx), y0 = QELSaturateInt32(fy);
    if (x0 < 0 || y0 < 0) return 0;
    const uint32_t p00 = Load(At(src, x0, y0));
    // The last column and row have no further neighbour to blend with, so the pixel is used as it
    // is.
    if (x0 + 1 >= src->width || y0 + 1 >= src->height) return p00;
    const uint32_t p10 = Load(At(src, x0 + 1, y0)), p01 = Load(At(src, x0, y0 + 1)),
                   p11 = Load(At(src, x0 + 1, y0 + 1));
    const float wx = fx - float(x0), wy = fy - float(y0);
    // Alpha is taken from the nearest pixel; only the three colour bytes are interpolated.
    uint32_t out = p00 & 0xFF000000u;
    for (int i = 0; i < 3; ++i) {
        const float v = (float(Byte(p00, i)) * (1 - wx) + float(Byte(p10, i)) * wx) * (1 - wy) +
                        (float(Byte(p01, i)) * (1 - wx) + float(Byte(p11, i)) * wx) * wy;
        // The clamp is needed because a weight can be negative: region -1 at scale 4 gives f =
        // -0.25, which still rounds to column 0. Bytes 250 and 0 would then blend to 312.5.
        out = WithByte(out, i, uint32_t(std::clamp(v, 0.0f, 255.0f)));
    }
    return out;
}

// Each byte becomes trunc(source + (1 - a) * under), a the source alpha over 255. Sums above 255
// (colour bytes larger than their alpha allows) stay at 255.
uint32_t Over(uint32_t p, uint32_t under) {
    const float rest = 1.0f - float(Byte(p, 3)) / 255.0f;
    uint32_t out = 0;
    for (int i = 0; i < 4; ++i)
        out = WithByte(out, i, uint32_t(std::min(float(Byte(p, i)) + rest * float(Byte(under, i)), 255.0f)));
    return out;
}

// The rows and columns that the pixel operations visit: the rectangle (the whole image for
// NULL) clipped to the image.
struct Span {
    int32_t x0, x1, y0, y1;
};

// Right and bottom are exclusive. A rectangle wholly outside the image gives x1 <= x0 or y1 <= y0,
// so the callers' loops do not run and they still return 1.
Span Clip(const QELImageDesc* d, const _QEL_RECT* r) {
    if (!r) return Span{0, d->width, 0, d->height};
    return Span{std::max<int32_t>(r->left, 0), std::min<int32_t>(r->right, d->width),
                std::max<int32_t>(r->top, 0), std::min<int32_t>(r->bottom, d->height)};
}

// Clears the low q bits of each colour byte and keeps alpha. With q = 3 the mask is 0xF8, so 203
// becomes 200.
uint32_t ClearLow(uint32_t p, int q) {
    if (q == 0) return p;
    const uint32_t keep = (0xFFu << q) & 0xFF;
    return p & (0xFF000000u | keep | (keep << 8) | (keep << 16));
}

} // namespace

// The pixel pointers, sizes and region are left zero; ScaleImage32 returns 0 until the caller has
// filled in both images.
QELImageScaleOp* InitImageScaleOp(QELImageScaleOp* op) {
    if (!op) return op;
    std::memset(static_cast<void*>(op), 0, sizeof *op);
    op->source.bits = 32;
    op->destination.bits = 32;
    op->scale_x = 1.0f;
    op->scale_y = 1.0f;
    return op;
}

int ScaleImage32(const QELImageScaleOp* op) {
    if (!op || !Good(&op->source) || !Good(&op->destination)) return 0;
    const QELImageDesc* src = &op->source;
    const QELImageDesc* dst = &op->destination;
    // If only one axis has a scale other than 1, both axes still go through rounding and
    // interpolation.
    const bool scaled = !(op->scale_x == 1.0f && op->scale_y == 1.0f);
    const int32_t width = int32_t(op->right) - op->left, height = int32_t(op->bottom) - op->top;
    if (width < 1 || height < 1) return 1;
    const uint32_t colour = op->colour;
    for (int32_t j = 0; j < height; ++j) {
        const int32_t dy = j + op->dest_y;
        float fy;
        const int32_t sy = SourceCoord(j + op->top, op->scale_y, scaled, &fy);
        // With a positive scale both coordinates grow with j, so once past the end no later row
        // can fit. Negative ones are skipped instead, because later rows may still enter the
        // image. The columns below follow the same rule.
        if (sy >= src->height || dy >= dst->height) break;
        if (sy < 0 || dy < 0) continue;
        for (int32_t i = 0; i < width; ++i) {
            const int32_t dx = i + op->dest_x;
            float fx;
            const int32_t sx = SourceCoord(i + op->left, op->scale_x, scaled, &fx);
            if (sx >= src->width || dx >= dst->width) break;
            if (sx < 0 || dx < 0) continue;
            uint32_t p = SamplePixel(src, sx, sy, fx, fy, scaled);
            // From here to the final swap p has red in the low byte, the order of `colour`, so the
            // two can be compared and blended directly.
            if (src->layout & 2) p = SwapRB(p);
            // This runs before blending, so a pixel made opaque here hides whatever lies under it.
            // The second flag leaves pixels of alpha 0 alone, and they can still be blended or
            // filled below.
            if (op->flags & kQELScaleOpaqueAll)
                p |= 0xFF000000u;
            else if ((op->flags & kQELScaleOpaqueVisible) && (p >> 24))
                p |= 0xFF000000u;
            uint8_t* out = At(dst, dx, dy);
            if (op->flags & kQELScaleOverDestination)
                p = Over(p, Load(out));
            else if (op->flags & kQELScaleOverColour)
                p = Over(p, colour);
            // Moves a pixel off the key colour by one step per byte: (0, 255, 0) becomes (1, 254,
            // 1). It must come before the fill: with both flags set, only filled pixels then carry
            // the exact key colour.
            if ((op->flags & kQELScaleShiftKeyColour) && (p & 0xFFFFFF) == (colour & 0xFFFFFF))
                for (int b = 0; b < 3; ++b)
                    p = WithByte(p, b, Byte(p, b) == 255 ? 254u : Byte(p, b) + 1u);
            if ((op->flags & kQELScaleFillTransparent) && (p >> 24) == 0) p = colour;
            if (dst->layout & 2) p = SwapRB(p);
            Store(out, p);
        }
    }
    return 1;
}

int FillImageRect(QELImageDesc* image, const _QEL_RECT* rect, uint32_t colour, uint32_t flags) {
    if (!Good(image)) return 0;
    const Span s = Clip(image, rect);
    for (int32_t y = s.y0; y < s.y1; ++y)
        for (int32_t x = s.x0; x < s.x1; ++x) {
            uint8_t* p = At(image, x, y);
            if ((flags & kQELPixelSkipTransparent) && p[3] == 0) continue;
            // The word is stored without a swap, so the low byte of `colour` lands in byte 0
            // whatever the layout.
            Store(p, colour);
        }
    return 1;
}

int FrameImageRect(QELImageDesc* image, const _QEL_RECT* rect, uint32_t colour, uint32_t flags) {
    if (!Good(image)) return 0;
    // The edges come from the unclipped rectangle, so an edge outside the image is not drawn along
    // the border instead. With a width of 100 and right = 120, draw rejects column 119.
    const int32_t left = rect ? rect->left : 0, top = rect ? rect->top : 0;
    const int32_t right = rect ? rect->right : image->width, bottom = rect ? rect->bottom : image->height;
    const Span s = Clip(image, rect);
    auto draw = [&](int32_t x, int32_t y) {
        if (x < 0 || y < 0 || x >= image->width || y >= image->height) return;
        uint8_t* p = At(image, x, y);
        if (flags & kQELPixelKeepAlphaScaled) {
            // Alpha is read but not changed, and the old colour is not used, so corners visited by
            // both loops come out the same. Colour byte 200 at alpha 128 gives 100.
            const uint32_t a = p[3];
            for (int i = 0; i < 3; ++i)
                p[i] = uint8_t(Byte(colour, i) * a / 255);
        } else {
            Store(p, colour);
        }
    };
    if (top >= 0 && top < image->height)
        for (int32_t x = s.x0; x < s.x1; ++x) {
            draw(x, top);
            draw(x, bottom - 1);
        }
    if (left >= 0 && left < image->width)
        for (int32_t y = s.y0; y < s.y1; ++y) {
            draw(left, y);
            draw(right - 1, y);
        }
    return 1;
}

int DarkenBrightPixels(QELImageDesc* image, const _QEL_RECT* rect, uint32_t flags, uint32_t* count) {
    if (!Good(image)) return 0;
    uint32_t n = 0;
    const Span s = Clip(image, rect);
    for (int32_t y = s.y0; y < s.y1; ++y)
        for (int32_t x = s.x0; x < s.x1; ++x) {
            uint8_t* p = At(image, x, y);
            if ((flags & kQELPixelSkipTransparent) && p[3] == 0) continue;
            // One byte of 194 or more is enough to darken all three. 255 becomes 191, below the
            // threshold, so a second pass over the same pixels changes nothing.
            if (p[0] < 194 && p[1] < 194 && p[2] < 194) continue;
            for (int i = 0; i < 3; ++i)
                p[i] = uint8_t(p[i] * 3 / 4);
            ++n;
        }
    if (count) *count = n;
    return 1;
}

int ReduceImageColours(QELImageDesc* image, const _QEL_RECT* rect, int32_t bits, int32_t smoothing,
                       uint32_t* count) {
    if (!Good(image)) return 0;
    // The number of low bits to clear: 5 bits give q = 3. Values outside 1 to 7 turn the reduction
    // off.
    const int q = (bits >= 1 && bits <= 7) ? 8 - bits : 0;
    // The weight of the pixel's own colour against its two neighbours; 0 turns smoothing off.
    // Smoothing 1 gives 8, 7 gives 2, and 8 or more gives 1, the strongest effect.
    const int k = smoothing < 1 ? 0 : smoothing >= 8 ? 1 : 9 - smoothing;
    uint32_t n = 0;
    if (count) *count = 0;
    if (q == 0 && k == 0) return 1;
    const Span s = Clip(image, rect);
    for (int32_t y = s.y0; y < s.y1; ++y)
        for (int32_t x = s.x0; x < s.x1; ++x) {
            uint8_t* at = At(image, x, y);
            uint32_t p = Load(at);
            const uint32_t cleared = ClearLow(p, q);
            // The reduced pixel is stored at once, so later pixels see it as their neighbour. A
            // pixel that is also smoothed below is counted twice.
            if (cleared != p) ++n, p = cleared, Store(at, p);
            if (k == 0) continue;
            // Neighbours inside the same 8 x 8 block only, and only pixels already visited.
            const bool has_left = x > s.x0 && (x % 8) != 0;
            // The blocks are aligned to the image, not to the rectangle. `up` is row y - 1 counted
            // from the bottom.
            const bool has_up = y > s.y0 && (y % 8) != 0;
            uint8_t* left_at = has_left ? At(image, x - 1, y) : nullptr;
            // A missing neighbour is replaced by the pixel itself, which keeps the divisor k + 2
            // valid. With k = 1, pixel 100, left 160 and no upper neighbour, the average is 360 /
            // 3 = 120.
            const uint32_t left = has_left ? Load(left_at) : p;
            const uint32_t up = has_up ? Load(At(image, x, y - 1)) : p;
            if (!((has_left && left != p) || (has_up && up != p))) continue;
            uint32_t smoothed = p;
            for (int i = 0; i < 3; ++i)
                smoothed =
                    WithByte(smoothed, i, uint32_t((Byte(p, i) * k + Byte(left, i) + Byte(up, i)) / (k + 2)));
            // Averaging can bring back low bits that the reduction removed.
            smoothed = ClearLow(smoothed, q);
            if (smoothed == p) continue;
            Store(at, smoothed);
            ++n;
            // The left pixel is pulled about a third of the way towards the new value: left 160
            // and new 120 give 120 + 13 * 2 = 146, or 144 with q = 3. A difference below 3
            // vanishes entirely. This second write is not counted.
            if (has_left) {
                uint32_t l = left;
                for (int i = 0; i < 3; ++i) {
                    const int nb = Byte(smoothed, i);
                    l = WithByte(l, i, uint32_t(nb + ((int(Byte(left, i)) - nb) / 3) * 2));
                }
                const uint32_t lq = ClearLow(l, q);
                Store(left_at, l != left ? lq : l);
            }
        }
    if (count) *count = n;
    return 1;
}
