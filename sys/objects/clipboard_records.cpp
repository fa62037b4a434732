/*
 * Turns clipboard bytes into records and back. A record is a little-endian header of format,
 * compression, raw size and stored size, followed by the data, which are a zlib stream when
 * compression is 1. BuildClipboardRecord tries CompressClipboard and falls back to raw data;
 * DecodeClipboardRecord checks the header before it copies the data or inflates them through
 * InflateBounded. No state is kept between calls.
 */
#include "sys/objects/clipboard_records.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace {

// Inflates a zlib stream into *out, which grows with what the stream yields: the record's claimed
// size bounds it but is never allocated up front. False for a damaged or cut stream and for one
// that yields more than limit bytes.
bool InflateBounded(const uint8_t* src, size_t length, size_t limit, std::vector<uint8_t>* out) {
    constexpr size_t kChunk = 64 * 1024;
    z_stream stream{};
    if (length > UINT32_MAX || inflateInit(&stream) != Z_OK) return false;
    stream.next_in = const_cast<Bytef*>(src);
    stream.avail_in = uInt(length);
    out->clear();
    int result;
    do {
        const size_t old = out->size();
        // One byte past the limit is enough to tell a stream that yields too much.
        const size_t room = std::min(kChunk, limit + 1 - old);
        out->resize(old + room);
        stream.next_out = out->data() + old;
        stream.avail_out = uInt(room);
        // A cut stream ends the loop too: once the input is used up and nothing more comes out,
        // zlib returns Z_BUF_ERROR instead of Z_OK.
        result = inflate(&stream, Z_NO_FLUSH);
        // Trimmed to the bytes really written, so size() is the true total for the loop test and
        // for old in the next round.
        out->resize(old + room - stream.avail_out);
    } while (result == Z_OK && out->size() <= limit);
    inflateEnd(&stream);
    return result == Z_STREAM_END && out->size() <= limit;
}

void PutU16(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
void PutU32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}
uint16_t GetU16(const uint8_t* p) {
    return uint16_t(p[0] | (p[1] << 8));
}
// The casts keep the shift by 24 out of signed int, which a top byte of 0x80 or more would
// overflow.
uint32_t GetU32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

void PutHeader(uint8_t* p, uint32_t format, uint32_t compression, uint32_t raw, uint32_t packed) {
    PutU16(p, format);
    PutU16(p + 2, compression);
    PutU32(p + 4, raw);
    PutU32(p + 8, packed);
}

} // namespace

// 300,999 bytes give (600 - 300) / 100 = 3, while 301,000 give 299 / 100 = 2.
int ClipboardLevel(size_t length) {
    // Signed on purpose: for large data 600 - length / 1000 is negative and the clamp gives 1.
    const long long level = (600 - static_cast<long long>(length / 1000)) / 100;
    return int(std::clamp<long long>(level, 1, 3));
}

bool CompressClipboard(const uint8_t* src, size_t length, uint8_t* dst, size_t* dstLength, int level,
                       int strategy) {
    if (!src || !length || !dst || !dstLength || !*dstLength) return false;
    if (length > UINT32_MAX || *dstLength > UINT32_MAX) return false;
    // kClipboardAuto is none of zlib's own values, so a caller can still pass -1 for zlib's
    // default level.
    if (level == kClipboardAuto) level = ClipboardLevel(length);
    if (strategy == kClipboardAuto) strategy = Z_FILTERED;
    z_stream stream{};
    if (deflateInit2(&stream, level, Z_DEFLATED, 15, 8, strategy) != Z_OK) return false;
    stream.next_in = const_cast<Bytef*>(src);
    stream.avail_in = uInt(length);
    stream.next_out = dst;
    stream.avail_out = uInt(*dstLength);
    // All the input is there, so one call must finish the stream; Z_OK here means that dst is
    // full.
    const int result = deflate(&stream, Z_FINISH);
    const size_t produced = stream.total_out;
    deflateEnd(&stream);
    if (result != Z_STREAM_END) return false;
    *dstLength = produced;
    return true;
}

