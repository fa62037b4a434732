/*
 * Checks image and cursor records and turns them into 32-bit pixels in a destination that the
 * caller supplies. The decoders first run CheckImageRecord or CheckCursorRecord, which both end in
 * CheckHeader, then pass the parsed header to DecodeChecked; that function relies on the sizes
 * having been checked and must not be reached without them. Packed pixel formats are converted
 * from the record or inflated straight into the destination, while compressed planar data goes
 * through a buffer kept by each thread. Given wraps a ready destination as an allocator, so both
 * decoder forms share one path. The decompressor is also per thread, so decoding takes no lock.
 */
#include "sys/util/qel_image_record.h"

#include <cstring>
#include <memory>
#include <new>

#include <libdeflate.h>

namespace {

inline uint16_t Get16(const uint8_t* p) {
    return uint16_t(p[0] | (p[1] << 8));
}
inline uint32_t Get32(const uint8_t* p) {
    // Each byte is widened to uint32_t before its shift: as a plain int, a top byte of 0x80 or
    // more shifted by 24 would run into the sign bit.
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline void Put16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v), p[1] = uint8_t(v >> 8);
}
inline void Put32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v), p[1] = uint8_t(v >> 8), p[2] = uint8_t(v >> 16), p[3] = uint8_t(v >> 24);
}

// The pixel layout in which the data of formats 1 to 4 lies.
uint16_t FormatLayout(uint16_t format) {
    // DecodeChecked calls this only for formats 1 to 4, after the format check or the cursor
    // mapping, so the default is not reached from there.
    switch (format) {
    case kQELImageRGBABottomUp:
        return kQELLayoutRGBABottomUp;
    case kQELImageBGRATopDown:
        return kQELLayoutBGRATopDown;
    case kQELImageBGRABottomUp:
        return kQELLayoutBGRABottomUp;
    case kQELImageRGBATopDown:
        return kQELLayoutRGBATopDown;
    default:
        return 0;
    }
}

