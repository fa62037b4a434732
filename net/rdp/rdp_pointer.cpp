/*
 * Converts an image with alpha into the two masks of an RDP pointer, which know only opaque and
 * transparent pixels. BuildPointerImage picks the caller's image or the built-in arrow, asks
 * AlphaThreshold where to cut, and allocates masks that the caller releases with FreePointerImage.
 */
#include "net/rdp/rdp_pointer.h"

#include <cstdlib>
#include <cstring>

#include "framework/qel_session_msgs.h"
#include "sys/util/qel_image_record.h"

namespace {

// Chooses the lowest alpha that counts as opaque. With 300 of 1024 pixels visible and 128 as the
// greatest partial alpha the result is 108; with more than a third visible it is 200.
uint32_t AlphaThreshold(const uint8_t* pixels, uint32_t count) {
    uint32_t greatestPartial = 0, visible = 0;
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t a = pixels[i * 4 + 3];
        if (a != 0) ++visible;
        if (a < 255 && a > greatestPartial) greatestPartial = a;
    }
    if (3 * uint64_t(visible) > count) return 200;
    if (greatestPartial == 0) return 235;
    return greatestPartial > 20 ? greatestPartial - 20 : greatestPartial;
}

} // namespace

int BuildPointerImage(RdpPointerImage* pointer, const uint8_t* pixels, uint32_t width, uint32_t height,
                      uint16_t hotX, uint16_t hotY, bool topDown, bool largeAllowed) {
    const uint32_t limit = largeAllowed ? 96 : 32;
    if (!pixels || width == 0 || height == 0 || width > limit || height > limit) {
        // The built-in arrow: a cursor record, pixels after its 40 bytes of headers.
        const uint8_t* record = BuiltinCursorRecord(1);
        hotX = qel_wire::GetU16(record);
        hotY = qel_wire::GetU16(record + 2);
        width = qel_wire::GetU16(record + 24);
        height = qel_wire::GetU16(record + 26);
        topDown = qel_wire::GetU16(record + 28) != 2;
        pixels = record + kQELCursorRecordHeaderSize + kQELImageRecordHeaderSize;
    }
    *pointer = RdpPointerImage();
    const uint32_t w = (width + 31) & ~31u, h = (height + 31) & ~31u;
    const uint32_t andStride = RdpPointerAndStride(w), xorStride = RdpPointerXorStride(w);
    pointer->hotX = hotX;
    pointer->hotY = hotY;
    pointer->width = uint16_t(w);
    pointer->height = uint16_t(h);
    // At 96 by 96 the strides are 12 and 288 bytes, so the lengths are 1152 and 27648 and fit 16
    // bits.
    pointer->andMaskLength = uint16_t(andStride * h);
    pointer->xorMaskLength = uint16_t(xorStride * h);
    pointer->andMask = static_cast<uint8_t*>(std::malloc(pointer->andMaskLength));
    pointer->xorMask = static_cast<uint8_t*>(std::calloc(pointer->xorMaskLength, 1));
    if (!pointer->andMask || !pointer->xorMask) {
        FreePointerImage(pointer);
        return 1;
    }
    // All ones here and zeros in the XOR mask make everything transparent, including the padding.
    std::memset(pointer->andMask, 0xFF, pointer->andMaskLength);
    const uint32_t threshold = AlphaThreshold(pixels, width * height);
    for (uint32_t r = 0; r < height; ++r) {
        const uint8_t* in = pixels + size_t(topDown ? r : height - 1 - r) * width * 4;
        // The image keeps the top left corner, so the hot spot needs no shift: 20 rows in a mask
        // of 32 fill mask rows 31 down to 12.
        uint8_t* andRow = pointer->andMask + size_t(h - 1 - r) * andStride;
        uint8_t* xorRow = pointer->xorMask + size_t(h - 1 - r) * xorStride;
        for (uint32_t x = 0; x < width; ++x, in += 4) {
            if (in[3] < threshold) continue;
            // The leftmost pixel is the highest bit: x = 10 clears 0x20 in byte 1.
            andRow[x / 8] &= uint8_t(~(0x80u >> (x % 8)));
            std::memcpy(xorRow + x * 3, in, 3);
        }
    }
    return 0;
}

void FreePointerImage(RdpPointerImage* pointer) {
    std::free(pointer->andMask);
    std::free(pointer->xorMask);
    pointer->andMask = pointer->xorMask = nullptr;
    pointer->andMaskLength = pointer->xorMaskLength = 0;
}
