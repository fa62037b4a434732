#include "net/transport/channel_threads.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <new>

#include "framework/qel_list_impl.h"
#include "framework/qel_var_impl.h"
#include "net/transport/channel.h"
#include "framework/qel_msg_impl.h"

namespace {

constexpr int32_t kDrainStepMs = 10;
constexpr uint32_t kCollectEveryMs = 500;
constexpr uint32_t kCollectSliceMs = 25;
// Enough wake-ups for the send thread to look at its queues again whatever it was waiting for.
constexpr int32_t kWakeMany = 16383;
constexpr uint32_t kSessionStart = 5;
constexpr uint32_t kSessionRestart = 0x8006;

uint32_t ReadWaitLimit() {
    const char* text = std::getenv("QEL_CHANNEL_WAIT_LIMIT_MS");
    if (!text || !*text) return 0;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (*end != '\0' || value == 0 || value > UINT32_MAX) return 0;
    return uint32_t(value);
}

enum class Drain { Done, NotYet, Never };

// Shared by the send thread and the receive pool: polls check for at most timeout_ms (-1: no
// limit), giving up at once when it answers Never.
template <typename Check> bool WaitDrained(int32_t timeout_ms, Check check) {
    const int32_t step = timeout_ms >= 0 && timeout_ms < kDrainStepMs ? timeout_ms : kDrainStepMs;
    for (;;) {
        const Drain d = check();
        if (d != Drain::NotYet) return d == Drain::Done;
        xtl::wait_step(uint32_t(step));
        if (timeout_ms != -1) {
            timeout_ms -= step;
            if (timeout_ms <= 0) return false;
        }
    }
}

// The bytes that a message's parts hold.
uint64_t MessageBytes(iQELMsg* msg) {
    iQELVars* parts = nullptr;
    if (!msg || msg->GetVars(&parts) != QEL_OK || !parts) return 0;
    uint64_t total = 0;
    const uint32_t count = QELGetListCount(parts);
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t size = 0;
        if (iQELVar* v = QELGetListVar(parts, i); v && v->GetSize(&size) == QEL_OK) total += size;
    }
    return total;
}

// Takes the whole queue out under lock, leaving it empty.
template <typename T> void TakeAll(xtl::mutex_impl<int>& lock, QELVector<T>& queue, QELVector<T>& taken) {
    QELLockGuard guard(&lock);
    taken.Swap(queue);
}

} // namespace

// Channel wake-up.

namespace {

void FutexWait(std::atomic<uint32_t>* word, uint32_t expected) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void FutexWake(std::atomic<uint32_t>* word, int count) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

} // namespace

bool channel_wake_t::create(bool post_one) {
    uint32_t word = m_word.load(std::memory_order_acquire);
    if (!(word & kDestroyed)) return false;
    return m_word.compare_exchange_strong(word, post_one ? 1u : 0u, std::memory_order_acq_rel);
}

bool channel_wake_t::post(int32_t n) {
    if (n < 0 || n > 32766) return false;
    uint32_t word = m_word.load(std::memory_order_relaxed);
    do {
        if (word & kDestroyed) return false;
        if (n == 0) return true;
    } while (!m_word.compare_exchange_weak(word, std::min(word + uint32_t(n), kCountCap),
                                           std::memory_order_seq_cst));
    // With the sleeper's count raised before its last look at the word, either it sees these
    // wake-ups or this sees it.
    if (m_sleepers.load(std::memory_order_seq_cst) > 0) FutexWake(&m_word, n);
    return true;
}

bool channel_wake_t::try_take() {
    uint32_t word = m_word.load(std::memory_order_acquire);
    while (word != 0 && !(word & kDestroyed))
        if (m_word.compare_exchange_weak(word, word - 1, std::memory_order_acq_rel)) return true;
    return false;
}

