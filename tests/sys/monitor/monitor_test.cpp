// The monitor's timer, listeners, requests, scan and cursor records, driven tick by tick on the
// test's main thread (the thread that loaded the monitor) over a scripted window server, and over
// a short real run of its timer.

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "framework/qel_list_impl.h"
#include "framework/qel_var_impl.h"
#include "platform/base/run_loop.h"
#include "sys/monitor/monitor_records.h"
#include "sys/util/qel_image_record.h"
#include "tests/sys/monitor/monitor_support.h"

using namespace monitor_test;

namespace {

// Scripted answers of the window server. Tests change these plain, unlocked fields between ticks
// on their own thread. onScreen holds ids front to back and is answered separately from windows,
// so an id can exist without being on screen.
struct FakeServer {
    std::vector<uint32_t> windows, onScreen, processes;
    uint32_t front = 0;
    bool windowsFail = false;
    uint32_t seed = 0;
    bool locationOk = true;
    QELServerPoint location{100, 100};
    bool imageOk = true;
    QELCursorImage image;
};
FakeServer g_fake;

// Answers from one of the two lists, cut to the caller's capacity so that ids is never overrun. On
// the scripted failure neither ids nor count is written.
bool FakeWindows(bool onScreen, uint32_t* ids, uint32_t capacity, uint32_t* count) {
    if (g_fake.windowsFail) return false;
    const std::vector<uint32_t>& list = onScreen ? g_fake.onScreen : g_fake.windows;
    *count = std::min<uint32_t>(uint32_t(list.size()), capacity);
    std::copy(list.begin(), list.begin() + *count, ids);
    return true;
}
uint32_t FakeProcesses(uint32_t* ids, uint32_t capacity) {
    const uint32_t n = std::min<uint32_t>(uint32_t(g_fake.processes.size()), capacity);
    std::copy(g_fake.processes.begin(), g_fake.processes.begin() + n, ids);
    return n;
}
uint32_t FakeFront() {
    return g_fake.front;
}
bool FakeSeed(uint32_t* seed) {
    *seed = g_fake.seed;
    return true;
}
// Leaves the caller's point as it was when the location is set to fail, so a caller must go by the
// result. FakeImage does the same.
bool FakeLocation(QELServerPoint* p) {
    if (g_fake.locationOk) *p = g_fake.location;
    return g_fake.locationOk;
}
bool FakeImage(QELCursorImage* image) {
    if (g_fake.imageOk) *image = g_fake.image;
    return g_fake.imageOk;
}
// The entries are matched to the members of QELSysMonSource by position, so they must follow its
// order. The object has static storage, so its address stays valid for as long as the monitor
// keeps it as its source.
const QELSysMonSource kFake{FakeWindows, FakeProcesses, FakeFront, FakeSeed, FakeLocation, FakeImage};

// Runs the monitor's tick directly on the calling thread, without its timer, so the tests count
// exact ticks instead of waiting for time to pass.
void Tick(int n = 1) {
    for (int i = 0; i < n; ++i)
        QELSysMonitor::Instance().Tick();
}

// Builds an image of one alpha and varied colours with its hot spot at (3, 2). The product wraps
// at 32 bits and the shift leaves 24, so the colour never spills into the alpha: pixel 1 with
// alpha 0x80 is 0x809E3779. Pixel 0 has colour 0, which makes it wholly zero when alpha is 0.
QELCursorImage Cursor(uint32_t width, uint32_t height, uint32_t alpha) {
    QELCursorImage image;
    image.width = width;
    image.height = height;
    image.xhot = 3;
    image.yhot = 2;
    for (uint32_t i = 0; i < width * height; ++i)
        image.argb.push_back((alpha << 24) | (i * 2654435761u >> 8));
    return image;
}

uint16_t U16(const uint8_t* p) {
    return uint16_t(p[0] | (p[1] << 8));
}
// Reads little-endian on any host. Each byte is widened before its shift, so a top byte of 0x80 or
// more does not shift into the sign of an int.
uint32_t U32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Starts each test from a fresh script and a disabled monitor. The monitor is one shared instance,
// so whatever a test leaves switched on would otherwise carry over into the next. Listeners local
// to a test body are already removed when TearDown runs.
class Monitor : public ::testing::Test {
protected:
    void SetUp() override {
        g_fake = FakeServer();
        // The fake goes in before the reset and comes out after the one in TearDown, so both
        // resets run against the script.
        QELSysMonSetSource(&kFake);
        ResetMonitor();
    }
    void TearDown() override {
        ResetMonitor();
        QELSysMonSetSource(nullptr);
    }
};

} // namespace

