/*
 * Draws off-screen pictures with cairo and hands their pixels to the bitmap encoder.
 * RdpImage::Load takes decoded PNG bytes from a process-wide map and wraps them in a surface of
 * its own, which RdpCanvas::Image then paints. A canvas works between Init and Free, and its
 * drawing calls flip y against m_height; Fill and the text calls go through Usable, which replaces
 * a failed context. Freed surfaces can wait in a second process-wide store for the next Init of
 * the same size. These two stores have mutexes; a canvas or image itself has none.
 */
#include "net/rdp/rdp_canvas.h"

#include <cairo.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "framework/qel_core.h"
#include "net/rdp/rdp_text.h"

// name must not be null here; Load refuses that before it calls, and takes an empty result as a
// failed load.
std::string RdpResourcePath(const char* name) {
    char dir[1024];
    std::string path = QELBundleFolder("QEL_LIBRARY_RES", "Resources", dir, sizeof(dir) - 1)
                           ? std::string(dir) + "/" + name
                           : name;
    return path.size() > 1023 ? std::string() : path;
}

namespace {

// A decoded PNG as cairo stores it.
struct DecodedImage {
    std::vector<unsigned char> pixels;
    cairo_format_t format = CAIRO_FORMAT_ARGB32;
    int width = 0, height = 0, stride = 0;
};

// Returns null when the file cannot be decoded. cairo reports that through a surface in an error
// state rather than a null one, so the surface is destroyed on both paths.
std::shared_ptr<const DecodedImage> Decode(const std::string& path) {
    cairo_surface_t* s = cairo_image_surface_create_from_png(path.c_str());
    std::shared_ptr<DecodedImage> d;
    if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS) {
        cairo_surface_flush(s);
        d = std::make_shared<DecodedImage>();
        d->format = cairo_image_surface_get_format(s);
        d->width = cairo_image_surface_get_width(s);
        d->height = cairo_image_surface_get_height(s);
        d->stride = cairo_image_surface_get_stride(s);
        const unsigned char* data = cairo_image_surface_get_data(s);
        if (data)
            d->pixels.assign(data, data + size_t(d->stride) * size_t(d->height));
        else
            d.reset();
    }
    cairo_surface_destroy(s);
    return d;
}

// The files decoded so far, by path. A failed decode is not kept, so a file that appears later
// is read then. Decoding under the lock keeps concurrent first loads from reading a file twice.
std::shared_ptr<const DecodedImage> Shared(const std::string& path) {
    static std::mutex lock;
    static std::map<std::string, std::shared_ptr<const DecodedImage>> decoded;
    std::lock_guard<std::mutex> hold(lock);
    auto it = decoded.find(path);
    if (it != decoded.end()) return it->second;
    std::shared_ptr<const DecodedImage> d = Decode(path);
    if (d && decoded.size() < RdpImage::kMaxShared) decoded.emplace(path, d);
    return d;
}

} // namespace

// The surface goes first: it points into the bytes of m_pixels, which is released only after this
// body.
RdpImage::~RdpImage() {
    if (m_surface) cairo_surface_destroy(m_surface);
}

bool RdpImage::Load(const char* name) {
    // Cleared first, so a failed load leaves the image unloaded instead of showing the old one.
    if (m_surface) cairo_surface_destroy(m_surface);
    m_surface = nullptr;
    m_pixels.reset();
    m_width = m_height = 0;
    if (!name || !*name) return false;
    std::string path = RdpResourcePath(name);
    if (path.empty()) return false;
    std::shared_ptr<const DecodedImage> d = Shared(path);
    if (!d) return false;
    // A surface of this image's own over the shared bytes: cairo reads a source surface's pixels
    // and writes none, while its reference counts are not meant to be shared across threads.
    cairo_surface_t* s = cairo_image_surface_create_for_data(const_cast<unsigned char*>(d->pixels.data()),
                                                             d->format, d->width, d->height, d->stride);
    if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(s);
        return false;
    }
    m_surface = s;
    m_pixels = d;
    m_width = d->width;
    m_height = d->height;
    return true;
}

namespace {

// The surfaces that freed canvases left while they are kept, each with a reference of its own.
struct KeptSurfaces {
    std::mutex lock;
    std::atomic<bool> on{false};
    std::vector<cairo_surface_t*> surfaces;

    // Never deleted, so canvases destroyed at process exit can still reach the lock and the list.
    static KeptSurfaces& Get() {
        static KeptSurfaces* kept = new KeptSurfaces;
        return *kept;
    }
    cairo_surface_t* Take(int width, int height) {
        if (!on.load()) return nullptr;
        std::lock_guard<std::mutex> hold(lock);
        for (auto it = surfaces.begin(); it != surfaces.end(); ++it) {
            cairo_surface_t* s = *it;
            if (cairo_image_surface_get_width(s) == width && cairo_image_surface_get_height(s) == height) {
                surfaces.erase(it);
                return s;
            }
        }
        return nullptr;
    }
    // False when the surface is not kept: the caller releases it.
    bool Keep(cairo_surface_t* s) {
        if (!on.load() || cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) return false;
        std::lock_guard<std::mutex> hold(lock);
        // Tested again under the lock: KeepFreedPixels may have turned keeping off and emptied the
        // list since the first test, and a surface added then would be left behind.
        if (!on.load() || surfaces.size() >= RdpCanvas::kMaxKept) return false;
        surfaces.push_back(s);
        return true;
    }
};

} // namespace

void RdpCanvas::KeepFreedPixels(bool keep) {
    KeptSurfaces& kept = KeptSurfaces::Get();
    std::vector<cairo_surface_t*> released;
    {
        std::lock_guard<std::mutex> hold(kept.lock);
        kept.on.store(keep);
        if (!keep) released.swap(kept.surfaces);
    }
    // Destroyed after the lock is released, so other canvases do not wait for it.
    for (cairo_surface_t* s : released)
        cairo_surface_destroy(s);
}

