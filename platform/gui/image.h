#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QImage>

#include "platform/base/api.h"
#include "platform/base/geometry.h"

namespace qelp {

// A bitmap of 8-bit R, G, B, A samples with premultiplied alpha, top row first, rows of
// width * 4 bytes. Backed by a QImage, so it may be made and filled on any thread.
class QEL_PLATFORM_API Bitmap {
public:
    // A bitmap of zeros; null when the size is not positive or too large.
    static std::shared_ptr<Bitmap> create(int width, int height);
    // A copy of pixels in the bitmap's own layout, rows bytesPerRow apart (at least width * 4);
    // null for a bad size, a short row stride or no pixels.
    static std::shared_ptr<Bitmap> fromPixels(const void* pixels, int width, int height, size_t bytesPerRow);
    // Decodes image file data (BMP, PNG and the other formats Qt reads); null when it cannot.
    static std::shared_ptr<Bitmap> fromData(const void* data, size_t size);

    explicit Bitmap(QImage image);

    int width() const { return m_image.width(); }
    int height() const { return m_image.height(); }
    size_t bytesPerRow() const { return static_cast<size_t>(m_image.bytesPerLine()); }
    std::uint8_t* bitmapData() { return m_image.bits(); }
    const std::uint8_t* bitmapData() const { return m_image.constBits(); }

    // The bitmap as a BMP file.
    std::optional<std::vector<std::uint8_t>> bmpData() const;
    // Writes the BMP file atomically (a temporary file renamed over the path); false on failure.
    bool writeBMP(const std::string& path) const;

    const QImage& qimage() const { return m_image; }

private:
    QImage m_image;
};

// An image: a size in points and the bitmaps that represent it.
class QEL_PLATFORM_API Image {
public:
    enum CacheMode { kCacheDefault = 0, kCacheAlways = 1, kCacheBySize = 2, kCacheNever = 3 };

    explicit Image(const Size& size) : m_size(size) {}

    Size size() const { return m_size; }
    void setSize(const Size& size) { m_size = size; }
    CacheMode cacheMode() const { return m_cacheMode; }
    void setCacheMode(CacheMode mode) { m_cacheMode = mode; }

    const std::vector<std::shared_ptr<Bitmap>>& representations() const { return m_representations; }
    void addRepresentation(std::shared_ptr<Bitmap> bitmap);
    void removeRepresentation(const std::shared_ptr<Bitmap>& bitmap);

private:
    Size m_size;
    CacheMode m_cacheMode = kCacheDefault;
    std::vector<std::shared_ptr<Bitmap>> m_representations;
};

} // namespace qelp
