// Image and cursor records decoded into destinations made on request, as the graphics layer makes
// its bitmaps: the destination is asked for only once the record's own bytes can fill it, so a
// short record never makes us allocate the image it claims.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "sys/util/qel_image_record.h"

namespace {

// A deflate stream inflates to at most 1032 times its length.
constexpr uint64_t kMaxInflateRatio = 1032;

// Pixels of formats 1 to 4 come from the record's bytes, raw or inflated: no more than those
// bytes can give. Planar records may fill large images from few bytes (constant planes), so
// only their size is capped, to keep each run fast.
bool Decode(const uint8_t* data, size_t size, bool cursor) {
    std::vector<uint8_t> pixels;
    uint16_t format = 0;
    const size_t header =
        cursor ? kQELCursorRecordHeaderSize + kQELImageRecordHeaderSize : kQELImageRecordHeaderSize;
    if (size >= header) format = uint16_t(data[header - 12] | (data[header - 11] << 8));
    auto allocate = [&](int32_t w, int32_t h, QELImageDesc* d) {
        const uint64_t bytes = uint64_t(w) * uint64_t(h) * 4;
        const bool planar = !cursor && format >= kQELImagePlanar420;
        if (!planar && bytes > kMaxInflateRatio * uint64_t(size)) abort();
        if (bytes > (uint64_t(1) << 22)) return false;
        pixels.assign(size_t(bytes), 0);
        *d = QELImageDesc{pixels.data(), w, h, 32, uint16_t(2 + (size & 3))};
        return true;
    };
    if (cursor) return DecodeCursorRecord(data, size, allocate, nullptr) == QELRecordStatus::ok;
    return DecodeImageRecord(data, size, allocate) == QELRecordStatus::ok;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Decode(data, size, false);
    Decode(data, size, true);
    return 0;
}
