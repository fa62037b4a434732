// The ring buffer's throughput: one second of the default form (22050 stereo 16-bit frames)
// stored in server-sized blocks and fetched in output-sized requests, against one memcpy of the
// same bytes. Ends with `ratio sound_ring_vs_memcpy V` (lower is better).

#include <benchmark/benchmark.h>

#include "tests/support/bench_ratio.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "plugins/sound/audio_ring_buffer.h"

namespace {

constexpr size_t kFrames = 22050;
constexpr size_t kFrameBytes = 4;
constexpr size_t kBlock = 2205;  // 100 ms, as a server sends it
constexpr size_t kRequest = 512; // as the output asks for it

AudioStreamBasicDescription DefaultFormat() {
    AudioStreamBasicDescription f{};
    f.mSampleRate = 22050;
    f.mFormatID = 0x6C70636D; // 'lpcm'
    f.mFormatFlags = 0x0C;
    f.mFramesPerPacket = 1;
    f.mChannelsPerFrame = 2;
    f.mBitsPerChannel = 16;
    f.mBytesPerFrame = f.mBytesPerPacket = 4;
    return f;
}

void RingWriteAndRead(benchmark::State& state) {
    const AudioStreamBasicDescription format = DefaultFormat();
    QELAudioRingBuffer ring(24576, 0.0, &format);
    std::vector<uint8_t> in(kFrames * kFrameBytes, 0x5A), out(kRequest * kFrameBytes);
    double sample = 0;
    auto second = [&] {
        size_t read = 0;
        for (size_t done = 0; done < kFrames; done += kBlock) {
            AudioTimeStamp stamp{};
            stamp.mSampleTime = sample;
            stamp.mFlags = kAudioTimeStampSampleTimeValid;
            ring.Store(in.data() + done * kFrameBytes, kBlock, stamp);
            sample += kBlock;
            unsigned long long host = 0;
            while (ring.Fetch(out.data(), kRequest, host, false) >= 0)
                read += kRequest;
        }
        benchmark::DoNotOptimize(out.data());
        return read;
    };
    // Past the pre-roll and the first wrap of the storage: the steady state of playback.
    for (int i = 0; i < 8; ++i)
        second();
    size_t frames = 0;
    for (auto _ : state)
        frames += second();
    state.SetBytesProcessed(int64_t(state.iterations() * kFrames * kFrameBytes));
    state.counters["read_frames_per_s"] = double(frames) / double(state.iterations());
}

void Memcpy(benchmark::State& state) {
    std::vector<uint8_t> in(kFrames * kFrameBytes, 0x5A), out(kFrames * kFrameBytes);
    for (auto _ : state) {
        std::memcpy(out.data(), in.data(), in.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations() * in.size()));
}

} // namespace

int main(int argc, char** argv) {
    const auto times = benchsupport::RunFastest(argc, argv,
                                                {benchmark::RegisterBenchmark("ring_write_read", RingWriteAndRead),
                                                 benchmark::RegisterBenchmark("memcpy", Memcpy)},
                                                7);
    benchsupport::PrintRatio(times, "sound_ring_vs_memcpy", "ring_write_read", "memcpy");
    return 0;
}