bool channel_wake_t::wait() {
    // A hand-off usually follows soon: a spin saves the sleep and the wake-up's system call, and
    // a thread that is woken from its sleep takes tens of microseconds to run on a busy machine.
    // Past the first looks the spin gives up the processor between looks, so that it never keeps
    // the thread that it waits for from running.
    const auto start = std::chrono::steady_clock::now();
    const bool recent = m_recent.load(std::memory_order_relaxed);
    const auto until = start + std::chrono::microseconds(recent ? kLongSpinMicroseconds : kSpinMicroseconds);
    for (uint32_t i = 1;; ++i) {
        if (try_take()) {
            m_recent.store(true, std::memory_order_relaxed);
            return true;
        }
        if (m_word.load(std::memory_order_acquire) & kDestroyed) return false;
        if (i % 16 == 0 && std::chrono::steady_clock::now() >= until) break;
        if (i > 64)
            sched_yield();
        else
            CpuRelax();
    }
    const bool taken = sleep_for_one();
    m_recent.store(taken && std::chrono::steady_clock::now() - start <=
                                std::chrono::microseconds(kLongSpinMicroseconds),
                   std::memory_order_relaxed);
    return taken;
}

bool channel_wake_t::sleep_for_one() {
    m_sleepers.fetch_add(1, std::memory_order_seq_cst);
    bool taken = false;
    for (;;) {
        if (try_take()) {
            taken = true;
            break;
        }
        const uint32_t word = m_word.load(std::memory_order_seq_cst);
        if (word & kDestroyed) break;
        // Sleeps only while the word still says no wake-up is pending.
        if (word == 0) FutexWait(&m_word, 0);
    }
    m_sleepers.fetch_sub(1, std::memory_order_seq_cst);
    return taken;
}

bool channel_wake_t::destroy() {
    if (!(m_word.fetch_or(kDestroyed, std::memory_order_seq_cst) & kDestroyed)) FutexWake(&m_word, INT_MAX);
    return true;
}

uint32_t QELChannelWait(uint32_t ms) {
    static const uint32_t limit = ReadWaitLimit();
    return limit && limit < ms ? limit : ms;
}

// Send thread.

send_thread_t::send_thread_t() {
    set_spin_limit(1);
}

send_thread_t::~send_thread_t() {
    m_wake.destroy();
    join();
    release_queues();
}

bool send_thread_t::start() {
    if (is_running()) return false;
    {
        QELLockGuard guard(&m_queue_lock);
        m_input_closed = false;
    }
    m_wake.destroy();
    if (!m_wake.create(false)) return false;
    if (!xtl::thread_impl<int>::start()) {
        m_wake.destroy();
        return false;
    }
    return true;
}

void send_thread_t::run() {
    if (!m_channel || !m_channel->open_for_send(*this)) abort();
    while (!stop_requested()) {
        if (!wait_for_work() || !send_batch()) {
            abort();
            break;
        }
        backoff();
    }
    m_wake.destroy();
    {
        // A Send that comes after the end is refused rather than left for a later session.
        QELLockGuard guard(&m_queue_lock);
        m_input_closed = true;
    }
    release_queues();
}

bool send_thread_t::wait_for_work() {
    {
        QELLockGuard guard(&m_queue_lock);
        if (!m_empty) return true;
    }
    return m_wake.wait();
}

bool send_thread_t::enqueue(iQELMsg* msg, int32_t queue) {
    if (!msg) return false;
    auto* copy = new (std::nothrow) QELMsgImpl<>(msg);
    if (!copy) return false;
    {
        QELLockGuard guard(&m_queue_lock);
        if (!m_input_closed) {
            try {
                (queue == -1 ? m_second : m_first).PushBack(copy);
                m_empty = false;
                m_wake.post(1);
                return true;
            } catch (const std::exception&) {
                // No room for the entry: refused like a closed input.
            }
        }
    }
    copy->Release();
    return false;
}

bool send_thread_t::close_input() {
    if (!is_running() || stop_requested()) return false;
    {
        QELLockGuard guard(&m_queue_lock);
        m_input_closed = true;
    }
    m_wake.post(kWakeMany);
    return true;
}

bool send_thread_t::drained() {
    QELLockGuard guard(&m_queue_lock);
    if (!m_empty) m_wake.post(1);
    return m_empty;
}

bool send_thread_t::wait_drained(int32_t timeout_ms) {
    return WaitDrained(timeout_ms, [this] {
        if (drained()) return Drain::Done;
        // Once the thread has ended nothing will write the rest: the wait fails at once instead
        // of lasting for ever.
        return is_running() ? Drain::NotYet : Drain::Never;
    });
}

