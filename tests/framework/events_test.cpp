// Event subscription and dispatch on bundles that a plug-in registers through the real core.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "framework/qel_bundle_event.h"
#include "tests/framework/bundle_support.h"

using namespace bundle_support;

namespace {

constexpr uint32_t kBeds = QELCC("beds");
constexpr uint32_t kWecr = QELCC("wecr");
constexpr uint32_t kEvent = QELCC("ev01");
constexpr uint32_t kNested = QELCC("ev02");

// Appends its name to a shared log when called; runs its action once, on its first call.
class Handler : public QELBundleEventImpl<> {
public:
    Handler(char name, std::string* log) : m_name(name), m_log(log) {}
    QELResult OnEvent(iQELBundle* sender, uint32_t code, iQELVars*) override {
        m_log->push_back(m_name);
        if (action) {
            auto run = std::move(action);
            action = nullptr;
            run(sender);
        }
        return 0;
    }
    std::function<void(iQELBundle*)> action;

private:
    char m_name;
    std::string* m_log;
};

// A subscription: handler name, order and codes (NULL for every code).
struct Sub {
    char name;
    uint32_t order;
    std::vector<uint32_t> codes = {}; // without the terminating 0
    bool allCodes = true;             // subscribe with NULL codes
};

struct OrderCase {
    const char* name;
    std::vector<Sub> subs;
    uint32_t code;
    std::string calls;
};

void PrintTo(const OrderCase& c, std::ostream* os) {
    *os << c.name;
}

class EventOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(EventOrder, HandlersAreCalledByRankThenSubscription) {
    const OrderCase& c = GetParam();
    iQELBundle* b = Leaf();
    ASSERT_NE(b, nullptr);
    std::string log;
    std::vector<std::unique_ptr<Handler>> handlers;
    for (const Sub& s : c.subs) {
        handlers.push_back(std::make_unique<Handler>(s.name, &log));
        std::vector<uint32_t> codes = s.codes;
        codes.push_back(0);
        ASSERT_EQ(b->AddEvent(handlers.back().get(), s.allCodes ? nullptr : codes.data(), s.order), 0);
    }
    EXPECT_EQ(b->FireEvent(c.code, nullptr), 0);
    EXPECT_EQ(log, c.calls);
    for (auto& h : handlers)
        b->RemoveEvent(h.get());
    b->Release();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EventOrder,
    ::testing::Values(
        OrderCase{"LowerRankFirstTiesInSubscriptionOrder", {{'A', 5}, {'B', 0}, {'C', 5}}, kEvent, "BAC"},
        OrderCase{"NoRankZeroHandler", {{'A', 7}}, kEvent, "A"},
        OrderCase{"LargestOrderLast", {{'A', 0xFFFFFFFFu}, {'B', 3}, {'C', 0}, {'D', 3}}, kEvent, "CBDA"},
        OrderCase{"CodeListLeavesOtherCodesOut",
                  {{'A', 0, {kWecr}, false}, {'B', 0}, {'C', 0, {}, false}},
                  kBeds,
                  "BC"},
        OrderCase{
            "CodeListTakesItsCode", {{'A', 0, {kWecr}, false}, {'B', 0}, {'C', 0, {}, false}}, kWecr, "ABC"},
        OrderCase{"AnyCodeOfTheList", {{'A', 0, {kBeds, kWecr, kEvent}, false}}, kEvent, "A"},
        OrderCase{"NobodyListens", {}, kEvent, ""}),
    [](const ::testing::TestParamInfo<OrderCase>& info) { return std::string(info.param.name); });

// A handler that drops the bundle's last reference: the dispatch holds one of its own, so the
// handlers after it still run and the bundle goes once the dispatch has ended.
TEST(EventDispatch, AHandlerMayDropTheLastReference) {
    iQELBundle* b = Leaf();
    ASSERT_NE(b, nullptr);
    std::string log;
    Handler dropper('A', &log), after('B', &log), destroyed('D', &log);
    dropper.action = [](iQELBundle* sender) { sender->Release(); };
    const uint32_t event[] = {kEvent, 0}, beds[] = {kBeds, 0};
    ASSERT_EQ(b->AddEvent(&dropper, event, 0), 0);
    ASSERT_EQ(b->AddEvent(&after, event, 1), 0);
    ASSERT_EQ(b->AddEvent(&destroyed, beds, 0), 0);
    EXPECT_EQ(b->FireEvent(kEvent, nullptr), 0);
    EXPECT_EQ(log, "ABD");
}

// A handler's exception stays in the dispatch: it is logged and the other handlers still run.
TEST(EventDispatch, AThrowingHandlerDoesNotStopTheOthers) {
    const std::vector<std::function<void(iQELBundle*)>> throwers = {
        [](iQELBundle*) { throw std::runtime_error("handler failed"); },
        [](iQELBundle*) { throw 7; },
    };
    for (const auto& thrower : throwers) {
        iQELBundle* b = Leaf();
        ASSERT_NE(b, nullptr);
        std::string log;
        Handler first('A', &log), failing('T', &log), last('C', &log);
        failing.action = thrower;
        ASSERT_EQ(b->AddEvent(&first, nullptr, 0), 0);
        ASSERT_EQ(b->AddEvent(&failing, nullptr, 0), 0);
        ASSERT_EQ(b->AddEvent(&last, nullptr, 1), 0);
        QELResult result = -100;
        EXPECT_NO_THROW(result = b->FireEvent(kEvent, nullptr));
        EXPECT_EQ(result, 0);
        EXPECT_EQ(log, "ATC");
        for (Handler* h : {&first, &failing, &last})
            b->RemoveEvent(h);
        b->Release();
    }
}

TEST(EventSubscription, SubscribingAgainReplacesCodesAndOrderAndKeepsThePlace) {
    iQELBundle* b = Leaf();
    std::string log;
    Handler a('A', &log), x('X', &log);
    const uint32_t onlyWecr[] = {kWecr, 0};
    ASSERT_EQ(b->AddEvent(&a, onlyWecr, 4), 0);
    ASSERT_EQ(b->AddEvent(&x, nullptr, 0), 0);
    ASSERT_EQ(b->AddEvent(&a, nullptr, 0), 0);
    b->FireEvent(kEvent, nullptr);
    EXPECT_EQ(log, "AX");

    // One record: removed once it is gone; inactive records wait for the next dispatch.
    EXPECT_EQ(b->RemoveEvent(&a), 0);
    EXPECT_EQ(b->RemoveEvent(&a), 0);
    log.clear();
    b->FireEvent(kEvent, nullptr);
    EXPECT_EQ(log, "X");
    EXPECT_EQ(b->RemoveEvent(&a), 3);

    // Removing and adding again before a dispatch revives the same record in its old place.
    EXPECT_EQ(b->RemoveEvent(&x), 0);
    ASSERT_EQ(b->AddEvent(&a, nullptr, 0), 0);
    ASSERT_EQ(b->AddEvent(&x, nullptr, 0), 0);
    log.clear();
    b->FireEvent(kEvent, nullptr);
    EXPECT_EQ(log, "XA");

    EXPECT_EQ(b->AddEvent(nullptr, nullptr, 0), -8);
    EXPECT_EQ(b->RemoveEvent(nullptr), -8);
    b->RemoveEvent(&a);
    b->RemoveEvent(&x);
    b->Release();
}

TEST(EventSubscription, DestroyEventReachesTheHandlersStillSubscribed) {
    iQELBundle* b = Leaf();
    std::string log;
    Handler all('A', &log), removed('R', &log), creation('C', &log);
    const uint32_t onlyWecr[] = {kWecr, 0};
    b->AddEvent(&all, nullptr, 0);
    b->AddEvent(&removed, nullptr, 0);
    b->AddEvent(&creation, onlyWecr, 0);
    b->RemoveEvent(&removed);
    b->Release();
    EXPECT_EQ(log, "A");
}

// What one handler does during a dispatch, and whom the dispatch then calls.
struct ReentryCase {
    const char* name;
    std::vector<Sub> subs;
    // Run by handler '1' on its first call; gets the bundle and the handlers by name.
    std::function<void(iQELBundle*, std::function<Handler*(char)>)> action;
    std::string first;
    std::string second;
};

void PrintTo(const ReentryCase& c, std::ostream* os) {
    *os << c.name;
}

class EventReentry : public ::testing::TestWithParam<ReentryCase> {};

TEST_P(EventReentry, EachHandlerIsCalledAtMostOncePerEvent) {
    const ReentryCase& c = GetParam();
    iQELBundle* b = Leaf();
    ASSERT_NE(b, nullptr);
    std::string log;
    std::vector<std::unique_ptr<Handler>> handlers;
    for (char n : std::string("012345"))
        handlers.push_back(std::make_unique<Handler>(n, &log));
    auto byName = [&](char n) { return handlers[size_t(n - '0')].get(); };
    for (const Sub& s : c.subs)
        ASSERT_EQ(b->AddEvent(byName(s.name), nullptr, s.order), 0);
    byName('1')->action = [&](iQELBundle* sender) { c.action(sender, byName); };

    b->FireEvent(kEvent, nullptr);
    EXPECT_EQ(log, c.first);
    log.clear();
    b->FireEvent(kEvent, nullptr);
    EXPECT_EQ(log, c.second);
    for (auto& h : handlers)
        b->RemoveEvent(h.get());
    b->Release();
}

using Lookup = std::function<Handler*(char)>;

INSTANTIATE_TEST_SUITE_P(
    Cases, EventReentry,
    ::testing::Values(ReentryCase{"RemoveALaterHandler",
                                  {{'1', 0}, {'2', 0}, {'3', 0}},
                                  [](iQELBundle* b, Lookup h) { b->RemoveEvent(h('2')); },
                                  "13",
                                  "13"},
                      ReentryCase{"RemoveItself",
                                  {{'1', 0}, {'2', 0}},
                                  [](iQELBundle* b, Lookup h) { b->RemoveEvent(h('1')); },
                                  "12",
                                  "2"},
                      ReentryCase{"RemoveAHigherRank",
                                  {{'1', 0}, {'2', 4}},
                                  [](iQELBundle* b, Lookup h) { b->RemoveEvent(h('2')); },
                                  "1",
                                  "1"},
                      ReentryCase{"ResubscribeItselfAtAHigherRank",
                                  {{'1', 0}, {'2', 5}},
                                  [](iQELBundle* b, Lookup h) { b->AddEvent(h('1'), nullptr, 9); },
                                  "12",
                                  "21"},
                      ReentryCase{"RemoveAndAddAgainACalledHandlerAtAHigherRank",
                                  {{'0', 0}, {'1', 0}, {'2', 5}},
                                  [](iQELBundle* b, Lookup h) {
                                      b->RemoveEvent(h('0'));
                                      b->AddEvent(h('0'), nullptr, 5);
                                  },
                                  "012",
                                  "102"},
                      ReentryCase{"AddAtTheSameAndAHigherRank",
                                  {{'1', 0}},
                                  [](iQELBundle* b, Lookup h) {
                                      b->AddEvent(h('4'), nullptr, 0);
                                      b->AddEvent(h('5'), nullptr, 2);
                                  },
                                  "145",
                                  "145"},
                      ReentryCase{"AddAtALowerRank",
                                  {{'1', 5}},
                                  [](iQELBundle* b, Lookup h) { b->AddEvent(h('4'), nullptr, 0); },
                                  "1",
                                  "41"},
                      // The nested dispatch sees the removed record; erasing it there would shift the records
                      // under the outer walk, which would then miss handler 3.
                      ReentryCase{"NestedEventAfterRemovingAnEarlierHandler",
                                  {{'2', 0}, {'1', 0}, {'3', 0}},
                                  [](iQELBundle* b, Lookup h) {
                                      b->RemoveEvent(h('2'));
                                      b->FireEvent(kNested, nullptr);
                                  },
                                  "21133",
                                  "13"}),
    [](const ::testing::TestParamInfo<ReentryCase>& info) { return std::string(info.param.name); });

TEST(EventReentryNested, RemovedRecordIsErasedWhenTheOutermostDispatchEnds) {
    iQELBundle* b = Leaf();
    std::string log;
    Handler h1('1', &log), h2('2', &log), h3('3', &log);
    b->AddEvent(&h2, nullptr, 0);
    b->AddEvent(&h1, nullptr, 0);
    b->AddEvent(&h3, nullptr, 0);
    int removeInside = 0;
    h1.action = [&](iQELBundle* sender) {
        sender->RemoveEvent(&h2);
        log.push_back('[');
        sender->FireEvent(kNested, nullptr);
        log.push_back(']');
        // Still there, inactive, while the outer dispatch runs.
        removeInside = sender->RemoveEvent(&h2);
    };
    b->FireEvent(kEvent, nullptr);
    EXPECT_EQ(log, "21[13]3");
    EXPECT_EQ(removeInside, 0);
    EXPECT_EQ(b->RemoveEvent(&h2), 3);
    b->RemoveEvent(&h1);
    b->RemoveEvent(&h3);
    b->Release();
}

// Counts its calls; safe to call from several threads.
class CountingHandler : public QELBundleEventImpl<> {
public:
    QELResult OnEvent(iQELBundle*, uint32_t, iQELVars*) override {
        ++calls;
        return 0;
    }
    std::atomic<int> calls{0};
};

// Fires a nested event for each outer one.
class NestingHandler : public QELBundleEventImpl<> {
public:
    QELResult OnEvent(iQELBundle* sender, uint32_t code, iQELVars*) override {
        if (code == kEvent) sender->FireEvent(kNested, nullptr);
        return 0;
    }
};

TEST(EventThreads, ConcurrentDispatchAndSubscription) {
    iQELBundle* b = Leaf();
    ASSERT_NE(b, nullptr);
    CountingHandler steady;
    NestingHandler nesting;
    CountingHandler transient[4];
    ASSERT_EQ(b->AddEvent(&steady, nullptr, 0), 0);
    ASSERT_EQ(b->AddEvent(&nesting, nullptr, 1), 0);

    // The firers go on until the subscriber is done (at least kMinFires each, at most kMaxFires),
    // so that every subscription change meets dispatches running on other threads.
    constexpr int kThreads = 4;
    constexpr int kMinFires = 500;
    constexpr int kMaxFires = 100000;
    std::atomic<int> ready{0};
    std::atomic<bool> subscriberDone{false};
    std::atomic<int> fired{0};
    std::vector<std::thread> firers;
    for (int t = 0; t < kThreads; ++t)
        firers.emplace_back([&] {
            ++ready;
            while (ready.load() < kThreads + 1)
                std::this_thread::yield();
            int n = 0;
            while (n < kMaxFires && (n < kMinFires || !subscriberDone.load())) {
                b->FireEvent(kEvent, nullptr);
                ++n;
                std::this_thread::yield();
            }
            fired += n;
        });
    std::thread subscriber([&] {
        ++ready;
        while (ready.load() < kThreads + 1)
            std::this_thread::yield();
        const uint32_t codes[] = {kEvent, kNested, 0};
        for (int i = 0; i < 200; ++i) {
            CountingHandler* h = &transient[i % 4];
            b->AddEvent(h, (i & 1) ? codes : nullptr, uint32_t(i % 3));
            if (i % 5 != 4) b->RemoveEvent(h);
            // Subscribing the steady handler again must never lose it.
            b->AddEvent(&steady, nullptr, 0);
        }
        subscriberDone = true;
    });
    for (auto& t : firers)
        t.join();
    subscriber.join();

    // Each outer event and its nested one.
    EXPECT_EQ(steady.calls.load(), 2 * fired.load());
    b->Release(); // the destructor waits for no reader and deletes every record
}

// Two dispatches of one bundle on two threads whose handlers unsubscribe while the other thread
// is still inside its own handler: a channel's close event tearing a session down while its
// receive pool's message event does the same. One removes itself, the other a handler that
// nothing runs; neither waits for the other.
TEST(EventThreads, CrossRemovalFromTwoDispatchesFinishes) {
    iQELBundle* b = Leaf();
    ASSERT_NE(b, nullptr);
    struct Remover : QELBundleEventImpl<> {
        uint32_t code = 0;
        iQELBundleEvent* other = nullptr;
        std::atomic<int>* inside = nullptr;
        std::atomic<bool> removed{false};
        QELResult OnEvent(iQELBundle* sender, uint32_t c, iQELVars*) override {
            if (c != code) return 0;
            ++*inside;
            // Both are inside before either removes.
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (inside->load() < 2 && std::chrono::steady_clock::now() < end)
                std::this_thread::yield();
            removed = sender->RemoveEvent(other) == 0;
            return 0;
        }
    };
    std::atomic<int> inside{0};
    Remover first, second;
    first.code = kEvent, second.code = kNested;
    CountingHandler idle;
    first.other = &first, second.other = &idle;
    first.inside = second.inside = &inside;
    ASSERT_EQ(b->AddEvent(&first, nullptr, 0), 0);
    ASSERT_EQ(b->AddEvent(&second, nullptr, 0), 0);
    ASSERT_EQ(b->AddEvent(&idle, nullptr, 1), 0);
    std::thread one([&] { b->FireEvent(kEvent, nullptr); });
    std::thread two([&] { b->FireEvent(kNested, nullptr); });
    one.join();
    two.join();
    EXPECT_TRUE(first.removed);
    EXPECT_TRUE(second.removed);
    b->Release();
}

// Once RemoveEvent returns, the handler's call on another thread has ended: its owner may go.
TEST(EventThreads, RemovalWaitsForTheCallOnAnotherThread) {
    iQELBundle* b = Leaf();
    ASSERT_NE(b, nullptr);
    struct Slow : QELBundleEventImpl<> {
        std::atomic<bool> entered{false}, release{false}, left{false};
        QELResult OnEvent(iQELBundle*, uint32_t, iQELVars*) override {
            entered = true;
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (!release.load() && std::chrono::steady_clock::now() < end)
                std::this_thread::yield();
            left = true;
            return 0;
        }
    } slow;
    ASSERT_EQ(b->AddEvent(&slow, nullptr, 0), 0);
    std::thread firer([&] { b->FireEvent(kEvent, nullptr); });
    while (!slow.entered.load())
        std::this_thread::yield();
    std::thread letGo([&] {
        // Lets the call end only after the removal below has started waiting for it.
        std::this_thread::yield();
        slow.release = true;
    });
    EXPECT_EQ(b->RemoveEvent(&slow), 0);
    EXPECT_TRUE(slow.left) << "RemoveEvent returned while the handler still ran";
    letGo.join();
    firer.join();
    b->Release();
}

// A bundle's id parameter is read on several threads at once (a new window's application and its
// desktop ask for it while the session's thread sends for the window): the reads share one value
// and none of them writes it.
TEST(EventThreads, TheIdParameterIsReadOnSeveralThreadsAtOnce) {
    iQELBundle* b = Leaf();
    b->SetId(0x50001);
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t)
        readers.emplace_back([&] {
            for (int i = 0; i < 2000; ++i)
                if (QELGetVarU32(QELGetBundleParam(b, QELCC("bpid"))) != 0x50001u) ++wrong;
        });
    for (std::thread& reader : readers)
        reader.join();
    EXPECT_EQ(wrong.load(), 0);
    b->Release();
}

} // namespace
