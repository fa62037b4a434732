#include "plugins/sound/time_ring.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {
// Two seconds and more of 32 channels of 32-bit samples at 384 kHz: every form the player takes.
// Anything larger is refused, not attempted.
constexpr uint64_t kMaxStorageBytes = uint64_t(1) << 27;
} // namespace

QELTimeRing::~QELTimeRing() {
    Deallocate();
}

bool QELTimeRing::Allocate(int buffers, unsigned long bytesPerFrame, unsigned long capacity) {
    Deallocate();
    if (buffers <= 0 || bytesPerFrame == 0 || capacity == 0 || capacity > (1ul << 30)) return false;
    uint64_t frames = 1;
    while (frames < capacity)
        frames <<= 1;
    if (frames * bytesPerFrame * uint64_t(buffers) > kMaxStorageBytes) return false;
    m_buffers = static_cast<uint8_t**>(std::calloc(size_t(buffers), sizeof(uint8_t*)));
    if (!m_buffers) return false;
    for (int i = 0; i < buffers; ++i) {
        m_buffers[i] = static_cast<uint8_t*>(std::calloc(size_t(frames), bytesPerFrame));
        if (!m_buffers[i]) {
            m_bufferCount = i;
            Deallocate();
            return false;
        }
    }
    m_bufferCount = buffers;
    m_bytesPerFrame = bytesPerFrame;
    m_capacity = int64_t(frames);
    m_start = m_end = 0;
    Publish(0, 0);
    return true;
}

void QELTimeRing::Deallocate() {
    if (m_buffers) {
        for (int i = 0; i < m_bufferCount; ++i)
            std::free(m_buffers[i]);
        std::free(m_buffers);
    }
    m_buffers = nullptr;
    m_bufferCount = 0;
    m_bytesPerFrame = 0;
    m_capacity = 0;
    m_start = m_end = 0;
    Publish(0, 0);
}

void QELTimeRing::Publish(int64_t start, int64_t end, std::memory_order order) {
    const uint32_t current = m_index.load(std::memory_order_relaxed);
    const uint32_t next = current + 1;
    Bounds& b = m_bounds[next % kRecords];
    // A record is written like a sequence lock: marked, filled, then tagged with its index.
    b.tag.store(kWriting, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    b.start.store(start, std::memory_order_relaxed);
    b.end.store(end, std::memory_order_relaxed);
    b.tag.store(next, std::memory_order_release);
    // One writer: the exchange cannot fail. Where it gives up frames it is sequentially
    // consistent, as is the load of the fetch count after it: with the reader's increment before
    // its load of the index, either the writer sees the fetch or the fetch sees these bounds.
    // Bounds that only add frames need no more than release order.
    if (order == std::memory_order_seq_cst) {
        uint32_t expected = current;
        m_index.compare_exchange_strong(expected, next, std::memory_order_seq_cst);
    } else {
        m_index.store(next, std::memory_order_release);
    }
}

int QELTimeRing::GetTimeBounds(int64_t& start, int64_t& end) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        const uint32_t index = m_index.load(std::memory_order_seq_cst);
        const Bounds& b = m_bounds[index % kRecords];
        if (b.tag.load(std::memory_order_acquire) != index) continue;
        const int64_t s = b.start.load(std::memory_order_relaxed);
        const int64_t e = b.end.load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (b.tag.load(std::memory_order_relaxed) != index) continue;
        start = s;
        end = e;
        return kNoError;
    }
    return kCPUOverload;
}

void QELTimeRing::WriteSlots(int buffer, int64_t first, const uint8_t* from, size_t frames) {
    const size_t slot = size_t(first & (m_capacity - 1));
    const size_t head = std::min(frames, size_t(m_capacity) - slot);
    std::memcpy(m_buffers[buffer] + slot * m_bytesPerFrame, from, head * m_bytesPerFrame);
    if (head < frames)
        std::memcpy(m_buffers[buffer], from + head * m_bytesPerFrame, (frames - head) * m_bytesPerFrame);
}

void QELTimeRing::ZeroSlots(int buffer, int64_t first, size_t frames) {
    const size_t slot = size_t(first & (m_capacity - 1));
    const size_t head = std::min(frames, size_t(m_capacity) - slot);
    std::memset(m_buffers[buffer] + slot * m_bytesPerFrame, 0, head * m_bytesPerFrame);
    if (head < frames) std::memset(m_buffers[buffer], 0, (frames - head) * m_bytesPerFrame);
}