void send_thread_t::abort() {
    if (m_channel) m_channel->Close();
    m_wake.destroy();
    request_stop();
}

bool send_thread_t::send_batch() {
    QELVector<iQELMsg*> batch;
    {
        QELLockGuard guard(&m_queue_lock);
        m_empty = m_first.Size() == 0 && m_second.Size() == 0;
        batch.Swap(m_first);
        if (m_second.Size() != 0) {
            try {
                batch.PushBack(m_second[0]);
                m_second.Erase(m_second.Begin());
            } catch (const std::exception&) {
                // Left in the second queue for the next pass.
            }
        }
    }
    const uint32_t n = batch.Size();
    if (n == 0) return true;
    iQELSocket* socket = m_channel ? m_channel->socket() : nullptr;
    bool ok = socket != nullptr;
    for (uint32_t i = 0; i < n; ++i) {
        if (ok) ok = socket->SendMessage(batch[i], i + 1 == n ? 1 : 0) == QEL_OK;
        batch[i]->Release();
    }
    return ok;
}

void send_thread_t::release_queues() {
    QELVector<iQELMsg*> first, second;
    {
        QELLockGuard guard(&m_queue_lock);
        first.Swap(m_first);
        second.Swap(m_second);
        m_empty = true;
    }
    for (uint32_t i = 0; i < first.Size(); ++i)
        first[i]->Release();
    for (uint32_t i = 0; i < second.Size(); ++i)
        second[i]->Release();
}

// Receive pool.

recv_pool_t::recv_pool_t() {
    set_spin_limit(0);
}

recv_pool_t::~recv_pool_t() {
    stop_and_join();
}

bool recv_pool_t::start() {
    QELLockGuard guard(&m_pool_lock);
    if (is_running()) return false;
    m_wake.destroy();
    if (!m_wake.create(false)) return false;
    m_running = true;
    if (!xtl::thread_impl<int>::start()) {
        m_running = false;
        m_wake.destroy();
        return false;
    }
    return true;
}

void recv_pool_t::run() {
    while (!stop_requested()) {
        if (!wait_for_work() || !deliver()) {
            request_stop();
            break;
        }
        backoff();
    }
    stop_accepting();
}

bool recv_pool_t::push(iQELMsg* msg) {
    if (!msg) return false;
    const uint64_t bytes = MessageBytes(msg);
    QELLockGuard guard(&m_pool_lock);
    if (!m_running) return false;
    try {
        m_queue.PushBack(msg);
    } catch (const std::exception&) {
        return false;
    }
    m_bytes += bytes;
    m_empty = false;
    m_wake.post(1);
    return true;
}

bool recv_pool_t::wait_for_work() {
    {
        QELLockGuard guard(&m_pool_lock);
        if (!m_empty) return true;
    }
    return m_wake.wait();
}

bool recv_pool_t::deliver() {
    QELVector<iQELMsg*> taken;
    {
        QELLockGuard guard(&m_pool_lock);
        m_empty = m_queue.Size() == 0;
        taken.Swap(m_queue);
    }
    const uint32_t n = taken.Size();
    if (n == 0) return true;
    // An owning list of references: destroying it frees the references, not the messages.
    QELVarsImpl<iQELVars> list(0);
    for (uint32_t i = 0; i < n; ++i) {
        auto* ref = new (std::nothrow) QELVarImpl<iQELVar>(QELAddressKind::ReceivedMessage, taken[i]);
        if (ref && list.Append(ref) != QEL_OK) ref->Release();
    }
    if (m_owner && m_owner->channel()) m_owner->channel()->FireEvent(QEL_CHANNEL_EVENT_RECEIVED, &list);
    uint64_t delivered = 0;
    for (uint32_t i = 0; i < n; ++i) {
        delivered += MessageBytes(taken[i]);
        taken[i]->Release();
    }
    QELLockGuard guard(&m_pool_lock);
    m_bytes = delivered < m_bytes ? m_bytes - delivered : 0;
    return true;
}

uint64_t recv_pool_t::backlog_bytes() {
    QELLockGuard guard(&m_pool_lock);
    return m_bytes;
}

bool recv_pool_t::drained() {
    QELLockGuard guard(&m_pool_lock);
    if (!m_empty) m_wake.post(1);
    return m_empty;
}

