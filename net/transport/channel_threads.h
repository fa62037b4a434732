#pragma once

#include <atomic>
#include <cstdint>

#include "framework/qel_msg.h"
#include "framework/qel_obj.h"
#include "framework/qel_vector.h"
#include "framework/xtl_mutex.h"
#include "framework/xtl_thread.h"

class QELChannel;

// The wake-up of a channel thread: a count of pending wake-ups in a futex word. A post adds to
// the count and enters the kernel only when a thread sleeps on it; a wait takes one wake-up,
// spinning briefly for one before it sleeps. Its operations are those of xtl::semaphore_impl.
class channel_wake_t {
public:
    channel_wake_t() = default;
    ~channel_wake_t() { destroy(); }
    channel_wake_t(const channel_wake_t&) = delete;
    channel_wake_t& operator=(const channel_wake_t&) = delete;

    // True when the wake-up now exists (with one pending wake-up when asked); false when it did.
    bool create(bool post_one);
    // Adds n wake-ups (0 to 32766); false when destroyed or for n out of range.
    bool post(int32_t n);
    // Takes one wake-up, waiting for it; false once destroyed.
    bool wait();
    // Wakes every waiter; waits fail from then on until the next create.
    bool destroy();
    bool is_valid() const { return (m_word.load(std::memory_order_acquire) & kDestroyed) == 0; }

    // How long a wait spins before it sleeps, in microseconds: the long spin while wake-ups have
    // come within it (a round trip of messages hands off every few tens of microseconds), the
    // short one after a wait that outlasted it, so that an idle channel costs no processor time.
    static constexpr uint32_t kSpinMicroseconds = 5;
    static constexpr uint32_t kLongSpinMicroseconds = 300;

private:
    static constexpr uint32_t kDestroyed = 0x80000000u;
    static constexpr uint32_t kCountCap = 0x3FFFFFFFu;
    bool try_take();
    bool sleep_for_one();

    // The futex word: bit 31 set while destroyed, the pending wake-ups below.
    std::atomic<uint32_t> m_word{kDestroyed};
    std::atomic<int32_t> m_sleepers{0};
    // Whether the last wait ended within the long spin.
    std::atomic<bool> m_recent{false};
};

// The long waits of the channel and its module, in milliseconds. Each keeps its value unless the
// environment variable QEL_CHANNEL_WAIT_LIMIT_MS holds a positive number, which then caps it, so
// that tests of a stalled subscriber or a stuck peer need not wait half a minute.
enum : uint32_t {
    QEL_CHANNEL_STOP_DRAIN_MS = 15000,    // Stop: the send thread writes what is queued
    QEL_CHANNEL_SESSION_DRAIN_MS = 30000, // after a session start or restart message
    QEL_CHANNEL_POOL_STOP_MS = 60000,     // the garbage pool's thread at unload
};
uint32_t QELChannelWait(uint32_t ms);

// Writes the messages that the channel's Send queued: copies, owned by this thread until written.
class send_thread_t : public xtl::thread_impl<int> {
public:
    send_thread_t();
    ~send_thread_t() override;

    void set_channel(QELChannel* channel) { m_channel = channel; }

    void run() override;
    // Opens the input, creates the wake-up and starts the thread; false when either fails.
    bool start();
    // Queues a copy of msg: into the second queue when queue is -1, else into the first. False
    // when msg is NULL, the copy cannot be made or the input is closed (nothing is queued then).
    bool enqueue(iQELMsg* msg, int32_t queue);
    // While the thread runs and has not been asked to stop: no further copy is accepted, the
    // thread is woken to write what is queued; true. Otherwise false.
    bool close_input();
    // True when nothing waits to be written; otherwise the thread is woken to look again.
    bool drained();
    // Polls drained() every 10 ms (every timeout_ms when that is below 10), without limit for -1.
    // A thread that is not running can no longer drain: false unless it is drained already.
    bool wait_drained(int32_t timeout_ms);
    // Closes the channel, destroys the wake-up and asks the thread to stop.
    void abort();

private:
    bool open();
    bool wait_for_work();
    bool send_batch();
    // Takes both queues out and releases their messages.
    void release_queues();

