#pragma once

// Back-pointers with a guaranteed lifetime. A child (a window, an application) can outlive its
// parent: the window procedure or the workspace may hold it while the server closes the parent
// on another thread. The child therefore keeps a weak link to the parent and takes a reference
// through it before every use; the parent cuts the link first thing in its destructor.

#include <memory>
#include <mutex>
#include <utility>

// A reference held on T, released at the end of the holder's scope.
template <typename T> class QELHeld {
public:
    QELHeld() = default;
    // Takes over a reference the caller already holds.
    explicit QELHeld(T* held) : m_held(held) {}
    ~QELHeld() {
        if (m_held) m_held->Release();
    }
    QELHeld(QELHeld&& other) noexcept : m_held(std::exchange(other.m_held, nullptr)) {}
    QELHeld& operator=(QELHeld&& other) noexcept {
        if (this != &other) {
            if (m_held) m_held->Release();
            m_held = std::exchange(other.m_held, nullptr);
        }
        return *this;
    }
    QELHeld(const QELHeld&) = delete;
    QELHeld& operator=(const QELHeld&) = delete;

    T* get() const { return m_held; }
    T* operator->() const { return m_held; }
    explicit operator bool() const { return m_held != nullptr; }

private:
    T* m_held = nullptr;
};

// The target makes one link to itself and cuts it in its destructor; copies share it.
template <typename T> class QELWeakLink {
public:
    QELWeakLink() = default;
    explicit QELWeakLink(T* target) : m_state(std::make_shared<State>()) { m_state->target = target; }

    // The target with a reference, or none once the target is being destroyed. The reference is
    // taken under the link's lock, which the destructor takes to cut the link, so the target's
    // memory is still there while AddRef looks at its count.
    QELHeld<T> Lock() const {
        if (!m_state) return {};
        std::lock_guard<std::mutex> guard(m_state->mutex);
        T* target = m_state->target;
        if (!target || target->AddRef() < 1) return {};
        return QELHeld<T>(target);
    }

    // The target's destructor, before anything of it goes.
    void Cut() {
        if (!m_state) return;
        std::lock_guard<std::mutex> guard(m_state->mutex);
        m_state->target = nullptr;
    }

private:
    struct State {
        std::mutex mutex;
        T* target = nullptr;
    };
    std::shared_ptr<State> m_state;
};
