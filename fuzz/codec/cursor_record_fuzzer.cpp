// Cursor records as a peer sends them (the system command that sets the cursor).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "sys/util/qel_image_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QELCursorRecordHeader c;
    QELImageRecordHeader h;
    if (CheckCursorRecord(data, size, &c, &h) != QELRecordStatus::ok) return 0;
    const int32_t w = int32_t(h.right) - h.left, ht = int32_t(h.bottom) - h.top;
    if (int64_t(w) * ht > 1 << 20) return 0;
    std::vector<uint8_t> out(size_t(w) * ht * 4);
    QELImageDesc d{out.data(), w, ht, 32, kQELLayoutRGBATopDown};
    DecodeCursorRecord(data, size, &d, &c);
    return 0;
}
