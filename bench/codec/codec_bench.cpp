// Decoding of screen-update image records in each pixel format, raw and zlib-compressed, beside
// the references of the same run: memcpy of the decoded bytes, zlib's own inflate of the same
// compressed data, and libyuv's I420ToARGB for the 4:2:0 format. Ends with one `ratio` line per
// comparison (ours over the reference: lower is better).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <libyuv.h>
#include <zlib.h>

#include "sys/util/qel_image_record.h"

namespace {

constexpr int kW = 1920, kH = 1080;

// A desktop-like frame, R, G, B, A top row first: a gradient background, flat windows with
// title bars, and lines of text drawn from a small set of glyphs, as on a real screen.
std::vector<uint8_t> DesktopFrame(int w, int h) {
    std::vector<uint8_t> img(size_t(w) * h * 4);
    uint32_t seed = 12345;
    auto rnd = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7FFF; };
    constexpr int kGlyphs = 64, kGW = 8, kGH = 12;
    std::vector<uint8_t> glyphs(kGlyphs * kGW * kGH);
    for (auto& g : glyphs)
        g = (rnd() % 3) == 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = &img[(size_t(y) * w + x) * 4];
            p[0] = uint8_t(30 + y * 60 / h), p[1] = uint8_t(60 + x * 80 / w),
            p[2] = uint8_t(120 + y * 100 / h);
            p[3] = 255;
        }
    for (int win = 0; win < 6; ++win) {
        const int wx = int(rnd() % (w / 2)), wy = int(rnd() % (h / 2));
        const int ww = w / 3 + int(rnd() % (w / 4)), wh = h / 3 + int(rnd() % (h / 4));
        std::vector<int> line_glyphs(size_t(ww / kGW + 1) * (wh / 18 + 1));
        for (auto& g : line_glyphs)
            g = int(rnd() % (kGlyphs + 16)); // some cells are blank
        for (int y = wy; y < std::min(h, wy + wh); ++y)
            for (int x = wx; x < std::min(w, wx + ww); ++x) {
                uint8_t* p = &img[(size_t(y) * w + x) * 4];
                const int ly = y - wy - 24, lx = x - wx - 8;
                const bool title = y < wy + 24;
                bool ink = false;
                if (!title && ly >= 0 && lx >= 0 && ly % 18 < kGH) {
                    const int g = line_glyphs[size_t(ly / 18) * (ww / kGW + 1) + lx / kGW];
                    ink = g < kGlyphs && glyphs[(g * kGH + ly % 18) * kGW + lx % kGW];
                }
                const uint8_t v = title ? 200 : ink ? 20 : 248;
                p[0] = v, p[1] = v, p[2] = uint8_t(title ? 230 : v);
            }
    }
    return img;
}

std::vector<uint8_t> Rearrange(const std::vector<uint8_t>& td_rgba, int w, int h, bool bottom_up, bool bgra) {
    std::vector<uint8_t> out(td_rgba.size());
    for (int r = 0; r < h; ++r)
        for (int x = 0; x < w; ++x) {
            const uint8_t* s = &td_rgba[(size_t(r) * w + x) * 4];
            uint8_t* d = &out[(size_t(bottom_up ? h - 1 - r : r) * w + x) * 4];
            d[0] = bgra ? s[2] : s[0], d[1] = s[1], d[2] = bgra ? s[0] : s[2], d[3] = s[3];
        }
    return out;
}

std::vector<uint8_t> FormatData(int format, const std::vector<uint8_t>& td_rgba, int w, int h) {
    switch (format) {
    case 1:
        return Rearrange(td_rgba, w, h, true, false);
    case 2:
        return Rearrange(td_rgba, w, h, false, true);
    case 3:
        return Rearrange(td_rgba, w, h, true, true);
    case 4:
        return td_rgba;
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
    std::vector<uint8_t> body = data;
    if (zlib) {
        uLongf n = compressBound(uLong(data.size()));
        body.resize(n);
        compress2(body.data(), &n, data.data(), uLong(data.size()), 6);
        body.resize(n);
    }
    QELImageRecordHeader hdr{0,
                             0,
                             int16_t(w),
                             int16_t(h),
                             uint16_t(format),
                             uint16_t(zlib),
                             uint32_t(data.size()),
                             uint32_t(body.size())};
    std::vector<uint8_t> rec(kQELImageRecordHeaderSize);
    WriteImageRecordHeader(hdr, rec.data());
    rec.insert(rec.end(), body.begin(), body.end());
    return rec;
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
    benchmark::Initialize(&argc, argv);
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
