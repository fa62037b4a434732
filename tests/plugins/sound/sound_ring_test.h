#pragma once

// What the ring buffer's tests share: the default form's stream format and frames that carry
// their own frame number, so that any frame read back shows where it came from.

#include <cstdint>
#include <cstring>
#include <vector>

#include "plugins/sound/snd_types.h"

namespace sound_test {

constexpr uint32_t kLpcm = 0x6C70636D; // 'lpcm'

inline AudioStreamBasicDescription Format(double rate = 22050, uint32_t channels = 2, uint32_t flags = 0x0C,
                                          uint32_t bits = 16) {
    AudioStreamBasicDescription f{};
    f.mSampleRate = rate;
    f.mFormatID = kLpcm;
    f.mFormatFlags = flags;
    f.mFramesPerPacket = 1;
    f.mChannelsPerFrame = channels;
    f.mBitsPerChannel = bits;
    f.mBytesPerFrame = channels * bits / 8;
    f.mBytesPerPacket = f.mBytesPerFrame;
    return f;
}

// count 4-byte frames numbered from first.
inline std::vector<uint32_t> Numbered(int64_t first, size_t count) {
    std::vector<uint32_t> frames(count);
    for (size_t i = 0; i < count; ++i)
        frames[i] = uint32_t(first + int64_t(i));
    return frames;
}

inline AudioTimeStamp SampleStamp(int64_t sample, uint64_t host = 0) {
    AudioTimeStamp s;
    std::memset(&s, 0, sizeof(s));
    s.mSampleTime = double(sample);
    s.mHostTime = host;
    s.mFlags = kAudioTimeStampSampleTimeValid | (host ? uint32_t(kAudioTimeStampHostTimeValid) : 0u);
    return s;
}

} // namespace sound_test
