/*
 * Tests the program's cursor, bitmaps of four bytes a pixel, and the image that holds them. Cursor
 * calls are checked against the override cursor that Qt reports. The current cursor and the hide
 * count are shared by the whole program, so the tests pair their hides with unhides. Bitmaps are
 * followed from raw pixels into packed rows, out to a BMP file and back.
 */
#include <gtest/gtest.h>

#include <QGuiApplication>

#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "platform/gui/cursor.h"
#include "platform/gui/image.h"

using qelp::Bitmap;
using qelp::Cursor;

namespace {

// Without an override cursor this returns CustomCursor, a shape that no check here expects, so a
// missing override fails the comparison.
Qt::CursorShape overrideShape() {
    const QCursor* c = QGuiApplication::overrideCursor();
    return c ? c->shape() : Qt::CustomCursor;
}

} // namespace

TEST(Cursor, HideAndUnhideAreCountedAndRestoreTheCurrentCursor) {
    auto cross = Cursor::standard(Cursor::Standard::Crosshair);
    cross->set();
    EXPECT_EQ(Cursor::current(), cross);
    EXPECT_EQ(overrideShape(), Qt::CrossCursor);
    // Two hides bring the count to 2. The first unhide leaves 1 and the cursor stays blank; the
    // second reaches 0 and the crosshair returns.
    Cursor::hide();
    Cursor::hide();
    EXPECT_EQ(overrideShape(), Qt::BlankCursor);
    Cursor::unhide();
    EXPECT_TRUE(Cursor::isHidden());
    EXPECT_EQ(overrideShape(), Qt::BlankCursor);
    Cursor::unhide();
    EXPECT_FALSE(Cursor::isHidden());
    EXPECT_EQ(overrideShape(), Qt::CrossCursor);
    // The count must stop at 0. If it fell to -1, the next hide would only bring it back to 0 and
    // the cursor would stay visible.
    Cursor::unhide(); // more unhides than hides change nothing
    Cursor::hide();
    EXPECT_TRUE(Cursor::isHidden());
    Cursor::unhide();
    EXPECT_FALSE(Cursor::isHidden());
    // A cursor set while hidden shows once the cursor is unhidden.
    Cursor::hide();
    Cursor::standard(Cursor::Standard::IBeam)->set();
    EXPECT_EQ(overrideShape(), Qt::BlankCursor);
    Cursor::unhide();
    EXPECT_EQ(overrideShape(), Qt::IBeamCursor);
}

TEST(Cursor, StandardCursorsAreSharedAndPicturesKeepTheirHotSpot) {
    // Qt draws a vertical or horizontal resize as one double-headed arrow, so several of our
    // shapes map to the same Qt shape.
    const struct {
        Cursor::Standard shape;
        Qt::CursorShape qt;
    } cases[] = {
        {Cursor::Standard::Arrow, Qt::ArrowCursor},
        {Cursor::Standard::OpenHand, Qt::OpenHandCursor},
        {Cursor::Standard::OperationNotAllowed, Qt::ForbiddenCursor},
        {Cursor::Standard::ResizeUp, Qt::SizeVerCursor},
        {Cursor::Standard::ResizeDown, Qt::SizeVerCursor},
        {Cursor::Standard::ResizeLeftRight, Qt::SizeHorCursor},
        {Cursor::Standard::ResizeRight, Qt::SizeHorCursor},
    };
    for (const auto& c : cases) {
        // Both calls must give the same object, which lets callers compare cursors by pointer.
        EXPECT_EQ(Cursor::standard(c.shape), Cursor::standard(c.shape));
        EXPECT_EQ(Cursor::standard(c.shape)->qcursor().shape(), c.qt);
    }
    // Both look like SizeVerCursor in Qt, yet they stay separate objects, so the Qt shape alone
    // does not tell which one is set.
    EXPECT_NE(Cursor::standard(Cursor::Standard::ResizeUp), Cursor::standard(Cursor::Standard::ResizeDown));

    auto bitmap = Bitmap::create(24, 24);
    ASSERT_NE(bitmap, nullptr);
    auto picture = Cursor::fromBitmap(*bitmap, qelp::Point{3, 4});
    ASSERT_NE(picture, nullptr);
    EXPECT_FALSE(picture->standardShape().has_value());
    const QCursor q = picture->qcursor();
    EXPECT_EQ(q.shape(), Qt::BitmapCursor);
    // The point reaches Qt unchanged, so it counts from the picture's top left corner as Qt's hot
    // spots do, without a flip of y.
    EXPECT_EQ(q.hotSpot(), QPoint(3, 4));
    picture->set();
    EXPECT_EQ(Cursor::current(), picture);
    EXPECT_EQ(overrideShape(), Qt::BitmapCursor);
    // Puts a standard cursor back so that the picture does not stay current for later tests.
    Cursor::standard(Cursor::Standard::Arrow)->set();
}

