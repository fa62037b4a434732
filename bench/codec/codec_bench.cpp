// Decoding of screen-update image records in each pixel format, raw and zlib-compressed, beside
// the references of the same run: memcpy of the decoded bytes, zlib's own inflate of the same
// compressed data, and libyuv's I420ToARGB for the 4:2:0 format. Ends with one `ratio` line per
// comparison (ours over the reference: lower is better).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <libyuv.h>
#include <zlib.h>

#include "sys/util/qel_image_record.h"
#include "tests/support/image_records.h"

namespace {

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

std::vector<uint8_t> FormatData(int format, const std::vector<uint8_t>& td_rgba, int w, int h) {
    switch (format) {
    case 1:
    case 2:
    case 3:
    case 4:
        return qeltest::PixelsOfFormat(format, td_rgba, w, h);
    default: {
        const uint16_t layout = format == 5 ? 0 : 1;
        std::vector<uint8_t> src = td_rgba;
        QELImageDesc s{src.data(), w, h, 32, kQELLayoutRGBATopDown};
        std::vector<uint8_t> out(MaxPlanarByteSize(w, h, layout));
        QELPlanarDesc p{out.data(), w, h, layout, 0, out.size()};
        out.resize(ImageToPlanar32(&s, &p, 255));
        return out;
    }
    }
}

std::vector<uint8_t> Record(int w, int h, int format, bool zlib, const std::vector<uint8_t>& data) {
    return qeltest::ImageRecord(w, h, uint16_t(format), zlib, data);
}

struct Fixture {
    std::vector<uint8_t> frame = DesktopFrame(kW, kH);
    std::vector<uint8_t> records[7][2];
    std::vector<uint8_t> data[7];
    Fixture() {
        for (int f = 1; f <= 6; ++f) {
            data[f] = FormatData(f, frame, kW, kH);
            for (int z = 0; z < 2; ++z)
                records[f][z] = Record(kW, kH, f, z, data[f]);
        }
    }
};

Fixture& Fix() {
    static Fixture f;
    return f;
}

void SetRate(benchmark::State& state, int w, int h) {
    state.counters["MP/s"] =
        benchmark::Counter(double(w) * h / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Decode(benchmark::State& state, int format, bool zlib, int w, int h) {
    std::vector<uint8_t> big_frame;
    const std::vector<uint8_t>* rec = &Fix().records[format][zlib];
    std::vector<uint8_t> local;
    if (w != kW || h != kH) {
        big_frame = DesktopFrame(w, h);
        local = Record(w, h, format, zlib, FormatData(format, big_frame, w, h));
        rec = &local;
    }
    std::vector<uint8_t> out(size_t(w) * h * 4);
    QELImageDesc d{out.data(), w, h, 32, kQELLayoutRGBATopDown};
    for (auto _ : state) {
        if (DecodeImageRecord(rec->data(), rec->size(), &d) != QELRecordStatus::ok)
            state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    SetRate(state, w, h);
}

void BM_Memcpy(benchmark::State& state) {
    const std::vector<uint8_t>& src = Fix().data[4];
    std::vector<uint8_t> out(src.size());
    for (auto _ : state) {
        std::memcpy(out.data(), src.data(), src.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    SetRate(state, kW, kH);
}

void BM_ZlibInflate(benchmark::State& state, int format) {
    const std::vector<uint8_t>& rec = Fix().records[format][1];
    std::vector<uint8_t> out(Fix().data[format].size());
    for (auto _ : state) {
        uLongf n = uLongf(out.size());
        if (uncompress(out.data(), &n, rec.data() + 20, uLong(rec.size() - 20)) != Z_OK)
            state.SkipWithError("inflate failed");
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    SetRate(state, kW, kH);
}

// libyuv on the same Y, U and V planes (8-bit, unpacked), alpha left out as it has none.
void BM_LibyuvI420ToARGB(benchmark::State& state) {
    const int cw = (kW + 1) / 2, ch = (kH + 1) / 2;
    std::vector<uint8_t> y(size_t(kW) * kH), u(size_t(cw) * ch), v(size_t(cw) * ch);
    std::vector<uint8_t> frame = Fix().frame;
    for (size_t i = 0; i < y.size(); ++i)
        y[i] = frame[i * 4 + 1];
    for (size_t i = 0; i < u.size(); ++i)
        u[i] = frame[i * 4], v[i] = frame[i * 4 + 2];
    std::vector<uint8_t> out(size_t(kW) * kH * 4);
    for (auto _ : state) {
        libyuv::I420ToARGB(y.data(), kW, u.data(), cw, v.data(), cw, out.data(), kW * 4, kW, kH);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    SetRate(state, kW, kH);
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

std::string Name(int f, bool z) {
    return "decode_fmt" + std::to_string(f) + (z ? "_zlib" : "_raw");
}

} // namespace

int main(int argc, char** argv) {
    Fix();
    std::vector<benchmark::internal::Benchmark*> registered;
    for (int f = 1; f <= 6; ++f)
        for (bool z : {false, true})
            registered.push_back(benchmark::RegisterBenchmark(Name(f, z).c_str(), BM_Decode, f, z, kW, kH));
    registered.push_back(benchmark::RegisterBenchmark("memcpy", BM_Memcpy));
    for (int f = 1; f <= 6; ++f)
        registered.push_back(benchmark::RegisterBenchmark(("zlib_inflate_fmt" + std::to_string(f)).c_str(),
                                                          BM_ZlibInflate, f));
    registered.push_back(benchmark::RegisterBenchmark("libyuv_I420ToARGB", BM_LibyuvI420ToARGB));
    registered.push_back(
        benchmark::RegisterBenchmark("decode_fmt5_raw_3840x2160", BM_Decode, 5, false, 3840, 2160));
    registered.push_back(
        benchmark::RegisterBenchmark("decode_fmt5_zlib_3840x2160", BM_Decode, 5, true, 3840, 2160));
    for (auto* b : registered)
        b->Unit(benchmark::kMillisecond);

    for (auto* b : registered)
        b->Repetitions(5)->ReportAggregatesOnly(true)->ComputeStatistics(
            "min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
    // The repetitions of all benchmarks run interleaved in random order, so that a change in the
    // machine's other load over the run reaches ours and the references alike and the ratios
    // stay comparable between runs. A flag given on the command line comes later and wins.
    std::vector<char*> args(argv, argv + argc);
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave.data());
    int args_count = int(args.size());
    benchmark::Initialize(&args_count, args.data());
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    auto ratio = [&](const std::string& name, const std::string& ours, const std::string& ref) {
        if (reporter.times.count(ours) && reporter.times.count(ref) && reporter.times[ref] > 0)
            std::printf("ratio %s %.3f\n", name.c_str(), reporter.times[ours] / reporter.times[ref]);
    };
    for (int f = 1; f <= 6; ++f) {
        ratio(Name(f, false), Name(f, false), "memcpy");
        ratio(Name(f, true), Name(f, true), "zlib_inflate_fmt" + std::to_string(f));
    }
    ratio("yuv420_vs_libyuv", Name(5, false), "libyuv_I420ToARGB");
    benchmark::Shutdown();
    return 0;
}
