/*
 * Plays sound blocks by passing them from EnqueueData through a ring buffer to the audio output.
 * The constructor turns the sound form into a stream description, checks that it is playable, and
 * only then makes the ring and opens the output. The output asks for frames through Pull, which
 * wraps its memory in a buffer list for AudioUnitCallback to fill from the ring. Stop ends the
 * pulls before it frees the ring that they read.
 */
#include "plugins/sound/audio_player.h"

#include <cstring>

#include "framework/qel_core.h"

namespace {
constexpr int kLogLevel = QEL_LOG_LEVEL_DEFAULT;
}

QELCAudioPlayer::QELCAudioPlayer(iQELSound* owner, const _HQEL_FSOUND& form) : m_owner(owner) {
    FillASBD(form);
    const auto output = OutputFormat(m_format);
    if (!output) {
        QELCoreLogFn()(kLogLevel, QEL_LOG_WARNING, QEL_E_NOT_SUPPORTED,
                       "QELCSoundIn: sound form '%c%c%c%c' %u Hz, %u channels, %u bits, flags 0x%X cannot be "
                       "played; the session goes on without sound",
                       char(m_format.mFormatID >> 24), char(m_format.mFormatID >> 16),
                       char(m_format.mFormatID >> 8), char(m_format.mFormatID),
                       unsigned(m_format.mSampleRate), m_format.mChannelsPerFrame, m_format.mBitsPerChannel,
                       m_format.mFormatFlags);
        // With no ring and an output that was never opened, EnqueueData ignores its blocks and
        // Start returns -1.
        return;
    }
    // The ring is sized by the server's rate and frame size: it is made only once the format has
    // been found playable.
    m_ring = new QELAudioRingBuffer(kQELPlayerChunk, 0.0, &m_format);
    // The callback reads m_ring, so the ring has to exist before the output can call it. It also
    // captures this, which ties the output to this object's address.
    if (!m_output.Open(*output, [this](size_t frames, void* bytes) { return Pull(frames, bytes); }))
        QELCoreLogFn()(kLogLevel, QEL_LOG_WARNING, QEL_E_NOT_SUPPORTED,
                       "QELCSoundIn: no audio output (%s); the session goes on without sound",
                       m_output.Error().c_str());
}

QELCAudioPlayer::~QELCAudioPlayer() {
    Stop();
}

void QELCAudioPlayer::FillASBD(const _HQEL_FSOUND& form) {
    std::memset(&m_format, 0, sizeof(m_format));
    m_format.mSampleRate = double(form.rate);
    m_format.mFormatID = form.formatId;
    m_format.mFormatFlags = form.flags;
    // A packet is one frame, so the bytes per packet equal the bytes per frame: 4 for two channels
    // of 16 bits.
    m_format.mFramesPerPacket = 1;
    m_format.mChannelsPerFrame = form.channels;
    m_format.mBitsPerChannel = form.bits;
    // Both factors are 16-bit, so the product fits.
    m_format.mBytesPerFrame = (uint32_t(form.channels) * uint32_t(form.bits)) / 8;
    m_format.mBytesPerPacket = m_format.mBytesPerFrame * m_format.mFramesPerPacket;
}

std::optional<qelaudio::StreamFormat> QELCAudioPlayer::OutputFormat(const AudioStreamBasicDescription& f) {
    using qelaudio::SampleFormat;
    // Writing the range test as a negation makes NaN fail too. It comes before the cast to
    // uint32_t, which is defined only for values that fit. A rate of 44100.5 is refused because
    // the cast cuts it to 44100.
    if (f.mChannelsPerFrame == 0 || f.mBitsPerChannel == 0 || f.mBitsPerChannel % 8 != 0 ||
        !(f.mSampleRate >= 1 && f.mSampleRate <= 384000) || f.mSampleRate != double(uint32_t(f.mSampleRate)))
        return std::nullopt;
    // The output takes one interleaved buffer.
    if ((f.mFormatFlags & kAudioFormatFlagIsNonInterleaved) && f.mChannelsPerFrame > 1) return std::nullopt;
    // Byte order matters only to the multi-byte formats below; A-law, mu-law and U8 ignore it.
    const bool big = (f.mFormatFlags & kAudioFormatFlagIsBigEndian) != 0;
    std::optional<SampleFormat> sample;
    if (f.mFormatID == QEL_SOUND_FORMAT_ALAW && f.mBitsPerChannel == 8) {
        sample = SampleFormat::ALaw;
    } else if (f.mFormatID == QEL_SOUND_FORMAT_ULAW && f.mBitsPerChannel == 8) {
        sample = SampleFormat::ULaw;
    } else if (f.mFormatID == QEL_SOUND_FORMAT_LPCM) {
        // The float flag is tested first and wins when the signed flag is set as well. Without
        // either flag only 8-bit samples are accepted, so unsigned 16-bit leaves sample empty.
        if (f.mFormatFlags & kAudioFormatFlagIsFloat) {
            if (f.mBitsPerChannel == 32) sample = big ? SampleFormat::Float32BE : SampleFormat::Float32LE;
        } else if (f.mFormatFlags & kAudioFormatFlagIsSignedInteger) {
            if (f.mBitsPerChannel == 16)
                sample = big ? SampleFormat::S16BE : SampleFormat::S16LE;
            else if (f.mBitsPerChannel == 24)
                sample = big ? SampleFormat::S24BE : SampleFormat::S24LE;
            else if (f.mBitsPerChannel == 32)
                sample = big ? SampleFormat::S32BE : SampleFormat::S32LE;
        } else if (f.mBitsPerChannel == 8) {
            sample = SampleFormat::U8;
        }
    }
    if (!sample) return std::nullopt;
    qelaudio::StreamFormat out;
    out.sample = *sample;
    out.rate = uint32_t(f.mSampleRate);
    out.channels = f.mChannelsPerFrame;
    // The description's own frame size must agree with the output's, because EnqueueData and Pull
    // count bytes with it. Stereo 16-bit needs 4 bytes per frame; a description that says 8 is
    // refused.
    if (out.BytesPerFrame() != f.mBytesPerFrame) return std::nullopt;
    return out;
}

