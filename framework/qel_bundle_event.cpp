#include "framework/qel_bundle_event.h"

#include <pthread.h>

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

namespace {

// The handler calls running on this thread, innermost first: a removal does not wait for a call
// that its own thread is making, and Clear not for the dispatches of its own thread. The frames
// live on the dispatching stacks. The head is a pthread key rather than a thread_local: this code
// is linked into every plug-in, and a thread-local block of an unloaded plug-in would stay in the
// other threads' vectors after the unload. The key has no destructor, so no thread exit runs code
// of this library, and the library's own teardown deletes it.
struct CallFrame {
    const QELEventHandlerList* list;
    const QELEventSubscription* record;
    CallFrame* outer;
};

class CallStackKey {
public:
    CallStackKey() { m_ok = pthread_key_create(&m_key, nullptr) == 0; }
    ~CallStackKey() {
        if (m_ok)
            pthread_key_delete(m_key);
    }
    CallFrame* Head() const { return m_ok ? static_cast<CallFrame*>(pthread_getspecific(m_key)) : nullptr; }
    void SetHead(CallFrame* frame) const {
        if (m_ok)
            pthread_setspecific(m_key, frame);
    }

private:
    pthread_key_t m_key{};
    bool m_ok = false;
};
const CallStackKey g_calls;

uint32_t CallsOnThisThread(const QELEventHandlerList* list, const QELEventSubscription* record) {
    uint32_t count = 0;
    for (const CallFrame* frame = g_calls.Head(); frame; frame = frame->outer)
        if (frame->list == list && (!record || frame->record == record)) ++count;
    return count;
}

} // namespace

QELResult QELEventHandlerList::Add(iQELBundleEvent* handler, const uint32_t* codes, uint32_t order) {
    if (!handler)
        return QEL_E_ARG;
    std::lock_guard guard(m_mutex);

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
        m_erasePending = true;
    return result;
}

QELResult QELEventHandlerList::Remove(iQELBundleEvent* handler) {
    if (!handler)
        return QEL_E_ARG;
    std::unique_lock lock(m_mutex);
    QELEventSubscription* record = FindRecord(handler);
    if (!record)
        return QEL_NOT_FOUND;
    record->active = 0;
    m_erasePending = true;
    if (record->running > CallsOnThisThread(this, record)) {
        // Counted as a dispatch, so that the record is not erased under the wait.
        ++m_dispatching;
        while (record->running > CallsOnThisThread(this, record)) {
            lock.unlock();
            xtl::wait_step(1);
            lock.lock();
        }
        --m_dispatching;
    }
    // The record is erased by the next dispatch to end: until then adding the handler again
    // revives it in its old place.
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
    std::unique_lock lock(m_mutex);
    ++m_dispatching;
    struct Leave {
        QELEventHandlerList* self;
        std::unique_lock<std::mutex>& lock;
        ~Leave() {
            if (!lock.owns_lock())
                lock.lock();
            --self->m_dispatching;
            self->EraseInactive();
        }
    } leave{this, lock};
    CalledSet called;
    uint32_t rank = 0;
    for (;;) {
        bool haveNext = false;
        uint32_t next = 0;
        // By index, re-reading the length: handlers may append meanwhile. Nothing is erased
        // while this dispatch runs, so the index walk holds.
        for (uint32_t i = 0; i < m_handlers.Size(); ++i) {
            QELEventSubscription* record = m_handlers[i];
            if (!record->active || called.Contains(record))
                continue;
            if (record->order == rank) {
                if (record->Takes(code)) {
                    called.Insert(record);
                    CallFrame frame{this, record, g_calls.Head()};
                    g_calls.SetHead(&frame);
                    ++record->running;
                    iQELBundleEvent* handler = record->handler;
                    lock.unlock();
                    CallHandler(handler, sender, code, args);
                    lock.lock();
                    --record->running;
                    g_calls.SetHead(frame.outer);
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
    return QEL_OK;
}

void QELEventHandlerList::EraseInactive() {
    // Only the last dispatch to leave erases.
    if (m_dispatching != 0 || !m_erasePending)
        return;
    m_erasePending = false;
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

void QELEventHandlerList::Clear() {
    std::unique_lock lock(m_mutex);
    // A bundle is kept alive for its own dispatches; those of other threads may still be
    // leaving the list.
    while (m_dispatching > int32_t(CallsOnThisThread(this, nullptr))) {
        lock.unlock();
        xtl::wait_step(1);
        lock.lock();
    }
    for (uint32_t i = 0; i < m_handlers.Size(); ++i)
        FreeRecord(m_handlers[i]);
    m_handlers.Clear();
    m_erasePending = false;
}
