#pragma once

#include <memory>
#include <string>
#include <thread>

#include "platform/base/api.h"
#include "platform/base/run_loop.h"

namespace qelp {

// Whether the caller runs on the process's main thread (the GUI thread of the program).
QEL_PLATFORM_API bool isMainThread();

// A serial dispatch queue: tasks run one at a time, in the order they were submitted, on the
// queue's run loop.
class QEL_PLATFORM_API Queue {
public:
    virtual ~Queue();
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;

    // Submits a task and returns at once. The owner is the module whose code the task is; it
    // names the caller's module unless given (see QELP_CALLER_MODULE).
    void async(Task task, const void* owner = QELP_CALLER_MODULE);
    // Runs a task on the queue and waits for it. When the caller already runs on this queue the
    // task runs at once, inline, so that nested calls do not deadlock. Returns false when the task
    // was dropped without running (its queue was closed). Never hold a lock that the queue's
    // tasks need while calling this.
    bool sync(Task task, const void* owner = QELP_CALLER_MODULE);
    // Submits a task to run once, after the delay.
    void after(double seconds, Task task, const void* owner = QELP_CALLER_MODULE);
    // Whether the calling code runs on this queue.
    virtual bool isCurrent() const = 0;

    const std::string& label() const { return m_label; }
    RunLoop& runLoop() { return *m_loop; }

protected:
    Queue(std::string label, std::shared_ptr<RunLoop> loop);

    std::string m_label;
    std::shared_ptr<RunLoop> m_loop;
};

// The queue of the main thread, one per process. It runs on the main run loop: the GUI
// application drives that loop in the program, and RunLoop::main().run() and friends drive it
// where there is no GUI.
QEL_PLATFORM_API Queue& mainQueue();

// Runs the task on the main thread and waits for it; at once when already on the main thread.
// False when the task was dropped because the main loop was closed.
QEL_PLATFORM_API bool performOnMainAndWait(Task task, const void* owner = QELP_CALLER_MODULE);

// Before a module is closed: runs the main queue's pending work once (on the main thread only) and
// then drops what the module still has queued or scheduled on the main loop. The core's module
// loader calls it, looked up by name (qelp_unload_main_work_of), with the module's dlopen handle.
QEL_PLATFORM_API size_t settleMainWorkOf(void* moduleHandle);

// The queue that the calling code runs on: a serial queue's task, the main queue on the main
// thread, else null.
QEL_PLATFORM_API Queue* currentQueue();

// A queue with a thread of its own.
class QEL_PLATFORM_API SerialQueue : public Queue {
public:
    explicit SerialQueue(std::string label);
    // Runs every task submitted so far, then joins the thread; timers and tasks submitted after
    // that are dropped. Must not be called from the queue's own thread.
    ~SerialQueue() override;

    bool isCurrent() const override;

private:
    std::thread m_thread;
};

} // namespace qelp
