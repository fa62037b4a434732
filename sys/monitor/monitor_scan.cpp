/*
 * Compares the window server's current processes and windows with the monitor's records and
 * reports the differences as events. Scan drives a pass: ScanProcesses and ScanWindows fill the
 * added and removed lists and update the maps, then Scan sends the events and erases the removed
 * records. Ids are read through a replaceable table of functions into one scratch list that both
 * scans share, so they must run one after the other. Mode 1 is the full scan, 0 does nothing, and
 * other values reduce the records to a single window 0. The info queries read the maps under the
 * same locks.
 */
#include <atomic>

#include "sys/monitor/monitor_impl.h"

namespace {

bool X11Windows(bool onScreen, uint32_t* ids, uint32_t capacity, uint32_t* count) {
    uint32_t* list = nullptr;
    uint32_t n = 0;
    if (!(onScreen ? GetOnScreenWindowList(&list, &n, capacity) : GetWindowList(&list, &n, capacity)))
        return false;
    *count = std::min(n, capacity);
    // The ids are copied out before the library's list is freed; the count was cut to capacity
    // because ids has no more room.
    std::copy(list, list + *count, ids);
    FreeWindowList(list);
    return true;
}

const QELSysMonSource kX11Source{X11Windows,    GetProcessIDs,     GetFrontProcessPID,
                                 GetCursorSeed, GetCursorLocation, GetCursorImage};

std::atomic<const QELSysMonSource*> g_source{&kX11Source};

} // namespace

// Gives the source in force, which after QELSysMonSetSource may be a caller's table.
const QELSysMonSource& QELSysMonDefaultSource() {
    return *g_source.load();
}

// Keeps the pointer and not a copy, so the table must outlive the scans that read it.
void QELSysMonSetSource(const QELSysMonSource* source) {
    g_source = source ? source : &kX11Source;
}

void QELSysMonitor::Scan(uint32_t mode) {
    if (mode == 0) return;
    // The scans append to these lists and may return early when nothing changed, so leftovers
    // would be sent as events again.
    m_lists[kSysMonAddedWindows].Clear();
    m_lists[kSysMonRemovedWindows].Clear();
    m_lists[kSysMonAddedProcesses].Clear();
    m_lists[kSysMonRemovedProcesses].Clear();
    // PasteboardChanged marks the change as seen, so its answer is kept until the event goes out
    // at the end.
    const bool pasteboardChanged = PasteboardChanged();
    const bool cursorChanged = CursorChanged();

    ScanProcesses(mode);
    ScanWindows(mode);

    // The records of what went stay until their events have been sent, so that the listeners can
    // still ask about them.
    QELSysMonIdList& addedProcesses = m_lists[kSysMonAddedProcesses];
    for (uint32_t i = 0; i < addedProcesses.count; ++i)
        Notify(QELSM_EV_PROCESS_ADDED, &addedProcesses.ids[i]);
    QELSysMonIdList& addedWindows = m_lists[kSysMonAddedWindows];
    for (uint32_t i = 0; i < addedWindows.count; ++i)
        Notify(QELSM_EV_WINDOW_ADDED, &addedWindows.ids[i]);
    QELSysMonIdList& removedWindows = m_lists[kSysMonRemovedWindows];
    if (removedWindows.count) {
        for (uint32_t i = 0; i < removedWindows.count; ++i)
            Notify(QELSM_EV_WINDOW_REMOVED, &removedWindows.ids[i]);
        // Taken after the events, so this function does not hold the lock while listeners run.
        std::lock_guard<std::recursive_mutex> lock(m_windowLock);
        for (uint32_t i = 0; i < removedWindows.count; ++i)
            m_windows.erase(removedWindows.ids[i]);
    }
    QELSysMonIdList& removedProcesses = m_lists[kSysMonRemovedProcesses];
    if (removedProcesses.count) {
        for (uint32_t i = 0; i < removedProcesses.count; ++i)
            Notify(QELSM_EV_PROCESS_REMOVED, &removedProcesses.ids[i]);
        std::lock_guard<std::recursive_mutex> lock(m_processLock);
        for (uint32_t i = 0; i < removedProcesses.count; ++i)
            m_processes.erase(removedProcesses.ids[i]);
    }
    if (pasteboardChanged) Notify(QELSM_EV_PASTEBOARD_CHANGED, nullptr);
    if (cursorChanged) Notify(QELSM_EV_CURSOR_CHANGED, nullptr);
}

void QELSysMonitor::ScanProcesses(uint32_t mode) {
    QELSysMonIdList& removed = m_lists[kSysMonRemovedProcesses];
    if (mode != 1) {
        std::lock_guard<std::recursive_mutex> lock(m_processLock);
        for (const auto& [id, record] : m_processes)
            removed.Add(id);
        return;
    }
    const QELSysMonSource& source = QELSysMonDefaultSource();
    QELSysMonIdList& scratch = m_lists[kSysMonScratch];
    scratch.count = source.processes(scratch.ids, QELSysMonIdList::kCapacity);
    const uint32_t front = source.frontProcess();
    QELSysMonIdList& known = m_lists[kSysMonProcesses];
    // A new front process alone gets past this test: front flags change, but no id is added or
    // removed, so no process event follows.
    if (scratch.SameAs(known) && front == m_frontProcess) return;
    known.CopyFrom(scratch);
    m_frontProcess = front;
    std::lock_guard<std::recursive_mutex> lock(m_processLock);
    for (auto& [id, record] : m_processes) {
        if (!known.Contains(id))
            removed.Add(id);
        else
            record.front = id == front;
    }
    QELSysMonIdList& added = m_lists[kSysMonAddedProcesses];
    for (uint32_t i = 0; i < known.count; ++i) {
        const uint32_t id = known.ids[i];
        // The record made at an id's first appearance keeps a repeat in the list from being added
        // twice.
        if (m_processes.count(id)) continue;
        added.Add(id);
        m_processes[id] = {id, 1, id == front};
    }
}

