#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "net/rdp/rdp_bitmap.h"

typedef struct _cairo cairo_t;
typedef struct _cairo_surface cairo_surface_t;

// The full path of a resource file in the bundle's Resources folder ($QEL_LIBRARY_RES overrides
// it), or the bare name without one; empty when it would be longer than 1023 characters.
std::string RdpResourcePath(const char* name);

// A PNG image loaded from the resources directory. Each file is decoded once per process and its
// pixels are shared, read-only, by every image that loads it, on any thread; each image draws
// them through a surface of its own. At most kMaxShared files are kept; others are decoded for
// each load.
class RdpImage {
public:
    RdpImage() = default;
    ~RdpImage();
    RdpImage(const RdpImage&) = delete;
    RdpImage& operator=(const RdpImage&) = delete;

    static constexpr size_t kMaxShared = 16;

    bool Load(const char* name);
    bool Loaded() const { return m_surface != nullptr; }
    int Width() const { return m_width; }
    int Height() const { return m_height; }
    cairo_surface_t* Surface() const { return m_surface; }

private:
    // False without a context; one in its error state is made anew.
    bool Usable();

    cairo_surface_t* m_surface = nullptr;
    // What m_surface draws from: outlives it.
    std::shared_ptr<const void> m_pixels;
    int m_width = 0;
    int m_height = 0;
};

// Widths of text as drawn in the login screen's font; the widgets measure through this, so that
// their caret logic can be checked with fixed-width metrics.
class RdpTextMetrics {
public:
    virtual ~RdpTextMetrics() = default;
    // The advance of the first n bytes of text at the font size.
    virtual float TextWidth(const char* text, uint32_t n, int fontSize) = 0;
};

// An off-screen picture drawn with cairo. Coordinates have their origin at the bottom-left corner
// and y upwards; each element is placed by flipping its own rectangle, so text is not mirrored.
// The font is "Helvetica" through fontconfig.
class RdpCanvas : public RdpTextMetrics {
public:
    RdpCanvas() = default;
    ~RdpCanvas() override;
    RdpCanvas(const RdpCanvas&) = delete;
    RdpCanvas& operator=(const RdpCanvas&) = delete;

    bool Init(int width, int height);
    void Free();
    // While kept (off unless turned on), a freed canvas's pixel memory waits for the next canvas
    // of the same size in the process instead of being released, at most kMaxKept of them; a
    // canvas made from it is white as a new one is. Turning it off releases what was kept. For a
    // process that makes and frees many canvases (the login screen's fuzz target).
    static constexpr size_t kMaxKept = 4;
    static void KeepFreedPixels(bool keep);
    bool Ready() const { return m_cr != nullptr; }
    int Width() const { return m_width; }
    int Height() const { return m_height; }

    void Fill(double x, double y, double w, double h, double r, double g, double b);
    // A line of width 1 with square caps from (x + 0.5, y + 0.5), along x or along y.
    void Line(double x, double y, double length, bool horizontal, double r, double g, double b);
    void Image(const RdpImage& image, double x, double y);
    // Text with its baseline starting at (x, y).
    void Text(const char* text, double x, double y, int fontSize, double r, double g, double b);
    float TextWidth(const char* text, uint32_t n, int fontSize) override;
    void Clip(double x, double y, double w, double h);
    void Unclip();

    // The picture as the bitmap encoder reads it (B, G, R, X, top row first).
    RdpPixels Pixels();

private:
    // False without a context; one in its error state is made anew.
    bool Usable();

    cairo_surface_t* m_surface = nullptr;
    cairo_t* m_cr = nullptr;
    // Clips of m_cr that Unclip has yet to undo.
    int m_saved = 0;
    int m_width = 0;
    int m_height = 0;
};
