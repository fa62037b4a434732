#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "sys/monitor/monitor_impl.h"

namespace monitor_test {

// A listener that records every event with the u32 its data points to (0 without data), and may
// run a hook inside its callback.
class Listener {
public:
    explicit Listener(uint32_t mask) { QELSysMonAddListener(&Listener::Callback, mask, this, &m_handle); }
    ~Listener() { QELSysMonRemoveListener(m_handle); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    void* handle() const { return m_handle; }
    std::function<void(uint32_t event, uint32_t value)> hook;

    std::vector<std::pair<uint32_t, uint32_t>> Events() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }
    std::vector<uint32_t> Values(uint32_t event) {
        std::vector<uint32_t> out;
        for (const auto& [e, v] : Events())
            if (e == event) out.push_back(v);
        return out;
    }
    size_t Count(uint32_t event) { return Values(event).size(); }
    void Clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.clear();
    }

private:
    static void Callback(uint32_t event, void* data, void* context) {
        auto* self = static_cast<Listener*>(context);
        const uint32_t value = data ? *static_cast<const uint32_t*>(data) : 0;
        {
            std::lock_guard<std::mutex> lock(self->m_mutex);
            self->m_events.emplace_back(event, value);
        }
        if (self->hook) self->hook(event, value);
    }

    void* m_handle = nullptr;
    std::mutex m_mutex;
    std::vector<std::pair<uint32_t, uint32_t>> m_events;
};

// Puts the monitor back to its state after loading: disabled, nothing watched.
inline void ResetMonitor() {
    QELSysMonSetEnabled(0);
    QELSysMonSetCursorWatch(0);
    QELSysMonSetPasteboardWatch(0);
    QELSysMonShowCursor(1);
}

} // namespace monitor_test