TEST(MonitorInterval, WholeNumberOfFramesClosestToSixtyMs) {
    // At 60 Hz a frame lasts 16.67 ms and 60 ms is 3.6 frames, so 4 frames or 66.67 ms are
    // expected. At 75 Hz it is 4.5 frames, and the tie goes up to 5. 59.94 counts as 59, which
    // gives 4000/59. A rate of 0 gives plain 60 ms, and -1 is treated like 60 Hz.
    const struct {
        double hz, ms;
    } cases[] = {{-1, 1000.0 / 15}, {60, 1000.0 / 15},   {75, 1000.0 / 15}, {50, 60},   {100, 60},
                 {200, 60},         {120, 7000.0 / 120}, {0, 60},           {1000, 60}, {59.94, 4000.0 / 59}};
    for (const auto& c : cases)
        EXPECT_NEAR(QELSysMonIntervalForRate(c.hz), c.ms, 1e-9) << c.hz << " Hz";
}

TEST(MonitorIdList, RefusesToGrowPastItsCapacity) {
    // Static lists keep their contents between runs of the test in one process, hence the Clear
    // before filling.
    static QELSysMonIdList list, copy;
    list.Clear();
    for (uint32_t i = 0; i < QELSysMonIdList::kCapacity; ++i)
        ASSERT_EQ(list.Add(i + 1), int32_t(i + 1));
    EXPECT_EQ(list.Add(99999), -1);
    EXPECT_EQ(list.count, QELSysMonIdList::kCapacity);
    // Ids were added from 1 upwards, so id 4095 sits at index 4094. Find answers an index, or -1
    // for an id that is not there.
    EXPECT_EQ(list.Find(4095), 4094);
    EXPECT_EQ(list.Find(99999), -1);
    copy.CopyFrom(list);
    EXPECT_TRUE(copy.SameAs(list));
    // The slot held 101. The counts still agree here, so SameAs has to compare the ids themselves;
    // after the Clear below, the counts differ.
    copy.ids[100] = 7;
    EXPECT_FALSE(copy.SameAs(list));
    copy.Clear();
    EXPECT_FALSE(copy.SameAs(list));
}

TEST_F(Monitor, WhileDisabledOnlyTheHeartbeatIsSentAndRequestsAreRefused) {
    Listener all(0xFFFFFFFF);
    // The heartbeat is counted in ticks, and 201 of them must hold exactly one. A change to its
    // period or to where its count starts shows up here.
    Tick(201);
    EXPECT_EQ(all.Count(QELSM_EV_HEARTBEAT), 1u);
    EXPECT_EQ(all.Events().size(), 1u);
    EXPECT_EQ(QELSysMonRequest(0x40, 0, 0), 0u);
    EXPECT_EQ(QELSysMonGetPending(), 0u);
    // The answer 0 comes from the monitor being disabled, not from the timeout: with the monitor
    // enabled, the same call answers 1 even while bits are pending.
    EXPECT_EQ(QELSysMonWait(0), 0u);
}

TEST_F(Monitor, EnabledTicksScanAndEverySixtiethAddsItsBit) {
    g_fake.processes = {11};
    Listener ticks(QELSM_EV_TICK | QELSM_EV_PROCESS_ADDED);
    QELSysMonSetEnabled(1);
    EXPECT_EQ(QELSysMonGetEnabled(), 1u);
    Tick();
    ASSERT_EQ(ticks.Values(QELSM_EV_TICK).size(), 1u);
    // The data of a tick event is the set of request bits which that tick took, so the listener's
    // values show what each tick worked on.
    EXPECT_EQ(ticks.Values(QELSM_EV_TICK)[0], QELSM_REQ_EVERY_TICK);
    EXPECT_EQ(ticks.Values(QELSM_EV_PROCESS_ADDED), std::vector<uint32_t>{11});
    // With the tick above this makes 60. The sixtieth-tick bit must be missing from snapshots 0 to
    // 58 and present in snapshot 59.
    Tick(59);
    const std::vector<uint32_t> snapshots = ticks.Values(QELSM_EV_TICK);
    ASSERT_EQ(snapshots.size(), 60u);
    for (size_t i = 0; i < 59; ++i)
        EXPECT_EQ(snapshots[i] & QELSM_REQ_SIXTIETH_TICK, 0u) << i;
    EXPECT_EQ(snapshots[59], QELSM_REQ_EVERY_TICK | QELSM_REQ_SIXTIETH_TICK);
}

