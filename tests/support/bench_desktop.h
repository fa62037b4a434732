#pragma once

// What the benchmarks share: a deterministic desktop frame to encode or decode, and a reporter
// that keeps the fastest repetition of each benchmark for the `ratio` lines.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace benchsupport {

constexpr int kW = 1920, kH = 1080;

// A deterministic desktop frame, R, G, B, A top row first, modelled on what screen updates carry:
// a gradient wallpaper, a task bar with icons and a clock, and overlapping windows with a border,
// a title bar, a tool bar of framed icon buttons, a scroll bar, and a white page of text (words
// of anti-aliased glyphs from one font, ragged line ends, blank lines between paragraphs), one of
// them a list with alternating row shades. Large flat areas with text-like detail, as on a real
// screen; no noise.
class DesktopPainter {
public:
    DesktopPainter(int w, int h) : w_(w), h_(h), img_(size_t(w) * h * 4) {
        // One font: 96 glyphs of 8 x 16 cells, a 7 x 12 body of ink, anti-aliased edge and blank.
        for (auto& g : font_)
            for (int y = 0; y < kCellH; ++y)
                for (int x = 0; x < kCellW; ++x) {
                    const bool body = x < 7 && y >= 2 && y < 14;
                    const uint32_t r = Next() % 100;
                    g[y][x] = !body ? 0 : r < 28 ? 2 : r < 42 ? 1 : 0;
                }
    }

    std::vector<uint8_t> Paint() {
        for (int y = 0; y < h_; ++y)
            for (int x = 0; x < w_; ++x) // wallpaper: a smooth diagonal gradient
                Put(x, y, Rgb(30 + y * 60 / h_, 60 + x * 80 / w_, 120 + (x + y) * 100 / (w_ + h_)));
        struct Window {
            int x, y, w, h;
            bool list;
        };
        const Window windows[] = {{60, 40, w_ / 2, h_ * 2 / 3, false},
                                  {w_ / 3, h_ / 6, w_ / 2, h_ / 2, true},
                                  {w_ / 2 + 40, h_ / 3, w_ / 3, h_ / 2, false},
                                  {w_ / 8, h_ / 2, w_ / 3, h_ / 3, false}};
        for (const Window& win : windows)
            PaintWindow(win.x, win.y, win.w, win.h, win.list);
        PaintTaskBar();
        return img_;
    }

private:
    static constexpr int kCellW = 8, kCellH = 16;

