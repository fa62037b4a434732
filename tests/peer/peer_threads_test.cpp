// The session peer across threads: teardown while other threads dispatch through it.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/peer/peer_session.h"

using namespace session_test;
using namespace peer_session;

namespace {

// A gate that one thread opens and others wait on, with a bound.
class Gate {
public:
    void Open() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_cv.notify_all();
    }
    bool Wait() {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, kWait, [this] { return m_open; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_open = false;
};

// A window's request is inside the channel's Send on another thread when the application
// disconnects. The disconnect unsubscribes from the window, which waits for that dispatch to end;
// the dispatching thread meanwhile needs the peer's lock, which the disconnect must not hold.
TEST(PeerThreads, TeardownWaitsForADispatchWithoutHoldingThePeersLock) {
    Session s;
    ASSERT_SESSION(s);
    ASSERT_TRUE(s.Running());
    TestWnd* window = s.sys->AddApp(5, 1)->AddWindow(0x00050001, 1);
    Gate inSend, disconnecting;
    std::atomic<bool> gotSys{false};
    s.channel->onSend = [&] {
        inSend.Open();
        disconnecting.Wait();
        // Give the disconnect time to reach the unsubscription that waits for this thread.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        iQELSys* sys = nullptr;
        if (s.peer->GetSys(&sys, 1) == QEL_OK) {
            gotSys = true;
            sys->Release();
        }
    };
    // The raising thread holds the window: the disconnect's stop of the system lets it go.
    window->AddRef();
    std::thread requester([&] {
        window->RequestOperation(QEL_WND_OPER_IMAGE, nullptr, nullptr);
        window->Release();
    });
    ASSERT_TRUE(inSend.Wait());
    disconnecting.Open();
    EXPECT_EQ(s.peer->Disconnect(0x12, 0, nullptr), QEL_OK);
    requester.join();
    s.channel->onSend = nullptr;
    EXPECT_TRUE(gotSys.load());
    EXPECT_EQ(s.State(), 0u);
}

// The last reference to the peer goes while one of its events runs on another thread: the peer
// lives until that event ends, and is then torn down on that thread.
TEST(PeerThreads, LastReleaseDuringAnEventTearsDownAfterIt) {
    Session s;
    ASSERT_SESSION(s);
    ASSERT_TRUE(s.Running());
    Gate inSend, released;
    s.channel->onSend = [&] {
        inSend.Open();
        released.Wait();
    };
    std::thread requester([&] { s.sys->Raise(QEL_SYS_EVENT_MOUSE, {1}); });
    ASSERT_TRUE(inSend.Wait());
    s.peer->RemoveEvent(&s.events);
    s.peer->Release();
    s.peer = nullptr;
    released.Open();
    requester.join();
    s.channel->onSend = nullptr;
    // The peer's teardown closed the channel and left the system object.
    const auto calls = s.channel->Calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "Close"), calls.end());
    s.channel->Forget();
    s.sys->Raise(QEL_SYS_EVENT_MOUSE, {1});
    EXPECT_TRUE(s.channel->Sent().empty());
}

// Requests from several threads, server events from the receive pool and a disconnect from the
// main thread at the same time: every request before the disconnect is sent whole, none after.
TEST(PeerThreads, RequestsEventsAndDisconnectAtOnce) {
    Session s;
    ASSERT_SESSION(s);
    ASSERT_TRUE(s.Running());
    TestWnd* window = s.sys->AddApp(5, 1)->AddWindow(0x00050001, 1);
    // The disconnect's stop of the system lets the window go; the test keeps it.
    window->AddRef();
    s.channel->Forget();
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&] {
            while (!stop.load()) {
                QELVarsImpl<iQELVars> ids(0);
                window->RequestOperation(QEL_WND_OPER_IMAGE, nullptr, &ids);
            }
        });
    threads.emplace_back([&] {
        const auto route = RouteBytes(QEL_MODULE_WND, 0x00050001, QELCC("wevt"), 0, 0);
        while (!stop.load())
            s.Deliver(QELMSG_SERVER_EVENT, {route});
    });
    // Both kinds of traffic are under way before the disconnect, however busy the machine.
    const auto busy = std::chrono::steady_clock::now() + kWait;
    while ((window->peerEvents.Count(QELCC("wevt")) == 0 || s.channel->Sent().empty()) &&
           std::chrono::steady_clock::now() < busy)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(s.peer->Disconnect(0x2, 0, nullptr), QEL_OK);
    const size_t sentAtDisconnect = s.channel->Sent().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop = true;
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(s.State(), 0u);
    const auto sent = s.channel->Sent();
    // A request that passed the state gate just before the disconnect may still land.
    EXPECT_LE(sent.size(), sentAtDisconnect + 3);
    for (const auto& m : sent) {
        ASSERT_EQ(m.type, uint32_t(QELMSG_OPERATION_REQUEST));
        ASSERT_EQ(m.parts.size(), 1u);
        EXPECT_EQ(RouteOf(m.parts[0]).module, QEL_MODULE_WND);
    }
    EXPECT_GT(window->peerEvents.Count(QELCC("wevt")), 0u);
    window->Release();
}

} // namespace
