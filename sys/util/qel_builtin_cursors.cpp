/*
 * Turns character pictures into complete cursor records and hands them out by id. MakeRecord fills
 * the header fields through Put16 and Put32 and then writes the pixels, so the lookups at the end
 * only choose between finished constants. The pointers returned refer to read-only storage that
 * lasts for the whole program, so callers must neither free nor modify it.
 */
#include <array>

#include "sys/util/qel_image_record.h"

// The two built-in cursor records, built at compile time from pictures of 24 x 24 characters:
// 'X' black, 'o' white, '.' transparent. The arrow gets a soft translucent shadow below and to
// the right of it. Each record: hot spot, rectangle 0, 0, 24, 24, both reserved words 1, then a
// raw image record in cursor format 2 (B, G, R, A, bottom row first), premultiplied.

namespace {

constexpr int kSide = 24;
constexpr size_t kPixelBytes = kSide * kSide * 4;
// The pixels start at the literal offset 40 in MakeRecord, so a change to either header size must
// be matched there.
constexpr size_t kRecordSize = kQELCursorRecordHeaderSize + kQELImageRecordHeaderSize + kPixelBytes;
using Picture = const char* const[kSide];
using Record = std::array<uint8_t, kRecordSize>;

constexpr Picture kArrow = {
    "........................", "........................", "...o....................",
    "...oo...................", "...oXo..................", "...oXXo.................",
    "...oXXXo................", "...oXXXXo...............", "...oXXXXXo..............",
    "...oXXXXXXo.............", "...oXXXXXXXo............", "...oXXXXXXXXo...........",
    "...oXXXXXoooo...........", "...oXXoXXo..............", "...oXo.oXXo.............",
    "...oo..oXXo.............", "...o....oXXo............", "........oXXo............",
    ".........oo.............", "........................", "........................",
    "........................", "........................", "........................",
};

constexpr Picture kSquare = {
    "........................", "........................", "........................",
    "........................", "........................", "........................",
    "........................", "........................", "........................",
    ".........ooooo..........", ".........oXXXo..........", ".........oX.Xo..........",
    ".........oXXXo..........", ".........ooooo..........", "........................",
    "........................", "........................", "........................",
    "........................", "........................", "........................",
    "........................", "........................", "........................",
};

// The range checks run before the index, so a shadow lookup left of or above the picture gives
// false.
constexpr bool Opaque(const Picture& p, int x, int y) {
    return x >= 0 && y >= 0 && x < kSide && y < kSide && p[y][x] != '.';
}

constexpr void Put16(Record& r, size_t at, int v) {
    r[at] = uint8_t(v & 0xFF);
    r[at + 1] = uint8_t((v >> 8) & 0xFF);
}

constexpr void Put32(Record& r, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        r[at + i] = uint8_t(v >> (8 * i));
}

constexpr Record MakeRecord(const Picture& p, int hot_x, int hot_y, bool shadow) {
    // Zero-filling leaves bytes 4 to 7 and 20 to 23, the left and top of both rectangles, at 0
    // without a write.
    Record r{};
    Put16(r, 0, hot_x);
    Put16(r, 2, hot_y);
    Put16(r, 8, kSide);
    Put16(r, 10, kSide);
    Put32(r, 12, 1);
    Put32(r, 16, 1);
    Put16(r, 24, kSide);
    Put16(r, 26, kSide);
    Put16(r, 28, 2);
    Put16(r, 30, kQELCompressionNone);
    Put32(r, 32, uint32_t(kPixelBytes));
    Put32(r, 36, uint32_t(kPixelBytes));
    for (int y = 0; y < kSide; ++y) {
        for (int x = 0; x < kSide; ++x) {
            uint8_t b = 0, g = 0, red = 0, a = 0;
            const char c = p[y][x];
            if (c == 'o') {
                b = g = red = a = 0xFF;
            } else if (c == 'X') {
                a = 0xFF;
            } else if (shadow && Opaque(p, x - 1, y - 1)) {
                // The nearer test comes first: below the 'o' at column 10, row 18, pixel (11, 19)
                // gets 0x60 and (12, 20) gets 0x28. The colour bytes stay 0, as premultiplied
                // black is 0 at any alpha.
                a = 0x60;
            } else if (shadow && Opaque(p, x - 2, y - 2)) {
                a = 0x28;
            }
            // Bottom row first: picture row y is memory row 23 - y.
            const size_t at = 40 + (size_t(kSide - 1 - y) * kSide + size_t(x)) * 4;
            // Picture pixel (0, 23) lands at offset 40 and pixel (0, 0) at 40 + 23 * 96 = 2248.
            r[at] = b, r[at + 1] = g, r[at + 2] = red, r[at + 3] = a;
        }
    }
    return r;
}

constexpr Record kArrowRecord = MakeRecord(kArrow, 4, 4, true);
constexpr Record kSquareRecord = MakeRecord(kSquare, 12, 12, false);

} // namespace

const uint8_t* BuiltinCursorRecord(uint32_t id) {
    switch (id) {
    case 1:
        return kArrowRecord.data();
    case 2:
        return kSquareRecord.data();
    default:
        return nullptr;
    }
}

size_t BuiltinCursorRecordSize(uint32_t id) {
    return BuiltinCursorRecord(id) ? kRecordSize : 0;
}

// Compares addresses, not contents, so a copy of a built-in record gives false. An unknown id
// yields nullptr, which without the null test would match a null record.
bool IsBuiltinCursorRecord(uint32_t id, const uint8_t* record) {
    return record && record == BuiltinCursorRecord(id);
}