TEST(Bitmap, PixelsAreCopiedRowByRowAndSizesAreChecked) {
    // 2 x 2 pixels in rows of 12 bytes (4 bytes of padding each).
    const uint8_t pixels[] = {1, 2, 3, 255, 4,  5,  6,  255, 0xEE, 0xEE, 0xEE, 0xEE,
                              7, 8, 9, 255, 10, 11, 12, 255, 0xEE, 0xEE, 0xEE, 0xEE};
    // The copy drops the padding: the second row starts at byte 12 of the source but at byte 8 of
    // the bitmap, since 2 pixels take 8 bytes.
    auto b = Bitmap::fromPixels(pixels, 2, 2, 12);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->bytesPerRow(), 8u);
    const uint8_t expected[] = {1, 2, 3, 255, 4, 5, 6, 255, 7, 8, 9, 255, 10, 11, 12, 255};
    EXPECT_EQ(std::memcmp(b->bitmapData(), expected, sizeof expected), 0);

    EXPECT_EQ(Bitmap::fromPixels(pixels, 2, 2, 7), nullptr); // rows shorter than width * 4
    EXPECT_EQ(Bitmap::fromPixels(nullptr, 2, 2, 8), nullptr);
    EXPECT_EQ(Bitmap::create(0, 5), nullptr);
    EXPECT_EQ(Bitmap::create(-1, 5), nullptr);
    // 65536 x 65536 is 2^32 pixels, a product that wraps to 0 in 32 bits, so the size has to be
    // checked before it is used.
    EXPECT_EQ(Bitmap::create(1 << 16, 1 << 16), nullptr);
    const char junk[] = "not an image";
    EXPECT_EQ(Bitmap::fromData(junk, sizeof junk), nullptr);
}

TEST(Bitmap, BmpFileIsWrittenAtomicallyAndReadsBack) {
    // All six pixels differ, so swapped colour channels or rows read back upside down would show
    // in the comparison. The width of 3 also matters: BMP rows are padded to multiples of 4 bytes,
    // and 3 pixels at 24 bits take only 9.
    const uint8_t pixels[] = {255, 0,  0,  255, 0,  255, 0,  255, 0,  0,  255, 255,
                              10,  20, 30, 255, 40, 50,  60, 255, 70, 80, 90,  255};
    auto b = Bitmap::fromPixels(pixels, 3, 2, 12);
    ASSERT_NE(b, nullptr);
    char dir[] = "/tmp/qelp-bmp-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/out.bmp";
    ASSERT_TRUE(b->writeBMP(path));
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(file.size(), 2u);
    EXPECT_EQ(file[0], 'B');
    EXPECT_EQ(file[1], 'M');
    auto back = Bitmap::fromData(file.data(), file.size());
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(back->width(), 3);
    ASSERT_EQ(back->height(), 2);
    EXPECT_EQ(std::memcmp(back->bitmapData(), pixels, sizeof pixels), 0);
    EXPECT_FALSE(b->writeBMP(std::string(dir) + "/missing/out.bmp"));
    // rmdir removes only an empty directory, so the file has to go first.
    unlink(path.c_str());
    rmdir(dir);
}

TEST(Image, RepresentationsAreAddedAndRemovedByIdentity) {
    qelp::Image image(qelp::Size{24, 24});
    image.setCacheMode(qelp::Image::kCacheNever);
    // The two bitmaps have the same size and were filled alike, so removing the right one depends
    // on the pointer and not on the content.
    auto first = Bitmap::create(24, 24);
    auto second = Bitmap::create(24, 24);
    image.addRepresentation(first);
    image.addRepresentation(second);
    // A null representation is ignored; the count below stays at 2.
    image.addRepresentation(nullptr);
    ASSERT_EQ(image.representations().size(), 2u);
    image.removeRepresentation(first);
    ASSERT_EQ(image.representations().size(), 1u);
    EXPECT_EQ(image.representations()[0], second);
    EXPECT_EQ(image.cacheMode(), qelp::Image::kCacheNever);
}
