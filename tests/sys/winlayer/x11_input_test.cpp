// Real key presses, modifier changes, clicks and wheel turns, sent with xdotool to a window of
// the layer on an X server with a window manager (run by run_x11.sh).

#include <QApplication>
#include <QProcess>
#include <QRegularExpression>
#include <QScreen>
#include <QWidget>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "platform/gui/input_state.h"
#include "sys/util/qel_keymap.h"
#include "sys/winlayer/ns_win_window.h"
#include "sys/winlayer/win_api.h"
#include "tests/sys/winlayer/qt_app.h"
#include "tests/sys/winlayer/recorder.h"
#include "tests/sys/winlayer/test_window.h"

using namespace winlayer_test;

namespace {

// One recorder serves the whole process, so messages pile up across tests until clear() is called;
// SetUp does that last, and several tests do it again between steps.
Recorder& rec() {
    return Recorder::instance();
}

// Runs xdotool with the arguments while the event loop keeps running; bounded.
bool xdotool(const QStringList& args) {
    QProcess p;
    p.start("xdotool", args);
    if (!p.waitForStarted(5000)) return false;
    // The window under test lives in this process, so its events must be handled while xdotool
    // runs. Blocking in waitForFinished would stall the window that commands such as
    // windowactivate --sync are waiting for.
    bool done = waitFor([&] { return p.state() == QProcess::NotRunning; }, 10000);
    if (!done) {
        p.kill();
        // Reaps the killed process, so that QProcess isn't destroyed while its program still runs.
        p.waitForFinished(2000);
        return false;
    }
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// Runs a program and gives its standard output; empty when it fails. Bounded, with the event loop
// running.
QString output(const QString& program, const QStringList& args) {
    QProcess p;
    p.start(program, args);
    if (!p.waitForStarted(5000)) return {};
    if (!waitFor([&] { return p.state() == QProcess::NotRunning; }, 10000)) {
        p.kill();
        p.waitForFinished(2000);
        return {};
    }
    // The caller can't tell a failure from a program that printed nothing; in wmGeometry both
    // leave the patterns without a match.
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) return {};
    return QString::fromLocal8Bit(p.readAllStandardOutput());
}

// A window's geometry as the X server and the window manager report it, read with xwininfo and
// xprop, independently of the layer: the client area's top left on the screen and its size, and
// the decorations that the window manager put around it.
struct WmGeometry {
    // The position is in X's screen coordinates, with y growing downwards.
    int x = 0, y = 0, width = 0, height = 0;
    int left = 0, right = 0, top = 0, bottom = 0;
    bool valid = false;
};

// The result may be partly filled, so its numbers count only when valid is set. That takes all
// four xwininfo fields and the frame extents, which don't match as long as the window manager
// hasn't set the property.
WmGeometry wmGeometry(const QString& xid) {
    WmGeometry g;
    const QString info = output("xwininfo", {"-id", xid});
    auto field = [&](const char* name, int* out) {
        // Matches the label, a colon, spaces and a number, so "Width:  400" gives 400. The match
        // is case sensitive, which keeps "Border width" from being taken for "Width", and the sign
        // allows for a window left of or above the screen's origin.
        QRegularExpression re(QString("%1:\\s+(-?\\d+)").arg(QRegularExpression::escape(name)));
        QRegularExpressionMatch m = re.match(info);
        if (!m.hasMatch()) return false;
        *out = m.captured(1).toInt();
        return true;
    };
    bool ok = field("Absolute upper-left X", &g.x) && field("Absolute upper-left Y", &g.y) &&
              field("Width", &g.width) && field("Height", &g.height);
    // "_NET_FRAME_EXTENTS(CARDINAL) = left, right, top, bottom"
    const QString extents = output("xprop", {"-id", xid, "_NET_FRAME_EXTENTS"});
    // The property lists left and right before top and bottom: "= 4, 4, 24, 4" means a title bar
    // of 24 and borders of 4.
    QRegularExpressionMatch m =
        QRegularExpression("=\\s*(\\d+),\\s*(\\d+),\\s*(\\d+),\\s*(\\d+)").match(extents);
    if (!m.hasMatch()) return g;
    g.left = m.captured(1).toInt();
    g.right = m.captured(2).toInt();
    g.top = m.captured(3).toInt();
    g.bottom = m.captured(4).toInt();
    g.valid = ok;
    return g;
}

// The parts of a recorded key message that the tests compare. lParam tells a first press (0) from
// a repeated one (0x40000001).
struct KeyMsg {
    UINT msg;
    WPARAM code;
    LPARAM lParam;
    bool operator==(const KeyMsg& o) const { return msg == o.msg && code == o.code && lParam == o.lParam; }
};

// Lets gtest print the messages when a comparison fails. It must stay in the namespace of KeyMsg
// to be found. Numbers come out in hex without a prefix, so key code 36 shows as 24.
std::ostream& operator<<(std::ostream& os, const KeyMsg& k) {
    return os << std::hex << "{" << k.msg << ", " << k.code << ", " << k.lParam << "}";
}

// Gives each test a fresh window that is visible and active, with the pointer inside it and the
// recorder empty.
class X11InputTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Comes before CreateWindowEx, which names this class.
        registerTestClass(recordingProc());
        // The process id keeps the title distinct from that of another run on the same display.
        m_title = "winlayer-x11-" + std::to_string(QCoreApplication::applicationPid());
        m_hwnd = CreateWindowEx(0, kTestClass, m_title.c_str(), 0, 100, 100, 400, 300, nullptr, nullptr,
                                nullptr, nullptr);
        ASSERT_NE(m_hwnd, nullptr);
        m_window = std::dynamic_pointer_cast<NSWinWindow>(NSWindow::fromHandle(m_hwnd));
        _ShowWindow(m_hwnd, SW_SHOW);
        SetActiveWindow(m_hwnd);
        ASSERT_TRUE(waitFor([&] { return m_window->widget()->isVisible(); }));
        // On X11 winId is the X window's id; xdotool, xwininfo and xprop take it in decimal.
        m_xid = QString::number(m_window->widget()->winId());
        ASSERT_TRUE(xdotool({"windowactivate", "--sync", m_xid}));
        // xdotool returns once the X server shows the window as active, but the layer learns of it
        // through its own events, hence a second wait.
        ASSERT_TRUE(waitFor([&] { return GetActiveWindow() == m_hwnd; }, 5000))
            << "the window never became active";
        // X sends button events to the window under the pointer, so the click and wheel tests
        // depend on this position.
        ASSERT_TRUE(xdotool({"mousemove", "--window", m_xid, "200", "150"}));
        // Lets late messages from showing, activating and the pointer move arrive before the
        // clear, so that they don't count in the test.
        pump(200);
        rec().clear();
    }
    void TearDown() override {
        // TearDown also runs when an assertion in SetUp failed, so the window may not be set. The
        // qualified name calls NSWindow's own orderOut, without virtual dispatch.
        if (m_window) m_window->NSWindow::orderOut();
        DestroyWindow(m_hwnd);
        pump(50);
    }

    std::vector<KeyMsg> keyMessages() const {
        std::vector<KeyMsg> out;
        for (auto& r : rec().of(m_hwnd))
            if (r.msg == WM_KEYDOWN || r.msg == WM_KEYUP) out.push_back({r.msg, r.wParam, r.lParam});
        return out;
    }
    // Moves are left out by default because their number varies with the pointer's path and
    // timing, which would upset the exact counts.
    std::vector<Received> mouseMessages(bool withMoves = false) const {
        std::vector<Received> out;
        for (auto& r : rec().of(m_hwnd))
            if (r.msg >= WM_MOUSE_RANGE_FIRST && r.msg <= WM_MOUSE_RANGE_LAST &&
                (withMoves || r.msg != WM_MOUSEMOVE))
                out.push_back(r);
        return out;
    }
    // Waits for at least n messages in total since the last clear. Surplus ones show up only in
    // the comparison that follows, which is why some tests pump a little first.
    bool waitForKeys(size_t n) {
        return waitFor([&] { return keyMessages().size() >= n; }, 5000);
    }

    std::string m_title;
    HWND m_hwnd = nullptr;
    std::shared_ptr<NSWinWindow> m_window;
    QString m_xid;
};

} // namespace

