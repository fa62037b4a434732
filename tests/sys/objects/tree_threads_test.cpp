// The object tree across threads: a window that outlives its application, an application that
// outlives its system object, while the main thread's timer tick and messages still call them;
// and the waits for the main thread that a lock must not be held across.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/iqel_app.h"
#include "framework/iqel_sys.h"
#include "sys/objects/cln_app.h"
#include "sys/objects/cln_desk.h"
#include "sys/objects/cln_sys.h"
#include "sys/objects/sys_codes.h"
#include "sys/objects/cln_wnd.h"
#include "tests/sys/objects/objects_support.h"

using objects_test::Values;

namespace {

// Makes real window objects, without local windows.
class WindowHost : public objects_test::TestHost {
public:
    iQELWnd* CreateWindowObject(QELClnApp* app, const QELWindowInit& init) override {
        return new QELClnWnd(app, init);
    }
    void CreateLocalWindow(iQELWnd*) override {}
};

Values AppValues(uint32_t id) {
    Values v;
    v.U32(id).U32(100 + id).Text("app").Text("exe").U32(0x10).U32(0x80000001);
    return v;
}

Values WindowValues(uint32_t id) {
    Values v;
    v.U32(id)
        .U32(0)
        .Text("title")
        .U32(0x4)
        .U32(0x1)
        .Bytes(69, objects_test::Le16({1, 2, 3, 40}))
        .U32(1)
        .U32(0)
        .U32(3);
    return v;
}

// A started system object with application 5 and its window 0x50001: the application (not held)
// and the window (held, for the caller to release) are found by id.
void StartWithAWindow(QELClnSys* sys, iQELBundle** app, iQELBundle** wnd) {
    ASSERT_EQ(sys->Start(nullptr), QEL_OK);
    ASSERT_EQ(sys->ProcessPeerEvent(QEL_SYS_EVENT_NEW_APP, AppValues(5)), QEL_OK);
    {
        QELVarImpl<iQELVar> id(uint32_t(5));
        ASSERT_EQ(sys->FindChild(app, QEL_BUNDLE_PARAM_ID, &id, 0, 0), QEL_OK);
    }
    ASSERT_NE(*app, nullptr);
    ASSERT_EQ((*app)->ProcessPeerEvent(QEL_APP_EVENT_NEW_WINDOW, WindowValues(0x50001)), QEL_OK);
    {
        QELVarImpl<iQELVar> id(uint32_t(0x50001));
        ASSERT_EQ((*app)->FindChild(wnd, QEL_BUNDLE_PARAM_ID, &id, 0, 1), QEL_OK);
    }
    ASSERT_NE(*wnd, nullptr);
}

// The same with desktop 9 first: the desktop and the application are not held, the window is.
void StartWithADesktopAndAWindow(QELClnSys* sys, iQELBundle** desk, iQELBundle** app, iQELBundle** wnd) {
    ASSERT_EQ(sys->Start(nullptr), QEL_OK);
    sys->ProcessPeerEvent(kSysNewDesk, Values().U32(9).Text("desk").U32(0).U32(0));
    sys->ProcessPeerEvent(QEL_SYS_EVENT_NEW_APP, AppValues(5));
    QELVarImpl<iQELVar> deskId(uint32_t(9)), appId(uint32_t(5)), wndId(uint32_t(0x50001));
    ASSERT_EQ(sys->FindChild(desk, QEL_BUNDLE_PARAM_ID, &deskId, 0, 0), QEL_OK);
    ASSERT_EQ(sys->FindChild(app, QEL_BUNDLE_PARAM_ID, &appId, 0, 0), QEL_OK);
    ASSERT_EQ((*app)->ProcessPeerEvent(QEL_APP_EVENT_NEW_WINDOW, WindowValues(0x50001)), QEL_OK);
    ASSERT_EQ((*app)->FindChild(wnd, QEL_BUNDLE_PARAM_ID, &wndId, 0, 1), QEL_OK);
}

// What the main thread does with a window during a timer tick and its messages.
void UseOnMain(QELClnWnd* wnd) {
    wnd->ShouldBeVisible();
    wnd->Tick();
    wnd->Layout();
    wnd->KeyMessage(0x100, 0x41, 0);
    wnd->MouseMessage(0x200, 0, 0);
    wnd->ScheduleRefresh(false, 250);
}

// The window is held by another owner (its window procedure, the workspace) when the server
// closes its application or the session restarts; what the window reaches then is gone or held,
// never freed.
TEST(Lifetimes, AWindowOutlivesItsApplicationAndItsSystem) {
    struct Case {
        const char* what;
        bool sysGoes; // the system object is freed too, while the application is held
        std::function<void(QELClnSys*, iQELBundle* app)> end;
    };
    const Case cases[] = {
        {"the server closes the application", false,
         [](QELClnSys*, iQELBundle* app) { app->ProcessPeerEvent(QEL_APP_EVENT_CLOSED, nullptr); }},
        {"the session restarts", false, [](QELClnSys* sys, iQELBundle*) { sys->Stop(); }},
        {"the system object goes while the application is held", true,
         [](QELClnSys* sys, iQELBundle* app) {
             app->AddRef();
             sys->Stop();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WindowHost host;
        auto* sys = new QELClnSys();
        iQELBundle *app = nullptr, *found = nullptr;
        ASSERT_NO_FATAL_FAILURE(StartWithAWindow(sys, &app, &found));
        auto* wnd = static_cast<QELClnWnd*>(static_cast<iQELWnd*>(found));
        UseOnMain(wnd);
        EXPECT_TRUE(wnd->App());

        c.end(sys, app);
        if (c.sysGoes) {
            sys->Release();
            sys = nullptr;
            EXPECT_FALSE(static_cast<QELClnApp*>(static_cast<iQELApp*>(app))->GetSys());
            EXPECT_FALSE(wnd->Sys());
        } else {
            EXPECT_FALSE(wnd->App()) << "the application is gone";
        }
        UseOnMain(wnd);
        if (c.sysGoes) app->Release();
        EXPECT_FALSE(wnd->App());
        UseOnMain(wnd);
        wnd->Release();
        if (sys) sys->Release();
    }
}

// A window's title, bounds and state are read on several threads at once (the main thread's
// layout, the session's thread, the window layer): the reads share the window's values, and a
// read of a value that has not changed writes nothing.
TEST(EventThreads, AWindowsParametersAreReadOnSeveralThreadsAtOnce) {
    WindowHost host;
    auto* sys = new QELClnSys();
    iQELBundle *app = nullptr, *wnd = nullptr;
    ASSERT_NO_FATAL_FAILURE(StartWithAWindow(sys, &app, &wnd));
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t)
        readers.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                const auto* title =
                    static_cast<const char*>(QELGetVarData(QELGetBundleParam(wnd, kWndParamTitle)));
                if (!title || std::string(title) != "title") ++wrong;
                iQELVar* bounds = QELGetBundleParam(wnd, kWndParamBounds);
                uint32_t size = 0;
                if (!bounds || bounds->GetSize(&size) != QEL_OK || size != 8) ++wrong;
                (void)QELGetVarU32(QELGetBundleParam(wnd, kWndParamState));
            }
        });
    for (std::thread& reader : readers)
        reader.join();
    EXPECT_EQ(wrong.load(), 0);
    wnd->Release();
    sys->Stop();
    sys->Release();
}

