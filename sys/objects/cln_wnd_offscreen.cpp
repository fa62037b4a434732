// The off-screen image of a remote window: records drawn into it on the off-draw queue, their
// rectangles invalidated from the invalidate queue.
//
// The image is kept in layout 5 (RGBA, premultiplied, top row first) in the remote window's
// coordinates: a record's rectangle has its origin at the window's top left, y down, and its
// decoded rows land top row first, whatever row order its pixel format carries.

#include <algorithm>
#include <cstring>
#include <new>

#include "framework/qel_core.h"
#include "platform/base/dispatch.h"
#include "sys/objects/cln_wnd.h"
#include "sys/util/qel_image_record.h"

namespace {

constexpr int32_t kInvalidateMargin = 2;

// Opaque although the fill colours carry alpha 0: premultiplied, an alpha of 0 would turn the
// grey into transparent black and records drawn over it would not cover it. The first pixel is
// copied over the rest in doubling blocks (an image of the window's size can be 256 MiB).
void FillOpaque(std::vector<uint8_t>& pixels, uint8_t grey) {
    const size_t whole = pixels.size() / 4 * 4;
    if (whole == 0) return;
    const uint8_t pixel[4] = {grey, grey, grey, 255};
    uint8_t* const data = pixels.data();
    std::memcpy(data, pixel, sizeof pixel);
    for (size_t done = sizeof pixel; done < whole;) {
        const size_t n = std::min(done, whole - done);
        std::memcpy(data + done, data, n);
        done += n;
    }
}

// Premultiplied source over destination, one row of `count` pixels. Screen updates are nearly
// always opaque: such a row is copied whole.
void BlendRow(const uint8_t* src, uint8_t* dst, int32_t count) {
    // Two pixels a word: the alpha bytes are bits 24-31 and 56-63.
    uint64_t all = ~uint64_t(0);
    int32_t x = 0;
    for (; x + 2 <= count; x += 2) {
        uint64_t pair;
        memcpy(&pair, src + size_t(x) * 4, 8);
        all &= pair;
    }
    uint8_t alpha = uint8_t(all >> 24) & uint8_t(all >> 56);
    if (x < count) alpha &= src[size_t(x) * 4 + 3];
    if (alpha == 255) {
        memcpy(dst, src, size_t(count) * 4);
        return;
    }
    for (x = 0; x < count; ++x, src += 4, dst += 4) {
        const uint32_t a = src[3];
        if (a == 255) {
            memcpy(dst, src, 4);
            continue;
        }
        const uint32_t keep = 255 - a;
        for (int c = 0; c < 4; ++c)
            dst[c] = uint8_t(std::min<uint32_t>(255, src[c] + (dst[c] * keep + 127) / 255));
    }
}

void Warn(const char* format, int a, int b, const char* text) {
    QELCoreLogFn()(35, QEL_LOG_WARNING, 0, format, a, b, text);
}

} // namespace

bool QELClnWnd::EnsureOffscreen(int32_t width, int32_t height) {
    Offscreen& img = m_offscreen;
    const bool rebuild = m_rebuild.exchange(false);
    if (!rebuild && !img.pixels.empty() && img.width == width && img.height == height) return true;
    const size_t bytes = ImageByteSize(uint32_t(std::max(width, 0)), height, 32);
    if (!bytes) {
        Warn("Window image of %d x %d refused%s", width, height, "");
        return false;
    }
    Offscreen next;
    try {
        next.pixels.resize(bytes);
    } catch (const std::bad_alloc&) {
        Warn("No memory for a window image of %d x %d%s", width, height, "");
        return false;
    }
    next.width = width;
    next.height = height;
    if (!img.pixels.empty()) {
        // The old picture stays, stretched to the new size, until records replace it.
        for (int32_t y = 0; y < height; ++y) {
            const uint8_t* srow =
                img.pixels.data() + size_t(int64_t(y) * img.height / height) * img.width * 4;
            uint32_t* drow = reinterpret_cast<uint32_t*>(next.pixels.data() + size_t(y) * width * 4);
            for (int32_t x = 0; x < width; ++x)
                memcpy(drow + x, srow + size_t(int64_t(x) * img.width / width) * 4, 4);
        }
    } else {
        const bool black = IsDesktopWindow() || IsFlag800Window(false) || IsFlag20Window(true);
        FillOpaque(next.pixels, black ? 0 : 184);
    }
    {
        std::lock_guard<std::mutex> guard(m_offscreenLock);
        img = std::move(next);
    }
    if (auto local = Local()) local->ImageReplaced();
    return true;
}

