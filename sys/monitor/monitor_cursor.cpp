/*
 * Tracks the mouse cursor for a session: whether its picture has changed, where it is, and what it
 * looks like as a serialised record. Everything is read from the default source, and the monitor
 * keeps only a watch flag, a hidden flag and the last seed seen, all under one recursive lock.
 * CursorChanged compares seeds to tell when a new picture is due, and GetCursorImage then builds
 * the record, compressed on request, or falls back to a built-in arrow. Both need the watch to be
 * switched on first, whereas position and rectangle do not. The free functions at the end forward
 * to the single monitor instance.
 */
#include <cstring>

#include <zlib.h>

#include "framework/qel_core.h"
#include "framework/qel_session_msgs.h"
#include "sys/monitor/monitor_impl.h"
#include "sys/objects/clipboard_records.h"
#include "sys/util/qel_image_record.h"

using qel_wire::PutU32;

namespace {

// Pixel data starts at this offset; the header fields that GetCursorImage writes end at byte 40.
constexpr size_t kRecordHeader = kQELCursorRecordHeaderSize + kQELImageRecordHeaderSize;
constexpr uint32_t kMaxCursorSide = 1024;
constexpr uint32_t kMinCursorRect = 24;

// Stores the low byte first whatever the machine's own order: 0x1234 becomes 34 12.
void PutU16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

// Takes eight bytes; a negative coordinate is stored as its 16-bit two's complement.
void PutRect(uint8_t* p, const _QEL_RECT& r) {
    PutU16(p, uint16_t(r.left));
    PutU16(p + 2, uint16_t(r.top));
    PutU16(p + 4, uint16_t(r.right));
    PutU16(p + 6, uint16_t(r.bottom));
}

// Accepts only images whose longer side is at most one and a half times the shorter: 32 by 24
// passes (64 <= 72), 32 by 16 does not (64 > 48). The side limit keeps the pixels within 4 MB and
// lets width and height fit the record's 16-bit fields. The argb check keeps CursorPixels from
// reading past the end of the vector.
bool Usable(const QELCursorImage& image) {
    const uint32_t w = image.width, h = image.height;
    return w > 0 && h > 0 && w <= kMaxCursorSide && h <= kMaxCursorSide &&
           image.argb.size() >= size_t(w) * h && 2 * w <= 3 * h && 2 * h <= 3 * w;
}

// The pixels as format 3 wants them: bytes B, G, R, A of each pixel, the bottom row first.
std::vector<uint8_t> CursorPixels(const QELCursorImage& image) {
    const size_t rowBytes = size_t(image.width) * 4;
    std::vector<uint8_t> out(rowBytes * image.height);
    bool anyAlpha = false;
    // Stops at the first pixel with a non-zero alpha byte; one is enough to take the image's alpha
    // as real.
    for (size_t i = 0; i < size_t(image.width) * image.height && !anyAlpha; ++i)
        anyAlpha = image.argb[i] >> 24;
    for (uint32_t y = 0; y < image.height; ++y) {
        // Flips the image: with 32 rows, source row 0 lands in row 31 of the output.
        uint8_t* row = out.data() + (image.height - 1 - y) * rowBytes;
        for (uint32_t x = 0; x < image.width; ++x) {
            // In an image without alpha, 0x00FFFFFF turns into 0xFF000000, opaque black, while a
            // zero pixel stays fully transparent.
            uint32_t p = image.argb[size_t(y) * image.width + x];
            // A cursor without any alpha would be invisible: its non-zero pixels are inverted, which
            // makes them opaque.
            if (!anyAlpha && p) p = ~p;
            PutU32(row + size_t(x) * 4, p);
        }
    }
    return out;
}

// The arrow is copied to the QELCoreMalloc heap so that callers can release it with
// QELSysMonFreeRecord like any other record. NULL when the allocation fails.
uint8_t* CopyBuiltinArrow() {
    const uint8_t* arrow = BuiltinCursorRecord(1);
    const size_t size = BuiltinCursorRecordSize(1);
    auto* copy = static_cast<uint8_t*>(QELCoreMalloc(size));
    if (copy) std::memcpy(copy, arrow, size);
    return copy;
}

} // namespace