TEST_F(Monitor, DisablingClearsOnceAndTheSameModeTwiceDoesNothing) {
    g_fake.processes = {11, 12};
    Listener events(QELSM_EV_PROCESS_ADDED);
    QELSysMonSetEnabled(1);
    Tick();
    QELSysMonSetEnabled(1); // no change: the records stay
    Tick();
    EXPECT_EQ(events.Count(QELSM_EV_PROCESS_ADDED), 2u);
    uint32_t flags = 0;
    EXPECT_EQ(QELSysMonGetProcessInfo(11, &flags), 1u);
    QELSysMonSetEnabled(0);
    // Disabling drops the records at once, without waiting for a tick. The next enabled tick
    // therefore reports both processes again, 2 + 2 = 4 in all.
    EXPECT_EQ(QELSysMonGetProcessInfo(11, &flags), 0u);
    QELSysMonSetEnabled(0);
    QELSysMonSetEnabled(1);
    Tick();
    EXPECT_EQ(events.Count(QELSM_EV_PROCESS_ADDED), 4u); // everything is new again
}

TEST_F(Monitor, ListenerArgumentsAndRemoval) {
    void* handle = nullptr;
    auto callback = [](uint32_t, void*, void*) {};
    // An empty mask, a missing callback and a missing place for the handle are each refused with
    // 0.
    EXPECT_EQ(QELSysMonAddListener(callback, 0, nullptr, &handle), 0u);
    EXPECT_EQ(QELSysMonAddListener(nullptr, 1, nullptr, &handle), 0u);
    EXPECT_EQ(QELSysMonAddListener(callback, 1, nullptr, nullptr), 0u);
    EXPECT_EQ(QELSysMonRemoveListener(nullptr), 0u);

    Listener kept(QELSM_EV_HEARTBEAT);
    int never = 0;
    // The result says only that the handle was not null: an address that was never registered also
    // answers 1. The Listener destructor relies on this tolerance below, because self and victim
    // are removed a second time when they go out of scope.
    EXPECT_EQ(QELSysMonRemoveListener(&never), 1u);
    // One listener removes itself in its first callback, another one removes its neighbour.
    Listener self(QELSM_EV_HEARTBEAT);
    self.hook = [&](uint32_t, uint32_t) { QELSysMonRemoveListener(self.handle()); };
    Listener victim(QELSM_EV_HEARTBEAT);
    Listener remover(QELSM_EV_HEARTBEAT);
    remover.hook = [&](uint32_t, uint32_t) { QELSysMonRemoveListener(victim.handle()); };
    // The list of listeners changes while it is being walked. The first round still reaches self
    // and victim, the next two do not, and neither removal may make kept or remover miss a round.
    for (int i = 0; i < 3; ++i)
        QELSysMonitor::Instance().Notify(QELSM_EV_HEARTBEAT, nullptr);
    EXPECT_EQ(kept.Count(QELSM_EV_HEARTBEAT), 3u);
    EXPECT_EQ(self.Count(QELSM_EV_HEARTBEAT), 1u);
    EXPECT_EQ(victim.Count(QELSM_EV_HEARTBEAT), 1u);
    EXPECT_EQ(remover.Count(QELSM_EV_HEARTBEAT), 3u);
    // Events outside a listener's mask, and event 0, reach nobody.
    QELSysMonitor::Instance().Notify(QELSM_EV_CURSOR_CHANGED, nullptr);
    QELSysMonitor::Instance().Notify(0, nullptr);
    // Counts all events rather than heartbeats, so a stray delivery of either event above would
    // make it more than 3.
    EXPECT_EQ(kept.Events().size(), 3u);
}

TEST_F(Monitor, WaitOnTheMonitorThreadProcessesAtOnce) {
    Listener ticks(QELSM_EV_TICK);
    QELSysMonSetEnabled(1);
    Tick();
    ticks.Clear();
    // The second argument asks to wait. This thread is the one that ticks, so blocking would leave
    // nobody to take the bits; the request is processed inside the call instead. Its event carries
    // only the requested bit, without the every-tick bit.
    EXPECT_EQ(QELSysMonRequest(0x100000, 1, 0), 1u);
    EXPECT_EQ(ticks.Values(QELSM_EV_TICK), std::vector<uint32_t>{0x100000});
    EXPECT_EQ(QELSysMonGetPending(), 0u);
    EXPECT_EQ(QELSysMonRequest(0x300000, 0, 0), 1u);
    EXPECT_EQ(QELSysMonGetPending(), 0x300000u);
    // Clears just the named bits: 0x300000 without 0x100000 leaves 0x200000.
    EXPECT_EQ(QELSysMonClearPending(0x100000), 1u);
    EXPECT_EQ(QELSysMonGetPending(), 0x200000u);
}

