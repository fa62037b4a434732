#pragma once

#include <pthread.h>
#include <unistd.h>

#include <atomic>

#include "framework/qel_vector.h"

namespace xtl {

// The calling thread's id.
inline pthread_t get_thread_id() { return pthread_self(); }

// Sleeps for ms milliseconds.
inline void sleep_ms(unsigned ms) { ::usleep(useconds_t(ms) * 1000u); }

// One pass of a polling wait that may run on the main thread. There it first runs the main
// queue's pending work, when the process has a main queue, so that a thread this wait waits for
// can finish its own wait for the main thread; then it sleeps ms milliseconds.
void wait_step(unsigned ms);

template <typename T = int>
class base_mutex_iface {
public:
    virtual int lock() = 0;
    virtual int unlock() = 0;

protected:
    ~base_mutex_iface() = default;
};

// Recursive mutex on which all locking of the framework rests.
template <typename T = int>
class mutex_impl : public base_mutex_iface<T> {
public:
    mutex_impl() {
        pthread_mutexattr_init(&m_attr);
        pthread_mutexattr_settype(&m_attr, PTHREAD_MUTEX_RECURSIVE);
        pthread_mutex_init(&m_mutex, &m_attr);
    }
    virtual ~mutex_impl() {
        pthread_mutex_destroy(&m_mutex);
        pthread_mutexattr_destroy(&m_attr);
    }
    mutex_impl(const mutex_impl&) = delete;
    mutex_impl& operator=(const mutex_impl&) = delete;

    int lock() override { return pthread_mutex_lock(&m_mutex); }
    int unlock() override { return pthread_mutex_unlock(&m_mutex); }

private:
    pthread_mutexattr_t m_attr;
    pthread_mutex_t m_mutex;
};

template <typename T = int>
class base_rwmutex_iface {
public:
    virtual int lock_read() = 0;
    virtual int unlock_read() = 0;
    virtual bool try_lock_write() = 0;
    virtual int lock_write() = 0;
    virtual int unlock_write() = 0;

protected:
    ~base_rwmutex_iface() = default;
};

// Read/write lock whose writer may proceed while the only readers are its own thread, so that a
// handler running under a read lock may still subscribe or unsubscribe on the same bundle.
// Readers never wait for each other; a writer waits until every foreign reader has left.
template <typename T = int>
class rwmutex_impl : public base_rwmutex_iface<T> {
public:
    rwmutex_impl() = default;
    virtual ~rwmutex_impl() {
        // Wait until no other thread reads.
        lock_write();
        unlock_write();
    }
    rwmutex_impl(const rwmutex_impl&) = delete;
    rwmutex_impl& operator=(const rwmutex_impl&) = delete;

    int lock_read() override {
        m_inner.lock();
        m_readers.PushBack(get_thread_id());
        m_inner.unlock();
        return 0;
    }

    int unlock_read() override {
        m_inner.lock();
        const pthread_t self = get_thread_id();
        for (uint32_t i = 0; i < m_readers.Size(); ++i) {
            if (pthread_equal(m_readers[i], self)) {
                m_readers.Erase(m_readers.At(i));
                break;
            }
        }
        m_inner.unlock();
        return 0;
    }

    bool try_lock_write() override {
        m_inner.lock();
        m_writer.store(true, std::memory_order_relaxed);
        const pthread_t self = get_thread_id();
        for (uint32_t i = 0; i < m_readers.Size(); ++i) {
            if (!pthread_equal(m_readers[i], self)) {
                m_writer.store(false, std::memory_order_relaxed);
                m_inner.unlock();
                return false;
            }
        }
        return true;
    }

    // A foreign reader may be a dispatch whose handler waits for the main thread: see wait_step.
    int lock_write() override {
        while (!try_lock_write())
            wait_step(1);
        return 0;
    }

    // Releases one write level. The writer flag stays set; only a failed try_lock_write clears it.
    int unlock_write() override {
        if (m_writer.load(std::memory_order_relaxed))
            m_inner.unlock();
        return 0;
    }

private:
    mutex_impl<int> m_inner;
    QELVector<pthread_t> m_readers;
    std::atomic<bool> m_writer{false};
};

} // namespace xtl