// Lets unique_ptr release the decompressor through libdeflate's own function when its thread ends.
struct DecompressorDeleter {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// One decompressor per thread: records are decoded on several drawing queues at once.
libdeflate_decompressor* ThreadDecompressor() {
    // Allocated on the thread's first call. The result can be null when that allocation fails, so
    // callers test it before use.
    thread_local std::unique_ptr<libdeflate_decompressor, DecompressorDeleter> d(
        libdeflate_alloc_decompressor());
    return d.get();
}

// Inflates exactly `dst_length` bytes; anything else is a damaged record.
bool InflateExact(const uint8_t* src, size_t src_length, uint8_t* dst, size_t dst_length) {
    libdeflate_decompressor* d = ThreadDecompressor();
    // With a null pointer for the produced length, libdeflate reports an error when the stream
    // yields fewer bytes than dst_length, as well as when it yields more. That is what makes the
    // match exact.
    return d &&
           libdeflate_zlib_decompress(d, src, src_length, dst, dst_length, nullptr) == LIBDEFLATE_SUCCESS;
}

// A deflate stream yields at most 1032 bytes for each of its bytes (a 258-byte match per two bits
// of code); the zlib header and check value only lower that.
constexpr uint64_t kMaxInflateRatio = 1032;

// Widened before subtracting because the difference of two int16_t values need not fit in one:
// left -32768 and right 32767 give 65535. An inverted rectangle gives a negative result, which
// CheckHeader refuses.
int32_t Width(const QELImageRecordHeader& h) {
    return int32_t(h.right) - int32_t(h.left);
}
int32_t Height(const QELImageRecordHeader& h) {
    return int32_t(h.bottom) - int32_t(h.top);
}

// The checks of CheckImageRecord on a parsed header, with `available` bytes after the header.
QELRecordStatus CheckHeader(const QELImageRecordHeader& h, size_t available) {
    // The range test relies on the format constants running from 1 to 6 without gaps, with the two
    // planar formats last.
    if (h.format < kQELImageRGBABottomUp || h.format > kQELImagePlanar444) return QELRecordStatus::bad_format;
    if (h.compression != kQELCompressionNone && h.compression != kQELCompressionZlib)
        return QELRecordStatus::bad_compression;
    const int32_t w = Width(h), ht = Height(h);
    if (w < 1 || ht < 1) return QELRecordStatus::bad_rect;
    // A result of 0 from ImageByteSize means that the image is refused for its size; past this
    // line pixel_bytes is a usable minimum for the data.
    const size_t pixel_bytes = ImageByteSize(uint32_t(w), ht, 32);
    if (pixel_bytes == 0) return QELRecordStatus::too_large;
    if (h.raw_size == 0) return QELRecordStatus::short_data;
    // Raw data is measured by raw_size and its packed_size is ignored; compressed data must have
    // its packed_size bytes present. In the ratio test the product is taken in 64 bits, since
    // packed_size times 1032 can exceed 32 bits. As an example, 100 packed bytes can claim at most
    // 103200 raw bytes.
    if (h.compression == kQELCompressionNone) {
        if (h.raw_size > available) return QELRecordStatus::truncated;
    } else if (h.packed_size == 0 || h.packed_size > available) {
        return QELRecordStatus::truncated;
    } else if (uint64_t(h.raw_size) > uint64_t(h.packed_size) * kMaxInflateRatio) {
        // No stream of the packed size can inflate to the raw size: refused before a buffer of
        // the raw size (or the pixels that it claims to fill) is allocated.
        return QELRecordStatus::too_large;
    }
    // For formats 1 to 4, the two tests together force raw_size to equal pixel_bytes when the data
    // is compressed, and DecodeChecked depends on that when it inflates into the destination.
    // Uncompressed data may be longer than the pixels.
    if (h.format <= kQELImageRGBATopDown) {
        if (h.raw_size < pixel_bytes) return QELRecordStatus::short_data;
        // Compressed data is inflated into a buffer of the raw size: no larger than the pixels.
        if (h.compression == kQELCompressionZlib && h.raw_size > pixel_bytes)
            return QELRecordStatus::too_large;
    } else {
        // Planar data has only an upper bound here, which also limits the inflate buffer. Data too
        // short for its planes is found later, when DecodeChecked looks for each plane.
        const uint16_t layout = h.format == kQELImagePlanar420 ? 0 : 1;
        if (h.raw_size > MaxPlanarByteSize(uint32_t(w), uint32_t(ht), layout))
            return QELRecordStatus::too_large;
    }
    return QELRecordStatus::ok;
}

// Height must match as a positive number, because CheckHeader lets only positive sizes through.
// Callers use this both on a destination handed in and on one that an allocator has just made.
bool GoodDestination(const QELImageDesc* dst, const QELImageRecordHeader& h) {
    return dst && dst->pixels && dst->bits == 32 && dst->width == Width(h) && dst->height == Height(h);
}

// Decodes checked data (the bytes after the header) read as pixel format `format` into the
// destination that `allocate` makes. The allocator runs only once the data can fill it: planar
// data is inflated and its planes found first.
// The buffer that a thread's planar records inflate into, kept from one record to the next: a
// fresh one for every record costs more in page faults than the inflation itself. A buffer beyond
// kKeptInflateBytes is given back after its record.
constexpr size_t kKeptInflateBytes = size_t(16) << 20;

class InflateBuffer {
public:
    // Grows only, and does not carry old contents over. On a failed allocation the result is null
    // and the size drops to 0, so that a later call tries again instead of returning a buffer that
    // is not there. The pointer holds until the next growth or Trim on the same thread.
    uint8_t* Get(size_t size) {
        if (size > size_) {
            data_.reset(new (std::nothrow) uint8_t[size]);
            size_ = data_ ? size : 0;
        }
        return data_.get();
    }
    // The size is reset together with the data, otherwise the next Get would take the null buffer
    // for a large enough one.
    void Trim() {
        if (size_ > kKeptInflateBytes) data_.reset(), size_ = 0;
    }

private:
    std::unique_ptr<uint8_t[]> data_;
    size_t size_ = 0;
};

// Expects a header that has passed CheckHeader. The format comes as a separate argument because a
// cursor's format number means a different row order from the same number in an image record.
QELRecordStatus DecodeChecked(const QELImageRecordHeader& h, uint16_t format, const uint8_t* data,
                              const QELAllocateDestination& allocate, bool* opaque = nullptr) {
    const int32_t w = Width(h), ht = Height(h);
    const size_t pixel_bytes = ImageByteSize(uint32_t(w), ht, 32);
    if (format <= kQELImageRGBATopDown) {
        QELImageDesc dst{};
        // The allocator's answer is checked against the header before anything is written through
        // it.
        if (!allocate(w, ht, &dst) || !GoodDestination(&dst, h)) return QELRecordStatus::bad_argument;
        // The source descriptor needs a non-const pointer, hence the cast. For uncompressed data
        // it points into the record itself, so no copy is made before the conversion.
        QELImageDesc src{const_cast<uint8_t*>(data), w, ht, 32, FormatLayout(format)};
        if (h.compression == kQELCompressionZlib) {
            // Inflate straight into the destination, then convert there in place.
            if (!InflateExact(data, h.packed_size, dst.pixels, pixel_bytes))
                return QELRecordStatus::inflate_failed;
            src.pixels = dst.pixels;
        }
        return ConvertImageLayout(&src, &dst, opaque) ? QELRecordStatus::ok : QELRecordStatus::bad_argument;
    }
    thread_local InflateBuffer buffer;
    // Runs at each return below, the failures included. The returned expression is evaluated
    // before the destructor, so PlanarToImage32 has finished reading the buffer when an oversized
    // one is released.
    struct Trim {
        ~Trim() { buffer.Trim(); }
    } trim;
    const uint8_t* planar_data = data;
    if (h.compression == kQELCompressionZlib) {
        uint8_t* inflated = buffer.Get(h.raw_size);
        if (!inflated) return QELRecordStatus::no_memory;
        if (!InflateExact(data, h.packed_size, inflated, h.raw_size)) return QELRecordStatus::inflate_failed;
        planar_data = inflated;
    }
    const QELPlanarDesc planar{const_cast<uint8_t*>(planar_data),
                               w,
                               ht,
                               uint16_t(format == kQELImagePlanar420 ? 0 : 1),
                               0,
                               h.raw_size};
    // Every plane from Y to A must be found before the allocator is called, so damaged planar data
    // costs no destination.
    for (uint8_t id = kQELPlaneY; id <= kQELPlaneA; ++id)
        if (!FindPlane(&planar, id)) return QELRecordStatus::bad_planar;
    QELImageDesc dst{};
    if (!allocate(w, ht, &dst) || !GoodDestination(&dst, h)) return QELRecordStatus::bad_argument;
    return PlanarToImage32(&planar, &dst, opaque) ? QELRecordStatus::ok : QELRecordStatus::bad_planar;
}

// An allocator that hands out a destination the caller already has.
QELAllocateDestination Given(QELImageDesc* dst) {
    // Only the descriptor is copied, so the decoder writes into the caller's own pixels. The size
    // arguments are ignored because GoodDestination compares the sizes afterwards. The lambda
    // holds the pointer, so dst must outlive it.
    return [dst](int32_t, int32_t, QELImageDesc* out) {
        if (!dst) return false;
        *out = *dst;
        return true;
    };
}

} // namespace