bool recv_pool_t::wait_drained(int32_t timeout_ms) {
    return WaitDrained(timeout_ms, [this] { return drained() ? Drain::Done : Drain::NotYet; });
}

void recv_pool_t::stop_accepting() {
    QELVector<iQELMsg*> left;
    {
        QELLockGuard guard(&m_pool_lock);
        if (!m_running) return;
        m_running = false;
        m_wake.destroy();
        left.Swap(m_queue);
        m_empty = true;
        m_bytes = 0;
    }
    for (uint32_t i = 0; i < left.Size(); ++i)
        left[i]->Release();
}

void recv_pool_t::stop_and_join() {
    stop_accepting();
    join();
}

// Receive thread.

recv_thread_t::recv_thread_t() {
    set_spin_limit(1);
    m_pool.set_owner(this);
}

recv_thread_t::~recv_thread_t() {
    stop_and_join();
}

bool recv_thread_t::start() {
    if (is_running()) return false;
    if (!m_pool.start() || !xtl::thread_impl<int>::start()) {
        m_pool.stop_and_join();
        return false;
    }
    return true;
}

void recv_thread_t::run() {
    QELChannel* channel = m_channel;
    iQELSocket* socket = channel ? channel->socket() : nullptr;
    if (!socket || !channel->open_for_receive()) request_stop();
    while (!stop_requested()) {
        iQELMsg* msg = nullptr;
        if (socket->ReceiveMessage(&msg) != QEL_OK) {
            if (msg) msg->Release();
            // What the peer sent before the connection ended is still delivered, within the time
            // a session message may take; only a pool that is stopped meanwhile drops it.
            m_pool.wait_drained(int32_t(QELChannelWait(QEL_CHANNEL_SESSION_DRAIN_MS)));
            request_stop();
            break;
        }
        uint32_t type = 0;
        if (!msg) continue;
        if (stop_requested() || msg->GetType(&type) != QEL_OK) {
            msg->Release();
        } else if (!m_pool.push(msg)) {
            msg->Release();
        } else if (type == kSessionStart || type == kSessionRestart) {
            // The subscribers handle a session (re)start before anything that follows it.
            if (!m_pool.wait_drained(int32_t(QELChannelWait(QEL_CHANNEL_SESSION_DRAIN_MS)))) break;
        }
        if (m_pool.backlog_bytes() > kBacklogHighBytes) {
            while (!stop_requested() && m_pool.is_running() && m_pool.backlog_bytes() > kBacklogLowBytes)
                xtl::msleep(uint32_t(kDrainStepMs));
        }
        backoff();
    }
    m_pool.stop_and_join();
    if (channel) channel->end_of_receive();
}

void recv_thread_t::stop_and_join() {
    m_pool.stop_and_join();
    join();
}

// Garbage pool.

garbage_pool::~garbage_pool() {
    request_stop();
    while (is_running())
        xtl::msleep(kCollectSliceMs);
    join();
    collect();
}

void garbage_pool::shut_down() {
    stop(QELChannelWait(QEL_CHANNEL_POOL_STOP_MS));
    join();
    for (;;) {
        {
            QELLockGuard guard(&mutex());
            if (m_queue.Size() == 0) break;
        }
        collect();
    }
}

void garbage_pool::run() {
    while (!stop_requested()) {
        collect();
        for (uint32_t slept = 0; slept < kCollectEveryMs && !stop_requested(); slept += kCollectSliceMs)
            xtl::msleep(kCollectSliceMs);
    }
}

void garbage_pool::add(iQELObj* obj) {
    if (!obj) return;
    QELLockGuard guard(&mutex());
    try {
        m_queue.PushBack(obj);
    } catch (const std::exception&) {
        // Kept alive rather than destroyed on a thread that may belong to it.
    }
}

void garbage_pool::collect() {
    QELVector<iQELObj*> taken;
    TakeAll(mutex(), m_queue, taken);
    for (uint32_t i = 0; i < taken.Size(); ++i)
        taken[i]->Release();
}

garbage_pool& QELNetGarbagePool() {
    static garbage_pool pool;
    static const bool started = pool.start();
    (void)started;
    return pool;
}
