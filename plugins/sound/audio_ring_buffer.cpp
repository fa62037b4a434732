/*
 * Keeps a window of recent audio frames, addressed by sample time, between one thread that stores
 * and another that fetches. _init checks the format and sizes the storage; without storage, both
 * storing and fetching frames fail. A store notes its host and sample time, which HostTimeOf later
 * uses to date the frames that a fetch hands out. A fetch returns 0 for a full read, 1 when frames
 * were lost before it, 2 for a partial one, -1 when skipped, -3 before playback starts and -4 on
 * failure. Setup and teardown take no lock, so neither thread may be inside a store or fetch
 * meanwhile.
 */
#include "plugins/sound/audio_ring_buffer.h"

#include <cmath>
#include <cstring>

#include "platform/base/log_functions.h"

namespace {

// CapacityFor and _init both fall back to these two values when given 0.
constexpr int kDefaultChunk = 512;
constexpr double kDefaultDurationMs = 2000.0;
// The largest form the storage is sized for: rates and channel counts beyond what any output
// offers would only let a server ask for an allocation of its choosing.
constexpr double kMaxSampleRate = 384000.0;
constexpr uint32_t kMaxChannels = 32;
// 32 channels of 32-bit samples.
constexpr uint32_t kMaxBytesPerFrame = kMaxChannels * 4;

// One side of the ring's lock, prepared unlocked and taken only when the lock window needs it;
// it releases the side it took.
class WindowGuard {
public:
    WindowGuard(xtl::rwmutex_impl<int>& lock, bool exclusive) : m_lock(lock), m_exclusive(exclusive) {}
    ~WindowGuard() { Unlock(); }
    WindowGuard(const WindowGuard&) = delete;
    WindowGuard& operator=(const WindowGuard&) = delete;

    void Lock() {
        // A repeated Lock is ignored, so one Unlock is enough to balance it. The destructor relies
        // on m_held to release on early returns, such as the -4 that Fetch gives after a failed
        // state check.
        if (m_held) return;
        if (m_exclusive)
            m_lock.lock_write();
        else
            m_lock.lock_read();
        m_held = true;
    }
    void Unlock() {
        if (!m_held) return;
        if (m_exclusive)
            m_lock.unlock_write();
        else
            m_lock.unlock_read();
        m_held = false;
    }

private:
    xtl::rwmutex_impl<int>& m_lock;
    bool m_exclusive;
    bool m_held = false;
};

// Toward zero, as the conversion does; values beyond the 64-bit range are held at its edge.
long long TruncatedSampleTime(double t) {
    // A NaN or infinite time counts as 0. The limits lie just below 2^63 (about 9.223e18), because
    // converting a double outside the range of long long is undefined behaviour.
    if (!std::isfinite(t)) return 0;
    if (t >= 9.2e18) return 9200000000000000000ll;
    if (t <= -9.2e18) return -9200000000000000000ll;
    return static_cast<long long>(t);
}

} // namespace

QELAudioRingBuffer::QELAudioRingBuffer(int chunk, double durationMs,
                                       const AudioStreamBasicDescription* format)
    : m_chunk(chunk), m_duration(durationMs) {
    // A null format becomes all zeros, which _init takes as "no format yet": the object exists but
    // holds no storage until Reallocate brings a usable one.
    if (format)
        m_format = *format;
    else
        std::memset(&m_format, 0, sizeof(m_format));
    _init();
}

QELAudioRingBuffer::~QELAudioRingBuffer() {
    CleanUp();
}

void QELAudioRingBuffer::Reallocate(int chunk, double durationMs, const AudioStreamBasicDescription* format) {
    m_chunk = chunk;
    m_duration = durationMs;
    // A null format keeps the current one, so only the sizes change. Either way _init resets the
    // tracking, and playback has to pass the pre-roll again.
    if (format) m_format = *format;
    _init();
}

unsigned long QELAudioRingBuffer::CapacityFor(int chunk, double durationMs, double sampleRate) {
    const unsigned long c = static_cast<unsigned long>(chunk > 0 ? chunk : kDefaultChunk);
    const double ms = durationMs != 0 ? durationMs : kDefaultDurationMs;
    // The duration is in milliseconds: 2000 ms at 48000 Hz gives 96000 frames.
    const double wanted = std::trunc(ms * 0.001 * sampleRate);
    const unsigned long minimum = 5 * c;
    // At least five chunks are asked for. The negated comparison also sends a NaN here, before it
    // could reach the integer conversion below.
    if (!(wanted >= double(minimum))) return minimum;
    const unsigned long f = static_cast<unsigned long>(wanted);
    // Gives whole chunks and more than f: 96000 frames with a chunk of 512 become 188 * 512 =
    // 96256, and an exact multiple such as 5120 gains one full chunk, 5632.
    return ((f + c) / c) * c;
}