const char* QELRecordStatusText(QELRecordStatus status) {
    // There is no default case, which lets a compiler warn when a new status lacks its text.
    // Values outside the enumeration fall through to "unknown".
    switch (status) {
    case QELRecordStatus::ok:
        return "ok";
    case QELRecordStatus::bad_argument:
        return "bad argument";
    case QELRecordStatus::truncated:
        return "record shorter than its header says";
    case QELRecordStatus::bad_format:
        return "unknown pixel format";
    case QELRecordStatus::bad_compression:
        return "unknown compression";
    case QELRecordStatus::bad_rect:
        return "bad rectangle";
    case QELRecordStatus::too_large:
        return "image too large";
    case QELRecordStatus::short_data:
        return "raw size too small for the rectangle";
    case QELRecordStatus::inflate_failed:
        return "damaged compressed data";
    case QELRecordStatus::bad_planar:
        return "damaged planar data";
    case QELRecordStatus::no_memory:
        return "out of memory";
    }
    return "unknown";
}

bool ReadImageRecordHeader(const uint8_t* record, size_t length, QELImageRecordHeader* out) {
    // This one length test covers all the reads below, the last of which ends at byte 20. On
    // failure out is left untouched.
    if (!record || !out || length < kQELImageRecordHeaderSize) return false;
    // The cast restores the sign of a coordinate: the stored value 0xFFFF is read as -1.
    out->left = int16_t(Get16(record));
    out->top = int16_t(Get16(record + 2));
    out->right = int16_t(Get16(record + 4));
    out->bottom = int16_t(Get16(record + 6));
    out->format = Get16(record + 8);
    out->compression = Get16(record + 10);
    out->raw_size = Get32(record + 12);
    out->packed_size = Get32(record + 16);
    return true;
}

