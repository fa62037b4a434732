/*
 * Builds small image and cursor records in memory, turns them into bitmaps, images and cursors,
 * and compares the pixels with one known picture. Other tests cover bitmaps added on demand, BMP
 * output, the fallback cursor and the table of system cursors. The program has its own main, which
 * creates the application object before any test runs.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>
#include <zlib.h>

#include "platform/gui/application.h"
#include "sys/winlayer/graphics/qel_graphics.h"
#include "sys/util/qel_image_record.h"
#include "support/image_records.h"

namespace {

// A 3 x 2 picture, R, G, B, A top row first.
const std::vector<uint8_t> kPicture = {1,  2,  3,  255, 4,  5,  6,  255, 7,  8,  9,  128,
                                       10, 11, 12, 0,   13, 14, 15, 255, 16, 17, 18, 255};

std::vector<uint8_t> Record(int w, int h, uint16_t format, bool zlib, const std::vector<uint8_t>& data) {
    return qeltest::ImageRecord(w, h, format, zlib, data);
}

std::vector<uint8_t> Pixels(const qelp::Bitmap& b) {
    // Copies whole rows with any padding, so comparing with tightly packed pixels needs rows of
    // exactly width * 4 bytes.
    return std::vector<uint8_t>(b.bitmapData(), b.bitmapData() + b.bytesPerRow() * size_t(b.height()));
}

// Data of format 1 (R, G, B, A bottom row first) and of format 6 (planar) for the picture.
std::vector<uint8_t> BottomUp(const std::vector<uint8_t>& td, int w, int h) {
    std::vector<uint8_t> out(td.size());
    // Row r lands in row h - 1 - r; for two rows that is a swap, and doing it twice restores the
    // input.
    for (int r = 0; r < h; ++r)
        std::memcpy(&out[size_t(h - 1 - r) * w * 4], &td[size_t(r) * w * 4], size_t(w) * 4);
    return out;
}

TEST(Graphics, BitmapsFromRecords) {
    const auto rec = Record(3, 2, 1, true, BottomUp(kPicture, 3, 2));
    QELBitmapRef b = BitmapRepFromImageRecord(rec.data(), rec.size());
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->width(), 3);
    EXPECT_EQ(b->height(), 2);
    EXPECT_EQ(Pixels(*b), kPicture);

    // A planar record decodes to what the codec gives for the same data.
    std::vector<uint8_t> src = kPicture;
    QELImageDesc s{src.data(), 3, 2, 32, kQELLayoutRGBATopDown};
    // Sized for the largest possible result, since the packed size is known only after encoding.
    std::vector<uint8_t> planar(MaxPlanarByteSize(3, 2, 1));
    QELPlanarDesc p{planar.data(), 3, 2, 1, 0, planar.size()};
    // Shrinking a vector does not move its storage, so the pointer in p stays valid. The size in p
    // must follow, or the decoder would be told about bytes that are no longer part of the data.
    planar.resize(ImageToPlanar32(&s, &p, 255));
    p.size = planar.size();
    std::vector<uint8_t> expected(24);
    QELImageDesc e{expected.data(), 3, 2, 32, kQELLayoutRGBATopDown};
    ASSERT_EQ(PlanarToImage32(&p, &e), 24u);
    const auto prec = Record(3, 2, 6, false, planar);
    QELImageRef image = ImageFromImageRecord(prec.data(), prec.size());
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->size().width, 3);
    EXPECT_EQ(image->cacheMode(), qelp::Image::kCacheNever);
    ASSERT_EQ(image->representations().size(), 1u);
    EXPECT_EQ(Pixels(*GetBestBitmapRep(image, false)), expected);

    auto bad = rec;
    bad[8] = 7; // format 7
    EXPECT_EQ(BitmapRepFromImageRecord(bad.data(), bad.size()), nullptr);
    // A record cut by one byte is refused as a whole.
    EXPECT_EQ(BitmapRepFromImageRecord(rec.data(), rec.size() - 1), nullptr);
    EXPECT_EQ(ImageFromImageRecord(nullptr, 0), nullptr);
}

TEST(Graphics, BitmapsFromDescriptors) {
    std::vector<uint8_t> bgra_bottom_up(24);
    for (int r = 0; r < 2; ++r)
        for (int x = 0; x < 3; ++x) {
            const uint8_t* s = &kPicture[(size_t(r) * 3 + x) * 4];
            uint8_t* d = &bgra_bottom_up[(size_t(1 - r) * 3 + x) * 4];
            // Red and blue trade places and the rows are reversed: the first pixel, 1, 2, 3, 255,
            // goes to offset 12 as 3, 2, 1, 255.
            d[0] = s[2], d[1] = s[1], d[2] = s[0], d[3] = s[3];
        }
    QELImageDesc d{bgra_bottom_up.data(), 3, 2, 32, kQELLayoutBGRABottomUp};
    QELImageRef image = ImageFromBits(&d);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(Pixels(*GetBestBitmapRep(image, false)), kPicture);

    QELImageDesc no_pixels{nullptr, 4, 4, 32, kQELLayoutBGRABottomUp};
    QELBitmapRef empty = BitmapRepFromImageDesc(&no_pixels);
    ASSERT_NE(empty, nullptr) << "a transparent bitmap, not a copy from nowhere";
    // 4 x 4 pixels of 4 bytes make 64 zeros.
    EXPECT_EQ(Pixels(*empty), std::vector<uint8_t>(64, 0));
    QELImageDesc bits24{bgra_bottom_up.data(), 3, 2, 24, 2};
    EXPECT_EQ(BitmapRepFromImageDesc(&bits24), nullptr);

    QELImageRef blank = NewImageWithSize(5, 6);
    // With false the call only looks for a bitmap. With true it makes one of the image's size and
    // attaches it, so the later lookup with false finds the same object.
    EXPECT_EQ(GetBestBitmapRep(blank, false), nullptr);
    QELBitmapRef made = GetBestBitmapRep(blank, true);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->width(), 5);
    EXPECT_EQ(GetBestBitmapRep(blank, false), made) << "added to the image";
}

TEST(Graphics, BmpFileReadsBack) {
    const auto rec = Record(3, 2, 4, false, kPicture);
    QELImageRef image = ImageFromImageRecord(rec.data(), rec.size());
    // A writable array, because mkdtemp replaces the X characters in place.
    char dir[] = "/tmp/qel-bmp-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/out.bmp";
    ASSERT_TRUE(WriteImageToBMPFile(image, path.c_str()));
    // The file's own header: "BM", then the width and height of the DIB header at 18 and 22.
    FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    uint8_t head[26];
    ASSERT_EQ(std::fread(head, 1, sizeof head, f), sizeof head);
    std::fclose(f);
    EXPECT_EQ(head[0], 'B');
    EXPECT_EQ(head[1], 'M');
    // The fields are little-endian, so sizes below 256 show in their first byte.
    EXPECT_EQ(head[18], 3);
    EXPECT_EQ(head[22], 2);
    EXPECT_FALSE(WriteImageToBMPFile(NewImageWithSize(2, 2), path.c_str())) << "no bitmap to write";
    std::system(("rm -rf '" + std::string(dir) + "'").c_str());
}

TEST(Graphics, CursorsAndTheirFallback) {
    // Cursor format 2 shows what image format 3 shows for the same bytes.
    const std::vector<uint8_t> bytes = BottomUp(
        [] {
            std::vector<uint8_t> bgra(kPicture);
            // Swapping red and blue gives B, G, R, A; BottomUp then reverses the rows.
            for (size_t i = 0; i < bgra.size(); i += 4)
                std::swap(bgra[i], bgra[i + 2]);
            return bgra;
        }(),
        3, 2);
    // A 20-byte header precedes the image record. Bytes 8 and 10 set a rectangle of 3 x 2, exactly
    // the size of the image.
    std::vector<uint8_t> cursor(20, 0);
    cursor[0] = 1, cursor[2] = 1, cursor[8] = 3, cursor[10] = 2;
    const auto image = Record(3, 2, 2, false, bytes);
    cursor.insert(cursor.end(), image.begin(), image.end());
    QELCursorRef c = CreateCursorFromBitmap(cursor.data(), cursor.size());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->hotSpot().x, 1);
    const auto as_image = Record(3, 2, 3, false, bytes);
    QELBitmapRef b = BitmapRepFromImageRecord(as_image.data(), as_image.size());
    ASSERT_NE(b, nullptr);
    // QImage compares unequal when the formats differ, so the cursor's image is first converted to
    // the format of the bitmap.
    EXPECT_EQ(c->image().convertToFormat(b->qimage().format()), b->qimage());

    // A rectangle wider than the image, and a raw size one byte short, give the built-in arrow.
    QELCursorRef arrow = CreateCursorFromBitmap(BuiltinCursorRecord(1), BuiltinCursorRecordSize(1));
    ASSERT_NE(arrow, nullptr);
    EXPECT_EQ(arrow->hotSpot().x, 4);
    auto wide = cursor;
    wide[8] = 4;
    auto short_raw = cursor;
    // Offset 32 is the 20-byte cursor header plus 12 bytes into the image record. The raw size
    // drops from 24 to 23, which no longer matches 3 x 2 x 4.
    short_raw[32] -= 1;
    for (const auto* bad : {&wide, &short_raw}) {
        QELCursorRef fallback = CreateCursorFromBitmap(bad->data(), bad->size());
        ASSERT_NE(fallback, nullptr);
        // The hot spot tells the two apart as well: 4 for the arrow, 1 for the cursor that was
        // asked for.
        EXPECT_EQ(fallback->image(), arrow->image());
        EXPECT_EQ(fallback->hotSpot().x, 4);
    }
    EXPECT_NE(CreateCursorFromBitmap(nullptr, 0), nullptr) << "never null";
}

TEST(Graphics, SystemCursorTable) {
    QELCursorRef t[kQELSystemCursorCount];
    GetSystemCursorTable(t);
    for (int i = 0; i < kQELSystemCursorCount; ++i)
        EXPECT_NE(t[i], nullptr) << i;
    // These compare the cursor objects, while entries 0 and 16 are only required to show the same
    // picture.
    EXPECT_NE(t[0], t[15]);
    EXPECT_NE(t[15], t[16]);
    EXPECT_EQ(t[0]->image(), t[16]->image());
    EXPECT_EQ(t[17]->hotSpot().x, 12);
    EXPECT_EQ(t[1], t[12]) << "the shared standard arrow";
    EXPECT_EQ(t[1]->standardShape(), qelp::Cursor::Standard::Arrow);
    EXPECT_EQ(t[5]->standardShape(), qelp::Cursor::Standard::IBeam);
    QELCursorRef again[kQELSystemCursorCount];
    GetSystemCursorTable(again);
    EXPECT_EQ(again[16], t[16]) << "made once";
}

} // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Listing the tests returns before the application object is made, so it does not depend on a
    // working GUI platform.
    if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
    // Made after InitGoogleTest has taken its own flags out of argv, and kept on the stack so that
    // it outlives the test run.
    qelp::Application app(argc, argv);
    return RUN_ALL_TESTS();
}
