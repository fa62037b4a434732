#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "sys/util/qel_image.h"

// Image records (value kind 71) and cursor records, as the server sends them: parsing, checks
// and decoding into 32-bit pixels. Every function takes the record's length and refuses a
// record that does not fit it.

// The 20-byte little-endian header of an image record.
struct QELImageRecordHeader {
    int16_t left, top, right, bottom;
    uint16_t format;      // 1 to 6
    uint16_t compression; // 0 raw, 1 zlib
    uint32_t raw_size;
    uint32_t packed_size;
};

constexpr size_t kQELImageRecordHeaderSize = 20;
constexpr size_t kQELCursorRecordHeaderSize = 20;

enum : uint16_t {
    kQELImageRGBABottomUp = 1,
    kQELImageBGRATopDown = 2,
    kQELImageBGRABottomUp = 3,
    kQELImageRGBATopDown = 4,
    kQELImagePlanar420 = 5,
    kQELImagePlanar444 = 6,
};

enum : uint16_t { kQELCompressionNone = 0, kQELCompressionZlib = 1 };

// Why a record was refused.
enum class QELRecordStatus {
    ok = 0,
    bad_argument,    // a null pointer or a destination of the wrong size or kind
    truncated,       // the header or the data runs past the record's length
    bad_format,      // pixel format outside 1 to 6 (1 to 4 for cursors)
    bad_compression, // compression other than 0 or 1
    bad_rect,        // empty or inverted rectangle, or a cursor rectangle larger than its image
    too_large,       // above kQELMaxImagePixels, sizes no image of the rectangle can have, or a raw
                     // size that the compressed data cannot inflate to
    short_data,      // the raw size is smaller than the rectangle's pixels need
    inflate_failed,  // damaged zlib stream, or it does not inflate to exactly the raw size
    bad_planar,      // planar data missing a plane or shorter than its headers claim
    no_memory,
};

const char* QELRecordStatusText(QELRecordStatus status);

// Reads the header of an image record; false when `length` is below 20.
bool ReadImageRecordHeader(const uint8_t* record, size_t length, QELImageRecordHeader* out);
void WriteImageRecordHeader(const QELImageRecordHeader& header, uint8_t* out);

// Checks an image record's header against its length: format, compression, rectangle, the
// sizes in 64 bits against kQELMaxImagePixels, and the data against the record's length.
QELRecordStatus CheckImageRecord(const uint8_t* record, size_t length, QELImageRecordHeader* header);

// Decodes a record into `dst`, which must be good and have the record's width and height; any
// destination layout (5 for the platform's bitmaps). Nothing is written into `dst` unless the
// record passes its checks; a planar record that fails while decoding may leave it partly written.
// With `opaque`, a decoded record says there whether every one of its pixels has alpha 255.
QELRecordStatus DecodeImageRecord(const uint8_t* record, size_t length, QELImageDesc* dst,
                                  bool* opaque = nullptr);

// Makes the destination for a record of the given width and height; false when it cannot.
using QELAllocateDestination = std::function<bool(int32_t width, int32_t height, QELImageDesc* dst)>;
// Decodes a record into the destination that `allocate` makes. The allocator runs only once the
// record's own bytes can fill it: its checks passed (raw data present in full, compressed data
// no shorter than its raw size needs), and a planar record's data inflated with every plane found.
QELRecordStatus DecodeImageRecord(const uint8_t* record, size_t length,
                                  const QELAllocateDestination& allocate);

// Inflates a zlib stream. On entry *dst_length is the room at dst, on success the bytes
// produced. False when an argument is null or zero or the stream is damaged or does not fit.
bool InflateImageData(const uint8_t* src, size_t src_length, uint8_t* dst, size_t* dst_length);

// Copies the record's uncompressed data into buffer. With a null record or buffer, or a buffer
// smaller than the raw size, *size becomes the raw size (0 without a record) and the result is
// 0; otherwise the whole buffer is zeroed, the data copied and its length returned (0 when the
// record fails its checks).
uint32_t CopyImageRecordData(const uint8_t* record, size_t length, uint8_t* buffer, uint32_t* size);

// A cursor record: hot spot and rectangle, then an image record of cursor format 1 to 4.
struct QELCursorRecordHeader {
    int16_t hot_x, hot_y; // from the top left of the image
    int16_t left, top, right, bottom;
    uint32_t reserved1, reserved2;
};

// The image format that a cursor format is read as: 1 -> 4, 2 -> 3, 3 -> 2, 4 -> 1; 0 otherwise.
uint16_t CursorFormatToImageFormat(uint16_t cursor_format);

// Checks a cursor record: its header and its image record within `length`, cursor format 1 to 4,
// the cursor rectangle within the image, and raw data that covers the image.
QELRecordStatus CheckCursorRecord(const uint8_t* record, size_t length, QELCursorRecordHeader* cursor,
                                  QELImageRecordHeader* image);

// Decodes a cursor record's image (of the image record's width and height) into `dst`.
QELRecordStatus DecodeCursorRecord(const uint8_t* record, size_t length, QELImageDesc* dst,
                                   QELCursorRecordHeader* cursor);
// The same with the destination made by `allocate`, as for image records.
QELRecordStatus DecodeCursorRecord(const uint8_t* record, size_t length,
                                   const QELAllocateDestination& allocate, QELCursorRecordHeader* cursor);

// The two built-in cursor records: 1 an arrow pointer, 2 a small square; NULL for other ids.
const uint8_t* BuiltinCursorRecord(uint32_t id);
size_t BuiltinCursorRecordSize(uint32_t id);
bool IsBuiltinCursorRecord(uint32_t id, const uint8_t* record);
