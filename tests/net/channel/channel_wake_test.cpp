// The wake-up of the channel's threads: pending wake-ups counted, a sleeper woken by a post from
// another thread, every waiter released by destroy, and none lost under a stream of posts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "net/transport/channel_threads.h"

namespace {

using namespace std::chrono_literals;

// Waits in a thread of its own; the result once it returns.
std::future<bool> WaitAsync(channel_wake_t& wake) {
    return std::async(std::launch::async, [&wake] { return wake.wait(); });
}

TEST(ChannelWake, CountsCreatesAndRefuses) {
    channel_wake_t wake;
    EXPECT_FALSE(wake.is_valid()) << "made destroyed";
    EXPECT_FALSE(wake.post(1));
    EXPECT_FALSE(wake.wait());
    ASSERT_TRUE(wake.create(true));
    EXPECT_FALSE(wake.create(false)) << "exists already";
    EXPECT_TRUE(wake.wait()) << "the wake-up of create";
    struct Case {
        int32_t n;
        bool accepted;
    } cases[] = {{-1, false}, {0, true}, {3, true}, {32766, true}, {32767, false}};
    for (const Case& c : cases)
        EXPECT_EQ(wake.post(c.n), c.accepted) << c.n;
    for (int i = 0; i < 3 + 32766; ++i)
        ASSERT_TRUE(wake.wait()) << i;
    // Destroyed, pending wake-ups are gone and waits fail until the next create.
    ASSERT_TRUE(wake.post(2));
    wake.destroy();
    EXPECT_FALSE(wake.wait());
    EXPECT_FALSE(wake.post(1));
    ASSERT_TRUE(wake.create(false));
    ASSERT_TRUE(wake.post(1));
    EXPECT_TRUE(wake.wait());
}

TEST(ChannelWake, ASleeperIsWokenByAPostOrADestroy) {
    for (bool by_destroy : {false, true}) {
        SCOPED_TRACE(by_destroy ? "destroy" : "post");
        channel_wake_t wake;
        ASSERT_TRUE(wake.create(false));
        auto waiter = WaitAsync(wake);
        // Long past the spin: the waiter sleeps in the kernel by now, or soon will.
        EXPECT_EQ(waiter.wait_for(20ms), std::future_status::timeout);
        if (by_destroy)
            wake.destroy();
        else
            ASSERT_TRUE(wake.post(1));
        ASSERT_EQ(waiter.wait_for(30s), std::future_status::ready);
        EXPECT_EQ(waiter.get(), !by_destroy);
    }
}

TEST(ChannelWake, DestroyReleasesEveryWaiter) {
    channel_wake_t wake;
    ASSERT_TRUE(wake.create(false));
    std::vector<std::future<bool>> waiters;
    for (int i = 0; i < 4; ++i)
        waiters.push_back(WaitAsync(wake));
    wake.destroy();
    for (auto& w : waiters) {
        ASSERT_EQ(w.wait_for(30s), std::future_status::ready);
        EXPECT_FALSE(w.get());
    }
}

// Posts from two threads, one at a time or several at once, each taken by exactly one wait.
TEST(ChannelWake, NoWakeUpIsLost) {
    channel_wake_t wake;
    ASSERT_TRUE(wake.create(false));
    constexpr int kPerPoster = 20000;
    std::atomic<int> posted{0};
    auto poster = [&](int32_t step) {
        for (int i = 0; i < kPerPoster; i += step) {
            ASSERT_TRUE(wake.post(step));
            posted += step;
            if (i % 1000 == 0) std::this_thread::sleep_for(100us); // lets the taker fall asleep
        }
    };
    auto taker = std::async(std::launch::async, [&] {
        for (int i = 0; i < 2 * kPerPoster; ++i)
            if (!wake.wait()) return i;
        return 2 * kPerPoster;
    });
    std::thread a(poster, 1), b(poster, 4);
    a.join();
    b.join();
    ASSERT_EQ(taker.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(taker.get(), 2 * kPerPoster);
    EXPECT_EQ(posted.load(), 2 * kPerPoster);
    wake.destroy();
}

} // namespace
