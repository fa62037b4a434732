#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "framework/qel_bundle.h"
#include "framework/qel_obj.h"
#include "framework/qel_vector.h"
#include "framework/xtl_mutex.h"

// Base of event sinks. A sink is usually a member of its owner; a bundle never owns it.
template <typename I = iQELBundleEvent>
class QELBundleEventImpl : public QELObjImpl<I> {
public:
    QELResult OnEvent(iQELBundle* sender, uint32_t code, iQELVars* args) override { return 0; }
};

// One subscribed handler of a bundle.
struct QELEventSubscription {
    iQELBundleEvent* handler;
    // The handler's own copy of its codes, from the core's allocator; NULL means every code.
    uint32_t* codes;
    uint32_t count;
    // Dispatch rank: lower ranks are called first.
    uint32_t order;
    // 0 once removed; the record stays in the list until no dispatch of the bundle is running.
    uint32_t active;
    // Calls of the handler now running, on any thread (guarded by the list's mutex).
    uint32_t running;

    bool Takes(uint32_t code) const;
};

// The handler list of a bundle: AddEvent, RemoveEvent and FireEvent.
//
// The list's mutex is held only while the list is walked, never while a handler runs, so
// dispatches on several threads run side by side, and a handler may subscribe, unsubscribe or
// fire again on the same bundle from its own thread. Two threads that each unsubscribe some
// other handler from inside a dispatch of the same bundle do not wait for each other: removal
// waits only for the calls of the handler being removed that run on other threads.
// Removed records are erased only when no dispatch of the bundle is running any more: a nested
// dispatch that erased them would shift the records under the index walk of the outer one.
// Each dispatch remembers whom it has called, so that a handler that re-subscribes (or is
// removed and added again) while the event runs is still called at most once for it.
class QELEventHandlerList {
public:
    QELEventHandlerList() = default;
    ~QELEventHandlerList();
    QELEventHandlerList(const QELEventHandlerList&) = delete;
    QELEventHandlerList& operator=(const QELEventHandlerList&) = delete;

    // codes: a list ended by 0, or NULL (or a first entry of 0) for every code.
    // 0; -8 for a NULL handler; -1 when the copy of the codes could not be allocated.
    QELResult Add(iQELBundleEvent* handler, const uint32_t* codes, uint32_t order);
    // 0; 3 when the handler is not subscribed; -8 for NULL. Once it returns the handler is called
    // no more, and no call of it runs on another thread; a call on this thread (the handler
    // removing itself) goes on. While it waits on the main thread, the main queue's work runs.
    QELResult Remove(iQELBundleEvent* handler);
    // Calls every active handler that takes the code, by ascending order, ties in list order.
    QELResult Fire(iQELBundle* sender, uint32_t code, iQELVars* args);
    // Deletes every record, once no dispatch of another thread is running.
    void Clear();

private:
    QELEventSubscription* FindRecord(iQELBundleEvent* handler);
    // With the mutex held.
    void EraseInactive();
    static void FreeRecord(QELEventSubscription* record);

    QELVector<QELEventSubscription*> m_handlers;
    std::mutex m_mutex;
    // Dispatches of this bundle now running, on any thread, nested ones included, and removals
    // waiting for a call to end (which keep their record from being erased).
    int32_t m_dispatching = 0;
    // Some record is inactive and waits to be erased.
    bool m_erasePending = false;
};
