// The session window on a real X server with a window manager: the image as it reaches the
// screen, clicks sent with xdotool, and full screen entered and left.

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QScreen>
#include <vector>

#include "sys/session/session_window.h"
#include "sys/winlayer/win_messages.h"

namespace {

template <class F> bool waitFor(F done, int ms = 15000) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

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

QImage quadrants(int w, int h) {
    QImage img(w, h, QImage::Format_ARGB32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const bool right = x >= w / 2, bottom = y >= h / 2;
            img.setPixel(x, y,
                         !bottom ? (right ? qRgb(0, 255, 0) : qRgb(255, 0, 0))
                                 : (right ? qRgb(255, 255, 255) : qRgb(0, 0, 255)));
        }
    return img;
}

class SessionX11Test : public testing::Test {
protected:
    void SetUp() override {
        win.setMessageSink([this](uint32_t m, uintptr_t, intptr_t l) {
            if (m == WM_LBUTTONDOWN) presses.push_back(uint32_t(l));
        });
    }
    // The pixel as the X server holds it, in window coordinates.
    QRgb screenPixel(int x, int y) {
        const QPoint g = win.mapToGlobal(QPoint(x, y));
        return QGuiApplication::primaryScreen()->grabWindow(0, g.x(), g.y(), 1, 1).toImage().pixel(0, 0) |
               0xFF000000u;
    }
    QELCSessionWindow win;
    std::vector<uint32_t> presses;
};

TEST_F(SessionX11Test, ScaledImageOnScreenIsUprightAndClicksReachRemotePoints) {
    win.setGeometry(100, 100, 500, 500);
    win.show();
    win.setImage(quadrants(1000, 500));
    ASSERT_TRUE(waitFor([&] { return win.isVisible() && win.size() == QSize(500, 250); }))
        << win.width() << "x" << win.height();
    ASSERT_TRUE(waitFor([&] { return screenPixel(100, 50) == 0xFFFF0000u; })) << "never drawn";
    EXPECT_EQ(screenPixel(400, 50), 0xFF00FF00u);
    EXPECT_EQ(screenPixel(100, 200), 0xFF0000FFu);
    EXPECT_EQ(screenPixel(400, 200), 0xFFFFFFFFu);

    const QString xid = QString::number(win.winId());
    struct Click {
        int x, y;
        uint32_t rx, ry;
    } clicks[] = {{250, 125, 500, 250}, {10, 20, 20, 40}, {400, 200, 800, 400}};
    for (const auto& c : clicks) {
        presses.clear();
        ASSERT_TRUE(xdotool({"mousemove", "--window", xid, QString::number(c.x), QString::number(c.y)}));
        ASSERT_TRUE(xdotool({"click", "1"}));
        ASSERT_TRUE(waitFor([&] { return !presses.empty(); })) << c.x << "," << c.y;
        EXPECT_EQ(presses.front(), c.rx | (c.ry << 16)) << c.x << "," << c.y;
    }
}

TEST_F(SessionX11Test, FullScreenEnterAndLeaveRestoresTheFrame) {
    win.setGeometry(150, 120, 400, 300);
    win.show();
    win.setImage(quadrants(400, 300));
    ASSERT_TRUE(waitFor([&] { return win.isVisible() && win.size() == QSize(400, 300); }));
    // The window manager places the frame; take the settled geometry as the one to restore.
    QRect before;
    ASSERT_TRUE(waitFor([&] {
        const QRect g = win.geometry();
        const bool same = g == before;
        before = g;
        return same && win.frameGeometry() != win.geometry();
    })) << "no decorated frame from the window manager";
    const QSize screen = win.screen()->size();
    win.enterFullScreen();
    ASSERT_TRUE(waitFor([&] { return win.geometry().size() == screen; }))
        << win.width() << "x" << win.height();
    win.exitFullScreen();
    ASSERT_TRUE(waitFor([&] { return win.geometry() == before && !win.isFullScreen(); }))
        << win.geometry().x() << "," << win.geometry().y() << " " << win.width() << "x" << win.height();
}

} // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    if (testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
