#pragma once

// The monitor's single instance and the window-server source that its scans and cursor watch
// read. The source is the X server through the utility library's queries; tests put in a table
// of their own to drive the scan through exact window and process lists.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "sys/monitor/id_lists.h"
#include "sys/monitor/sys_monitor.h"
#include "sys/util/qel_queries.h"

namespace qelp {
class Timer;
}

struct QELSysMonSource {
    // Into ids (room for capacity): every window, or the on-screen windows front first; false
    // when the window server cannot say.
    bool (*windows)(bool onScreen, uint32_t* ids, uint32_t capacity, uint32_t* count);
    uint32_t (*processes)(uint32_t* ids, uint32_t capacity);
    uint32_t (*frontProcess)();
    bool (*cursorSeed)(uint32_t* seed);
    bool (*cursorLocation)(QELServerPoint* point);
    bool (*cursorImage)(QELCursorImage* image);
};

// The X server's source.
const QELSysMonSource& QELSysMonDefaultSource();
// Replaces the source; NULL puts the X server's back.
void QELSysMonSetSource(const QELSysMonSource* source);

enum : uint32_t {
    kSysMonAllWindows = 0,
    kSysMonOnScreen = 1,
    kSysMonAddedWindows = 2,
    kSysMonRemovedWindows = 3,
    kSysMonProcesses = 4,
    kSysMonAddedProcesses = 5,
    kSysMonRemovedProcesses = 6,
    kSysMonScratch = 7,
    kSysMonListCount = 8,
};

// At most this many window ids are asked of the window server.
constexpr uint32_t kSysMonMaxWindows = 4094;
constexpr int32_t kSysMonOffScreenOrder = -64;

struct QELSysMonWindow {
    uint32_t id;
    uint32_t onScreen;
    int32_t order;
};
struct QELSysMonProcess {
    uint32_t id;
    uint32_t known;
    uint32_t front;
};
struct QELSysMonListener {
    QELSysMonCallback callback;
    void* context;
    uint32_t mask; // 0: removed, freed at the next notification
};

class QELSysMonitor {
public:
    static QELSysMonitor& Instance();

    QELSysMonitor();
    ~QELSysMonitor();
    QELSysMonitor(const QELSysMonitor&) = delete;
    QELSysMonitor& operator=(const QELSysMonitor&) = delete;

    // One firing of the timer.
    void Tick();
    void Notify(uint32_t event, void* data);
    uint32_t AddListener(QELSysMonCallback callback, uint32_t mask, void* context, void** handle);
    uint32_t RemoveListener(void* handle);
    uint32_t Request(uint32_t bits, uint32_t wait, uint32_t timeoutMs);
    uint32_t Wait(uint32_t timeoutMs);
    uint32_t Pending() const { return m_pending.load(); }
    uint32_t ClearPending(uint32_t mask);
    void WaitForScan();
    uint32_t SetEnabled(uint32_t mode);
    uint32_t Mode() const { return m_mode.load(); }
    double IntervalMs() const { return m_intervalMs; }

    uint32_t GetWindowInfo(uint32_t window, uint32_t* flags, int32_t* order);
    uint32_t GetProcessInfo(uint32_t pid, uint32_t* flags);

    // Cursor watch.
    bool CursorChanged();
    void ResetCursor(bool full);
    uint32_t ShowCursor(uint32_t show);
    uint32_t IsCursorHidden();
    uint32_t SetCursorWatch(uint32_t on);
    uint32_t GetCursorSeed(uint32_t* seed);
    uint32_t GetCursorPos(QELCursorPos16* pos);
    uint32_t GetCursorRect(_QEL_RECT* rect);
    uint32_t GetCursorImage(uint8_t** record, uint16_t compress);

    // Pasteboard watch.
    bool PasteboardPresent();
    bool PasteboardChanged();
    void ReleasePasteboard();
    uint32_t SetPasteboardWatch(uint32_t on);
    uint32_t GetPasteboardFormats(iQELVars* formats);
    uint32_t GetPasteboardData(iQELVars* formats, iQELVars* out, uint16_t compress);
    uint32_t OfferPasteboardFormats(iQELVars* formats);
    uint32_t PutPasteboardData(uint32_t format, iQELVars* items);

private:
    void Process();
    void Scan(uint32_t mode);
    void ScanProcesses(uint32_t mode);
    void ScanWindows(uint32_t mode);
    void ReadWindowList(bool onScreen, uint32_t target, bool* changed);
    // Ends a waiting clipboard request with the value given.
    void EndRequest(int32_t value);
    // Another client asks for a format that the offer with this number promised.
    void KeepPromise(uint64_t offer, uint32_t format);

    QELSysMonIdList m_lists[kSysMonListCount];

    // Pasteboard fields, under m_pasteboardLock.
    std::recursive_mutex m_pasteboardLock;
    uint32_t m_pasteboardWatch = 0;
    int32_t* m_requestSlot = nullptr;
    bool m_pasteboard = false;
    uint64_t m_offer = 0;  // the number of the offer on the clipboard, 0 after a release
    uint64_t m_offers = 0; // offers made so far
    // The formats of the current offer whose request went unanswered: later requests for them
    // answer at once with nothing instead of waiting again.
    uint32_t m_unanswered = 0; // a bit per format
    uint64_t m_changeObserver = 0;
    std::shared_ptr<std::atomic<uint64_t>> m_changes; // counted by the clipboard's observer
    uint64_t m_changesSeen = 0;

    // Cursor fields, under m_cursorLock.
    std::recursive_mutex m_cursorLock;
    uint32_t m_cursorWatch = 0;
    uint32_t m_cursorHidden = 0;
    uint32_t m_cursorSeed = 0;

    // Read without a lock by Wait and GetPending, written under m_stateLock.
    std::atomic<uint32_t> m_pending{0};
    std::atomic<uint32_t> m_mode{0};
    std::atomic<bool> m_ticked{false};
    std::thread::id m_monitorThread; // under m_stateLock

    std::map<uint32_t, QELSysMonWindow> m_windows;    // under m_windowLock
    std::map<uint32_t, QELSysMonProcess> m_processes; // under m_processLock
    uint32_t m_frontProcess = 0;                      // of the last changed full scan

    std::vector<QELSysMonListener*> m_listeners; // under m_listenerLock

    std::recursive_mutex m_stateLock;
    std::recursive_mutex m_listenerLock;
    std::recursive_mutex m_processLock;
    std::recursive_mutex m_windowLock;
    std::recursive_mutex m_scanLock;

    uint32_t m_sixtyTicks = 0; // under m_stateLock
    uint32_t m_heartbeat = 0;  // under m_stateLock

    double m_intervalMs = 0;
    std::shared_ptr<qelp::Timer> m_timer;
};
