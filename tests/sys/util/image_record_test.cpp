/*
 * Tests the decoding of image and cursor records into 32-bit pixels, and the layout conversion
 * beneath it. The helpers arrange one known picture as a format would store it, wrap it in a
 * header, raw or compressed, and decode it again, so the expected result is mostly the picture
 * itself. The refusal tests damage single header fields or data bytes and expect a particular
 * status. A process-wide switch chooses between portable and fast loops, and a test that sets it
 * has to turn it back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include <zlib.h>

#include "planar_vectors.h"
#include "support/image_records.h"
#include "sys/util/qel_image_record.h"

namespace {

// A 3 x 2 picture, R, G, B, A per pixel, top row first: the layout of the platform's bitmaps.
const std::vector<uint8_t> kTopDownRGBA = {
    1,  2,  3,  255, 4,  5,  6,  255, 7,  8,  9,  128, // top row
    10, 11, 12, 0,   13, 14, 15, 255, 16, 17, 18, 255,
};

std::vector<uint8_t> Arrange(const std::vector<uint8_t>& top_down_rgba, int w, int h, bool bottom_up,
                             bool bgra) {
    return qeltest::ArrangePixels(top_down_rgba, w, h, bottom_up, bgra);
}

// The data of image format 1 to 4 for a top-down R, G, B, A picture.
std::vector<uint8_t> FormatData(uint16_t format, const std::vector<uint8_t>& picture, int w, int h) {
    return qeltest::PixelsOfFormat(format, picture, w, h);
}

// A failed compression is reported here, but the caller still goes on with whatever was produced.
std::vector<uint8_t> Compress(const std::vector<uint8_t>& data) {
    std::vector<uint8_t> out;
    EXPECT_TRUE(qeltest::ZlibCompress(data, &out));
    return out;
}

// Places the rectangle at left 10, top 20, so a decoder that mistook the right and bottom edges
// for width and height would fail. The tests that patch the edges rely on these two numbers.
std::vector<uint8_t> Record(int w, int h, uint16_t format, bool zlib, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> rec = qeltest::ImageRecord(w, h, format, zlib, data, 10, 20);
    EXPECT_FALSE(rec.empty()) << "compression failed";
    return rec;
}

QELRecordStatus Decode(const std::vector<uint8_t>& rec, int w, int h, std::vector<uint8_t>* out) {
    // The fill value lets a test see whether a refused record left the destination alone.
    out->assign(size_t(w) * h * 4, 0xAA);
    QELImageDesc d{out->data(), w, h, 32, kQELLayoutRGBATopDown};
    return DecodeImageRecord(rec.data(), rec.size(), &d);
}

// The 3 x 2 picture, and larger ones of distinct bytes whose rows are long enough for the vector
// loops and whose odd heights leave a middle row for the in-place flip.
TEST(ImageLayout, ConvertsBetweenEveryPairAndInPlace) {
    // Bit 0 of a layout means top row first and bit 1 means blue before red. Layout 2 is thus B,
    // G, R, A bottom up, and 5 is R, G, B, A top down.
    const uint16_t layouts[] = {2, 3, 4, 5};
    struct Size {
        int w, h;
    } sizes[] = {{3, 2}, {3, 3}, {37, 5}, {64, 4}};
    for (const Size& size : sizes) {
        const int w = size.w, h = size.h;
        std::vector<uint8_t> picture = kTopDownRGBA;
        if (w != 3 || h != 2) {
            picture.resize(size_t(w) * h * 4);
            // i * 7 alone repeats every 256 bytes, which is exactly one row of the 64-pixel image.
            // All its rows would then be equal and a missing flip would pass. The i / 251 term
            // shifts the pattern from row to row.
            for (size_t i = 0; i < picture.size(); ++i)
                picture[i] = uint8_t(i * 7 + i / 251);
        }
        auto in_layout = [&](uint16_t l) { return Arrange(picture, w, h, !(l & 1), l & 2); };
        for (uint16_t from : layouts)
            for (uint16_t to : layouts) {
                SCOPED_TRACE(testing::Message() << w << " x " << h << ": " << from << " -> " << to);
                std::vector<uint8_t> src = in_layout(from), dst(src.size());
                QELImageDesc s{src.data(), w, h, 32, from}, d{dst.data(), w, h, 32, to};
                ASSERT_EQ(ConvertImageLayout(&s, &d), src.size());
                EXPECT_EQ(dst, in_layout(to));
                // The same buffer with another layout asks for the conversion in place. It
                // overwrites src, which is why src is built anew for each pair.
                QELImageDesc same{src.data(), w, h, 32, to};
                ASSERT_EQ(ConvertImageLayout(&s, &same), src.size());
                EXPECT_EQ(src, in_layout(to)) << "in place";
            }
    }
    std::vector<uint8_t> a(24), b(16);
    // Only an identical start counts as in place. The third description begins one pixel later and
    // so overlaps the first.
    QELImageDesc s{a.data(), 3, 2, 32, 2}, d{b.data(), 2, 2, 32, 2}, overlap{a.data() + 4, 3, 2, 32, 3};
    EXPECT_EQ(ConvertImageLayout(&s, &d), 0u) << "sizes differ";
    EXPECT_EQ(ConvertImageLayout(&s, &overlap), 0u) << "buffers overlap";
    QELImageDesc bits24{a.data(), 3, 2, 24, 2};
    EXPECT_EQ(ConvertImageLayout(&bits24, &s), 0u);
}

// The copying loops against the portable ones: every pair of layouts, widths around the vector
// step (16 pixels) and odd heights, copies to a distinct buffer and in place; the opacity they
// report against a scan of the result.
TEST(ImageLayout, FastCopiesMatchPortableAndTellOpacity) {
    const uint16_t layouts[] = {2, 3, 4, 5};
    const int widths[] = {1, 3, 15, 16, 17, 31, 32, 33, 100};
    uint32_t seed = 3;
    // A fixed seed makes each run use the same bytes. The top byte is taken because the low bits
    // of such a generator repeat after a short period.
    auto rnd = [&] { return seed = seed * 1664525u + 1013904223u, uint8_t(seed >> 24); };
    for (int w : widths)
        for (int h : {1, 2, 5})
            for (int transparent : {-1, 0, w * h - 1, (w * h) / 2}) {
                std::vector<uint8_t> picture(size_t(w) * h * 4);
                for (size_t i = 0; i < picture.size(); ++i)
                    picture[i] = i % 4 == 3 ? 255 : rnd();
                // An alpha of 254 is the hardest case: a test of the top bit, or for nonzero,
                // would still call the pixel opaque.
                if (transparent >= 0) picture[size_t(transparent) * 4 + 3] = 254;
                // The same bytes are read under each source layout in turn. That works for the
                // opacity check because alpha is the fourth byte in all of them.
                for (uint16_t from : layouts)
                    for (uint16_t to : layouts)
                        for (bool in_place : {false, true}) {
                            SCOPED_TRACE(testing::Message()
                                         << w << " x " << h << " transparent " << transparent << ": " << from
                                         << " -> " << to << (in_place ? " in place" : ""));
                            // Indexed by the portable flag: entry 1 comes from the portable loops,
                            // entry 0 from the fast ones.
                            std::vector<uint8_t> results[2];
                            for (bool portable : {true, false}) {
                                SetPortableColourLoops(portable);
                                std::vector<uint8_t> src = picture, dst(picture.size(), 0xAA);
                                QELImageDesc s{src.data(), w, h, 32, from};
                                QELImageDesc d{in_place ? src.data() : dst.data(), w, h, 32, to};
                                // Starts as the opposite of the right answer, so a call that never
                                // sets it fails.
                                bool opaque = transparent >= 0;
                                ASSERT_EQ(ConvertImageLayout(&s, &d, &opaque), picture.size());
                                EXPECT_EQ(opaque, transparent < 0) << (portable ? "portable" : "fast");
                                results[portable] = in_place ? src : dst;
                            }
                            // The switch outlives this loop, so the fast loops are restored for
                            // whatever runs next.
                            SetPortableColourLoops(false);
                            EXPECT_EQ(results[0], results[1]);
                        }
            }
}

// Every format, raw and compressed, with the portable and the processor-specific loops: a record
// says whether all of its pixels are opaque, for one transparent pixel anywhere in it, and in
// the planar formats for a constant alpha plane of 255 or of less.
TEST(ImageRecord, DecodingTellsWhetherEveryPixelIsOpaque) {
    // 37 pixels make two vector steps of 16 and a rest of 5, so both the wide loop and its tail
    // meet a row. The odd sizes also leave a last column and row without a partner where a planar
    // format shares colour between neighbours.
    const int w = 37, h = 5;
    std::vector<uint8_t> picture(size_t(w) * h * 4);
    for (size_t i = 0; i < picture.size(); ++i)
        picture[i] = i % 4 == 3 ? 255 : uint8_t(i * 13);
    struct Case {
        const char* name;
        int transparent;   // the pixel given alpha 254, -1 for none
        uint8_t all_alpha; // when not 255, every pixel's alpha
    } cases[] = {{"opaque", -1, 255},
                 {"first pixel", 0, 255},
                 {"last pixel", w * h - 1, 255},
                 {"in the middle", 100, 255},
                 {"all half transparent", -1, 128}};
    for (const Case& c : cases)
        for (uint16_t format = 1; format <= 6; ++format)
            for (bool zlib : {false, true})
                for (bool portable : {true, false}) {
                    SCOPED_TRACE(testing::Message()
                                 << c.name << ", format " << format << (zlib ? " zlib" : " raw")
                                 << (portable ? " portable" : ""));
                    std::vector<uint8_t> p = picture;
                    for (size_t i = 3; i < p.size(); i += 4)
                        p[i] = c.all_alpha;
                    // Applied after the common alpha, so this one pixel differs from the rest.
                    if (c.transparent >= 0) p[size_t(c.transparent) * 4 + 3] = 254;
                    std::vector<uint8_t> data;
                    if (format <= 4) {
                        data = FormatData(format, p, w, h);
                    } else {
                        QELImageDesc s{p.data(), w, h, 32, kQELLayoutRGBATopDown};
                        const uint16_t layout = format == 5 ? 0 : 1;
                        // The buffer first gets the largest size the planar layout can need and is
                        // then cut to the bytes actually produced, since the record's size fields
                        // follow the data's length.
                        data.resize(MaxPlanarByteSize(w, h, layout));
                        QELPlanarDesc pl{data.data(), w, h, layout, 0, data.size()};
                        data.resize(ImageToPlanar32(&s, &pl, 255));
                    }
                    const std::vector<uint8_t> rec = Record(w, h, format, zlib, data);
                    SetPortableColourLoops(portable);
                    std::vector<uint8_t> out(size_t(w) * h * 4);
                    QELImageDesc d{out.data(), w, h, 32, kQELLayoutRGBATopDown};
                    bool opaque = c.transparent >= 0;
                    const QELRecordStatus status = DecodeImageRecord(rec.data(), rec.size(), &d, &opaque);
                    // Restored before the status is asserted, because a failing ASSERT leaves the
                    // test at once and would otherwise keep the portable loops on for later tests.
                    SetPortableColourLoops(false);
                    ASSERT_EQ(status, QELRecordStatus::ok);
                    EXPECT_EQ(opaque, c.transparent < 0 && c.all_alpha == 255);
                }
}

TEST(ImageRecord, FormatsOneToFourRawAndCompressed) {
    const int w = 3, h = 2;
    for (uint16_t format = 1; format <= 4; ++format)
        for (bool zlib : {false, true}) {
            SCOPED_TRACE(testing::Message() << "format " << format << (zlib ? " zlib" : " raw"));
            // The four formats hold the same picture in different byte orders, so one expected
            // result serves them all.
            const std::vector<uint8_t> rec =
                Record(w, h, format, zlib, FormatData(format, kTopDownRGBA, w, h));
            std::vector<uint8_t> out;
            ASSERT_EQ(Decode(rec, w, h, &out), QELRecordStatus::ok);
            EXPECT_EQ(out, kTopDownRGBA);
        }
}

TEST(ImageRecord, PlanarFormatsRawAndCompressed) {
    // Counts the vectors really decoded. Without the check at the end, an empty list or one with
    // no decode entries would pass unnoticed.
    int checked = 0;
    for (const PlanarVector& v : PlanarVectors()) {
        if (v.kind != "decode") continue;
        const uint16_t format = v.layout == 0 ? kQELImagePlanar420 : kQELImagePlanar444;
        // The reference gives R, G, B, A bottom row first; a bitmap is top row first.
        std::vector<uint8_t> expected(v.pixels.size());
        const size_t row = size_t(v.width) * 4;
        // Turns the rows over: for a height of 4, row 0 of the reference becomes row 3 of the
        // expected bitmap.
        for (int y = 0; y < v.height; ++y)
            std::memcpy(&expected[(v.height - 1 - y) * row], &v.pixels[y * row], row);
        for (bool zlib : {false, true}) {
            SCOPED_TRACE(testing::Message() << v.name << (zlib ? " zlib" : " raw"));
            std::vector<uint8_t> out;
            ASSERT_EQ(Decode(Record(v.width, v.height, format, zlib, v.planar), v.width, v.height, &out),
                      QELRecordStatus::ok);
            EXPECT_EQ(out, expected);
        }
        ++checked;
    }
    EXPECT_GT(checked, 20);
}

// Formats 3 and 2 carry the same picture with the rows in opposite orders; 1 and 4 differ from
// them only in the red and blue bytes.
TEST(ImageRecord, FormatsRelateAsTheirLayouts) {
    const int w = 3, h = 2;
    const std::vector<uint8_t> bgra_bottom_up = FormatData(3, kTopDownRGBA, w, h);
    std::vector<uint8_t> flipped(bgra_bottom_up.size());
    for (int r = 0; r < h; ++r)
        std::memcpy(&flipped[r * w * 4], &bgra_bottom_up[(h - 1 - r) * w * 4], w * 4);
    std::vector<uint8_t> a, b;
    ASSERT_EQ(Decode(Record(w, h, 3, false, bgra_bottom_up), w, h, &a), QELRecordStatus::ok);
    ASSERT_EQ(Decode(Record(w, h, 2, false, flipped), w, h, &b), QELRecordStatus::ok);
    EXPECT_EQ(a, b);
    // The bytes are the ones used for format 3 and only the format number differs, so red and blue
    // must come out exchanged while the rows stay in place.
    ASSERT_EQ(Decode(Record(w, h, 1, false, bgra_bottom_up), w, h, &b), QELRecordStatus::ok);
    for (size_t i = 0; i < a.size(); i += 4)
        EXPECT_TRUE(a[i] == b[i + 2] && a[i + 2] == b[i] && a[i + 1] == b[i + 1]) << i;
}

// One way to spoil a good record and the status it must lead to. The damage functions capture
// nothing, which lets the lambdas below turn into plain function pointers.
struct BadRecord {
    const char* what;
    void (*damage)(std::vector<uint8_t>& rec);
    QELRecordStatus expected;
};

// Record fields are stored low byte first. The offsets patched in the tests are 0 to 6 for left,
// top, right and bottom, 8 for the format, 10 for the compression, 12 for the raw size and 16 for
// the packed size. The data follows at 20.
void SetU16(std::vector<uint8_t>& r, size_t at, uint16_t v) {
    r[at] = uint8_t(v), r[at + 1] = uint8_t(v >> 8);
}
void SetU32(std::vector<uint8_t>& r, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        r[at + i] = uint8_t(v >> (8 * i));
}

TEST(ImageRecord, MalformedRecordsAreRefused) {
    const int w = 4, h = 3;
    std::vector<uint8_t> pixels(size_t(w) * h * 4);
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = uint8_t(i * 7);
    // The good record spans 10 to 14 across and 20 to 23 down, with 48 bytes of pixels. A right
    // edge of 10 therefore makes it empty, a bottom edge of 5 turns it upside down, and a raw size
    // of 47 is one byte too few.
    const BadRecord cases[] = {
        {"header cut short", [](auto& r) { r.resize(19); }, QELRecordStatus::truncated},
        {"data one byte short", [](auto& r) { r.pop_back(); }, QELRecordStatus::truncated},
        {"format 0", [](auto& r) { SetU16(r, 8, 0); }, QELRecordStatus::bad_format},
        {"format 7", [](auto& r) { SetU16(r, 8, 7); }, QELRecordStatus::bad_format},
        {"compression 2", [](auto& r) { SetU16(r, 10, 2); }, QELRecordStatus::bad_compression},
        {"empty width", [](auto& r) { SetU16(r, 4, 10); }, QELRecordStatus::bad_rect},
        {"inverted height", [](auto& r) { SetU16(r, 6, 5); }, QELRecordStatus::bad_rect},
        {"huge rectangle",
         [](auto& r) {
             // As signed 16-bit edges these are -32768 and 32767, so each side is 65535 long. At
             // four bytes per pixel that is about 17 billion bytes, more than a 32-bit size can
             // hold.
             SetU16(r, 0, 0x8000), SetU16(r, 2, 0x8000), SetU16(r, 4, 0x7FFF), SetU16(r, 6, 0x7FFF);
         },
         QELRecordStatus::too_large},
        {"raw size below the pixels", [](auto& r) { SetU32(r, 12, 4 * 3 * 4 - 1); },
         QELRecordStatus::short_data},
        {"raw size 0", [](auto& r) { SetU32(r, 12, 0); }, QELRecordStatus::short_data},
        {"raw size past the record", [](auto& r) { SetU32(r, 12, 0xFFFFFFFF); }, QELRecordStatus::truncated},
    };
    for (const BadRecord& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a fresh good record, so the damage never adds up.
        std::vector<uint8_t> rec = Record(w, h, 4, false, pixels);
        c.damage(rec);
        std::vector<uint8_t> out;
        EXPECT_EQ(Decode(rec, w, h, &out), c.expected);
        EXPECT_EQ(out, std::vector<uint8_t>(out.size(), 0xAA)) << "nothing written";
    }

    const BadRecord zlib_cases[] = {
        {"damaged stream", [](auto& r) { r[22] ^= 0x55, r[r.size() - 2] ^= 0xFF; },
         QELRecordStatus::inflate_failed},
        {"packed size past the record", [](auto& r) { SetU32(r, 16, uint32_t(r.size())); },
         QELRecordStatus::truncated},
        {"packed size 0", [](auto& r) { SetU32(r, 16, 0); }, QELRecordStatus::truncated},
        {"raw size above the pixels", [](auto& r) { SetU32(r, 12, 0x7FFFFFFF); }, QELRecordStatus::too_large},
    };
    for (const BadRecord& c : zlib_cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> rec = Record(w, h, 4, true, pixels);
        c.damage(rec);
        std::vector<uint8_t> out;
        EXPECT_EQ(Decode(rec, w, h, &out), c.expected);
    }

    // A stream that inflates to fewer bytes than the raw size promises.
    std::vector<uint8_t> shorter(pixels.begin(), pixels.end() - 4);
    std::vector<uint8_t> rec = Record(w, h, 4, true, shorter);
    // The stream itself is sound and yields 44 bytes, while the header now promises 48. Success in
    // zlib alone is not enough; the length has to match as well.
    SetU32(rec, 12, uint32_t(pixels.size()));
    std::vector<uint8_t> out;
    EXPECT_EQ(Decode(rec, w, h, &out), QELRecordStatus::inflate_failed);

    // Planar data bigger than any planar image of the rectangle.
    std::vector<uint8_t> big(MaxPlanarByteSize(w, h, 0) + 1);
    EXPECT_EQ(Decode(Record(w, h, 5, false, big), w, h, &out), QELRecordStatus::too_large);
    // Planar data without its alpha plane.
    const std::vector<uint8_t> no_alpha = {1, 100, 0, 0, 2, 128, 0, 0, 3, 128, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(Decode(Record(w, h, 6, true, no_alpha), w, h, &out), QELRecordStatus::bad_planar);

    // A destination of another size.
    rec = Record(w, h, 4, false, pixels);
    // The record is good and only the destination is wrong, 2 x 2 for a 4 x 3 picture, so the
    // status blames the argument and not the record.
    std::vector<uint8_t> small(16);
    QELImageDesc d{small.data(), 2, 2, 32, 5};
    EXPECT_EQ(DecodeImageRecord(rec.data(), rec.size(), &d), QELRecordStatus::bad_argument);
    EXPECT_EQ(DecodeImageRecord(nullptr, 0, &d), QELRecordStatus::bad_argument);
}

// Declared early because the next test wraps its image records in cursor records, while the
// definition stands with the cursor tests.
std::vector<uint8_t> CursorRecord(int16_t hot_x, int16_t hot_y, int16_t cw, int16_t ch,
                                  const std::vector<uint8_t>& image);

// Records whose own bytes cannot fill the image they claim: each is refused before the
// destination is asked for, so that a peer cannot make us allocate and clear 256 MiB with a few
// bytes.
TEST(ImageRecord, RecordsThatCannotFillTheirImageAllocateNothing) {
    // Builds a record from claims alone: the header says whatever it is given, and the data is
    // filler of a chosen length. The rectangle starts at 0, 0, so right and bottom equal width and
    // height.
    auto header = [](int w, int h, uint16_t format, uint16_t compression, uint32_t raw, uint32_t packed,
                     size_t data_bytes) {
        std::vector<uint8_t> rec(kQELImageRecordHeaderSize + data_bytes, 0x5A);
        WriteImageRecordHeader(
            QELImageRecordHeader{0, 0, int16_t(w), int16_t(h), format, compression, raw, packed}, rec.data());
        return rec;
    };
    const uint32_t huge = 8192u * 8192u * 4u;
    // The stream is genuine, made from 300 zero bytes, and only the edges and the raw size are
    // raised afterwards. The refusal must therefore come from comparing the claimed size with the
    // stream's length, not from a broken stream.
    std::vector<uint8_t> zlib_planar = Record(4, 4, 6, true, std::vector<uint8_t>(300, 0));
    SetU16(zlib_planar, 4, 8192), SetU16(zlib_planar, 6, 8192);
    SetU32(zlib_planar, 12, uint32_t(MaxPlanarByteSize(8192, 8192, 1)));
    struct Case {
        const char* what;
        std::vector<uint8_t> rec;
        QELRecordStatus expected;
    };
    // Deflate expands by about 1032 to 1 at best. The 15 bytes of the second case can thus give
    // some 15,480 bytes, short of the 16,384 that 64 x 64 pixels need. The sizes are chosen close
    // together so that a much looser bound would let the case through.
    const Case cases[] = {
        {"30 bytes of zlib claiming 8192 x 8192", header(8192, 8192, 4, 1, huge, 10, 10),
         QELRecordStatus::too_large},
        {"zlib longer than its stream can inflate to", header(64, 64, 4, 1, 64 * 64 * 4, 15, 15),
         QELRecordStatus::too_large},
        {"raw 8192 x 8192 with ten bytes of data", header(8192, 8192, 4, 0, huge, 10, 10),
         QELRecordStatus::truncated},
        {"raw planar 8192 x 8192 without planes", header(8192, 8192, 6, 0, 16, 16, 16),
         QELRecordStatus::bad_planar},
        {"zlib planar whose stream cannot be that long", zlib_planar, QELRecordStatus::too_large},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int asked = 0;
        // Counts the requests and grants none. The count has to stay 0, since a refusal that came
        // only after asking would already have cost the memory.
        auto allocate = [&](int32_t, int32_t, QELImageDesc*) {
            ++asked;
            return false;
        };
        EXPECT_EQ(DecodeImageRecord(c.rec.data(), c.rec.size(), allocate), c.expected);
        EXPECT_EQ(asked, 0);
        // The same image inside a cursor record (cursor format c is read as image format 5 - c).
        const uint16_t format = c.rec[8];
        // Cursor records take only the formats 1 to 4, so the planar cases are left out here.
        if (format <= 4) {
            std::vector<uint8_t> cursor = CursorRecord(0, 0, 1, 1, c.rec);
            // The image record starts 20 bytes into the cursor record and its format field another
            // 8 bytes on. The 1 x 1 cursor rectangle fits inside the claimed image, so the refusal
            // comes from the image and not from the rectangle.
            SetU16(cursor, 28, uint16_t(5 - format));
            EXPECT_EQ(DecodeCursorRecord(cursor.data(), cursor.size(), allocate, nullptr), c.expected);
            EXPECT_EQ(asked, 0);
        }
    }

    // A record that can fill its image asks once, for its own size, and decodes into it.
    const int w = 3, h = 2;
    for (bool zlib : {false, true}) {
        SCOPED_TRACE(zlib);
        const std::vector<uint8_t> rec = Record(w, h, 4, zlib, kTopDownRGBA);
        std::vector<uint8_t> out;
        int asked = 0;
        // The decoder passes the size it read from the record and gets back a description of the
        // buffer. The buffer belongs to the test and has to live until the decoding returns.
        auto allocate = [&](int32_t aw, int32_t ah, QELImageDesc* d) {
            ++asked;
            EXPECT_EQ(aw, w);
            EXPECT_EQ(ah, h);
            out.assign(size_t(aw) * ah * 4, 0);
            *d = QELImageDesc{out.data(), aw, ah, 32, kQELLayoutRGBATopDown};
            return true;
        };
        EXPECT_EQ(DecodeImageRecord(rec.data(), rec.size(), allocate), QELRecordStatus::ok);
        EXPECT_EQ(asked, 1);
        EXPECT_EQ(out, kTopDownRGBA);
    }
}

TEST(ImageRecord, CopyAndInflateData) {
    std::vector<uint8_t> pixels(48);
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = uint8_t(i);
    const std::vector<uint8_t> rec = Record(4, 3, 4, true, pixels);
    // The size works both ways: it goes in as the buffer's capacity and comes back as the raw
    // size. With only 10 bytes offered the call returns 0 but reports 48, so a caller can ask
    // first and allocate afterwards.
    uint32_t size = 10;
    std::vector<uint8_t> buf(64, 0xAA);
    EXPECT_EQ(CopyImageRecordData(rec.data(), rec.size(), buf.data(), &size), 0u);
    EXPECT_EQ(size, 48u) << "too small a buffer learns the raw size";
    size = 64;
    EXPECT_EQ(CopyImageRecordData(rec.data(), rec.size(), buf.data(), &size), 48u);
    EXPECT_TRUE(std::equal(pixels.begin(), pixels.end(), buf.begin()));
    EXPECT_EQ(buf[63], 0) << "the rest of the buffer is zeroed";
    // With no record there is no size to report, so the 64 passed in is replaced by 0.
    size = 64;
    EXPECT_EQ(CopyImageRecordData(nullptr, 0, buf.data(), &size), 0u);
    EXPECT_EQ(size, 0u);

    const std::vector<uint8_t> z = Compress(pixels);
    std::vector<uint8_t> out(100);
    size_t n = out.size();
    ASSERT_TRUE(InflateImageData(z.data(), z.size(), out.data(), &n));
    EXPECT_EQ(n, 48u);
    // One byte less than the stream yields. Output that does not fit is a failure, never a
    // shortened result.
    n = 47;
    EXPECT_FALSE(InflateImageData(z.data(), z.size(), out.data(), &n)) << "does not fit";
    n = 0;
    EXPECT_FALSE(InflateImageData(z.data(), z.size(), out.data(), &n));
}

std::vector<uint8_t> CursorRecord(int16_t hot_x, int16_t hot_y, int16_t cw, int16_t ch,
                                  const std::vector<uint8_t>& image) {
    // The cursor's own fields take 20 bytes: the hot spot at 0 and 2, the cursor's width and
    // height at 8 and 10. The complete image record follows, header included. Bytes 4 to 7 stay
    // zero.
    std::vector<uint8_t> rec(20 + image.size());
    std::copy(image.begin(), image.end(), rec.begin() + 20);
    SetU16(rec, 0, uint16_t(hot_x));
    SetU16(rec, 2, uint16_t(hot_y));
    SetU16(rec, 8, uint16_t(cw));
    SetU16(rec, 10, uint16_t(ch));
    SetU32(rec, 12, 1);
    SetU32(rec, 16, 1);
    return rec;
}

TEST(CursorRecord, CursorFormatsAreRenumbered) {
    const int w = 3, h = 2;
    // Cursor format c is read as image format 5 - c.
    for (uint16_t cursor_format = 1; cursor_format <= 4; ++cursor_format) {
        SCOPED_TRACE(cursor_format);
        const uint16_t image_format = uint16_t(5 - cursor_format);
        const std::vector<uint8_t> data = FormatData(image_format, kTopDownRGBA, w, h);
        // The data is laid out for the image format, but the record carries the cursor's number.
        // For cursor format 1 the pixels are in the order of image format 4, and a decoder that
        // skipped the renumbering would mix up rows or colours.
        const std::vector<uint8_t> rec = CursorRecord(1, 1, w, h, Record(w, h, cursor_format, false, data));
        std::vector<uint8_t> out(w * h * 4);
        QELImageDesc d{out.data(), w, h, 32, kQELLayoutRGBATopDown};
        QELCursorRecordHeader c;
        ASSERT_EQ(DecodeCursorRecord(rec.data(), rec.size(), &d, &c), QELRecordStatus::ok);
        EXPECT_EQ(out, kTopDownRGBA);
        EXPECT_EQ(c.hot_x, 1);
    }
}

TEST(CursorRecord, MalformedCursorsAreRefused) {
    const int w = 3, h = 2;
    // Arranged as image format 3, which belongs to the cursor format 2 used in the records below.
    const std::vector<uint8_t> data = FormatData(3, kTopDownRGBA, w, h);
    struct Case {
        const char* what;
        std::vector<uint8_t> rec;
        QELRecordStatus expected;
    };
    std::vector<uint8_t> short_raw = Record(w, h, 2, false, data);
    // The picture needs 3 * 2 * 4 = 24 bytes, and the header now claims 23 although all of them
    // are present.
    SetU32(short_raw, 12, uint32_t(data.size() - 1));
    std::vector<uint8_t> packed_below_raw = Record(w, h, 2, false, data);
    SetU32(packed_below_raw, 16, 4);
    std::vector<uint8_t> cut = CursorRecord(0, 0, w, h, Record(w, h, 2, false, data));
    cut.resize(cut.size() - 1);
    const Case cases[] = {
        {"rectangle wider than the image", CursorRecord(0, 0, w + 1, h, Record(w, h, 2, false, data)),
         QELRecordStatus::bad_rect},
        {"rectangle taller than the image", CursorRecord(0, 0, w, h + 1, Record(w, h, 2, false, data)),
         QELRecordStatus::bad_rect},
        {"raw size one byte short", CursorRecord(0, 0, w, h, short_raw), QELRecordStatus::short_data},
        {"planar cursor", CursorRecord(0, 0, w, h, Record(w, h, 5, false, data)),
         QELRecordStatus::bad_format},
        {"pixels cut short", cut, QELRecordStatus::truncated},
        {"header only", std::vector<uint8_t>(39), QELRecordStatus::truncated},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both optional results are left out, so the check has to work without anywhere to store
        // what it found.
        EXPECT_EQ(CheckCursorRecord(c.rec.data(), c.rec.size(), nullptr, nullptr), c.expected);
    }
    // A raw cursor whose packed size is below its raw size is still read by its raw size, which
    // the record's length covers.
    const std::vector<uint8_t> rec = CursorRecord(0, 0, w, h, packed_below_raw);
    EXPECT_EQ(CheckCursorRecord(rec.data(), rec.size(), nullptr, nullptr), QELRecordStatus::ok);
}

TEST(CursorRecord, BuiltinRecords) {
    // The ids are 1 and 2, so 3 - id below names the other one, and each record is tested against
    // the wrong id as well.
    for (uint32_t id : {1u, 2u}) {
        SCOPED_TRACE(id);
        const uint8_t* rec = BuiltinCursorRecord(id);
        ASSERT_NE(rec, nullptr);
        EXPECT_TRUE(IsBuiltinCursorRecord(id, rec));
        EXPECT_FALSE(IsBuiltinCursorRecord(3 - id, rec));
        std::vector<uint8_t> out(24 * 24 * 4);
        QELImageDesc d{out.data(), 24, 24, 32, kQELLayoutRGBATopDown};
        QELCursorRecordHeader c;
        ASSERT_EQ(DecodeCursorRecord(rec, BuiltinCursorRecordSize(id), &d, &c), QELRecordStatus::ok);
        EXPECT_EQ(c.hot_x, id == 1 ? 4 : 12);
        EXPECT_EQ(c.hot_y, c.hot_x);
        // Offset 28 is the format field of the embedded image, 20 bytes of cursor fields plus 8.
        EXPECT_EQ(rec[28], 2) << "cursor format 2";
        // Top left pixel transparent.
        EXPECT_EQ(out[3], 0);
        // The arrow's tip at column 3, row 2 from the top left; the square's ring and centre.
        auto alpha = [&](int x, int y) { return out[(size_t(y) * 24 + x) * 4 + 3]; };
        auto red = [&](int x, int y) { return out[(size_t(y) * 24 + x) * 4]; };
        if (id == 1) {
            EXPECT_EQ(alpha(3, 2), 255);
            EXPECT_EQ(alpha(2, 2), 0);
            EXPECT_EQ(red(4, 5), 0) << "black body";
            EXPECT_EQ(red(3, 5), 255) << "white outline";
        } else {
            // Going inwards along the diagonal, the ring is white at 9 and black at 10, and the
            // centre from 11 on is see-through.
            EXPECT_EQ(red(9, 9), 255);
            EXPECT_EQ(red(10, 10), 0);
            EXPECT_EQ(alpha(10, 10), 255);
            EXPECT_EQ(alpha(11, 11), 0);
        }
    }
    // 0 and 3 lie just outside the known ids on either side and give no record.
    EXPECT_EQ(BuiltinCursorRecord(0), nullptr);
    EXPECT_EQ(BuiltinCursorRecord(3), nullptr);
    EXPECT_FALSE(IsBuiltinCursorRecord(1, nullptr));
}

} // namespace
