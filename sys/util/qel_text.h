#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Line ends of 8-bit and UTF-16 texts, the byte order of UTF-16 texts, and hex dumps.

enum : int { kQELByteOrderUnknown = 0, kQELByteOrderHost = 1, kQELByteOrderSwapped = 2 };

// From the first code unit: a byte order mark, or which of its two bytes is 0.
int DetectUtf16ByteOrder(std::u16string_view text);

// CR and LF as code units of the text's byte order (0x0D00 and 0x0A00 when it is swapped).
void GetLineEndCodes(std::u16string_view text, char16_t* cr, char16_t* lf);
void GetLineEndCodesA(char* cr, char* lf);

// Every CR LF, lone CR and lone LF of `in` becomes one copy of `line_end` (LF CR is two line
// ends) in `out`, which is replaced.
void ConvertLineEndsW(std::u16string& out, std::u16string_view in, const char16_t* line_end,
                      size_t line_end_length);
void ConvertLineEndsA(std::string& out, std::string_view in, const char* line_end, size_t line_end_length);

// Hex-dump kinds.
enum : int32_t { kQELHexDumpNone = 0, kQELHexDumpShort = 1, kQELHexDumpLong = 2 };

// 0 for kind 0, at most 20 bytes for kind 1, at most 128 for kind 2, all for any other kind.
uint32_t HexDumpLength(int32_t kind, uint32_t length);
// "%.2X " for each byte dumped, in a zeroed heap buffer the caller frees with free(); a
// negative length dumps nothing. NULL only when memory runs out.
char* FormatHexDump(int32_t kind, const uint8_t* bytes, int32_t length);

// Trace hooks: each builds the dump and discards it; nothing is written anywhere.
void TraceHexDump(int32_t kind, const uint8_t* bytes, int32_t length);
void TraceHexDump(int32_t kind, uint32_t a, const uint8_t* bytes, int32_t length);
void TraceHexDump(int32_t kind, uint32_t a, uint32_t b, const uint8_t* bytes, int32_t length);
void TraceHexDump(int32_t kind, uint32_t a, uint32_t b, uint32_t c, const uint8_t* bytes, int32_t length);