void QELAudioRingBuffer::_init() {
    if (m_chunk == 0) m_chunk = kDefaultChunk;
    if (m_duration == 0) m_duration = kDefaultDurationMs;
    ResetTracking();
    const AudioStreamBasicDescription& f = m_format;
    // A format without rate or channels is a normal idle state, so the storage goes without a log
    // line.
    if (f.mSampleRate == 0 || f.mChannelsPerFrame == 0) {
        CleanUp();
        return;
    }
    // The range tests are written in the positive and then negated so that a NaN rate or duration
    // fails them too. A negative chunk is refused here, although CapacityFor alone would replace
    // it with the default.
    if (!(f.mSampleRate > 0 && f.mSampleRate <= kMaxSampleRate) || f.mChannelsPerFrame > kMaxChannels ||
        f.mBytesPerFrame == 0 || f.mBytesPerFrame > kMaxBytesPerFrame || m_chunk < 0 ||
        !(m_duration > 0 && m_duration <= 60000.0)) {
        __CDHLogPefix(4, "ARB: %s: (init) Unsupported stream format", m_name.c_str());
        CleanUp();
        return;
    }
    // Non-interleaved audio has one buffer per channel, and mBytesPerFrame then covers one channel
    // only. Stereo 16-bit is one buffer of 4-byte frames when interleaved, two buffers of 2-byte
    // frames when not.
    const int buffers = (f.mFormatFlags & kAudioFormatFlagIsNonInterleaved) ? int(f.mChannelsPerFrame) : 1;
    if (!m_storage)
        m_storage = new QELTimeRing();
    else
        m_storage->Deallocate();
    m_requested = CapacityFor(m_chunk, m_duration, f.mSampleRate);
    if (!m_storage->Allocate(buffers, f.mBytesPerFrame, m_requested)) {
        __CDHLogPefix(4, "ARB: %s: (init) FAILED to allocate %lu frames", m_name.c_str(), m_requested);
        // Dropping the object makes a failed allocation look like no storage at all, so later
        // calls stop at their null check instead of using an unallocated ring.
        delete m_storage;
        m_storage = nullptr;
    }
}

void QELAudioRingBuffer::CleanUp() {
    ResetTracking();
    QELTimeRing* storage = m_storage;
    // The member is cleared first, so a repeated CleanUp, for instance from the destructor, finds
    // nothing left to delete.
    m_storage = nullptr;
    if (storage) {
        storage->Deallocate();
        delete storage;
    }
}

void QELAudioRingBuffer::ResetTracking() {
    // Clearing this brings back the pre-roll: the next fetch waits for enough frames and chooses a
    // new read position. Frames in the storage are not touched here.
    m_started = false;
    m_underrun = false;
    m_stalled = false;
    m_empty = true;
    m_lastHostTime = 0;
    m_lastSampleTime = 0;
    m_readPosition = 0;
    m_start = 0;
    m_end = 0;
    m_dropped = 0;
    m_skipped = 0;
}

bool QELAudioRingBuffer::CheckRingState() {
    int64_t start = 0, end = 0;
    return CheckRingState(start, end);
}

bool QELAudioRingBuffer::CheckRingState(int64_t& start, int64_t& end) {
    if (!m_storage) return false;
    const int error = m_storage->GetTimeBounds(start, end);
    if (error != QELTimeRing::kNoError) {
        __CDHLogPefix(4, "ARB: %s: FAILED to get ring buffer timebounds [err=%d]", m_name.c_str(), error);
        return false;
    }
    // Both threads come through here, and each field is stored on its own, so a reader of several
    // fields may see values from two different checks.
    m_start = start;
    m_end = end;
    m_empty = start == end;
    // Stalled means that playback has begun and the reader has used up everything stored. Before
    // the start the read position has no meaning yet, so it does not count.
    m_stalled = m_started.load() && end <= m_readPosition.load();
    return true;
}

bool QELAudioRingBuffer::NeedLocking() {
    unsigned long chunk = 0, buffers = 0;
    // An unknown state counts as needing the lock. The check also refreshes the tracking fields,
    // which Fetch reads right after this call.
    if (!CheckRingState() || !GetBufferSize(chunk, buffers, nullptr)) return true;
    // The lock window is the first chunk after the oldest frame. With a chunk of 512 and start at
    // 10000, a read position of 10300 needs the lock and 10512 does not.
    return m_readPosition.load() - m_start.load() < static_cast<long long>(chunk);
}

