// The local windows of window objects on the window layer with a real Qt application: the class
// and its procedure's message table, creation and destruction from other threads, and a window
// made, drawn, moved, hidden and closed by the scripted server through the real peer.

#include <QCoreApplication>
#include <QImage>
#include <QMouseEvent>
#include <QWidget>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <optional>
#include <thread>
#include <zlib.h>

#include "platform/base/notification_center.h"
#include "platform/gui/application.h"
#include "platform/gui/window.h"
#include "sys/objects/cln_app.h"
#include "sys/objects/cln_sys.h"
#include "sys/objects/cln_wnd.h"
#include "sys/objects/cln_wnd_window.h"
#include "sys/util/qel_image_record.h"
#include "sys/winlayer/ns_win_window.h"
#include "sys/winlayer/screen_info.h"
#include "sys/winlayer/threads.h"
#include "sys/winlayer/win_api.h"
#include "tests/sys/objects/objects_support.h"
#include "tests/sys/objects/session_support.h"
#include "tests/sys/winlayer/qt_app.h"

using namespace objects_test;
using winlayer_test::pump;
using winlayer_test::waitFor;

namespace {

// An upper limit in milliseconds for each wait; waitFor returns as soon as its condition holds.
constexpr int kWaitMs = 10000;

// Hears a window's requests: the operation and its rectangles.
class Operations : public QELBundleEventImpl<iQELBundleEvent> {
public:
    // Keeps only the first argument, the operation code, of each request. Other event codes are
    // accepted and ignored.
    QELResult OnEvent(iQELBundle*, uint32_t code, iQELVars* args) override {
        if (code != QEL_BUNDLE_EVENT_DOOPER) return QEL_OK;
        // Window objects are also used from worker threads here, so recording and counting share
        // this lock.
        std::lock_guard<std::mutex> guard(lock);
        ops.push_back(QELGetVarU32(QELGetListVar(args, 0)));
        return QEL_OK;
    }
    size_t Count(uint32_t op) {
        std::lock_guard<std::mutex> guard(lock);
        return size_t(std::count(ops.begin(), ops.end(), op));
    }
    std::mutex lock;
    std::vector<uint32_t> ops;
};

// The notifications of one name, with the sender and the object named in their user info.
struct Heard {
    explicit Heard(const char* name) {
        // The null filter admits different senders: the tests receive the window handle as sender
        // in one case and the window object in another. Registering in the constructor's body
        // means that lock and seen already exist when the first notification arrives.
        token = qelp::NotificationCenter::defaultCenter().addObserver(
            this, name, nullptr, [this](const qelp::Notification& n) {
                const qelp::Value* ptr = n.userInfo.find("qelObjPtr");
                std::lock_guard<std::mutex> guard(lock);
                // A notification without the pointer is stored with 0 and still counts.
                seen.push_back({n.sender, ptr ? uintptr_t(ptr->toInt()) : 0});
            });
    }
    // The observer holds this object's address, so it must go before the object does.
    ~Heard() { qelp::NotificationCenter::defaultCenter().removeObserver(token); }
    size_t Count() {
        std::lock_guard<std::mutex> guard(lock);
        return seen.size();
    }
    std::uint64_t token;
    std::mutex lock;
    std::vector<std::pair<const void*, uintptr_t>> seen;
};

// A window object of an application of a started system, with its local window.
struct LocalWindow {
    // Declared first because the initialiser of app below uses s.sys; members are initialised in
    // the order of their declaration.
    StartedSys s;
    QELClnApp* app = new QELClnApp(s.sys, 5, 1, "app", "exe", 0, 0);
    QELClnWnd* wnd = nullptr;
    Operations ops;
    // The default bounds measure 160 x 120, the size of the full-window image records that the
    // tests queue.
    LocalWindow(uint32_t flags, uint32_t state, _QEL_RECT bounds = {100, 100, 260, 220}) {
        QELWindowInit init;
        init.id = 0x50011;
        init.flags = flags;
        init.state = state;
        init.bounds = bounds;
        init.title = "calc";
        wnd = new QELClnWnd(app, init);
        // Attached before the local window is created, so that requests raised during creation are
        // counted too.
        wnd->AddEvent(&ops, nullptr, 0);
        QELCreateLocalWindow(wnd);
    }
    ~LocalWindow() {
        // A test may have released the window already, in which case wnd is null. The window goes
        // before the application it was made with.
        if (wnd) Release();
        app->Release();
    }
    void Release() {
        wnd->RemoveEvent(&ops);
        wnd->Release();
        // Keeps the destructor from releasing the object a second time.
        wnd = nullptr;
    }
    // Needs a live wnd, so tests that go on after a release take a copy of the handle beforehand.
    HWND hwnd() const { return wnd->LocalWindow(); }
};

TEST(LocalWindow, TheClassIsRegisteredOnceAndTheWindowFindsItsObject) {
    LocalWindow a(0x1, 0x21);
    ASSERT_NE(a.hwnd(), nullptr);
    WNDCLASSEX wc{};
    ASSERT_TRUE(GetClassInfoEx(nullptr, kQELSessionWindowClass, &wc));
    EXPECT_EQ(wc.lpfnWndProc, &QELClnWndClassProc);
    EXPECT_EQ(wc.style, 0u);
    // The window's user data holds the object's address, which is how the shared class procedure
    // finds the object for a message.
    EXPECT_EQ(GetWindowLongPtr(a.hwnd(), GWLP_USERDATA), reinterpret_cast<LONG_PTR>(a.wnd));
    EXPECT_TRUE(waitFor([&] { return IsWindowVisible(a.hwnd()); }, kWaitMs)) << "state 0x21 shows it";

    LocalWindow b(0x1, 0x20); // state bit 0x1 clear: made but not shown
    ASSERT_NE(b.hwnd(), nullptr);
    EXPECT_NE(b.hwnd(), a.hwnd());
    // Time for a wrongly requested show to take effect; checking at once could pass too early.
    pump(100);
    EXPECT_FALSE(IsWindowVisible(b.hwnd()));

    // The 40 ms timer asks for the whole window of the shown one only.
    EXPECT_TRUE(waitFor([&] { return a.ops.Count(QELCC("wogi")) == 1; }, kWaitMs));
    // By now b has been pumped for at least 100 ms, more than two periods of the 40 ms timer, so a
    // request from it would have been seen.
    EXPECT_EQ(b.ops.Count(QELCC("wogi")), 0u);
    QELCreateLocalWindow(a.wnd);
    EXPECT_EQ(GetWindowLongPtr(a.hwnd(), GWLP_USERDATA), reinterpret_cast<LONG_PTR>(a.wnd))
        << "a second creation changes nothing";
}

TEST(LocalWindow, TheProcedureFollowsItsMessageTable) {
    LocalWindow w(0x41, 0x21); // a desktop window
    const HWND hwnd = w.hwnd();
    ASSERT_NE(hwnd, nullptr);
    ASSERT_TRUE(waitFor([&] { return IsWindowVisible(hwnd); }, kWaitMs));

    {
        Heard close("QELCLN_ClnWndShouldClose");
        EXPECT_EQ(SendMessage(hwnd, WM_CLOSE, 0, 0), 0);
        ASSERT_EQ(close.Count(), 1u);
        // The sender is the window handle here, while the user info names the object.
        EXPECT_EQ(close.seen[0].first, hwnd);
        EXPECT_EQ(close.seen[0].second, reinterpret_cast<uintptr_t>(w.wnd));
        // Lets a deferred destruction run, if closing had started one, before the window is
        // checked.
        pump(50);
        EXPECT_TRUE(IsWindow(hwnd) && IsWindowVisible(hwnd)) << "the window stays open";
    }
    for (UINT quiet : {NSW_MARK_REMOTE_UPDATES, NSW_MARK_LOCAL_UPDATES, NSW_TRACK_RATES, NSW_TEST_MODE1})
        EXPECT_EQ(SendMessage(hwnd, quiet, 1, 1), 0) << std::hex << quiet;

    WINDOWPOS pos{hwnd, nullptr, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE};
    // Calling the procedure directly lets its result be compared with the default's. The record is
    // changed in place through the pointer: the two flags set above stay, and SWP_NOZORDER is
    // added.
    EXPECT_EQ(w.wnd->WindowProc(hwnd, WM_WINDOWPOSCHANGING, 0, reinterpret_cast<LPARAM>(&pos)),
              DefWindowProc(hwnd, WM_WINDOWPOSCHANGING, 0, 0));
    EXPECT_EQ(pos.flags, uint32_t(SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER));
    SendMessage(hwnd, WM_WINDOWPOSCHANGING, 0, 0); // no record: passed on unchanged

    {
        Heard changed("QELCLN_ClnWndContextChanged");
        EXPECT_EQ(SendMessage(hwnd, NSW_SCREEN_CHANGED, 0, 0), 0);
        ASSERT_EQ(changed.Count(), 1u) << "posted for a desktop window";
        EXPECT_EQ(changed.seen[0].second, reinterpret_cast<uintptr_t>(w.wnd));
    }

    EXPECT_EQ(SendMessage(hwnd, NSW_RELOAD, 0, 0), 0);
    // Exactly one request follows from the reload.
    EXPECT_EQ(w.ops.Count(QELCC("woiv")), 1u);

    // A colour fills an existing image only.
    EXPECT_EQ(SendMessage(hwnd, NSW_TAKE_COLOR, 0x00336699, 0), 0);
    std::vector<uint8_t> pixels;
    int32_t width = 0, height = 0;
    // No image has been queued yet, so the colour sent above had nothing to fill and there is
    // still no picture to copy.
    EXPECT_FALSE(w.wnd->CopyOffscreen(&pixels, &width, &height));
    // A picture of 4 x 2 pixels at 4 bytes each, which is the 32 bytes after the header.
    ASSERT_TRUE(w.wnd->QueueImageRecord(SolidRecord(0, 4, 2, 4, {1, 2, 3, 255}).data(),
                                        kQELImageRecordHeaderSize + 32));
    EXPECT_EQ(SendMessage(hwnd, NSW_TAKE_COLOR, 0x00336699, 0), 0);
    ASSERT_TRUE(w.wnd->CopyOffscreen(&pixels, &width, &height));
    // The colour 0x00336699 is stored as blue 99, green 66, red 33 and a full alpha.
    EXPECT_EQ((std::vector<uint8_t>(pixels.begin(), pixels.begin() + 4)),
              (std::vector<uint8_t>{0x99, 0x66, 0x33, 255}));
    // The last pixel is checked as well, so a fill that stops early fails.
    EXPECT_EQ((std::vector<uint8_t>(pixels.end() - 4, pixels.end())),
              (std::vector<uint8_t>{0x99, 0x66, 0x33, 255}));

    // Mouse input while the application is inactive only shows the arrow.
    w.s.host.active = false;
    // Both counters are read before the input, so the checks do not depend on what earlier steps
    // added.
    const size_t before = w.s.events.log.Count(QEL_SYS_EVENT_MOUSE);
    const int arrows = w.s.host.arrows;
    SendMessage(hwnd, WM_LBUTTONDOWN, MK_LBUTTON, 0x00050005);
    SendMessage(hwnd, WM_MOUSEMOVE, 0, 0x00060006);
    EXPECT_EQ(w.s.events.log.Count(QEL_SYS_EVENT_MOUSE), before);
    // One arrow for each of the two messages, the button press and the move.
    EXPECT_EQ(w.s.host.arrows, arrows + 2);
    w.s.host.active = true;
    // The same kind of message as before; only the active flag differs, and now it yields one
    // mouse event.
    SendMessage(hwnd, WM_MOUSEMOVE, 0, 0x00070007);
    EXPECT_EQ(w.s.events.log.Count(QEL_SYS_EVENT_MOUSE), before + 1) << "the forced first record";
}

TEST(LocalWindow, ReleasingTheObjectTakesTheWindowDownAndLaterMessagesGoToTheDefault) {
    LocalWindow w(0x1, 0x21);
    const HWND hwnd = w.hwnd();
    ASSERT_NE(hwnd, nullptr);
    // Released on another thread while the main thread runs the window and records queue up.
    std::atomic<bool> done{false};
    // The worker takes over the reference. Clearing w.wnd below keeps the fixture's destructor
    // from releasing it again, and the observer is detached by hand because the fixture's Release
    // is not used.
    QELClnWnd* wnd = w.wnd;
    w.wnd->RemoveEvent(&w.ops);
    w.wnd = nullptr;
    std::thread worker([wnd, &done] {
        const auto record = SolidRecord(0, 160, 120, 2, {9, 8, 7, 255});
        // Twenty full-size pictures are queued with nothing in between, so the release below can
        // meet records that are still waiting.
        for (int i = 0; i < 20; ++i)
            wnd->QueueImageRecord(record.data(), record.size());
        Values rects;
        rects.Bytes(69, Le16({0, 0, 10, 10})).Bytes(69, Le16({5, 5, 50, 50}));
        wnd->Invalidate(rects);
        wnd->Release();
        done = true;
    });
    EXPECT_TRUE(waitFor([&] { return done.load(); }, kWaitMs));
    worker.join();
    // The saved handle is used on purpose, since the object behind it no longer exists at this
    // point.
    EXPECT_EQ(GetWindowLongPtr(hwnd, GWLP_USERDATA), 0) << "cleared before the object went";
    // A timer message that arrives late finds no object in the user data, so the class procedure
    // must give the default's answer instead of using a stale pointer.
    EXPECT_EQ(QELClnWndClassProc(hwnd, WM_TIMER, NSW_IMAGE_TIMER_ID, 0), DefWindowProc(hwnd, WM_TIMER, 0, 0));
    // The window itself may outlast the release for a while, so its end is waited for, not
    // expected at once.
    EXPECT_TRUE(waitFor([&] { return !IsWindow(hwnd); }, kWaitMs));
}

TEST(LocalWindow, AFailedCreationIsLoggedAndTheObjectLivesOnWithoutAWindow) {
    // A factory that returns null makes every creation of this class fail. The registration is
    // global and stays until it is replaced below.
    RegisterWindowClassFactory(kQELSessionWindowClass, [](WNDPROC, const NSRect&) { return nullptr; });
    Logs logs;
    // Declared outside the inner block so that its count spans both the failed window and the
    // ordinary one.
    Heard created("QELCLN_ClnWndDidCreate");
    {
        LocalWindow w(0x41, 0x21);
        EXPECT_EQ(w.hwnd(), nullptr);
        EXPECT_TRUE(logs.Contains("Could not create window."));
        ASSERT_EQ(created.Count(), 1u) << "a desktop window's creation is announced all the same";
        // With no handle to send from, the object itself is the sender.
        EXPECT_EQ(created.seen[0].first, w.wnd);
        EXPECT_EQ(created.seen[0].second, reinterpret_cast<uintptr_t>(w.wnd));
        // Calls the periodic work directly, so the check below does not have to wait for a timer.
        w.wnd->Tick();
        EXPECT_EQ(w.ops.Count(QELCC("wogi")), 0u) << "nothing to show the picture in";
        // Records are still accepted: 160 x 120 pixels at 4 bytes each after the header.
        EXPECT_TRUE(w.wnd->QueueImageRecord(SolidRecord(0, 160, 120, 2, {1, 2, 3, 255}).data(),
                                            kQELImageRecordHeaderSize + 160 * 120 * 4));
    }
    // An empty factory makes creation work again. Without this, the window below and those of
    // later tests would fail too.
    RegisterWindowClassFactory(kQELSessionWindowClass, {});
    LocalWindow ordinary(0x1, 0x21);
    EXPECT_NE(ordinary.hwnd(), nullptr);
    EXPECT_EQ(created.Count(), 1u) << "only desktop windows are announced";
}

TEST(LocalWindow, ADesktopWindowWiderThanItsScreenIsCutToTheScreen) {
    // The first screen is 1024 x 768; the world's second rectangle is where desktop windows centre.
    struct Case {
        const char* name;
        _QEL_RECT bounds;
        bool cut;
    };
    for (const Case& c :
         {Case{"wider", {0, 0, 3000, 300}, true}, Case{"narrower", {0, 0, 400, 300}, false}}) {
        // The parts are built by hand because LocalWindow creates its window in its constructor,
        // while the world record must be filled in before the creation reads it.
        StartedSys s;
        QELClnApp* app = new QELClnApp(s.sys, 5, 1, "app", "exe", 0, 0);
        *s.sys->GetWorldRecord() = {0x2, {0, 0, 1024, 768}, {100, 100, 700, 500}};
        QELWindowInit init;
        init.id = 0x50012;
        init.flags = 0x41;
        init.state = 0x21;
        init.bounds = c.bounds;
        auto* wnd = new QELClnWnd(app, init);
        QELCreateLocalWindow(wnd);
        ASSERT_NE(wnd->LocalWindow(), nullptr) << c.name;
        RECT frame{};
        ASSERT_TRUE(GetWindowRect(wnd->LocalWindow(), &frame));
        if (c.cut) {
            // The small rectangle at the origin only selects the first screen; its work area is
            // filled in by the call below.
            QELScreenInfo screen{0, {0, 0, 10, 10}, {}, 0};
            ASSERT_TRUE(FillScreenInfoForRect(&screen));
            // The requested 3000 pixels are more than the screen has, so the frame is exactly as
            // wide as the work area.
            EXPECT_EQ(frame.right - frame.left, screen.workArea.right - screen.workArea.left) << c.name;
        } else {
            EXPECT_EQ(frame.right - frame.left, 400) << c.name;
            // The world's second rectangle runs from 100 to 700, so its middle is 400. A frame 400
            // wide centred there spans 200 to 600.
            EXPECT_EQ(frame.left + (frame.right - frame.left) / 2, 400)
                << c.name << ": centred on the rectangle";
        }
        wnd->Release();
        app->Release();
    }
}

// Every remote window has its item in the program's Window menu, titled "Connection: ...", for as
// long as its local window lives.
TEST(LocalWindow, EachWindowHasItsItemInTheWindowMenu) {
    qelp::Application* app = qelp::Application::instance();
    ASSERT_NE(app, nullptr);
    // Looks an item up by its widget, because both windows in this test are titled calc. No value
    // means there is no item, which is different from an empty title.
    const auto itemOf = [app](QWidget* widget) -> std::optional<std::string> {
        for (const auto& [window, title] : app->windowsItems())
            if (window == widget) return title;
        return std::nullopt;
    };
    LocalWindow w(0x1, 0x21);
    ASSERT_NE(w.hwnd(), nullptr);
    // The widget is fetched through onMain, the way the tests reach the window layer's own
    // objects.
    QWidget* widget = winlayer::onMain([&] { return NSWindow::fromHandle(w.hwnd())->widget(); });
    ASSERT_NE(widget, nullptr);
    EXPECT_EQ(itemOf(widget), std::optional<std::string>("Connection: calc"));
    LocalWindow other(0x41, 0x21);
    ASSERT_NE(other.hwnd(), nullptr);
    EXPECT_EQ(itemOf(widget), std::optional<std::string>("Connection: calc")) << "each window its own";
    w.Release();
    // The widget may be gone by now; its address is only compared and not followed.
    EXPECT_EQ(itemOf(widget), std::nullopt) << "the item goes with the window";
}

// The enabled state is kept by the window layer: a disabled window's input reaches nobody.
TEST(LocalWindow, ADisabledWindowTakesNoInput) {
    LocalWindow w(0x1, 0x1); // shown, state bit 0x20 clear
    const HWND hwnd = w.hwnd();
    ASSERT_NE(hwnd, nullptr);
    ASSERT_TRUE(waitFor([&] { return IsWindowVisible(hwnd); }, kWaitMs));
    EXPECT_FALSE(IsWindowEnabled(hwnd));
    // An inactive application drops mouse input as well. Making it active leaves the disabled
    // state as the one thing that can stop the clicks.
    w.s.host.active = true;
    QWidget* view = winlayer::onMain([&] { return NSWindow::fromHandle(hwnd)->contentView()->widget(); });
    ASSERT_NE(view, nullptr);
    // Sends a press and a release straight to the view. As Qt reports it, the button is no longer
    // among the held ones when it is released.
    const auto click = [view](int x) {
        for (const QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
            QMouseEvent e(type, QPointF(x, 5), view->mapToGlobal(QPointF(x, 5)), Qt::LeftButton,
                          type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
            QCoreApplication::sendEvent(view, &e);
        }
    };
    const size_t before = w.s.events.log.Count(QEL_SYS_EVENT_MOUSE);
    click(5);
    pump(50);
    EXPECT_EQ(w.s.events.log.Count(QEL_SYS_EVENT_MOUSE), before) << "disabled";

    Values enabled;
    // The second number is the new state. 0x21 adds bit 0x20, which was clear in the window's
    // first state 0x1.
    enabled.U32(0).U32(0x21);
    ASSERT_EQ(w.wnd->ProcessPeerEvent(QELCC("west"), enabled), QEL_OK);
    // The enabled state is checked only after both the event and this action have been handled.
    ASSERT_EQ(w.wnd->DoAction(0x10000), QEL_OK);
    EXPECT_TRUE(IsWindowEnabled(hwnd));
    click(6);
    // One click is a press and a release and may raise more than one event, so any increase is
    // enough.
    EXPECT_TRUE(waitFor([&] { return w.s.events.log.Count(QEL_SYS_EVENT_MOUSE) > before; }, kWaitMs));
}

// A window that keeps its frame's state locally miniaturises, goes full screen and comes back
// without asking the server.
TEST(LocalWindow, AFlag20WindowChangesItsOwnFrame) {
    // Flags 0x21 are the ordinary 0x1 with 0x20 added, the bit that keeps the frame's state local.
    LocalWindow w(0x21, 0x21);
    const HWND hwnd = w.hwnd();
    ASSERT_NE(hwnd, nullptr);
    ASSERT_TRUE(waitFor([&] { return IsWindowVisible(hwnd); }, kWaitMs));
    const auto fullScreen = [hwnd] {
        return winlayer::onMain([hwnd] { return NSWindow::fromHandle(hwnd)->isFullScreen(); });
    };
    ASSERT_EQ(w.wnd->Minimize(), QEL_OK);
    // The window's state may change only while the event loop runs, so each step is waited for
    // before the next call. Otherwise Restore could act on a window that is not miniaturised yet.
    EXPECT_TRUE(waitFor([&] { return IsIconic(hwnd) != 0; }, kWaitMs)) << "miniaturised";
    ASSERT_EQ(w.wnd->Restore(), QEL_OK);
    EXPECT_TRUE(waitFor([&] { return !IsIconic(hwnd) && IsWindowVisible(hwnd); }, kWaitMs)) << "back";
    ASSERT_EQ(w.wnd->Maximize(), QEL_OK);
    EXPECT_TRUE(waitFor(fullScreen, kWaitMs)) << "full screen";
    ASSERT_EQ(w.wnd->Restore(), QEL_OK);
    EXPECT_TRUE(waitFor([&] { return !fullScreen(); }, kWaitMs)) << "out of full screen";
    // The counts cover the whole test, so none of the four calls above may have produced one of
    // these requests.
    for (uint32_t op : {QELCC("womi"), QELCC("woma"), QELCC("wore")})
        EXPECT_EQ(w.ops.Count(op), 0u) << "the server is not asked";
}

// A colour taken by the window is painted before the message returns.
TEST(LocalWindow, ATakenColourIsPaintedAtOnce) {
    LocalWindow w(0x1, 0x21);
    const HWND hwnd = w.hwnd();
    ASSERT_NE(hwnd, nullptr);
    ASSERT_TRUE(waitFor([&] { return IsWindowVisible(hwnd); }, kWaitMs));
    ASSERT_TRUE(w.wnd->QueueImageRecord(SolidRecord(0, 160, 120, 2, {1, 2, 3, 255}).data(),
                                        kQELImageRecordHeaderSize + 160 * 120 * 4));
    // Turns the queued record into the window's picture now. A colour fills only an existing
    // picture, so without this step there could be nothing to paint.
    w.wnd->DrainQueues();
    // Lets paints that are already pending finish before the filter starts counting.
    pump(50);
    struct Paints : QObject {
        int count = 0;
        bool eventFilter(QObject*, QEvent* e) override {
            if (e->type() == QEvent::Paint) ++count;
            // False passes the event on, so the view still paints itself while being counted.
            return false;
        }
    } paints;
    QWidget* view = NSWindow::fromHandle(hwnd)->contentView()->widget();
    view->installEventFilter(&paints);
    EXPECT_EQ(SendMessage(hwnd, NSW_TAKE_COLOR, 0x00336699, 0), 0);
    // No event loop runs between the message and this check, so a paint that was merely scheduled
    // would not be counted.
    EXPECT_GE(paints.count, 1) << "painted inside the message";
    view->removeEventFilter(&paints);
}

// The plug-in's window of a session: what the server's events and replies make of it on screen.
struct PluginSession : Session {
    // The server's next message of the type while the main thread keeps running the windows.
    bool NextOfTypePumping(uint32_t type, Received* out) {
        // Each poll waits at most 5 ms for a message, so the windows keep running in between.
        // Messages of other types are taken off the queue and dropped, and out holds the last one
        // read.
        return waitFor([&] { return server.Next(out, std::chrono::milliseconds(5)) && out->type == type; },
                       kWaitMs);
    }
    static qelp::Window* Titled(const std::string& title) {
        // Searches by title on every call and returns null when no window has it, so callers can
        // poll for a window's arrival or its end.
        for (qelp::Window* w : qelp::Window::windows())
            if (w->title() == title) return w;
        return nullptr;
    }
};

TEST(LocalWindowSession, TheServerMakesDrawsMovesHidesAndClosesTheWindow) {
    PluginSession s;
    ASSERT_TRUE(s.Open()) << s.error;
    constexpr uint32_t kWindowId = 0x00050007;
    // Left, top, right and bottom: a window of 6 x 4 pixels, small enough to check single pixels
    // of it.
    const std::vector<uint8_t> bounds = Le16({0, 0, 6, 4});
    std::string failure;
    ASSERT_TRUE(s.server.Run({NewAppStep(5), NewWindowStep(5, kWindowId, "calc", 0x1, bounds)}, &failure))
        << failure;
    qelp::Window* window = nullptr;
    ASSERT_TRUE(waitFor([&] { return (window = PluginSession::Titled("Remote Desktop: calc")) != nullptr; },
                        kWaitMs));
    EXPECT_TRUE(waitFor([&] { return window->isVisible(); }, kWaitMs));

    // The window's timer asks for the whole window.
    Received request;
    ASSERT_TRUE(s.NextOfTypePumping(QELMSG_OPERATION_REQUEST, &request));
    // Its id goes back in the reply below, which ties the pictures to this request.
    _HQEL_ROUTE route;
    ASSERT_TRUE(request.Route(&route));
    EXPECT_EQ(route.bundleId, kWindowId);
    EXPECT_EQ(route.operation, QEL_WND_OPER_IMAGE);
    ASSERT_EQ(request.parts.size(), 2u);
    // The second part holds the rectangle asked for, here the complete bounds the server gave.
    EXPECT_EQ(request.parts[1].bytes, bounds);

    // Blue top rows in a top-down format, green bottom rows in a bottom-up one: the window shows
    // blue above green.
    ASSERT_TRUE(
        s.server.Run({Step::Send(QELMSG_OPERATION_REPLY,
                                 {Part::Route(QEL_MODULE_WND, kWindowId, route.id, QEL_WND_OPER_IMAGE, 0),
                                  Bytes(71, SolidRecord(0, 6, 2, 2, {255, 0, 0, 255})),
                                  Bytes(71, SolidRecord(2, 6, 2, 1, {0, 255, 0, 255}))})},
                     &failure))
        << failure;
    // The size is tested first, so the pixel reads stay inside the image. The two pictures are 6 x
    // 2 each: the point (1, 0) lies in the upper one and (4, 3) in the lower one.
    const auto shown = [&] {
        const QImage image = window->contentView()->widget()->grab().toImage();
        return image.width() >= 6 && image.height() >= 4 && image.pixelColor(1, 0) == QColor(0, 0, 255) &&
               image.pixelColor(4, 3) == QColor(0, 255, 0);
    };
    EXPECT_TRUE(waitFor(shown, kWaitMs)) << "the decoded picture upright in the window";

    ASSERT_TRUE(
        s.server.Run({Step::Send(QELMSG_SERVER_EVENT, {Event(QEL_MODULE_WND, kWindowId, QELCC("webo")),
                                                       Bytes(69, Le16({10, 20, 110, 70})), Part::U32(0x3)})},
                     &failure));
    EXPECT_TRUE(waitFor(
        [&] {
            // The new bounds run from 10 to 110 and from 20 to 70, which makes 100 x 50.
            const qelp::Rect r = window->contentRect();
            return r.width == 100 && r.height == 50;
        },
        kWaitMs))
        << "sized as the server said";

    // State 0x20 has bit 0x1 clear, the bit that shows a window.
    ASSERT_TRUE(
        s.server.Run({Step::Send(QELMSG_SERVER_EVENT, {Event(QEL_MODULE_WND, kWindowId, QELCC("west")),
                                                       Part::U32(0), Part::U32(0x20)})},
                     &failure));
    EXPECT_TRUE(waitFor([&] { return !window->isVisible(); }, kWaitMs)) << "hidden by the state";

    ASSERT_TRUE(s.server.Run(
        {Step::Send(QELMSG_SERVER_EVENT, {Event(QEL_MODULE_WND, kWindowId, QEL_WND_EVENT_CLOSED)})},
        &failure));
    // The window is looked up again by title, because the saved pointer may no longer be valid
    // once the object is closed.
    EXPECT_TRUE(waitFor([&] { return PluginSession::Titled("Remote Desktop: calc") == nullptr; }, kWaitMs))
        << "the window goes with its object";
}

} // namespace
