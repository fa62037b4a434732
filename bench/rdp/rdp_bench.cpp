// Encoding of a 1920 x 1080 desktop frame into bitmap-update data at 16 bits per pixel beside the
// stock client library's own encoder (FreeRDP's interleaved_compress, which takes tiles of at most
// 64 x 64 pixels) on the same frame in the same run. Ends with `ratio` lines, ours over the
// reference: time, and compressed size.

#include <benchmark/benchmark.h>

#include <freerdp/codec/color.h>
#include <freerdp/codec/interleaved.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "net/rdp/rdp_bitmap.h"
#include "net/rdp/rdp_stream.h"
#include "tests/support/bench_desktop.h"

namespace {

using benchsupport::kH;
using benchsupport::kW;

// Built once and shared, so that both encoders read the very same pixels.
const std::vector<uint8_t>& Frame() {
    static const std::vector<uint8_t> frame = benchsupport::DesktopFrame(kW, kH);
    return frame;
}

// Each benchmark stores the size of one encoded frame here when it finishes. A value of 0 means
// that it did not run to its end.
size_t g_ourBytes = 0, g_referenceBytes = 0;

// The frame in the encoder's own bands, as the sender cuts it.
void BM_RdpEncode(benchmark::State& state, uint32_t bpp) {
    RdpPixels pixels{Frame().data(), uint32_t(kW), uint32_t(kH), uint32_t(kW) * 4, false, false};
    // Reused for all bands; Reset empties it before each one.
    RdpStream band(1 << 16, 64);
    size_t total = 0;
    for (auto _ : state) {
        // Created inside the loop, so the time includes setting up the encoder for each frame.
        RdpBitmapEncoder encoder;
        encoder.Init(pixels, bpp);
        const int rows = int(encoder.RowsPerBand());
        // Starts over with each frame, so that after the loop it holds the size of one frame and
        // not of all iterations.
        total = 0;
        for (int row = 0; row < kH; row += rows) {
            band.Reset();
            encoder.EncodeRows(band, row, rows);
            total += band.Length();
        }
        benchmark::DoNotOptimize(band.Data());
    }
    g_ourBytes = total;
    state.SetBytesProcessed(int64_t(state.iterations()) * kW * kH * 4);
}

void BM_InterleavedCompress(benchmark::State& state, uint32_t bpp) {
    BITMAP_INTERLEAVED_CONTEXT* ctx = bitmap_interleaved_context_new(TRUE);
    // 17,408 bytes, more than twice the 8,192 that an uncompressed tile takes at 16 bits per
    // pixel.
    std::vector<uint8_t> out(64 * 64 * 4 + 1024);
    size_t total = 0;
    for (auto _ : state) {
        total = 0;
        for (int y = 0; y < kH; y += 64)
            for (int x = 0; x < kW; x += 64) {
                // Holds the room in out on entry and the compressed length afterwards, so it must
                // be set again for each tile.
                UINT32 size = UINT32(out.size());
                // Clips tiles at the edges: 1080 is 16 * 64 + 56, so the last row of tiles is 56
                // pixels high.
                const UINT32 w = UINT32(std::min(64, kW - x)), h = UINT32(std::min(64, kH - y));
                if (!interleaved_compress(ctx, out.data(), &size, w, h, Frame().data(), PIXEL_FORMAT_RGBA32,
                                          kW * 4, UINT32(x), UINT32(y), nullptr, bpp)) {
                    state.SkipWithError("interleaved_compress failed");
                    // This early exit has to free the context itself, as it skips the call below
                    // the loop.
                    bitmap_interleaved_context_free(ctx);
                    return;
                }
                total += size;
            }
        benchmark::DoNotOptimize(out.data());
    }
    bitmap_interleaved_context_free(ctx);
    g_referenceBytes = total;
    // Counts the 32-bit pixels read, not the compressed bytes, as the other benchmark does.
    state.SetBytesProcessed(int64_t(state.iterations()) * kW * kH * 4);
}

} // namespace

int main(int argc, char** argv) {
    std::vector<benchmark::internal::Benchmark*> registered = {
        benchmark::RegisterBenchmark("rdp_encode_16bpp", BM_RdpEncode, 16u),
        benchmark::RegisterBenchmark("interleaved_compress_16bpp", BM_InterleavedCompress, 16u),
    };
    for (auto* b : registered) b->Unit(benchmark::kMillisecond);
    const auto times = benchsupport::RunFastest(argc, argv, registered);
    benchsupport::PrintRatio(times, "rdp_encode_16bpp", "rdp_encode_16bpp", "interleaved_compress_16bpp");
    benchsupport::PrintReference("rdp_encode_16bpp", "interleaved_compress_16bpp", double(kW) * kH * 4,
                                 "GB/s (reference encoder, 32-bit pixels in)", 1e-9);
    // If a filter on the command line leaves out one of the benchmarks, its size stays 0; the test
    // then skips the line and avoids a division by zero.
    if (g_ourBytes && g_referenceBytes)
        std::printf("ratio rdp_encode_16bpp_size %.3f\n", double(g_ourBytes) / double(g_referenceBytes));
    return 0;
}