TEST_F(Monitor, WaitOnAnotherThreadEndsWhenATickTookThePendingBits) {
    QELSysMonSetEnabled(1);
    Tick();
    QELSysMonRequest(0x100000, 0, 0);
    // A timeout of 0 does not wait at all.
    std::thread([] { EXPECT_EQ(QELSysMonWait(0), 1u); }).join();
    // The bits are still there, so the 1 answered by the wait above does not mean that the request
    // was served.
    EXPECT_EQ(QELSysMonGetPending(), 0x100000u);

    std::atomic<bool> done{false};
    std::thread waiter([&] {
        EXPECT_EQ(QELSysMonWait(0xFFFFFFFF), 1u);
        done = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Ticks until the waiter reports back, not just once, because the first tick may take the bits
    // before the waiter has begun to wait.
    while (!done && std::chrono::steady_clock::now() < deadline) {
        Tick();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    waiter.join();
    EXPECT_TRUE(done);
    EXPECT_EQ(QELSysMonGetPending(), 0u);
}

TEST_F(Monitor, RealTimerTicksOnTheLoadingThreadsLoopAndServesRequestsFromOtherThreads) {
    Listener ticks(QELSM_EV_TICK);
    QELSysMonSetEnabled(1);
    // All the asked bits must be in one tick's value; bits spread over several ticks do not count.
    auto saw = [&](uint32_t bits) {
        for (uint32_t v : ticks.Values(QELSM_EV_TICK))
            if ((v & bits) == bits) return true;
        return false;
    };
    ASSERT_TRUE(
        qelp::RunLoop::main().runUntil([&] { return saw(QELSM_REQ_EVERY_TICK); }, std::chrono::seconds(20)));
    std::atomic<bool> done{false};
    std::thread requester([&] {
        QELSysMonRequest(0x400000, 1, 0xFFFFFFFF);
        done = true;
    });
    // The loop has to run before the join. The requester blocks until a tick takes its bits, and
    // that tick runs on this thread's loop, so joining first would leave both threads waiting.
    EXPECT_TRUE(qelp::RunLoop::main().runUntil([&] { return done.load(); }, std::chrono::seconds(20)));
    requester.join();
    // The requested bit arrives together with the every-tick bit, which shows that an ordinary
    // timer tick served it.
    EXPECT_TRUE(saw(0x400000 | QELSM_REQ_EVERY_TICK));
}

TEST_F(Monitor, ScanReportsWindowsAndProcessesThatComeAndGo) {
    g_fake.processes = {10, 20, 30};
    g_fake.front = 20;
    g_fake.windows = {5, 6, 7, 8};
    g_fake.onScreen = {7, 5, 6}; // 8 exists off screen
    Listener events(0xFFFF);
    QELSysMonSetEnabled(1);
    Tick();
    EXPECT_EQ(events.Values(QELSM_EV_PROCESS_ADDED), (std::vector<uint32_t>{10, 20, 30}));
    EXPECT_EQ(events.Values(QELSM_EV_WINDOW_ADDED), (std::vector<uint32_t>{7, 5, 6}));
    // The bit 0x100 is the caller's own and must survive: the call changes only its own bits, here
    // adding 0x21. Order 0 is the front window.
    uint32_t flags = 0x100;
    int32_t order = 9;
    EXPECT_EQ(QELSysMonGetWindowInfo(7, &flags, &order), 1u);
    EXPECT_EQ(flags, 0x121u);
    EXPECT_EQ(order, 0);
    // Window 8 has never been on screen, so it has no record although the server lists it. The id
    // 0 and a call without any output are refused as well.
    EXPECT_EQ(QELSysMonGetWindowInfo(8, &flags, &order), 0u);
    EXPECT_EQ(QELSysMonGetWindowInfo(0, &flags, &order), 0u);
    EXPECT_EQ(QELSysMonGetWindowInfo(7, nullptr, nullptr), 0u);
    flags = 0;
    EXPECT_EQ(QELSysMonGetProcessInfo(20, &flags), 1u);
    EXPECT_EQ(flags, 0x3u);
    // The stale 0x2 must be cleared, since process 10 is not the front one. The flags are updated
    // in both directions, not just added to.
    flags = 0x2;
    EXPECT_EQ(QELSysMonGetProcessInfo(10, &flags), 1u);
    EXPECT_EQ(flags, 0x1u);
    EXPECT_EQ(QELSysMonGetProcessInfo(99, &flags), 0u);
    EXPECT_EQ(QELSysMonGetProcessInfo(0, &flags), 0u);

    // Stacking order, a window leaving the screen and the front process: no events, new state.
    events.Clear();
    // Window 6 leaves the screen but stays in the windows list, so its record is kept: 0x1 is
    // cleared, 0x20 remains and its order becomes -64.
    g_fake.onScreen = {5, 7};
    g_fake.front = 30;
    Tick();
    EXPECT_TRUE(events.Events().empty());
    EXPECT_EQ(QELSysMonGetWindowInfo(5, nullptr, &order), 1u);
    EXPECT_EQ(order, 0);
    flags = 0x1;
    EXPECT_EQ(QELSysMonGetWindowInfo(6, &flags, &order), 1u);
    EXPECT_EQ(flags, 0x20u);
    EXPECT_EQ(order, -64);
    flags = 0;
    QELSysMonGetProcessInfo(20, &flags);
    EXPECT_EQ(flags, 0x1u);
    QELSysMonGetProcessInfo(30, &flags);
    EXPECT_EQ(flags, 0x3u);

    // A window and a process go: their records answer during their events, not after.
    uint32_t answeredDuring = 0;
    // Runs inside the tick, from the listener's callback, so the queries re-enter the monitor
    // while it is reporting. Each answered query adds 1, which makes 2 for the one window and the
    // one process that go.
    events.hook = [&](uint32_t event, uint32_t id) {
        uint32_t f = 0, pf = 0;
        if (event == QELSM_EV_WINDOW_REMOVED) answeredDuring += QELSysMonGetWindowInfo(id, &f, nullptr);
        if (event == QELSM_EV_PROCESS_REMOVED) answeredDuring += QELSysMonGetProcessInfo(id, &pf);
    };
    g_fake.windows = {5, 7, 8};
    g_fake.processes = {10, 30};
    Tick();
    EXPECT_EQ(events.Values(QELSM_EV_WINDOW_REMOVED), std::vector<uint32_t>{6});
    EXPECT_EQ(events.Values(QELSM_EV_PROCESS_REMOVED), std::vector<uint32_t>{20});
    EXPECT_EQ(answeredDuring, 2u);
    EXPECT_EQ(QELSysMonGetWindowInfo(6, &flags, nullptr), 0u);
    EXPECT_EQ(QELSysMonGetProcessInfo(20, &flags), 0u);
    events.hook = nullptr;

    // A window server that cannot answer: every known window goes, once.
    events.Clear();
    // The first failing tick removes windows 5 and 7, and the second finds nothing left to remove.
    // Processes come from another call and stay, so the total is 2 events.
    g_fake.windowsFail = true;
    Tick(2);
    EXPECT_EQ(events.Values(QELSM_EV_WINDOW_REMOVED), (std::vector<uint32_t>{5, 7}));
    EXPECT_EQ(events.Events().size(), 2u);
}

TEST_F(Monitor, ReducedScanReportsEverythingGoneAndTheNullWindowOnce) {
    g_fake.processes = {10, 20};
    g_fake.windows = {5, 6};
    g_fake.onScreen = {6, 5};
    Listener events(0xFFFF);
    QELSysMonSetEnabled(1);
    Tick();
    events.Clear();
    // Going from mode 1 to mode 2 keeps the records, unlike disabling, so the next tick can report
    // each known window and process as removed.
    QELSysMonSetEnabled(2);
    Tick(2);
    // The null window has id 0. The listener also records 0 for an event without data, so this
    // value alone does not tell the two apart.
    EXPECT_EQ(events.Values(QELSM_EV_WINDOW_ADDED), std::vector<uint32_t>{0});
    // The stacking order was 6, 5, so removals are not expected in stacking order, while additions
    // are.
    EXPECT_EQ(events.Values(QELSM_EV_WINDOW_REMOVED), (std::vector<uint32_t>{5, 6}));
    EXPECT_EQ(events.Values(QELSM_EV_PROCESS_REMOVED), (std::vector<uint32_t>{10, 20}));
    EXPECT_EQ(QELSysMonIsNullWindow(0), 1u);
    EXPECT_EQ(QELSysMonIsNullWindow(5), 0u);
    // Back to the full scan: the null window goes, the real ones come back.
    events.Clear();
    QELSysMonSetEnabled(1);
    g_fake.onScreen = {5, 6};
    Tick();
    EXPECT_EQ(events.Values(QELSM_EV_WINDOW_REMOVED), std::vector<uint32_t>{0});
    EXPECT_EQ(events.Values(QELSM_EV_WINDOW_ADDED), (std::vector<uint32_t>{5, 6}));
}

TEST_F(Monitor, CursorChangesAreReportedOnlyWhileWatching) {
    g_fake.seed = 7;
    Listener events(QELSM_EV_CURSOR_CHANGED);
    QELSysMonSetEnabled(1);
    Tick();
    uint32_t seed = 0;
    uint8_t* record = nullptr;
    // The monitor is enabled and has ticked, yet both getters refuse: they depend on the cursor
    // watch, not on the mode.
    EXPECT_EQ(QELSysMonGetCursorSeed(&seed), 0u);
    EXPECT_EQ(QELSysMonGetCursorImage(&record, 0), 0u);
    EXPECT_EQ(events.Count(QELSM_EV_CURSOR_CHANGED), 0u);
    QELSysMonSetCursorWatch(1);
    // The first watched tick reports the seed as a change, and the second sees the same 7 and
    // stays silent.
    Tick(2);
    EXPECT_EQ(events.Count(QELSM_EV_CURSOR_CHANGED), 1u);
    g_fake.seed = 8;
    Tick();
    EXPECT_EQ(events.Count(QELSM_EV_CURSOR_CHANGED), 2u);
    EXPECT_EQ(QELSysMonGetCursorSeed(&seed), 1u);
    EXPECT_EQ(seed, 8u);
    EXPECT_EQ(QELSysMonGetCursorSeed(nullptr), 0u);

    EXPECT_EQ(QELSysMonShowCursor(0), 1u);
    EXPECT_EQ(QELSysMonIsCursorHidden(), 1u);
    // Disabling also ends the hiding, so a hidden cursor does not outlive the monitor's work.
    QELSysMonSetEnabled(0);
    EXPECT_EQ(QELSysMonIsCursorHidden(), 0u);
}

TEST_F(Monitor, CursorPositionAndRectangle) {
    g_fake.image = Cursor(16, 16, 0xFF);
    QELCursorPos16 pos{};
    EXPECT_EQ(QELSysMonGetCursorPos(&pos), 1u);
    EXPECT_EQ(pos.x, 100);
    EXPECT_EQ(pos.y, 100);
    _QEL_RECT r{};
    EXPECT_EQ(QELSysMonGetCursorRect(&r), 1u);
    // The position less the hot spot: 100 - 3 = 97 and 100 - 2 = 98. The sides are 24 although the
    // image is 16 by 16, so they are not simply the image's size.
    EXPECT_EQ(r.left, 97);
    EXPECT_EQ(r.top, 98);
    EXPECT_EQ(r.right, 97 + 24);
    EXPECT_EQ(r.bottom, 98 + 24);
    g_fake.imageOk = false;
    EXPECT_EQ(QELSysMonGetCursorRect(&r), 1u);
    // Without an image the rectangle reaches 64 to each side of the position: 100 - 64 = 36 and
    // 100 + 64 = 164.
    EXPECT_EQ(r.left, 36);
    EXPECT_EQ(r.top, 36);
    EXPECT_EQ(r.right, 164);
    EXPECT_EQ(r.bottom, 164);
    g_fake.locationOk = false;
    r = {1, 2, 3, 4};
    EXPECT_EQ(QELSysMonGetCursorRect(&r), 0u);
    EXPECT_EQ(QELSysMonGetCursorPos(&pos), 0u);
    // A failed call leaves the caller's rectangle untouched.
    EXPECT_EQ(r.left, 1);
    EXPECT_EQ(QELSysMonGetCursorRect(nullptr), 0u);
}

TEST_F(Monitor, CursorImageRecords) {
    // The watch is enough for image records; the monitor itself stays disabled throughout this
    // test.
    QELSysMonSetCursorWatch(1);
    const struct {
        const char* name;
        uint32_t width, height, alpha;
        bool imageOk;
        uint16_t compress;
        bool arrow;
    } cases[] = {
        {"32x32 packed", 32, 32, 0x80, true, 1, false},
        {"32x32 raw", 32, 32, 0xFF, true, 0, false},
        {"no alpha at all: inverted", 24, 20, 0, true, 0, false},
        {"ratio 2 refused", 40, 20, 0xFF, true, 1, true},
        {"wider than 1024 refused", 1025, 1025, 0xFF, true, 0, true},
        {"no cursor to be had", 32, 32, 0xFF, false, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_fake.image = Cursor(c.width, c.height, c.alpha);
        g_fake.imageOk = c.imageOk;
        uint8_t* record = nullptr;
        ASSERT_EQ(QELSysMonGetCursorImage(&record, c.compress), 1u);
        ASSERT_NE(record, nullptr);
        // A refused or missing image does not fail the call. It still answers 1, with a copy of
        // built-in record 1 that the caller frees like any other, and the compress argument makes
        // no difference to it.
        if (c.arrow) {
            EXPECT_EQ(std::memcmp(record, BuiltinCursorRecord(1), BuiltinCursorRecordSize(1)), 0);
            QELSysMonFreeRecord(record);
            continue;
        }
        // Four bytes a pixel, so 32 by 32 gives 4096. The record states this size at offset 32
        // even when packed, the stored size at 36, and the pixels begin at 40.
        const size_t raw = size_t(c.width) * c.height * 4;
        EXPECT_EQ(U16(record), 3);
        EXPECT_EQ(U16(record + 2), 2);
        EXPECT_EQ(U16(record + 12), 1);
        EXPECT_EQ(U16(record + 16), 0);
        EXPECT_EQ(U16(record + 28), kQELImageBGRABottomUp);
        EXPECT_EQ(U16(record + 30), c.compress);
        EXPECT_EQ(U32(record + 32), raw);
        const uint32_t stored = U32(record + 36);
        QELCursorRecordHeader cursorHeader;
        QELImageRecordHeader imageHeader;
        EXPECT_EQ(CheckCursorRecord(record, 40 + stored, &cursorHeader, &imageHeader), QELRecordStatus::ok);
        std::vector<uint8_t> pixels(raw);
        if (c.compress) {
            // For zlib the length is the room in the buffer on entry and the bytes written on
            // return, so it must start at the raw size.
            uLongf length = uLongf(raw);
            ASSERT_EQ(uncompress(pixels.data(), &length, record + 40, stored), Z_OK);
            EXPECT_EQ(length, raw);
        } else {
            ASSERT_EQ(stored, raw);
            std::memcpy(pixels.data(), record + 40, raw);
        }
        // The top row of the cursor is the last row of the record; a cursor without alpha is
        // inverted.
        const uint8_t* topRow = pixels.data() + size_t(c.height - 1) * c.width * 4;
        // The image's first row is compared with the record's last. Without alpha each pixel is
        // inverted unless it is wholly zero: pixel 0 stays 0, while 0x009E3779 becomes 0xFF61C886.
        for (uint32_t x = 0; x < c.width; ++x) {
            const uint32_t p = g_fake.image.argb[x];
            ASSERT_EQ(U32(topRow + x * 4), c.alpha || !p ? p : ~p) << x;
        }
        QELSysMonFreeRecord(record);
    }
    QELSysMonFreeRecord(nullptr);
    EXPECT_EQ(QELSysMonGetCursorImage(nullptr, 0), 0u);
}

TEST_F(Monitor, ClipboardFormatsAndTheirTypes) {
    const struct {
        uint32_t format;
        const char* flavor;
    } table[] = {{1, "text/plain;charset=utf-8"},
                 {2, "text/plain;charset=utf-16"},
                 {3, "text/rtf"},
                 {4, "image/png"},
                 {5, "text/x-moz-url"},
                 {6, "text/uri-list"}};
    for (const auto& t : table) {
        ASSERT_NE(QELSysMonFormatFlavor(t.format), nullptr);
        EXPECT_STREQ(QELSysMonFormatFlavor(t.format), t.flavor);
        EXPECT_EQ(QELSysMonFlavorFormat(t.flavor), t.format);
    }
    EXPECT_EQ(QELSysMonFormatFlavor(0), nullptr);
    EXPECT_EQ(QELSysMonFormatFlavor(7), nullptr);
    EXPECT_EQ(QELSysMonFlavorFormat(nullptr), 0u);
    EXPECT_EQ(QELSysMonFlavorFormat("application/x-unknown"), 0u);
    // The mapping is not one to one: image/bmp is accepted as format 4, whose own flavor is
    // image/png. In this direction 0 means that there is no such format.
    EXPECT_EQ(QELSysMonFlavorFormat("image/bmp"), 4u);
}

// Builds a 12-byte little-endian header (format u16, compression u16, raw size u32, stored size
// u32) followed by the stored bytes. The sizes are passed separately from the bytes so that a test
// can make them disagree. Format 6 with compression 1 begins 06 00 01 00.
std::vector<uint8_t> Record(uint16_t format, uint16_t compression, uint32_t raw,
                            const std::vector<uint8_t>& stored, uint32_t storedField) {
    std::vector<uint8_t> r(12);
    const uint32_t words[] = {uint32_t(format) | uint32_t(compression) << 16, raw, storedField};
    for (int i = 0; i < 12; ++i)
        r[size_t(i)] = uint8_t(words[i / 4] >> (8 * (i % 4)));
    r.insert(r.end(), stored.begin(), stored.end());
    return r;
}

TEST(MonitorRecords, UrlsKeepTheirBytesWithinTheRecordsBounds) {
    const std::string text = "file:///tmp/a%20b\r\nfile:///tmp/a%20b\r\nfile:///tmp/a%20b\r\n";
    const std::vector<uint8_t> url(text.begin(), text.end());
    std::vector<uint8_t> packed(compressBound(uLong(url.size())));
    uLongf packedLength = uLongf(packed.size());
    ASSERT_EQ(compress(packed.data(), &packedLength, url.data(), uLong(url.size())), Z_OK);
    // compressBound gives only an upper limit, so the buffer is cut to the length really written
    // before p is taken from it.
    packed.resize(packedLength);
    const uint32_t n = uint32_t(url.size()), p = uint32_t(packed.size());
    // The URL text is 57 bytes. A stored size of 58 reaches past the value, a raw size of 58 does
    // not match 57 unpacked bytes, and a raw size of 56 is too small for what the packed stream
    // yields. Each such item is left out of the result.
    const struct {
        const char* what;
        std::vector<uint8_t> record;
        bool kept;
    } cases[] = {
        {"raw URL", Record(5, 0, n, url, n), true},
        {"raw file URL", Record(6, 0, n, url, n), true},
        {"packed file URL", Record(6, 1, n, packed, p), true},
        {"stored size past the value", Record(5, 0, n, url, n + 1), false},
        {"raw size past the stored bytes", Record(5, 0, n + 1, url, n), false},
        {"inflates past its raw size", Record(6, 1, n - 1, packed, p), false},
        {"damaged stream", Record(6, 1, n, std::vector<uint8_t>(p, 0x55), p), false},
        {"format without a type", Record(7, 0, n, url, n), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QELVarsImpl<iQELVars> items(0);
        items.Append(new QELVarImpl<iQELVar>(74u, uint32_t(c.record.size()), c.record.data()));
        const std::vector<QELClipboardItem> out = QELSysMonClipboardItems(&items);
        ASSERT_EQ(out.size(), c.kept ? 1u : 0u);
        if (!c.kept) continue;
        EXPECT_EQ(out[0].format, uint32_t(c.record[0]));
        // The bytes must come back exactly, with the %20 and the line ends unchanged, whether or
        // not the record was packed.
        EXPECT_EQ(out[0].data, url);
    }
}

TEST_F(Monitor, WithPasteboardWatchingOffEveryOperationFails) {
    QELVarsImpl<iQELVars> formats(0), out(0), items(0);
    formats.Append(new QELVarImpl<iQELVar>(uint32_t(1)));
    // A well-formed record of format 1 with raw and stored sizes of 2, so the refusal below comes
    // from the watch being off and not from bad data.
    const uint8_t record[] = {1, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 'h', 'i'};
    items.Append(new QELVarImpl<iQELVar>(74u, uint32_t(sizeof record), record));
    EXPECT_EQ(QELSysMonGetPasteboardFormats(&formats), 0u);
    EXPECT_EQ(QELSysMonGetPasteboardData(&formats, &out, 1), 0u);
    EXPECT_EQ(QELSysMonOfferPasteboardFormats(&formats), 0u);
    EXPECT_EQ(QELSysMonPutPasteboardData(1, &items), 0u);
    EXPECT_EQ(QELGetListCount(&out), 0u);
    Listener events(QELSM_EV_PASTEBOARD_CHANGED);
    QELSysMonSetEnabled(1);
    Tick(3);
    EXPECT_EQ(events.Count(QELSM_EV_PASTEBOARD_CHANGED), 0u);
}