    QELVector<iQELMsg*> m_first;
    QELVector<iQELMsg*> m_second;
    xtl::mutex_impl<int> m_queue_lock;
    channel_wake_t m_wake;
    bool m_input_closed = false;
    bool m_empty = true;
    QELChannel* m_channel = nullptr;
};

class recv_thread_t;

// Hands received messages to the channel's subscribers, in batches, on a thread of its own.
class recv_pool_t : public xtl::thread_impl<int> {
public:
    recv_pool_t();
    ~recv_pool_t() override;

    void set_owner(recv_thread_t* owner) { m_owner = owner; }

    void run() override;
    // Accepts messages, creates the wake-up and starts the thread; false when the thread does not
    // run (the pool then accepts nothing).
    bool start();
    // Takes over msg while the pool accepts messages; false otherwise (the caller keeps msg).
    bool push(iQELMsg* msg);
    bool drained();
    bool wait_drained(int32_t timeout_ms);
    // The bytes of the messages queued or being delivered.
    uint64_t backlog_bytes();
    // Accepts no more messages, wakes the thread for its end and releases what was not delivered.
    void stop_accepting();
    void stop_and_join();

private:
    bool wait_for_work();
    bool deliver();

    channel_wake_t m_wake;
    xtl::mutex_impl<int> m_pool_lock;
    QELVector<iQELMsg*> m_queue;
    bool m_running = false;
    bool m_empty = true;
    uint64_t m_bytes = 0;
    recv_thread_t* m_owner = nullptr;
};

// Opens the connection and reads messages into the receive pool.
class recv_thread_t : public xtl::thread_impl<int> {
public:
    recv_thread_t();
    ~recv_thread_t() override;

    void set_channel(QELChannel* channel) { m_channel = channel; }
    QELChannel* channel() const { return m_channel; }

    void run() override;
    // Starts the pool, then the thread; when either fails the pool is stopped again.
    bool start();
    // Stops and joins the pool, then joins the thread.
    void stop_and_join();
    // Whether the caller runs on this thread or on its pool's.
    bool owns_current_thread() { return is_current() || m_pool.is_current(); }

    // Reading stops while the subscribers have more than the high mark of bytes still to handle,
    // and resumes once they are below the low mark: a peer's data then waits in the connection,
    // not in memory. One message of up to the size cap may come on top of the high mark.
    static constexpr uint64_t kBacklogHighBytes = 64u << 20;
    static constexpr uint64_t kBacklogLowBytes = 16u << 20;

private:
    recv_pool_t m_pool;
    QELChannel* m_channel = nullptr;
};

// The module's one collector of released channels: its thread gives each its final Release, away
// from the channel's own threads.
class garbage_pool : public xtl::thread_impl<int> {
public:
    garbage_pool() = default;
    // Releases what is still queued after its thread has ended. Without an earlier shut_down (the
    // process ends with the module loaded) it asks the thread to stop and waits for it without
    // running anyone's main-queue work: a destructor of the module's statics must not run other
    // modules' code, which may be unmapped already.
    ~garbage_pool() override;

    // The module's unload entry: stops the thread, waiting as long as its last collection takes
    // (the main queue's work runs meanwhile), then releases what is still queued, also what that
    // release hands back.
    void shut_down();

    void run() override;
    // NULL is ignored.
    void add(iQELObj* obj);
    // Whether the caller runs on the pool's thread.
    bool on_own_thread() { return is_current(); }
    void collect();

private:
    QELVector<iQELObj*> m_queue;
};

// The module's garbage pool, built (and its thread started) on first use; shut down by the
// module's unload entry, destroyed when the module is closed or the process ends.
garbage_pool& QELNetGarbagePool();
