/*
 * Checks who receives a posted notification, in what order, and what removal guarantees. The tests
 * before the last one use a centre of their own, with the addresses of local variables as observer
 * keys and senders, and handlers that record their calls in locals. The last test loads two
 * modules that meet in the process-wide centre. That centre outlives the test, so a handler that
 * refers to the test's locals has to be removed from it before the test ends.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/notification_center.h"

using namespace std::chrono_literals;
using qelp::Notification;
using qelp::NotificationCenter;

namespace {

struct Filter {
    const char* name;
    int sender; // 0 any, else the index of the sender
};

struct FilterCase {
    const char* posted;
    int sender;
    std::vector<int> expected; // how often each registration of kFilters saw it
};

// The order matters: the position here is the position in FilterCase::expected. The first entry
// sees all four posts of the table below, the last one only those from sender 2.
const Filter kFilters[] = {{"", 0}, {"A", 0}, {"A", 1}, {"", 2}};

class FilterTest : public ::testing::TestWithParam<FilterCase> {};

} // namespace

TEST_P(FilterTest, ObserversSeeOnlyTheirNameAndSender) {
    NotificationCenter center;
    // Only the addresses are used, so the elements stay unset. Element 0 is never a sender,
    // because index 0 in a filter means any.
    int senders[3];
    std::vector<int> seen(std::size(kFilters), 0);
    int key;
    for (size_t i = 0; i < std::size(kFilters); ++i) {
        const void* sender = kFilters[i].sender ? &senders[kFilters[i].sender] : nullptr;
        // All four registrations share one key, so they must count as separate ones. The index is
        // captured by value because it changes with the loop.
        center.addObserver(&key, kFilters[i].name, sender, [&seen, i](const Notification&) { ++seen[i]; });
    }
    center.post(GetParam().posted, &senders[GetParam().sender]);
    EXPECT_EQ(seen, GetParam().expected);
}

// For "A" from sender 2 the third registration wants sender 1 and stays at 0, while the other
// three match: {1, 1, 0, 1}.
INSTANTIATE_TEST_SUITE_P(Table, FilterTest,
                         ::testing::Values(FilterCase{"A", 1, {1, 1, 1, 0}}, FilterCase{"A", 2, {1, 1, 0, 1}},
                                           FilterCase{"B", 1, {1, 0, 0, 0}},
                                           FilterCase{"B", 2, {1, 0, 0, 1}}));

TEST(NotificationCenter, DeliversInRegistrationOrderWithTheUserInfo) {
    NotificationCenter center;
    std::vector<std::string> order;
    int a, b;
    center.addObserver(&a, "n", nullptr,
                       [&](const Notification& n) { order.push_back("a" + n.userInfo.find("k")->text()); });
    center.addObserver(&b, "n", nullptr,
                       [&](const Notification& n) { order.push_back("b" + n.userInfo.find("k")->text()); });
    qelp::Value info = qelp::Value::dictionary();
    info.set("k", "1");
    center.post("n", nullptr, info);
    EXPECT_EQ(order, (std::vector<std::string>{"a1", "b1"}));
}

TEST(NotificationCenter, RemovalByObserverByNameAndByTokenAndDuringDelivery) {
    NotificationCenter center;
    int first, second;
    std::vector<std::string> seen;
    center.addObserver(&first, "x", nullptr, [&](const Notification&) { seen.push_back("first-x"); });
    const auto token =
        center.addObserver(&first, "y", nullptr, [&](const Notification&) { seen.push_back("first-y"); });
    center.addObserver(&second, "", nullptr, [&](const Notification& n) {
        seen.push_back("second-" + n.name);
        // Removing itself from inside its own handler must not deadlock.
        if (n.name == "z") {
            center.removeObserver(&second);
        }
    });
    // The token takes out only the "y" registration; the same observer's "x" stays until it is
    // removed by name below.
    center.removeObserver(token);
    center.post("y", nullptr);
    EXPECT_EQ(seen, (std::vector<std::string>{"second-y"}));
    seen.clear();
    center.removeObserver(&first, "x");
    center.post("x", nullptr);
    center.post("z", nullptr);
    // The second handler removed itself during the first "z", so this post reaches nobody and
    // "second-z" appears once.
    center.post("z", nullptr);
    EXPECT_EQ(seen, (std::vector<std::string>{"second-x", "second-z"}));

    // A handler that removes a later one: the later one is not called by the same post.
    seen.clear();
    // Delivery follows registration order, so the remover has to be registered first; the other
    // way round, "late" would already have run.
    int early, late;
    center.addObserver(&early, "w", nullptr, [&](const Notification&) {
        seen.push_back("early");
        center.removeObserver(&late);
    });
    center.addObserver(&late, "w", nullptr, [&](const Notification&) { seen.push_back("late"); });
    center.post("w", nullptr);
    EXPECT_EQ(seen, (std::vector<std::string>{"early"}));
}

TEST(NotificationCenter, RemoveWaitsForAHandlerRunningOnAnotherThread) {
    NotificationCenter center;
    int observer;
    std::atomic<bool> started{false};
    std::atomic<bool> finished{false};
    center.addObserver(&observer, "slow", nullptr, [&](const Notification&) {
        started = true;
        // Keeps the handler busy while the main thread asks for removal. A removal that returned
        // at once would find finished still false.
        std::this_thread::sleep_for(50ms);
        finished = true;
    });
    std::thread poster([&] { center.post("slow", nullptr); });
    // Without this wait the removal could come before the delivery, the handler would never run,
    // and finished would stay false.
    while (!started) {
        std::this_thread::sleep_for(1ms);
    }
    center.removeObserver(&observer);
    // Whatever the handler uses may be freed now: it must be done.
    EXPECT_TRUE(finished.load());
    // The thread uses the centre and the flags above, so it has to end before they go out of
    // scope; destroying a joinable std::thread also terminates the process.
    poster.join();
}

TEST(NotificationCenter, TwoLoadedModulesShareTheProcessCentre) {
    const char* fixtures = std::getenv("QEL_TEST_FIXTURES");
    ASSERT_NE(fixtures, nullptr);
    const std::string dir = fixtures;
    // Both modules export the same function names. RTLD_LOCAL keeps them apart, and dlsym on each
    // handle finds that module's own copy.
    void* a = dlopen((dir + "/libqelp_notify_a.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    void* b = dlopen((dir + "/libqelp_notify_b.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(a, nullptr) << dlerror();
    ASSERT_NE(b, nullptr) << dlerror();
    using CenterFn = const void* (*)();
    using NameFn = void (*)(const char*);
    using CountFn = int (*)();
    using TextFn = const char* (*)();
    using StopFn = void (*)();
    auto centerA = reinterpret_cast<CenterFn>(dlsym(a, "module_center"));
    auto centerB = reinterpret_cast<CenterFn>(dlsym(b, "module_center"));
    auto postA = reinterpret_cast<NameFn>(dlsym(a, "module_post"));
    auto observeB = reinterpret_cast<NameFn>(dlsym(b, "module_observe"));
    auto countA = reinterpret_cast<CountFn>(dlsym(a, "module_count"));
    auto countB = reinterpret_cast<CountFn>(dlsym(b, "module_count"));
    auto fromB = reinterpret_cast<TextFn>(dlsym(b, "module_last_from"));
    auto stopB = reinterpret_cast<StopFn>(dlsym(b, "module_stop"));
    ASSERT_TRUE(centerA && centerB && postA && observeB && countA && countB && fromB && stopB);

    EXPECT_EQ(centerA(), centerB());
    EXPECT_EQ(centerA(), &NotificationCenter::defaultCenter());

    observeB("qelp.test.cross");
    postA("qelp.test.cross");
    EXPECT_EQ(countB(), 1);
    EXPECT_STREQ(fromB(), "A");
    // A only posts and never observes, so its own counter stays at 0 although both modules use one
    // centre.
    EXPECT_EQ(countA(), 0);
    // The test program itself sees the module's post too.
    int seen = 0;
    int me;
    NotificationCenter::defaultCenter().addObserver(&me, "qelp.test.cross", nullptr,
                                                    [&](const Notification&) { ++seen; });
    postA("qelp.test.cross");
    EXPECT_EQ(seen, 1);
    EXPECT_EQ(countB(), 2);
    NotificationCenter::defaultCenter().removeObserver(&me);
    stopB(); // the module's handler must be gone before its code is unloaded
    dlclose(b);
    // With B unmapped, this post would jump into missing code if B's registration were still in
    // the centre.
    postA("qelp.test.cross");
    dlclose(a);
}
