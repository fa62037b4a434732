/*
 * Makes bitmaps from a size, raw pixels or encoded image data, and writes them out as BMP. The
 * factory functions all deliver the one pixel format kFormat, which the layout promised to callers
 * rests on. fromPixels builds on create, and writeBMP on bmpData; failures come back as null, an
 * empty optional or false. An Image only shares its bitmaps, so they can outlive it.
 */
#include "platform/gui/image.h"

#include <QBuffer>
#include <QSaveFile>

#include <algorithm>
#include <cstring>
#include <limits>

namespace qelp {

namespace {

constexpr QImage::Format kFormat = QImage::Format_RGBA8888_Premultiplied;

// The first bound keeps a row's bytes within int, and the 64-bit product then cannot overflow. A
// square of 23170 passes with 2147395600 bytes; 23171 is too large.
bool validSize(int width, int height) {
    // Rows and the whole must fit the int sizes that QImage uses.
    return width > 0 && height > 0 && width <= std::numeric_limits<int>::max() / 4 &&
           static_cast<int64_t>(width) * 4 * height <= std::numeric_limits<int>::max();
}

} // namespace

// Stores the image as it is, without converting it to kFormat.
Bitmap::Bitmap(QImage image) : m_image(std::move(image)) {}

std::shared_ptr<Bitmap> Bitmap::create(int width, int height) {
    if (!validSize(width, height)) {
        return nullptr;
    }
    QImage image(width, height, kFormat);
    if (image.isNull()) {
        return nullptr;
    }
    // A new QImage has uninitialised memory; zeros make it fully transparent.
    image.fill(0);
    return std::make_shared<Bitmap>(std::move(image));
}

std::shared_ptr<Bitmap> Bitmap::fromPixels(const void* pixels, int width, int height, size_t bytesPerRow) {
    if (!pixels || !validSize(width, height) || bytesPerRow < static_cast<size_t>(width) * 4) {
        return nullptr;
    }
    auto bitmap = create(width, height);
    if (!bitmap) {
        return nullptr;
    }
    const auto* src = static_cast<const std::uint8_t*>(pixels);
    // Rows are copied one by one because the source may have padding. With a width of 10 and a
    // stride of 64, 40 bytes are copied and 24 skipped; the last row needs only its 40 bytes.
    for (int y = 0; y < height; ++y) {
        std::memcpy(bitmap->m_image.scanLine(y), src + static_cast<size_t>(y) * bytesPerRow,
                    static_cast<size_t>(width) * 4);
    }
    return bitmap;
}

std::shared_ptr<Bitmap> Bitmap::fromData(const void* data, size_t size) {
    // The size is passed to Qt as an int, so larger data is refused before the cast.
    if (!data || size == 0 || size > static_cast<size_t>(std::numeric_limits<int>::max())) {
        return nullptr;
    }
    QImage image;
    if (!image.loadFromData(static_cast<const uchar*>(data), static_cast<int>(size)) || image.isNull()) {
        return nullptr;
    }
    return std::make_shared<Bitmap>(image.convertToFormat(kFormat));
}

std::optional<std::vector<std::uint8_t>> Bitmap::bmpData() const {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!m_image.save(&buffer, "BMP")) {
        return std::nullopt;
    }
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

bool Bitmap::writeBMP(const std::string& path) const {
    // Encoded before the file is opened, so a failure here leaves the path untouched.
    auto bytes = bmpData();
    if (!bytes) {
        return false;
    }
    QSaveFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::WriteOnly)) {
        return false;
    }
    if (file.write(reinterpret_cast<const char*>(bytes->data()), static_cast<qint64>(bytes->size())) !=
        static_cast<qint64>(bytes->size())) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

// Null is ignored, but a bitmap added twice is listed twice.
void Image::addRepresentation(std::shared_ptr<Bitmap> bitmap) {
    if (bitmap) {
        m_representations.push_back(std::move(bitmap));
    }
}

// Compares pointers, not pixels: a copy with equal contents stays.
void Image::removeRepresentation(const std::shared_ptr<Bitmap>& bitmap) {
    m_representations.erase(std::remove(m_representations.begin(), m_representations.end(), bitmap),
                            m_representations.end());
}

} // namespace qelp
