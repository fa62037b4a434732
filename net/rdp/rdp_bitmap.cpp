/*
 * Converts 32-bit pixels to the session's depth and packs them row by row into run-length orders.
 * Init checks the block and sizes the buffers, and until it succeeds EncodeRows refuses to work.
 * EncodeRows walks a band from its bottom row up: ConvertRow fills m_row, EncodeRow compares it
 * with m_above and appends the orders to the stream, and a swap makes that row the next one's
 * m_above. The source pixels are only borrowed, so they must stay valid while rows are encoded.
 */
#include "net/rdp/rdp_bitmap.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "net/rdp/rdp_stream.h"

namespace {

// Order codes of the interleaved run-length encoding.
constexpr uint8_t kBgRun = 0x00, kFgRun = 0x20, kColorRun = 0x60, kColorImage = 0x80, kSetFgFgRun = 0xC0;
constexpr uint8_t kMegaBgRun = 0xF0, kMegaFgRun = 0xF1, kMegaColorRun = 0xF3, kMegaColorImage = 0xF4,
                  kMegaSetFgFgRun = 0xF6;

// Samples every eighth level of each channel, 32768 colours, and gives an index the root mean
// square of the colours that fall on it. Index 240 collects the levels 240 and 248, so each
// channel is sqrt((57600 + 61504) / 2), cut to 244.
std::array<uint8_t, 768> BuildPalette() {
    std::array<uint64_t, 256 * 3> sums{};
    std::array<uint32_t, 256> counts{};
    for (uint32_t r = 0; r < 256; r += 8)
        for (uint32_t g = 0; g < 256; g += 8)
            for (uint32_t b = 0; b < 256; b += 8) {
                uint8_t i = RdpPaletteIndex(uint8_t(r), uint8_t(g), uint8_t(b));
                sums[i * 3] += r * r;
                sums[i * 3 + 1] += g * g;
                sums[i * 3 + 2] += b * b;
                ++counts[i];
            }
    std::array<uint8_t, 768> palette;
    // Indexes that no sampled colour reaches stay white; the loop skips them, as their count would
    // divide by zero.
    palette.fill(255);
    for (uint32_t i = 0; i < 256; ++i) {
        if (counts[i] == 0) continue;
        for (uint32_t c = 0; c < 3; ++c)
            palette[i * 3 + c] = uint8_t(std::sqrt(float(sums[i * 3 + c] / counts[i])));
    }
    return palette;
}

} // namespace

// The high bits hold the mean brightness in steps of 8, the low three which channel exceeds which.
// For 255, 128, 0 the masked channels are 240, 128, 0, the mean 122 becomes 120, and 4 + 2 make it
// 126. BuildPalette sorts its colours with this function, so a change here changes the palette
// too.
uint8_t RdpPaletteIndex(uint8_t r, uint8_t g, uint8_t b) {
    uint32_t R = r & 0xF0, G = g & 0xF0, B = b & 0xF0;
    uint32_t a = (R + G + B) / 3;
    return uint8_t((a & ~7u) + 4 * (R > G) + 2 * (G > B) + (B > R));
}

const uint8_t* RdpPalette() {
    // A function-local static: the first caller builds it, concurrent callers wait for it.
    static const std::array<uint8_t, 768> palette = BuildPalette();
    return palette.data();
}

void RdpBitmapEncoder::Init(const RdpPixels& pixels, uint32_t bpp) {
    Free();
    switch (bpp) {
    case 8:
        m_bytesPerPixel = 1;
        break;
    case 15:
    case 16:
        m_bytesPerPixel = 2;
        break;
    case 24:
        m_bytesPerPixel = 3;
        break;
    case 32:
        m_bytesPerPixel = 4;
        break;
    default:
        return;
    }
    // The width limit keeps the padded width at 0xFFFC or less, so a run over a whole row still
    // fits an order's 16-bit length. It is tested before the stride, so width * 4 cannot overflow.
    if (!pixels.data || pixels.width == 0 || pixels.height == 0 || pixels.width > 0xFFFC ||
        pixels.height > 0xFFFF || pixels.stride < pixels.width * 4u)
        return;
    if (bpp == 8) RdpPalette();
    m_pixels = pixels;
    m_bpp = bpp;
    m_alignedWidth = (pixels.width + 3) & ~3u;
    m_rowBytes = m_alignedWidth * m_bytesPerPixel;
    static const uint8_t zero[4] = {};
    // ConvertPixel reads m_bpp and m_pixels.bgr, so both must be set by now.
    m_black = ConvertPixel(zero);
    m_above.assign(m_alignedWidth, m_black);
    m_row.assign(m_alignedWidth, 0);
    // No order costs more than one header byte per pixel above the pixel itself.
    m_scratch.resize(size_t(m_alignedWidth) * (m_bytesPerPixel + 1) + 16);
    m_ready = true;
}