// The host's screen question waits for the main thread (the window layer's screens live there),
// and the main thread's timer tick asks the system object for its flags meanwhile: the world
// update lets the state lock go while the host answers.
TEST(Locks, TheWorldUpdateAsksTheScreensWithoutTheStateLock) {
    struct WaitingHost : objects_test::TestHost {
        std::mutex mutex;
        std::condition_variable changed;
        bool asking = false, mainAnswered = false, timedOut = false;
        bool FillScreenInfoForRect(QELScreenInfo* info) override {
            std::unique_lock<std::mutex> lock(mutex);
            asking = true;
            changed.notify_all();
            if (!changed.wait_for(lock, std::chrono::seconds(20), [this] { return mainAnswered; }))
                timedOut = true;
            lock.unlock();
            return TestHost::FillScreenInfoForRect(info);
        }
    };
    struct Case {
        const char* what;
        uint32_t flags;
    };
    const Case cases[] = {{"the world from its screen", 0x400}, {"the world from the first monitor", 0x800}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WaitingHost host;
        host.screens = {{0, 0, 1000, 800}};
        auto* sys = new QELClnSys();
        ASSERT_EQ(sys->Start(nullptr), QEL_OK);
        sys->ProcessPeerEvent(kSysMonitors, Values().Bytes(72, objects_test::Monitor(400, 300, 0, 72)));
        std::thread update([&] {
            _HQEL_WORLD world{c.flags, {700, 600, 700, 600}, {}};
            sys->SetWorld(&world);
        });
        {
            std::unique_lock<std::mutex> lock(host.mutex);
            ASSERT_TRUE(host.changed.wait_for(lock, std::chrono::seconds(20), [&] { return host.asking; }));
        }
        // The main thread's tick.
        uint32_t flags = 0;
        sys->GetFlags(&flags);
        {
            std::lock_guard<std::mutex> lock(host.mutex);
            host.mainAnswered = true;
        }
        host.changed.notify_all();
        update.join();
        EXPECT_FALSE(host.timedOut) << "the main thread waited for the state lock";
        _HQEL_WORLD w{};
        sys->GetWorld(&w);
        EXPECT_EQ(w.flags & c.flags, 0u) << "the update ran to its end";
        EXPECT_NE(w.rect.right, w.rect.left);
        sys->Release();
    }
}

