/*
 * Converts sound timestamps between units, reads the system clocks, maps audio format codes, and
 * turns audio buffer lists into one flat block and back. The block is the 64-byte time stamp, a
 * 4-byte buffer count, then for each buffer an 8-byte head (channels, byte size) followed by its
 * samples. The CFData functions wrap the same two steps around a byte vector. Lists and blocks
 * come from malloc or calloc, and whether a list owns its sample memory depends on how it was
 * made, so the flag given when freeing it must match.
 */
#include "plugins/sound/snd_util.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "framework/qel_session_msgs.h"

namespace {

constexpr size_t kStampSize = sizeof(AudioTimeStamp);
constexpr size_t kHeadSize = kStampSize + 4;
constexpr size_t kEntryHeadSize = 8;
// Each entry of a serialised list needs this many bytes left before it is read.
constexpr size_t kEntryMinimum = 13;

// The first character lands in the highest byte, so "lpcm" is 0x6C70636D.
constexpr uint32_t FourCC(const char (&s)[5]) {
    return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) |
           (uint32_t(uint8_t(s[2])) << 8) | uint32_t(uint8_t(s[3]));
}

struct FormatTag {
    unsigned long tag;
    unsigned long id;
};
constexpr FormatTag kFormatTags[] = {
    {1, FourCC("lpcm")}, {2, FourCC("ima4")},    {6, FourCC("alaw")},
    {7, FourCC("ulaw")}, {0x55, FourCC(".mp3")},
};

