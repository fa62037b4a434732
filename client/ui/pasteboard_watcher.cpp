/*
 * Changes are found by comparing the pasteboard's change count with the last one recorded. While
 * the watcher is active, each check arms a delayed call on the main queue that runs the next
 * check, so the polling is a chain of single calls and not a repeating timer. The polls do not
 * pass through the serial queue, which is why the mutex guards the fields. It is not recursive, so
 * it is released before a notification is posted or arm is called.
 */
#include "client/ui/pasteboard_watcher.h"

#include <algorithm>
#include <chrono>

#include "platform/base/dispatch.h"
#include "platform/base/notification_center.h"
#include "platform/gui/pasteboard.h"

std::shared_ptr<QELCGeneralPasteboardWatcher> QELCGeneralPasteboardWatcher::create() {
    auto watcher = std::shared_ptr<QELCGeneralPasteboardWatcher>(new QELCGeneralPasteboardWatcher);
    watcher->m_queue->sync([&] { watcher->internalRefresh(); });
    return watcher;
}

QELCGeneralPasteboardWatcher::QELCGeneralPasteboardWatcher()
    : m_queue(std::make_unique<qelp::SerialQueue>("QELCPbdrWatcher")) {}

QELCGeneralPasteboardWatcher::~QELCGeneralPasteboardWatcher() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_active = false;
    ++m_generation;
}

void QELCGeneralPasteboardWatcher::start() {
    m_queue->sync([this] {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_active) {
                return;
            }
        }
        // Still inactive, so this pass records the current count silently; the pass after
        // activation announces what changed in between and arms the first poll. With 7 recorded
        // and a count of 9 now, the first pass stores 9 and the second finds no change.
        internalRefresh();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_active = true;
        }
        internalRefresh();
    });
}

void QELCGeneralPasteboardWatcher::stop() {
    m_queue->sync([this] {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_active) {
            m_active = false;
            ++m_generation;
        }
    });
}

void QELCGeneralPasteboardWatcher::refresh() {
    m_queue->sync([this] { internalRefresh(); });
}

bool QELCGeneralPasteboardWatcher::isActive() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_active;
}

void QELCGeneralPasteboardWatcher::setUpdateInterval(double seconds) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A poll that is already pending keeps its old delay; the new interval counts from the next
    // arm.
    m_updateInterval = std::clamp(seconds, 0.1, 5.0);
}

double QELCGeneralPasteboardWatcher::updateInterval() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_updateInterval;
}

std::optional<double> QELCGeneralPasteboardWatcher::lastChanged() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lastChanged;
}

std::uint64_t QELCGeneralPasteboardWatcher::postedCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_posted;
}

void QELCGeneralPasteboardWatcher::internalRefresh() {
    const long count = qelp::Pasteboard::changeCount();
    bool announce = false;
    bool active;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Changes between two polls merge: a count going from 3 to 6 gives one announcement. The
        // count and time are recorded while inactive too.
        if (count != m_lastChangesCount) {
            m_lastChangesCount = count;
            m_lastChanged =
                std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
            announce = m_active && !m_isOwner;
            if (announce) {
                ++m_posted;
            }
        }
        active = m_active;
    }
    if (announce) {
        // A weak pointer, so that a queued announcement does not keep the watcher alive; it is
        // dropped when the watcher has gone.
        std::weak_ptr<QELCGeneralPasteboardWatcher> weak = weak_from_this();
        auto post = [weak] {
            if (auto self = weak.lock()) {
                qelp::NotificationCenter::defaultCenter().post(kGeneralPasteboardChanged, self.get());
            }
        };
        if (qelp::isMainThread()) {
            post();
        } else {
            qelp::mainQueue().async(post);
        }
    }
    if (active) {
        arm();
    }
}

void QELCGeneralPasteboardWatcher::arm() {
    std::uint64_t generation;
    double interval;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // One poll chain at a time: a refresh while active replaces the pending poll.
        generation = ++m_generation;
        interval = m_updateInterval;
    }
    std::weak_ptr<QELCGeneralPasteboardWatcher> weak = weak_from_this();
    qelp::mainQueue().after(interval, [weak, generation] {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        {
            std::lock_guard<std::mutex> lock(self->m_mutex);
            // Both tests are needed: a stop that falls between internalRefresh's reading of
            // m_active and arm leaves a poll with the current generation, and only m_active ends
            // that one.
            if (generation != self->m_generation || !self->m_active) {
                return;
            }
        }
        self->internalRefresh();
    });
}
