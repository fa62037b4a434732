#pragma once

// Clipboard data records (value kind 74): building them from clipboard bytes, with zlib from 32
// bytes on, and reading the server's records back into bytes for the clipboard.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sys/objects/sys_records.h"

// One clipboard format and its bytes, as the clipboard holds or receives them.
struct QELClipboardItem {
    uint32_t format = 0;
    std::vector<uint8_t> data;
};

// No clipboard record claims more: a larger raw size is refused before anything is allocated.
constexpr uint32_t kClipboardMaxRawSize = 64u << 20;
// Data shorter than this travel raw.
constexpr size_t kClipboardCompressFrom = 32;
// "Automatic" for the level and the strategy of CompressClipboard.
constexpr int kClipboardAuto = -32;

// The automatic level: 3 up to 300,999 bytes, 2 up to 400,999, 1 above.
int ClipboardLevel(size_t length);

// One deflate of src into dst (zlib header, window bits 15, memory level 8). On entry *dstLength
// is the room at dst, on success the packed length. False for null or empty arguments and when
// the stream does not end within the room.
bool CompressClipboard(const uint8_t* src, size_t length, uint8_t* dst, size_t* dstLength, int level,
                       int strategy);
// zlib's uncompress: on entry *dstLength is the room, on success the bytes produced. False when
// the data are damaged or need more room.
bool InflateClipboard(const uint8_t* src, size_t length, uint8_t* dst, size_t* dstLength);

// Keeps the first URI of a URI list taken from the clipboard (lines end in CR LF, LF or CR; lines
// starting with "#" are comments); empty when the list has none.
void KeepFirstClipboardUri(std::vector<uint8_t>* list);

// The record for the bytes of one format: raw below 32 bytes or when compression fails, else
// zlib. Empty for empty data or data beyond kClipboardMaxRawSize.
std::vector<uint8_t> BuildClipboardRecord(uint32_t format, const uint8_t* data, size_t length);

// The bytes that a record puts on the clipboard: format 1 the text up to its first NUL, formats 2
// and 3 the data followed by two zero bytes, format 4 the BMP file. False, and *out untouched, for
// a record to skip: a header that does not fit, a stored size beyond the value, a raw size of 0
// or above the limit, raw data shorter than the raw size, an
// unknown compression, data that do not inflate to at most the raw size, or a format without a clipboard type
// (5, 6, others).
bool DecodeClipboardRecord(const uint8_t* value, size_t size, QELClipboardItem* out);
