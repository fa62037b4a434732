/*
 * Checks the order in which queues run their tasks, the thread they run on, and what a synchronous
 * call returns once its queue is closed. The tasks report through captured locals: plain ones
 * where a sync, a join or a single thread orders the accesses, atomics where another thread polls
 * them. The tests of the main queue expect to be run on the main thread, and they pump its run
 * loop themselves whenever another thread needs work done there.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/base/dispatch.h"

using namespace std::chrono_literals;
using qelp::SerialQueue;

namespace {

// Runs the main loop on this (the main) thread until done() holds; bounded.
bool pumpMainUntil(const std::function<bool()>& done) {
    return qelp::RunLoop::main().runUntil(done, 5000ms);
}

} // namespace

TEST(SerialQueue, RunsTasksInSubmissionOrderOnItsOwnThread) {
    SerialQueue queue("order");
    std::vector<int> seen;
    std::thread::id worker;
    for (int i = 0; i < 500; ++i) {
        queue.async([&seen, &worker, i] {
            seen.push_back(i);
            worker = std::this_thread::get_id();
        });
    }
    // An empty sync serves as a barrier: it is queued behind the 500 tasks, so once it returns
    // they have all run, and seen and worker can be read without a lock.
    ASSERT_TRUE(queue.sync([] {}));
    ASSERT_EQ(seen.size(), 500u);
    for (int i = 0; i < 500; ++i) {
        EXPECT_EQ(seen[i], i);
    }
    EXPECT_NE(worker, std::this_thread::get_id());
}

TEST(SerialQueue, SyncOntoTheQueueItRunsOnRunsInline) {
    SerialQueue queue("inline");
    std::vector<std::string> steps;
    ASSERT_TRUE(queue.sync([&] {
        steps.push_back("outer");
        // Without the inline rule this would wait for itself for ever.
        EXPECT_TRUE(queue.sync([&] { steps.push_back("inner"); }));
        steps.push_back("after inner");
    }));
    EXPECT_EQ(steps, (std::vector<std::string>{"outer", "inner", "after inner"}));
}

TEST(SerialQueue, CurrentQueueNamesTheQueueOrMainOrNothing) {
    SerialQueue queue("current");
    qelp::Queue* seen = nullptr;
    queue.sync([&] { seen = qelp::currentQueue(); });
    EXPECT_EQ(seen, &queue);
    // Work posted to the current run loop from a queue's task runs on that queue.
    std::atomic<bool> laterOnQueue{false};
    // The post is made from inside a task, so the posted work runs after that task ends. The empty
    // sync that follows waits for it before the flag is read.
    queue.sync([&] { qelp::RunLoop::current()->post([&] { laterOnQueue = queue.isCurrent(); }); });
    queue.sync([] {});
    EXPECT_TRUE(laterOnQueue.load());
    EXPECT_EQ(qelp::RunLoop::current().get(), &qelp::RunLoop::main());
    EXPECT_EQ(qelp::currentQueue(), &qelp::mainQueue());
    EXPECT_TRUE(qelp::isMainThread());
    // Both start with the opposite of what is expected, so the checks fail if the thread's answers
    // are wrong or never stored.
    qelp::Queue* onPlainThread = &queue;
    bool plainIsMain = true;
    std::thread([&] {
        onPlainThread = qelp::currentQueue();
        plainIsMain = qelp::isMainThread();
    }).join();
    EXPECT_EQ(onPlainThread, nullptr);
    EXPECT_FALSE(plainIsMain);
}

TEST(SerialQueue, DestructionRunsEverySubmittedTaskFirst) {
    std::atomic<int> ran{0};
    {
        // The inner scope destroys the queue while tasks of 1 ms each are likely still pending.
        // The counter lives outside the scope because the tasks use it during that destruction.
        SerialQueue queue("drain");
        for (int i = 0; i < 20; ++i) {
            queue.async([&ran] {
                std::this_thread::sleep_for(1ms);
                ++ran;
            });
        }
    }
    EXPECT_EQ(ran.load(), 20);
}

TEST(SerialQueue, AfterRunsOnceOnTheQueueAfterTheDelay) {
    SerialQueue queue("after");
    std::atomic<int> fired{0};
    std::atomic<bool> onQueue{false};
    // Taken before the timer is set, so the measured time cannot come out shorter than the real
    // delay of 0.05 s.
    const auto start = qelp::Clock::now();
    std::atomic<qelp::Clock::rep> firedAt{0};
    queue.after(0.05, [&] {
        onQueue = queue.isCurrent();
        firedAt = (qelp::Clock::now() - start).count();
        // Raised last: when the polling loop sees it, onQueue and firedAt have already been
        // stored.
        ++fired;
    });
    const auto deadline = qelp::Clock::now() + 5s;
    while (fired.load() == 0 && qelp::Clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    std::this_thread::sleep_for(100ms); // a second firing would show up here
    EXPECT_EQ(fired.load(), 1);
    EXPECT_TRUE(onQueue.load());
    EXPECT_GE(qelp::Clock::duration(firedAt.load()), 50ms);
}

TEST(SerialQueue, SyncOnAClosedQueueReturnsFalseAndPendingWaitersAreReleased) {
    SerialQueue queue("closed");
    std::atomic<bool> release{false};
    std::atomic<bool> blockerStarted{false};
    queue.async([&] {
        blockerStarted = true;
        while (!release) {
            std::this_thread::sleep_for(1ms);
        }
    });
    // The blocker must occupy the queue first; otherwise the waiter's task could run at once and
    // sync would return true.
    while (!blockerStarted) {
        std::this_thread::sleep_for(1ms);
    }
    // -1 means that sync has not returned, 0 that it returned false, 1 that it returned true.
    std::atomic<int> waiterResult{-1};
    bool secondRan = false;
    std::thread waiter([&] { waiterResult = queue.sync([&] { secondRan = true; }) ? 1 : 0; });
    // Let the waiter queue its task behind the blocker, then close the loop under it.
    std::this_thread::sleep_for(20ms);
    queue.runLoop().close();
    // The waiter is joined while the blocker still holds the queue, which shows that closing the
    // loop releases it without its task having run. Only then may the blocker go, and it must, or
    // the queue's thread would never finish.
    waiter.join();
    release = true;
    EXPECT_EQ(waiterResult.load(), 0);
    EXPECT_FALSE(secondRan);
    EXPECT_FALSE(queue.sync([] {}));
}

TEST(MainQueue, SyncFromTheMainThreadRunsInline) {
    bool ran = false;
    EXPECT_TRUE(qelp::performOnMainAndWait([&] { ran = true; }));
    EXPECT_TRUE(ran);
}

TEST(MainQueue, PerformAndWaitFromAnotherThreadRunsOnTheMainThread) {
    std::atomic<bool> finished{false};
    std::atomic<bool> ranOnMain{false};
    std::atomic<bool> result{false};
    std::thread worker([&] {
        result = qelp::performOnMainAndWait([&] { ranOnMain = qelp::isMainThread(); });
        finished = true;
    });
    // The worker is blocked until the main thread runs its task, so the loop has to be pumped
    // before the join; joining first would deadlock.
    EXPECT_TRUE(pumpMainUntil([&] { return finished.load(); }));
    worker.join();
    EXPECT_TRUE(result.load());
    EXPECT_TRUE(ranOnMain.load());
}

TEST(MainQueue, SerialQueueCanWaitForMainWhileMainWaitsForNothing) {
    // A serial queue's task that needs the main thread, submitted from main: main must keep its
    // loop running (and hold no lock) until the task is done.
    SerialQueue queue("to-main");
    std::atomic<bool> done{false};
    std::vector<int> order;
    queue.async([&] {
        qelp::performOnMainAndWait([&] { order.push_back(1); });
        qelp::mainQueue().async([&] { order.push_back(2); });
        done = true;
    });
    // Both conditions are needed: done can be set while the second task is still waiting in the
    // main queue. The vector needs no lock, since it is touched on the main thread alone.
    EXPECT_TRUE(pumpMainUntil([&] { return done.load() && order.size() == 2; }));
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}
