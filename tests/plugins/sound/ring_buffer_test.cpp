// The ring buffer's sizing, pre-roll, start position, skip, drop and partial rules, its storage,
// and the player's format and block handling, without an audio device.

#include <gtest/gtest.h>

#include <algorithm>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <random>
#include <tuple>

#include "plugins/sound/audio_player.h"
#include "plugins/sound/audio_ring_buffer.h"
#include "plugins/sound/time_ring.h"
#include "tests/plugins/sound/sound_ring_test.h"
#include "tests/support/session/peer_support.h"

using namespace sound_test;

namespace {

constexpr int kChunk = 24576;

struct Ring {
    AudioStreamBasicDescription format = Format();
    QELAudioRingBuffer ring{kChunk, 0.0, &format};
    int64_t written = 0;

    bool Store(size_t frames) {
        auto data = Numbered(written, frames);
        const bool ok = ring.Store(data.data(), frames, SampleStamp(written));
        written += int64_t(frames);
        return ok;
    }
    // The result, with the frames read in out.
    int Fetch(size_t frames, std::vector<uint32_t>* out = nullptr, bool partial = false) {
        std::vector<uint32_t> buffer(frames, 0xEEEEEEEE);
        unsigned long long host = 0;
        const int r = ring.Fetch(buffer.data(), frames, host, partial);
        if (out) *out = buffer;
        return r;
    }
};

TEST(SoundRingBuffer, CapacityTable) {
    const struct {
        int chunk;
        double ms;
        double rate;
        unsigned long requested;
        unsigned long storage;
    } cases[] = {
        {24576, 0, 22050, 122880, 131072}, // the player's default form
        {24576, 0, 48000, 122880, 131072}, // 96000 frames are fewer than five chunks
        {24576, 0, 61439, 122880, 131072},
        {24576, 0, 96000, 196608, 262144}, // 192000 frames gain a chunk, then a power of two
        {0, 0, 22050, 44544, 65536},       // chunk 512 and 2000 ms by default
        {512, 1000, 5120, 5632, 8192},     // an exact multiple still gains a chunk
    };
    for (const auto& c : cases) {
        const AudioStreamBasicDescription f = Format(c.rate);
        QELAudioRingBuffer ring(c.chunk, c.ms, &f);
        EXPECT_EQ(ring.RequestedFrames(), c.requested) << c.rate;
        EXPECT_EQ(ring.StorageFrames(), c.storage) << c.rate;
    }
}

TEST(SoundRingBuffer, FormsWithoutStorage) {
    const struct {
        const char* name;
        AudioStreamBasicDescription format;
    } cases[] = {
        {"rate 0", Format(0)},
        {"no channels", Format(22050, 0)},
        {"a rate of four billion", Format(4e9)},
        {"a rate that is not a number", Format(NAN)},
        {"negative rate", Format(-22050)},
        {"more channels than any output", Format(22050, 1000)},
        {"no whole byte per frame", Format(22050, 1, 0x0C, 4)},
    };
    for (const auto& c : cases) {
        QELAudioRingBuffer ring(kChunk, 0.0, &c.format);
        EXPECT_FALSE(ring.HasStorage()) << c.name;
        unsigned long chunk = 9, buffers = 9;
        EXPECT_FALSE(ring.GetBufferSize(chunk, buffers, nullptr)) << c.name;
        uint32_t frame = 1;
        EXPECT_FALSE(ring.Store(&frame, 1, SampleStamp(0))) << c.name;
        unsigned long long host = 0;
        EXPECT_EQ(ring.Fetch(&frame, 1, host, false), -4) << c.name;
    }
    QELAudioRingBuffer none(kChunk, 0.0, nullptr);
    EXPECT_FALSE(none.HasStorage());
}

TEST(SoundRingBuffer, PreRollAndStartPosition) {
    const struct {
        size_t stored;
        size_t request;
        int result;
        uint32_t first; // the first frame read
    } cases[] = {
        {1023, 512, -3, 0},   // fewer than two requests
        {1024, 512, 0, 0},    // exactly two: start at max(start, end - 1536) = 0
        {5000, 512, 0, 3464}, // end - 3 requests
        {1999, 1000, -3, 0},  {4000, 1000, 0, 1000},
    };
    for (const auto& c : cases) {
        Ring r;
        ASSERT_TRUE(r.Store(c.stored));
        std::vector<uint32_t> got;
        EXPECT_EQ(r.Fetch(c.request, &got), c.result) << c.stored;
        EXPECT_EQ(r.ring.IsStarted(), c.result == 0);
        if (c.result == 0) {
            EXPECT_EQ(got, Numbered(c.first, c.request)) << c.stored;
            long long start, end, read;
            ASSERT_TRUE(r.ring.GetBufferStat(start, end, read));
            EXPECT_EQ(read, c.first + c.request);
        }
    }
    Ring empty;
    EXPECT_EQ(empty.Fetch(512), -3);
    EXPECT_FALSE(empty.ring.IsStarted());
}

TEST(SoundRingBuffer, SkipsAtTheEndAndResumesWhereItStopped) {
    Ring r;
    ASSERT_TRUE(r.Store(2048));
    std::vector<uint32_t> got;
    ASSERT_EQ(r.Fetch(512, &got), 0); // starts at 2048 - 1536 = 512
    ASSERT_EQ(r.Fetch(512, &got), 0);
    ASSERT_EQ(r.Fetch(512, &got), 0); // read position = end
    EXPECT_EQ(r.Fetch(512), -1);
    EXPECT_EQ(r.Fetch(512), -1);
    EXPECT_EQ(r.ring.SkippedCount(), 2u);
    // Too few frames after the read position: still skipped, nothing read.
    ASSERT_TRUE(r.Store(100));
    EXPECT_EQ(r.Fetch(512), -1);
    EXPECT_EQ(r.ring.SkippedCount(), 3u);
    ASSERT_TRUE(r.Store(1000));
    ASSERT_EQ(r.Fetch(512, &got), 0);
    EXPECT_EQ(got, Numbered(2048, 512));
    EXPECT_EQ(r.ring.SkippedCount(), 0u);
}

TEST(SoundRingBuffer, PartialReadsOnlyWhenTheLastCallFoundFrames) {
    Ring r;
    ASSERT_TRUE(r.Store(2048));
    std::vector<uint32_t> got;
    ASSERT_EQ(r.Fetch(1000, &got, true), 0); // starts at 2048 - 3000 -> 0; reads 0..999
    ASSERT_EQ(r.Fetch(1000, &got, true), 0); // 1000..1999
    ASSERT_EQ(r.Fetch(1000, &got, true), 2); // 48 frames, then zeros
    EXPECT_EQ(std::vector<uint32_t>(got.begin(), got.begin() + 48), Numbered(2000, 48));
    EXPECT_EQ(got[48], 0u);
    EXPECT_EQ(got.back(), 0u);
    // The state before this call was not an underrun, but the ring is stalled now.
    EXPECT_EQ(r.Fetch(1000, nullptr, true), -1);
}

TEST(SoundRingBuffer, AWriterFarAheadMakesTheReaderDropToTheOldestFrame) {
    Ring r;
    ASSERT_TRUE(r.Store(2048));
    ASSERT_EQ(r.Fetch(512), 0);
    // The reader stops while 140000 frames arrive in blocks of 22050.
    for (size_t stored = 0; stored < 140000; stored += 22050)
        ASSERT_TRUE(r.Store(22050));
    long long start, end, read;
    ASSERT_TRUE(r.ring.GetBufferStat(start, end, read));
    EXPECT_EQ(end, r.written);
    EXPECT_EQ(end - start, 131072);
    EXPECT_LT(read, start);
    std::vector<uint32_t> got;
    EXPECT_EQ(r.Fetch(512, &got), 1);
    EXPECT_EQ(got, Numbered(start, 512));
    EXPECT_EQ(r.ring.DroppedCount(), 1u);
    EXPECT_EQ(r.Fetch(512, &got), 0);
    EXPECT_EQ(got, Numbered(start + 512, 512));
    EXPECT_EQ(r.ring.DroppedCount(), 0u);
}

TEST(SoundRingBuffer, EdgesOfStoreAndFetch) {
    Ring r;
    uint32_t frame = 0;
    unsigned long long host = 0;
    EXPECT_TRUE(r.ring.Store(&frame, 0, SampleStamp(0)));
    EXPECT_EQ(r.ring.Fetch(&frame, 0, host, false), 0);
    EXPECT_EQ(r.ring.Fetch(static_cast<void*>(nullptr), 512, host, false), -4);
    EXPECT_FALSE(r.ring.Store(static_cast<const AudioBufferList*>(nullptr), 1, SampleStamp(0)));
    // More frames than the storage holds are refused whole.
    EXPECT_FALSE(r.Store(131073));
    EXPECT_TRUE(r.ring.IsEmpty());
    // The host time of a fetch is that of the last store, moved back by the frames still ahead.
    std::vector<uint32_t> data = Numbered(0, 22050);
    ASSERT_TRUE(r.ring.Store(data.data(), 22050, SampleStamp(0, 5000000000ull)));
    std::vector<uint32_t> out(512);
    ASSERT_EQ(r.ring.Fetch(out.data(), 512, host, false), 0);
    // The first read starts at end - 1536, that many frames after the last store's first frame.
    EXPECT_EQ(host, 5000000000ull + uint64_t(std::trunc(20514.0 / 22050.0 * 1e9)));
    // _store appends at the current end.
    ASSERT_TRUE(r.ring._store(data.data(), 100, 7));
    long long start, end, read;
    ASSERT_TRUE(r.ring.GetBufferStat(start, end, read));
    EXPECT_EQ(end, 22150);
}

TEST(SoundRingBuffer, NonInterleavedStereoIsRefusedWithTheUnimplementedLine) {
    session_test::LogCapture log;
    AudioStreamBasicDescription f = Format(22050, 2, 0x0C | kAudioFormatFlagIsNonInterleaved);
    // Non-interleaved frames are counted per buffer: one sample.
    f.mBytesPerFrame = f.mBytesPerPacket = 2;
    QELAudioRingBuffer ring(kChunk, 0.0, &f);
    ASSERT_TRUE(ring.HasStorage());
    unsigned long chunk = 0, buffers = 0;
    bool ni = false;
    ASSERT_TRUE(ring.GetBufferSize(chunk, buffers, &ni));
    EXPECT_EQ(buffers, 2u);
    EXPECT_TRUE(ni);
    uint16_t frames[8] = {};
    unsigned long long host = 0;
    EXPECT_FALSE(ring.Store(frames, 4, SampleStamp(0)));
    EXPECT_EQ(ring.Fetch(frames, 4, host, false), -4);
    EXPECT_TRUE(log.Contains("QELCln: UNIMPLEMENTED: ARB: (store) Non-interlieved buffer storage"));
    EXPECT_TRUE(log.Contains("QELCln: UNIMPLEMENTED: ARB: (fetch) Non-interlieved buffer fetching"));

    // The list form takes both channels.
    std::vector<uint16_t> left(4, 0x1111), right(4, 0x2222);
    AudioBufferList* list = static_cast<AudioBufferList*>(std::calloc(1, AudioBufferListSize(2)));
    list->mNumberBuffers = 2;
    list->mBuffers[0] = {1, 8, left.data()};
    list->mBuffers[1] = {1, 8, right.data()};
    EXPECT_TRUE(ring.Store(list, 4, SampleStamp(0)));
    std::free(list);
}

TEST(SoundTimeRing, BoundsGapsDiscardsAndWrapping) {
    QELTimeRing ring;
    ASSERT_TRUE(ring.Allocate(1, 4, 1000));
    EXPECT_EQ(ring.Capacity(), 1024ul);
    auto store = [&](int64_t first, size_t count) {
        auto data = Numbered(first, count);
        AudioBufferList list{1, {{1, uint32_t(count * 4), data.data()}}};
        return ring.Store(&list, count, first);
    };
    auto fetch = [&](int64_t first, size_t count) {
        std::vector<uint32_t> out(count, 0xEEEEEEEE);
        AudioBufferList list{1, {{1, uint32_t(count * 4), out.data()}}};
        EXPECT_EQ(ring.Fetch(&list, count, first), 0);
        EXPECT_EQ(list.mBuffers[0].mDataByteSize, count * 4);
        return out;
    };
    int64_t start = -1, end = -1;
    ASSERT_EQ(store(0, 100), 0);
    ASSERT_EQ(store(200, 100), 0); // a gap of zeros
    ASSERT_EQ(ring.GetTimeBounds(start, end), 0);
    EXPECT_EQ(start, 0);
    EXPECT_EQ(end, 300);
    auto got = fetch(90, 120);
    EXPECT_EQ(std::vector<uint32_t>(got.begin(), got.begin() + 10), Numbered(90, 10));
    EXPECT_EQ(std::vector<uint32_t>(got.begin() + 10, got.begin() + 110), std::vector<uint32_t>(100, 0));
    EXPECT_EQ(std::vector<uint32_t>(got.begin() + 110, got.end()), Numbered(200, 10));
    // Across the wrap of the slots; the oldest frames are given up.
    for (int64_t t = 300; t < 5000; t += 700)
        ASSERT_EQ(store(t, 700), 0);
    ASSERT_EQ(ring.GetTimeBounds(start, end), 0);
    EXPECT_EQ(end, 5200);
    EXPECT_EQ(start, 5200 - 1024);
    got = fetch(start - 10, 1034);
    EXPECT_EQ(std::vector<uint32_t>(got.begin(), got.begin() + 10), std::vector<uint32_t>(10, 0));
    EXPECT_EQ(std::vector<uint32_t>(got.begin() + 10, got.end()), Numbered(start, 1024));
    // A start before the end discards everything; a gap of a whole capacity leaves nothing.
    ASSERT_EQ(store(100, 10), 0);
    ASSERT_EQ(ring.GetTimeBounds(start, end), 0);
    EXPECT_EQ(start, 100);
    EXPECT_EQ(end, 110);
    ASSERT_EQ(store(5000, 10), 0);
    ASSERT_EQ(ring.GetTimeBounds(start, end), 0);
    EXPECT_EQ(start, 5000);
    EXPECT_EQ(fetch(5000, 10), Numbered(5000, 10));
    EXPECT_EQ(store(0, 1025), QELTimeRing::kTooMuch);
    // A list shorter than the frames is refused, never read past.
    uint32_t one = 0;
    AudioBufferList shortList{1, {{1, 4, &one}}};
    EXPECT_EQ(ring.Store(&shortList, 2, 6000), QELTimeRing::kBadList);
    EXPECT_EQ(ring.Fetch(&shortList, 2, 6000), QELTimeRing::kBadList);
}

// Buffers of `frames` frames of `bytes` bytes for each of `buffers` channels, and the list that
// holds them.
struct Lists {
    std::vector<std::vector<uint8_t>> data;
    std::unique_ptr<AudioBufferList, decltype(&std::free)> list{nullptr, &std::free};
    Lists(uint32_t buffers, size_t frames, size_t bytes, uint8_t fill) {
        list.reset(static_cast<AudioBufferList*>(std::calloc(1, AudioBufferListSize(buffers))));
        list->mNumberBuffers = buffers;
        for (uint32_t i = 0; i < buffers; ++i) {
            data.emplace_back(frames * bytes, fill);
            list->mBuffers[i] = {1, uint32_t(frames * bytes), data.back().data()};
        }
    }
    std::vector<uint32_t> Sizes() const {
        std::vector<uint32_t> sizes;
        for (uint32_t i = 0; i < list->mNumberBuffers; ++i)
            sizes.push_back(list->mBuffers[i].mDataByteSize);
        return sizes;
    }
};

// The fetch that decides and copies on one state check against the reference path (a check to
// decide on the lock, another in it, the storage's own bounds for the copy): the same script of
// stores (appends, gaps, rewinds, blocks beyond the capacity) and fetches (every size, partial or
// not, readers behind, inside and outside the lock window) gives the same results, frames, host
// times and counts on both. Non-interleaved channels go through buffer lists, one per channel.
TEST(SoundRingBuffer, FetchMatchesTheReferencePath) {
    const struct {
        int chunk;
        double ms;
        uint32_t channels;
        uint32_t flags;
    } shapes[] = {
        {24576, 0, 2, 0x0C}, // the player's form: the lock window is most of the storage
        {512, 0, 2, 0x0C},   // a small window: most fetches outside it
        {64, 100, 1, 0x0C},  // a small storage that wraps often
        {64, 100, 1, 0x2C},  // one non-interleaved channel
        {128, 50, 4, 0x0C},  // 8-byte frames
        {96, 80, 2, 0x2C},   // two non-interleaved channels
    };
    for (const auto& shape : shapes) {
        SCOPED_TRACE(shape.chunk);
        AudioStreamBasicDescription format = Format(22050, shape.channels, shape.flags);
        const bool lists = (shape.flags & kAudioFormatFlagIsNonInterleaved) && shape.channels > 1;
        // Non-interleaved frames are counted per buffer: one sample.
        if (lists) format.mBytesPerFrame = format.mBytesPerPacket = format.mBitsPerChannel / 8;
        const uint32_t buffers = lists ? shape.channels : 1;
        const size_t frameBytes = format.mBytesPerFrame;
        QELAudioRingBuffer fast(shape.chunk, shape.ms, &format), reference(shape.chunk, shape.ms, &format);
        reference.SetReferenceFetch(true);
        const size_t capacity = fast.StorageFrames();
        std::mt19937 random(uint32_t(shape.chunk) * 7 + shape.channels);
        int64_t sample = 0;
        for (int step = 0; step < 4000; ++step) {
            SCOPED_TRACE(step);
            const unsigned what = random() % 16;
            if (what < 6) {
                size_t frames = 1 + random() % (what == 0 ? capacity + capacity / 4 : capacity / 3 + 1);
                if (what == 1) sample += int64_t(random() % (capacity / 2 + 1)); // a gap
                if (what == 2) sample -= int64_t(random() % (capacity / 8 + 1)); // a rewind
                Lists in(buffers, frames, frameBytes, 0);
                for (uint32_t b = 0; b < buffers; ++b)
                    for (size_t k = 0; k < in.data[b].size(); ++k)
                        in.data[b][k] = uint8_t(sample * 3 + int64_t(k) + 101 * b);
                const AudioTimeStamp stamp = SampleStamp(sample, uint64_t(1000000 + step));
                if (lists)
                    ASSERT_EQ(fast.Store(in.list.get(), frames, stamp),
                              reference.Store(in.list.get(), frames, stamp));
                else
                    ASSERT_EQ(fast.Store(in.data[0].data(), frames, stamp),
                              reference.Store(in.data[0].data(), frames, stamp));
                sample += int64_t(frames);
            } else {
                const size_t frames = 1 + random() % (what == 6 ? capacity : 700);
                const bool partial = random() % 2 == 0;
                Lists a(buffers, frames, frameBytes, 0xEE), b(buffers, frames, frameBytes, 0xEE);
                unsigned long long ha = 7, hb = 7;
                if (lists)
                    ASSERT_EQ(fast.Fetch(a.list.get(), frames, ha, partial),
                              reference.Fetch(b.list.get(), frames, hb, partial));
                else
                    ASSERT_EQ(fast.Fetch(a.data[0].data(), frames, ha, partial),
                              reference.Fetch(b.data[0].data(), frames, hb, partial));
                ASSERT_EQ(a.data, b.data);
                ASSERT_EQ(a.Sizes(), b.Sizes());
                ASSERT_EQ(ha, hb);
            }
            long long s1 = 0, e1 = 0, r1 = 0, s2 = 0, e2 = 0, r2 = 0;
            ASSERT_TRUE(fast.GetBufferStat(s1, e1, r1));
            ASSERT_TRUE(reference.GetBufferStat(s2, e2, r2));
            ASSERT_EQ(std::make_tuple(s1, e1, r1), std::make_tuple(s2, e2, r2));
            ASSERT_EQ(fast.SkippedCount(), reference.SkippedCount());
            ASSERT_EQ(fast.DroppedCount(), reference.DroppedCount());
            ASSERT_EQ(fast.IsStarted(), reference.IsStarted());
        }
    }
}

TEST(SoundPlayer, StreamFormats) {
    const struct {
        uint32_t id;
        uint32_t flags;
        uint16_t channels;
        uint16_t bits;
        uint32_t rate;
        bool plays;
        qelaudio::SampleFormat sample;
    } cases[] = {
        {kLpcm, 0x0C, 2, 16, 22050, true, qelaudio::SampleFormat::S16LE},
        {kLpcm, 0x0E, 2, 16, 22050, true, qelaudio::SampleFormat::S16BE},
        {kLpcm, 0x0C, 2, 24, 48000, true, qelaudio::SampleFormat::S24LE},
        {kLpcm, 0x0C, 1, 32, 44100, true, qelaudio::SampleFormat::S32LE},
        {kLpcm, 0x09, 2, 32, 44100, true, qelaudio::SampleFormat::Float32LE},
        {kLpcm, 0x08, 1, 8, 8000, true, qelaudio::SampleFormat::U8},
        {0x616C6177, 0, 1, 8, 8000, true, qelaudio::SampleFormat::ALaw}, // 'alaw'
        {0x756C6177, 0, 1, 8, 8000, true, qelaudio::SampleFormat::ULaw}, // 'ulaw'
        {kLpcm, 0x2C, 2, 16, 22050, false, {}},                          // non-interleaved stereo
        {kLpcm, 0x0C, 2, 12, 22050, false, {}},
        {kLpcm, 0x0C, 0, 16, 22050, false, {}},
        {kLpcm, 0x0C, 2, 16, 0, false, {}},
        {kLpcm, 0x0C, 2, 16, 4000000000u, false, {}},
        {0x61616320, 0, 2, 16, 44100, false, {}}, // 'aac '
    };
    for (const auto& c : cases) {
        _HQEL_FSOUND form;
        form.formatId = c.id;
        form.flags = c.flags;
        form.channels = c.channels;
        form.bits = c.bits;
        form.rate = c.rate;
        QELCAudioPlayer player(nullptr, form);
        EXPECT_EQ(player.Format().mBytesPerFrame, uint32_t(c.channels) * c.bits / 8);
        EXPECT_EQ(player.Format().mFramesPerPacket, 1u);
        const auto out = QELCAudioPlayer::OutputFormat(player.Format());
        ASSERT_EQ(out.has_value(), c.plays) << c.flags << " " << c.bits << " " << c.rate;
        EXPECT_EQ(player.RingBuffer() != nullptr, c.plays) << "a ring only for a format that plays";
        if (out) {
            EXPECT_EQ(out->sample, c.sample);
            EXPECT_EQ(out->rate, c.rate);
        }
    }
}

TEST(SoundPlayer, BlocksBecomeWholeFramesAndASoundOfOneBlockPlays) {
    session_test::LogCapture log;
    _HQEL_FSOUND form;
    form.formatId = kLpcm;
    form.channels = 2;
    form.bits = 16;
    form.rate = 22050;
    form.flags = 0x0C;
    QELCAudioPlayer player(nullptr, form);
    // No sound server here: the player exists, takes blocks and plays nothing.
    EXPECT_FALSE(player.OutputOpen());
    EXPECT_NE(player.Start(), 0);
    bool logged = false;
    for (const auto& line : log.Lines())
        logged |= line.text.find("no audio output") != std::string::npos;
    EXPECT_TRUE(logged);

    std::vector<uint8_t> block(4403);
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = uint8_t(i * 7 + 1);
    std::vector<uint8_t> out(2048 * 4);
    AudioBufferList list{1, {{2, uint32_t(out.size()), out.data()}}};
    uint32_t flags = 0;
    EXPECT_EQ(player.AudioUnitCallback(&flags, nullptr, 0, 512, &list), 1) << "nothing yet";
    EXPECT_EQ(flags, kAudioUnitRenderAction_OutputIsSilence);
    // A sound of one block (1100 whole frames) is heard: its first frames come out at once.
    player.EnqueueData(block.data(), block.size(), 12.5);
    EXPECT_EQ(player.RunningSampleTime(), 1100.0);
    flags = 0;
    EXPECT_EQ(player.AudioUnitCallback(&flags, nullptr, 0, 512, &list), 0);
    EXPECT_EQ(flags, 0u);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 512 * 4, block.begin()));
    player.EnqueueData(block.data(), 4400, 12.6);
    flags = 0;
    EXPECT_EQ(player.AudioUnitCallback(&flags, nullptr, 0, 512, &list), 0);
    EXPECT_EQ(flags, 0u);

    player.Stop();
    EXPECT_EQ(player.RingBuffer(), nullptr);
    player.EnqueueData(block.data(), block.size(), 1.0); // after Stop: ignored
}

TEST(SoundPlayer, AFormWithoutWholeFramesPlaysNothing) {
    _HQEL_FSOUND form;
    form.formatId = kLpcm;
    form.channels = 1;
    form.bits = 4;
    form.rate = 22050;
    QELCAudioPlayer player(nullptr, form);
    EXPECT_EQ(player.Format().mBytesPerFrame, 0u);
    uint8_t bytes[16] = {};
    player.EnqueueData(bytes, sizeof(bytes), 0);
    EXPECT_EQ(player.RunningSampleTime(), 0.0);
}

} // namespace
