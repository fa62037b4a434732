#pragma once

// Plays the PCM blocks of the sound component: blocks go into the ring buffer on the caller's
// thread, and the audio output pulls them out on its own.

#include <cstdint>
#include <optional>

#include "platform/audio/audio_output.h"
#include "plugins/sound/audio_ring_buffer.h"
#include "plugins/sound/snd_types.h"
#include "framework/qel_sound_records.h"

class iQELSound;

// The frames per chunk of the player's ring: the lock window and a fifth of its minimum size.
constexpr int kQELPlayerChunk = 24576;
// The render action flag of a pull that produced nothing.
constexpr uint32_t kAudioUnitRenderAction_OutputIsSilence = 16;

class QELCAudioPlayer {
public:
    // An output that cannot be opened (no sound server, a form it cannot play) leaves a player
    // that exists, takes blocks and plays nothing; the reason is logged once.
    QELCAudioPlayer(iQELSound* owner, const _HQEL_FSOUND& form);
    ~QELCAudioPlayer();
    QELCAudioPlayer(const QELCAudioPlayer&) = delete;
    QELCAudioPlayer& operator=(const QELCAudioPlayer&) = delete;

    void FillASBD(const _HQEL_FSOUND& form);
    // 0 when the output runs.
    int Start();
    // Stops the output (no pull runs after it returns), then frees the ring buffer.
    void Stop();
    void EnqueueData(const void* data, unsigned long bytes, double time);
    // The render step: 0 with the frames in list, or 1 with the silence flag set.
    int AudioUnitCallback(uint32_t* actionFlags, const AudioTimeStamp* stamp, uint32_t bus, uint32_t frames,
                          AudioBufferList* list);

    // The output's sample format for a stream format, if it can play it.
    static std::optional<qelaudio::StreamFormat> OutputFormat(const AudioStreamBasicDescription& format);

    QELAudioRingBuffer* RingBuffer() { return m_ring; }
    const AudioStreamBasicDescription& Format() const { return m_format; }
    bool OutputOpen() const { return m_output.IsOpen(); }
    double RunningSampleTime() const { return m_runningSampleTime; }
    iQELSound* Owner() const { return m_owner; }

private:
    bool Pull(size_t frames, void* bytes);

    double m_runningSampleTime = 0;
    qelaudio::AudioOutput m_output;
    AudioStreamBasicDescription m_format{};
    QELAudioRingBuffer* m_ring = nullptr;
    iQELSound* m_owner;
};