    static uint32_t Rgb(int r, int g, int b) {
        return uint32_t(r & 255) | (uint32_t(g & 255) << 8) | (uint32_t(b & 255) << 16) | 0xFF000000u;
    }
    uint32_t Next() { return seed_ = seed_ * 1103515245u + 12345u, (seed_ >> 16) & 0x7FFF; }
    void Put(int x, int y, uint32_t c) {
        if (x < 0 || y < 0 || x >= w_ || y >= h_) return;
        std::memcpy(&img_[(size_t(y) * w_ + x) * 4], &c, 4);
    }
    void Fill(int x0, int y0, int w, int h, uint32_t c) {
        for (int y = y0; y < y0 + h; ++y)
            for (int x = x0; x < x0 + w; ++x)
                Put(x, y, c);
    }
    void Frame(int x0, int y0, int w, int h, uint32_t c) {
        Fill(x0, y0, w, 1, c), Fill(x0, y0 + h - 1, w, 1, c);
        Fill(x0, y0, 1, h, c), Fill(x0 + w - 1, y0, 1, h, c);
    }
    // A glyph in `ink` over a flat `paper`, the edge pixels halfway between.
    void Glyph(int x0, int y0, int index, uint32_t ink, uint32_t paper) {
        uint8_t a[4], b[4], m[4];
        std::memcpy(a, &ink, 4), std::memcpy(b, &paper, 4);
        for (int i = 0; i < 4; ++i)
            m[i] = uint8_t((a[i] + b[i]) / 2);
        uint32_t mid;
        std::memcpy(&mid, m, 4);
        for (int y = 0; y < kCellH; ++y)
            for (int x = 0; x < kCellW; ++x) {
                const uint8_t v = font_[index][y][x];
                Put(x0 + x, y0 + y, v == 2 ? ink : v == 1 ? mid : paper);
            }
    }
    // Words of 2 to 9 glyphs on one line, up to `cells` cells long.
    void TextLine(int x0, int y0, int cells, uint32_t ink, uint32_t paper) {
        int c = 0;
        while (c < cells) {
            const int word = 2 + int(Next() % 8);
            for (int k = 0; k < word && c < cells; ++k, ++c)
                Glyph(x0 + c * kCellW, y0, int(Next() % 96), ink, paper);
            ++c; // the space between words
        }
    }
    void Icon(int x0, int y0, int size) {
        const uint32_t colours[] = {Rgb(200, 60, 40), Rgb(40, 140, 220), Rgb(250, 200, 40), Rgb(60, 170, 80)};
        const uint32_t main = colours[Next() % 4], other = colours[Next() % 4];
        for (int y = 0; y < size; ++y)
            for (int x = 0; x < size; ++x) {
                const int d = std::abs(x - size / 2) + std::abs(y - size / 2);
                if (d < size / 2) Put(x0 + x, y0 + y, d < size / 4 ? other : main);
            }
    }
    void PaintWindow(int x0, int y0, int w, int h, bool list) {
        const uint32_t white = Rgb(255, 255, 255), black = Rgb(20, 20, 20), grey = Rgb(236, 236, 236);
        Fill(x0, y0, w, h, white);
        Frame(x0, y0, w, h, Rgb(90, 90, 90));
        // Title bar with its title and three buttons.
        Fill(x0 + 1, y0 + 1, w - 2, 29, Rgb(214, 222, 235));
        TextLine(x0 + 12, y0 + 7, 12 + int(Next() % 20), black, Rgb(214, 222, 235));
        for (int b = 0; b < 3; ++b)
            Frame(x0 + w - 26 - b * 24, y0 + 7, 16, 16, Rgb(100, 100, 110));
        // Tool bar of framed icon buttons.
        Fill(x0 + 1, y0 + 30, w - 2, 34, grey);
        for (int b = 0; b < 8; ++b) {
            Frame(x0 + 8 + b * 32, y0 + 34, 26, 26, Rgb(180, 180, 180));
            Icon(x0 + 13 + b * 32, y0 + 39, 16);
        }
        // Scroll bar.
        Fill(x0 + w - 15, y0 + 64, 14, h - 65, Rgb(242, 242, 242));
        Fill(x0 + w - 13, y0 + 80 + int(Next() % 100), 10, h / 4, Rgb(190, 190, 190));
        // The page: lines of text, or list rows with alternating shades.
        const int cells = (w - 40) / kCellW;
        for (int y = y0 + 72, row = 0; y + kCellH < y0 + h - 4; y += list ? 20 : 18, ++row) {
            const uint32_t paper = list && (row & 1) ? Rgb(244, 246, 250) : white;
            if (list) Fill(x0 + 1, y, w - 16, 20, paper);
            if (!list && Next() % 100 < 15) continue; // a blank line between paragraphs
            const int length =
                list ? cells / 3 + int(Next() % (cells / 3)) : cells / 5 + int(Next() % (cells * 4 / 5));
            TextLine(x0 + 12, y + (list ? 2 : 1), length, black, paper);
        }
    }
    void PaintTaskBar() {
        const uint32_t bar = Rgb(40, 44, 52);
        Fill(0, h_ - 40, w_, 40, bar);
        for (int i = 0; i < 10; ++i)
            Icon(12 + i * 44, h_ - 36, 32);
        TextLine(w_ - 100, h_ - 28, 8, Rgb(230, 230, 230), bar);
    }

    int w_, h_;
    std::vector<uint8_t> img_;
    uint32_t seed_ = 12345;
    uint8_t font_[96][kCellH][kCellW];
};

std::vector<uint8_t> DesktopFrame(int w, int h) {
    return DesktopPainter(w, h).Paint();
}

// Keeps each run's real time per iteration by name for the ratio lines.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Colours only on a terminal, so that in a log each `ratio` line starts a line of its own.
    RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}
    // The fastest repetition of each benchmark: the machine's other load only ever slows a run.
    std::map<std::string, double> times;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (!r.error_occurred && r.run_type == Run::RT_Aggregate && r.aggregate_name == "min")
                times[r.run_name.function_name] = r.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace benchsupport
