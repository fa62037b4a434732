#include "platform/base/dispatch.h"

#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace qelp {

namespace {

thread_local Queue* t_currentQueue = nullptr;

// What a waiting sync caller sees. The signal is set when the submitted task is destroyed, whether
// it ran or was dropped with a closed loop, so the caller can never wait for a task that is gone.
struct SyncState {
    std::mutex mutex;
    std::condition_variable cv;
    bool finished = false;
    bool ran = false;
};

struct SyncSignal {
    std::shared_ptr<SyncState> state;
    bool ran = false;
    ~SyncSignal() {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->finished = true;
        state->ran = ran;
        state->cv.notify_all();
    }
};

class MainQueue : public Queue {
public:
    MainQueue() : Queue("main", std::shared_ptr<RunLoop>(&RunLoop::main(), [](RunLoop*) {})) {}
    bool isCurrent() const override { return isMainThread(); }
};

} // namespace

bool isMainThread() {
    thread_local const bool isMain = gettid() == getpid();
    return isMain;
}

Queue::Queue(std::string label, std::shared_ptr<RunLoop> loop)
    : m_label(std::move(label)), m_loop(std::move(loop)) {}

Queue::~Queue() = default;

void Queue::async(Task task, const void* owner) {
    m_loop->post(std::move(task), owner);
}

bool Queue::sync(Task task, const void* owner) {
    if (!task) {
        return false;
    }
    if (isCurrent()) {
        task();
        return true;
    }
    auto state = std::make_shared<SyncState>();
    {
        auto signal = std::make_shared<SyncSignal>();
        signal->state = state;
        m_loop->post(
            [signal, task = std::move(task)]() {
                task();
                signal->ran = true;
            },
            owner);
    }
    std::unique_lock<std::mutex> lock(state->mutex);
    state->cv.wait(lock, [&] { return state->finished; });
    return state->ran;
}

void Queue::after(double seconds, Task task, const void* owner) {
    m_loop->addTimer(Timer::create(seconds, false, std::move(task), owner));
}

Queue& mainQueue() {
    // Never destroyed, like the main loop it runs on.
    static auto* queue = new MainQueue();
    return *queue;
}

bool performOnMainAndWait(Task task, const void* owner) {
    return mainQueue().sync(std::move(task), owner);
}

// Looked up by the object framework's waits (xtl::wait_step), which keep the main queue's work
// running while the main thread waits for a thread that may be waiting for it.
extern "C" QEL_PLATFORM_API int qelp_run_main_work() {
    if (!isMainThread()) {
        return 0;
    }
    RunLoop::main().processPending();
    return 1;
}

size_t settleMainWorkOf(void* moduleHandle) {
    if (isMainThread()) {
        RunLoop::main().processPending();
    }
    return RunLoop::main().dropWorkOf(moduleHandle);
}

// Looked up by the core's module loader before it closes a module.
extern "C" QEL_PLATFORM_API int qelp_unload_main_work_of(void* moduleHandle) {
    return int(settleMainWorkOf(moduleHandle));
}

Queue* currentQueue() {
    if (t_currentQueue) {
        return t_currentQueue;
    }
    return isMainThread() ? &mainQueue() : nullptr;
}

SerialQueue::SerialQueue(std::string label) : Queue(std::move(label), std::make_shared<RunLoop>()) {
    m_thread = std::thread([this] {
        t_currentQueue = this;
        RunLoop::makeCurrent(m_loop);
        m_loop->run();
        RunLoop::makeCurrent(nullptr);
        t_currentQueue = nullptr;
    });
}

SerialQueue::~SerialQueue() {
    if (isCurrent()) {
        // Joining itself would deadlock; this is a programming error, not a run-time condition.
        std::fprintf(stderr, "qelp::SerialQueue '%s' destroyed from its own thread\n", m_label.c_str());
        std::abort();
    }
    // Everything submitted before this point runs first: the loop runs tasks in order.
    RunLoop* loop = m_loop.get();
    if (m_loop->isClosed()) {
        m_loop->stop(); // a closed loop takes no tasks, not even the one that stops it
    } else {
        m_loop->post([loop] { loop->stop(); });
    }
    m_thread.join();
    m_loop->close();
}

bool SerialQueue::isCurrent() const {
    return t_currentQueue == this;
}

} // namespace qelp
