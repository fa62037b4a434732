// A writer and a reader thread on one ring: every frame the reader gets is a frame the writer
// stored, in order, whatever the block sizes; run under ThreadSanitizer as well.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "plugins/sound/audio_ring_buffer.h"
#include "plugins/sound/time_ring.h"
#include "tests/plugins/sound/sound_ring_test.h"

using namespace sound_test;

namespace {

constexpr auto kDeadline = std::chrono::seconds(60);
constexpr size_t kMinReads = 200;

// Frames read in one call are consecutive numbers, after zeros where the writer gave up the oldest
// of them between the reader's state check and its copy; first is the first non-zero one.
::testing::AssertionResult Consecutive(const std::vector<uint32_t>& got, size_t frames, size_t* first) {
    size_t i = 0;
    while (i < frames && got[i] == 0)
        ++i;
    *first = i;
    for (size_t j = i + 1; j < frames; ++j)
        if (got[j] != got[i] + (j - i))
            return ::testing::AssertionFailure() << "frame " << j << " is " << got[j] << " after " << got[i];
    return ::testing::AssertionSuccess();
}

// Joins a thread on every way out of a test, after asking it to stop.
struct Joiner {
    std::thread& thread;
    std::atomic<bool>& stop;
    ~Joiner() {
        stop = true;
        if (thread.joinable()) thread.join();
    }
};

struct Blocks {
    const char* name;
    std::vector<size_t> sizes; // the writer cycles through these
    size_t request;
};

class SoundRingThreads : public ::testing::TestWithParam<Blocks> {};

TEST_P(SoundRingThreads, ReaderSeesOnlyWholeOrderedFrames) {
    const Blocks& b = GetParam();
    const AudioStreamBasicDescription format = Format();
    QELAudioRingBuffer ring(24576, 0.0, &format);
    constexpr int64_t kTotal = 1500000;
    std::atomic<bool> done{false}, stop{false};
    // The writer goes on until the reader has read this often, so that a busy machine cannot let
    // it finish first.
    std::atomic<size_t> fetched{0};
    const auto end = std::chrono::steady_clock::now() + kDeadline;

    std::thread writer([&] {
        int64_t written = 0;
        std::vector<uint32_t> block;
        for (size_t i = 0; (written < kTotal || fetched.load() < kMinReads) && !stop.load() &&
                           std::chrono::steady_clock::now() < end;
             ++i) {
            const size_t n = b.sizes[i % b.sizes.size()];
            block = Numbered(written, n);
            ring.Store(block.data(), n, SampleStamp(written));
            written += int64_t(n);
            if (i % 4 == 0) std::this_thread::yield();
        }
        done = true;
    });
    Joiner joiner{writer, stop};

    std::vector<uint32_t> got(b.request);
    int64_t lastEnd = -1;
    bool partial = false;
    while (!done.load() && std::chrono::steady_clock::now() < end) {
        std::fill(got.begin(), got.end(), 0xEEEEEEEE);
        unsigned long long host = 0;
        const int r = ring.Fetch(got.data(), b.request, host, partial);
        partial = !partial;
        size_t first = 0;
        if (r >= 0) ++fetched;
        if (r == 0 || r == 1) {
            ASSERT_TRUE(Consecutive(got, b.request, &first)) << b.name;
            if (first < got.size()) {
                ASSERT_GT(int64_t(got[first]), lastEnd) << b.name;
                lastEnd = int64_t(got.back());
            }
        } else if (r == 2) {
            // The frames up to the end, then zeros.
            size_t filled = got.size();
            while (filled > 0 && got[filled - 1] == 0)
                --filled;
            ASSERT_TRUE(Consecutive(got, filled, &first)) << b.name;
            if (first < filled) {
                ASSERT_GT(int64_t(got[first]), lastEnd) << b.name;
                lastEnd = int64_t(got[filled - 1]);
            }
        } else {
            ASSERT_TRUE(r == -1 || r == -3) << r;
        }
    }
    writer.join();
    EXPECT_TRUE(done.load());
    EXPECT_GE(fetched.load(), kMinReads) << b.name;
}

INSTANTIATE_TEST_SUITE_P(Blocks, SoundRingThreads,
                         ::testing::Values(Blocks{"server blocks", {441, 2205, 4410}, 512},
                                           Blocks{"blocks of a chunk and more", {24576, 30000, 100}, 1035},
                                           Blocks{"blocks close to the capacity", {131072, 99999, 7}, 512}),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

// The storage alone, without the ring's lock window: a reader anywhere in the bounds while the
// writer gives up old frames in large steps.
TEST(SoundTimeRingThreads, FetchesInsideMovingBoundsStayConsistent) {
    QELTimeRing storage;
    ASSERT_TRUE(storage.Allocate(1, 4, 4096));
    std::atomic<bool> done{false}, stop{false}, stored{true};
    std::atomic<size_t> checked{0};
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    std::thread writer([&] {
        int64_t written = 0;
        const size_t sizes[] = {4096, 1000, 3000, 17};
        std::vector<uint32_t> block;
        for (size_t i = 0; (written < 2000000 || checked.load() < kMinReads) && !stop.load() &&
                           std::chrono::steady_clock::now() < end;
             ++i) {
            const size_t n = sizes[i % 4];
            block = Numbered(written, n);
            AudioBufferList list{1, {{1, uint32_t(n * 4), block.data()}}};
            if (storage.Store(&list, n, written) != 0) stored = false;
            written += int64_t(n);
        }
        done = true;
    });
    Joiner joiner{writer, stop};
    std::vector<uint32_t> out(256);
    while (!done.load() && std::chrono::steady_clock::now() < end) {
        int64_t start = 0, stop = 0;
        if (storage.GetTimeBounds(start, stop) != 0 || stop - start < 256) continue;
        const int64_t first = start + (stop - start - 256) / 2;
        AudioBufferList list{1, {{1, uint32_t(out.size() * 4), out.data()}}};
        ASSERT_EQ(storage.Fetch(&list, 256, first), 0);
        // Frames already given up come back as zeros; those still held as stored.
        for (size_t i = 0; i < out.size(); ++i)
            ASSERT_TRUE(out[i] == 0 || out[i] == uint32_t(first + int64_t(i))) << i << ": " << out[i];
        ++checked;
    }
    writer.join();
    EXPECT_TRUE(stored.load());
    EXPECT_GE(checked.load(), kMinReads);
}

} // namespace