bool QELClnWnd::DrawRecord(const uint8_t* record, size_t length, RECT* drawn) {
    QELImageRecordHeader h{};
    if (!ReadImageRecordHeader(record, length, &h)) {
        Warn("Image record of window %d dropped: %d bytes%s", WindowId(), int(length), "");
        return false;
    }
    if (h.raw_size == 0) return false;
    int32_t width, height;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        width = m_bounds.right - m_bounds.left;
        height = m_bounds.bottom - m_bounds.top;
    }
    // The record is checked and decoded before the off-screen image is made for it: that image
    // is the window's size (up to 256 MiB), which a record that is then refused must not cost.
    // Formats and compressions of no use to us are passed over without a word.
    if (h.format < kQELImageRGBABottomUp || h.format > kQELImagePlanar444 ||
        h.compression > kQELCompressionZlib)
        return false;
    const QELRecordStatus checked = CheckImageRecord(record, length, &h);
    if (checked != QELRecordStatus::ok) {
        Warn("Image record of window %d dropped (format %d): %s", WindowId(), h.format,
             QELRecordStatusText(checked));
        return false;
    }
    // Sizing the decode by the window, not by the record, bounds what a record can make us
    // allocate; records lying about the window's size are refused.
    if (h.left < 0 || h.top < 0 || h.right > width || h.bottom > height) {
        Warn("Image record of window %d dropped: it does not fit %d pixels%s", WindowId(), width, "");
        return false;
    }
    const int32_t w = h.right - h.left, rows = h.bottom - h.top;
    try {
        m_decoded.resize(size_t(w) * rows * 4);
    } catch (const std::bad_alloc&) {
        Warn("No memory for an image record of %d x %d%s", w, rows, "");
        return false;
    }
    QELImageDesc desc{m_decoded.data(), w, rows, 32, kQELLayoutRGBATopDown};
    bool opaque = false;
    const QELRecordStatus decoded = DecodeImageRecord(record, length, &desc, &opaque);
    *drawn = {h.left, h.top, h.right, h.bottom};
    if (decoded != QELRecordStatus::ok) {
        Warn("Image record of window %d not drawn (format %d): %s", WindowId(), h.format,
             QELRecordStatusText(decoded));
        return true; // its rectangle is still invalidated
    }
    // Only a record that decoded makes (or resizes) the window's image.
    if (!EnsureOffscreen(width, height)) return false;
    // An opaque record of the whole window replaces the picture: its buffer becomes the image
    // and the old one the next record's scratch.
    std::lock_guard<std::mutex> guard(m_offscreenLock);
    if (h.left == 0 && h.top == 0 && w == m_offscreen.width && rows == m_offscreen.height && opaque) {
        m_decoded.swap(m_offscreen.pixels);
        return true;
    }
    for (int32_t y = 0; y < rows; ++y)
        BlendRow(m_decoded.data() + size_t(y) * w * 4,
                 m_offscreen.pixels.data() + (size_t(h.top + y) * m_offscreen.width + h.left) * 4, w);
    return true;
}

bool QELClnWnd::QueueImageRecord(const uint8_t* record, size_t length) {
    if (!record) return false;
    bool used = false;
    RECT drawn{};
    m_offDrawQueue->sync([&] { used = DrawRecord(record, length, &drawn); });
    if (used) m_invalidateQueue->async([this, drawn] { InvalidateDrawn(drawn); });
    return used;
}

namespace {

RECT Intersection(const RECT& a, const RECT& b) {
    return {std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
            std::min(a.bottom, b.bottom)};
}

bool IsEmpty(const RECT& r) {
    return !(r.left < r.right && r.top < r.bottom);
}

RECT Grown(const RECT& r, int32_t by) {
    return {r.left - by, r.top - by, r.right + by, r.bottom + by};
}

} // namespace