// A window manager that decorates: the frame that the layer reports is the one the window manager
// drew around the client area, in the lower-left coordinates of the primary screen, already for
// the first window the program shows (the decorations come after the window is first shown).
TEST_F(X11InputTest, FrameIsTheWindowManagersFrame) {
    WmGeometry g;
    ASSERT_TRUE(waitFor(
        [&] {
            // Extents of zero can be reported before the decorations exist, so the geometry is
            // read again until the top one is positive; g keeps the last reading for the checks
            // below.
            g = wmGeometry(m_xid);
            return g.valid && g.top > 0;
        },
        5000))
        << "the window manager reported no decorations";
    // Needed to turn X's downward y into the layer's upward y. With a screen height of 768, a
    // client top of 100, a height of 300 and decorations of 24 above and 4 below, frameTop is 76
    // and frameH 328, so r.top is 364 and r.bottom 692.
    const int screenHeight = QGuiApplication::primaryScreen()->geometry().height();
    const int frameX = g.x - g.left, frameTop = g.y - g.top;
    const int frameW = g.width + g.left + g.right, frameH = g.height + g.top + g.bottom;
    RECT r{};
    ASSERT_EQ(GetWindowRect(m_hwnd, &r), 1);
    EXPECT_EQ(r.left, frameX);
    EXPECT_EQ(r.right, frameX + frameW);
    EXPECT_EQ(r.top, screenHeight - (frameTop + frameH)); // the lower edge
    EXPECT_EQ(r.bottom, screenHeight - frameTop);
    // The content frame is relative to the window's frame with its origin at the lower left, so y
    // is the bottom decoration and not the title bar.
    const NSRect content = m_window->contentViewFrame();
    EXPECT_EQ(content.x, float(g.left));
    EXPECT_EQ(content.y, float(g.bottom));
    EXPECT_EQ(content.width, float(g.width));
    EXPECT_EQ(content.height, float(g.height));
}

