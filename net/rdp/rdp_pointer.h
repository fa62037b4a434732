#pragma once

#include <cstdint>

// A colour pointer as RDP clients take it: a 1-bit AND mask (set = transparent) and a 24-bit XOR
// mask, both bottom-up, with the size rounded up to multiples of 32.
struct RdpPointerImage {
    uint16_t hotX = 0;
    uint16_t hotY = 0;
    uint16_t width = 0;
    uint16_t height = 0;
    uint16_t andMaskLength = 0;
    uint16_t xorMaskLength = 0;
    uint8_t* andMask = nullptr;
    uint8_t* xorMask = nullptr;
};

// Row strides of the masks, in bytes: each an even number, as clients check them.
inline uint32_t RdpPointerAndStride(uint32_t width) {
    return ((width + 7) / 8 + 1) & ~1u;
}
inline uint32_t RdpPointerXorStride(uint32_t width) {
    return (3 * width + 1) & ~1u;
}

// Builds the pointer from 32-bit pixels whose fourth byte is alpha (rows of width * 4 bytes, the
// first three bytes of a pixel go into the XOR mask in their order). Missing pixels, an empty
// size or one above 32 (96 when large pointers are allowed) give the built-in arrow instead.
// 0, or 1 when the masks could not be allocated.
int BuildPointerImage(RdpPointerImage* pointer, const uint8_t* pixels, uint32_t width, uint32_t height,
                      uint16_t hotX, uint16_t hotY, bool topDown, bool largeAllowed);
void FreePointerImage(RdpPointerImage* pointer);