// The caller must provide 20 bytes at out. Field offsets have to stay in step with
// ReadImageRecordHeader.
void WriteImageRecordHeader(const QELImageRecordHeader& h, uint8_t* out) {
    Put16(out, uint16_t(h.left));
    Put16(out + 2, uint16_t(h.top));
    Put16(out + 4, uint16_t(h.right));
    Put16(out + 6, uint16_t(h.bottom));
    Put16(out + 8, h.format);
    Put16(out + 10, h.compression);
    Put32(out + 12, h.raw_size);
    Put32(out + 16, h.packed_size);
}

QELRecordStatus CheckImageRecord(const uint8_t* record, size_t length, QELImageRecordHeader* header) {
    QELImageRecordHeader h;
    if (!record) return QELRecordStatus::bad_argument;
    if (!ReadImageRecordHeader(record, length, &h)) return QELRecordStatus::truncated;
    // The header is handed out before it is checked, so a caller can see the fields of a refused
    // record. With bad_argument or truncated from the lines above it is not written.
    if (header) *header = h;
    return CheckHeader(h, length - kQELImageRecordHeaderSize);
}

QELRecordStatus DecodeImageRecord(const uint8_t* record, size_t length, QELImageDesc* dst, bool* opaque) {
    QELImageRecordHeader h;
    const QELRecordStatus s = CheckImageRecord(record, length, &h);
    if (s != QELRecordStatus::ok) return s;
    // DecodeChecked would also refuse a wrong destination, but for planar data only after
    // inflating it.
    if (!GoodDestination(dst, h)) return QELRecordStatus::bad_argument;
    return DecodeChecked(h, h.format, record + kQELImageRecordHeaderSize, Given(dst), opaque);
}

QELRecordStatus DecodeImageRecord(const uint8_t* record, size_t length,
                                  const QELAllocateDestination& allocate) {
    QELImageRecordHeader h;
    const QELRecordStatus s = CheckImageRecord(record, length, &h);
    if (s != QELRecordStatus::ok) return s;
    return DecodeChecked(h, h.format, record + kQELImageRecordHeaderSize, allocate);
}

bool InflateImageData(const uint8_t* src, size_t src_length, uint8_t* dst, size_t* dst_length) {
    if (!src || !src_length || !dst || !dst_length || !*dst_length) return false;
    libdeflate_decompressor* d = ThreadDecompressor();
    // Unlike InflateExact, this asks for the produced length, so a stream shorter than the room at
    // dst is a success. On failure *dst_length keeps its old value.
    size_t produced = 0;
    if (!d ||
        libdeflate_zlib_decompress(d, src, src_length, dst, *dst_length, &produced) != LIBDEFLATE_SUCCESS)
        return false;
    *dst_length = produced;
    return true;
}

uint32_t CopyImageRecordData(const uint8_t* record, size_t length, uint8_t* buffer, uint32_t* size) {
    if (!size) return 0;
    QELImageRecordHeader h{};
    const bool have_header = ReadImageRecordHeader(record, length, &h);
    // This branch serves callers that ask for the size first and then come back with a buffer. The
    // size is the header's own figure, since CheckHeader runs only once a large enough buffer is
    // given.
    if (!have_header || !buffer || *size < h.raw_size) {
        *size = have_header ? h.raw_size : 0;
        return 0;
    }
    if (CheckHeader(h, length - kQELImageRecordHeaderSize) != QELRecordStatus::ok) return 0;
    const uint8_t* data = record + kQELImageRecordHeaderSize;
    // Clears all *size bytes, so whatever lies beyond raw_size reads as zero. If inflation then
    // fails, the result is 0 but the buffer may hold part of the data.
    std::memset(buffer, 0, *size);
    if (h.compression == kQELCompressionNone) {
        std::memcpy(buffer, data, h.raw_size);
        return h.raw_size;
    }
    return InflateExact(data, h.packed_size, buffer, h.raw_size) ? h.raw_size : 0;
}

