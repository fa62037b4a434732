#include "platform/base/run_loop.h"

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <cmath>

#include "platform/base/dispatch.h"

namespace qelp {

namespace {

// Repeating timers fire at most this often, so that a zero interval cannot spin the loop.
constexpr double kMinimumRepeatInterval = 0.0001;
constexpr auto kMaximumWaitSlice = std::chrono::milliseconds(10);

Clock::duration toDuration(double seconds) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// The loaded object that holds the address; null when none does.
const link_map* objectOf(const void* address) {
    Dl_info info;
    link_map* map = nullptr;
    if (!address || !dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP)) {
        return nullptr;
    }
    return map;
}

std::shared_ptr<RunLoop>& mainLoopPointer() {
    // Never destroyed: threads may still post to the main loop while the process runs its exit
    // handlers.
    static auto* loop = new std::shared_ptr<RunLoop>(std::make_shared<RunLoop>());
    return *loop;
}

} // namespace

Timer::Timer(double intervalSeconds, bool repeats, Task fire, const void* owner)
    : m_interval(repeats && !(intervalSeconds >= kMinimumRepeatInterval) ? kMinimumRepeatInterval
                 : intervalSeconds > 0                                   ? intervalSeconds
                                                                         : 0.0),
      m_repeats(repeats), m_owner(owner), m_fire(fire ? std::make_shared<Task>(std::move(fire)) : nullptr) {}

std::shared_ptr<Timer> Timer::create(double intervalSeconds, bool repeats, Task fire, const void* owner) {
    return std::make_shared<Timer>(intervalSeconds, repeats, std::move(fire), owner);
}

void Timer::invalidate() {
    std::shared_ptr<Task> dropped;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        dropped.swap(m_fire);
    }
    // The callback's captures are destroyed here, outside the lock (unless a firing still holds it).
}

bool Timer::isValid() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_fire != nullptr;
}

namespace {
thread_local std::shared_ptr<RunLoop> t_currentLoop;
} // namespace

std::shared_ptr<RunLoop> RunLoop::current() {
    if (isMainThread()) {
        return mainLoopPointer();
    }
    if (!t_currentLoop) {
        t_currentLoop = std::make_shared<RunLoop>();
    }
    return t_currentLoop;
}

void RunLoop::makeCurrent(std::shared_ptr<RunLoop> loop) {
    if (!isMainThread()) {
        t_currentLoop = std::move(loop);
    }
}

RunLoop& RunLoop::main() {
    return *mainLoopPointer();
}

RunLoop::RunLoop() = default;

RunLoop::~RunLoop() {
    // Tasks that never ran are destroyed here, which releases threads waiting for them.
    m_tasks.clear();
    m_timers.clear();
}

void RunLoop::post(Task task, const void* owner) {
    if (!task) {
        return;
    }
    Task dropped;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_closed) {
            dropped = std::move(task);
        } else {
            m_tasks.push_back(Pending{std::move(task), owner});
            m_signalled = true;
        }
    }
    if (dropped) {
        return; // destroyed here, outside the lock, which releases a thread waiting for it
    }
    wake();
}

void RunLoop::addTimer(const std::shared_ptr<Timer>& timer) {
    if (!timer || !timer->isValid()) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_closed) {
            return;
        }
        {
            std::lock_guard<std::mutex> timerLock(timer->m_mutex);
            if (timer->m_scheduled) {
                return;
            }
            timer->m_scheduled = true;
        }
        timer->m_fireAt = Clock::now() + toDuration(timer->m_interval);
        m_timers.push_back(timer);
        m_signalled = true;
    }
    wake();
}

