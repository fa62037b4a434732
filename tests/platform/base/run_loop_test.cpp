/*
 * Drives run loops with timers and posted tasks, and checks when callbacks run, when a wait ends
 * and when captured objects are released. Each test has its own loop and runs it on the test's
 * thread; other threads only post to it or invalidate a timer. The timings leave wide margins, so
 * that a slow machine does not change the outcome.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/run_loop.h"

using namespace std::chrono_literals;
using qelp::RunLoop;
using qelp::Timer;

TEST(RunLoop, RepeatingTimerFiresUntilInvalidatedFromItsOwnCallback) {
    RunLoop loop;
    int fired = 0;
    // Declared before it is created so that the callback can capture it by reference; a capture by
    // value would copy the pointer while it is still null.
    std::shared_ptr<Timer> timer;
    timer = Timer::create(0.005, true, [&] {
        if (++fired == 3) {
            timer->invalidate();
        }
    });
    loop.addTimer(timer);
    // The condition can only come true if a fourth firing happens, so false after the full 200 ms
    // is the wanted result.
    EXPECT_FALSE(loop.runUntil([&] { return fired >= 4; }, 200ms));
    EXPECT_EQ(fired, 3);
    EXPECT_FALSE(timer->isValid());
}

TEST(RunLoop, OneShotTimerFiresOnceAndTimersFireInDeadlineOrder) {
    RunLoop loop;
    std::vector<std::string> fired;
    auto late = Timer::create(0.04, false, [&] { fired.push_back("late"); });
    auto early = Timer::create(0.01, false, [&] { fired.push_back("early"); });
    loop.addTimer(late);
    loop.addTimer(early);
    loop.addTimer(early); // a timer belongs to one schedule; adding again changes nothing
    // The condition is never true, so the loop runs for the whole 150 ms, past both deadlines.
    loop.runUntil([] { return false; }, 150ms);
    EXPECT_EQ(fired, (std::vector<std::string>{"early", "late"}));
    EXPECT_FALSE(early->isValid());
}

TEST(RunLoop, InvalidateDropsTheCallbackAndWhatItHolds) {
    auto held = std::make_shared<int>(7);
    std::weak_ptr<int> watch = held;
    RunLoop loop;
    auto timer = Timer::create(10.0, true, [held] {});
    // The copy inside the callback is now the only owner, so the weak pointer shows when the
    // callback is destroyed. The ten-second timer never fires here.
    held.reset();
    loop.addTimer(timer);
    EXPECT_FALSE(watch.expired());
    std::thread([&] { timer->invalidate(); }).join();
    EXPECT_TRUE(watch.expired());
}

TEST(RunLoop, TaskPostedFromAnotherThreadWakesAWaitingLoop) {
    RunLoop loop;
    std::atomic<bool> ran{false};
    std::thread poster([&] {
        // Gives the loop time to start waiting, so that the post has to wake it.
        std::this_thread::sleep_for(20ms);
        loop.post([&] { ran = true; });
    });
    const auto start = qelp::Clock::now();
    // The loop has nothing to do and no timer: only the post can end its wait.
    EXPECT_TRUE(loop.runUntil([&] { return ran.load(); }, 5000ms));
    EXPECT_LT(qelp::Clock::now() - start, 2000ms);
    poster.join();
}

TEST(RunLoop, StopEndsRunAndTasksRunInOrder) {
    RunLoop loop;
    std::vector<int> order;
    loop.post([&] { order.push_back(1); });
    loop.post([&] {
        order.push_back(2);
        // Task 3 is already queued when this one is posted from inside task 2, so it runs last and
        // stops the loop.
        loop.post([&] {
            order.push_back(4);
            loop.stop();
        });
    });
    loop.post([&] { order.push_back(3); });
    loop.run();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
}

TEST(RunLoop, ClosedLoopDropsQueuedAndNewTasks) {
    auto held = std::make_shared<int>(1);
    std::weak_ptr<int> watch = held;
    RunLoop loop;
    bool ran = false;
    loop.post([held, &ran] { ran = true; });
    held.reset();
    loop.close();
    EXPECT_TRUE(watch.expired());
    loop.post([&] { ran = true; });
    loop.processPending();
    EXPECT_FALSE(ran);
    EXPECT_TRUE(loop.isClosed());
}

TEST(RunLoop, WakeHandlerIsCalledForPostsAndTimers) {
    RunLoop loop;
    std::atomic<int> wakes{0};
    loop.setWakeHandler([&] { ++wakes; });
    loop.post([] {});
    loop.addTimer(Timer::create(1.0, false, [] {}));
    // One call came from the post and one from the timer, both before the loop has processed
    // anything.
    EXPECT_EQ(wakes.load(), 2);
    auto next = loop.processPending();
    ASSERT_TRUE(next.has_value());
    // With the empty task done, the timer due after one second decides the next deadline; half a
    // second is left as margin.
    EXPECT_GT(*next, qelp::Clock::now() + 500ms);
}
