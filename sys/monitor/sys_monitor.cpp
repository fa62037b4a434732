/*
 * A repeating timer calls Tick, which adds the standing requests to m_pending; Process then takes
 * the whole set at once, scans if asked and tells the listeners. Other threads add bits with
 * Request and poll in Wait until they have been taken. m_stateLock covers the mode, the pending
 * bits and the counters, m_scanLock a running scan with its tick event, and m_listenerLock the
 * listener list. Process frees the state lock before it scans or notifies, so requests can still
 * come in meanwhile.
 */
#include <algorithm>
#include <chrono>
#include <cmath>

#include "platform/base/run_loop.h"
#include "sys/monitor/monitor_display.h"
#include "sys/monitor/monitor_impl.h"

namespace {

// Built when the plug-in is loaded (on the loading thread, whose run loop gets the timer) and
// destroyed when it is unloaded or the process exits, after its timer has stopped.
QELSysMonitor g_monitor;

constexpr uint32_t kWaitStepMs = 25;

void SleepMs(uint32_t ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

} // namespace

// At 60 Hz a frame lasts 16.67 ms, and 60 / 16.67 + 0.5 = 4.1 is cut to 4 frames, 66.7 ms; 144 Hz
// gives 9 frames, 62.5 ms. A rate of 0 counts as known and is raised to 50.
double QELSysMonIntervalForRate(double hz) {
    int rate = 60;
    if (hz >= 0) rate = std::clamp(int(hz), 50, 200);
    const double frame = 1000.0 / rate;
    const double frames = std::trunc(60.0 / frame + 0.5);
    return frame * frames;
}

QELSysMonitor& QELSysMonitor::Instance() {
    return g_monitor;
}

QELSysMonitor::QELSysMonitor() : m_changes(std::make_shared<std::atomic<uint64_t>>(0)) {
    m_intervalMs = QELSysMonIntervalForRate(QELSysMonMainDisplayRefreshRate());
    m_timer = qelp::Timer::create(m_intervalMs / 1000.0, true, [this] { Tick(); });
    qelp::RunLoop::current()->addTimer(m_timer);
}

// Disabling comes first, so that a tick still to come takes no requests and starts no scan.
QELSysMonitor::~QELSysMonitor() {
    SetEnabled(0);
    m_timer->invalidate();
    SetPasteboardWatch(0);
    for (QELSysMonListener* l : m_listeners)
        delete l;
    m_listeners.clear();
}

void QELSysMonitor::Tick() {
    bool heartbeat = false;
    {
        std::lock_guard<std::recursive_mutex> lock(m_stateLock);
        // Wait compares its caller with this id, so it is stored before m_ticked declares it
        // valid.
        if (!m_ticked.load()) {
            m_monitorThread = std::this_thread::get_id();
            m_ticked = true;
        }
        if (m_mode.load() != 0) {
            // Only enabled ticks count here, and the 60th since the last reset adds the extra bit.
            // The heartbeat below also counts while disabled and fires on every 201st tick.
            if (++m_sixtyTicks > 59) {
                m_pending |= QELSM_REQ_SIXTIETH_TICK;
                m_sixtyTicks = 0;
            }
            m_pending |= QELSM_REQ_EVERY_TICK;
        }
        if (++m_heartbeat > 200) {
            m_heartbeat = 0;
            heartbeat = true;
        }
    }
    if (heartbeat) Notify(QELSM_EV_HEARTBEAT, nullptr);
    Process();
}

void QELSysMonitor::Process() {
    uint32_t snapshot = 0;
    uint32_t mode = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(m_stateLock);
        mode = m_mode.load();
        snapshot = mode != 0 ? m_pending.load() : 0;
        // Emptied even when disabled, so that old requests do not run after a later enable.
        // Threads polling in Wait can go on from here, before the scan has run.
        m_pending = 0;
    }
    if (!snapshot) return;
    std::lock_guard<std::recursive_mutex> scan(m_scanLock);
    if (snapshot & QELSM_REQ_SCAN) Scan(mode);
    Notify(QELSM_EV_TICK, &snapshot);
}

void QELSysMonitor::Notify(uint32_t event, void* data) {
    if (event == 0) return;
    std::lock_guard<std::recursive_mutex> lock(m_listenerLock);
    // The length is read anew at every step: a callback may add listeners.
    for (size_t i = 0; i < m_listeners.size();) {
        QELSysMonListener* l = m_listeners[i];
        if (l->mask == 0) {
            m_listeners.erase(m_listeners.begin() + ptrdiff_t(i));
            delete l;
            continue;
        }
        if (l->mask & event) l->callback(event, data, l->context);
        ++i;
    }
}

