#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class RdpStream;

// A block of 32-bit pixels that the bitmap encoder reads. The rows are stored either top row
// first or bottom row first (the native image format 1 keeps the bottom row first); byte order
// inside a pixel is R, G, B, X or B, G, R, X (cairo's ARGB32 on a little-endian machine).
struct RdpPixels {
    const uint8_t* data = nullptr;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t stride = 0; // bytes from one stored row to the next, at least width * 4
    bool bottomUp = false;
    bool bgr = false;

    // Row `row` counted from the top of the picture.
    const uint8_t* Row(uint32_t row) const {
        uint32_t stored = bottomUp ? height - 1 - row : row;
        return data + size_t(stored) * stride;
    }
    // The columns [x, x + w) of the same rows.
    RdpPixels Columns(uint32_t x, uint32_t w) const {
        RdpPixels p = *this;
        p.data = data + size_t(x) * 4;
        p.width = w;
        return p;
    }
};

// The fixed 8-bit palette, 256 entries of R, G, B, built once per process (thread-safe).
const uint8_t* RdpPalette();
// The palette index of a colour at 8 bits per pixel.
uint8_t RdpPaletteIndex(uint8_t r, uint8_t g, uint8_t b);

// Converts rows of pixels to the session's colour depth and compresses them with the interleaved
// run-length encoding of bitmap updates, one pass per row, bottom row of a band first.
class RdpBitmapEncoder {
public:
    // ready stays clear for a depth other than 8, 15, 16, 24 or 32 or an empty or unreadable block.
    void Init(const RdpPixels& pixels, uint32_t bpp);
    void Free();
    bool IsReady() const { return m_ready; }

    uint32_t RowsPerBand() const;
    uint32_t BandBufferSize() const { return (m_rowBytes + 32) * RowsPerBand(); }
    uint32_t AlignedWidth() const { return m_alignedWidth; }
    uint32_t Bpp() const { return m_bpp; }
    uint32_t RowBytes() const { return m_rowBytes; }

    uint32_t ConvertPixel(const uint8_t* pixel) const;
    // Encodes rows first .. first + count - 1 (cut to the height) and appends the orders; the
    // number of rows encoded, 0 on refusal or when the stream cannot grow.
    int EncodeRows(RdpStream& out, int first, int count);

private:
    struct Run {
        uint32_t start = 0;
        uint32_t length = 0;
        bool extending = false;
    };

    void ConvertRow(uint32_t row);
    int EncodeRow(RdpStream& out);

    RdpPixels m_pixels;
    std::vector<uint32_t> m_above;
    std::vector<uint32_t> m_row;
    std::vector<uint8_t> m_scratch;
    uint32_t m_black = 0;
    uint32_t m_bpp = 0;
    uint32_t m_bytesPerPixel = 0;
    uint32_t m_rowBytes = 0;
    uint32_t m_alignedWidth = 0;
    bool m_ready = false;
};
