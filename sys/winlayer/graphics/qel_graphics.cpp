/*
 * Turns image records, cursor records and pixel descriptors into bitmaps, and wraps those as
 * images or cursors. Records are decoded straight into a bitmap that BitmapAllocator makes on the
 * decoder's request; descriptors are converted or copied into a new one. A failure travels up as
 * null through the bitmap and image functions, while CreateCursorFromBitmap replaces it with a
 * fallback. The system cursor table is built from the same cursor function and the standard
 * cursors.
 */
#include "sys/winlayer/graphics/qel_graphics.h"

#include <cstring>
#include <mutex>

#include "sys/util/qel_image_record.h"

namespace {

// A bitmap's pixels as an image descriptor of the platform layout (rows of width x 4 bytes).
bool BitmapDesc(qelp::Bitmap& bitmap, QELImageDesc* desc) {
    // The descriptor is given no row length, so only a bitmap without padding between rows can be
    // described: a width of 10 needs exactly 40 bytes a row.
    if (bitmap.bytesPerRow() != size_t(bitmap.width()) * 4) return false;
    *desc = QELImageDesc{bitmap.bitmapData(), bitmap.width(), bitmap.height(), 32, kQELLayoutRGBATopDown};
    return true;
}

QELImageRef ImageHolding(QELBitmapRef bitmap) {
    // Null passes through, so a failed decode gives no image rather than an empty one.
    if (!bitmap) return nullptr;
    // The size is read here because the next line moves the bitmap away.
    QELImageRef image = NewImageWithSize(float(bitmap->width()), float(bitmap->height()));
    image->addRepresentation(std::move(bitmap));
    return image;
}

// Makes the bitmap that a record is decoded into, once the record has shown that it can fill it.
struct BitmapAllocator {
    QELBitmapRef bitmap;
    QELAllocateDestination allocate() {
        // The callback holds a pointer to this object, which must stay in place until the decoder
        // returns.
        return [this](int32_t width, int32_t height, QELImageDesc* desc) {
            bitmap = qelp::Bitmap::create(width, height);
            return bitmap && BitmapDesc(*bitmap, desc);
        };
    }
};

} // namespace

QELBitmapRef BitmapRepFromImageRecord(const uint8_t* record, size_t length) {
    BitmapAllocator out;
    // The status decides, not the pointer: the bitmap may already exist when decoding fails, and
    // is then discarded.
    return DecodeImageRecord(record, length, out.allocate()) == QELRecordStatus::ok ? out.bitmap : nullptr;
}

QELImageRef ImageFromImageRecord(const uint8_t* record, size_t length) {
    return ImageHolding(BitmapRepFromImageRecord(record, length));
}

QELBitmapRef BitmapRepFromImageDesc(const QELImageDesc* desc) {
    // Refused before a bitmap is made; the plain copy below also relies on source and destination
    // both having 32 bits per pixel.
    if (!desc || desc->bits != 32) return nullptr;
    QELBitmapRef bitmap = qelp::Bitmap::create(desc->width, desc->height);
    QELImageDesc out;
    if (!bitmap || !BitmapDesc(*bitmap, &out)) return nullptr;
    if (!desc->pixels) return bitmap; // nothing to copy: a transparent bitmap
    // When the conversion reports false the bytes are copied unchanged; source and destination
    // have the same width and height.
    if (!ConvertImageLayout(desc, &out)) std::memcpy(out.pixels, desc->pixels, ImageDescByteSize(desc));
    return bitmap;
}

QELImageRef ImageFromBits(const QELImageDesc* desc) {
    return ImageHolding(BitmapRepFromImageDesc(desc));
}

QELImageRef NewImageWithSize(float width, float height) {
    auto image = std::make_shared<qelp::Image>(qelp::Size{width, height});
    image->setCacheMode(qelp::Image::kCacheNever);
    return image;
}

