#include "framework/qel_bundle_event.h"

#include <exception>
#include <new>
#include <vector>

#include "framework/qel_core.h"

bool QELEventSubscription::Takes(uint32_t code) const {
    if (count == 0)
        return true;
    for (uint32_t i = 0; i < count; ++i)
        if (codes[i] == code)
            return true;
    return false;
}

QELEventHandlerList::~QELEventHandlerList() { Clear(); }

QELEventSubscription* QELEventHandlerList::FindRecord(iQELBundleEvent* handler) {
    for (uint32_t i = 0; i < m_handlers.Size(); ++i)
        if (m_handlers[i]->handler == handler)
            return m_handlers[i];
    return nullptr;
}

void QELEventHandlerList::FreeRecord(QELEventSubscription* record) {
    QELCoreFree(record->codes);
    delete record;
}

QELResult QELEventHandlerList::Add(iQELBundleEvent* handler, const uint32_t* codes, uint32_t order) {
    if (!handler)
        return QEL_E_ARG;
    QELWriteGuard guard(&m_lock);

    QELEventSubscription* record = FindRecord(handler);
    const bool fresh = record == nullptr;
    if (fresh) {
        record = new (std::nothrow) QELEventSubscription{};
        if (!record)
            return QEL_E_CRITICAL;
    }
    // Re-subscribing replaces codes and order in place; the record keeps its place in the list.
    record->handler = handler;
    record->order = order;
    record->active = 0;
    QELCoreFree(record->codes);
    record->codes = nullptr;
    record->count = 0;

    uint32_t count = 0;
    if (codes)
        while (codes[count] != 0)
            ++count;
    QELResult result = QEL_OK;
    if (count > 0) {
        record->codes = static_cast<uint32_t*>(QELCoreMalloc(size_t(count) * sizeof(uint32_t)));
        if (record->codes) {
            for (uint32_t i = 0; i < count; ++i)
                record->codes[i] = codes[i];
            record->count = count;
        } else {
            result = QEL_E_CRITICAL;
        }
    }

    if (fresh) {
        try {
            m_handlers.PushBack(record);
        } catch (...) {
            FreeRecord(record);
            return QEL_E_CRITICAL;
        }
    }
    if (result == QEL_OK)
        record->active = 1;
    else
        m_erasePending.store(true);
    return result;
}

QELResult QELEventHandlerList::Remove(iQELBundleEvent* handler) {
    if (!handler)
        return QEL_E_ARG;
    QELWriteGuard guard(&m_lock);
    QELEventSubscription* record = FindRecord(handler);
    if (!record)
        return QEL_NOT_FOUND;
    record->active = 0;
    m_erasePending.store(true);
    return QEL_OK;
}

namespace {

// The records one dispatch has called. Records are not erased while any dispatch of the bundle
// runs, so their addresses identify them for the whole dispatch.
class CalledSet {
public:
    bool Contains(const QELEventSubscription* r) const {
        for (uint32_t i = 0; i < m_local && i < kLocal; ++i)
            if (m_first[i] == r)
                return true;
        for (const QELEventSubscription* x : m_more)
            if (x == r)
                return true;
        return false;
    }
    void Insert(const QELEventSubscription* r) {
        if (m_local < kLocal)
            m_first[m_local++] = r;
        else
            m_more.push_back(r);
    }

private:
    static constexpr uint32_t kLocal = 16;
    const QELEventSubscription* m_first[kLocal];
    uint32_t m_local = 0;
    std::vector<const QELEventSubscription*> m_more;
};

// A handler's exception stays inside the dispatch: it is logged and the next handler runs.
void CallHandler(iQELBundleEvent* handler, iQELBundle* sender, uint32_t code, iQELVars* args) {
    try {
        handler->OnEvent(sender, code, args);
    } catch (const std::exception& e) {
        QELCoreLogFn()(QEL_LOG_LEVEL_DEFAULT, QEL_LOG_ERROR, QEL_E_CRITICAL,
                       "Event handler failed on '%c%c%c%c': %s", char(code >> 24), char(code >> 16),
                       char(code >> 8), char(code), e.what());
    } catch (...) {
        QELCoreLogFn()(QEL_LOG_LEVEL_DEFAULT, QEL_LOG_ERROR, QEL_E_CRITICAL,
                       "Event handler failed on '%c%c%c%c'", char(code >> 24), char(code >> 16),
                       char(code >> 8), char(code));
    }
}

} // namespace

QELResult QELEventHandlerList::Fire(iQELBundle* sender, uint32_t code, iQELVars* args) {
    bool sawInactive = false;
    {
        QELLockGuard read(&m_lock);
        m_dispatching.fetch_add(1);
        try {
            CalledSet called;
            uint32_t rank = 0;
            for (;;) {
                bool haveNext = false;
                uint32_t next = 0;
                // By index, re-reading the length: handlers of this thread may append meanwhile.
                for (uint32_t i = 0; i < m_handlers.Size(); ++i) {
                    QELEventSubscription* record = m_handlers[i];
                    if (!record->active) {
                        sawInactive = true;
                        continue;
                    }
                    if (called.Contains(record))
                        continue;
                    if (record->order == rank) {
                        if (record->Takes(code)) {
                            called.Insert(record);
                            CallHandler(record->handler, sender, code, args);
                        }
                    } else if (record->order > rank && (!haveNext || record->order < next)) {
                        next = record->order;
                        haveNext = true;
                    }
                }
                if (!haveNext)
                    break;
                rank = next;
            }
        } catch (...) {
            // A handler's exception must not leave the dispatch counted.
            m_dispatching.fetch_sub(1);
            throw;
        }
        if (sawInactive)
            m_erasePending.store(true);
        m_dispatching.fetch_sub(1);
    }
    EraseInactive();
    return QEL_OK;
}

void QELEventHandlerList::EraseInactive() {
    // Only the last dispatch to leave erases, and it does not wait for other threads that have
    // started dispatching since: the one that leaves last erases then.
    if (m_dispatching.load() != 0 || !m_erasePending.load())
        return;
    if (!m_lock.try_lock_write())
        return;
    if (m_dispatching.load() == 0 && m_erasePending.exchange(false)) {
        for (uint32_t i = 0; i < m_handlers.Size();) {
            QELEventSubscription* record = m_handlers[i];
            if (record->active) {
                ++i;
                continue;
            }
            m_handlers.Erase(m_handlers.At(i));
            FreeRecord(record);
        }
    }
    m_lock.unlock_write();
}

void QELEventHandlerList::Clear() {
    QELWriteGuard guard(&m_lock);
    for (uint32_t i = 0; i < m_handlers.Size(); ++i)
        FreeRecord(m_handlers[i]);
    m_handlers.Clear();
    m_erasePending.store(false);
}
