#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QScrollBar>
#include <QTest>
#include <QWheelEvent>
#include <cstdlib>
#include <thread>
#include <vector>

#include "sys/session/session_window.h"
#include "sys/winlayer/win_messages.h"

namespace {

struct Message {
    uint32_t msg;
    uintptr_t wParam;
    intptr_t lParam;
};

// Quadrants in distinct colours, so that an upside-down or mirrored image shows at once.
QImage quadrants(int w, int h) {
    QImage img(w, h, QImage::Format_ARGB32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const bool right = x >= w / 2, bottom = y >= h / 2;
            QRgb c = !bottom ? (right ? qRgb(0, 255, 0) : qRgb(255, 0, 0))
                             : (right ? qRgb(255, 255, 255) : qRgb(0, 0, 255));
            img.setPixel(x, y, c);
        }
    return img;
}

template <class F> bool waitFor(F done, int ms = 10000) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

class SessionWindowTest : public testing::Test {
protected:
    void SetUp() override {
        win.setMessageSink([this](uint32_t m, uintptr_t w, intptr_t l) { messages.push_back({m, w, l}); });
    }
    std::vector<Message> messagesOf(uint32_t m) const {
        std::vector<Message> out;
        for (const auto& x : messages)
            if (x.msg == m) out.push_back(x);
        return out;
    }
    QRgb pixel(int x, int y) { return win.grab().toImage().pixel(x, y) | 0xFF000000u; }