std::optional<Clock::time_point> RunLoop::processPending() {
    // Only the tasks queued before this pass: a task that posts again waits for the next pass, so
    // that it cannot starve the timers.
    size_t count;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        count = m_tasks.size();
        m_signalled = false;
    }
    for (size_t i = 0; i < count; ++i) {
        Task task;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_tasks.empty()) {
                break;
            }
            task = std::move(m_tasks.front().task);
            m_tasks.pop_front();
        }
        task();
        // Destroyed before the next task, so that a thread waiting for this one is released now.
        task = nullptr;
    }

    const Clock::time_point now = Clock::now();
    std::vector<std::shared_ptr<Timer>> due;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& timer : m_timers) {
            // A timer whose callback runs a nested loop does not fire again inside itself.
            if (!timer->m_firing && timer->m_fireAt <= now) {
                timer->m_firing = true;
                due.push_back(timer);
            }
        }
    }
    for (const auto& timer : due) {
        std::shared_ptr<Task> fire;
        {
            std::lock_guard<std::mutex> lock(timer->m_mutex);
            fire = timer->m_fire;
        }
        if (fire) {
            (*fire)();
        }
        fire.reset();
        if (!timer->m_repeats) {
            timer->invalidate();
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        timer->m_firing = false;
        if (timer->m_repeats) {
            const auto step = toDuration(timer->m_interval);
            const auto after = Clock::now();
            // Skip the firings that were missed; the next one stays on the timer's own grid.
            auto late = after - timer->m_fireAt;
            auto missed = late / step;
            timer->m_fireAt += step * (missed + 1);
        }
    }

    std::optional<Clock::time_point> next;
    std::vector<std::shared_ptr<Timer>> finished;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto it = m_timers.begin(); it != m_timers.end();) {
            if (!(*it)->m_firing && !(*it)->isValid()) {
                finished.push_back(std::move(*it));
                it = m_timers.erase(it);
                continue;
            }
            if (!(*it)->m_firing && (!next || (*it)->m_fireAt < *next)) {
                next = (*it)->m_fireAt;
            }
            ++it;
        }
    }
    return next;
}

void RunLoop::run() {
    for (;;) {
        auto next = processPending();
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_stop) {
            m_stop = false;
            return;
        }
        if (next) {
            m_cv.wait_until(lock, *next, [this] { return m_signalled || m_stop; });
        } else {
            m_cv.wait(lock, [this] { return m_signalled || m_stop; });
        }
    }
}

bool RunLoop::runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        auto next = processPending();
        if (done && done()) {
            return true;
        }
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_stop) {
            m_stop = false;
            return false;
        }
        if (Clock::now() >= deadline) {
            return false;
        }
        // Bounded slices, so that a condition changed by another thread without posting is seen.
        auto until = std::min(deadline, Clock::now() + kMaximumWaitSlice);
        if (next && *next < until) {
            until = *next;
        }
        m_cv.wait_until(lock, until, [this] { return m_signalled || m_stop; });
    }
}

void RunLoop::stop() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_cv.notify_all();
}

void RunLoop::close() {
    std::deque<Pending> tasks;
    std::vector<std::shared_ptr<Timer>> timers;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closed = true;
        tasks.swap(m_tasks);
        timers.swap(m_timers);
    }
    for (const auto& timer : timers) {
        timer->invalidate();
    }
    // Destroying the tasks releases their waiters.
    tasks.clear();
    m_cv.notify_all();
}

size_t RunLoop::dropWorkOf(void* moduleHandle) {
    link_map* module = nullptr;
    if (!moduleHandle || dlinfo(moduleHandle, RTLD_DI_LINKMAP, &module) != 0 || !module) {
        return 0;
    }
    // The owners are looked up outside the loop's lock: the lookup takes the dynamic loader's
    // lock, which a thread that posts from a static initialiser already holds.
    std::deque<Pending> taken;
    std::vector<std::shared_ptr<Timer>> timers;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        taken.swap(m_tasks);
        timers = m_timers;
    }
    std::deque<Pending> kept;
    std::vector<Task> dropped;
    for (Pending& pending : taken) {
        if (objectOf(pending.owner) == module) {
            dropped.push_back(std::move(pending.task));
        } else {
            kept.push_back(std::move(pending));
        }
    }
    size_t count = dropped.size();
    if (!kept.empty()) {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Before what was posted meanwhile, which came later.
        m_tasks.insert(m_tasks.begin(), std::make_move_iterator(kept.begin()),
                       std::make_move_iterator(kept.end()));
        m_signalled = true;
    }
    for (const auto& timer : timers) {
        if (timer->isValid() && objectOf(timer->m_owner) == module) {
            timer->invalidate();
            ++count;
        }
    }
    // The dropped tasks' captures go here, outside the lock, which releases their waiters.
    dropped.clear();
    if (!kept.empty()) {
        wake();
    }
    return count;
}

bool RunLoop::isClosed() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_closed;
}

void RunLoop::setWakeHandler(Task handler) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_wakeHandler = handler ? std::make_shared<Task>(std::move(handler)) : nullptr;
}

void RunLoop::wake() {
    std::shared_ptr<Task> handler;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        handler = m_wakeHandler;
    }
    m_cv.notify_all();
    if (handler) {
        (*handler)();
    }
}

} // namespace qelp
