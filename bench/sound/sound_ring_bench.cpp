// The ring buffer's throughput: one second of the default form (22050 stereo 16-bit frames)
// stored in server-sized blocks and fetched in output-sized requests, against one memcpy of the
// same bytes, in rounds of one each. Ends with `ratio sound_ring_vs_memcpy V` (lower is better)
// and the memcpy's own speed.

#include <benchmark/benchmark.h>

#include "tests/support/bench_ratio.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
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

// One second through the ring: stored in blocks, fetched as the output asks.
class RingSecond {
public:
    RingSecond() : format_(DefaultFormat()), ring_(24576, 0.0, &format_) {
        // Past the pre-roll and the first wrap of the storage: the steady state of playback.
        for (int i = 0; i < 8; ++i)
            (*this)();
    }
    void operator()() {
        for (size_t done = 0; done < kFrames; done += kBlock) {
            AudioTimeStamp stamp{};
            stamp.mSampleTime = sample_;
            stamp.mFlags = kAudioTimeStampSampleTimeValid;
            ring_.Store(in_.data() + done * kFrameBytes, kBlock, stamp);
            sample_ += kBlock;
            unsigned long long host = 0;
            while (ring_.Fetch(out_.data(), kRequest, host, false) >= 0)
                read_ += kRequest;
        }
        benchmark::DoNotOptimize(out_.data());
        benchmark::ClobberMemory();
    }
    size_t read() const { return read_; }

private:
    AudioStreamBasicDescription format_;
    QELAudioRingBuffer ring_;
    std::vector<uint8_t> in_ = std::vector<uint8_t>(kFrames * kFrameBytes, 0x5A);
    std::vector<uint8_t> out_ = std::vector<uint8_t>(kRequest * kFrameBytes);
    double sample_ = 0;
    size_t read_ = 0;
};

struct Memcpy {
    std::vector<uint8_t> in = std::vector<uint8_t>(kFrames * kFrameBytes, 0x5A);
    std::vector<uint8_t> out = std::vector<uint8_t>(kFrames * kFrameBytes);
    void operator()() {
        std::memcpy(out.data(), in.data(), in.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
};

} // namespace

int main(int argc, char** argv) {
    auto ring = std::make_shared<RingSecond>();
    auto copy = std::make_shared<Memcpy>();
    const size_t before = ring->read();
    benchsupport::RunFastest(argc, argv,
                             {benchsupport::RegisterPaired(
                                 "ring_write_read", [ring] { (*ring)(); }, [copy] { (*copy)(); })},
                             3);
    if (ring->read() == before) {
        std::fprintf(stderr, "nothing was read from the ring\n");
        return 1;
    }
    benchsupport::PrintPairedRatio("sound_ring_vs_memcpy", "ring_write_read", double(kFrames * kFrameBytes),
                                   "GB/s (memcpy)", 1e-9);
    return 0;
}