    QELCSessionWindow win;
    std::vector<Message> messages;
};

constexpr QRgb kRed = 0xFFFF0000, kGreen = 0xFF00FF00, kBlue = 0xFF0000FF, kWhite = 0xFFFFFFFF;
constexpr QRgb kGrey = 0xFF404040;

TEST_F(SessionWindowTest, ScaledToFitKeepsAspectDrawsUprightAndMapsClicks) {
    win.resize(500, 500);
    win.show();
    win.setImage(quadrants(1000, 500));
    ASSERT_TRUE(waitFor([&] {
        return win.size() == QSize(500, 250) && win.remoteDesktop()->size() == QSize(500, 250);
    })) << win.width()
        << "x" << win.height();
    EXPECT_FLOAT_EQ(win.frameScale(), 0.5f);
    const qelp::Rect r = win.validContentRect();
    EXPECT_FLOAT_EQ(r.width, 500);
    EXPECT_FLOAT_EQ(r.height, 250);

    // First image row at the top, first column at the left.
    EXPECT_EQ(pixel(100, 50), kRed);
    EXPECT_EQ(pixel(400, 50), kGreen);
    EXPECT_EQ(pixel(100, 200), kBlue);
    EXPECT_EQ(pixel(400, 200), kWhite);

    struct Click {
        QPoint view;
        uint32_t x, y;
    } clicks[] = {{{250, 125}, 500, 250}, {{1, 1}, 2, 2}, {{100, 200}, 200, 400}, {{499, 249}, 998, 498}};
    for (const auto& c : clicks) {
        messages.clear();
        QTest::mouseClick(win.remoteDesktop(), Qt::LeftButton, {}, c.view);
        const auto down = messagesOf(WM_LBUTTONDOWN), up = messagesOf(WM_LBUTTONUP);
        ASSERT_EQ(down.size(), 1u);
        ASSERT_EQ(up.size(), 1u);
        EXPECT_EQ(uint32_t(down[0].lParam), c.x | (c.y << 16)) << c.view.x() << "," << c.view.y();
        EXPECT_EQ(down[0].wParam & MK_LBUTTON, uintptr_t(MK_LBUTTON));
    }
}

TEST_F(SessionWindowTest, UnscaledContentScrollsAndReportsKnobPositions) {
    win.setAutoresizesContent(false);
    win.resize(400, 300);
    win.show();
    win.setImage(quadrants(1000, 500));
    ASSERT_TRUE(waitFor([&] { return win.contentView()->horizontalScrollBar()->maximum() > 0; }));
    EXPECT_EQ(win.remoteDesktop()->size(), QSize(1000, 500));
    EXPECT_FLOAT_EQ(win.frameScale(), 1.0f);
    EXPECT_EQ(win.size(), QSize(400, 300)) << "no stretching with scaling off";

    messages.clear();
    win.contentView()->horizontalScrollBar()->setValue(500);
    win.contentView()->verticalScrollBar()->setValue(150);
    ASSERT_TRUE(
        waitFor([&] { return win.documentVisibleRect().x == 500 && win.documentVisibleRect().y == 150; }));
    const auto h = messagesOf(WM_HSCROLL), v = messagesOf(WM_VSCROLL);
    ASSERT_FALSE(h.empty());
    ASSERT_FALSE(v.empty());
    EXPECT_EQ(h.back().wParam, (500u << 16) | SB_THUMBTRACK);
    EXPECT_EQ(v.back().wParam, (150u << 16) | SB_THUMBTRACK);
    EXPECT_EQ(h.back().lParam, 0);

    // The top left of the window now shows image pixel (505, 155): the green quadrant.
    EXPECT_EQ(pixel(5, 5), kGreen);
    EXPECT_EQ(pixel(5, 100), kWhite);
    messages.clear();
    QTest::mouseClick(win.remoteDesktop(), Qt::RightButton, {}, QPoint(510, 160));
    const auto down = messagesOf(WM_RBUTTONDOWN);
    ASSERT_EQ(down.size(), 1u);
    EXPECT_EQ(uint32_t(down[0].lParam), 510u | (160u << 16));

    // The wheel goes to the server, never scrolls the view.
    QWheelEvent wheel(QPointF(50, 50), win.mapToGlobal(QPointF(50, 50)), {}, QPoint(0, -120), Qt::NoButton,
                      {}, Qt::NoScrollPhase, false);
    QApplication::sendEvent(win.contentView()->viewport(), &wheel);
    EXPECT_EQ(win.contentView()->verticalScrollBar()->value(), 150);
}

TEST_F(SessionWindowTest, SmallUnscaledImageIsCentred) {
    win.setAutoresizesContent(false);
    win.resize(600, 400);
    win.show();
    win.setImage(quadrants(200, 100));
    ASSERT_TRUE(waitFor([&] { return win.remoteDesktop()->pos() == QPoint(200, 150); }))
        << win.remoteDesktop()->pos().x() << "," << win.remoteDesktop()->pos().y();
    const qelp::Rect visible = win.documentVisibleRect();
    EXPECT_FLOAT_EQ(visible.x, -200);
    EXPECT_FLOAT_EQ(visible.y, -150);
    EXPECT_EQ(pixel(200, 150), kRed);
    EXPECT_EQ(pixel(399, 249), kWhite);
    EXPECT_EQ(pixel(199, 150), kGrey);
    EXPECT_EQ(pixel(400, 250), kGrey);
    // The clip view around a small document is not the content view: clicks there stay local.
    messages.clear();
    QTest::mouseClick(win.contentView()->viewport(), Qt::LeftButton, {}, QPoint(190, 160));
    EXPECT_TRUE(messagesOf(WM_LBUTTONDOWN).empty()) << "outside the image no press reaches the server";
}

TEST_F(SessionWindowTest, SwitchingScalingAndImagesOfNewSizes) {
    win.resize(400, 400);
    win.show();
    win.setImage(quadrants(400, 200));
    ASSERT_TRUE(waitFor([&] { return win.size() == QSize(400, 200); }));
    win.setAutoresizesContent(false);
    ASSERT_TRUE(waitFor([&] { return win.remoteDesktop()->size() == QSize(400, 200); }));
    win.setImage(quadrants(800, 600));
    ASSERT_TRUE(waitFor([&] { return win.remoteDesktop()->size() == QSize(800, 600); }));
    win.setAutoresizesContent(true);
    ASSERT_TRUE(waitFor([&] {
        const QSize s = win.size();
        return std::abs(s.width() * 3 - s.height() * 4) <= 4; // whole pixels
    })) << win.width()
        << "x" << win.height();
    // An empty image never divides by zero nor collapses the window.
    win.setImage(QImage());
    EXPECT_FLOAT_EQ(win.frameScale(), 1.0f);
    EXPECT_FALSE(win.size().isEmpty());
}

TEST_F(SessionWindowTest, FrameScaleSizesTheWindowOrOnlyReloads) {
    win.setGeometry(100, 100, 200, 100);
    win.show();
    win.setImage(quadrants(200, 100));
    ASSERT_TRUE(waitFor([&] { return win.size() == QSize(200, 100); }));
    struct Case {
        float scale;
        QSize want;
    } cases[] = {{2, {400, 200}}, {0, {200, 100}}, {0.5f, {100, 50}}, {-3, {100, 50}}};
    for (const auto& c : cases) {
        const QPoint centre = win.geometry().center();
        messages.clear();
        win.setFrameScale(c.scale, false);
        ASSERT_TRUE(waitFor([&] { return win.size() == c.want; }))
            << c.scale << ": " << win.width() << "x" << win.height();
        EXPECT_LE((win.geometry().center() - centre).manhattanLength(), 2) << c.scale;
        EXPECT_TRUE(messagesOf(NSW_RELOAD).empty());
    }
    win.setAutoresizesContent(false);
    messages.clear();
    win.setFrameScale(2);
    EXPECT_EQ(messagesOf(NSW_RELOAD).size(), 1u);
}

TEST_F(SessionWindowTest, ButtonHeldWhenTheWindowLosesActivationIsReleased) {
    win.resize(300, 300);
    win.show();
    win.activateWindow();
    win.setImage(quadrants(300, 300));
    ASSERT_TRUE(waitFor([&] { return win.isActiveWindow(); }));
    QTest::mousePress(win.remoteDesktop(), Qt::LeftButton, {}, QPoint(10, 10));
    ASSERT_EQ(messagesOf(WM_LBUTTONDOWN).size(), 1u);
    QWidget other;
    other.resize(100, 100);
    other.show();
    other.activateWindow();
    ASSERT_TRUE(waitFor([&] { return !messagesOf(WM_LBUTTONUP).empty(); })) << "the button stayed down";
    EXPECT_EQ(messagesOf(WM_LBUTTONUP).size(), 1u);
    win.activateWindow();
    ASSERT_TRUE(waitFor([&] { return win.isActiveWindow(); }));
    other.activateWindow();
    ASSERT_TRUE(waitFor([&] { return other.isActiveWindow(); }));
    EXPECT_EQ(messagesOf(WM_LBUTTONUP).size(), 1u) << "released once only";
}

TEST_F(SessionWindowTest, KeysReachTheServerOnceAndNothingStaysDownOnDeactivation) {
    win.resize(300, 300);
    win.show();
    win.activateWindow();
    win.setImage(quadrants(300, 300));
    win.remoteDesktop()->setFocus();
    ASSERT_TRUE(waitFor([&] { return win.isActiveWindow() && win.remoteDesktop()->hasFocus(); }));

    QTest::keyClick(win.remoteDesktop(), Qt::Key_A);
    EXPECT_EQ(messagesOf(WM_KEYDOWN).size(), 1u);
    EXPECT_EQ(messagesOf(WM_KEYUP).size(), 1u);

    // Held Shift and a held key, then another window takes activation.
    messages.clear();
    QTest::keyPress(win.remoteDesktop(), Qt::Key_Shift);
    QTest::keyPress(win.remoteDesktop(), Qt::Key_B, Qt::ShiftModifier);
    const size_t downs = messagesOf(WM_KEYDOWN).size();
    EXPECT_EQ(downs, 2u) << "Shift, then B";
    EXPECT_TRUE(messagesOf(WM_KEYUP).empty());
    QWidget other;
    other.resize(100, 100);
    other.show();
    other.activateWindow();
    ASSERT_TRUE(waitFor([&] { return messagesOf(WM_KEYUP).size() == downs; }))
        << messagesOf(WM_KEYUP).size() << " of " << downs << " released";
    // A release that arrives later for a key already released gives nothing more.
    QTest::keyRelease(win.remoteDesktop(), Qt::Key_B);
    EXPECT_EQ(messagesOf(WM_KEYUP).size(), downs);
}

TEST_F(SessionWindowTest, ImageFromAWorkerThread) {
    win.resize(300, 300);
    win.show();
    bool done = false;
    std::thread worker([&] {
        win.setImage(quadrants(300, 150));
        done = true;
    });
    ASSERT_TRUE(waitFor([&] { return done; }));
    worker.join();
    EXPECT_EQ(win.image().size(), QSize(300, 150));
}

TEST_F(SessionWindowTest, TrackingOutlinesDrawnRectanglesInBlue) {
    win.setAutoresizesContent(false);
    win.resize(300, 300);
    win.show();
    QImage red(300, 300, QImage::Format_ARGB32);
    red.fill(kRed);
    win.setImage(red);
    ASSERT_TRUE(waitFor([&] { return win.remoteDesktop()->size() == QSize(300, 300); }));
    EXPECT_EQ(win.remoteDesktop()->grab().toImage().pixel(0, 0) | 0xFF000000u, kRed);
    win.remoteDesktop()->setTrackScreenUpdates(true);
    const QImage tracked = win.remoteDesktop()->grab().toImage();
    EXPECT_EQ(tracked.pixel(0, 0) | 0xFF000000u, kBlue);
    EXPECT_EQ(tracked.pixel(150, 150) | 0xFF000000u, kRed);
}

TEST_F(SessionWindowTest, FullScreenRestoresTheFrame) {
    win.resize(320, 200);
    win.show();
    win.setImage(quadrants(320, 200));
    ASSERT_TRUE(waitFor([&] { return win.size() == QSize(320, 200); }));
    const QRect before = win.geometry();
    win.enterFullScreen();
    EXPECT_TRUE(win.isFullScreenSession());
    EXPECT_EQ(win.nonFullScreenFrameBackup(), before);
    win.exitFullScreen();
    ASSERT_TRUE(waitFor([&] { return win.geometry() == before; }));
    EXPECT_FALSE(win.isFullScreenSession());
}

TEST(ScaledBitmapRep, TruncatesSizeAndRendersThePart) {
    const QImage src = quadrants(400, 200);
    const QImage out = ScaledBitmapRepFromImage(src, {101.7f, 50.2f}, {0, 0, 200, 100}, 2, false);
    ASSERT_FALSE(out.isNull());
    EXPECT_EQ(out.size(), QSize(101, 50));
    EXPECT_EQ(out.bytesPerLine(), 404);
    EXPECT_EQ(out.format(), QImage::Format_ARGB32);
    EXPECT_EQ(out.pixel(50, 25), kRed); // the top left quadrant only
    const QImage half = ScaledBitmapRepFromImage(src, {200, 100}, {0, 0, 400, 200}, 4, false);
    EXPECT_EQ(half.pixel(20, 20), kRed);
    EXPECT_EQ(half.pixel(180, 20), kGreen);
    EXPECT_EQ(half.pixel(20, 80), kBlue);
    EXPECT_TRUE(ScaledBitmapRepFromImage(src, {0.9f, 10}, {0, 0, 10, 10}, 2, false).isNull());
    EXPECT_TRUE(ScaledBitmapRepFromImage(QImage(), {10, 10}, {0, 0, 10, 10}, 2, false).isNull());
}

} // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    if (testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
