#pragma once

// The player's ring buffer: frames from the writer (the thread that delivers server events) and
// the audio output's pulls (its own thread) meet here. It adds to the time-indexed store the
// pre-roll, the start position, the skip, drop and partial rules, and a lock that is taken only
// inside the lock window, where the reader reads the oldest frames, those the writer gives up next.

#include <atomic>
#include <cstdint>
#include <string>

#include "framework/xtl_mutex.h"
#include "plugins/sound/snd_types.h"
#include "plugins/sound/time_ring.h"

class QELAudioRingBuffer {
public:
    QELAudioRingBuffer(int chunk, double durationMs, const AudioStreamBasicDescription* format);
    virtual ~QELAudioRingBuffer();
    QELAudioRingBuffer(const QELAudioRingBuffer&) = delete;
    QELAudioRingBuffer& operator=(const QELAudioRingBuffer&) = delete;

    void Reallocate(int chunk, double durationMs, const AudioStreamBasicDescription* format);
    void CleanUp();
    void ResetTracking();
    bool CheckRingState();
    bool NeedLocking();
    bool GetBufferStat(long long& start, long long& end, long long& read);
    bool GetBufferSize(unsigned long& chunk, unsigned long& buffers, bool* nonInterleaved);

    bool Store(const AudioBufferList* list, unsigned long frames, const AudioTimeStamp& stamp);
    bool Store(void* data, unsigned long frames, const AudioTimeStamp& stamp);
    bool _store(void* data, unsigned long frames, unsigned long long hostTime);

    int Fetch(AudioBufferList* list, unsigned long frames, unsigned long long& hostTime, bool allowPartial);
    int Fetch(void* data, unsigned long frames, unsigned long long& hostTime, bool allowPartial);

    // What the player and the tests read.
    bool HasStorage() const { return m_storage != nullptr; }
    bool IsEmpty() const { return m_empty.load(std::memory_order_relaxed); }
    bool IsStarted() const { return m_started.load(std::memory_order_relaxed); }
    unsigned SkippedCount() const { return m_skipped.load(std::memory_order_relaxed); }
    unsigned DroppedCount() const { return m_dropped.load(std::memory_order_relaxed); }
    unsigned long StorageFrames() const { return m_storage ? m_storage->Capacity() : 0; }
    unsigned long RequestedFrames() const { return m_requested; }
    const AudioStreamBasicDescription& Format() const { return m_format; }

    // The capacity in frames that the sizing asks of the storage, before the power-of-two rounding.
    static unsigned long CapacityFor(int chunk, double durationMs, double sampleRate);

private:
    void _init();
    // The one-buffer list around data; false for a multi-channel non-interleaved format.
    bool WrapOne(void* data, unsigned long frames, AudioBufferList* out) const;

    int m_chunk;
    double m_duration;
    AudioStreamBasicDescription m_format;
    QELTimeRing* m_storage = nullptr;
    unsigned long m_requested = 0;
    // The tracking fields: both threads run state checks, so each is an atomic of its own; the
    // decisions taken from them are those of the rules above, whichever thread saw them last.
    std::atomic<bool> m_started{false};
    std::atomic<bool> m_underrun{false};
    std::atomic<bool> m_stalled{false};
    std::atomic<bool> m_empty{true};
    std::atomic<unsigned long long> m_lastHostTime{0};
    std::atomic<long long> m_lastSampleTime{0};
    std::atomic<long long> m_readPosition{0};
    std::atomic<long long> m_start{0};
    std::atomic<long long> m_end{0};
    std::atomic<unsigned> m_dropped{0};
    std::atomic<unsigned> m_skipped{0};
    std::string m_name;
    xtl::rwmutex_impl<int> m_lock;
};
