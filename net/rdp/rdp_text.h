#pragma once

#include <cstddef>
#include <cstdint>

// Text conversions for what RDP clients send. Each takes (source, source length in bytes,
// destination, destination capacity in bytes) and returns the bytes written: no terminator,
// '?' for a character the target cannot express (and for an unpaired UTF-16 surrogate or an
// undefined code page 1252 byte), and conversion stops at the last whole character that fits.
// An empty or NULL source gives 0.

uint32_t ConvertLatin1ToUtf8(const uint8_t* src, uint32_t srcLength, uint8_t* dst, uint32_t dstCapacity);
uint32_t ConvertUtf16ToUtf8(const uint8_t* src, uint32_t srcLength, uint8_t* dst, uint32_t dstCapacity);
uint32_t ConvertUtf16ToLatin1(const uint8_t* src, uint32_t srcLength, uint8_t* dst, uint32_t dstCapacity);
uint32_t ConvertUtf8ToCp1252(const uint8_t* src, uint32_t srcLength, uint8_t* dst, uint32_t dstCapacity);
uint32_t ConvertIsoLatin1ToUtf8(const uint8_t* src, uint32_t srcLength, uint8_t* dst, uint32_t dstCapacity);

// The key (the system's key code) and modifiers (0, or 0x08 for Shift) that type one UTF-16 code
// unit on a US layout: keys 0 to 254 unshifted first, then shifted. False, key 255 and modifiers
// 0 when no key gives it or an output is missing.
bool FindKeyForChar(uint16_t character, uint32_t* key, uint32_t* modifiers);

// The length of the well-formed UTF-8 sequence at p, of which n bytes may be read; 0 when there
// is none (a stray or missing continuation byte, an overlong form, a surrogate, beyond U+10FFFF).
size_t RdpUtf8SequenceLength(const char* p, size_t n);
// True when the n bytes are well-formed UTF-8 as a whole.
bool RdpUtf8Valid(const char* text, size_t n);

// For log output: a NUL-terminated UTF-16LE text of at most srcLength bytes narrowed to 8-bit
// characters by keeping each unit's low byte, into size bytes of dst with its NUL (nothing
// when size is 0); dst.
char* RdpNarrowUtf16(const uint8_t* src, uint32_t srcLength, char* dst, uint32_t size);
// The names of the clipboard ("cliprdr") message types 1 to 9 and of the sound ("rdpsnd")
// message types 1 to 12; "<???>" for any other code.
const char* RdpClipboardMessageName(uint32_t type);
const char* RdpSoundMessageName(uint32_t type);