// Reports each change once, since the new seed is stored before returning true. If the source
// cannot give a seed, the stored one stays and the answer is false.
bool QELSysMonitor::CursorChanged() {
    std::lock_guard<std::recursive_mutex> lock(m_cursorLock);
    if (!m_cursorWatch) return false;
    uint32_t seed = 0;
    if (!QELSysMonDefaultSource().cursorSeed(&seed) || seed == m_cursorSeed) return false;
    m_cursorSeed = seed;
    return true;
}

// With the stored seed at zero, the next CursorChanged reports any non-zero seed as new, provided
// the watch is on. Only a full reset also clears the hidden flag.
void QELSysMonitor::ResetCursor(bool full) {
    std::lock_guard<std::recursive_mutex> lock(m_cursorLock);
    m_cursorSeed = 0;
    if (full) m_cursorHidden = 0;
}

// Records the flag for IsCursorHidden and does nothing to the cursor itself.
uint32_t QELSysMonitor::ShowCursor(uint32_t show) {
    std::lock_guard<std::recursive_mutex> lock(m_cursorLock);
    m_cursorHidden = show == 0;
    return 1;
}

uint32_t QELSysMonitor::IsCursorHidden() {
    std::lock_guard<std::recursive_mutex> lock(m_cursorLock);
    return m_cursorHidden;
}

uint32_t QELSysMonitor::SetCursorWatch(uint32_t on) {
    std::lock_guard<std::recursive_mutex> lock(m_cursorLock);
    m_cursorWatch = on;
    // Forces the current picture to be reported again after the watch is switched on. The lock is
    // already held here and ResetCursor takes it again, which works only because the mutex is
    // recursive.
    ResetCursor(false);
    return 1;
}

// Gives the seed that CursorChanged stored last, not the source's present one, so it is 0 after a
// reset.
uint32_t QELSysMonitor::GetCursorSeed(uint32_t* seed) {
    std::lock_guard<std::recursive_mutex> lock(m_cursorLock);
    if (!m_cursorWatch || !seed) return 0;
    *seed = m_cursorSeed;
    return 1;
}

uint32_t QELSysMonitor::GetCursorPos(QELCursorPos16* pos) {
    if (!pos) return 0;
    std::lock_guard<std::recursive_mutex> lock(m_cursorLock);
    QELServerPoint p;
    if (!QELSysMonDefaultSource().cursorLocation(&p)) return 0;
    // Fractions are cut toward zero before narrowing: 10.9 gives 10 and -0.5 gives 0.
    pos->x = int16_t(int32_t(p.x));
    pos->y = int16_t(int32_t(p.y));
    return 1;
}

uint32_t QELSysMonitor::GetCursorRect(_QEL_RECT* rect) {
    if (!rect) return 0;
    std::lock_guard<std::recursive_mutex> lock(m_cursorLock);
    const QELSysMonSource& source = QELSysMonDefaultSource();
    QELServerPoint p;
    if (!source.cursorLocation(&p)) return 0;
    QELCursorImage image;
    qelp::Rect r;
    if (source.cursorImage(&image)) {
        // The hot spot is what sits at the pointer position, so it is subtracted to find the
        // corner. A 16 by 16 image with hot spot 4,4 at 100,100 gives a 24 by 24 rectangle from
        // 96,96.
        r = {p.x - float(image.xhot), p.y - float(image.yhot), float(std::max(image.width, kMinCursorRect)),
             float(std::max(image.height, kMinCursorRect))};
    } else {
        // Without an image, a 128-unit square centred on the pointer is used: a pointer at 100
        // covers 36 to 164.
        r = {p.x - 64, p.y - 64, 128, 128};
    }
    *rect = QELRectFromNSRect(&r);
    return 1;
}