void RdpBitmapEncoder::Free() {
    m_above.clear();
    m_above.shrink_to_fit();
    m_row.clear();
    m_row.shrink_to_fit();
    m_scratch.clear();
    m_scratch.shrink_to_fit();
    m_ready = false;
}

// As many rows as fit in 8192 bytes with 32 spare bytes each, but at least one. At 1024 pixels and
// 16 bits a row has 2048 bytes, and 8192 / 2080 gives 3 rows.
uint32_t RdpBitmapEncoder::RowsPerBand() const {
    return std::max(1u, 8192 / (m_rowBytes + 32));
}

// At 16 bits 255, 128, 0 gives 0xF800 | 0x0400 = 0xFC00, at 15 bits 0x7C00 | 0x0200 = 0x7E00. Only
// 32 bits keep the fourth byte, so there pixels that differ in it alone count as different.
uint32_t RdpBitmapEncoder::ConvertPixel(const uint8_t* p) const {
    uint8_t r = p[0], g = p[1], b = p[2], x = p[3];
    if (m_pixels.bgr) std::swap(r, b);
    switch (m_bpp) {
    case 32:
        return uint32_t(b) | uint32_t(g) << 8 | uint32_t(r) << 16 | uint32_t(x) << 24;
    case 24:
        return uint32_t(b) | uint32_t(g) << 8 | uint32_t(r) << 16;
    case 16:
        return uint32_t(r >> 3) << 11 | uint32_t(g & 0xFC) << 3 | uint32_t(b >> 3);
    case 15:
        return uint32_t(r >> 3) << 10 | uint32_t(g & 0xF8) << 2 | uint32_t(b >> 3);
    case 8:
        return RdpPaletteIndex(r, g, b);
    default:
        return 0;
    }
}

// The loops for 15, 16 and 24 bits repeat ConvertPixel's formulas without its switch per pixel.
// Both must give equal values, because EncodeRow compares these pixels with m_black, which
// ConvertPixel made.
void RdpBitmapEncoder::ConvertRow(uint32_t row) {
    const uint8_t* src = m_pixels.Row(row);
    const uint32_t w = m_pixels.width;
    uint32_t* dst = m_row.data();
    const int ri = m_pixels.bgr ? 2 : 0, bi = m_pixels.bgr ? 0 : 2;
    switch (m_bpp) {
    case 16:
        for (uint32_t x = 0; x < w; ++x, src += 4)
            dst[x] = uint32_t(src[ri] >> 3) << 11 | uint32_t(src[1] & 0xFC) << 3 | uint32_t(src[bi] >> 3);
        break;
    case 15:
        for (uint32_t x = 0; x < w; ++x, src += 4)
            dst[x] = uint32_t(src[ri] >> 3) << 10 | uint32_t(src[1] & 0xF8) << 2 | uint32_t(src[bi] >> 3);
        break;
    case 24:
        for (uint32_t x = 0; x < w; ++x, src += 4)
            dst[x] = uint32_t(src[bi]) | uint32_t(src[1]) << 8 | uint32_t(src[ri]) << 16;
        break;
    default:
        for (uint32_t x = 0; x < w; ++x, src += 4)
            dst[x] = ConvertPixel(src);
        break;
    }
    // Padding positions count as the row's last real pixel.
    for (uint32_t x = w; x < m_alignedWidth; ++x)
        dst[x] = dst[w - 1];
}

