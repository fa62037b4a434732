// Windows, messages and the default window procedure on Qt's offscreen platform, watched by a
// recording window procedure.

#include <QApplication>
#include <QScrollArea>
#include <QScrollBar>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <QEventLoop>
#include <QWidget>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "platform/base/dispatch.h"
#include "platform/base/notification_center.h"
#include "platform/gui/cursor.h"
#include "sys/winlayer/ns_win_window.h"
#include "sys/winlayer/threads.h"
#include "sys/winlayer/win_api.h"
#include "tests/sys/winlayer/qt_app.h"
#include "tests/sys/winlayer/recorder.h"
#include "tests/sys/winlayer/test_window.h"

using namespace winlayer_test;

namespace {

// Runs each test with the test class registered, an empty recorder and no answer installed.
// Handles put into m_created are hidden and destroyed afterwards, which matters because visible
// windows left over would disturb tests of stacking and activation.
class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        registerTestClass(recordingProc());
        Recorder::instance().clear();
        Recorder::instance().setAnswer(nullptr);
    }
    void TearDown() override {
        // The answer goes first: it may capture locals of a test body that has already ended, and
        // destroying the windows below could still send messages to it.
        Recorder::instance().setAnswer(nullptr);
        for (HWND h : m_created) {
            // The qualified call skips the override that would turn hiding into a WM_SHOWWINDOW
            // message, so the window is hidden whatever its procedure does. A handle the test has
            // already destroyed gives a null pointer here and is passed over.
            if (auto w = NSWindow::fromHandle(h)) w->NSWindow::orderOut();
            DestroyWindow(h);
        }
        // Destroyed windows leave the window list only when the main loop runs, so the loop is run
        // before the next test starts.
        pump(20);
    }
    // Creates a window of the test class and notes it for TearDown. x and y give the lower-left
    // corner, with y counted upwards from the bottom of the primary screen.
    HWND create(int x = 100, int y = 100, int w = 300, int h = 200, const char* title = "Title") {
        HWND hwnd = CreateWindowEx(0, kTestClass, title, 0, x, y, w, h, nullptr, nullptr, nullptr, nullptr);
        m_created.push_back(hwnd);
        return hwnd;
    }
    // Gives null when the handle is not listed or belongs to another window type. The returned
    // pointer owns the window: a test that keeps it also keeps the window alive after
    // DestroyWindow.
    std::shared_ptr<TestWindow> window(HWND h) {
        return std::dynamic_pointer_cast<TestWindow>(NSWindow::fromHandle(h));
    }
    // Bare handles, which keep no window alive, so a test can destroy a window itself and watch it
    // go.
    std::vector<HWND> m_created;
};

Recorder& rec() {
    return Recorder::instance();
}

// Answers 42 to everything and passes nothing on to the default procedure. The number shows which
// procedure was reached.
LRESULT otherProc(HWND, UINT, WPARAM, LPARAM) {
    return 42;
}

// Derives from NSWindow directly and not from NSWinWindow, to stand for a platform window that the
// layer did not make.
struct PlainWindow : NSWindow {
    PlainWindow() : NSWindow() {}
};

// The size codes a window received, oldest first, so that tests can look for one code among
// several reports.
std::vector<WPARAM> sizeParams(HWND h) {
    std::vector<WPARAM> out;
    for (auto& r : rec().of(h, WM_SIZE))
        out.push_back(r.wParam);
    return out;
}

} // namespace

TEST_F(WindowTest, CreationSetsTheTitleThroughTheProcedureAndShowingSendsOnlyShowWindow) {
    HWND h = create(100, 100, 300, 200, "Hello");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(IsWindow(h), 1);
    auto msgs = rec().of(h);
    // Creation sends nothing but the title: no size, move or show message may reach the procedure
    // yet.
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].msg, WM_SETTEXT);
    EXPECT_EQ(msgs[0].text, "Hello");
    EXPECT_EQ(window(h)->title(), "Hello");

    // The rectangle keeps the upward y axis: top is the smaller value, 100, and bottom is 100 +
    // 200 = 300, which is the upper edge on the screen.
    RECT r{};
    ASSERT_EQ(GetWindowRect(h, &r), 1);
    EXPECT_EQ(r.left, 100);
    EXPECT_EQ(r.top, 100);
    EXPECT_EQ(r.right, 400);
    EXPECT_EQ(r.bottom, 300);
    // The lower-left origin: the window's top edge lies 768 - 300 below the top of the screen.
    EXPECT_EQ(window(h)->widget()->geometry(), QRect(100, 468, 300, 200));

    rec().clear();
    EXPECT_EQ(_ShowWindow(h, SW_SHOW), 0); // hidden before the call
    pump(30);
    // The loop has run before the list is compared, so a late size or move report would be caught
    // here.
    EXPECT_EQ(rec().numbers(h), std::vector<UINT>({WM_SHOWWINDOW}));
    EXPECT_EQ(rec().of(h)[0].wParam, 1u);
    EXPECT_EQ(IsWindowVisible(h), 1);
    EXPECT_EQ(_ShowWindow(h, SW_HIDE), 1);
    EXPECT_EQ(IsWindowVisible(h), 0);
}