// A window's destruction takes it off its desktop, whose 'dedw' runs with a reference of its own;
// a subscriber that closes the desktop there (as the server's close does from the other thread)
// leaves that reference the last. The desktop goes once its handler's call has ended, not inside
// it, where its destruction would wait for that very call.
TEST(Locks, ADesktopClosedWhileItsWindowLeavesGoesAfterTheWindowsEvent) {
    WindowHost host;
    auto* sys = new QELClnSys();
    iQELBundle *desk = nullptr, *app = nullptr, *wnd = nullptr;
    ASSERT_NO_FATAL_FAILURE(StartWithADesktopAndAWindow(sys, &desk, &app, &wnd));
    app->ProcessPeerEvent(QEL_APP_EVENT_CLOSED, nullptr);

    struct Closer : QELBundleEventImpl<iQELBundleEvent> {
        QELResult OnEvent(iQELBundle* sender, uint32_t code, iQELVars*) override {
            if (code == kDeskWindowDetached && !closed.exchange(true))
                sender->ProcessPeerEvent(kDeskClosed, nullptr);
            if (code == QEL_BUNDLE_EVENT_DESTROY) destroyed = true;
            return QEL_OK;
        }
        std::atomic<bool> closed{false};
        std::atomic<bool> destroyed{false};
    } closer;
    desk->AddEvent(&closer, nullptr, 0);

    std::atomic<bool> done{false};
    std::thread releasing([&] {
        wnd->Release();
        done = true;
    });
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done.load() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!done.load()) {
        releasing.detach();
        FAIL() << "the desktop's destruction waited for the call it ran in";
    }
    releasing.join();
    EXPECT_TRUE(closer.closed.load());
    EXPECT_TRUE(closer.destroyed.load()) << "the desktop went with its last reference";
    iQELList* desks = nullptr;
    ASSERT_EQ(sys->GetList(&desks, QEL_SYS_LIST_DESKS), QEL_OK);
    {
        QELRefGuard guard(desks);
        EXPECT_EQ(QELGetListCount(desks), 0u);
    }
    sys->Release();
}

// A desktop destroyed on one thread while a window attached to it dies on another, its last
// reference dropped there (the window of an application that has just closed, held by the
// main thread alone): the desktop's unsubscribing and the window's leaving the desktop do not
// wait for each other.
TEST(Locks, ADesktopAndItsWindowGoOnTwoThreadsAtOnce) {
    constexpr int kRounds = 200;
    for (int round = 0; round < kRounds; ++round) {
        WindowHost host;
        auto* sys = new QELClnSys();
        iQELBundle *desk = nullptr, *app = nullptr, *wnd = nullptr;
        ASSERT_NO_FATAL_FAILURE(StartWithADesktopAndAWindow(sys, &desk, &app, &wnd));
        ASSERT_NE(desk, nullptr);
        ASSERT_NE(wnd, nullptr);
        // The application closes; its window lives on through the reference taken above.
        app->ProcessPeerEvent(QEL_APP_EVENT_CLOSED, nullptr);

        std::atomic<int> ready{0};
        std::atomic<int> done{0};
        auto go = [&] {
            ++ready;
            while (ready.load() < 2)
                std::this_thread::yield();
        };
        std::thread closing([&] {
            go();
            desk->ProcessPeerEvent(kDeskClosed, nullptr);
            ++done;
        });
        std::thread releasing([&] {
            go();
            wnd->Release();
            ++done;
        });
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (done.load() < 2 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (done.load() < 2) {
            closing.detach();
            releasing.detach();
            FAIL() << "the desktop and its window waited for each other in round " << round;
        }
        closing.join();
        releasing.join();
        sys->Release();
    }
}

} // namespace
