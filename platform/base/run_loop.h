#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/base/api.h"

namespace qelp {

using Task = std::function<void()>;
using Clock = std::chrono::steady_clock;

class RunLoop;

// A timer on a run loop. It first fires one interval after it was added to its loop, then, while
// it repeats, every interval; firings that the loop missed are skipped, not caught up. It keeps its
// callback (and whatever the callback holds) until it is invalidated or, for a one-shot timer,
// until it has fired.
class QEL_PLATFORM_API Timer {
public:
    // The owner is the module whose code the callback is (see QELP_CALLER_MODULE).
    static std::shared_ptr<Timer> create(double intervalSeconds, bool repeats, Task fire,
                                         const void* owner = QELP_CALLER_MODULE);

    // Stops the timer for good and drops its callback. Safe from any thread and from inside the
    // callback; a firing already running on another thread completes.
    void invalidate();
    bool isValid() const;
    double interval() const { return m_interval; }
    bool repeats() const { return m_repeats; }

    Timer(double intervalSeconds, bool repeats, Task fire, const void* owner = QELP_CALLER_MODULE);
    const void* owner() const { return m_owner; }

private:
    friend class RunLoop;

    const double m_interval;
    const bool m_repeats;
    const void* const m_owner;
    mutable std::mutex m_mutex;
    std::shared_ptr<Task> m_fire; // null once invalid
    // Owned by the loop the timer was added to (under the loop's lock).
    bool m_scheduled = false;
    bool m_firing = false;
    Clock::time_point m_fireAt{};
};

// An event loop of one thread: a queue of tasks and a set of timers. Tasks run in the order they
// were posted. Any thread may post or add timers; the loop's own thread runs them, either by
// run()/runUntil() (our own loop, used without a GUI) or, for the main thread of the program, by
// the GUI application calling processPending() whenever the wake handler asks it to.
class QEL_PLATFORM_API RunLoop : public std::enable_shared_from_this<RunLoop> {
public:
    // The calling thread's loop, made on first use; on the main thread the main loop.
    static std::shared_ptr<RunLoop> current();
    // The main thread's loop.
    static RunLoop& main();
    // Makes the loop the calling thread's current one; for a thread that runs a loop of its own
    // (a serial queue's thread). Not for the main thread.
    static void makeCurrent(std::shared_ptr<RunLoop> loop);

    RunLoop();
    ~RunLoop();
    RunLoop(const RunLoop&) = delete;
    RunLoop& operator=(const RunLoop&) = delete;

    // Queues a task for the loop's next pass. After close(), the task is dropped at once. The owner
    // is the module whose code the task is (see QELP_CALLER_MODULE).
    void post(Task task, const void* owner = QELP_CALLER_MODULE);
    // Schedules a timer; a timer belongs to one loop, so adding it again (anywhere) does nothing.
    void addTimer(const std::shared_ptr<Timer>& timer);

    // Runs the tasks queued so far and the timers that are due; returns the time at which the next
    // timer is due, if any. Re-entrant: a task may run a nested loop.
    std::optional<Clock::time_point> processPending();

    // Our own loop: runs until stop() is called.
    void run();
    // Runs until done() is true (tested after each pass, and at least every 10 ms) or the timeout
    // passes; true when done.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);
    // Makes the innermost run()/runUntil() of this loop return after its current pass.
    void stop();

    // Drops every queued task and timer and refuses new tasks, so that threads waiting for a task
    // of this loop are released (their wait reports that the task did not run).
    void close();
    bool isClosed() const;

    // Drops the queued tasks and invalidates the timers whose owner lies in the module of the
    // dlopen handle, so that none of its code runs or is destroyed after the module is closed.
    // Their captures are destroyed here, while the module is still mapped. Returns how many.
    size_t dropWorkOf(void* moduleHandle);

    // Called, from the posting thread, whenever work arrives; the GUI application uses it to have
    // its own event loop call processPending(). Set before the loop is shared with other threads.
    void setWakeHandler(Task handler);

private:
    void wake();

    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    struct Pending {
        Task task;
        const void* owner;
    };
    std::deque<Pending> m_tasks;
    std::vector<std::shared_ptr<Timer>> m_timers;
    bool m_signalled = false; // work arrived since the last wait
    bool m_stop = false;
    bool m_closed = false;
    std::shared_ptr<Task> m_wakeHandler;
};

} // namespace qelp
