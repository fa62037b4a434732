#pragma once

#include <atomic>
#include <cstdint>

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

    bool Takes(uint32_t code) const;
};

// The handler list of a bundle with its read/write lock: AddEvent, RemoveEvent and FireEvent.
//
// Handlers run under the read lock, so dispatches on several threads run side by side, and a
// handler may subscribe, unsubscribe or fire again on the same bundle from its own thread.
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
    // 0; 3 when the handler is not subscribed; -8 for NULL.
    QELResult Remove(iQELBundleEvent* handler);
    // Calls every active handler that takes the code, by ascending order, ties in list order.
    QELResult Fire(iQELBundle* sender, uint32_t code, iQELVars* args);
    // Deletes every record, under the write lock.
    void Clear();

private:
    QELEventSubscription* FindRecord(iQELBundleEvent* handler);
    void EraseInactive();
    static void FreeRecord(QELEventSubscription* record);

    QELVector<QELEventSubscription*> m_handlers;
    xtl::rwmutex_impl<int> m_lock;
    // Dispatches of this bundle now running, on any thread, nested ones included.
    std::atomic<int32_t> m_dispatching{0};
    // Some dispatch saw an inactive record that still waits to be erased.
    std::atomic<bool> m_erasePending{false};
};
