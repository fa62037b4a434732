// The main thread never waits for a thread that waits for it: a dispatch on another thread whose
// handler waits for the main thread, while the main thread unsubscribes or lets the bundle go.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "framework/qel_bundle_event.h"
#include "platform/base/dispatch.h"
#include "tests/framework/bundle_support.h"

using namespace bundle_support;
using namespace std::chrono;

namespace {

constexpr uint32_t kEvent = QELCC("ev01");

// Waits for the main thread from inside its dispatch, as the window layer's calls do.
class WaitsForMain : public QELBundleEventImpl<> {
public:
    QELResult OnEvent(iQELBundle*, uint32_t, iQELVars*) override {
        entered = true;
        ranOnMain = qelp::performOnMainAndWait([this] { mainTaskRan = qelp::isMainThread(); });
        finished = true;
        return 0;
    }
    std::atomic<bool> entered{false}, finished{false}, ranOnMain{false}, mainTaskRan{false};
};

// Closes the main loop if the handler has not finished by the deadline, which drops its task and
// releases both threads: a deadlock shows as a failure, not as a hung test.
class Watchdog {
public:
    explicit Watchdog(milliseconds deadline)
        : m_thread([this, deadline] {
              std::unique_lock<std::mutex> lock(m_mutex);
              if (!m_cv.wait_for(lock, deadline, [this] { return m_done; })) {
                  fired = true;
                  qelp::RunLoop::main().close();
              }
          }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_done = true;
        }
        m_cv.notify_all();
        m_thread.join();
    }
    std::atomic<bool> fired{false};

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_done = false;
    std::thread m_thread;
};

enum class Teardown { Unsubscribe, ReleaseLast };

class MainThreadWait : public ::testing::TestWithParam<Teardown> {};

TEST_P(MainThreadWait, BothTheMainThreadAndTheDispatchFinish) {
    ASSERT_TRUE(qelp::isMainThread());
    iQELBundle* b = Leaf();
    ASSERT_NE(b, nullptr);
    WaitsForMain handler;
    // Only the fired event: the bundle's destruction event would call the handler a second time,
    // on the worker, while the main thread joins it.
    const uint32_t codes[] = {kEvent, 0};
    ASSERT_EQ(b->AddEvent(&handler, codes, 0), 0);
    std::thread worker([b] { b->FireEvent(kEvent, nullptr); });
    const auto entered = steady_clock::now() + seconds(10);
    while (!handler.entered && steady_clock::now() < entered)
        std::this_thread::sleep_for(milliseconds(1));
    ASSERT_TRUE(handler.entered);

    const auto start = steady_clock::now();
    {
        Watchdog watchdog(seconds(5));
        if (GetParam() == Teardown::Unsubscribe)
            EXPECT_EQ(b->RemoveEvent(&handler), 0);
        else
            b->Release(); // the dispatch's own reference keeps it until the handler returns
        // The handler may still wait for a main-thread pass, when the teardown did not need one.
        qelp::RunLoop::main().runUntil([&] { return handler.finished.load(); }, seconds(5));
        worker.join();
        EXPECT_FALSE(watchdog.fired) << "the main thread and the dispatch waited for each other";
    }
    const auto took = steady_clock::now() - start;
    EXPECT_TRUE(handler.ranOnMain);
    EXPECT_TRUE(handler.mainTaskRan);
    EXPECT_LT(took, seconds(1));
    if (GetParam() == Teardown::Unsubscribe) b->Release();
}

INSTANTIATE_TEST_SUITE_P(Teardowns, MainThreadWait,
                         ::testing::Values(Teardown::Unsubscribe, Teardown::ReleaseLast),
                         [](const ::testing::TestParamInfo<Teardown>& info) {
                             return std::string(info.param == Teardown::Unsubscribe ? "Unsubscribe"
                                                                                    : "ReleaseLast");
                         });

} // namespace
