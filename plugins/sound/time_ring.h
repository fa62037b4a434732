#pragma once

// A time-indexed store of audio frames: frame number t lives in slot t modulo the capacity (a power
// of two), and the time bounds [start, end) say which frames are held. One writer and one reader
// may use it at once without a lock: the bounds are published through a ring of records, a store
// that gives up old frames publishes the advanced start before it overwrites their slots and waits
// out a fetch that may still be copying them, and a fetch copies only frames within the bounds it
// read after announcing itself.

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "plugins/sound/snd_types.h"

class QELTimeRing {
public:
    enum : int {
        kNoError = 0,
        kTooMuch = 3,     // more frames than the capacity
        kCPUOverload = 4, // the bounds kept moving under the reader
        kBadList = 5,     // a list with too few buffers or bytes for the frames
    };

    QELTimeRing() = default;
    ~QELTimeRing();
    QELTimeRing(const QELTimeRing&) = delete;
    QELTimeRing& operator=(const QELTimeRing&) = delete;

    // Zeroed storage for buffers of capacity frames, the capacity rounded up to a power of two,
    // with empty bounds. False when it cannot be allocated (then nothing is held).
    bool Allocate(int buffers, unsigned long bytesPerFrame, unsigned long capacity);
    void Deallocate();

    // Writer side.
    int Store(const AudioBufferList* list, unsigned long frames, int64_t startSample);
    // Reader side: the frames of [startSample, startSample + frames) within the bounds, zeros for
    // the rest; each buffer's byte size becomes frames times the bytes per frame.
    int Fetch(AudioBufferList* list, unsigned long frames, int64_t startSample);
    int GetTimeBounds(int64_t& start, int64_t& end);
    // The reader's fetch in steps, for a reader that decides on the bounds it copies with:
    // bounds that GetTimeBounds gives between BeginFetch and EndFetch stay valid to copy from
    // until EndFetch (a store that would overwrite their frames waits for it). FetchWithin is
    // Fetch with such bounds and their error.
    void BeginFetch() { m_fetches.fetch_add(1, std::memory_order_seq_cst); }
    // Releases the frames copied: a store that sees this count may overwrite their slots. Only
    // the reader changes the count, so a plain store does.
    void EndFetch() {
        m_fetches.store(m_fetches.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    }
    int FetchWithin(AudioBufferList* list, unsigned long frames, int64_t startSample, int64_t start,
                    int64_t end, int boundsError);
    // FetchWithin for frames that all lie within the bounds: copies them into each buffer of the
    // list and sets its byte size. False, with nothing copied, for a list FetchWithin refuses.
    bool CopyOut(AudioBufferList* list, unsigned long frames, int64_t first) {
        if (!GoodFetchList(list, frames)) return false;
        const size_t bytes = size_t(frames) * m_bytesPerFrame;
        for (int i = 0; i < m_bufferCount; ++i) {
            ReadSlots(i, first, static_cast<uint8_t*>(list->mBuffers[i].mData), frames);
            list->mBuffers[i].mDataByteSize = uint32_t(bytes);
        }
        return true;
    }

    unsigned long Capacity() const { return static_cast<unsigned long>(m_capacity); }
    size_t BytesPerFrame() const { return m_bytesPerFrame; }

private:
    static constexpr uint32_t kRecords = 32;
    static constexpr uint32_t kWriting = 0xFFFFFFFFu;
    struct Bounds {
        std::atomic<int64_t> start{0};
        std::atomic<int64_t> end{0};
        std::atomic<uint32_t> tag{0};
    };

    // `order` is that of the exchange that makes the record current (see Publish).
    void Publish(int64_t start, int64_t end, std::memory_order order = std::memory_order_seq_cst);
    bool GoodFetchList(const AudioBufferList* list, unsigned long frames) const;
    // Copies bytes of frames [first, first + frames) between the slots and flat memory.
    void WriteSlots(int buffer, int64_t first, const uint8_t* from, size_t frames);
    void ZeroSlots(int buffer, int64_t first, size_t frames);
    void ReadSlots(int buffer, int64_t first, uint8_t* to, size_t frames) const;

    uint8_t** m_buffers = nullptr;
    int m_bufferCount = 0;
    size_t m_bytesPerFrame = 0;
    int64_t m_capacity = 0;
    Bounds m_bounds[kRecords];
    std::atomic<uint32_t> m_index{0};
    // The writer's own copy of the bounds it published last.
    int64_t m_start = 0;
    int64_t m_end = 0;
    // Odd while a fetch runs. The reader writes it twice a fetch: on a line of its own, away from
    // the fields that the writer writes.
    alignas(64) std::atomic<uint64_t> m_fetches{0};
    char m_fetchesLine[64 - sizeof(std::atomic<uint64_t>)] = {};
};
