#pragma once

#include <cstdint>

// Text conversions for what RDP clients send. Each takes (source, source length in bytes,
// destination, destination capacity in bytes) and returns the bytes written: no terminator,
// '?' for a character the target cannot express (and for an unpaired UTF-16 surrogate or an
// undefined code page 1252 byte), and conversion stops at the last whole character that fits.
// An empty or NULL source gives 0.

uint32_t ConvertLatin1ToUtf8(const uint8_t* src, uint32_t srcLength, uint8_t* dst, uint32_t dstCapacity);
uint32_t ConvertUtf16ToUtf8(const uint8_t* src, uint32_t srcLength, uint8_t* dst, uint32_t dstCapacity);
uint32_t ConvertUtf16ToLatin1(const uint8_t* src, uint32_t srcLength, uint8_t* dst, uint32_t dstCapacity);
uint32_t ConvertIsoLatin1ToUtf8(const uint8_t* src, uint32_t srcLength, uint8_t* dst, uint32_t dstCapacity);
