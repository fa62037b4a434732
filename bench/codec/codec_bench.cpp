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
#include "tests/support/bench_desktop.h"
#include "tests/support/image_records.h"

namespace {

using benchsupport::DesktopFrame;
using benchsupport::kH;
using benchsupport::kW;
using benchsupport::RatioReporter;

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