// The caller owns the record and frees it with QELSysMonFreeRecord. An unreadable or unusable
// image, or a failed allocation, yields the arrow instead; *out is NULL, still with a result of 1,
// if that cannot be allocated either.
uint32_t QELSysMonitor::GetCursorImage(uint8_t** out, uint16_t compress) {
    if (!out) return 0;
    std::lock_guard<std::recursive_mutex> lock(m_cursorLock);
    if (!m_cursorWatch) return 0;
    QELCursorImage image;
    bool have = false;
    for (int attempt = 0; attempt < 2 && !have; ++attempt)
        have = QELSysMonDefaultSource().cursorImage(&image);
    uint8_t* record = nullptr;
    if (have && Usable(image)) {
        const std::vector<uint8_t> pixels = CursorPixels(image);
        const size_t size = pixels.size();
        uint16_t compression = kQELCompressionNone;
        size_t stored = size;
        if (compress == 1 && size >= kClipboardCompressFrom) {
            // compressBound gives zlib's largest output for this input, so the buffer is big
            // enough even for pixels that do not shrink. The variable goes in as the space
            // available and is used afterwards as the compressed length.
            size_t room = compressBound(uLong(size));
            record = static_cast<uint8_t*>(QELCoreMalloc(room + kRecordHeader));
            if (record && CompressClipboard(pixels.data(), size, record + kRecordHeader, &room,
                                            kClipboardAuto, kClipboardAuto)) {
                compression = kQELCompressionZlib;
                stored = room;
            } else {
                QELCoreFree(record);
                record = nullptr;
            }
        }
        // Reached with no record when compression was not wanted, the image was too small for it,
        // or it failed; compression and stored then still describe raw pixels.
        if (!record) {
            record = static_cast<uint8_t*>(QELCoreMalloc(size + kRecordHeader));
            if (record) std::memcpy(record + kRecordHeader, pixels.data(), size);
        }
        if (record) {
            const _QEL_RECT bounds{0, 0, int16_t(image.width), int16_t(image.height)};
            PutU16(record, uint16_t(int16_t(image.xhot)));
            PutU16(record + 2, uint16_t(int16_t(image.yhot)));
            PutRect(record + 4, bounds);
            PutU16(record + 12, 1);
            PutU16(record + 14, 0);
            PutU16(record + 16, 0);
            PutU16(record + 18, 0);
            PutRect(record + 20, bounds);
            PutU16(record + 28, kQELImageBGRABottomUp);
            PutU16(record + 30, compression);
            // The raw size comes first, then the bytes that really follow. An uncompressed 32 by
            // 32 cursor has 4096 in both.
            PutU32(record + 32, uint32_t(size));
            PutU32(record + 36, uint32_t(stored));
        }
    }
    *out = record ? record : CopyBuiltinArrow();
    return 1;
}

uint32_t QELSysMonShowCursor(uint32_t show) {
    return QELSysMonitor::Instance().ShowCursor(show);
}
uint32_t QELSysMonIsCursorHidden() {
    return QELSysMonitor::Instance().IsCursorHidden();
}
uint32_t QELSysMonSetCursorWatch(uint32_t on) {
    return QELSysMonitor::Instance().SetCursorWatch(on);
}
uint32_t QELSysMonGetCursorSeed(uint32_t* seed) {
    return QELSysMonitor::Instance().GetCursorSeed(seed);
}
uint32_t QELSysMonGetCursorPos(QELCursorPos16* pos) {
    return QELSysMonitor::Instance().GetCursorPos(pos);
}
uint32_t QELSysMonGetCursorRect(_QEL_RECT* rect) {
    return QELSysMonitor::Instance().GetCursorRect(rect);
}
uint32_t QELSysMonGetCursorImage(uint8_t** record, uint16_t compress) {
    return QELSysMonitor::Instance().GetCursorImage(record, compress);
}
// Must be given memory from QELCoreMalloc, as GetCursorImage returns; NULL is ignored.
void QELSysMonFreeRecord(void* record) {
    if (record) QELCoreFree(record);
}