TEST_F(X11InputTest, KeyPressesCarryThePlatformKeyCodes) {
    ASSERT_TRUE(xdotool({"key", "a", "Return", "F1", "Up"}));
    // xdotool presses and releases each key in turn: four keys, eight messages.
    ASSERT_TRUE(waitForKeys(8));
    std::vector<KeyMsg> expected;
    // In the order of the keys sent. The code of "a" is 0, so a zero code is a real key and can't
    // stand for "none".
    for (uint32_t code : {0u, 36u, 122u, 126u}) {
        expected.push_back({WM_KEYDOWN, code, 0});
        expected.push_back({WM_KEYUP, code, 0});
    }
    EXPECT_EQ(keyMessages(), expected);
    // The key maps turn them into the system's key codes.
    EXPECT_EQ(MacKeyToQelKey(0), 0x41u);
    EXPECT_EQ(MacKeyToQelKey(36), 0x0Du);
    EXPECT_EQ(MacKeyToQelKey(122), 0x70u);
    EXPECT_EQ(MacKeyToQelKey(126), 0x26u);
}

TEST_F(X11InputTest, EveryModifierChangeIsReported) {
    // Separate runs leave both keys held while their states are read below.
    ASSERT_TRUE(xdotool({"keydown", "Shift_L"}));
    ASSERT_TRUE(xdotool({"keydown", "Control_L"}));
    ASSERT_TRUE(waitForKeys(2));
    // -32768 is the 16-bit value with only the high bit set, which marks a key as held.
    EXPECT_EQ(GetKeyState(0x10), -32768);
    EXPECT_EQ(GetKeyState(0xA2), -32768);
    EXPECT_EQ(GetKeyState(0x12), 0);
    ASSERT_TRUE(xdotool({"keyup", "Control_L"}));
    ASSERT_TRUE(xdotool({"keyup", "Shift_L"}));
    ASSERT_TRUE(xdotool({"key", "Shift_R", "Control_R", "Alt_L", "Super_L"}));
    // The count includes the first two: two presses, two releases, then four keys with a press and
    // a release each.
    ASSERT_TRUE(waitForKeys(12));
    pump(100);
    std::vector<KeyMsg> expected = {{WM_KEYDOWN, 56, 0},
                                    {WM_KEYDOWN, 59, 0},
                                    {WM_KEYUP, 59, 0},
                                    {WM_KEYUP, 56, 0},
                                    // right-hand modifiers as the left-hand ones
                                    {WM_KEYDOWN, 56, 0},
                                    {WM_KEYUP, 56, 0},
                                    {WM_KEYDOWN, 59, 0},
                                    {WM_KEYUP, 59, 0},
                                    {WM_KEYDOWN, 58, 0},
                                    {WM_KEYUP, 58, 0},
                                    {WM_KEYDOWN, 55, 0},
                                    {WM_KEYUP, 55, 0}};
    EXPECT_EQ(keyMessages(), expected);
    EXPECT_EQ(GetKeyState(0x10), 0);
    EXPECT_EQ(MacKeyToQelKey(56), 0x10u);
    EXPECT_EQ(MacKeyToQelKey(59), 0x11u);
    EXPECT_EQ(MacKeyToQelKey(58), 0x12u);
    EXPECT_EQ(MacKeyToQelKey(55), 0x5Bu);
}

