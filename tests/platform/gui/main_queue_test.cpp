/*
 * Checks that work given to the main queue runs while the main thread pumps Qt's event loop,
 * whether the caller waits for it or not.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/base/dispatch.h"
#include "platform/gui/application.h"

// In the program the main queue runs on Qt's event loop.
TEST(MainQueueOnQt, PerformAndWaitFromAThreadRunsInTheEventLoop) {
    std::atomic<bool> ranOnMain{false};
    std::atomic<bool> returned{false};
    std::thread worker([&] {
        EXPECT_TRUE(qelp::performOnMainAndWait([&] { ranOnMain = qelp::isMainThread(); }));
        returned = true;
    });
    // The loop has to run before the join. Joining first would deadlock, with the main thread
    // waiting for a worker that waits for the main thread.
    EXPECT_TRUE(qelp::Application::instance()->runUntil([&] { return returned.load(); }, 5000));
    worker.join();
    EXPECT_TRUE(ranOnMain.load());
}

TEST(MainQueueOnQt, AsyncTasksAndTimersOfTheMainLoopRunInOrder) {
    std::vector<int> order;
    qelp::mainQueue().after(0.03, [&] { order.push_back(3); });
    qelp::mainQueue().async([&] { order.push_back(1); });
    // Inline from the main thread, before the queued task.
    qelp::mainQueue().sync([&] { order.push_back(0); });
    // The join guarantees that 2 is queued behind 1 before the loop starts.
    std::thread([&] { qelp::mainQueue().async([&] { order.push_back(2); }); }).join();
    EXPECT_TRUE(qelp::Application::instance()->runUntil([&] { return order.size() == 4; }, 5000));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}