bool InflateClipboard(const uint8_t* src, size_t length, uint8_t* dst, size_t* dstLength) {
    if (!src || !length || !dst || !dstLength || !*dstLength) return false;
    uLongf room = uLongf(*dstLength);
    if (uncompress(dst, &room, src, uLong(length)) != Z_OK) return false;
    *dstLength = room;
    return true;
}

std::vector<uint8_t> BuildClipboardRecord(uint32_t format, const uint8_t* data, size_t length) {
    std::vector<uint8_t> record;
    if (!data || !length || length > kClipboardMaxRawSize) return record;
    if (length >= kClipboardCompressFrom) {
        // compressBound is the worst case, so there is room even for data that do not shrink; the
        // packed form is kept even when it is longer than the raw data.
        size_t packed = compressBound(uLong(length));
        record.resize(kClipboardHeaderSize + packed);
        if (CompressClipboard(data, length, record.data() + kClipboardHeaderSize, &packed, kClipboardAuto,
                              kClipboardAuto)) {
            record.resize(kClipboardHeaderSize + packed);
            PutHeader(record.data(), format, 1, uint32_t(length), uint32_t(packed));
            return record;
        }
    }
    // assign also discards what a failed deflate left behind.
    record.assign(kClipboardHeaderSize + length, 0);
    PutHeader(record.data(), format, 0, uint32_t(length), uint32_t(length));
    std::memcpy(record.data() + kClipboardHeaderSize, data, length);
    return record;
}

bool DecodeClipboardRecord(const uint8_t* value, size_t size, QELClipboardItem* out) {
    if (!value || !out || size < kClipboardHeaderSize) return false;
    const uint32_t format = GetU16(value);
    const uint32_t compression = GetU16(value + 2);
    const uint32_t raw = GetU32(value + 4);
    const uint32_t packed = GetU32(value + 8);
    if (format < kClipUtf8 || format > kClipBmp) return false;
    if (raw == 0 || raw > kClipboardMaxRawSize || compression > 1) return false;
    // Added in 64 bits, so that a stored size near 4 GiB cannot wrap and pass the test. Bytes
    // after the stored data are ignored.
    if (uint64_t(kClipboardHeaderSize) + packed > size) return false;
    const uint8_t* data = value + kClipboardHeaderSize;
    const size_t extra = format == kClipBmp ? 0 : 2;
    std::vector<uint8_t> buffer;
    if (compression == 1) {
        if (packed == 0 || !InflateBounded(data, packed, raw, &buffer)) return false;
    } else {
        if (packed < raw) return false;
        buffer.assign(data, data + raw);
    }
    const size_t length = buffer.size();
    // Text is cut at its first NUL and can end up empty. Formats 2 and 3 grow by two zero bytes,
    // so 6 bytes become 8, and format 4 stays as it is.
    if (format == kClipUtf8)
        buffer.resize(size_t(std::find(buffer.begin(), buffer.end(), uint8_t(0)) - buffer.begin()));
    else
        buffer.resize(length + extra, 0);
    out->format = format;
    out->data = std::move(buffer);
    return true;
}

void KeepFirstClipboardUri(std::vector<uint8_t>* list) {
    if (!list) return;
    size_t start = 0;
    while (start < list->size()) {
        size_t end = start;
        while (end < list->size() && (*list)[end] != '\n' && (*list)[end] != '\r')
            ++end;
        if (end > start && (*list)[start] != '#') {
            list->assign(list->begin() + std::ptrdiff_t(start), list->begin() + std::ptrdiff_t(end));
            return;
        }
        // The LF of a CR LF pair makes an empty line, which is skipped: for #x CR LF a, start goes
        // 0, 3, 4.
        start = end + 1;
    }
    list->clear();
}