void QELClnWnd::InvalidateDrawn(RECT r) {
    const auto local = Local();
    if (!local) return;
    RECT image, client, target;
    QELTransform t;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        image = {0, 0, m_bounds.right - m_bounds.left, m_bounds.bottom - m_bounds.top};
        client = m_clientRect;
        target = m_targetFrame;
        t = m_transform;
    }
    // The changed pixels, in the remote window's own pixels.
    const RECT changed = Intersection(Grown(r, kInvalidateMargin), image);
    if (!IsEmpty(changed)) local->ImageChanged(changed);

    // Where they are shown: scaled as the window is, less the scrolled-away part. The transform's
    // offsets place the window on the screen; the rectangle is relative to the window already.
    POINT p[2] = {{r.left, r.top}, {r.right, r.bottom}};
    TransformPoints(&t, p, 2, kQELTransformScaleX | kQELTransformScaleY);
    const int32_t sx = m_scrollPos[0].load(), sy = m_scrollPos[1].load();
    RECT shown{p[0].x - sx, p[0].y - sy, p[1].x - sx, p[1].y - sy};
    // Without the layer's word on the client area the target frame's size stands for it.
    if (IsEmpty(client)) client = {0, 0, target.right - target.left, target.bottom - target.top};
    client.left = client.top = 0;
    shown = Intersection(Grown(shown, kInvalidateMargin), client);
    if (!IsEmpty(shown)) local->InvalidateRect(shown);
}

void QELClnWnd::InvalidateClient(const RECT* rect) {
    auto local = Local();
    if (!local || !local->IsVisible()) return;
    RECT r, image;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        image = {0, 0, m_bounds.right - m_bounds.left, m_bounds.bottom - m_bounds.top};
        r = {0, 0, m_clientRect.right - m_clientRect.left, m_clientRect.bottom - m_clientRect.top};
        if (IsEmpty(r))
            r = {0, 0, m_targetFrame.right - m_targetFrame.left, m_targetFrame.bottom - m_targetFrame.top};
    }
    if (rect) r = *rect;
    // A view with its own copy of the image shows the current pixels again.
    if (!IsEmpty(image)) local->ImageChanged(image);
    if (!IsEmpty(r)) local->InvalidateRect(r);
}

void QELClnWnd::InvalidateScreen() {
    // Nothing adds to the pending rectangles: emptying them is a barrier on the update queue.
    m_updateQueue->async([] {});
    InvalidateClient(nullptr);
}

bool QELClnWnd::TakeColor(uint32_t color) {
    bool any = false;
    m_offDrawQueue->sync([&] {
        std::lock_guard<std::mutex> guard(m_offscreenLock);
        Offscreen& img = m_offscreen;
        any = !img.pixels.empty();
        for (size_t i = 0; i + 3 < img.pixels.size(); i += 4) {
            img.pixels[i] = uint8_t(color);
            img.pixels[i + 1] = uint8_t(color >> 8);
            img.pixels[i + 2] = uint8_t(color >> 16);
            img.pixels[i + 3] = 255; // opaque, as the fill colours are
        }
    });
    return any;
}

bool QELClnWnd::CopyOffscreen(std::vector<uint8_t>* pixels, int32_t* width, int32_t* height) {
    std::lock_guard<std::mutex> guard(m_offscreenLock);
    *pixels = m_offscreen.pixels;
    *width = m_offscreen.width;
    *height = m_offscreen.height;
    return !m_offscreen.pixels.empty();
}

bool QELClnWnd::OffscreenSize(int32_t* width, int32_t* height) {
    std::lock_guard<std::mutex> guard(m_offscreenLock);
    *width = m_offscreen.width;
    *height = m_offscreen.height;
    return !m_offscreen.pixels.empty() && *width > 0 && *height > 0;
}

bool QELClnWnd::CopyOffscreenRects(uint8_t* dst, int32_t width, int32_t height, size_t stride,
                                   const RECT* rects, size_t count) {
    if (!dst || width <= 0 || height <= 0 || stride < size_t(width) * 4) return false;
    // Under the image's lock rather than on the off-draw queue: a small copy for the main thread
    // must not wait for another thread to be scheduled.
    std::lock_guard<std::mutex> guard(m_offscreenLock);
    const Offscreen& img = m_offscreen;
    if (img.pixels.empty() || img.width != width || img.height != height) return false;
    const RECT whole{0, 0, width, height};
    const size_t n = rects && count ? count : 1;
    for (size_t i = 0; i < n; ++i) {
        const RECT r = Intersection(rects && count ? rects[i] : whole, whole);
        if (IsEmpty(r)) continue;
        const size_t bytes = size_t(r.right - r.left) * 4;
        for (int32_t y = r.top; y < r.bottom; ++y)
            memcpy(dst + size_t(y) * stride + size_t(r.left) * 4,
                   img.pixels.data() + (size_t(y) * size_t(width) + size_t(r.left)) * 4, bytes);
    }
    return true;
}