bool QELAudioRingBuffer::GetBufferStat(long long& start, long long& end, long long& read) {
    if (!CheckRingState()) return false;
    start = m_start;
    end = m_end;
    read = m_readPosition;
    return true;
}

bool QELAudioRingBuffer::GetBufferSize(unsigned long& chunk, unsigned long& buffers, bool* nonInterleaved) {
    if (!m_storage) {
        chunk = 0;
        buffers = 0;
        return false;
    }
    const bool ni = (m_format.mFormatFlags & kAudioFormatFlagIsNonInterleaved) != 0;
    chunk = static_cast<unsigned long>(m_chunk);
    buffers = ni ? m_format.mChannelsPerFrame : 1;
    if (nonInterleaved) *nonInterleaved = ni;
    return true;
}

bool QELAudioRingBuffer::WrapOne(void* data, unsigned long frames, AudioBufferList* out) const {
    const bool ni = (m_format.mFormatFlags & kAudioFormatFlagIsNonInterleaved) != 0;
    // One list entry cannot describe several separate channel buffers, so only mono passes in
    // non-interleaved form.
    if (ni && m_format.mChannelsPerFrame > 1) return false;
    out->mNumberBuffers = 1;
    out->mBuffers[0].mNumberChannels = ni ? 1 : m_format.mChannelsPerFrame;
    const unsigned long long bytes = (unsigned long long)m_format.mBytesPerFrame * frames;
    // The size field has 32 bits; a larger block is given as 0 bytes rather than as a truncated
    // size.
    out->mBuffers[0].mDataByteSize = bytes > UINT32_MAX ? 0 : uint32_t(bytes);
    out->mBuffers[0].mData = data;
    return true;
}

bool QELAudioRingBuffer::Store(const AudioBufferList* list, unsigned long frames,
                               const AudioTimeStamp& stamp) {
    if (!list) return false;
    // Storing nothing succeeds even without storage, and leaves the time reference as it was.
    if (frames == 0) return true;
    if (!m_storage) {
        __CDHLogPefix(4, "ARB: %s: (store) No ring buffer to store", m_name.c_str());
        return false;
    }
    // This pair ties a sample position to a host time. HostTimeOf works out the time of any other
    // frame from it.
    m_lastHostTime = stamp.mHostTime;
    m_lastSampleTime = TruncatedSampleTime(stamp.mSampleTime);
    WindowGuard guard(m_lock, true);
    if (NeedLocking()) guard.Lock();
    const int error = m_storage->Store(list, frames, m_lastSampleTime.load());
    // Released before any logging, so that a slow log call does not keep the reader waiting.
    guard.Unlock();
    // One line when storing starts to fail, not one per block. Only the writer changes the flag:
    // a store that changes nothing leaves it (and its cache line) alone.
    const bool failing = error != QELTimeRing::kNoError;
    const bool wasFailing = m_storeFailing.load(std::memory_order_relaxed);
    if (wasFailing != failing) m_storeFailing.store(failing, std::memory_order_relaxed);
    if (error == QELTimeRing::kNoError) return true;
    if (!wasFailing)
        __CDHLogPefix(4, "ARB: %s: (store) FAILED to store %u frames to ring buffer [err=%d]", m_name.c_str(),
                      unsigned(frames), error);
    return false;
}

bool QELAudioRingBuffer::Store(void* data, unsigned long frames, const AudioTimeStamp& stamp) {
    AudioBufferList list;
    if (!WrapOne(data, frames, &list)) {
        // Sharing the flag with the list form gives one log line per run of failures; the next
        // successful store clears it.
        if (!m_storeFailing.exchange(true))
            CDHLogUnimplemented("ARB: (store) Non-interlieved buffer storage");
        return false;
    }
    if (!data) return false;
    return Store(&list, frames, stamp);
}

bool QELAudioRingBuffer::_store(void* data, unsigned long frames, unsigned long long hostTime) {
    AudioTimeStamp stamp;
    std::memset(&stamp, 0, sizeof(stamp));
    stamp.mSampleTime = double(m_end.load());
    stamp.mHostTime = hostTime;
    stamp.mFlags = kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid;
    return Store(data, frames, stamp);
}