void QELSysMonitor::ReadWindowList(bool onScreen, uint32_t target, bool* changed) {
    QELSysMonIdList& scratch = m_lists[kSysMonScratch];
    scratch.Clear();
    uint32_t count = 0;
    // When the query fails, the result is compared as an empty list.
    if (QELSysMonDefaultSource().windows(onScreen, scratch.ids, kSysMonMaxWindows, &count))
        scratch.count = std::min(count, kSysMonMaxWindows);
    if (!scratch.SameAs(m_lists[target])) {
        m_lists[target].CopyFrom(scratch);
        *changed = true;
    }
}

void QELSysMonitor::ScanWindows(uint32_t mode) {
    QELSysMonIdList& added = m_lists[kSysMonAddedWindows];
    QELSysMonIdList& removed = m_lists[kSysMonRemovedWindows];
    // Outside the full scan, window 0 stands in for the real windows. It is reported as added
    // once, since its record then stays until a full scan that finds a change.
    if (mode != 1) {
        std::lock_guard<std::recursive_mutex> lock(m_windowLock);
        for (const auto& [id, record] : m_windows)
            if (id != 0) removed.Add(id);
        if (!m_windows.count(0)) {
            added.Add(0);
            m_windows[0] = {0, 1, 0};
        }
        return;
    }
    bool changed = false;
    ReadWindowList(false, kSysMonAllWindows, &changed);
    ReadWindowList(true, kSysMonOnScreen, &changed);
    if (!changed) return;
    const QELSysMonIdList& all = m_lists[kSysMonAllWindows];
    const QELSysMonIdList& onScreen = m_lists[kSysMonOnScreen];
    std::lock_guard<std::recursive_mutex> lock(m_windowLock);
    // Records are first marked off screen, and the loop below corrects those listed. A window that
    // still exists but is not on screen keeps its record.
    for (auto& [id, record] : m_windows) {
        record.onScreen = 0;
        record.order = kSysMonOffScreenOrder;
        if (id == 0 || !all.Contains(id)) removed.Add(id);
    }
    // The position in the front-first list is the order: ids 7, 9 give 0 and 1. If 7 is then
    // hidden but still exists, it gets -64 and 9 gets 0. A window gets its record and its added
    // event when first seen on screen.
    for (uint32_t i = 0; i < onScreen.count; ++i) {
        const uint32_t w = onScreen.ids[i];
        if (w == 0) continue;
        auto it = m_windows.find(w);
        if (it != m_windows.end()) {
            it->second.onScreen = 1;
            it->second.order = int32_t(i);
        } else {
            added.Add(w);
            m_windows[w] = {w, 1, int32_t(i)};
        }
    }
}

uint32_t QELSysMonitor::GetWindowInfo(uint32_t window, uint32_t* flags, int32_t* order) {
    if (window == 0 || (!flags && !order)) return 0;
    std::lock_guard<std::recursive_mutex> lock(m_windowLock);
    auto it = m_windows.find(window);
    if (it == m_windows.end()) return 0;
    // Updates the caller's flags in place and keeps the other bits: 0x15 for an on-screen window
    // becomes 0x25.
    if (flags) {
        *flags = it->second.onScreen ? (*flags | 0x1) : (*flags & ~0x1u);
        *flags = (*flags & ~0x10u) | 0x20u;
    }
    if (order) *order = it->second.order;
    return 1;
}

// Returns 0 with flags untouched for pid 0 or an unrecorded process. Otherwise bits 0x1 and 0x2
// follow known and front: 0x12 for a known process not in front becomes 0x11.
uint32_t QELSysMonitor::GetProcessInfo(uint32_t pid, uint32_t* flags) {
    if (pid == 0 || !flags) return 0;
    std::lock_guard<std::recursive_mutex> lock(m_processLock);
    auto it = m_processes.find(pid);
    if (it == m_processes.end()) return 0;
    *flags = it->second.known ? (*flags | 0x1) : (*flags & ~0x1u);
    *flags = it->second.front ? (*flags | 0x2) : (*flags & ~0x2u);
    return 1;
}

uint32_t QELSysMonGetWindowInfo(uint32_t window, uint32_t* flags, int32_t* order) {
    return QELSysMonitor::Instance().GetWindowInfo(window, flags, order);
}
// Gives 1 for id 0, which GetWindowInfo refuses even while a record for it exists.
uint32_t QELSysMonIsNullWindow(uint32_t window) {
    return window == 0;
}
uint32_t QELSysMonGetProcessInfo(uint32_t pid, uint32_t* flags) {
    return QELSysMonitor::Instance().GetProcessInfo(pid, flags);
}