int RdpBitmapEncoder::EncodeRows(RdpStream& out, int first, int count) {
    if (!m_ready || first < 0 || uint32_t(first) >= m_pixels.height || count <= 0) return 0;
    uint32_t n = std::min<uint32_t>(uint32_t(count), m_pixels.height - uint32_t(first));
    // The band's first row sees black above it.
    std::fill(m_above.begin(), m_above.end(), m_black);
    for (uint32_t i = 0; i < n; ++i) {
        // Bottom row first: first = 10 and n = 4 give rows 13, 12, 11, 10. The row above, to the
        // encoder, is thus the one below it in the picture.
        ConvertRow(uint32_t(first) + n - 1 - i);
        if (EncodeRow(out)) return 0;
        // m_row now holds the older row, which the next ConvertRow overwrites to its full aligned
        // width.
        m_above.swap(m_row);
    }
    return int(n);
}

namespace {

// The output cursor of one row; room for the worst case is reserved by the caller.
struct Out {
    uint8_t* p;
    uint32_t bytesPerPixel;

    void Pixel(uint32_t v) {
        switch (bytesPerPixel) {
        case 1:
            *p++ = uint8_t(v);
            break;
        case 2:
            *p++ = uint8_t(v);
            *p++ = uint8_t(v >> 8);
            break;
        case 3:
            *p++ = uint8_t(v);
            *p++ = uint8_t(v >> 8);
            *p++ = uint8_t(v >> 16);
            break;
        default:
            std::memcpy(p, &v, 4);
            p += 4;
            break;
        }
    }
    // One order header. Lengths up to `liteMax` use the short forms (the 5-bit or 4-bit field,
    // then the MEGA form with one length byte), longer ones the MEGA_MEGA form with a u16.
    void Order(uint8_t code, uint8_t megaMega, uint32_t length) {
        // Set-foreground runs have a 4-bit length field, the others 5 bits. A background run of 5
        // is 0x05, one of 100 is 0x00 0x44, one of 300 is 0xF0 0x2C 0x01. The length must not be
        // 0, since the bare code announces a length byte.
        const bool lite = code == kSetFgFgRun;
        const uint32_t inByte = lite ? 15 : 31, megaMax = lite ? 240 : 224, bias = lite ? 16 : 32;
        if (length <= inByte) {
            *p++ = uint8_t(code | length);
        } else if (length <= megaMax) {
            *p++ = code;
            *p++ = uint8_t(length - bias);
        } else {
            *p++ = megaMega;
            *p++ = uint8_t(length);
            *p++ = uint8_t(length >> 8);
        }
    }
};

} // namespace