int QELAudioRingBuffer::Fetch(AudioBufferList* list, unsigned long n, unsigned long long& hostTime,
                              bool allowPartial) {
    if (!list) return -4;
    if (n == 0) return 0;
    if (!m_storage) {
        __CDHLogPefix(4, "ARB: %s: (fetch) no ring buffer to fetch", m_name.c_str());
        return -4;
    }
    long long p = 0;
    int error = QELTimeRing::kNoError;
    if (!m_referenceFetch) {
        // The storage knows of this fetch before the state check reads the bounds: the frames
        // within them stay in place until EndFetch, so the check decides and the copy uses the
        // same bounds. In the lock window the reference path below runs instead.
        m_storage->BeginFetch();
        // Local copies keep this call on one set of bounds, even if the writer's own state check
        // changes m_start and m_end meanwhile.
        int64_t start = 0, end = 0;
        const int boundsError = m_storage->GetTimeBounds(start, end);
        if (boundsError == QELTimeRing::kNoError) {
            // The state check, with the values it stores kept at hand. A member that keeps its
            // value is not written again: the writer reads these lines too.
            const bool started = m_started.load();
            const long long read = m_readPosition.load();
            const bool empty = start == end;
            const bool stalled = started && end <= read;
            if (m_start.load() != start) m_start = start;
            if (m_end.load() != end) m_end = end;
            if (m_empty.load() != empty) m_empty = empty;
            if (m_stalled.load() != stalled) m_stalled = stalled;
            // The opposite of the test in NeedLocking: the reader is at least one chunk away from
            // the oldest frame, so no lock is taken.
            if (read - start >= static_cast<long long>(m_chunk)) {
                const long long count = static_cast<long long>(n);
                if (started && read >= start && read + count <= end) {
                    // The usual call of a playing stream: every frame asked for is held after the
                    // read position. Neither underrun nor stalled, nothing skipped or dropped.
                    // The host time is worked out before the copy, beside it: its division
                    // would otherwise hold up the next fetch's announcement, which waits for
                    // every instruction before it.
                    const unsigned long long host = HostTimeOf(read);
                    // If the copy is refused, the state fields are still unchanged and the checked
                    // path below handles the same request from the beginning.
                    if (m_storage->CopyOut(list, n, read)) {
                        m_storage->EndFetch();
                        if (m_underrun.load()) m_underrun = false;
                        if (m_skipped.load() != 0) m_skipped = 0;
                        if (m_dropped.load() != 0) m_dropped = 0;
                        m_readPosition = read + count;
                        hostTime = host;
                        return 0;
                    }
                }
                // m_underrun still holds the previous fetch's finding here; FetchChecked
                // overwrites it and needs the old value for its partial rule.
                const int result = FetchChecked(list, n, allowPartial, m_empty.load(), m_underrun.load(),
                                                start, end, true, p, error);
                m_storage->EndFetch();
                return FetchResult(result, error, n, p, hostTime);
            }
        } else {
            __CDHLogPefix(4, "ARB: %s: FAILED to get ring buffer timebounds [err=%d]", m_name.c_str(),
                          boundsError);
        }
        // Reached inside the lock window or without bounds. The fetch is withdrawn before the path
        // below, which may wait for the writer's lock.
        m_storage->EndFetch();
    }
    WindowGuard guard(m_lock, false);
    // The bounds that NeedLocking has just read serve this call, unless it has waited for the
    // lock meanwhile.
    const bool locking = NeedLocking();
    if (locking) guard.Lock();
    const bool wasEmpty = m_empty.load();
    const bool wasUnderrun = m_underrun.load();
    // The writer may have stored while this thread waited, so the bounds are read again under the
    // lock. wasEmpty and wasUnderrun keep the view from before the wait.
    if (locking && !CheckRingState()) return -4;
    // This call's own view of the state; the writer's state checks may change the members.
    const int result = FetchChecked(list, n, allowPartial, wasEmpty, wasUnderrun, m_start.load(),
                                    m_end.load(), false, p, error);
    guard.Unlock();
    return FetchResult(result, error, n, p, hostTime);
}

