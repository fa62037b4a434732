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

// An atomic with relaxed order on every access: the tracking fields need no order among
// themselves, only freedom from torn values; the store orders the frames (see time_ring.h).
template <typename T> class QELRelaxed {
public:
    QELRelaxed(T v = T()) : m_value(v) {}
    QELRelaxed& operator=(T v) {
        m_value.store(v, std::memory_order_relaxed);
        return *this;
    }
    operator T() const { return m_value.load(std::memory_order_relaxed); }
    T load() const { return m_value.load(std::memory_order_relaxed); }
    // One thread increments a count; the other only reads it.
    T operator++() {
        const T v = T(load() + 1);
        *this = v;
        return v;
    }

private:
    std::atomic<T> m_value;
};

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
    bool IsEmpty() const { return m_empty; }
    bool IsStarted() const { return m_started; }
    unsigned SkippedCount() const { return m_skipped; }
    unsigned DroppedCount() const { return m_dropped; }
    unsigned long StorageFrames() const { return m_storage ? m_storage->Capacity() : 0; }
    unsigned long RequestedFrames() const { return m_requested; }
    const AudioStreamBasicDescription& Format() const { return m_format; }

    // The capacity in frames that the sizing asks of the storage, before the power-of-two rounding.
    static unsigned long CapacityFor(int chunk, double durationMs, double sampleRate);

    // Fetches outside the lock window take one state check, made once the storage knows of the
    // fetch, and copy with the bounds it read. With this set every fetch takes the reference
    // path: a state check to decide on the lock, another in it, and the storage's own bounds
    // for the copy. For the tests that compare the two.
    void SetReferenceFetch(bool reference) { m_referenceFetch = reference; }

private:
    void _init();
    // The one-buffer list around data; false for a multi-channel non-interleaved format.
    bool WrapOne(void* data, unsigned long frames, AudioBufferList* out) const;
    // The state check of CheckRingState, giving the bounds it read.
    bool CheckRingState(int64_t& start, int64_t& end);
    // Steps of a fetch after its state check: the start and skip rules and the copy, with the
    // bounds `start` and `end` (`within`: the copy uses them too, else the storage's own). Sets
    // the read position used and the storage's error; returns the fetch's result.
    int FetchChecked(AudioBufferList* list, unsigned long n, bool allowPartial, bool wasEmpty,
                     bool wasUnderrun, long long start, long long end, bool within, long long& p, int& error);
    int FetchResult(int result, int error, unsigned long n, long long p, unsigned long long& hostTime);
    // The host time of frame p: the last store's, less the time from p to that store's first frame.
    unsigned long long HostTimeOf(long long p) const;

    int m_chunk;
    double m_duration;
    AudioStreamBasicDescription m_format;
    QELTimeRing* m_storage = nullptr;
    unsigned long m_requested = 0;
    // The tracking fields: both threads run state checks, so each is an atomic of its own; the
    // decisions taken from them are those of the rules above, whichever thread saw them last.
    QELRelaxed<bool> m_started{false};
    QELRelaxed<bool> m_underrun{false};
    QELRelaxed<bool> m_stalled{false};
    QELRelaxed<bool> m_empty{true};
    QELRelaxed<unsigned long long> m_lastHostTime{0};
    QELRelaxed<long long> m_lastSampleTime{0};
    QELRelaxed<long long> m_readPosition{0};
    QELRelaxed<long long> m_start{0};
    QELRelaxed<long long> m_end{0};
    QELRelaxed<unsigned> m_dropped{0};
    QELRelaxed<unsigned> m_skipped{0};
    // The writer's last store failed (its line is in the log already).
    std::atomic<bool> m_storeFailing{false};
    bool m_referenceFetch = false;
    std::string m_name;
    xtl::rwmutex_impl<int> m_lock;
};