uint32_t QELSysMonitor::AddListener(QELSysMonCallback callback, uint32_t mask, void* context, void** handle) {
    if (!callback || !mask || !handle) return 0;
    std::lock_guard<std::recursive_mutex> lock(m_listenerLock);
    auto* l = new QELSysMonListener{callback, context, mask};
    m_listeners.push_back(l);
    *handle = l;
    return 1;
}

// Only marks the record, because a callback may call this while Notify is walking the list; Notify
// later skips and frees it. An unknown handle also gives 1.
uint32_t QELSysMonitor::RemoveListener(void* handle) {
    if (!handle) return 0;
    std::lock_guard<std::recursive_mutex> lock(m_listenerLock);
    for (QELSysMonListener* l : m_listeners) {
        if (l == handle && l->mask != 0) {
            l->mask = 0;
            break;
        }
    }
    return 1;
}

uint32_t QELSysMonitor::Request(uint32_t bits, uint32_t wait, uint32_t timeoutMs) {
    {
        std::lock_guard<std::recursive_mutex> lock(m_stateLock);
        if (m_mode.load() == 0) return 0;
        m_pending |= bits;
    }
    if (wait) Wait(timeoutMs);
    return 1;
}

uint32_t QELSysMonitor::Wait(uint32_t timeoutMs) {
    std::thread::id monitorThread;
    {
        std::lock_guard<std::recursive_mutex> lock(m_stateLock);
        if (!m_ticked.load() || m_mode.load() == 0) return 0;
        monitorThread = m_monitorThread;
    }
    // The timer's thread cannot wait for its own next tick, so it does the pending work itself and
    // ignores the timeout.
    if (monitorThread == std::this_thread::get_id()) {
        Process();
        return 1;
    }
    const bool forever = timeoutMs == 0xFFFFFFFFu;
    // Rounded up to whole steps, in 64 bits so that large timeouts do not wrap: 30 ms becomes 50,
    // two sleeps, and 0 does not sleep. The result is 1 even when time runs out.
    uint64_t left = forever ? 0 : (uint64_t(timeoutMs) + kWaitStepMs - 1) / kWaitStepMs * kWaitStepMs;
    while (m_pending.load() != 0 && (forever || left > 0)) {
        SleepMs(kWaitStepMs);
        if (!forever) left -= kWaitStepMs;
    }
    return 1;
}

uint32_t QELSysMonitor::ClearPending(uint32_t mask) {
    std::lock_guard<std::recursive_mutex> lock(m_stateLock);
    m_pending &= ~mask;
    m_sixtyTicks = 0;
    return 1;
}

// Taking the lock waits for a running scan and its tick event. It is recursive, so a listener
// called from Process passes through without blocking itself.
void QELSysMonitor::WaitForScan() {
    std::lock_guard<std::recursive_mutex> scan(m_scanLock);
}

uint32_t QELSysMonitor::SetEnabled(uint32_t mode) {
    {
        std::lock_guard<std::recursive_mutex> lock(m_stateLock);
        if (m_mode.load() == mode) return 1;
        m_mode = mode;
        if (mode != 0) return 1;
    }
    // From here on Process finds mode 0 and takes no requests; a scan already running is let out
    // before the lists are emptied.
    WaitForScan();
    SleepMs(100);
    {
        std::lock_guard<std::recursive_mutex> lock(m_processLock);
        m_processes.clear();
    }
    {
        std::lock_guard<std::recursive_mutex> lock(m_windowLock);
        m_windows.clear();
    }
    {
        std::lock_guard<std::recursive_mutex> lock(m_stateLock);
        m_pending = 0;
        m_sixtyTicks = 0;
        for (QELSysMonIdList& list : m_lists)
            list.Clear();
    }
    ResetCursor(true);
    ReleasePasteboard();
    return 1;
}

uint32_t QELSysMonAddListener(QELSysMonCallback callback, uint32_t mask, void* context, void** handle) {
    return g_monitor.AddListener(callback, mask, context, handle);
}
uint32_t QELSysMonRemoveListener(void* handle) {
    return g_monitor.RemoveListener(handle);
}
uint32_t QELSysMonRequest(uint32_t bits, uint32_t wait, uint32_t timeoutMs) {
    return g_monitor.Request(bits, wait, timeoutMs);
}
uint32_t QELSysMonWait(uint32_t timeoutMs) {
    return g_monitor.Wait(timeoutMs);
}
uint32_t QELSysMonGetPending() {
    return g_monitor.Pending();
}
uint32_t QELSysMonClearPending(uint32_t mask) {
    return g_monitor.ClearPending(mask);
}
void QELSysMonWaitForScan() {
    g_monitor.WaitForScan();
}
uint32_t QELSysMonSetEnabled(uint32_t mode) {
    return g_monitor.SetEnabled(mode);
}
uint32_t QELSysMonGetEnabled() {
    return g_monitor.Mode();
}