int QELAudioRingBuffer::FetchChecked(AudioBufferList* list, unsigned long n, bool allowPartial, bool wasEmpty,
                                     bool wasUnderrun, long long start, long long end, bool within,
                                     long long& p, int& error) {
    const bool empty = start == end;
    bool stalled = m_stalled.load();
    // Before the start, twice the request must be held: for 512 frames, 1024. Underrun compares
    // the whole span held, not just the part after the read position.
    const long long need = static_cast<long long>(m_started.load() ? n : 2 * n);
    const bool underrun = end - start < need ? !empty : false;
    m_underrun = underrun;
    // Still in pre-roll; nothing is consumed and the caller's buffers are left as they are.
    if (!m_started.load() && (underrun || empty)) return -3;
    if (!m_started.load()) {
        m_started = true;
        m_dropped = 0;
        m_skipped = 0;
        // Playback starts three requests behind the newest frame, as far as the data reaches. With
        // n = 512 and start 0, an end of 2000 gives 464, while an end of 1200 would give -336 and
        // so becomes 0.
        const long long first = end - 3 * static_cast<long long>(n);
        m_readPosition = first < start ? start : first;
        stalled = false;
        m_stalled = false;
    }

    long long count = static_cast<long long>(n);
    int result = 0;
    p = m_readPosition.load();
    error = QELTimeRing::kNoError;
    if (stalled) {
        // A skipped fetch does not move the read position, so the next one asks for the same
        // frames again.
        ++m_skipped;
        return -1;
    }
    // A short read is allowed only if the caller accepts it and the ring was neither empty nor in
    // underrun before this call.
    if (p + count > end && !(allowPartial && !wasEmpty && !wasUnderrun)) {
        ++m_skipped;
        __CDHDbgLogPefix(
            4, "ARB: %s: (fetch) %d frames, skipped [%u]: %lld frames ((read=%lld  + %d) > end=%lld)",
            m_name.c_str(), int(n), m_skipped.load(), end - p, p, int(n), end);
        return -1;
    }
    if (p + count > end) {
        // With read 1000, end 1300 and 512 frames wanted, 300 are delivered and the result is 2.
        count = end - p;
        result = 2;
    }
    m_skipped = 0;
    // The writer has already given up the frames at the read position, so reading resumes at the
    // oldest one still held and result 1 reports the gap.
    if (p < start) {
        ++m_dropped;
        __CDHDbgLogPefix(4, "ARB: %s: (fetch) %d frames, dropped [%u]: %lld frames (read=%lld < start=%lld)",
                         m_name.c_str(), int(n), m_dropped.load(), p - start, p, start);
        p = start;
        m_readPosition = p;
        result = 1;
    } else {
        m_dropped = 0;
    }
    // The copy will fill only the front of each buffer, so clearing them first leaves silence in
    // the rest.
    if (count != static_cast<long long>(n))
        for (uint32_t i = 0; i < list->mNumberBuffers; ++i)
            if (list->mBuffers[i].mData)
                std::memset(list->mBuffers[i].mData, 0, list->mBuffers[i].mDataByteSize);
    const unsigned long frames = static_cast<unsigned long>(count);
    error = within ? m_storage->FetchWithin(list, frames, p, start, end, QELTimeRing::kNoError)
                   : m_storage->Fetch(list, frames, p);
    // The position moves on even when the copy reported an error, so the next fetch does not
    // repeat the failing range.
    m_readPosition = p + count;
    return result;
}

int QELAudioRingBuffer::FetchResult(int result, int error, unsigned long n, long long p,
                                    unsigned long long& hostTime) {
    // These two results copied no frames, so hostTime keeps the caller's value.
    if (result == -1 || result == -3) return result;
    if (error != QELTimeRing::kNoError) {
        __CDHLogPefix(4, "ARB: %s: (fetch) FAILED to fetch %u frames from ring buffer [err=%d]",
                      m_name.c_str(), unsigned(n), error);
        return -4;
    }
    hostTime = HostTimeOf(p);
    return result;
}

unsigned long long QELAudioRingBuffer::HostTimeOf(long long p) const {
    long long correction = 0;
    if (m_format.mSampleRate != 0) {
        // At 48000 Hz, a frame 24000 before the last store's first frame gives 500000000 ns, so
        // its host time is half a second earlier.
        const double ns =
            std::trunc(double(m_lastSampleTime.load() - p) / m_format.mSampleRate * 1000000000.0);
        correction = TruncatedSampleTime(ns);
    }
    // For a frame after that store's first one the correction is negative; unsigned arithmetic
    // wraps, and the subtraction then adds the time.
    return m_lastHostTime.load() - static_cast<unsigned long long>(correction);
}

int QELAudioRingBuffer::Fetch(void* data, unsigned long frames, unsigned long long& hostTime,
                              bool allowPartial) {
    // The null check comes first, so a null pointer gives -4 even for zero frames.
    if (!data) return -4;
    if (frames == 0) return 0;
    AudioBufferList list;
    if (!WrapOne(data, frames, &list)) {
        CDHLogUnimplemented("ARB: (fetch) Non-interlieved buffer fetching");
        return -4;
    }
    return Fetch(&list, frames, hostTime, allowPartial);
}