TEST_F(WindowTest, MovingAndSizingReportTheNewFrame) {
    HWND h = create();
    _ShowWindow(h, SW_SHOW);
    pump(30);
    rec().clear();
    // The zero width and height are ignored because of SWP_NOSIZE; the sizing call below ignores
    // its zero position through SWP_NOMOVE in the same way.
    ASSERT_EQ(SetWindowPos(h, nullptr, 50, 60, 0, 0, SWP_NOSIZE | SWP_NOZORDER), 1);
    pump(30);
    EXPECT_EQ(rec().numbers(h), std::vector<UINT>({WM_WINDOWPOSCHANGING, WM_MOVE}));
    EXPECT_EQ(rec().of(h, WM_MOVE).at(0).lParam, LPARAM(50 | (60 << 16)));

    rec().clear();
    SetWindowPos(h, nullptr, 0, 0, 320, 240, SWP_NOMOVE | SWP_NOZORDER);
    pump(30);
    EXPECT_EQ(rec().numbers(h), std::vector<UINT>({WM_WINDOWPOSCHANGING, WM_SIZE}));
    EXPECT_EQ(rec().of(h, WM_SIZE).at(0).wParam, WPARAM(SIZE_RESTORED));
    EXPECT_EQ(rec().of(h, WM_SIZE).at(0).lParam, LPARAM(320 | (240 << 16)));

    // Negative coordinates keep their two's-complement low 16 bits.
    rec().clear();
    SetWindowPos(h, nullptr, -20, -5, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    pump(30);
    ASSERT_EQ(rec().of(h, WM_MOVE).size(), 1u);
    // -20 is 0xFFEC and -5 is 0xFFFB. A procedure that reads these words must treat them as
    // signed, or the window seems to lie far off to the right.
    EXPECT_EQ(rec().of(h, WM_MOVE)[0].lParam, LPARAM(0xFFEC | (0xFFFBu << 16)));
}

// Calls SetWindowPos with one new frame, (30, 40) sized 100 x 50, and varies the flags, so that
// each case shows which parts of the request the default procedure took up.
TEST_F(WindowTest, DefaultProcedureAppliesWindowPos) {
    HWND h = create(10, 10, 200, 100);
    auto w = window(h);
    struct Case {
        uint32_t flags;
        bool visibleBefore;
        bool visibleAfter;
        RECT frameAfter;
    };
    // With both the show and the hide flag, hiding wins. The last case lacks the two flags that
    // keep position and size, so the frame becomes 30 + 100 = 130 and 40 + 50 = 90, while the
    // window stays hidden because neither visibility flag is set.
    const Case cases[] = {
        {SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER | SWP_SHOWWINDOW, false, true, {10, 10, 210, 110}},
        {SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER | SWP_SHOWWINDOW | SWP_HIDEWINDOW,
         true,
         false,
         {10, 10, 210, 110}},
        {0x657, false, true, {10, 10, 210, 110}}, // how the remote window shows itself
        {0x697, true, false, {10, 10, 210, 110}}, // and hides itself
        {SWP_NOZORDER, false, false, {30, 40, 130, 90}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        // Puts the frame back first, since the case before may have moved the window. Visibility
        // is then set through the base class, without a message to the procedure.
        SetWindowPos(h, nullptr, 10, 10, 200, 100, SWP_NOZORDER);
        if (c.visibleBefore)
            w->NSWindow::orderFront();
        else
            w->NSWindow::orderOut();
        SetWindowPos(h, nullptr, 30, 40, 100, 50, c.flags);
        EXPECT_EQ(IsWindowVisible(h), c.visibleAfter ? 1 : 0);
        RECT r{};
        GetWindowRect(h, &r);
        EXPECT_EQ(r.left, c.frameAfter.left);
        EXPECT_EQ(r.top, c.frameAfter.top);
        EXPECT_EQ(r.right, c.frameAfter.right);
        EXPECT_EQ(r.bottom, c.frameAfter.bottom);
    }
}

// The lParam of WM_WINDOWPOSCHANGING points at the record that is going to be applied, not at a
// copy made for information. x is changed from 5 to 77 before the default procedure reads it; y,
// left alone, arrives as 6.
TEST_F(WindowTest, ProcedureMayChangeWindowPosBeforePassingItOn) {
    HWND h = create(10, 10, 200, 100);
    rec().setAnswer([](HWND hwnd, UINT msg, WPARAM, LPARAM l, LRESULT& result) {
        // Returning false leaves a message to the recorder's usual handling; returning true makes
        // result the answer. The other answers in these tests follow the same rule.
        if (msg != WM_WINDOWPOSCHANGING) return false;
        reinterpret_cast<WINDOWPOS*>(l)->x = 77;
        result = DefWindowProc(hwnd, msg, 0, l);
        return true;
    });
    SetWindowPos(h, nullptr, 5, 6, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    RECT r{};
    GetWindowRect(h, &r);
    EXPECT_EQ(r.left, 77);
    EXPECT_EQ(r.top, 6);
}

TEST_F(WindowTest, BadHandlesAreRejectedWithoutBeingTouched) {
    int notAWindow[16] = {};
    // The handle is a readable address that is no window, so a call that wrote through it would
    // leave a mark in the zeroed array instead of crashing. The calls have to look a handle up
    // before they use it.
    HWND bogus = reinterpret_cast<HWND>(notAWindow);
    // This one call reports success even for a handle that is no window, whereas the other calls
    // on the bogus handle below answer 0.
    EXPECT_EQ(SetWindowPos(bogus, nullptr, 1, 2, 3, 4, 0), 1);
    EXPECT_EQ(IsWindow(bogus), 0);
    EXPECT_EQ(SendMessage(bogus, WM_CLOSE, 0, 0), 0);
    EXPECT_EQ(PostMessage(bogus, WM_CLOSE, 0, 0), 0);
    EXPECT_EQ(SetWindowText(bogus, "x"), 0);
    EXPECT_EQ(_ShowWindow(bogus, SW_SHOW), 0);
    EXPECT_EQ(SetTimer(bogus, 5, 10, nullptr), 0u);
    EXPECT_EQ(KillTimer(bogus, 5), 0);
    EXPECT_EQ(SetWindowLongPtr(bogus, GWLP_USERDATA, 5), 0);
    POINT p{1, 2};
    EXPECT_EQ(ClientToScreen(bogus, &p), 0);
    RECT r{};
    EXPECT_EQ(GetWindowRect(bogus, &r), 0);
    EXPECT_EQ(InvalidateRect(bogus, &r, 0), 0);
    EXPECT_EQ(DefWindowProc(bogus, WM_CLOSE, 0, 0), 0);
    // A null handle counts as enabled.
    EXPECT_EQ(IsWindowEnabled(nullptr), 1);
    EXPECT_EQ(EnableWindow(bogus, 1), 0);
    // Still all zeros: none of the calls above wrote through the bogus handle.
    for (int v : notAWindow)
        EXPECT_EQ(v, 0);

    // An insert-after handle that is no window skips the z-order step.
    HWND h = create();
    // SWP_NOZORDER is left out on purpose, so that the insert-after handle is looked at. Its
    // failure must not stop the rest of the call, which shows the window.
    SetWindowPos(h, bogus, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE | SWP_SHOWWINDOW);
    EXPECT_EQ(IsWindowVisible(h), 1);

    // The layer keeps a window's enabled state.
    EXPECT_EQ(IsWindowEnabled(h), 1);
    // The result is 1 both for disabling an enabled window and for enabling a disabled one below:
    // it reports that the window was found, not the state it had before.
    EXPECT_EQ(EnableWindow(h, 0), 1);
    EXPECT_EQ(IsWindowEnabled(h), 0);
    EXPECT_EQ(EnableWindow(h, 1), 1);
    EXPECT_EQ(IsWindowEnabled(h), 1);
}

TEST_F(WindowTest, MinimisingAndFullScreenSendTheirSizeCodes) {
    HWND h = create();
    auto w = window(h);
    _ShowWindow(h, SW_SHOW);
    pump(30);
    rec().clear();
    w->miniaturize();
    // The state change is reported through the event loop, so the test waits for the message
    // instead of reading the recorder at once.
    ASSERT_TRUE(waitFor([&] { return !sizeParams(h).empty(); }));
    EXPECT_EQ(IsIconic(h), 1);
    EXPECT_EQ(sizeParams(h), std::vector<WPARAM>({SIZE_MINIMIZED}));
    // A miniaturized window reports its normal size, 300 x 200, and not zeros. A procedure must
    // tell the state by the wParam.
    EXPECT_EQ(rec().of(h, WM_SIZE)[0].lParam, LPARAM(300 | (200 << 16)));
    rec().clear();
    w->deminiaturize();
    ASSERT_TRUE(waitFor([&] { return !sizeParams(h).empty(); }));
    EXPECT_EQ(sizeParams(h), std::vector<WPARAM>({SIZE_RESTORED}));

    rec().clear();
    w->toggleFullScreen();
    // Looks for the code anywhere in the list, because ordinary size reports may come before it
    // while the frame is changing.
    ASSERT_TRUE(waitFor([&] {
        auto p = sizeParams(h);
        return std::find(p.begin(), p.end(), WPARAM(NSW_SIZE_ENTER_FULLSCREEN)) != p.end();
    }));
    EXPECT_TRUE(w->isFullScreen());
    // Takes the last report: the full-screen code has to come with the final size, not with one on
    // the way there.
    auto enter = rec().of(h, WM_SIZE).back();
    EXPECT_EQ(enter.wParam, WPARAM(NSW_SIZE_ENTER_FULLSCREEN));
    EXPECT_EQ(enter.lParam, LPARAM(1024 | (768 << 16))); // the whole primary screen
    rec().clear();
    w->toggleFullScreen();
    ASSERT_TRUE(waitFor([&] {
        auto p = sizeParams(h);
        return std::find(p.begin(), p.end(), WPARAM(NSW_SIZE_EXIT_FULLSCREEN)) != p.end();
    }));
    EXPECT_FALSE(w->isFullScreen());
    // Leaving full screen may send size and move reports but nothing else, so no show, activation
    // or focus message.
    for (auto& r : rec().of(h))
        EXPECT_TRUE(r.msg == WM_SIZE || r.msg == WM_MOVE) << r.msg;
}

TEST_F(WindowTest, ZoomReportsTheStandardFrameAndMaximiseOrdersFront) {
    HWND h = create();
    EXPECT_EQ(_ShowWindow(h, SW_SHOWMAXIMIZED), 0);
    ASSERT_TRUE(waitFor([&] { return !rec().of(h, WM_SIZE).empty(); }));
    auto first = rec().of(h, WM_SIZE).front();
    EXPECT_EQ(first.wParam, WPARAM(SIZE_MAXIMIZED));
    EXPECT_EQ(first.lParam, LPARAM(1024 | (768 << 16)));
    // Entry 0 is the WM_SETTEXT of the creation, which was not cleared. Entry 1 being the show
    // message means that it comes before the size report.
    EXPECT_EQ(rec().numbers(h)[1], UINT(WM_SHOWWINDOW));
    ASSERT_TRUE(waitFor([&] { return window(h)->isZoomed(); }));
    pump(30);
    rec().clear();
    // Already zoomed: command 3 only orders front; command 9 does not unzoom.
    _ShowWindow(h, SW_SHOWMAXIMIZED);
    _ShowWindow(h, SW_RESTORE);
    pump(30);
    EXPECT_TRUE(rec().of(h, WM_SIZE).empty());
    EXPECT_TRUE(window(h)->isZoomed());

    // Without a delegate the standard frame is the zero rectangle.
    Recorder::instance().clear();
    auto plain = NSWinWindow::windowWithWndProc(recordingProc());
    // The size message is sent inside zoom() itself: the recorder is read straight afterwards
    // without running the loop.
    plain->zoom();
    auto sizes = rec().of(plain->handle(), WM_SIZE);
    ASSERT_EQ(sizes.size(), 1u);
    EXPECT_EQ(sizes[0].lParam, 0);
    // This window is not in m_created, so TearDown would not hide it.
    plain->NSWindow::orderOut();
}

// Shows how the result of WM_CLOSE decides. 0, the default procedure's answer, destroys the handle
// but leaves the window on the screen; 1 lets the platform close the window, while its handle
// stays valid.
TEST_F(WindowTest, ClosingAsksTheProcedure) {
    HWND h = create();
    // This reference keeps the object alive after its handle has been destroyed; the last check on
    // h depends on it.
    auto w = window(h);
    _ShowWindow(h, SW_SHOW);
    pump(20);
    rec().clear();
    // Passed to the default procedure: the handle is destroyed, the window stays open.
    w->performClose();
    EXPECT_EQ(rec().numbers(h), std::vector<UINT>({WM_CLOSE}));
    EXPECT_EQ(IsWindowVisible(h), 1);
    EXPECT_EQ(IsWindow(h), 1); // until the main loop has run the removal
    pump(20);
    EXPECT_EQ(IsWindow(h), 0);
    EXPECT_EQ(IsWindowVisible(h), 1); // still a usable handle while the object lives

    HWND h2 = create();
    _ShowWindow(h2, SW_SHOW);
    rec().setAnswer([](HWND, UINT msg, WPARAM, LPARAM, LRESULT& r) {
        if (msg != WM_CLOSE) return false;
        r = 1;
        return true;
    });
    // The procedure answered 1 without calling DestroyWindow, so the window is hidden but still
    // listed.
    window(h2)->performClose();
    EXPECT_EQ(IsWindowVisible(h2), 0);
    EXPECT_EQ(IsWindow(h2), 1);
}

TEST_F(WindowTest, DestroyedWindowGoesAwayWhenTheLastReferenceDrops) {
    HWND h = create();
    // A weak reference, because a strong one would keep the window alive and the test could not
    // see it go.
    std::weak_ptr<NSWindow> weak = NSWindow::fromHandle(h);
    ASSERT_EQ(DestroyWindow(h), 1);
    // The address of a local variable stands for a handle that is no window; it is refused like
    // the second DestroyWindow at the end.
    EXPECT_EQ(DestroyWindow(reinterpret_cast<HWND>(&weak)), 0);
    pump(20);
    // The window list held the last strong reference, and it let go when the loop ran.
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(IsWindowVisible(h), 0);
    EXPECT_EQ(DestroyWindow(h), 0);
}

// Calls on the window object are routed through its procedure as messages, and the visible effect
// comes from the default procedure. A procedure that keeps a message to itself therefore prevents
// the effect.
TEST_F(WindowTest, PlatformOperationsBecomeMessages) {
    HWND h = create();
    auto w = window(h);
    rec().clear();
    // A procedure that swallows WM_SHOWWINDOW keeps the window where it was.
    rec().setAnswer([](HWND, UINT msg, WPARAM, LPARAM, LRESULT& r) {
        // The result is set for each message, but it counts only where the next line returns true.
        r = 0;
        return msg == WM_SHOWWINDOW;
    });
    w->orderFront();
    EXPECT_EQ(IsWindowVisible(h), 0);
    rec().setAnswer(nullptr);
    w->makeKeyAndOrderFront();
    EXPECT_EQ(IsWindowVisible(h), 1);
    w->display();
    w->setTitle("T2");
    EXPECT_EQ(w->resignFirstResponder(), true);
    auto msgs = rec().of(h);
    std::vector<UINT> numbers;
    for (auto& m : msgs)
        numbers.push_back(m.msg);
    // The first WM_SHOWWINDOW is the one that was swallowed. makeKeyAndOrderFront gives the next
    // two, activation before showing; then display, setTitle and resignFirstResponder give one
    // message each.
    EXPECT_EQ(numbers, std::vector<UINT>(
                           {WM_SHOWWINDOW, WM_ACTIVATE, WM_SHOWWINDOW, WM_PAINT, WM_SETTEXT, WM_KILLFOCUS}));
    EXPECT_EQ(msgs[1].wParam, WPARAM(WA_ACTIVE));
    // No window takes over the focus, so the handle in the wParam is null.
    EXPECT_EQ(msgs[5].wParam, 0u);
    EXPECT_EQ(w->title(), "T2");

    // makeFirstResponder answers by the procedure's result, whatever the platform did.
    rec().setAnswer([](HWND, UINT msg, WPARAM, LPARAM, LRESULT& r) {
        r = 1;
        return msg == WM_SETFOCUS;
    });
    // A result of 1 for WM_SETFOCUS means that the focus was not taken; the default result 0
    // counts as accepted.
    EXPECT_FALSE(w->makeFirstResponder(nullptr));
    rec().setAnswer(nullptr);
    EXPECT_TRUE(w->makeFirstResponder(nullptr));
}

TEST_F(WindowTest, DefaultProcedureAnswers) {
    HWND h = create();
    struct Case {
        UINT msg;
        WPARAM wParam;
        LPARAM lParam;
        LRESULT expected;
    };
    // Static, so the address passed through an lParam stays valid for the whole table.
    static const char title[] = "Set";
    // The two WM_SETTEXT cases differ only in the address: null gives 0, a text gives 1.
    // WM_WINDOWPOSCHANGING with a null lParam must also return 0 and not follow the pointer.
    const Case cases[] = {
        {WM_TIMER, 5, 0, 0},
        {NSW_WINDOW_DESTROYED, 0, 0, 0},
        {NSW_TEST_MODE1, 1, 0, 0},
        {WM_MOUSEMOVE, 0, 0, 0},
        {0x2A3, 0, 0, 0},
        {WM_KEYDOWN, 0, 0, 0},
        {0x80000001, 0, 0, 0},
        {WM_SETTEXT, 0, 0, 0}, // no text: nothing set
        {WM_SETTEXT, 0, reinterpret_cast<LPARAM>(title), 1},
        {WM_WINDOWPOSCHANGING, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.msg);
        // Called directly, so neither the window's own procedure nor the recorder takes part.
        EXPECT_EQ(DefWindowProc(h, c.msg, c.wParam, c.lParam), c.expected);
    }
    EXPECT_EQ(window(h)->title(), "Set");
    // The title setter reports the success of the default procedure.
    EXPECT_EQ(SetWindowText(h, "New"), 1);
    EXPECT_EQ(window(h)->title(), "New");
}

TEST_F(WindowTest, WindowsWithoutProcedureAndPlainWindowsUseTheDefaultProcedure) {
    auto noProc = NSWinWindow::windowWithWndProc(nullptr);
    EXPECT_EQ(noProc->performMessage(0x1234, 1, 2), 0);
    // Without a procedure the message goes straight to the default one, whose result for a text it
    // has set is 1.
    EXPECT_EQ(noProc->performMessage(WM_SETTEXT, 0, reinterpret_cast<LPARAM>("abc")), 1);
    EXPECT_EQ(noProc->title(), "abc");

    // A platform window that is not of the layer's class: its messages go to the default
    // procedure on the main thread.
    auto plain = winlayer::onMain([] { return NSWindow::make<PlainWindow>(); });
    // The message takes effect although IsWindow does not yet know the handle: delivery does not
    // depend on the registration made below.
    EXPECT_EQ(SendMessage(plain->handle(), WM_SHOWWINDOW, 1, 0), 0);
    EXPECT_TRUE(plain->isVisible());
    EXPECT_EQ(IsWindow(plain->handle()), 0);
    EXPECT_EQ(RegisterForeignWindow(plain->handle()), 1);
    EXPECT_EQ(IsWindow(plain->handle()), 1);
    // Registration makes the handle known to IsWindow but gives the window no words; those belong
    // to the layer's own windows.
    EXPECT_EQ(SetWindowLongPtr(plain->handle(), GWLP_USERDATA, 9), 0); // not the layer's window
    UnregisterForeignWindow(plain->handle());
    // Like DestroyWindow, unregistering takes effect when the main loop runs.
    pump(10);
    EXPECT_EQ(IsWindow(plain->handle()), 0);
    plain->orderOut();
}

// The short WNDCLASS has neither the size field nor the small icon of WNDCLASSEX, so its fields
// cannot be copied byte for byte. A class is registered in one form and read back in the other, in
// both directions.
TEST_F(WindowTest, ClassRegistryKeepsTheFirstRecordAndShiftsShortRecords) {
    WNDCLASS plain{};
    plain.style = 7;
    plain.lpfnWndProc = &otherProc;
    plain.cbClsExtra = 3;
    plain.lpszMenuName = "menu";
    plain.lpszClassName = "PlainClass";
    ASSERT_EQ(RegisterClass(&plain), 1);
    WNDCLASS again = plain;
    again.lpfnWndProc = recordingProc();
    // Registering a known name again succeeds but changes nothing; the record read below still has
    // otherProc.
    EXPECT_EQ(RegisterClass(&again), 1);

    WNDCLASSEX ex{};
    ASSERT_EQ(GetClassInfoEx(nullptr, "PlainClass", &ex), 1);
    EXPECT_EQ(ex.cbSize, sizeof(WNDCLASSEX));
    EXPECT_EQ(ex.style, 7u);
    EXPECT_EQ(ex.lpfnWndProc, &otherProc); // the first record stays
    EXPECT_EQ(ex.cbClsExtra, 3);
    EXPECT_STREQ(ex.lpszMenuName, "menu");
    // The short record has no small icon, so the field that exists only in the long one is null.
    EXPECT_EQ(ex.hIconSm, nullptr);

    WNDCLASS back{};
    ASSERT_EQ(GetClassInfo(nullptr, kTestClass, &back), 1);
    EXPECT_EQ(back.lpfnWndProc, recordingProc());
    EXPECT_STREQ(back.lpszClassName, kTestClass);

    // Names are compared by content, case-sensitive, and kept by the layer.
    std::string name = "HeapClass";
    WNDCLASSEX heap{};
    heap.lpfnWndProc = &otherProc;
    heap.lpszClassName = name.c_str();
    ASSERT_EQ(RegisterClassEx(&heap), 1);
    // Nine characters, as many as in "HeapClass", so the string can reuse its storage: a layer
    // that had kept only the caller's pointer would now read the X's.
    name.assign("XXXXXXXXX");
    EXPECT_EQ(GetClassInfoEx(nullptr, "HeapClass", &ex), 1);
    // The name handed back is the layer's copy, not the caller's string that has changed since.
    EXPECT_STREQ(ex.lpszClassName, "HeapClass");
    EXPECT_NE(ex.lpszClassName, name.c_str());
    WNDCLASS heapPlain{};
    EXPECT_EQ(GetClassInfo(nullptr, "HeapClass", &heapPlain), 1);
    EXPECT_STREQ(heapPlain.lpszClassName, "HeapClass");
    EXPECT_EQ(GetClassInfoEx(nullptr, "heapclass", &ex), 0);
    EXPECT_EQ(UnregisterClass("HeapClass", nullptr), 1);
    // The name is gone after the first removal, so the second finds nothing and answers 0.
    EXPECT_EQ(UnregisterClass("HeapClass", nullptr), 0);

    // A class without a usable name cannot be registered: a null record, a null name and an empty
    // name are refused alike.
    WNDCLASS empty{};
    EXPECT_EQ(RegisterClass(nullptr), 0);
    EXPECT_EQ(RegisterClass(&empty), 0);
    empty.lpszClassName = "";
    EXPECT_EQ(RegisterClass(&empty), 0);
    EXPECT_EQ(GetClassInfoEx(nullptr, "PlainClass", nullptr), 0);
    EXPECT_EQ(GetClassInfoEx(nullptr, nullptr, &ex), 0);
}

// Covers the two ways in which a class can lack a window factory: not registered at all, and
// registered with only a procedure. Both give a window of the layer's basic type.
TEST_F(WindowTest, UnregisteredClassGivesAWindowWithoutProcedure) {
    HWND h = CreateWindowEx(0, "NoSuchClass", nullptr, 0, 0, 0, 100, 100, nullptr, nullptr, nullptr, nullptr);
    m_created.push_back(h);
    auto w = std::dynamic_pointer_cast<NSWinWindow>(NSWindow::fromHandle(h));
    ASSERT_TRUE(w);
    EXPECT_EQ(dynamic_cast<TestWindow*>(w.get()), nullptr);
    EXPECT_EQ(w->windowProc(), nullptr);
    EXPECT_EQ(SendMessage(h, 0x4321, 0, 0), 0);
    EXPECT_TRUE(rec().of(h).empty());

    WNDCLASS wc{};
    wc.lpfnWndProc = &otherProc;
    wc.lpszClassName = "PlainClass";
    // The class may still be registered from another test in this process. That does no harm: the
    // first record stays, and both tests give it otherProc.
    ASSERT_EQ(RegisterClass(&wc), 1);
    HWND plainClass =
        CreateWindowEx(0, "PlainClass", nullptr, 0, 0, 0, 100, 100, nullptr, nullptr, nullptr, nullptr);
    m_created.push_back(plainClass);
    EXPECT_EQ(SendMessage(plainClass, 0x4321, 0, 0), 42);
}

TEST_F(WindowTest, WindowWords) {
    HWND h = create();
    // set is written at index, setResult is what the write returns, and get is what a read gives
    // afterwards.
    struct Case {
        int32_t index;
        LONG_PTR set;
        LONG_PTR setResult;
        LONG_PTR get;
    };
    // Nothing is stored at these indexes: a write returns 0 and a read gives 0, the same as for
    // the unknown index -99.
    const Case cases[] = {
        {GWL_EXSTYLE, 1, 0, 0},    {GWL_STYLE, 0x10000000, 0, 0}, {GWLP_ID, 3, 0, 0},
        {GWLP_HINSTANCE, 4, 0, 0}, {GWLP_HWNDPARENT, 5, 0, 0},    {-99, 6, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        EXPECT_EQ(SetWindowLongPtr(h, c.index, c.set), c.setResult);
        EXPECT_EQ(GetWindowLongPtr(h, c.index), c.get);
    }
    // Any pointer-sized number would do; the address shows that the full width is kept and not cut
    // to 32 bits.
    LONG_PTR object = reinterpret_cast<LONG_PTR>(this);
    EXPECT_EQ(SetWindowLongPtr(h, GWLP_USERDATA, object), 0);
    EXPECT_EQ(GetWindowLongPtr(h, GWLP_USERDATA), object);
    EXPECT_EQ(SetWindowLongPtr(h, GWLP_USERDATA, 1), object);

    // Writing the procedure returns the former one, as writing the user data does. The new one is
    // in force for the next message.
    LONG_PTR old = SetWindowLongPtr(h, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&otherProc));
    EXPECT_EQ(old, reinterpret_cast<LONG_PTR>(recordingProc()));
    EXPECT_EQ(SendMessage(h, 0x4000, 0, 0), 42);
    // Put back because otherProc passes nothing on, so later messages would have no effect on the
    // window.
    SetWindowLongPtr(h, GWLP_WNDPROC, old);

    // A window of the layer's class that no list holds has no words.
    auto loose = NSWinWindow::windowWithWndProc(nullptr);
    EXPECT_EQ(SetWindowLongPtr(loose->handle(), GWLP_USERDATA, 5), 0);
    EXPECT_EQ(loose->windowUserData(), 0);
}

namespace {
// A timer procedure is a plain function without captures, so it hands its values to the test
// through these globals.
std::atomic<int> g_procTicks{0};
std::atomic<uint32_t> g_procMsg{0};
std::atomic<uint32_t> g_procTick{0};
// Counts last: a test that sees the count rise also finds the message number and tick already
// stored.
void countingTimerProc(HWND, UINT msg, UINT_PTR, uint32_t tick) {
    g_procMsg = msg;
    g_procTick = tick;
    ++g_procTicks;
}
} // namespace

TEST_F(WindowTest, TimersDeliverAndAreReplacedById) {
    HWND h = create();
    UINT_PTR t = SetTimer(h, 7, 20, nullptr);
    // -1 stands for a timer that has not been started on the platform yet. Code that reads the
    // interval has to run the loop first.
    ASSERT_NE(t, 0u);
    // Queued: the timer starts only after the current pass of the event loop.
    EXPECT_EQ(reinterpret_cast<NSWinTimer*>(t)->platformInterval(), -1);
    ASSERT_TRUE(waitFor([&] { return rec().of(h, WM_TIMER).size() >= 3; }));
    for (auto& r : rec().of(h, WM_TIMER)) {
        EXPECT_EQ(r.wParam, 7u);
        EXPECT_EQ(r.lParam, 0);
    }
    // Replacing by id: only the new timer (with a procedure) fires from now on.
    g_procTicks = 0;
    // The same window and id again: the timer set above is replaced and not joined by a second
    // one.
    UINT_PTR t2 = SetTimer(h, 7, 15, &countingTimerProc);
    ASSERT_NE(t2, 0u);
    rec().clear();
    ASSERT_TRUE(waitFor([&] { return g_procTicks >= 3; }));
    EXPECT_TRUE(rec().of(h, WM_TIMER).empty());
    EXPECT_EQ(g_procMsg.load(), uint32_t(WM_TIMER));
    // Unsigned subtraction stays right even if the tick count wraps to 0 between the two readings.
    EXPECT_LE(GetTickCount() - g_procTick.load(), 1000u);

    // Removing by handle, although the id is another number.
    EXPECT_EQ(KillTimer(h, t2), 1);
    EXPECT_EQ(KillTimer(h, 7), 0);
    int ticks = g_procTicks;
    // 60 ms would be time for about four ticks of 15 ms, enough to notice a timer that had
    // survived.
    pump(60);
    EXPECT_EQ(g_procTicks.load(), ticks);
    // With a real window the id 0 is refused.
    EXPECT_EQ(SetTimer(h, 0, 10, nullptr), 0u);
}

TEST_F(WindowTest, TimerIntervalsAreClamped) {
    HWND h = create();
    struct Case {
        uint32_t elapse;
        int interval;
    };
    // Intervals below 10 ms are raised to 10. The largest value would be negative as an int, so it
    // is limited to 0x7FFFFFFF.
    const Case cases[] = {{0, 10}, {1, 10}, {9, 10}, {10, 10}, {40, 40}, {0xFFFFFFFF, 0x7FFFFFFF}};
    UINT_PTR id = 100;
    std::vector<std::pair<UINT_PTR, int>> timers;
    for (const Case& c : cases)
        timers.push_back({SetTimer(h, ++id, c.elapse, nullptr), c.interval});
    // The timers start only when the loop runs; read before that, the interval would be -1 in each
    // case.
    pump(20);
    for (auto& [t, interval] : timers) {
        ASSERT_NE(t, 0u);
        EXPECT_EQ(reinterpret_cast<NSWinTimer*>(t)->platformInterval(), interval);
    }
    // The ids run from 101 to 106, because ++id raises the number before each use. They must
    // differ, or one timer would replace another.
    for (UINT_PTR i = 101; i <= id; ++i)
        EXPECT_EQ(KillTimer(h, i), 1);
    // The hidden message window takes timers of the null handle.
    UINT_PTR t = SetTimer(nullptr, 55, 10, nullptr);
    EXPECT_NE(t, 0u);
    EXPECT_EQ(KillTimer(nullptr, 55), 1);
}

TEST_F(WindowTest, MessagesFromOtherThreadsRunOnTheMainThread) {
    HWND h = create();
    rec().clear();
    rec().setAnswer([](HWND, UINT msg, WPARAM w, LPARAM, LRESULT& r) {
        if (msg != 0x4001) return false;
        r = LRESULT(w * 2);
        return true;
    });
    LRESULT sent = 0;
    BOOL posted = 0;
    // The sent message gives the thread a result, 21 * 2 = 42, so it returns only after the
    // procedure has run. The posted one merely reports that it was queued, and its arrival tells
    // the main thread that the send is over.
    std::thread t([&] {
        sent = SendMessage(h, 0x4001, 21, 0);
        posted = PostMessage(h, 0x4002, 1, 2);
    });
    // The sender waits for the main thread, so the loop must run while it does.
    ASSERT_TRUE(waitFor([&] { return !rec().of(h, 0x4002).empty(); }));
    t.join();
    EXPECT_EQ(sent, 42);
    EXPECT_EQ(posted, 1);
    for (auto& r : rec().of(h))
        EXPECT_EQ(r.thread, std::this_thread::get_id());
    // Message number 0 is refused by both calls: no result and nothing queued.
    EXPECT_EQ(SendMessage(h, 0, 0, 0), 0);
    EXPECT_EQ(PostMessage(h, 0, 0, 0), 0);

    // On the main thread a posted message waits for the loop; a sent one runs nested.
    rec().clear();
    // 0x4003 sends 0x4001 to the same window from inside the procedure and adds 1: 10 + 1 = 11.
    // This works only if a send on the main thread calls the procedure directly and does not wait
    // for the loop.
    rec().setAnswer([](HWND hwnd, UINT msg, WPARAM, LPARAM, LRESULT& r) {
        if (msg == 0x4001)
            r = 10;
        else if (msg == 0x4003)
            r = SendMessage(hwnd, 0x4001, 5, 0) + 1;
        else
            return false;
        return true;
    });
    EXPECT_EQ(PostMessage(h, 0x4004, 0, 0), 1);
    EXPECT_TRUE(rec().of(h, 0x4004).empty());
    EXPECT_EQ(SendMessage(h, 0x4003, 0, 0), 11);
    pump(10);
    EXPECT_EQ(rec().of(h, 0x4004).size(), 1u);
}

TEST_F(WindowTest, InvalidateRectMarksTheClippedPartOfTheContentView) {
    HWND h = create(0, 0, 200, 200);
    auto w = window(h);
    auto* view = dynamic_cast<NSView*>(w->contentView());
    ASSERT_NE(view, nullptr);
    // A null rectangle is refused here and does not mean the whole client area.
    EXPECT_EQ(InvalidateRect(h, nullptr, 0), 0);
    struct Case {
        std::optional<NSRect> valid;
        RECT rect;
        QRect expected;
    };
    // The RECTs hold edges and the expected QRects sizes: 60 - 10 = 50 wide. In the second case 50
    // to 200 is cut at the valid rectangle's edge, 100, which leaves 50 x 50.
    const Case cases[] = {
        {std::nullopt, {10, 20, 60, 70}, QRect(10, 20, 50, 50)},
        {NSRect{0, 0, 100, 100}, {50, 50, 200, 200}, QRect(50, 50, 50, 50)},
        {NSRect{0, 0, 100, 100}, {150, 150, 200, 200}, QRect()}, // outside the clipping rectangle
    };
    for (const Case& c : cases) {
        w->m_valid = c.valid;
        RECT r = c.rect;
        BOOL result = 0;
        std::thread t([&] { result = InvalidateRect(h, &r, 1); }); // from any thread
        // Joined without running the loop, which shows that the call only queues the work. If it
        // waited for the main thread, this line would hang.
        t.join();
        EXPECT_EQ(result, 1);
        EXPECT_TRUE(view->pendingDisplay().isEmpty()); // nothing before the main queue ran
        pump(5);
        EXPECT_EQ(view->pendingDisplay().boundingRect(), c.expected);
        EXPECT_EQ(w->viewsNeedDisplay(), !c.expected.isEmpty());
        // Draws what is pending, so that the next case starts with nothing marked.
        EXPECT_EQ(UpdateWindow(h), 1);
        pump(5);
        EXPECT_TRUE(view->pendingDisplay().isEmpty());
    }
    w->m_valid.reset();
}

TEST_F(WindowTest, SetActiveWindowSendsKillFocusActivateAndSetFocus) {
    HWND a = create(0, 0, 100, 100);
    HWND b = create(200, 0, 100, 100);
    _ShowWindow(a, SW_SHOW);
    _ShowWindow(b, SW_SHOW);
    SetActiveWindow(a);
    ASSERT_TRUE(waitFor([&] { return GetActiveWindow() == a; }));
    EXPECT_EQ(GetFocus(), a);
    rec().clear();
    // Returns the window that was active before. The messages are sent within the call, since the
    // lists below are read without running the loop.
    EXPECT_EQ(SetActiveWindow(b), a);
    auto toA = rec().of(a);
    auto toB = rec().of(b);
    ASSERT_EQ(toA.size(), 1u);
    EXPECT_EQ(toA[0].msg, UINT(WM_KILLFOCUS));
    // Each side is told about the other: the window losing the focus gets the new handle, and the
    // window gaining it gets the old one, in lParam for WM_ACTIVATE and in wParam for WM_SETFOCUS.
    EXPECT_EQ(toA[0].wParam, reinterpret_cast<WPARAM>(b));
    ASSERT_EQ(toB.size(), 2u);
    EXPECT_EQ(toB[0].msg, UINT(WM_ACTIVATE));
    EXPECT_EQ(toB[0].wParam, WPARAM(WA_ACTIVE));
    EXPECT_EQ(toB[0].lParam, reinterpret_cast<LPARAM>(a));
    EXPECT_EQ(toB[1].msg, UINT(WM_SETFOCUS));
    EXPECT_EQ(toB[1].wParam, reinterpret_cast<WPARAM>(a));
    ASSERT_TRUE(waitFor([&] { return GetActiveWindow() == b; }));

    // A procedure that refuses the activation stops it there.
    rec().clear();
    rec().setAnswer([](HWND, UINT msg, WPARAM, LPARAM, LRESULT& r) {
        r = 1;
        return msg == WM_ACTIVATE;
    });
    // A result other than 0 for WM_ACTIVATE is the refusal: the call returns null and no
    // WM_SETFOCUS follows.
    EXPECT_EQ(SetActiveWindow(a), nullptr);
    EXPECT_TRUE(rec().of(a, WM_SETFOCUS).empty());
    EXPECT_EQ(SetActiveWindow(reinterpret_cast<HWND>(&toA)), nullptr);
    rec().setAnswer(nullptr);

    // The default procedure reads only the low word: with the miniaturized flag alone it resigns.
    ASSERT_TRUE(waitFor([&] { return GetActiveWindow() == b; }));
    // 0x10000 has a low word of 0, which means deactivation, and a high word of 1. The window
    // gives up the keyboard but is not miniaturized by the flag.
    EXPECT_EQ(DefWindowProc(b, WM_ACTIVATE, 0x10000, 0), 0);
    ASSERT_TRUE(waitFor([&] { return GetActiveWindow() != b; }));
    EXPECT_EQ(IsIconic(b), 0);
    // Activating a miniaturized window restores it first.
    window(b)->miniaturize();
    ASSERT_TRUE(waitFor([&] { return IsIconic(b) == 1; }));
    EXPECT_EQ(DefWindowProc(b, WM_ACTIVATE, WA_ACTIVE | 0x10000, 0), 0);
    EXPECT_TRUE(waitFor([&] { return IsIconic(b) == 0; }));
}

TEST_F(WindowTest, CursorHidesDoNotNest) {
    HCURSOR arrow = GetCursor();
    ASSERT_NE(arrow, nullptr);
    EXPECT_EQ(SetCursor(nullptr), arrow);
    // Null hides the cursor but does not replace it, so the second call still returns the arrow.
    EXPECT_EQ(SetCursor(nullptr), arrow);
    EXPECT_TRUE(qelp::Cursor::isHidden());
    auto cross = qelp::Cursor::standard(qelp::Cursor::Standard::Crosshair);
    EXPECT_EQ(SetCursor(reinterpret_cast<HCURSOR>(cross.get())), arrow);
    EXPECT_FALSE(qelp::Cursor::isHidden()); // one hide, undone once
    EXPECT_EQ(GetCursor(), reinterpret_cast<HCURSOR>(cross.get()));
    // The cursor is shared by the whole process: the arrow is set again before cross, which owns
    // the other cursor, goes out of scope.
    SetCursor(arrow);
}

TEST_F(WindowTest, HandleOfAFreedCursorIsRefused) {
    HCURSOR arrow = GetCursor();
    QImage picture(8, 8, QImage::Format_RGBA8888_Premultiplied);
    picture.fill(Qt::red);
    auto own = std::make_shared<qelp::Cursor>(std::nullopt, picture, qelp::Point{1, 1});
    HCURSOR handle = reinterpret_cast<HCURSOR>(own.get());
    EXPECT_EQ(SetCursor(handle), arrow);
    EXPECT_EQ(GetCursor(), handle);
    // The owner drops its cursor once another is set; the old handle must not reach it.
    EXPECT_EQ(SetCursor(arrow), handle);
    own.reset();
    // The dead handle has to be recognised without reading through it. The call changes nothing
    // and returns the cursor in force.
    EXPECT_EQ(SetCursor(handle), arrow);
    EXPECT_EQ(GetCursor(), arrow);
    EXPECT_EQ(SetCursor(reinterpret_cast<HCURSOR>(&picture)), arrow) << "no cursor at all";
    EXPECT_EQ(GetCursor(), arrow);
}

TEST_F(WindowTest, ClientRectFollowsClipViewValidContentOrContentView) {
    HWND h = create(0, 0, 300, 200);
    auto w = window(h);
    RECT r{};
    EXPECT_EQ(GetClientRect(h, nullptr), 0);
    struct Case {
        std::optional<NSRect> valid, clip;
        RECT expected;
    };
    // The clip view wins over the valid content, which wins over the content view. A negative clip
    // origin is a margin on both sides: -50 of 500 gives 50 to 450, and -20 of 300 gives 20 to
    // 280. A positive origin is only a scroll offset and leaves the rectangle at 0, 0.
    const Case cases[] = {
        {std::nullopt, std::nullopt, {0, 0, 300, 200}},                         // the content view
        {NSRect{5, 6, 50, 60}, std::nullopt, {5, 6, 55, 66}},                   // the valid content
        {NSRect{5, 6, 50, 60}, NSRect{-50, -20, 500, 300}, {50, 20, 450, 280}}, // a centred document
        {std::nullopt, NSRect{30, 40, 500, 300}, {0, 0, 500, 300}},             // a scrolled clip view
    };
    for (const Case& c : cases) {
        w->m_valid = c.valid;
        w->m_clip = c.clip;
        ASSERT_EQ(GetClientRect(h, &r), 1);
        EXPECT_EQ(
            std::vector<int32_t>({r.left, r.top, r.right, r.bottom}),
            std::vector<int32_t>({c.expected.left, c.expected.top, c.expected.right, c.expected.bottom}));
    }
    w->m_clip.reset();
    w->m_valid.reset();

    POINT p{10, 20};
    // With the window at 0, 0, client and screen coordinates agree. After the move, its origin is
    // simply added, 10 + 100 and 20 + 50, with no flip of y.
    ASSERT_EQ(ClientToScreen(h, &p), 1);
    EXPECT_EQ(p.x, 10);
    EXPECT_EQ(p.y, 20);
    SetWindowPos(h, nullptr, 100, 50, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    p = POINT{10, 20};
    ClientToScreen(h, &p);
    EXPECT_EQ(p.x, 110);
    EXPECT_EQ(p.y, 70);
}

TEST_F(WindowTest, ScrollInfoComesFromTheContentViewsScrollArea) {
    HWND h = create(0, 0, 400, 300);
    SCROLLINFO si{};
    si.cbSize = sizeof si;
    si.fMask = 0x17;
    EXPECT_EQ(GetScrollInfo(h, SB_HORZ, &si), 0); // no scroll view yet
    auto w = window(h);
    // The views are built on the main thread. A plain widget comes first, so the scroll area has
    // to be searched for and not taken as the first child.
    QScrollArea* area = winlayer::onMain([&] {
        auto* first = new QWidget(w->contentView()->widget());
        first->setGeometry(0, 0, 10, 10);
        auto* a = new QScrollArea(w->contentView()->widget()); // the second subview
        a->setGeometry(0, 0, 400, 300);
        auto* doc = new QWidget();
        doc->resize(2000, 1500);
        a->setWidget(doc);
        return a;
    });
    _ShowWindow(h, SW_SHOW);
    // The area must be laid out first: a scroll bar limits a value to its range, which depends on
    // the sizes of document and viewport.
    pump(30);
    area->horizontalScrollBar()->setValue(300);
    area->verticalScrollBar()->setValue(200);
    QSize viewport = area->viewport()->size();

    ASSERT_EQ(GetScrollInfo(h, SB_HORZ, &si), 1);
    EXPECT_EQ(si.nMin, 0);
    // nMax is the full width of the document, not the largest scroll position, which is smaller by
    // the viewport's width.
    EXPECT_EQ(si.nMax, 2000);
    EXPECT_EQ(si.nPage, UINT(viewport.width()));
    EXPECT_EQ(si.nPos, 300);
    ASSERT_EQ(GetScrollInfo(h, SB_VERT, &si), 1);
    EXPECT_EQ(si.nMax, 1500);
    EXPECT_EQ(si.nPage, UINT(viewport.height()));
    EXPECT_EQ(si.nPos, 200);

    // Only the fields that the mask asks for change.
    SCROLLINFO pos{sizeof(SCROLLINFO), SIF_POS, -1, -2, 3, 0, -5};
    ASSERT_EQ(GetScrollInfo(h, SB_HORZ, &pos), 1);
    EXPECT_EQ(pos.nMin, -1);
    EXPECT_EQ(pos.nMax, -2);
    EXPECT_EQ(pos.nPage, 3u);
    EXPECT_EQ(pos.nPos, 300);
    EXPECT_EQ(pos.nTrackPos, -5);

    SCROLLINFO small = si;
    // A record whose size field does not match the structure is refused before anything is filled
    // in.
    small.cbSize = 24;
    EXPECT_EQ(GetScrollInfo(h, SB_HORZ, &small), 0);
    EXPECT_EQ(GetScrollInfo(h, SB_CTL, &si), 0);
    EXPECT_EQ(GetScrollInfo(h, SB_BOTH, &si), 0);
    EXPECT_EQ(GetScrollInfo(h, SB_HORZ, nullptr), 0);

    // A hidden scroller still answers, with zeros.
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The nines prove that the fields are really written: the answer is 1 with zeros, not a
    // refusal that leaves the record alone.
    SCROLLINFO off{sizeof(SCROLLINFO), 0x17, 9, 9, 9, 9, 9};
    ASSERT_EQ(GetScrollInfo(h, SB_HORZ, &off), 1);
    EXPECT_EQ(off.nMax, 0);
    EXPECT_EQ(off.nPage, 0u);
    EXPECT_EQ(off.nPos, 0);
}

TEST_F(WindowTest, MessageNotificationReachesEveryPreparedWindow) {
    HWND a = create();
    HWND b = create();
    // initializeContent is what makes a window listen for the notification; this one must stay
    // silent although it has the same procedure.
    auto loose = NSWinWindow::windowWithWndProc(recordingProc()); // never ran initializeContent
    rec().clear();
    qelp::Value info = qelp::Value::dictionary();
    info.set("uMsg", int(NSW_RELOAD));
    info.set("wParam", 3);
    info.set("lParam", 4);
    // Only its address is used, to identify the sender of the notifications.
    int sender = 0;
    qelp::NotificationCenter::defaultCenter().post(kNSWinWindowMessageNotification, &sender, info);
    for (HWND h : {a, b}) {
        // Read without running the loop: the notification is delivered to the windows within post
        // itself.
        auto got = rec().of(h, NSW_RELOAD);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].wParam, 3u);
        EXPECT_EQ(got[0].lParam, 4);
    }
    EXPECT_TRUE(rec().of(loose->handle()).empty());
    qelp::NotificationCenter::defaultCenter().post("OtherName", nullptr, info);
    EXPECT_EQ(rec().of(a, NSW_RELOAD).size(), 1u);

    // Messages whose lParam is an address are not made from a notification's integers, even
    // when the integer is a real address.
    static const char kTitle[] = "posted title";
    // A complete, valid record for window a. If the layer did follow the integer as an address,
    // the window would move from 100, 100 to 7, 9, and the comparison at the end would notice.
    WINDOWPOS pos{};
    pos.hwnd = a;
    pos.x = 7, pos.y = 9;
    pos.flags = SWP_NOSIZE | SWP_NOZORDER;
    RECT before{};
    GetWindowRect(a, &before);
    const struct {
        UINT msg;
        const void* address;
    } pointers[] = {{WM_SETTEXT, kTitle}, {WM_WINDOWPOSCHANGING, &pos}};
    for (const auto& p : pointers) {
        SCOPED_TRACE(p.msg);
        qelp::Value carrying = qelp::Value::dictionary();
        carrying.set("uMsg", int(p.msg));
        carrying.set("wParam", 0);
        carrying.set("lParam", static_cast<long long>(reinterpret_cast<intptr_t>(p.address)));
        qelp::NotificationCenter::defaultCenter().post(kNSWinWindowMessageNotification, &sender, carrying);
        EXPECT_TRUE(rec().of(a, p.msg).empty());
    }
    EXPECT_EQ(window(a)->title(), "Title");
    RECT after{};
    GetWindowRect(a, &after);
    EXPECT_EQ(after.left, before.left);
    EXPECT_EQ(after.top, before.top);
}

// A synchronous call from a queue to itself would wait for a block that cannot start until the
// caller ends. The inner call therefore has to run its block in place.
TEST_F(WindowTest, DispatchSyncOnItsOwnQueueDoesNotWait) {
    qelp::SerialQueue queue("winlayer.test");
    std::atomic<int> ran{0};
    std::atomic<bool> nested{false};
    DispatchSyncOnQueue(queue, [&] {
        DispatchSyncOnQueue(queue, [&] { nested = true; });
        ++ran;
    });
    EXPECT_EQ(ran.load(), 1);
    EXPECT_TRUE(nested.load());
}

TEST_F(WindowTest, WindowWalkFollowsTheApplicationsStacking) {
    HWND a = create(0, 0, 100, 100);
    HWND b = create(200, 0, 100, 100);
    HWND c = create(400, 0, 100, 100);
    for (HWND h : {a, b, c})
        _ShowWindow(h, SW_SHOW); // c ends in front
    // Windows are expected from front to back as c, b, a. Only these three may be visible, since
    // commands 0 and 1 look at the ends of the whole stack.
    struct Case {
        HWND of;
        uint32_t command;
        HWND expected;
    };
    // Command 2 steps towards the front and 3 towards the back, giving null beyond either end.
    // Commands 4 to 6 give null too, as does a null starting window.
    const Case cases[] = {
        {a, 0, c},       {a, 1, a},       // frontmost and backmost
        {b, 2, c},       {b, 3, a},       // in front of b, behind b
        {c, 2, nullptr}, {a, 3, nullptr}, // nothing beyond the ends
        {a, 4, nullptr}, {a, 5, nullptr}, {a, 6, nullptr}, {nullptr, 0, nullptr},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.command);
        EXPECT_EQ(GetWindow(k.of, k.command), k.expected);
    }
    EXPECT_EQ(GetParentWindow(a), nullptr);
}

namespace {

// A message reduced to what the input tests compare. The equality operator serves the vector
// comparison, and the stream operator prints the numbers when one fails.
struct InputMsg {
    UINT msg;
    WPARAM wParam;
    bool operator==(const InputMsg& o) const { return msg == o.msg && wParam == o.wParam; }
};

std::ostream& operator<<(std::ostream& os, const InputMsg& m) {
    return os << std::hex << "{" << m.msg << ", " << m.wParam << "}";
}

// The key and button messages of a window, button messages without their flags.
std::vector<InputMsg> inputMessages(HWND h) {
    // Mouse moves and wheel turns lie outside the range tested below and are left out, so stray
    // pointer movement cannot disturb the comparison. Key messages keep their code in wParam.
    std::vector<InputMsg> out;
    for (auto& r : rec().of(h)) {
        if (r.msg == WM_KEYDOWN || r.msg == WM_KEYUP)
            out.push_back({r.msg, r.wParam});
        else if (r.msg >= WM_LBUTTONDOWN && r.msg <= WM_MBUTTONDBLCLK)
            out.push_back({r.msg, 0});
    }
    return out;
}

} // namespace

// Alt and a button held, the keyboard taken by another window, both released there, the keyboard
// back: the first window was told of the releases when it lost the keyboard, so "f" arrives as a
// plain F. A modifier already held when a window gains the keyboard is reported to it.
TEST_F(WindowTest, HeldModifiersAndButtonsFollowTheKeyboardFromWindowToWindow) {
    HWND a = create(100, 100, 300, 200), b = create(500, 100, 300, 200);
    _ShowWindow(a, SW_SHOW);
    _ShowWindow(b, SW_SHOW);
    // Waits for both views of the state: the layer's active window and Qt's own. Events sent
    // earlier could reach a window that does not yet count as active.
    auto activate = [&](HWND h) {
        SetActiveWindow(h);
        return waitFor([&] { return GetActiveWindow() == h && window(h)->widget()->isActiveWindow(); });
    };
    ASSERT_TRUE(activate(a));
    QWidget* viewA = window(a)->contentView()->widget();
    QWidget* viewB = window(b)->contentView()->widget();
    rec().clear();
    QTest::keyPress(viewA, Qt::Key_Alt, Qt::AltModifier);
    QTest::mousePress(viewA, Qt::LeftButton, Qt::AltModifier, QPoint(10, 10));
    EXPECT_EQ(inputMessages(a), (std::vector<InputMsg>{{WM_KEYDOWN, 58}, {WM_LBUTTONDOWN, 0}}));

    rec().clear();
    ASSERT_TRUE(activate(b));
    ASSERT_TRUE(waitFor([&] { return inputMessages(a).size() >= 2; }));
    auto released = inputMessages(a);
    // The order of the two releases is not part of the test, so they are sorted by message number,
    // which puts WM_KEYUP before WM_LBUTTONUP.
    std::sort(released.begin(), released.end(), [](auto& x, auto& y) { return x.msg < y.msg; });
    EXPECT_EQ(released, (std::vector<InputMsg>{{WM_KEYUP, 58}, {WM_LBUTTONUP, 0}}));
    // The real releases go to b. Window a never sees them and relies on the two messages it was
    // sent when it lost the keyboard.
    QTest::mouseRelease(viewB, Qt::LeftButton, Qt::AltModifier, QPoint(10, 10));
    QTest::keyRelease(viewB, Qt::Key_Alt, Qt::NoModifier);

    rec().clear();
    ASSERT_TRUE(activate(a));
    QTest::keyClick(viewA, Qt::Key_F);
    // Exactly the two messages of the F key, code 3: no Alt left over from before and no second
    // release of it.
    EXPECT_EQ(inputMessages(a), (std::vector<InputMsg>{{WM_KEYDOWN, 3}, {WM_KEYUP, 3}}));

    ASSERT_TRUE(activate(b));
    QTest::keyPress(viewB, Qt::Key_Shift, Qt::ShiftModifier);
    // Cleared after Shift went down in b, so the key-down found in a below can come only from a
    // gaining the keyboard.
    rec().clear();
    ASSERT_TRUE(activate(a));
    ASSERT_TRUE(waitFor([&] { return !inputMessages(a).empty(); }));
    QTest::keyRelease(viewA, Qt::Key_Shift, Qt::NoModifier);
    EXPECT_EQ(inputMessages(a), (std::vector<InputMsg>{{WM_KEYDOWN, 56}, {WM_KEYUP, 56}}));
}

// A procedure that answers WM_CLOSE by destroying its window and then showing a modal dialog: the
// window's last reference goes inside the dialog's loop, while the desktop's close handling of the
// window is still on the stack. The window is deleted only after that handling has returned.
TEST_F(WindowTest, WindowDestroyedInsideANestedLoopOfItsCloseOutlivesTheCloseHandling) {
    HWND h = create();
    _ShowWindow(h, SW_SHOW);
    ASSERT_TRUE(waitFor([&] { return IsWindowVisible(h) == 1; }));
    // A QPointer becomes null by itself when the widget is deleted and does not keep it alive; a
    // shared pointer to the window would defeat the test.
    QPointer<QWidget> widget = window(h)->widget();
    bool closed = false, unlistedInsideDialog = false, aliveInsideDialog = false;
    rec().setAnswer([&](HWND hwnd, UINT msg, WPARAM, LPARAM, LRESULT& r) {
        if (msg != WM_CLOSE || hwnd != h) return false;
        closed = true;
        // Only asks for the removal; the window list lets go when a loop runs, which here is the
        // dialog's loop below.
        DestroyWindow(hwnd);
        // The modal dialog: a nested loop that runs until the window list has let go, and on.
        QEventLoop dialog;
        // Runs as soon as the dialog's loop starts. After the handle has left the list, the extra
        // pump gives a deletion that comes too early time to happen before the widget is checked.
        QTimer::singleShot(0, &dialog, [&] {
            unlistedInsideDialog = waitFor([&] { return NSWindow::fromHandle(hwnd) == nullptr; });
            pump(50);
            aliveInsideDialog = !widget.isNull();
            dialog.quit();
        });
        dialog.exec();
        r = 1;
        return true;
    });
    // close() returns only after the procedure, and with it the whole nested loop, has finished,
    // so the flags can be read at once.
    widget->close();
    EXPECT_TRUE(closed);
    EXPECT_TRUE(unlistedInsideDialog);
    EXPECT_TRUE(aliveInsideDialog) << "deleted under its own close handling";
    // The answer refers to locals of this test, so it is removed before anything else can send a
    // message.
    rec().setAnswer(nullptr);
    EXPECT_TRUE(waitFor([&] { return widget.isNull(); })) << "deleted once the close handling returned";
}

// The initialiser keeps the style it is given: the session window is made borderless, and its
// full-screen state shows in the style while it lasts.
TEST_F(WindowTest, InitialiserHonoursTheStyleMask) {
    const NSRect content{200, 150, 320, 240};
    const struct {
        uint32_t mask;
        bool frameless;
    } cases[] = {{0, true}, {15, false}, {qelp::kStyleTitled | qelp::kStyleClosable, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mask);
        auto w = NSWinWindow::windowWithWndProc(nullptr, content, c.mask, 2, false);
        ASSERT_TRUE(w);
        EXPECT_EQ(w->styleMask(), c.mask);
        EXPECT_EQ(bool(w->widget()->windowFlags() & Qt::FramelessWindowHint), c.frameless);
        // The content rectangle stays as given for each mask; decorations may only be added around
        // it.
        EXPECT_EQ(w->contentRect(), content);
        if (c.frameless) {
            EXPECT_EQ(w->frame(), content) << "no decorations around a borderless window";
        }
    }
    auto borderless = NSWinWindow::windowWithWndProc(nullptr, content, 0, 2, false);
    borderless->NSWindow::orderFront();
    borderless->toggleFullScreen();
    ASSERT_TRUE(waitFor([&] { return borderless->isFullScreen(); }));
    // While it lasts, full screen adds its own bit to the mask of 0, and leaving takes it away
    // again. Code that compares style masks has to allow for that bit.
    EXPECT_EQ(borderless->styleMask(), uint32_t(qelp::kStyleFullScreen));
    borderless->toggleFullScreen();
    ASSERT_TRUE(waitFor([&] { return !borderless->isFullScreen(); }));
    EXPECT_EQ(borderless->styleMask(), 0u);
    borderless->NSWindow::orderOut();
}

// The desktop may apply a full-screen state well before its geometry (a hidden window takes the
// geometry only when shown). The full-screen code waits for the frame: it is the last size report,
// with the new size, never followed by a restore.
TEST_F(WindowTest, FullScreenCodeFollowsTheFrameWhenTheGeometryComesLate) {
    HWND h = create();
    auto w = window(h);
    rec().clear();
    // Sets the state on the widget directly while it is hidden, so that the state changes at once
    // and the geometry stays behind.
    w->widget()->setWindowState(Qt::WindowFullScreen);
    ASSERT_TRUE(w->isFullScreen());
    pump(100); // the geometry has not followed: nothing is reported yet
    EXPECT_TRUE(sizeParams(h).empty());
    w->widget()->show();
    ASSERT_TRUE(waitFor([&] {
        auto p = sizeParams(h);
        return std::find(p.begin(), p.end(), WPARAM(NSW_SIZE_ENTER_FULLSCREEN)) != p.end();
    }));
    // Leaves time for a stray report: a restore sent after the full-screen code would then be the
    // last entry and fail the check below.
    pump(50);
    auto last = rec().of(h, WM_SIZE).back();
    EXPECT_EQ(last.wParam, WPARAM(NSW_SIZE_ENTER_FULLSCREEN));
    EXPECT_EQ(last.lParam, LPARAM(1024 | (768 << 16)));
    w->toggleFullScreen();
    ASSERT_TRUE(waitFor([&] { return !w->isFullScreen(); }));
}