double Clock(clockid_t id) {
    // Zeroed beforehand, so a failing clock reads as 0 rather than as stray memory.
    timespec ts{};
    clock_gettime(id, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// The boot time in seconds since 1970 from the "btime" line; false when there is none.
bool ReadBootTime(const char* path, double* out) {
    FILE* f = std::fopen(path, "r");
    if (!f) return false;
    char line[256];
    bool found = false;
    // Lines longer than the buffer arrive in pieces; a piece that does not begin with "btime" and
    // a number is passed over like any other line.
    while (std::fgets(line, sizeof(line), f)) {
        unsigned long long seconds = 0;
        if (std::sscanf(line, "btime %llu", &seconds) == 1) {
            *out = double(seconds);
            found = true;
            break;
        }
    }
    std::fclose(f);
    return found;
}

} // namespace

using qel_wire::GetU32;
using qel_wire::PutU32;

double SndWaveTimeStampFromNanosec(unsigned long long ns) {
    return double(ns) * 1e-9;
}

unsigned long long SndWaveTimeStampToNanosec(double s) {
    const double ns = s * 1000000000.0;
    // Written negated so that NaN gives 0, as negative times do.
    if (!(ns >= 0)) return 0;
    // The limit is 2^64, the first value that no longer fits, and converting it would be
    // undefined.
    if (ns >= 18446744073709551616.0) return ULLONG_MAX;
    return static_cast<unsigned long long>(ns);
}

double SndWaveTimeStampFromWin(unsigned short ms) {
    return ms / 1000.0;
}

unsigned short SndWaveTimeStampToWin(double s) {
    // The result counts milliseconds and wraps every 65.536 seconds: 70 s is 70000 ms, which gives
    // 4464.
    const double ms = std::trunc(s * 1000.0);
    if (!std::isfinite(ms)) return 0;
    // The remainder is exact, so this is the low 16 bits of the integer however large it is.
    double low = std::fmod(ms, 65536.0);
    // fmod keeps the sign of its input, so -1000 ms is moved up to 64536, as 16-bit wrapping would
    // have it.
    if (low < 0) low += 65536.0;
    return static_cast<unsigned short>(low);
}

double snd_detail::UptimeFrom(const char* statPath) {
    const double now = Clock(CLOCK_REALTIME);
    double boot = 0;
    if (!ReadBootTime(statPath, &boot)) {
        std::printf("ERROR: sysctlbyname failed!");
        std::fflush(stdout);
        // Without a boot time the result is the realtime clock itself, in seconds since 1970.
        boot = 0;
    }
    return now - boot;
}

double SndGetUptime() {
    return snd_detail::UptimeFrom("/proc/stat");
}

unsigned long long SndGetHostTime() {
    // Nanoseconds of the same monotonic clock that SndGetWaveTimeStamp gives in seconds; 0 means
    // that the clock could not be read.
    timespec ts{};
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
    return static_cast<unsigned long long>(ts.tv_sec) * 1000000000ull +
           static_cast<unsigned long long>(ts.tv_nsec);
}

double SndGetWaveTimeStamp() {
    return Clock(CLOCK_MONOTONIC);
}

unsigned short SndGetWinWaveTimeStamp() {
    return SndWaveTimeStampToWin(SndGetWaveTimeStamp());
}

unsigned long SndCAAudioFormatIDFromRDP(unsigned long tag) {
    for (const FormatTag& t : kFormatTags)
        if (t.tag == tag) return t.id;
    // 0 stands for "not in the table", in this direction and in the reverse one.
    return 0;
}

unsigned long SndCAAudioFormatIDToRDP(unsigned long id) {
    for (const FormatTag& t : kFormatTags)
        if (t.id == id) return t.tag;
    return 0;
}

void* SndAllocateABLSerilizedBuffer(const AudioTimeStamp& stamp, const AudioStreamBasicDescription& format,
                                    const AudioBufferList& list, int* outSize, bool deinterleave) {
    // Set before anything can fail, so a null result comes with size 0. On success the caller owns
    // the block and releases it with free.
    if (outSize) *outSize = 0;
    AudioStreamBasicDescription fmt = format;
    // When set, the one interleaved buffer goes out as this many one-channel buffers.
    uint32_t split = 0;
    if (deinterleave) {
        // Brings the sizes down to one channel, since the copy loop below takes mBytesPerFrame as
        // the size of one sample: 16-bit stereo goes from 4 bytes to 2.
        if (!(fmt.mFormatFlags & kAudioFormatFlagIsNonInterleaved) && fmt.mChannelsPerFrame > 0) {
            fmt.mFormatFlags |= kAudioFormatFlagIsNonInterleaved;
            fmt.mBytesPerPacket /= fmt.mChannelsPerFrame;
            fmt.mBytesPerFrame /= fmt.mChannelsPerFrame;
        }
        if (list.mNumberBuffers == 1 && list.mBuffers[0].mNumberChannels >= 2)
            split = list.mBuffers[0].mNumberChannels;
    }

    const uint32_t count = split ? split : list.mNumberBuffers;
    size_t total = kHeadSize;
    for (uint32_t i = 0; i < count; ++i) {
        const size_t bytes = split ? list.mBuffers[0].mDataByteSize / split : list.mBuffers[i].mDataByteSize;
        total += kEntryHeadSize + bytes;
        // The size is reported as an int, so a larger total is refused; testing at each step also
        // stops the loop early.
        if (total > size_t(INT_MAX)) return nullptr;
    }
    auto* out = static_cast<uint8_t*>(std::malloc(total));
    if (!out) return nullptr;

    std::memcpy(out, &stamp, kStampSize);
    PutU32(out + kStampSize, count);
    uint8_t* p = out + kHeadSize;
    for (uint32_t i = 0; i < count; ++i) {
        if (!split) {
            const AudioBuffer& b = list.mBuffers[i];
            PutU32(p, b.mNumberChannels);
            PutU32(p + 4, b.mDataByteSize);
            if (b.mDataByteSize) {
                // A buffer with a size but no data goes out as silence, keeping the announced
                // length true.
                if (b.mData)
                    std::memcpy(p + kEntryHeadSize, b.mData, b.mDataByteSize);
                else
                    std::memset(p + kEntryHeadSize, 0, b.mDataByteSize);
            }
            p += kEntryHeadSize + b.mDataByteSize;
            continue;
        }
        const AudioBuffer& src = list.mBuffers[0];
        const size_t channelBytes = src.mDataByteSize / split;
        PutU32(p, 1);
        PutU32(p + 4, uint32_t(channelBytes));
        uint8_t* dst = p + kEntryHeadSize;
        // Covers a missing source and any bytes at the end that do not make up a whole sample.
        std::memset(dst, 0, channelBytes);
        const size_t sample = fmt.mBytesPerFrame;
        const size_t frame = sample * split;
        if (src.mData && sample) {
            const auto* from = static_cast<const uint8_t*>(src.mData);
            size_t written = 0;
            // Channel i starts at its own sample and steps over whole frames. For 16 bytes of
            // 16-bit stereo, channel 1 takes offsets 2, 6, 10 and 14 and becomes an 8-byte entry;
            // the block is 68 + 2 * 16 = 100 bytes.
            for (size_t pos = i * sample;
                 pos + sample <= src.mDataByteSize && written + sample <= channelBytes;
                 pos += frame, written += sample)
                std::memcpy(dst + written, from + pos, sample);
        }
        p += kEntryHeadSize + channelBytes;
    }
    if (outSize) *outSize = int(total);
    return out;
}

AudioBufferList* SndAllocateAudioBufferList(void* data, int size, AudioTimeStamp* outStamp, bool copyData) {
    if (!data || size < 16) return nullptr;
    // Past the first check, a failure leaves the caller a zeroed stamp; the real one is written
    // only once the whole list has been read.
    if (outStamp) std::memset(outStamp, 0, sizeof(*outStamp));
    const auto* p = static_cast<const uint8_t*>(data);
    size_t remaining = size_t(size);
    if (remaining <= kStampSize) return nullptr;
    AudioTimeStamp stamp;
    // Copied rather than read in place, because the incoming bytes need not be aligned for the
    // struct.
    std::memcpy(&stamp, p, kStampSize);
    p += kStampSize;
    remaining -= kStampSize;
    if (remaining <= 4) return nullptr;
    const uint32_t count = GetU32(p);
    p += 4;
    remaining -= 4;
    // Every entry takes at least its 8-byte head, so the bytes bound the count before anything
    // is allocated for it.
    if (count == 0 || count > remaining / kEntryHeadSize) return nullptr;

    auto* list = static_cast<AudioBufferList*>(std::calloc(1, AudioBufferListSize(count)));
    if (!list) return nullptr;
    list->mNumberBuffers = count;
    bool ok = true;
    uint32_t filled = 0;
    for (; filled < count; ++filled) {
        // Twelve bytes left, a head and four bytes of samples, are still too few; the last entry
        // must carry at least five.
        if (remaining < kEntryMinimum) {
            ok = false;
            break;
        }
        const uint32_t channels = GetU32(p);
        const uint32_t bytes = GetU32(p + 4);
        // Subtracting from what remains cannot go below zero after the check above, whereas adding
        // to the untrusted size could overflow a 32-bit size_t.
        if (bytes > remaining - kEntryHeadSize) {
            ok = false;
            break;
        }
        AudioBuffer& b = list->mBuffers[filled];
        b.mNumberChannels = channels;
        b.mDataByteSize = bytes;
        const uint8_t* payload = p + kEntryHeadSize;
        if (!copyData) {
            // The list now points into the caller's block, which must outlive it, and the list
            // must be freed with freeData false.
            b.mData = const_cast<uint8_t*>(payload);
        } else if (bytes) {
            b.mData = std::malloc(bytes);
            if (!b.mData) {
                ok = false;
                break;
            }
            std::memcpy(b.mData, payload, bytes);
        }
        p += kEntryHeadSize + bytes;
        remaining -= kEntryHeadSize + bytes;
    }
    if (!ok) {
        // Only entries before the failing one own memory. Empty entries hold the null pointer from
        // calloc, which free accepts.
        if (copyData)
            for (uint32_t i = 0; i < filled; ++i)
                std::free(list->mBuffers[i].mData);
        std::free(list);
        return nullptr;
    }
    if (outStamp) *outStamp = stamp;
    return list;
}

void SndFreeABLPointer(AudioBufferList* list, bool freeData) {
    if (!list) return;
    // freeData must repeat the copyData choice made when the list was built: true on a borrowing
    // list would free pointers into the middle of another block.
    if (freeData)
        for (uint32_t i = 0; i < list->mNumberBuffers; ++i)
            std::free(list->mBuffers[i].mData);
    std::free(list);
}

SndDataRef CFDataCreateWithABL(const AudioTimeStamp& stamp, const AudioStreamBasicDescription& format,
                               const AudioBufferList& list, bool deinterleave) {
    int size = 0;
    void* block = SndAllocateABLSerilizedBuffer(stamp, format, list, &size, deinterleave);
    if (!block) return nullptr;
    const auto* bytes = static_cast<const uint8_t*>(block);
    SndDataRef out = new (std::nothrow) std::vector<uint8_t>();
    if (out) {
        // assign may throw when memory runs out; catching it here lets the block below be freed
        // and turns the failure into a null result. Otherwise the caller owns the vector and
        // deletes it.
        try {
            out->assign(bytes, bytes + size);
        } catch (...) {
            delete out;
            out = nullptr;
        }
    }
    std::free(block);
    return out;
}

AudioBufferList* CFDataCopyABL(SndDataRef data, AudioTimeStamp* outStamp, bool copyData) {
    if (!data || data->size() > size_t(INT_MAX)) return nullptr;
    // Without copying, the list points into the vector's storage, so the vector must not be
    // changed or deleted while the list is in use.
    return SndAllocateAudioBufferList(data->data(), int(data->size()), outStamp, copyData);
}

AudioBufferList* QELAllocateAudioBufferList(unsigned long buffers, unsigned long bytes) {
    // The first test keeps the size calculation from overflowing; the others match the 32-bit
    // fields that receive the two values.
    if (buffers > (SIZE_MAX - sizeof(AudioBufferList)) / sizeof(AudioBuffer) || buffers > UINT32_MAX ||
        bytes > UINT32_MAX)
        return nullptr;
    auto* list = static_cast<AudioBufferList*>(std::calloc(1, AudioBufferListSize(buffers)));
    if (!list) return nullptr;
    list->mNumberBuffers = uint32_t(buffers);
    for (unsigned long i = 0; i < buffers; ++i) {
        AudioBuffer& b = list->mBuffers[i];
        b.mNumberChannels = 1;
        b.mDataByteSize = uint32_t(bytes);
        if (!bytes) continue;
        b.mData = std::calloc(1, bytes);
        if (!b.mData) {
            // The list was zeroed, so entries not reached yet hold null and the normal destroy
            // function can clean up a half-built list.
            QELDestroyAudioBufferList(list);
            return nullptr;
        }
    }
    return list;
}

void QELDestroyAudioBufferList(AudioBufferList* list) {
    // Suits lists that own their samples, such as those from QELAllocateAudioBufferList or a
    // copying read.
    SndFreeABLPointer(list, true);
}
