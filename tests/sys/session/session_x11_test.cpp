// The session window on a real X server with a window manager, made through the window layer:
// the image as it reaches the screen, clicks and keys sent with xdotool, resizing by the window
// manager, and full screen entered and left.

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QProcess>
#include <QScreen>
#include <QWidget>

#include <algorithm>
#include <cstdlib>

#include "sys/session/session_geometry.h"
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
    // A window manager busy with other work may not give a new window the focus on its own; the
    // window asks for it, as a pager would, while it stands still without it.
    bool settled() {
        NSRect before{};
        QElapsedTimer asked;
        return waitFor(
            [&] {
                const NSRect f = win->frame();
                const bool same = f == before;
                before = f;
                const bool active = win->widget()->isActiveWindow();
                if (same && !active && (!asked.isValid() || asked.elapsed() > 1000)) {
                    asked.start();
                    xdotool({"windowactivate", xid()});
                }
                return same && active && win->widget()->frameGeometry() != win->widget()->geometry();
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
    ASSERT_TRUE(xdotool({"windowsize", xid(), "720", "530"}));
    ASSERT_TRUE(waitFor([&] { return win->widget()->size() == QSize(720, 530); }, kWait));
    ASSERT_TRUE(waitFor(
        [&] {
            const auto sizes = messagesOf(win, WM_SIZE);
            const NSRect f = win->frame();
            return !sizes.empty() && uint32_t(sizes.back().lParam) == PackCoordinates(f.width, f.height);
        },
        kWait));
    EXPECT_GT(win->frame().height, 530) << "the title bar is part of the frame";
}

// A resize that the window manager makes for the user ends within the minimum frame (512 x 512)
// and content (640 x 480) sizes and, while the image is scaled, on the image's proportions; the
// top edge stays where it was.
TEST_F(SessionX11Test, ResizingByTheUserKeepsTheMinimumAndTheImageProportions) {
    struct Case {
        const char* what;
        bool scaled;
        int width, height; // asked of the window manager, content size
    } cases[] = {
        {"unscaled, below both minima", false, 300, 200}, {"unscaled, too low only", false, 900, 300},
        {"unscaled, above the minima", false, 800, 600},  {"scaled, off the proportions", true, 1100, 560},
        {"scaled, below the minima", true, 300, 200},
    };
    win->setImage(quadrants(1000, 500));
    ASSERT_TRUE(settled());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        win->setAutoresizesContent(c.scaled);
        // From a frame the program sets, itself below the minima, near the top of the 1024-high
        // screen so that the window manager need not move the grown window to keep it on screen.
        win->setFrame(NSRect{100, 674, 520, 300}, true);
        ASSERT_TRUE(waitFor([&] { return win->frame().width == 520 && win->frame().height == 300; }, kWait));
        winlayer_test::pump(200);
        const NSRect before = win->frame();
        const QSize start = win->widget()->size();
        ASSERT_TRUE(xdotool({"windowsize", xid(), QString::number(c.width), QString::number(c.height)}));
        const int decoW = int(before.width) - start.width(), decoH = int(before.height) - start.height();
        const int needW = std::max(640, 512 - decoW), needH = std::max(480, 512 - decoH);
        QSize got;
        const bool ended = waitFor(
            [&] {
                got = win->widget()->size();
                const bool minima = got.width() >= needW && got.height() >= needH;
                // On the 2:1 image, within the rounding of one pixel.
                const bool proportions = !c.scaled || std::abs(got.width() - 2 * got.height()) <= 1;
                return got != start && minima && proportions;
            },
            kWait);
        ASSERT_TRUE(ended) << got.width() << "x" << got.height();
        winlayer_test::pump(300);
        EXPECT_EQ(win->widget()->size(), got) << "the answer was not final";
        if (!c.scaled) {
            EXPECT_EQ(got, QSize(std::max(c.width, needW), std::max(c.height, needH)));
        } else {
            // At the minimum in one dimension, or at the size asked in the one the user led.
            const bool atMinimum = got.width() == needW || got.height() == needH;
            const bool userLed = got.width() == c.width || got.height() == c.height;
            EXPECT_TRUE(atMinimum || userLed) << got.width() << "x" << got.height();
        }
        EXPECT_FLOAT_EQ(win->frame().maxY(), before.maxY()) << "the top edge moved";
    }
}

// The program's own frames are not bound by the user's minimum or proportions: each frame scale
// lands on its valid frame (whose proportions are the whole frame's, title bar included) and
// stays there.
TEST_F(SessionX11Test, FrameScaleChangesLandExactly) {
    win->setImage(quadrants(1000, 500));
    ASSERT_TRUE(settled());
    for (float s : {0.3f, 0.8f, 0.25f, 0.5f}) {
        SCOPED_TRACE(s);
        const NSRect f = win->frame();
        const NSRect want = win->validRectForFrame(
            qelsession::centredOn(win->frameRectForContentRect(NSRect{0, 0, 1000 * s, 500 * s}),
                                  {f.x + f.width * 0.5f, f.y + f.height * 0.5f}),
            true);
        // The desktop holds whole pixels.
        auto landed = [&] {
            const NSRect g = win->frame();
            return std::abs(g.x - want.x) <= 1 && std::abs(g.y - want.y) <= 1 &&
                   std::abs(g.width - want.width) <= 1 && std::abs(g.height - want.height) <= 1;
        };
        win->setFrameScale(s);
        ASSERT_TRUE(waitFor(landed, kWait))
            << NSStringFromRect(win->frame()) << " instead of " << NSStringFromRect(want);
        winlayer_test::pump(300);
        EXPECT_TRUE(landed()) << NSStringFromRect(win->frame()) << " instead of " << NSStringFromRect(want);
        if (s < 0.5f) {
            EXPECT_LT(win->widget()->width(), 640) << "below the user's minimum";
        }
    }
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
