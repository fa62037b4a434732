// The sound time stamps, format tags and flat buffer lists.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "plugins/sound/snd_util.h"

namespace {

// Checks the sound helpers for time conversion, format tags and buffer lists against values worked
// out by hand. Small builders supply one fixed stream format, a recognisable stamp and flat lists
// with a chosen entry count, and the list tests pass these to the allocators and parsers. The flat
// form is a 64-byte stamp, a 4-byte count, then for each buffer its channels, its byte size and
// its data. A list must be freed with the same copy flag it was made with, and one made without
// copying needs its source bytes for as long as it is in use.
constexpr uint32_t FourCC(const char (&s)[5]) {
    return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) |
           (uint32_t(uint8_t(s[2])) << 8) | uint32_t(uint8_t(s[3]));
}

// Copies the bytes out instead of casting the pointer, so p needs no alignment.
uint32_t U32At(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// Two channels of 16 bits make a 4-byte frame, and a packet is one frame. The 8 bytes used below
// are therefore two frames.
AudioStreamBasicDescription Stereo16() {
    AudioStreamBasicDescription f{};
    f.mSampleRate = 22050;
    f.mFormatID = FourCC("lpcm");
    f.mFormatFlags = 0x0C;
    f.mBytesPerPacket = 4;
    f.mFramesPerPacket = 1;
    f.mBytesPerFrame = 4;
    f.mChannelsPerFrame = 2;
    f.mBitsPerChannel = 16;
    return f;
}

// The eight bytes of the host time all differ, so a swapped or shifted byte shows when the stamp
// is compared as raw memory.
AudioTimeStamp Stamp(double sample) {
    AudioTimeStamp s{};
    s.mSampleTime = sample;
    s.mHostTime = 0x1122334455667788ull;
    s.mFlags = 3;
    return s;
}

// A serialised list built by hand: the stamp, then the entries as given.
std::vector<uint8_t> Serialised(std::initializer_list<std::pair<uint32_t, std::vector<uint8_t>>> entries,
                                uint32_t count) {
    // The stamp is only filler here: 64 bytes that put the count at offset 64 and the first entry
    // at 68.
    std::vector<uint8_t> out(64, 0xAB);
    auto put = [&](uint32_t v) {
        // Low byte first, which is how U32At reads a number back on a little-endian machine.
        for (int i = 0; i < 4; ++i)
            out.push_back(uint8_t(v >> (8 * i)));
    };
    // The count is written as given and not taken from the entries, so a case can announce more
    // entries than it holds.
    put(count);
    for (const auto& [channels, bytes] : entries) {
        put(channels);
        put(uint32_t(bytes.size()));
        out.insert(out.end(), bytes.begin(), bytes.end());
    }
    return out;
}

TEST(SndTimeStamps, ConversionsTable) {
    const struct {
        double seconds;
        unsigned short win;
    } toWin[] = {
        {65.5371, 1},                      // 65537 ms wraps past 65536
        {1.0009, 1000},                    // truncated, not rounded
        {0.0, 0},         {-0.001, 65535}, // the low 16 bits of -1
        {2147483.648, 0},                  // 2^31 ms: beyond 32 bits, still the low 16 bits
        {1e300, 0},                        // far beyond 64 bits: a multiple of 65536
        {NAN, 0},
    };
    for (const auto& c : toWin)
        EXPECT_EQ(SndWaveTimeStampToWin(c.seconds), c.win) << c.seconds;

    EXPECT_DOUBLE_EQ(SndWaveTimeStampFromWin(1500), 1.5);
    EXPECT_EQ(SndWaveTimeStampToNanosec(1.5), 1500000000ull);
    EXPECT_DOUBLE_EQ(SndWaveTimeStampFromNanosec(250000000), 0.25);
    // Time before zero and a time that is no number both become 0, and one too large stops at the
    // top: 1e30 s would be 1e39 ns, while 64 bits end near 1.8e19.
    EXPECT_EQ(SndWaveTimeStampToNanosec(-2.0), 0ull);
    EXPECT_EQ(SndWaveTimeStampToNanosec(NAN), 0ull);
    EXPECT_EQ(SndWaveTimeStampToNanosec(1e30), ~0ull);
}

TEST(SndTimeStamps, ClocksFollowTheMachine) {
    const unsigned long long a = SndGetHostTime();
    // The wave time is read between two host times, so it has to lie between them once they are in
    // seconds; a millisecond either way is tolerated.
    const double wave = SndGetWaveTimeStamp();
    const unsigned long long b = SndGetHostTime();
    EXPECT_LE(a, b);
    EXPECT_GE(wave, SndWaveTimeStampFromNanosec(a) - 1e-3);
    EXPECT_LE(wave, SndWaveTimeStampFromNanosec(b) + 1e-3);

    timespec boot{};
    clock_gettime(CLOCK_BOOTTIME, &boot);
    // btime has whole seconds: the uptime agrees to within about one.
    EXPECT_NEAR(SndGetUptime(), double(boot.tv_sec), 2.0);
    // Without a boot time the uptime is the time since 1970.
    testing::internal::CaptureStdout();
    // The file cannot be opened, which forces the fallback. The message goes to standard output,
    // so the capture has to begin before this call.
    const double fallback = snd_detail::UptimeFrom("/nonexistent/stat");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR: sysctlbyname failed!");
    EXPECT_NEAR(fallback, double(std::time(nullptr)), 2.0);
}

TEST(SndFormatTags, BothWays) {
    const struct {
        unsigned long tag;
        unsigned long id;
    } table[] = {{1, FourCC("lpcm")},
                 {2, FourCC("ima4")},
                 {6, FourCC("alaw")},
                 {7, FourCC("ulaw")},
                 {0x55, FourCC(".mp3")}};
    for (const auto& t : table) {
        EXPECT_EQ(SndCAAudioFormatIDFromRDP(t.tag), t.id);
        EXPECT_EQ(SndCAAudioFormatIDToRDP(t.id), t.tag);
    }
    // Values without a partner give 0 in both directions. An id is four characters, so the
    // trailing space in "aac " is part of it.
    EXPECT_EQ(SndCAAudioFormatIDFromRDP(3), 0ul);
    EXPECT_EQ(SndCAAudioFormatIDFromRDP(0x11), 0ul);
    EXPECT_EQ(SndCAAudioFormatIDToRDP(FourCC("aac ")), 0ul);
}

TEST(SndBufferLists, SerialisedWithAndWithoutDeinterleaving) {
    const uint8_t frames[8] = {0x10, 0x11, 0x20, 0x21, 0x12, 0x13, 0x22, 0x23}; // L0 R0 L1 R1
    AudioBufferList one{};
    one.mNumberBuffers = 1;
    // The list's data pointer is not const, hence the cast; the array itself is const and must
    // only be read.
    one.mBuffers[0] = {2, sizeof(frames), const_cast<uint8_t*>(frames)};
    const AudioTimeStamp stamp = Stamp(12.0);

    int size = -1;
    auto* split = static_cast<uint8_t*>(SndAllocateABLSerilizedBuffer(stamp, Stereo16(), one, &size, true));
    ASSERT_NE(split, nullptr);
    // 64 for the stamp, 4 for the count, and two entries of 8 + 4 bytes: 92. Splitting raises the
    // number of buffers from one to two.
    ASSERT_EQ(size, 92);
    EXPECT_EQ(std::memcmp(split, &stamp, 64), 0);
    EXPECT_EQ(U32At(split + 64), 2u);
    // One channel, 4 bytes, then the left samples of both frames: bytes 0 and 1 of the first
    // frame, bytes 0 and 1 of the second.
    const uint8_t left[] = {1, 0, 0, 0, 4, 0, 0, 0, 0x10, 0x11, 0x12, 0x13};
    const uint8_t right[] = {1, 0, 0, 0, 4, 0, 0, 0, 0x20, 0x21, 0x22, 0x23};
    EXPECT_EQ(std::memcmp(split + 68, left, sizeof(left)), 0);
    EXPECT_EQ(std::memcmp(split + 80, right, sizeof(right)), 0);
    std::free(split);

    auto* plain = static_cast<uint8_t*>(SndAllocateABLSerilizedBuffer(stamp, Stereo16(), one, &size, false));
    ASSERT_NE(plain, nullptr);
    // Unsplit there is a single entry: 64 + 4 + 8 + 8 = 84, with its data starting at offset 76.
    ASSERT_EQ(size, 84);
    EXPECT_EQ(U32At(plain + 64), 1u);
    EXPECT_EQ(U32At(plain + 68), 2u);
    EXPECT_EQ(U32At(plain + 72), 8u);
    EXPECT_EQ(std::memcmp(plain + 76, frames, 8), 0);

    // Parsed back, pointing into the bytes and as copies.
    for (bool copy : {false, true}) {
        AudioTimeStamp parsed{};
        AudioBufferList* list = SndAllocateAudioBufferList(plain, size, &parsed, copy);
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(std::memcmp(&parsed, &stamp, 64), 0);
        ASSERT_EQ(list->mNumberBuffers, 1u);
        EXPECT_EQ(list->mBuffers[0].mNumberChannels, 2u);
        ASSERT_EQ(list->mBuffers[0].mDataByteSize, 8u);
        EXPECT_EQ(std::memcmp(list->mBuffers[0].mData, frames, 8), 0);
        // Without copying, the list points straight into the serialised bytes, which is why plain
        // is freed only after the loop.
        EXPECT_EQ(list->mBuffers[0].mData == plain + 76, !copy);
        SndFreeABLPointer(list, copy);
    }
    std::free(plain);

    // A list that already has two buffers goes out as it is, and the byte-buffer form matches.
    uint8_t a[4] = {1, 2, 3, 4}, b[5] = {5, 6, 7, 8, 9};
    // The buffers get no memory of their own, since they are pointed at the two local arrays next.
    // That is also why this list is later freed with false: freeing the arrays would be an error.
    auto* two = QELAllocateAudioBufferList(2, 0);
    ASSERT_NE(two, nullptr);
    two->mBuffers[0] = {1, sizeof(a), a};
    two->mBuffers[1] = {1, sizeof(b), b};
    SndDataRef data = CFDataCreateWithABL(stamp, Stereo16(), *two, true);
    ASSERT_NE(data, nullptr);
    // Each entry is its 8-byte head plus its data, 12 for the 4 bytes and 13 for the 5. The
    // unequal lengths show that every entry keeps its own size.
    EXPECT_EQ(data->size(), 68u + 12u + 13u);
    AudioBufferList* back = CFDataCopyABL(data, nullptr, true);
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(back->mNumberBuffers, 2u);
    EXPECT_EQ(std::memcmp(back->mBuffers[1].mData, b, sizeof(b)), 0);
    SndFreeABLPointer(back, true);
    delete data;
    SndFreeABLPointer(two, false);
    EXPECT_EQ(CFDataCopyABL(nullptr, nullptr, false), nullptr);
}

TEST(SndBufferLists, ParsingRefusesWhatDoesNotFit) {
    // A single empty entry leaves 4 + 8 = 12 bytes behind the stamp, one short of the 13 needed.
    // An empty entry followed by one of 5 bytes leaves 25 and parses, so emptiness alone is no
    // reason to refuse.
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        bool parses;
    } cases[] = {
        {"one buffer of 8 bytes", Serialised({{2, std::vector<uint8_t>(8, 7)}}, 1), true},
        {"entry declares 9 bytes in 84",
         [] {
             auto v = Serialised({{2, std::vector<uint8_t>(8, 7)}}, 1);
             // Offset 72 is the low byte of the entry's size, after the stamp, the count and the
             // channels. It now claims 9 where 8 bytes follow.
             v[72] = 9;
             return v;
         }(),
         false},
        {"one empty buffer: fewer than 13 bytes left", Serialised({{1, {}}}, 1), false},
        {"no buffers", Serialised({}, 0), false},
        {"a count that the bytes cannot hold", Serialised({{1, std::vector<uint8_t>(8, 1)}}, 0xFFFFFFFFu),
         false},
        {"a second entry missing", Serialised({{1, std::vector<uint8_t>(8, 1)}}, 2), false},
        {"stamp only", std::vector<uint8_t>(64, 0), false},
        {"stamp and a short count", std::vector<uint8_t>(68, 0), false},
        {"under 16 bytes", std::vector<uint8_t>(15, 0), false},
        {"empty first, data second", Serialised({{1, {}}, {1, std::vector<uint8_t>(5, 3)}}, 2), true},
    };
    for (const auto& c : cases) {
        for (bool copy : {false, true}) {
            std::vector<uint8_t> bytes = c.bytes;
            AudioTimeStamp stamp;
            // The pattern makes sure that a zero host time was written by the parser and was not
            // there before.
            std::memset(&stamp, 0x5A, sizeof(stamp));
            AudioBufferList* list = SndAllocateAudioBufferList(bytes.data(), int(bytes.size()), &stamp, copy);
            EXPECT_EQ(list != nullptr, c.parses) << c.name;
            // The stamp is only checked from 16 bytes up, which leaves out the 15-byte case.
            if (!list && bytes.size() >= 16) {
                EXPECT_EQ(stamp.mHostTime, 0u) << c.name << ": the stamp is cleared";
            }
            // Runs for refused input too, so freeing has to accept a null list.
            SndFreeABLPointer(list, copy);
        }
    }
    EXPECT_EQ(SndAllocateAudioBufferList(nullptr, 100, nullptr, false), nullptr);
    uint8_t small[20] = {};
    // The pointer is valid here, so the refusal comes from the negative size alone.
    EXPECT_EQ(SndAllocateAudioBufferList(small, -5, nullptr, false), nullptr);
}

TEST(SndBufferLists, AllocatedListsAreZeroedAndFreed) {
    AudioBufferList* list = QELAllocateAudioBufferList(3, 16);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->mNumberBuffers, 3u);
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(list->mBuffers[i].mNumberChannels, 1u);
        ASSERT_EQ(list->mBuffers[i].mDataByteSize, 16u);
        const auto* bytes = static_cast<const uint8_t*>(list->mBuffers[i].mData);
        for (int b = 0; b < 16; ++b)
            EXPECT_EQ(bytes[b], 0);
    }
    QELDestroyAudioBufferList(list);
    QELDestroyAudioBufferList(nullptr);
    SndFreeABLPointer(nullptr, true);
    // No allocation can hold this many entries; the answer must be null and not a small block from
    // a size that wrapped around.
    EXPECT_EQ(QELAllocateAudioBufferList(~0ul, 1), nullptr);
}

} // namespace