// One full press and release of Caps Lock yields a single message: a key down when the lock goes
// on and a key up when it goes off. The waits therefore count one message per press.
TEST_F(X11InputTest, CapsLockTogglesOnItsPresses) {
    auto platformCapsLock = [] { return (qelp::modifierFlags() & qelp::kModifierCapsLock) != 0; };
    ASSERT_TRUE(xdotool({"key", "Caps_Lock"}));
    ASSERT_TRUE(waitForKeys(1));
    pump(100);
    EXPECT_EQ(keyMessages(), (std::vector<KeyMsg>{{WM_KEYDOWN, 57, 0}}));
    // Only the low bit is set: the lock is on, but the key doesn't count as held.
    EXPECT_EQ(GetKeyState(0x14), 1);
    EXPECT_TRUE(platformCapsLock());
    ASSERT_TRUE(xdotool({"key", "Caps_Lock"}));
    ASSERT_TRUE(waitForKeys(2));
    pump(100); // the release of the second press, which still shows the lock, has arrived too
    EXPECT_EQ(keyMessages().back(), (KeyMsg{WM_KEYUP, 57, 0}));
    EXPECT_EQ(GetKeyState(0x14), 0);
    EXPECT_FALSE(platformCapsLock());
    // A third press turns it on again, and an ordinary key afterwards keeps it on.
    ASSERT_TRUE(xdotool({"key", "Caps_Lock"}));
    ASSERT_TRUE(waitForKeys(3));
    ASSERT_TRUE(xdotool({"key", "a"}));
    // Three lock messages plus the press and release of "a".
    ASSERT_TRUE(waitForKeys(5));
    pump(100);
    EXPECT_EQ(GetKeyState(0x14), 1);
    EXPECT_TRUE(platformCapsLock());
    ASSERT_TRUE(xdotool({"key", "Caps_Lock"})); // leave the lock off for the other tests
    ASSERT_TRUE(waitForKeys(6));
    pump(100);
    EXPECT_FALSE(platformCapsLock());
    EXPECT_EQ(MacKeyToQelKey(57), 0x14u);
}

TEST_F(X11InputTest, AutoRepeatGivesRepeatedKeyDownsAndOneKeyUp) {
    ASSERT_TRUE(xdotool({"keydown", "b"}));
    pump(1200); // longer than the server's repeat delay
    ASSERT_TRUE(xdotool({"keyup", "b"}));
    // The number of repeats depends on the server's rate, so this waits for the closing key up
    // instead of a count.
    ASSERT_TRUE(waitFor(
        [&] {
            auto k = keyMessages();
            return !k.empty() && k.back().msg == WM_KEYUP;
        },
        5000));
    auto k = keyMessages();
    // The least that proves a repeat: first press, one repeat, release.
    ASSERT_GE(k.size(), 3u) << "no auto-repeat from the server";
    EXPECT_EQ(k.front(), (KeyMsg{WM_KEYDOWN, 11, 0}));
    // Checks what lies between the first and last message. Bit 30 says the key was already down
    // and the low 1 is the repeat count. A key up in the middle fails here too; X itself reports
    // auto-repeat as release and press pairs.
    for (size_t i = 1; i + 1 < k.size(); ++i)
        EXPECT_EQ(k[i], (KeyMsg{WM_KEYDOWN, 11, 0x40000001})) << i;
    EXPECT_EQ(k.back(), (KeyMsg{WM_KEYUP, 11, 0}));
}

