// Image records as a peer sends them: header checks, inflation and every pixel format, into a
// destination of the record's size in a layout taken from the input.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "sys/util/qel_image_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QELImageRecordHeader h;
    if (CheckImageRecord(data, size, &h) != QELRecordStatus::ok) return 0;
    const int32_t w = int32_t(h.right) - h.left, ht = int32_t(h.bottom) - h.top;
    // Big rectangles are valid but would only make each run slow.
    if (int64_t(w) * ht > 1 << 20) return 0;
    std::vector<uint8_t> out(size_t(w) * ht * 4);
    QELImageDesc d{out.data(), w, ht, 32, uint16_t(2 + (size & 3))};
    DecodeImageRecord(data, size, &d);

    // The planar decoder on its own, over the bytes after the header.
    if (h.format >= kQELImagePlanar420 && h.compression == kQELCompressionNone) {
        QELPlanarDesc p{
            const_cast<uint8_t*>(data) + kQELImageRecordHeaderSize, w, ht,
            uint16_t(h.format == kQELImagePlanar420 ? 0 : 1),       0, size - kQELImageRecordHeaderSize};
        PlanarToImage32(&p, &d);
        PlanarByteSize(&p);
        for (int i = 0; i < 6; ++i)
            PlaneAt(&p, i);
    }
    uint32_t n = uint32_t(out.size());
    CopyImageRecordData(data, size, out.data(), &n);
    return 0;
}
