// The session window on a real X server with a window manager, made through the window layer:
// the image as it reaches the screen, clicks and keys sent with xdotool, resizing by the window
// manager, and full screen entered and left.

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QProcess>
#include <QScreen>
#include <QWidget>

#include <cstdlib>

#include "sys/winlayer/win_messages.h"
#include "tests/sys/session/session_fixture.h"

namespace {

using session_test::createSessionWindow;
using session_test::messagesOf;
using session_test::quadrants;
using winlayer_test::Recorder;
using winlayer_test::waitFor;

constexpr int kWait = 20000;

bool xdotool(const QStringList& args) {
    QProcess p;
    p.start("xdotool", args);
    if (!p.waitForStarted(5000)) return false;
    if (!waitFor([&] { return p.state() == QProcess::NotRunning; }, 15000)) {
        p.kill();
        p.waitForFinished(2000);
        return false;
    }
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

class SessionX11Test : public testing::Test {
protected:
    void SetUp() override {
        Recorder::instance().clear();
        win = createSessionWindow(100, 300, 500, 500);
        ASSERT_TRUE(win);
    }
    void TearDown() override {
        if (!win) return;
        HWND h = win->handle();
        win.reset();
        DestroyWindow(h);
        winlayer_test::pump(50);
    }
    // The pixel as the X server holds it, in the content's coordinates.
    QRgb screenPixel(int x, int y) {
        const QPoint g = win->widget()->mapToGlobal(QPoint(x, y));
        return QGuiApplication::primaryScreen()->grabWindow(0, g.x(), g.y(), 1, 1).toImage().pixel(0, 0) |
               0xFF000000u;
    }
    QString xid() const { return QString::number(win->widget()->winId()); }
    // Waits until the window manager has decorated and placed the window, and it has the keyboard.
    bool settled() {
        NSRect before{};
        return waitFor(
            [&] {
                const NSRect f = win->frame();
                const bool same = f == before;
                before = f;
                return same && win->widget()->isActiveWindow() &&
                       win->widget()->frameGeometry() != win->widget()->geometry();
            },
            kWait);
    }
    std::shared_ptr<QELCSessionWindow> win;
};

// The content is what the frame leaves after the window manager's decorations: sizes and
// points are taken from it.
TEST_F(SessionX11Test, ScaledImageOnScreenIsUprightAndClicksReachRemotePoints) {
    win->setImage(quadrants(1000, 500));
    QSize c;
    ASSERT_TRUE(waitFor(
        [&] {
            c = win->widget()->size();
            return win->isVisible() && c.height() > 100 && std::abs(c.width() - 2 * c.height()) <= 2;
        },
        kWait))
        << c.width() << "x" << c.height();
    const int w = c.width(), h = c.height();
    ASSERT_TRUE(waitFor([&] { return screenPixel(w / 4, h / 4) == 0xFFFF0000u; }, kWait)) << "never drawn";
    EXPECT_EQ(screenPixel(3 * w / 4, h / 4), 0xFF00FF00u);
    EXPECT_EQ(screenPixel(w / 4, 3 * h / 4), 0xFF0000FFu);
    EXPECT_EQ(screenPixel(3 * w / 4, 3 * h / 4), 0xFFFFFFFFu);

    const double s = win->frameScale();
    ASSERT_NEAR(s, w / 1000.0, 0.01);
    const QPoint clicks[] = {{w / 2, h / 2}, {10, 20}, {4 * w / 5, 4 * h / 5}};
    for (const QPoint& p : clicks) {
        Recorder::instance().clear();
        ASSERT_TRUE(
            xdotool({"mousemove", "--window", xid(), QString::number(p.x()), QString::number(p.y())}));
        ASSERT_TRUE(xdotool({"click", "1"}));
        ASSERT_TRUE(waitFor([&] { return !messagesOf(win, WM_LBUTTONDOWN).empty(); }, kWait))
            << p.x() << "," << p.y();
        const uint32_t l = uint32_t(messagesOf(win, WM_LBUTTONDOWN).front().lParam);
        // Twice as far from the image's top left as in the window, at about half scale.
        EXPECT_NEAR(double(l & 0xFFFF), p.x() / s, 1.0) << p.x() << "," << p.y();
        EXPECT_NEAR(double(l >> 16), p.y() / s, 1.0) << p.x() << "," << p.y();
    }
}

TEST_F(SessionX11Test, UnscaledImageAtItsOwnSizeIsUprightAndCentred) {
    win->setAutoresizesContent(false);
    win->setImage(quadrants(200, 100));
    ASSERT_TRUE(
        waitFor([&] { return win->isVisible() && win->remoteDesktop()->size() == QSize(200, 100); }, kWait));
    // Centred in the content: the image spans 100 x 50 around the middle.
    const int cx = win->widget()->width() / 2, cy = win->widget()->height() / 2;
    ASSERT_TRUE(waitFor([&] { return screenPixel(cx - 40, cy - 25) == 0xFFFF0000u; }, kWait))
        << "never drawn";
    EXPECT_EQ(screenPixel(cx + 40, cy - 25), 0xFF00FF00u);
    EXPECT_EQ(screenPixel(cx - 40, cy + 25), 0xFF0000FFu);
    EXPECT_EQ(screenPixel(cx + 40, cy + 25), 0xFFFFFFFFu);
    EXPECT_EQ(screenPixel(cx - 110, cy), 0xFF404040u);
    EXPECT_EQ(screenPixel(cx, cy - 60), 0xFF404040u);
}

TEST_F(SessionX11Test, CommandKeyReachesTheProcedureAsOneKeyDownAndOneKeyUp) {
    win->setImage(quadrants(500, 500));
    win->widget()->activateWindow();
    ASSERT_TRUE(settled()) << "no decorated, active window";
    Recorder::instance().clear();
    ASSERT_TRUE(xdotool({"key", "--clearmodifiers", "super+q"}));
    auto ofQ = [&](UINT msg) {
        size_t n = 0;
        for (const auto& m : messagesOf(win, msg))
            n += m.wParam == 12;
        return n;
    };
    ASSERT_TRUE(waitFor([&] { return ofQ(WM_KEYUP) >= 1; }, kWait)) << "no key-up of Q";
    winlayer_test::pump(300);
    EXPECT_EQ(ofQ(WM_KEYDOWN), 1u);
    EXPECT_EQ(ofQ(WM_KEYUP), 1u);
}

TEST_F(SessionX11Test, ResizingByTheWindowManagerSendsTheFrameSize) {
    win->setAutoresizesContent(false);
    win->setImage(quadrants(200, 100));
    ASSERT_TRUE(settled());
    Recorder::instance().clear();
    ASSERT_TRUE(xdotool({"windowsize", xid(), "420", "330"}));
    ASSERT_TRUE(waitFor([&] { return win->widget()->size() == QSize(420, 330); }, kWait));
    ASSERT_TRUE(waitFor(
        [&] {
            const auto sizes = messagesOf(win, WM_SIZE);
            const NSRect f = win->frame();
            return !sizes.empty() && uint32_t(sizes.back().lParam) == PackCoordinates(f.width, f.height);
        },
        kWait));
    EXPECT_GT(win->frame().height, 330) << "the title bar is part of the frame";
}

TEST_F(SessionX11Test, FullScreenEnterAndLeaveRestoresTheFrame) {
    win->setImage(quadrants(400, 300));
    ASSERT_TRUE(waitFor(
        [&] {
            const QSize c = win->widget()->size();
            return c.height() > 100 && std::abs(c.width() * 3 - c.height() * 4) <= 4;
        },
        kWait));
    ASSERT_TRUE(settled()) << "no decorated frame from the window manager";
    const NSRect before = win->frame();
    const QSize screen = win->widget()->screen()->size();
    win->toggleFullScreen();
    ASSERT_TRUE(waitFor([&] { return win->isFullScreen() && win->widget()->size() == screen; }, kWait))
        << win->widget()->width() << "x" << win->widget()->height();
    EXPECT_EQ(win->nonFullScreenFrameBackup(), before);
    // The image keeps its proportions on the 1280 x 1024 screen.
    EXPECT_FLOAT_EQ(win->validContentRect()->width, 1280);
    EXPECT_FLOAT_EQ(win->validContentRect()->height, 960);
    win->toggleFullScreen();
    ASSERT_TRUE(waitFor([&] { return !win->isFullScreen() && win->frame() == before; }, kWait))
        << NSStringFromRect(win->frame()) << " instead of " << NSStringFromRect(before);
}

} // namespace
