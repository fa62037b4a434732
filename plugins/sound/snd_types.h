#pragma once

// The audio records of the sound path, in the layouts that the serialised buffer list and the
// player rely on. They live in memory only, except AudioTimeStamp, whose 64 bytes are copied into
// the serialised form as they are.

#include <cstddef>
#include <cstdint>

struct SMPTETime {
    int16_t mSubframes;
    int16_t mSubframeDivisor;
    uint32_t mCounter;
    uint32_t mType;
    uint32_t mFlags;
    int16_t mHours;
    int16_t mMinutes;
    int16_t mSeconds;
    int16_t mFrames;
};
static_assert(sizeof(SMPTETime) == 24);

enum : uint32_t {
    kAudioTimeStampSampleTimeValid = 0x1,
    kAudioTimeStampHostTimeValid = 0x2,
};

struct AudioTimeStamp {
    double mSampleTime;
    uint64_t mHostTime;
    double mRateScalar;
    uint64_t mWordClockTime;
    SMPTETime mSMPTETime;
    uint32_t mFlags;
    uint32_t mReserved;
};
static_assert(sizeof(AudioTimeStamp) == 64);

// Linear-PCM format flags.
enum : uint32_t {
    kAudioFormatFlagIsFloat = 0x1,
    kAudioFormatFlagIsBigEndian = 0x2,
    kAudioFormatFlagIsSignedInteger = 0x4,
    kAudioFormatFlagIsPacked = 0x8,
    kAudioFormatFlagIsNonInterleaved = 0x20,
};

struct AudioStreamBasicDescription {
    double mSampleRate;
    uint32_t mFormatID;
    uint32_t mFormatFlags;
    uint32_t mBytesPerPacket;
    uint32_t mFramesPerPacket;
    uint32_t mBytesPerFrame;
    uint32_t mChannelsPerFrame;
    uint32_t mBitsPerChannel;
    uint32_t mReserved;
};
static_assert(sizeof(AudioStreamBasicDescription) == 40);

struct AudioBuffer {
    uint32_t mNumberChannels;
    uint32_t mDataByteSize;
    void* mData;
};

// Allocated with room for mNumberBuffers entries (at least one).
struct AudioBufferList {
    uint32_t mNumberBuffers;
    AudioBuffer mBuffers[1];
};

// Bytes of a buffer list with count entries (count >= 1).
constexpr size_t AudioBufferListSize(size_t count) {
    return offsetof(AudioBufferList, mBuffers) + (count ? count : 1) * sizeof(AudioBuffer);
}