int QELCAudioPlayer::Start() {
    if (!m_output.IsOpen()) return -1;
    return m_output.Start() ? 0 : -1;
}

void QELCAudioPlayer::Stop() {
    m_output.Stop();
    // The ring is not made again, so blocks that come after Stop are dropped. A second call
    // deletes a null pointer, which does nothing, so the destructor may follow an explicit Stop.
    // EnqueueData must not run at the same time, as it uses m_ring without a lock.
    delete m_ring;
    m_ring = nullptr;
}

void QELCAudioPlayer::EnqueueData(const void* data, unsigned long bytes, double) {
    if (!m_ring || !data) return;
    const uint32_t frameBytes = m_ring->Format().mBytesPerFrame;
    // A form without whole bytes per frame cannot be cut into frames.
    if (frameBytes == 0) return;
    // An incomplete frame at the end is dropped: 1026 bytes at 4 per frame store 256 frames and
    // leave out 2 bytes.
    const unsigned long frames = bytes / frameBytes;
    AudioTimeStamp stamp;
    std::memset(&stamp, 0, sizeof(stamp));
    // Blocks are placed back to back by a running frame count, and the caller's time is ignored.
    // After a first block of 256 frames at 0, the next one starts at 256.
    stamp.mSampleTime = m_runningSampleTime;
    stamp.mFlags = kAudioTimeStampSampleTimeValid;
    m_ring->Store(const_cast<void*>(data), frames, stamp);
    // The count advances whatever Store returns, so a block that was not stored still takes up its
    // time.
    m_runningSampleTime += double(frames);
}

int QELCAudioPlayer::AudioUnitCallback(uint32_t* actionFlags, const AudioTimeStamp*, uint32_t,
                                       uint32_t frames, AudioBufferList* list) {
    // The ring's empty flag is its state before the last store, so it still says empty after the
    // first block: the fetch reads the current bounds itself (a one-block sound would never play).
    if (m_ring && m_ring->HasStorage()) {
        unsigned long long hostTime = 0;
        // A negative result means that the fetch failed, and the pull then falls through to the
        // silence answer.
        if (m_ring->Fetch(list, frames, hostTime, false) >= 0) return 0;
    }
    if (actionFlags) *actionFlags |= kAudioUnitRenderAction_OutputIsSilence;
    return 1;
}

bool QELCAudioPlayer::Pull(size_t frames, void* bytes) {
    const uint64_t size = uint64_t(frames) * m_format.mBytesPerFrame;
    // The product is taken in 64 bits, and both it and the frame count must fit the 32-bit values
    // passed on below.
    if (frames > UINT32_MAX || size > UINT32_MAX) return false;
    AudioBufferList list;
    // One buffer is enough, since OutputFormat refuses non-interleaved sound with more than one
    // channel.
    list.mNumberBuffers = 1;
    list.mBuffers[0].mNumberChannels = m_format.mChannelsPerFrame;
    list.mBuffers[0].mDataByteSize = uint32_t(size);
    // The list points straight at the output's memory, so no copy is needed after the fetch.
    list.mBuffers[0].mData = bytes;
    uint32_t flags = 0;
    // The silence flag is not passed on: false already tells the output that no frames were
    // produced.
    return AudioUnitCallback(&flags, nullptr, 0, uint32_t(frames), &list) == 0;
}