RdpCanvas::~RdpCanvas() {
    Free();
}

bool RdpCanvas::Init(int width, int height) {
    // May put the old surface in the kept list, from where Take can return it at once if the size
    // is the same.
    Free();
    if (width <= 0 || height <= 0 || width > 8192 || height > 8192) return false;
    m_surface = KeptSurfaces::Get().Take(width, height);
    if (!m_surface) m_surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    if (cairo_surface_status(m_surface) != CAIRO_STATUS_SUCCESS) {
        Free();
        return false;
    }
    m_cr = cairo_create(m_surface);
    if (cairo_status(m_cr) != CAIRO_STATUS_SUCCESS) {
        Free();
        return false;
    }
    m_width = width;
    m_height = height;
    cairo_select_font_face(m_cr, "Helvetica", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    // Needs m_height, which is set just above. A kept surface still shows the previous picture, so
    // this also wipes it.
    Fill(0, 0, width, height, 1, 1, 1);
    return true;
}

void RdpCanvas::Free() {
    if (m_cr) cairo_destroy(m_cr);
    if (m_surface && !KeptSurfaces::Get().Keep(m_surface)) cairo_surface_destroy(m_surface);
    m_cr = nullptr;
    m_surface = nullptr;
    m_width = m_height = m_saved = 0;
}

void RdpCanvas::Fill(double x, double y, double w, double h, double r, double g, double b) {
    if (!Usable()) return;
    cairo_set_source_rgb(m_cr, r, g, b);
    // cairo counts y from the top: at height 600 a box with y = 10 and h = 20 gets its top edge at
    // 600 - 10 - 20 = 570.
    cairo_rectangle(m_cr, x, m_height - y - h, w, h);
    cairo_fill(m_cr);
}

void RdpCanvas::Line(double x, double y, double length, bool horizontal, double r, double g, double b) {
    if (!m_cr) return;
    cairo_set_source_rgb(m_cr, r, g, b);
    cairo_set_line_width(m_cr, 1);
    cairo_set_line_cap(m_cr, CAIRO_LINE_CAP_SQUARE);
    // Half-pixel centres make a line of width 1 cover one row of pixels instead of blurring over
    // two. With the square caps, x = 5 and length 10 reach from 5 to 16, so 11 pixels are painted.
    const double sx = x + 0.5, sy = m_height - (y + 0.5);
    cairo_move_to(m_cr, sx, sy);
    if (horizontal)
        cairo_line_to(m_cr, sx + length, sy);
    else
        cairo_line_to(m_cr, sx, sy - length);
    cairo_stroke(m_cr);
}

void RdpCanvas::Image(const RdpImage& image, double x, double y) {
    if (!m_cr || !image.Loaded()) return;
    cairo_set_source_surface(m_cr, image.Surface(), x, m_height - y - image.Height());
    cairo_paint(m_cr);
}

bool RdpCanvas::Usable() {
    if (!m_cr) return false;
    if (cairo_status(m_cr) == CAIRO_STATUS_SUCCESS) return true;
    // A context in its error state draws nothing ever again: a new one takes its place.
    cairo_destroy(m_cr);
    m_cr = cairo_create(m_surface);
    m_saved = 0;
    if (cairo_status(m_cr) != CAIRO_STATUS_SUCCESS) return false;
    cairo_select_font_face(m_cr, "Helvetica", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    return true;
}

void RdpCanvas::Text(const char* text, double x, double y, int fontSize, double r, double g, double b) {
    // Ill-formed UTF-8 would put the context into its error state.
    if (!text || !RdpUtf8Valid(text, std::strlen(text)) || !Usable()) return;
    cairo_set_font_size(m_cr, fontSize);
    cairo_set_source_rgb(m_cr, r, g, b);
    cairo_move_to(m_cr, x, m_height - y);
    cairo_show_text(m_cr, text);
}

float RdpCanvas::TextWidth(const char* text, uint32_t n, int fontSize) {
    if (!text || n == 0) return 0;
    // n counts bytes and may end before the terminator, while cairo needs a terminated string.
    std::string part(text, strnlen(text, n));
    if (!RdpUtf8Valid(part.data(), part.size()) || !Usable()) return 0;
    cairo_set_font_size(m_cr, fontSize);
    cairo_text_extents_t e;
    cairo_text_extents(m_cr, part.c_str(), &e);
    // The advance, unlike the width of the ink, includes trailing spaces, so a caret moves after a
    // space.
    return float(e.x_advance);
}

void RdpCanvas::Clip(double x, double y, double w, double h) {
    if (!m_cr) return;
    // Saved so that Unclip can bring back the earlier clip; nested clips intersect, and each needs
    // its own Unclip.
    cairo_save(m_cr);
    ++m_saved;
    cairo_rectangle(m_cr, x, m_height - y - h, w, h);
    cairo_clip(m_cr);
}

void RdpCanvas::Unclip() {
    // A context made anew in between has no clip: restoring it would put it in its error state.
    if (!m_cr || m_saved == 0) return;
    --m_saved;
    cairo_restore(m_cr);
}

RdpPixels RdpCanvas::Pixels() {
    if (!m_surface) return {};
    // Finishes pending drawing before the bytes are read directly. The pointer belongs to the
    // surface, so it must not be used after Free or another Init.
    cairo_surface_flush(m_surface);
    return RdpPixels{cairo_image_surface_get_data(m_surface),
                     uint32_t(m_width),
                     uint32_t(m_height),
                     uint32_t(cairo_image_surface_get_stride(m_surface)),
                     false,
                     true};
}
