#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "framework/xtl_mutex.h"

namespace xtl {

// Sleeps ms milliseconds; 0 only yields the processor.
void msleep(uint32_t ms);

// Base of the system's worker threads. A worker overrides run(), which polls stop_requested().
//
// Threads are joinable: join() and the destructor wait for the thread to end, however long that
// takes, so nothing runs on after its object is gone. A derived class whose run() uses its own
// members must call join() in its own destructor, because by the time this base's destructor runs
// the derived part has already been destroyed.
template <typename T = int>
class thread_impl {
public:
    explicit thread_impl(bool start_now = false);
    thread_impl(const thread_impl&) = delete;
    thread_impl& operator=(const thread_impl&) = delete;

    virtual void run();     // slot 0: the thread's body; the base's does nothing
    virtual void release(); // slot 1: destroys and frees the object
    virtual ~thread_impl();

    // True when a new thread was created; false while one runs or when creation failed.
    bool start();
    // Sets the stop flag, then wait_for_exit(timeout_ms).
    void stop(uint32_t timeout_ms);
    void request_stop() { m_stop.store(true, std::memory_order_relaxed); }
    bool stop_requested() const { return m_stop.load(std::memory_order_relaxed); }
    bool is_running();
    // Whether the caller runs on this object's thread.
    bool is_current();
    // Polls every 25 ms until run() has returned or timeout_ms has passed; 0 then. -1 at once when
    // another wait has started since the last start().
    int wait_for_exit(uint32_t timeout_ms);
    // Asks a started thread to stop and waits for its end, however long that takes. True when
    // this call did the stopping; false on an idle object or when another wait had started.
    bool join();
    void clear_handle();
    // Counts a pass of a busy loop; yields every spin limit + 21 passes.
    void backoff();
    void set_spin_limit(int32_t n) { m_spin_limit = n; }
    mutex_impl<int>& mutex() { return m_lock; }

private:
    static void* thread_entry(void* arg);
    // Waits for the end of a thread that has been started and not yet joined.
    void reap();

    // handle and thread id are 0 while no run() is in progress; joinable keeps the thread to be
    // joined after its run() has returned.
    pthread_t m_handle = 0;
    pthread_t m_thread_id = 0;
    std::atomic<bool> m_stop{false};
    bool m_delete_at_exit = false; // never set
    std::atomic<bool> m_wait_started{false};
    int32_t m_spin_count = 0;
    int32_t m_spin_limit = 0;
    mutex_impl<int> m_lock;
    pthread_t m_joinable = 0;
    bool m_has_joinable = false;
};

extern template class thread_impl<int>;

// A System V semaphore set with one semaphore, whose count is the number of pending wake-ups.
class semaphore_impl {
public:
    explicit semaphore_impl(bool create_now = false, bool post_one = false);
    ~semaphore_impl();
    semaphore_impl(const semaphore_impl&) = delete;
    semaphore_impl& operator=(const semaphore_impl&) = delete;

    // True when the set now exists; false when it already existed or could not be made.
    bool create(bool post_one);
    // Adds n wake-ups (0 to 32766); false without a set, for n out of range or when semop fails.
    bool post(int32_t n);
    // Takes one wake-up, blocking until there is one; false without a set or once it is removed.
    bool wait();
    // Wakes every waiter and removes the set.
    bool destroy();
    bool is_valid() const { return m_id.load(std::memory_order_acquire) != -1; }

private:
    std::atomic<int> m_id{-1};
};

} // namespace xtl
