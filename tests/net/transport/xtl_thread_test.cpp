/*
 * Exercises a restartable worker thread and a counting semaphore at the edges of their contracts.
 * Worker polls in run() and shares atomics with the test thread: the test holds or frees it
 * through let_go and watches it through runs, finished and is_running(), polling with
 * eventually(). Calls expected to block run under std::async, so that a short wait_for() timeout
 * shows they are still blocked and a longer one bounds the wait for their end.
 */
#include "framework/xtl_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Waits (bounded) until pred holds.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 5000ms) {
    const auto end = Clock::now() + limit;
    while (!pred()) {
        // The deadline is looked at only after pred has failed, so pred runs at least once, and a
        // condition that turns true during the last sleep still counts.
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// A worker whose run() ends when the stop flag is set (polite) or only when the test lets it go.
class Worker : public xtl::thread_impl<int> {
public:
    explicit Worker(bool polite) : m_polite(polite) {}
    // Joining here, not in the base, keeps the atomics below alive until run() has left them. A
    // worker built with false leaves its loop only through let_go, so the test sets that before
    // the object goes out of scope.
    ~Worker() override { join(); }

    void run() override {
        runs.fetch_add(1);
        // With m_polite false the stop flag has no effect and only let_go ends the loop; with it
        // true either one does.
        while (!(m_polite && stop_requested()) && !let_go.load())
            xtl::msleep(1);
        if (throw_at_end.load())
            throw std::runtime_error("worker failed");
        // Skipped when run() throws, so finished tells a normal end from a failed one.
        finished.store(true);
    }

    std::atomic<int> runs{0};
    std::atomic<bool> let_go{false};
    std::atomic<bool> throw_at_end{false};
    std::atomic<bool> finished{false};

private:
    const bool m_polite;
};

TEST(ThreadImpl, StartTwiceThenRestartAfterEnd) {
    Worker w(false);
    ASSERT_TRUE(w.start());
    EXPECT_FALSE(w.start());
    ASSERT_TRUE(eventually([&] { return w.runs.load() == 1; }));
    w.let_go = true;
    ASSERT_TRUE(eventually([&] { return !w.is_running(); }));
    // Leaves a stale stop request on the ended thread; the next start() has to clear it. let_go is
    // reset too, or the second run would end before is_running() could be checked.
    w.request_stop();
    w.let_go = false;
    w.finished = false;
    ASSERT_TRUE(w.start());
    EXPECT_FALSE(w.stop_requested());
    ASSERT_TRUE(eventually([&] { return w.runs.load() == 2; }));
    EXPECT_TRUE(w.is_running());
    w.let_go = true;
    ASSERT_TRUE(eventually([&] { return !w.is_running(); }));
    EXPECT_TRUE(w.finished);
}

TEST(ThreadImpl, StopGivesUpWaitingAfterTimeoutButObjectStillJoins) {
    Worker w(false);
    ASSERT_TRUE(w.start());
    const auto t0 = Clock::now();
    // The worker ignores the request, so the call uses up its 100 ms and returns with the thread
    // still running.
    w.stop(100);
    const auto waited = Clock::now() - t0;
    EXPECT_GE(waited, 100ms);
    EXPECT_LT(waited, 2000ms);
    EXPECT_TRUE(w.is_running());
    EXPECT_TRUE(w.stop_requested());
    w.let_go = true;
    // The wait of this start has been used up: a second wait returns at once.
    EXPECT_EQ(w.wait_for_exit(60000), -1);
}

TEST(ThreadImpl, ConcurrentWaitsOneWaitsTheOtherReturnsAtOnce) {
    Worker w(false);
    ASSERT_TRUE(w.start());
    auto first = std::async(std::launch::async, [&] { return w.wait_for_exit(10000); });
    // Gives the async call time to become the first waiter, so that the call below is the second
    // and gets -1 while the worker still runs.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(first.wait_for(0ms), std::future_status::timeout);
    const auto t0 = Clock::now();
    EXPECT_EQ(w.wait_for_exit(10000), -1);
    EXPECT_LT(Clock::now() - t0, 2s);
    w.let_go = true;
    ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(first.get(), 0);
    EXPECT_FALSE(w.is_running());
}

TEST(ThreadImpl, JoinIdleIsFalseJoinRunningStopsAndWaits) {
    Worker w(true);
    EXPECT_FALSE(w.join());
    ASSERT_TRUE(w.start());
    ASSERT_TRUE(eventually([&] { return w.runs.load() == 1; }));
    // let_go is still false, so run() can end only because join() itself requests the stop.
    EXPECT_TRUE(w.join());
    EXPECT_TRUE(w.finished);
    EXPECT_FALSE(w.is_running());
    EXPECT_FALSE(w.join());
}

TEST(ThreadImpl, ExceptionFromRunEndsOnlyTheThread) {
    Worker w(true);
    w.throw_at_end = true;
    w.let_go = true;
    ASSERT_TRUE(w.start());
    ASSERT_TRUE(eventually([&] { return !w.is_running(); }));
    EXPECT_EQ(w.runs.load(), 1);
    EXPECT_FALSE(w.finished);
    w.throw_at_end = false;
    // The object can be started again after a throw; let_go is still true, so this run ends by
    // itself.
    EXPECT_TRUE(w.start());
}

// join() returns only after the thread has left run(), here 300 ms after being asked to stop.
TEST(ThreadImpl, JoinWaitsUntilRunHasReturned) {
    struct Slow : xtl::thread_impl<int> {
        // Points outside the object, so the result can be read apart from the thread's own state.
        std::atomic<bool>* done;
        explicit Slow(std::atomic<bool>* d) : done(d) {}
        void run() override {
            while (!stop_requested())
                xtl::msleep(1);
            xtl::msleep(300);
            done->store(true);
        }
    };
    std::atomic<bool> done{false};
    auto* slow = new Slow(&done);
    ASSERT_TRUE(slow->start());
    slow->join();
    EXPECT_TRUE(done);
    delete slow;
}

TEST(SemaphoreImpl, PostRange) {
    struct Case {
        int32_t n;
        bool ok;
    };
    // The accepted range is 0 to 32766: both neighbours, -1 and 32767, are refused.
    const Case cases[] = {{-1, false}, {32767, false}, {0, true}, {1, true}, {32766, true}};
    for (const Case& c : cases) {
        xtl::semaphore_impl sem;
        ASSERT_TRUE(sem.create(false));
        EXPECT_EQ(sem.post(c.n), c.ok) << c.n;
    }
}

TEST(SemaphoreImpl, WithoutSetEverythingFails) {
    xtl::semaphore_impl sem;
    EXPECT_FALSE(sem.is_valid());
    EXPECT_FALSE(sem.post(1));
    EXPECT_FALSE(sem.wait());
    // Destroying nothing counts as success, unlike post() and wait().
    EXPECT_TRUE(sem.destroy());
}

TEST(SemaphoreImpl, PostsAccumulateAndPostZeroWakesNobody) {
    xtl::semaphore_impl sem;
    // Creating with true leaves one wake-up pending, so with post(2) and post(0) the count is 1 +
    // 2 + 0 = 3: three waits pass and the fourth blocks.
    ASSERT_TRUE(sem.create(true));
    ASSERT_TRUE(sem.post(2));
    // post(0) with wake-ups pending must neither block nor add one.
    auto zero = std::async(std::launch::async, [&] { return sem.post(0); });
    ASSERT_EQ(zero.wait_for(2s), std::future_status::ready);
    EXPECT_TRUE(zero.get());
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(sem.wait());
    auto blocked = std::async(std::launch::async, [&] { return sem.wait(); });
    EXPECT_EQ(blocked.wait_for(100ms), std::future_status::timeout);
    ASSERT_TRUE(sem.post(1));
    ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(blocked.get());
}

TEST(SemaphoreImpl, CreateOnExistingSetKeepsIt) {
    xtl::semaphore_impl sem;
    ASSERT_TRUE(sem.create(false));
    ASSERT_TRUE(sem.post(1));
    EXPECT_FALSE(sem.create(false));
    EXPECT_TRUE(sem.is_valid());
    // Ends only if the refused create() kept the wake-up posted before it.
    auto taken = std::async(std::launch::async, [&] { return sem.wait(); });
    ASSERT_EQ(taken.wait_for(2s), std::future_status::ready);
    EXPECT_TRUE(taken.get());
}

TEST(SemaphoreImpl, DestroyWakesBlockedWaiterAndCanBeCreatedAgain) {
    xtl::semaphore_impl sem;
    ASSERT_TRUE(sem.create(false));
    auto blocked = std::async(std::launch::async, [&] { return sem.wait(); });
    EXPECT_EQ(blocked.wait_for(100ms), std::future_status::timeout);
    EXPECT_TRUE(sem.destroy());
    ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
    blocked.get(); // woken either by the final posts or by the removal
    EXPECT_FALSE(sem.is_valid());
    EXPECT_FALSE(sem.wait());
    EXPECT_TRUE(sem.create(false));
    EXPECT_TRUE(sem.is_valid());
}

} // namespace