QELBitmapRef GetBestBitmapRep(const QELImageRef& image, bool create) {
    if (!image) return nullptr;
    // Null entries among the representations are passed over.
    for (const QELBitmapRef& b : image->representations())
        if (b) return b;
    if (!create) return nullptr;
    // The cast drops fractions, so an image 10.7 wide gets a bitmap 10 wide.
    QELBitmapRef bitmap = qelp::Bitmap::create(int(image->size().width), int(image->size().height));
    // Kept in the image so that later drawing and later calls can share this bitmap instead of
    // each getting a new one.
    if (bitmap) image->addRepresentation(bitmap);
    return bitmap;
}

bool WriteImageToBMPFile(const QELBitmapRef& bitmap, const char* path) {
    return bitmap && path && bitmap->writeBMP(path);
}

bool WriteImageToBMPFile(const QELImageRef& image, const char* path) {
    // With create false, writing never adds a bitmap to the image; an image without one gives
    // false.
    return WriteImageToBMPFile(GetBestBitmapRep(image, false), path);
}

QELCursorRef CreateCursorFromBitmap(const uint8_t* record, size_t length) {
    // Zeroed at the start; the hot spot is used only once decoding has succeeded and a bitmap
    // exists.
    QELCursorRecordHeader c{};
    BitmapAllocator out;
    QELBitmapRef bitmap =
        DecodeCursorRecord(record, length, out.allocate(), &c) == QELRecordStatus::ok ? out.bitmap : nullptr;
    QELCursorRef cursor =
        bitmap ? qelp::Cursor::fromBitmap(*bitmap, qelp::Point{float(c.hot_x), float(c.hot_y)}) : nullptr;
    if (cursor) return cursor;
    // Falls back by calling this function again with built-in record 1. The test keeps a failure
    // of that record from starting the same call over; it goes on to the standard arrow instead.
    if (!IsBuiltinCursorRecord(1, record))
        cursor = CreateCursorFromBitmap(BuiltinCursorRecord(1), BuiltinCursorRecordSize(1));
    if (!cursor) cursor = qelp::Cursor::standard(qelp::Cursor::Standard::Arrow);
    return cursor ? cursor : qelp::Cursor::current();
}

void GetSystemCursorTable(QELCursorRef table[kQELSystemCursorCount]) {
    using S = qelp::Cursor::Standard;
    // Written only inside call_once and merely copied afterwards, so callers on several threads
    // need no further lock. The table keeps its own reference to each cursor for the life of the
    // process.
    static QELCursorRef entries[kQELSystemCursorCount];
    static std::once_flag once;
    std::call_once(once, [] {
        // Each call decodes the record afresh, which is what makes entries with the same id
        // separate objects.
        auto builtin = [](uint32_t id) {
            return CreateCursorFromBitmap(BuiltinCursorRecord(id), BuiltinCursorRecordSize(id));
        };
        auto standard = [](S s) { return qelp::Cursor::standard(s); };
        // Entries 0, 15 and 16 are three cursors of their own with the same picture.
        entries[0] = builtin(1);
        entries[1] = standard(S::Arrow);
        entries[2] = standard(S::Crosshair);
        entries[3] = standard(S::OpenHand);
        entries[4] = standard(S::Arrow);
        entries[5] = standard(S::IBeam);
        entries[6] = standard(S::Arrow);
        entries[7] = standard(S::OperationNotAllowed);
        entries[8] = standard(S::Arrow);
        entries[9] = standard(S::Arrow);
        entries[10] = standard(S::Arrow);
        entries[11] = standard(S::ResizeUpDown);
        entries[12] = standard(S::Arrow);
        entries[13] = standard(S::ResizeLeftRight);
        entries[14] = standard(S::ResizeUp);
        entries[15] = builtin(1);
        entries[16] = builtin(1);
        entries[17] = builtin(2);
        entries[18] = standard(S::ResizeUp);
        entries[19] = standard(S::ResizeDown);
        entries[20] = standard(S::ResizeLeft);
        entries[21] = standard(S::ResizeRight);
    });
    // A null table still builds the entries and copies nothing. Otherwise the caller must provide
    // room for all 22, and receives shared references to the same cursors, not copies of them.
    if (table)
        for (int i = 0; i < kQELSystemCursorCount; ++i)
            table[i] = entries[i];
}