TEST_F(X11InputTest, ClicksDoubleClicksAndDrags) {
    // Window coordinates: lower left of the frame, y up; the frame as the window manager drew it.
    const WmGeometry g = wmGeometry(m_xid);
    ASSERT_TRUE(g.valid) << "no geometry from xwininfo and xprop";
    // Turns a client position with y down into a frame position with y up. With borders of 4 and a
    // client height of 300, (50, 40) becomes (54, 264).
    auto at = [&](int x, int y) { return LPARAM(PackCoordinates(g.left + x, g.bottom + (g.height - y))); };
    ASSERT_TRUE(xdotool({"mousemove", "--window", m_xid, "50", "40"}));
    ASSERT_TRUE(xdotool({"click", "1"}));
    ASSERT_TRUE(waitFor([&] { return mouseMessages().size() >= 2; }, 5000));
    auto m = mouseMessages();
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].msg, UINT(WM_LBUTTONDOWN));
    EXPECT_EQ(m[0].wParam, WPARAM(MK_LBUTTON));
    EXPECT_EQ(m[0].lParam, at(50, 40));
    EXPECT_EQ(m[1].msg, UINT(WM_LBUTTONUP));
    // The button is no longer held once its release is reported, so no flag remains.
    EXPECT_EQ(m[1].wParam, 0u);

    struct Case {
        const char* button;
        std::vector<UINT> downs;
    };
    // X numbers the buttons 1 left, 2 middle, 3 right. Only the middle button's second press is
    // expected as a double-click message; left and right give two plain downs.
    const Case cases[] = {
        {"1", {WM_LBUTTONDOWN, WM_LBUTTONDOWN}},
        {"3", {WM_RBUTTONDOWN, WM_RBUTTONDOWN}},
        {"2", {WM_MBUTTONDOWN, WM_MBUTTONDBLCLK}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.button);
        rec().clear();
        pump(600); // past the double-click interval of the previous clicks
        ASSERT_TRUE(xdotool({"click", "--repeat", "2", "--delay", "80", c.button}));
        // Two presses and two releases.
        ASSERT_TRUE(waitFor([&] { return mouseMessages().size() >= 4; }, 5000));
        std::vector<UINT> downs;
        for (auto& r : mouseMessages())
            if (r.msg != WM_LBUTTONUP && r.msg != WM_RBUTTONUP && r.msg != WM_MBUTTONUP)
                downs.push_back(r.msg);
        EXPECT_EQ(downs, c.downs);
    }

    rec().clear();
    // Three runs, so that the button stays held during the move.
    ASSERT_TRUE(xdotool({"mousedown", "1"}));
    ASSERT_TRUE(xdotool({"mousemove", "--window", m_xid, "120", "90"}));
    ASSERT_TRUE(xdotool({"mouseup", "1"}));
    ASSERT_TRUE(waitFor([&] { return mouseMessages().size() >= 2; }, 5000));
    pump(100);
    bool dragged = false;
    // One move with the left button flag is enough, as the number of moves isn't fixed.
    for (auto& r : mouseMessages(true))
        if (r.msg == WM_MOUSEMOVE && (r.wParam & MK_LBUTTON)) dragged = true;
    EXPECT_TRUE(dragged);
}

TEST_F(X11InputTest, WheelTurns) {
    struct Case {
        const char* button;
        UINT msg;
        uint32_t high;
    };
    // X reports wheel steps as clicks of buttons 4 to 7. The high word holds the signed turn in 16
    // bits: 0xFFC4 is 65536 - 60, that is -60.
    const Case cases[] = {
        {"4", WM_MOUSEWHEEL, 60},      // away from the user
        {"5", WM_MOUSEWHEEL, 0xFFC4},  // towards the user
        {"6", WM_MOUSEHWHEEL, 60},     // left
        {"7", WM_MOUSEHWHEEL, 0xFFC4}, // right
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.button);
        rec().clear();
        ASSERT_TRUE(xdotool({"click", c.button}));
        ASSERT_TRUE(waitFor([&] { return !mouseMessages().empty(); }, 5000));
        // Gives a surplus message time to arrive, since the press and release of a wheel button
        // must yield exactly one.
        pump(50);
        auto m = mouseMessages();
        ASSERT_EQ(m.size(), 1u);
        EXPECT_EQ(m[0].msg, c.msg);
        EXPECT_EQ(m[0].wParam >> 16, c.high);
    }
}

TEST_F(X11InputTest, WindowManagerMinimiseAndRestoreSendSizeCodes) {
    ASSERT_TRUE(xdotool({"windowminimize", "--sync", m_xid}));
    ASSERT_TRUE(waitFor([&] { return !rec().of(m_hwnd, WM_SIZE).empty(); }, 5000));
    EXPECT_EQ(rec().of(m_hwnd, WM_SIZE).front().wParam, WPARAM(SIZE_MINIMIZED));
    EXPECT_EQ(IsIconic(m_hwnd), 1);
    // Without this, front() below would still find the minimise message.
    rec().clear();
    // Activating a minimised window makes the window manager show it again.
    ASSERT_TRUE(xdotool({"windowactivate", "--sync", m_xid}));
    ASSERT_TRUE(waitFor([&] { return !rec().of(m_hwnd, WM_SIZE).empty(); }, 5000));
    EXPECT_EQ(rec().of(m_hwnd, WM_SIZE).front().wParam, WPARAM(SIZE_RESTORED));
    EXPECT_EQ(IsIconic(m_hwnd), 0);
}
