#include "framework/xtl_thread.h"

#include "framework/qel_core.h"
#include "framework/qel_obj.h"

#include <sched.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#include <cerrno>

namespace xtl {

namespace {

constexpr size_t kStackSize = 0x100000;
constexpr uint32_t kPollStepMs = 25;
constexpr uint32_t kJoinTimeoutMs = 60000;
constexpr int32_t kMaxPost = 32766;
// Enough wake-ups for every thread that can be blocked in wait() when the set goes.
constexpr int32_t kWakeAll = 16383;

} // namespace

void msleep(uint32_t ms) {
    if (ms == 0)
        sched_yield();
    else
        ::usleep(useconds_t(ms) * 1000u);
}

template <typename T>
thread_impl<T>::thread_impl(bool start_now) {
    if (start_now)
        start();
}

template <typename T>
thread_impl<T>::~thread_impl() {
    bool running;
    {
        QELLockGuard guard(&m_lock);
        running = m_handle != 0;
    }
    if (running)
        stop(kJoinTimeoutMs);
    // Waits past the time-out if it must: the object is never freed under its running thread.
    reap();
    clear_handle();
}

template <typename T>
void thread_impl<T>::run() {}

template <typename T>
void thread_impl<T>::release() {
    delete this;
}

template <typename T>
bool thread_impl<T>::start() {
    m_lock.lock();
    if (m_handle != 0) {
        m_lock.unlock();
        return false;
    }
    if (m_has_joinable) {
        // The previous thread has left run(); collect it outside the lock, which it may still need.
        pthread_t previous = m_joinable;
        m_has_joinable = false;
        m_lock.unlock();
        pthread_join(previous, nullptr);
        m_lock.lock();
        if (m_handle != 0) {
            m_lock.unlock();
            return false;
        }
    }
    m_stop.store(false, std::memory_order_relaxed);
    m_wait_started.store(false, std::memory_order_relaxed);
    m_spin_count = 0;

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kStackSize);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_JOINABLE);
    pthread_t handle = 0;
    if (pthread_create(&handle, &attr, &thread_entry, this) != 0)
        handle = 0;
    pthread_attr_destroy(&attr);
    m_handle = handle;
    if (handle != 0) {
        m_joinable = handle;
        m_has_joinable = true;
    }
    m_lock.unlock();
    return handle != 0;
}

template <typename T>
void* thread_impl<T>::thread_entry(void* arg) {
    auto* self = static_cast<thread_impl<T>*>(arg);
    {
        QELLockGuard guard(&self->m_lock);
        self->m_thread_id = pthread_self();
    }
    try {
        self->run();
    } catch (...) {
        // A worker's failure ends its thread, never the process.
    }
    if (self->m_delete_at_exit) {
        pthread_detach(pthread_self());
        self->release();
    } else {
        self->clear_handle();
    }
    return nullptr;
}

template <typename T>
bool thread_impl<T>::is_current() {
    QELLockGuard guard(&m_lock);
    return m_handle != 0 && pthread_equal(m_thread_id, pthread_self());
}

template <typename T>
void thread_impl<T>::stop(uint32_t timeout_ms) {
    request_stop();
    wait_for_exit(timeout_ms);
}

template <typename T>
bool thread_impl<T>::is_running() {
    QELLockGuard guard(&m_lock);
    return m_handle != 0;
}

template <typename T>
int thread_impl<T>::wait_for_exit(uint32_t timeout_ms) {
    if (m_wait_started.load(std::memory_order_relaxed))
        return -1;
    {
        QELLockGuard guard(&m_lock);
        if (m_wait_started.load(std::memory_order_relaxed))
            return -1;
        m_wait_started.store(true, std::memory_order_relaxed);
    }
    int64_t remaining = timeout_ms;
    while (remaining > 0 && is_running()) {
        wait_step(kPollStepMs);
        remaining -= kPollStepMs;
    }
    return 0;
}

template <typename T>
bool thread_impl<T>::join() {
    bool go;
    {
        QELLockGuard guard(&m_lock);
        go = !m_delete_at_exit && !m_wait_started.load(std::memory_order_relaxed) && m_handle != 0;
    }
    if (go)
        stop(kJoinTimeoutMs);
    else
        request_stop();
    // Even when another wait has started (or has given up), a started thread is waited for to
    // its end, so that a derived class can rely on join() in its own destructor.
    reap();
    if (go)
        clear_handle();
    return go;
}

template <typename T>
void thread_impl<T>::reap() {
    if (is_running())
        QELCoreLogFn()(QEL_LOG_LEVEL_DEFAULT, QEL_LOG_WARNING, 0, "%s",
                       "A worker thread has not stopped when asked to; waiting for its end");
    pthread_t thread;
    {
        QELLockGuard guard(&m_lock);
        if (!m_has_joinable)
            return;
        thread = m_joinable;
        m_has_joinable = false;
    }
    pthread_join(thread, nullptr);
}

template <typename T>
void thread_impl<T>::clear_handle() {
    QELLockGuard guard(&m_lock);
    m_handle = 0;
    m_thread_id = 0;
}

template <typename T>
void thread_impl<T>::backoff() {
    if (++m_spin_count > m_spin_limit + 20) {
        m_spin_count = 0;
        msleep(0);
    }
}

template class thread_impl<int>;

semaphore_impl::semaphore_impl(bool create_now, bool post_one) {
    if (create_now)
        create(post_one);
}

semaphore_impl::~semaphore_impl() { destroy(); }

bool semaphore_impl::create(bool post_one) {
    if (is_valid())
        return false;
    m_id.store(semget(IPC_PRIVATE, 1, IPC_CREAT | 0600), std::memory_order_release);
    if (post_one)
        post(1);
    return is_valid();
}

bool semaphore_impl::post(int32_t n) {
    const int id = m_id.load(std::memory_order_acquire);
    if (id == -1 || n < 0 || n > kMaxPost)
        return false;
    // An operation of 0 would make semop wait until the count is zero: nothing to do instead.
    if (n == 0)
        return true;
    sembuf op{0, static_cast<short>(n), 0};
    return semop(id, &op, 1) != -1;
}

bool semaphore_impl::wait() {
    for (;;) {
        const int id = m_id.load(std::memory_order_acquire);
        if (id == -1)
            return false;
        sembuf op{0, -1, 0};
        if (semop(id, &op, 1) != -1)
            return true;
        // A signal must not end a worker's loop; only a removed set does.
        if (errno != EINTR)
            return false;
    }
}

bool semaphore_impl::destroy() {
    if (is_valid()) {
        post(kWakeAll);
        const int id = m_id.exchange(-1, std::memory_order_acq_rel);
        if (id != -1)
            semctl(id, 0, IPC_RMID);
    }
    return true;
}

} // namespace xtl
