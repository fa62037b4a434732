#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/gui/cursor.h"
#include "platform/gui/image.h"
#include "sys/util/qel_image.h"

// Platform bitmaps, images and cursors from image records, cursor records and image descriptors.
// Every function takes the record's length; a record that fails its checks gives null (or, for
// cursors, the fallback cursor). Any thread may make bitmaps, images and cursors.

using QELBitmapRef = std::shared_ptr<qelp::Bitmap>;
using QELImageRef = std::shared_ptr<qelp::Image>;
using QELCursorRef = std::shared_ptr<qelp::Cursor>;

// The record decoded into a bitmap of its width and height (R, G, B, A premultiplied, top row
// first); null for a record that fails its checks.
QELBitmapRef BitmapRepFromImageRecord(const uint8_t* record, size_t length);
QELImageRef ImageFromImageRecord(const uint8_t* record, size_t length);

// A bitmap with a copy of the descriptor's pixels (converted to the bitmap's layout); null for a
// missing descriptor or one not of 32 bits per pixel. A descriptor without pixels gives a
// transparent bitmap of its size.
QELBitmapRef BitmapRepFromImageDesc(const QELImageDesc* desc);
// An image whose only representation is BitmapRepFromImageDesc of the descriptor.
QELImageRef ImageFromBits(const QELImageDesc* desc);
// An empty image of the size that is never cached.
QELImageRef NewImageWithSize(float width, float height);
// The image's first bitmap; without one and with `create`, a transparent bitmap of the image's
// size, which is also added to the image.
QELBitmapRef GetBestBitmapRep(const QELImageRef& image, bool create);

bool WriteImageToBMPFile(const QELImageRef& image, const char* path);
bool WriteImageToBMPFile(const QELBitmapRef& bitmap, const char* path);

// A cursor from a cursor record; never null: a record that fails its checks gives the arrow of
// built-in record 1, then the standard arrow, then the current cursor.
QELCursorRef CreateCursorFromBitmap(const uint8_t* record, size_t length);

constexpr int kQELSystemCursorCount = 22;
// Fills the 22 entries of the process-wide system cursor table, made once on first use.
void GetSystemCursorTable(QELCursorRef table[kQELSystemCursorCount]);
