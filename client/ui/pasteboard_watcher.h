#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace qelp {
class SerialQueue;
}

// Posted on the main thread, object the watcher, when the general pasteboard changed while the
// watcher was active.
constexpr const char* kGeneralPasteboardChanged = "QELCLN_GeneralPasteboardChanged";

// Polls the general pasteboard's change count on the main run loop and announces changes. start,
// stop and refresh are serialised on the queue "QELCPbdrWatcher"; a stop cancels the pending poll,
// and a start first records the current count, so that changes made while stopped (the system
// object's own writes) are never announced.
class QELCGeneralPasteboardWatcher : public std::enable_shared_from_this<QELCGeneralPasteboardWatcher> {
public:
    static std::shared_ptr<QELCGeneralPasteboardWatcher> create();
    ~QELCGeneralPasteboardWatcher();

    void start();
    void stop();
    void refresh();
    bool isActive() const;
    // Clamped to [0.1, 5.0] seconds.
    void setUpdateInterval(double seconds);
    double updateInterval() const;
    // Seconds since the epoch of the last change seen; none before the first.
    std::optional<double> lastChanged() const;
    // Announcements posted so far (for logs and tests).
    std::uint64_t postedCount() const;

private:
    QELCGeneralPasteboardWatcher();
    void internalRefresh();
    void arm();

    std::unique_ptr<qelp::SerialQueue> m_queue;
    mutable std::mutex m_mutex;
    bool m_active = false;
    double m_updateInterval = 0.5;
    std::optional<double> m_lastChanged;
    bool m_isOwner = false;
    long m_lastChangesCount = 0;
    // A poll runs only when it carries the current generation; stop moves it on.
    std::uint64_t m_generation = 0;
    std::uint64_t m_posted = 0;
};