// One scan keeps up to three candidate runs: equal to the row above, equal to the pixel before,
// and differing from the row above by the constant XOR fg. While one of them grows nothing is
// written; when none does, or at the last column, the pending ones are written from emitted on,
// and gaps become literal pixels. With black above, the non-black pixels A A A B at 16 bits become
// 0x63 A, 0x81 B, 6 bytes instead of 8.
int RdpBitmapEncoder::EncodeRow(RdpStream& stream) {
    const uint32_t* row = m_row.data();
    const uint32_t* above = m_above.data();
    const uint32_t aw = m_alignedWidth;
    Out out{m_scratch.data(), m_bytesPerPixel};

    Run bg, color, fgr;
    uint32_t colorValue = 0;
    uint32_t emitted = 0;
    uint32_t fg = row[0];
    uint32_t previous = row[0];
    // The decoder's foreground colour may differ from fg.
    bool sendFg = true;
    // A background run right after another one makes the decoder insert one foreground pixel
    // (above XOR its foreground colour). Sending the row's first background run, and the first
    // one after the foreground colour became non-zero, as a set-foreground run with colour 0 keeps
    // the decoder's foreground colour 0, so that inserted pixel equals the pixel above.
    bool zeroFg = true;

    auto image = [&](uint32_t from, uint32_t to) {
        out.Order(kColorImage, kMegaColorImage, to - from);
        for (uint32_t i = from; i < to; ++i)
            out.Pixel(row[i]);
    };
    // Pending runs that start before emitted lose the overlap.
    auto trim = [&](Run& r) {
        if (r.length == 0 || r.start >= emitted) return;
        // With 5 columns emitted, a run at 3 of length 6 loses 2 and goes on at 5 with length 4.
        uint32_t overlap = emitted - r.start;
        if (overlap >= r.length) {
            r.length = 0;
            r.extending = false;
        } else {
            r.length -= overlap;
            r.start = emitted;
        }
    };
    auto emitRun = [&](Run& r) {
        emitted = r.start + r.length;
        r.length = 0;
        r.extending = false;
        trim(bg);
        trim(color);
        trim(fgr);
    };

    for (uint32_t x = 0; x < aw; ++x) {
        const uint32_t p = row[x];
        const uint32_t up = above[x];
        const bool last = x == aw - 1;

        if (p != up) {
            bg.extending = false;
        } else if (bg.extending) {
            ++bg.length;
        } else if (bg.length == 0) {
            bg = {x, 1, true};
        }
        if (x > 0) {
            if (p != previous) {
                color.extending = false;
            } else if (color.extending) {
                ++color.length;
            } else if (color.length == 0) {
                color = {x - 1, 2, true};
                colorValue = p;
            }
            if (p != (up ^ fg)) {
                fgr.extending = false;
                // A pending foreground run still needs its fg, so the colour changes only when
                // there is none. fg is then the XOR of the newest pixel, which is why a run may
                // start at x - 1.
                if (fgr.length == 0) {
                    fg = up ^ p;
                    sendFg = true;
                }
            } else if (fgr.extending) {
                ++fgr.length;
            } else if (fgr.length == 0 && bg.length == 0 && color.length == 0) {
                fgr = {x - 1, 2, true};
            }
        }
        if ((bg.extending || color.extending || fgr.extending) && !last) {
            previous = p;
            continue;
        }

        if (bg.length && fgr.length < 3) fgr = {};
        while (emitted <= x) {
            trim(bg);
            trim(color);
            trim(fgr);
            if (bg.length && bg.start == emitted) {
                if (zeroFg) {
                    zeroFg = false;
                    sendFg = fg != 0;
                    out.Order(kSetFgFgRun, kMegaSetFgFgRun, bg.length);
                    out.Pixel(0);
                } else {
                    out.Order(kBgRun, kMegaBgRun, bg.length);
                }
                emitRun(bg);
            } else if (color.length && color.start == emitted) {
                if (color.length >= 2) {
                    out.Order(kColorRun, kMegaColorRun, color.length);
                    out.Pixel(colorValue);
                    emitRun(color);
                } else {
                    // Trimmed to one pixel, the run costs as much as a literal, so it is dropped
                    // and the pixel can join a literal order.
                    color = {};
                }
            } else if (fgr.length && fgr.start == emitted) {
                if (!sendFg || fgr.length >= 3) {
                    if (sendFg) {
                        sendFg = false;
                        zeroFg = fg != 0;
                        out.Order(kSetFgFgRun, kMegaSetFgFgRun, fgr.length);
                        out.Pixel(fg);
                    } else {
                        out.Order(kFgRun, kMegaFgRun, fgr.length);
                    }
                    emitRun(fgr);
                } else {
                    fgr = {};
                }
            } else if (!bg.length && !color.length && !fgr.length) {
                if (last) {
                    image(emitted, x + 1);
                    emitted = x + 1;
                }
                // The literal pixels wait, so that later ones can share a single image order with
                // them.
                break;
            } else {
                uint32_t to = x + 1;
                for (const Run* r : {&bg, &color, &fgr})
                    if (r->length) to = std::min(to, r->start);
                image(emitted, to);
                emitted = to;
            }
        }

        bg = color = fgr = {};
        if ((up ^ p) != fg) {
            fg = up ^ p;
            sendFg = true;
        }
        // This pixel may open the next background run, which it could not do while the old one was
        // pending.
        if (p == up && !last) bg = {x, 1, true};
        previous = p;
    }
    return stream.PutBytes(m_scratch.data(), uint32_t(out.p - m_scratch.data()));
}