void QELTimeRing::ReadSlots(int buffer, int64_t first, uint8_t* to, size_t frames) const {
    const size_t slot = size_t(first & (m_capacity - 1));
    const size_t head = std::min(frames, size_t(m_capacity) - slot);
    std::memcpy(to, m_buffers[buffer] + slot * m_bytesPerFrame, head * m_bytesPerFrame);
    if (head < frames)
        std::memcpy(to + head * m_bytesPerFrame, m_buffers[buffer], (frames - head) * m_bytesPerFrame);
}

int QELTimeRing::Store(const AudioBufferList* list, unsigned long frames, int64_t startSample) {
    if (frames == 0) return kNoError;
    if (!m_buffers || int64_t(frames) > m_capacity) return kTooMuch;
    if (!list || list->mNumberBuffers < uint32_t(m_bufferCount)) return kBadList;
    for (int i = 0; i < m_bufferCount; ++i)
        if (!list->mBuffers[i].mData || list->mBuffers[i].mDataByteSize < frames * m_bytesPerFrame)
            return kBadList;

    int64_t start = m_start, end = m_end;
    // A start before the end discards everything; a gap of a whole capacity or more leaves
    // nothing of the old frames either.
    if (startSample < end || startSample - end >= m_capacity) start = end = startSample;
    const int64_t newEnd = startSample + int64_t(frames);
    const int64_t newStart = std::max(start, newEnd - m_capacity);
    if (newStart != m_start || start != m_start || end != m_end) {
        // The slots about to be written held frames that a fetch may read: take them out of the
        // bounds first, then wait for a fetch that may have read the old bounds.
        Publish(newStart, std::max(newStart, end));
        const uint64_t fetches = m_fetches.load(std::memory_order_seq_cst);
        if (fetches & 1)
            while (m_fetches.load(std::memory_order_acquire) == fetches)
                std::this_thread::yield();
    }
    const int64_t gapFirst = std::max(end, newStart);
    for (int i = 0; i < m_bufferCount; ++i) {
        if (startSample > gapFirst) ZeroSlots(i, gapFirst, size_t(startSample - gapFirst));
        WriteSlots(i, startSample, static_cast<const uint8_t*>(list->mBuffers[i].mData), frames);
    }
    m_start = newStart;
    m_end = newEnd;
    // Either the start is what the reader's bounds say already or it was published above, and a
    // fetch waited out: these bounds only add the frames just written.
    Publish(newStart, newEnd, std::memory_order_release);
    return kNoError;
}

bool QELTimeRing::GoodFetchList(const AudioBufferList* list, unsigned long frames) const {
    if (!list || !m_buffers || list->mNumberBuffers < uint32_t(m_bufferCount)) return false;
    const size_t bytes = size_t(frames) * m_bytesPerFrame;
    for (int i = 0; i < m_bufferCount; ++i)
        if (!list->mBuffers[i].mData || list->mBuffers[i].mDataByteSize < bytes) return false;
    return true;
}

int QELTimeRing::Fetch(AudioBufferList* list, unsigned long frames, int64_t startSample) {
    if (!GoodFetchList(list, frames)) return kBadList;
    BeginFetch();
    int64_t start = 0, end = 0;
    const int error = GetTimeBounds(start, end);
    const int result = FetchWithin(list, frames, startSample, start, end, error);
    EndFetch();
    return result;
}

int QELTimeRing::FetchWithin(AudioBufferList* list, unsigned long frames, int64_t startSample, int64_t start,
                             int64_t end, int error) {
    if (!GoodFetchList(list, frames)) return kBadList;
    const size_t bytes = size_t(frames) * m_bytesPerFrame;
    const int64_t last = startSample + int64_t(frames);
    const int64_t from = std::clamp(startSample, start, std::max(start, end));
    const int64_t to = std::clamp(last, from, std::max(from, end));
    for (int i = 0; i < m_bufferCount; ++i) {
        auto* out = static_cast<uint8_t*>(list->mBuffers[i].mData);
        if (error != kNoError || from >= to || from >= last || to <= startSample) {
            std::memset(out, 0, bytes);
        } else {
            const size_t lead = size_t(from - startSample) * m_bytesPerFrame;
            const size_t copied = size_t(to - from) * m_bytesPerFrame;
            if (lead) std::memset(out, 0, lead);
            ReadSlots(i, from, out + lead, size_t(to - from));
            if (bytes > lead + copied) std::memset(out + lead + copied, 0, bytes - lead - copied);
        }
        list->mBuffers[i].mDataByteSize = uint32_t(bytes);
    }
    return error;
}
