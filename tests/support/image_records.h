#pragma once

// Builds image records the way a server sends them, for the tests and benchmarks of the image
// decoders. Written from the record layout, not from the decoder.

#include <zlib.h>

#include <cstdint>
#include <vector>

#include "sys/util/qel_image_record.h"

namespace qeltest {

// A top-down R, G, B, A picture with its rows bottom first and/or red and blue exchanged.
inline std::vector<uint8_t> ArrangePixels(const std::vector<uint8_t>& top_down_rgba, int w, int h, bool bottom_up,
                                          bool bgra) {
    std::vector<uint8_t> out(top_down_rgba.size());
    for (int r = 0; r < h; ++r)
        for (int x = 0; x < w; ++x) {
            const uint8_t* s = &top_down_rgba[(size_t(r) * w + x) * 4];
            uint8_t* d = &out[(size_t(bottom_up ? h - 1 - r : r) * w + x) * 4];
            d[0] = bgra ? s[2] : s[0], d[1] = s[1], d[2] = bgra ? s[0] : s[2], d[3] = s[3];
        }
    return out;
}

// The data of 32-bit image format 1 to 4 for a top-down R, G, B, A picture (format 4 is the
// picture itself).
inline std::vector<uint8_t> PixelsOfFormat(int format, const std::vector<uint8_t>& top_down_rgba, int w, int h) {
    switch (format) {
    case 1:
        return ArrangePixels(top_down_rgba, w, h, true, false);
    case 2:
        return ArrangePixels(top_down_rgba, w, h, false, true);
    case 3:
        return ArrangePixels(top_down_rgba, w, h, true, true);
    default:
        return top_down_rgba;
    }
}

// zlib's own compression at level 6; false when it fails.
inline bool ZlibCompress(const std::vector<uint8_t>& data, std::vector<uint8_t>* out) {
    uLongf n = compressBound(uLong(data.size()));
    out->resize(n);
    if (compress2(out->data(), &n, data.data(), uLong(data.size()), 6) != Z_OK)
        return false;
    out->resize(n);
    return true;
}

// An image record of w x h pixels at (left, top) carrying data, raw or zlib-compressed; empty
// when the compression fails.
inline std::vector<uint8_t> ImageRecord(int w, int h, uint16_t format, bool zlib, const std::vector<uint8_t>& data,
                                        int left = 0, int top = 0) {
    std::vector<uint8_t> body;
    if (!zlib)
        body = data;
    else if (!ZlibCompress(data, &body))
        return {};
    QELImageRecordHeader hdr{int16_t(left),
                             int16_t(top),
                             int16_t(left + w),
                             int16_t(top + h),
                             format,
                             uint16_t(zlib ? 1 : 0),
                             uint32_t(data.size()),
                             uint32_t(body.size())};
    std::vector<uint8_t> rec(kQELImageRecordHeaderSize);
    WriteImageRecordHeader(hdr, rec.data());
    rec.insert(rec.end(), body.begin(), body.end());
    return rec;
}

} // namespace qeltest
