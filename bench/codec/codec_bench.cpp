// Decoding of screen-update image records in each pixel format, raw and zlib-compressed, beside
// the references of the same run: memcpy of the decoded bytes, zlib's own inflate of the same
// compressed data, and libyuv's I420ToARGB for the 4:2:0 format. Ends with one `ratio` line per
// comparison (ours over the reference: lower is better), each followed by a `reference` line with
// the reference's own speed in GB/s of decoded pixels.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <functional>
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

// Turns a top-down RGBA frame into the uncompressed data of a record. Formats 1 to 4 are pixel
// formats; the default branch makes planar data and is reached here with 5 (layout 0) and 6
// (layout 1).
std::vector<uint8_t> FormatData(int format, const std::vector<uint8_t>& td_rgba, int w, int h) {
    switch (format) {
    case 1:
    case 2:
    case 3:
    case 4:
        return qeltest::PixelsOfFormat(format, td_rgba, w, h);
    default: {
        const uint16_t layout = format == 5 ? 0 : 1;
        // The image descriptor gets a writable pointer, so it is given a copy instead of the const
        // frame.
        std::vector<uint8_t> src = td_rgba;
        QELImageDesc s{src.data(), w, h, 32, kQELLayoutRGBATopDown};
        // Sized for the largest possible result first, then cut to the byte count that the
        // conversion returns.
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

// Index 0 stays empty so that the format number is the index. The second index of records is 0 for
// raw and 1 for zlib.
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

// Built on the first call and kept until the program ends, so pointers into its records stay
// valid.
Fixture& Fix() {
    static Fixture f;
    return f;
}

// The counter is per iteration and the library turns it into a rate: a 3840 x 2160 frame counts as
// 8.2944 megapixels.
void SetRate(benchmark::State& state, int w, int h) {
    state.counters["MP/s"] =
        benchmark::Counter(double(w) * h / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

// Uses the prepared record if the size matches the shared frame. For other sizes it builds a frame
// and a record of its own before the timed loop.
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
        // These two calls make the compiler treat the output as used, so that it can't drop the
        // decoding.
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    SetRate(state, w, h);
}

// Used both to register a pair and to look up its result, so the two names can't drift apart.
std::string Name(int f, bool z) {
    return "decode_fmt" + std::to_string(f) + (z ? "_zlib" : "_raw");
}

// One run of each measured step, on buffers of its own.
struct Decoder {
    // Not owned: points into the static Fixture, so copies of this object stay usable.
    const std::vector<uint8_t>* record;
    std::vector<uint8_t> out = std::vector<uint8_t>(size_t(kW) * kH * 4);
    void operator()() {
        QELImageDesc d{out.data(), kW, kH, 32, kQELLayoutRGBATopDown};
        // There is no benchmark state here to report an error to, so a failure ends the program
        // rather than yielding a false time.
        if (DecodeImageRecord(record->data(), record->size(), &d) != QELRecordStatus::ok) std::abort();
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
};

struct Memcpy {
    // Format 4's data serves as the reference for all the raw formats, whichever one it is paired
    // with.
    std::vector<uint8_t> out = std::vector<uint8_t>(Fix().data[4].size());
    void operator()() {
        std::memcpy(out.data(), Fix().data[4].data(), out.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
};

struct ZlibInflate {
    // Must be declared before out, whose initializer uses it to find the uncompressed size.
    int format;
    std::vector<uint8_t> out = std::vector<uint8_t>(Fix().data[format].size());
    void operator()() {
        const std::vector<uint8_t>& rec = Fix().records[format][1];
        // Goes in as the room in out and comes back as the number of bytes written, so it is set
        // anew for each run.
        uLongf n = uLongf(out.size());
        // The compressed stream starts 20 bytes into the record, behind its header.
        if (uncompress(out.data(), &n, rec.data() + 20, uLong(rec.size() - 20)) != Z_OK) std::abort();
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
};

struct Libyuv {
    // Chroma planes are half the size in both directions, rounded up: a width of 1921 would give
    // 961.
    int cw = (kW + 1) / 2, ch = (kH + 1) / 2;
    std::vector<uint8_t> y = std::vector<uint8_t>(size_t(kW) * kH), u = std::vector<uint8_t>(size_t(cw) * ch),
                         v = std::vector<uint8_t>(size_t(cw) * ch),
                         out = std::vector<uint8_t>(size_t(kW) * kH * 4);
    Libyuv() {
        // The same Y, U and V planes as the record (8-bit, unpacked), alpha left out as it has none.
        const std::vector<uint8_t>& frame = Fix().frame;
        for (size_t i = 0; i < y.size(); ++i)
            y[i] = frame[i * 4 + 1];
        for (size_t i = 0; i < u.size(); ++i)
            u[i] = frame[i * 4], v[i] = frame[i * 4 + 2];
    }
    void operator()() {
        // The strides are in bytes: kW for Y, cw for U and V, four per pixel for the output.
        libyuv::I420ToARGB(y.data(), kW, u.data(), cw, v.data(), cw, out.data(), kW * 4, kW, kH);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
};

} // namespace

int main(int argc, char** argv) {
    // Builds all the records up front, so that their cost falls into no measurement.
    Fix();
    // Each ratio is measured in rounds of ours beside its reference (see bench_ratio.h).
    std::vector<benchmark::internal::Benchmark*> registered;
    for (int f = 1; f <= 6; ++f)
        for (bool z : {false, true}) {
            // The two references are different types, so each is wrapped in std::function to give
            // the conditional a common type.
            std::function<void()> ref =
                z ? std::function<void()>(ZlibInflate{f}) : std::function<void()>(Memcpy{});
            registered.push_back(
                benchsupport::RegisterPaired(Name(f, z), Decoder{&Fix().records[f][z]}, ref));
        }
    // Format 5 raw is measured a second time here, since a pair has a single reference and the
    // first one was memcpy.
    registered.push_back(
        benchsupport::RegisterPaired("yuv420_vs_libyuv", Decoder{&Fix().records[5][0]}, Libyuv{}));
    // The two large frames have no reference, so they show up in the benchmark's own output but
    // get no ratio line.
    registered.push_back(
        benchmark::RegisterBenchmark("decode_fmt5_raw_3840x2160", BM_Decode, 5, false, 3840, 2160));
    registered.push_back(
        benchmark::RegisterBenchmark("decode_fmt5_zlib_3840x2160", BM_Decode, 5, true, 3840, 2160));
    for (auto* b : registered) b->Unit(benchmark::kMillisecond);
    benchsupport::RunFastest(argc, argv, registered, 3);

    // Size of the decoded picture at four bytes per pixel. Together with the factor 1e-9 it turns
    // runs per second into GB/s.
    const double frame_bytes = double(kW) * kH * 4;
    for (int f = 1; f <= 6; ++f) {
        benchsupport::PrintPairedRatio(Name(f, false), Name(f, false), frame_bytes, "GB/s (memcpy)", 1e-9);
        benchsupport::PrintPairedRatio(Name(f, true), Name(f, true), frame_bytes, "GB/s (zlib inflate, out)",
                                       1e-9);
    }
    benchsupport::PrintPairedRatio("yuv420_vs_libyuv", "yuv420_vs_libyuv", frame_bytes, "GB/s (libyuv, out)",
                                   1e-9);
    return 0;
}
