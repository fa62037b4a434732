#pragma once

#include <atomic>
#include <cstdint>

#include "framework/qel_result.h"
#include "framework/xtl_mutex.h"

// Root interface. There is no virtual destructor in the interface: an object is destroyed only by
// its own Release, so the slot order of every interface starts with Release at slot 0.
class iQELObj {
public:
    virtual QELResult Release() = 0; // slot 0

protected:
    ~iQELObj() = default;
};

// Reference-counted objects with their own recursive lock.
class iQELRef : public iQELObj {
public:
    virtual QELResult AddRef() = 0; // slot 1
    virtual QELResult Lock() = 0;   // slot 2
    virtual QELResult Unlock() = 0; // slot 3

protected:
    ~iQELRef() = default;
};

// Base of objects with exactly one owner: Release destroys the object.
// The virtual destructor is declared here, after the interface's slots, so that the slot order of
// the interface is unchanged and Release destroys the complete object.
template <typename I>
class QELObjImpl : public I {
public:
    QELObjImpl() = default;
    virtual ~QELObjImpl() = default;
    QELObjImpl(const QELObjImpl&) = delete;
    QELObjImpl& operator=(const QELObjImpl&) = delete;

    QELResult Release() override {
        delete this;
        return 0;
    }
};

// Base of reference-counted objects: born with one reference, held by the creator; destroyed
// inside the Release that brings the count to 0.
template <typename I>
class QELRefImpl : public I {
public:
    QELRefImpl() = default;
    virtual ~QELRefImpl() = default;
    QELRefImpl(const QELRefImpl&) = delete;
    QELRefImpl& operator=(const QELRefImpl&) = delete;

    QELResult Release() override {
        int32_t count;
        m_lock.lock();
        count = m_count.load(std::memory_order_relaxed) - 1;
        m_count.store(count, std::memory_order_relaxed);
        m_lock.unlock();
        if (count == 0)
            delete this;
        return count;
    }

    // The count after the increment, or 0 when the object is already being destroyed.
    QELResult AddRef() override {
        if (m_count.load(std::memory_order_relaxed) < 1)
            return 0;
        m_lock.lock();
        int32_t count = m_count.load(std::memory_order_relaxed);
        if (count < 1) {
            m_lock.unlock();
            return 0;
        }
        ++count;
        m_count.store(count, std::memory_order_relaxed);
        m_lock.unlock();
        return count;
    }

    QELResult Lock() override {
        m_lock.lock();
        return 0;
    }
    QELResult Unlock() override {
        m_lock.unlock();
        return 0;
    }

protected:
    xtl::mutex_impl<int> m_lock;
    std::atomic<int32_t> m_count{1};
};

// Scoped guards; each accepts NULL and then does nothing.

class QELRefGuard {
public:
    explicit QELRefGuard(iQELRef* ref) : m_ref(ref) {
        if (m_ref)
            m_ref->Lock();
    }
    ~QELRefGuard() {
        if (m_ref)
            m_ref->Unlock();
    }
    QELRefGuard(const QELRefGuard&) = delete;
    QELRefGuard& operator=(const QELRefGuard&) = delete;

private:
    iQELRef* m_ref;
};

// Takes slot 0 of an xtl lock (lock of a mutex, lock_read of a read/write lock) and releases
// it with slot 1.
class QELLockGuard {
public:
    explicit QELLockGuard(xtl::base_mutex_iface<int>* m) : m_mutex(m) {
        if (m_mutex)
            m_mutex->lock();
    }
    explicit QELLockGuard(xtl::base_rwmutex_iface<int>* rw) : m_rw(rw) {
        if (m_rw)
            m_rw->lock_read();
    }
    ~QELLockGuard() {
        if (m_mutex)
            m_mutex->unlock();
        if (m_rw)
            m_rw->unlock_read();
    }
    QELLockGuard(const QELLockGuard&) = delete;
    QELLockGuard& operator=(const QELLockGuard&) = delete;

private:
    xtl::base_mutex_iface<int>* m_mutex = nullptr;
    xtl::base_rwmutex_iface<int>* m_rw = nullptr;
};

class QELWriteGuard {
public:
    explicit QELWriteGuard(xtl::base_rwmutex_iface<int>* rw) : m_rw(rw) {
        if (m_rw)
            m_rw->lock_write();
    }
    ~QELWriteGuard() {
        if (m_rw)
            m_rw->unlock_write();
    }
    QELWriteGuard(const QELWriteGuard&) = delete;
    QELWriteGuard& operator=(const QELWriteGuard&) = delete;

private:
    xtl::base_rwmutex_iface<int>* m_rw;
};