uint16_t CursorFormatToImageFormat(uint16_t cursor_format) {
    // Subtracting from 5 keeps the channel order and flips the row order: 1 (RGBA bottom-up)
    // becomes 4 (RGBA top-down), and 2 (BGRA top-down) becomes 3 (BGRA bottom-up).
    return (cursor_format >= 1 && cursor_format <= 4) ? uint16_t(5 - cursor_format) : 0;
}

QELRecordStatus CheckCursorRecord(const uint8_t* record, size_t length, QELCursorRecordHeader* cursor,
                                  QELImageRecordHeader* image) {
    if (!record) return QELRecordStatus::bad_argument;
    // At least 40 bytes are required, so the header read further down cannot fail and its result
    // needs no test.
    if (length < kQELCursorRecordHeaderSize + kQELImageRecordHeaderSize) return QELRecordStatus::truncated;
    QELCursorRecordHeader c;
    c.hot_x = int16_t(Get16(record));
    c.hot_y = int16_t(Get16(record + 2));
    c.left = int16_t(Get16(record + 4));
    c.top = int16_t(Get16(record + 6));
    c.right = int16_t(Get16(record + 8));
    c.bottom = int16_t(Get16(record + 10));
    c.reserved1 = Get32(record + 12);
    c.reserved2 = Get32(record + 16);
    QELImageRecordHeader h;
    ReadImageRecordHeader(record + kQELCursorRecordHeaderSize, length - kQELCursorRecordHeaderSize, &h);
    // Both headers are filled in before the remaining checks, so they are set even when the record
    // is then refused for its contents.
    if (cursor) *cursor = c;
    if (image) *image = h;
    if (CursorFormatToImageFormat(h.format) == 0) return QELRecordStatus::bad_format;
    const int64_t iw = Width(h), ih = Height(h);
    // Only the extents are compared, not the positions: a 32 by 32 cursor rectangle fits a 32 by
    // 32 image wherever its corner lies.
    if (int64_t(c.right) - c.left > iw || int64_t(c.bottom) - c.top > ih) return QELRecordStatus::bad_rect;
    // Rows take four bytes per pixel, so a 32 by 32 image needs 4096 bytes. Empty or inverted
    // images skip this test and are refused as bad_rect by CheckHeader, provided their format and
    // compression are known.
    if (iw > 0 && ih > 0 && ((iw * 4 + 3) & ~int64_t(3)) * ih > int64_t(h.raw_size))
        return QELRecordStatus::short_data;
    // Cursor formats 1 to 4 fall in the same non-planar range as image formats 1 to 4, so
    // CheckHeader can take the header without mapping its format.
    return CheckHeader(h, length - kQELCursorRecordHeaderSize - kQELImageRecordHeaderSize);
}

QELRecordStatus DecodeCursorRecord(const uint8_t* record, size_t length, QELImageDesc* dst,
                                   QELCursorRecordHeader* cursor) {
    QELImageRecordHeader h;
    const QELRecordStatus s = CheckCursorRecord(record, length, cursor, &h);
    if (s != QELRecordStatus::ok) return s;
    if (!GoodDestination(dst, h)) return QELRecordStatus::bad_argument;
    // The header still carries the cursor's format number, so the mapped one is passed beside it;
    // using h.format would turn the image upside down.
    return DecodeChecked(h, CursorFormatToImageFormat(h.format),
                         record + kQELCursorRecordHeaderSize + kQELImageRecordHeaderSize, Given(dst));
}

QELRecordStatus DecodeCursorRecord(const uint8_t* record, size_t length,
                                   const QELAllocateDestination& allocate, QELCursorRecordHeader* cursor) {
    QELImageRecordHeader h;
    const QELRecordStatus s = CheckCursorRecord(record, length, cursor, &h);
    if (s != QELRecordStatus::ok) return s;
    return DecodeChecked(h, CursorFormatToImageFormat(h.format),
                         record + kQELCursorRecordHeaderSize + kQELImageRecordHeaderSize, allocate);
}
