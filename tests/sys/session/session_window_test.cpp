// The session window on Qt's offscreen platform, made through the window layer: layout,
// scaling, centring, drawing, the messages it sends its window procedure and its actions.

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTest>
#include <QWheelEvent>
#include <QWidget>

#include <cstdlib>
#include <thread>

#include "platform/base/notification_center.h"
#include "sys/session/session_window_controller.h"
#include "sys/winlayer/win_messages.h"
#include "tests/sys/session/session_fixture.h"

namespace {

using session_test::createSessionWindow;
using session_test::messagesOf;
using session_test::quadrants;
using winlayer_test::Recorder;
using winlayer_test::waitFor;

// All are opaque, as pixel() forces the alpha byte to 0xFF before a comparison.
constexpr QRgb kRed = 0xFFFF0000, kGreen = 0xFF00FF00, kBlue = 0xFF0000FF, kWhite = 0xFFFFFFFF;
// The background that shows beside a small image and that fills an erased one.
constexpr QRgb kGrey = 0xFF404040;

// Keeps each window a test makes until the test is over, then destroys it. The recorder is one
// object shared by all windows, so tests pick messages by window and clear it just before the step
// whose messages they count.
class SessionWindowTest : public testing::Test {
protected:
    // Messages left over from an earlier test would otherwise be counted in this one.
    void SetUp() override { Recorder::instance().clear(); }
    // Runs after the test body, when the test's own pointers are gone. The handle has to be read
    // before the pointer is reset, because DestroyWindow needs it afterwards, and the last pump
    // lets events caused by the destruction run before the next test starts.
    void TearDown() override {
        for (auto& w : windows) {
            HWND h = w->handle();
            w.reset();
            DestroyWindow(h);
        }
        winlayer_test::pump(20);
    }
    // Gives null when the class name did not produce a session window; null is not stored, so
    // TearDown can use each entry without a check.
    std::shared_ptr<QELCSessionWindow> make(int x, int y, int w, int h) {
        auto win = createSessionWindow(x, y, w, h);
        if (win) windows.push_back(win);
        return win;
    }
    static QSize contentSize(const std::shared_ptr<QELCSessionWindow>& w) { return w->widget()->size(); }
    // Renders the widget with its children into an image, counted from the top left with y
    // downward, unlike the frames, whose y runs upward. The alpha is set by hand so that the
    // image's own format does not matter.
    static QRgb pixel(const std::shared_ptr<QELCSessionWindow>& w, int x, int y) {
        return w->widget()->grab().toImage().pixel(x, y) | 0xFF000000u;
    }
    std::vector<std::shared_ptr<QELCSessionWindow>> windows;
};

// The defaults matter to the tests below: scaling is on and the screen constraint off, so a test
// of scrolling must turn scaling off and a test of the constraint must turn it on.
TEST_F(SessionWindowTest, CreateWindowExMakesASessionWindowWithItsControllerAndScaling) {
    auto win = make(100, 100, 300, 200);
    ASSERT_TRUE(win) << "the class name did not make a session window";
    EXPECT_TRUE(dynamic_cast<QELCSessionWindowController*>(win->delegate()));
    EXPECT_EQ(win->windowController(), win->internalController());
    EXPECT_TRUE(win->autoresizesContent());
    EXPECT_FALSE(win->constrainsToScreen());
    EXPECT_FALSE(win->markRemoteUpdates() || win->markLocalUpdates() || win->markScreenUpdates() ||
                 win->testMode1());
    EXPECT_EQ(win->contentView()->widget(), win->sessionView()->parentWidget());
    EXPECT_FALSE(win->isDebugTextEnabled());
    EXPECT_FALSE(win->isUpdRateTextEnabled());
}

// Fitting 1000 x 500 into a 500 x 500 window gives scale 0.5, and the window itself then shrinks
// to 500 x 250 so that no bars are left. The sizes are waited for because the layout may settle
// only after events have run.
TEST_F(SessionWindowTest, ScaledToFitKeepsAspectDrawsUprightAndMapsClicks) {
    auto win = make(100, 100, 500, 500);
    win->setImage(quadrants(1000, 500));
    ASSERT_TRUE(waitFor([&] {
        return contentSize(win) == QSize(500, 250) && win->remoteDesktop()->size() == QSize(500, 250);
    })) << contentSize(win).width()
        << "x" << contentSize(win).height();
    EXPECT_FLOAT_EQ(win->frameScale(), 0.5f);
    const NSRect r = *win->validContentRect();
    EXPECT_FLOAT_EQ(r.width, 500);
    EXPECT_FLOAT_EQ(r.height, 250);
    // The lower left corner of the frame stays where it was.
    EXPECT_FLOAT_EQ(win->frame().x, 100);
    // With y upward, an unchanged y means that the upper edge came down by 250 points while the
    // lower one stayed.
    EXPECT_FLOAT_EQ(win->frame().y, 100);

    // First image row at the top, first column at the left.
    EXPECT_EQ(pixel(win, 100, 50), kRed);
    EXPECT_EQ(pixel(win, 400, 50), kGreen);
    EXPECT_EQ(pixel(win, 100, 200), kBlue);
    EXPECT_EQ(pixel(win, 400, 200), kWhite);

    // View points are divided by the scale of 0.5, so (100, 200) becomes (200, 400). The last view
    // pixel, (499, 249), gives (998, 498) and not the image's last pixel, since one view pixel
    // stands for two image pixels on each axis.
    struct Click {
        QPoint view;
        uint32_t x, y;
    } clicks[] = {{{250, 125}, 500, 250}, {{1, 1}, 2, 2}, {{100, 200}, 200, 400}, {{499, 249}, 998, 498}};
    for (const auto& c : clicks) {
        // Cleared for each click, so that a size of 1 below means one message for this click.
        Recorder::instance().clear();
        QTest::mouseClick(win->remoteDesktop(), Qt::LeftButton, {}, c.view);
        const auto down = messagesOf(win, WM_LBUTTONDOWN), up = messagesOf(win, WM_LBUTTONUP);
        ASSERT_EQ(down.size(), 1u) << c.view.x() << "," << c.view.y();
        ASSERT_EQ(up.size(), 1u);
        EXPECT_EQ(uint32_t(down[0].lParam), c.x | (c.y << 16)) << c.view.x() << "," << c.view.y();
        EXPECT_EQ(down[0].wParam & MK_LBUTTON, WPARAM(MK_LBUTTON));
    }
}

TEST_F(SessionWindowTest, UnscaledContentScrollsAndReportsKnobPositions) {
    auto win = make(100, 100, 400, 300);
    // Turned off before the image is set; otherwise the window would first be resized to the
    // image's proportions and the 400 x 300 checked below would be lost.
    win->setAutoresizesContent(false);
    win->setImage(quadrants(1000, 500));
    QELCSessionView* view = win->sessionView();
    // A maximum above zero shows that the larger document has been laid out. Setting a bar before
    // that would clamp the value to the old range.
    ASSERT_TRUE(waitFor([&] { return view->horizontalScrollBar()->maximum() > 0; }));
    EXPECT_EQ(win->remoteDesktop()->size(), QSize(1000, 500));
    EXPECT_FLOAT_EQ(win->frameScale(), 1.0f);
    EXPECT_EQ(contentSize(win), QSize(400, 300)) << "no stretching with scaling off";

    Recorder::instance().clear();
    // Both values lie inside the ranges, which reach at least 1000 - 400 = 600 across and 500 -
    // 300 = 200 down.
    view->horizontalScrollBar()->setValue(500);
    view->verticalScrollBar()->setValue(150);
    ASSERT_TRUE(
        waitFor([&] { return win->documentVisibleRect().x == 500 && win->documentVisibleRect().y == 150; }));
    const auto h = messagesOf(win, WM_HSCROLL), v = messagesOf(win, WM_VSCROLL);
    ASSERT_FALSE(h.empty());
    ASSERT_FALSE(v.empty());
    // The position is in the high word and the scroll code in the low one. Only the last message
    // is compared, because more than one may arrive on the way to the final position.
    EXPECT_EQ(h.back().wParam, (500u << 16) | SB_THUMBTRACK);
    EXPECT_EQ(v.back().wParam, (150u << 16) | SB_THUMBTRACK);
    EXPECT_EQ(h.back().lParam, 0);
    // Scrolling changes the clip view's bounds, which the procedure hears of as a resize.
    EXPECT_FALSE(messagesOf(win, WM_SIZE).empty());
    // The scroll information that the window procedure reads says the same.
    RECT client{};
    ASSERT_TRUE(GetClientRect(win->handle(), &client));
    EXPECT_EQ(client.left, 0);

    // The top left of the window now shows image pixel (505, 155): the green quadrant.
    EXPECT_EQ(pixel(win, 5, 5), kGreen);
    // Row 100 of the window is image row 150 + 100 = 250, the first row of the lower half, so this
    // also catches an offset that is one row short.
    EXPECT_EQ(pixel(win, 5, 100), kWhite);
    Recorder::instance().clear();
    // The point is given in the document's own coordinates, which already include the scrolling.
    // At scale 1 it must arrive unchanged; adding the scroll offset again would give (1010, 310).
    QTest::mouseClick(win->remoteDesktop(), Qt::RightButton, {}, QPoint(510, 160));
    const auto down = messagesOf(win, WM_RBUTTONDOWN);
    ASSERT_EQ(down.size(), 1u);
    EXPECT_EQ(uint32_t(down[0].lParam), 510u | (160u << 16));

    // The wheel goes to the window procedure, never scrolls the view.
    Recorder::instance().clear();
    // One notch downward. The bar stands at 150 with at least 200 as its maximum, so it has room
    // to move and a view that scrolled by itself would be noticed.
    QWheelEvent wheel(QPointF(50, 50), view->viewport()->mapToGlobal(QPointF(50, 50)), {}, QPoint(0, -120),
                      Qt::NoButton, {}, Qt::NoScrollPhase, false);
    QApplication::sendEvent(view->viewport(), &wheel);
    EXPECT_EQ(view->verticalScrollBar()->value(), 150);
    EXPECT_EQ(messagesOf(win, WM_MOUSEWHEEL).size(), 1u);
}

TEST_F(SessionWindowTest, SmallUnscaledImageIsCentredAndPointsBesideItAreNegative) {
    auto win = make(100, 100, 600, 400);
    win->setAutoresizesContent(false);
    win->setImage(quadrants(200, 100));
    // The spare space is halved on each axis: (600 - 200) / 2 = 200 and (400 - 100) / 2 = 150. The
    // visible rectangle is in document coordinates, so its origin is the same distance with a
    // minus sign.
    ASSERT_TRUE(waitFor([&] { return win->remoteDesktop()->pos() == QPoint(200, 150); }))
        << win->remoteDesktop()->pos().x() << "," << win->remoteDesktop()->pos().y();
    const NSRect visible = win->documentVisibleRect();
    EXPECT_FLOAT_EQ(visible.x, -200);
    EXPECT_FLOAT_EQ(visible.y, -150);
    EXPECT_EQ(pixel(win, 200, 150), kRed);
    EXPECT_EQ(pixel(win, 399, 249), kWhite);
    // The image covers columns 200 to 399 and rows 150 to 249. These two points lie just outside
    // it, and the two before them are its first and last pixels.
    EXPECT_EQ(pixel(win, 199, 150), kGrey);
    EXPECT_EQ(pixel(win, 400, 250), kGrey);
    // The clip view is part of the content view: a click beside the image reaches the window
    // procedure with a point left of the image.
    Recorder::instance().clear();
    QTest::mouseClick(win->sessionView()->viewport(), Qt::LeftButton, {}, QPoint(190, 160));
    const auto down = messagesOf(win, WM_LBUTTONDOWN);
    ASSERT_EQ(down.size(), 1u);
    // The click is 190 - 200 = -10 across and 160 - 150 = 10 down from the image's corner. Each
    // word has to be read as a signed 16-bit number, or -10 would appear as 65526.
    EXPECT_EQ(int16_t(down[0].lParam & 0xFFFF), -10);
    EXPECT_EQ(int16_t((down[0].lParam >> 16) & 0xFFFF), 10);
}

// The clip view places a smaller document itself: half the difference, rounded away from zero
// (301 points to spare put the document at 151, where the scroll area's alignment gives 150), on
// each axis on its own, also while the other axis scrolls.
TEST_F(SessionWindowTest, ASmallerDocumentIsCentredWithHalvesRoundedAwayFromZero) {
    auto win = make(100, 100, 600, 400);
    win->setAutoresizesContent(false);
    QELCSessionView* view = win->sessionView();
    // Spare widths of 300, 301 and 302 points give 150, 151 and 151. The last two sizes are larger
    // than the clip on one axis only, so that axis scrolls from 0 while the other is still
    // centred.
    const struct { int width, height; } cases[] = {{300, 100}, {299, 99}, {298, 98}, {1000, 99}, {101, 1000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
        win->setImage(quadrants(c.width, c.height));
        // Worked out again at each poll, because the viewport changes size when a scroll bar
        // appears or goes, and the centred position moves with it.
        const auto expected = [&] {
            const QSize clip = view->viewport()->size();
            // Placed at round(spare / 2), halves away from zero; no spare scrolls from 0.
            const auto place = [](int spare) { return spare > 0 ? (spare + 1) / 2 : 0; };
            return QPoint(place(clip.width() - c.width), place(clip.height() - c.height));
        };
        // Size and position are waited for together: the position alone could still match the
        // document of the case before.
        ASSERT_TRUE(waitFor([&] {
            return win->remoteDesktop()->size() == QSize(c.width, c.height) &&
                   win->remoteDesktop()->pos() == expected();
        })) << win->remoteDesktop()->pos().x()
            << "," << win->remoteDesktop()->pos().y() << " for " << expected().x() << "," << expected().y();
        const NSRect visible = win->documentVisibleRect();
        EXPECT_FLOAT_EQ(visible.x, -expected().x());
        EXPECT_FLOAT_EQ(visible.y, -expected().y());
    }
    // Scrolling the taller document keeps it centred across.
    view->verticalScrollBar()->setValue(123);
    ASSERT_TRUE(waitFor([&] { return win->documentVisibleRect().y == 123; }));
    // Taken from the viewport, not from the window's 600, since the vertical bar may use some of
    // the width.
    const int spare = view->viewport()->width() - 101;
    EXPECT_EQ(win->remoteDesktop()->pos().x(), (spare + 1) / 2);
    // A request past the end is limited to the last position that still fills the clip, the
    // document's height less the viewport's.
    EXPECT_EQ(view->clipView()->constrainScrollPoint({5, 5000}).y, float(1000 - view->viewport()->height()));
}

TEST_F(SessionWindowTest, SwitchingScalingAndImagesOfNewSizes) {
    auto win = make(100, 100, 400, 400);
    win->setImage(quadrants(400, 200));
    ASSERT_TRUE(waitFor([&] { return contentSize(win) == QSize(400, 200); }));
    win->setAutoresizesContent(false);
    ASSERT_TRUE(waitFor([&] { return win->remoteDesktop()->size() == QSize(400, 200); }));
    // The new image is larger than the window, but with scaling off the document takes the image's
    // full size.
    win->setImage(quadrants(800, 600));
    ASSERT_TRUE(waitFor([&] { return win->remoteDesktop()->size() == QSize(800, 600); }));
    win->setAutoresizesContent(true);
    ASSERT_TRUE(waitFor([&] {
        const QSize s = contentSize(win);
        // A 4:3 size makes width * 3 equal to height * 4. One pixel of rounding in the height
        // changes the difference by 4, hence the margin; 267 x 200, for example, gives 801 - 800 =
        // 1.
        return std::abs(s.width() * 3 - s.height() * 4) <= 4; // whole pixels
    })) << contentSize(win).width()
        << "x" << contentSize(win).height();
    // The same value again changes nothing.
    const NSRect before = win->frame();
    // Cleared so that a resize caused by setting the same value again would be the only WM_SIZE
    // found.
    Recorder::instance().clear();
    win->setAutoresizesContent(true);
    EXPECT_EQ(win->frame(), before);
    EXPECT_TRUE(messagesOf(win, WM_SIZE).empty());
    // An empty image never divides by zero nor collapses the window.
    win->setImage(QImage());
    EXPECT_FLOAT_EQ(win->frameScale(), 1.0f);
    EXPECT_FALSE(contentSize(win).isEmpty());
}

// With scaling on, the factor multiplies the image's 200 x 100 and not the current window size, so
// the rows do not add up: 2 gives 400 x 200, then 0, which stands for 1, gives 200 x 100 again.
TEST_F(SessionWindowTest, FrameScaleSizesTheWindowOrOnlyReloads) {
    auto win = make(100, 100, 200, 100);
    win->setImage(quadrants(200, 100));
    ASSERT_TRUE(waitFor([&] { return contentSize(win) == QSize(200, 100); }));
    // The order of the rows matters, as the window is carried from one to the next: -3 expects the
    // 100 x 50 that 0.5 left behind. The last factor is limited to 100, which would be 20000 x
    // 10000; fitted to the screen's width of 1024, the 2:1 image leaves 512 rows.
    struct Case {
        float scale;
        QSize want;
    } cases[] = {{2, {400, 200}}, {0, {200, 100}}, {0.5f, {100, 50}}, {-3, {100, 50}}, {250, {1024, 512}}};
    for (const auto& c : cases) {
        // The centre is taken before the call, because a new scale sizes the window around it. The
        // check allows 2 points in all for whole-pixel rounding and is left out for the fitted
        // case, where the screen decides the place.
        const NSRect f = win->frame();
        const float cx = f.x + f.width / 2, cy = f.y + f.height / 2;
        Recorder::instance().clear();
        // Fitted to the screen: 100 times the image is larger than the 1024 x 768 screen.
        win->setFrameScale(c.scale, false, c.scale > 100);
        ASSERT_TRUE(waitFor([&] { return contentSize(win) == c.want; }))
            << c.scale << ": " << contentSize(win).width() << "x" << contentSize(win).height();
        const NSRect g = win->frame();
        if (c.scale <= 100) {
            EXPECT_LE(std::abs(g.x + g.width / 2 - cx) + std::abs(g.y + g.height / 2 - cy), 2) << c.scale;
        }
        EXPECT_TRUE(messagesOf(win, NSW_RELOAD).empty());
    }
    // Without scaling the factor has no window size to set; the call sends one reload to the
    // window procedure instead.
    win->setAutoresizesContent(false);
    Recorder::instance().clear();
    win->setFrameScale(2);
    EXPECT_EQ(messagesOf(win, NSW_RELOAD).size(), 1u);
}

TEST_F(SessionWindowTest, ValidFrameKeepsTheImageProportionsAndTheScreen) {
    auto win = make(100, 100, 400, 200);
    win->setImage(quadrants(400, 200));
    ASSERT_TRUE(waitFor([&] { return contentSize(win) == QSize(400, 200); }));
    // The proportions come from the 2:1 image. A 400 x 400 frame at y 100 has its centre at y 300,
    // so 200 rows start at 200. The oversize frame is cut to 1024 x 768 first, with its centre at
    // y 384, and 512 rows then start at 384 - 256 = 128.
    struct Case {
        NSRect in;
        bool fit;
        NSRect want;
    } cases[] = {
        {{100, 100, 400, 200}, false, {100, 100, 400, 200}}, // right already
        {{100, 100, 400, 400}, false, {100, 200, 400, 200}}, // too tall: shrinks around its centre
        {{900, 100, 400, 200}, false, {624, 100, 400, 200}}, // off the right edge
        {{0, 0, 2000, 1000}, true, {0, 128, 1024, 512}},     // oversize, fitted
    };
    for (const auto& c : cases) {
        const NSRect r = win->validRectForFrame(c.in, c.fit);
        EXPECT_EQ(r, c.want) << NSStringFromRect(c.in) << " gave " << NSStringFromRect(r);
    }
    // A frame on no screen comes back as it is.
    const NSRect nowhere{-5000, -5000, 300, 300};
    EXPECT_EQ(win->validRectForFrame(nowhere, true), nowhere);
    // Zooming gives a frame already limited to the screen and the image's proportions.
    auto* controller = win->delegate();
    // The proposed 1024 x 768 is too tall for a 2:1 image: 1024 columns allow 512 rows, centred at
    // (768 - 512) / 2 = 128.
    const NSRect zoomed = controller->windowWillUseStandardFrame(win.get(), NSRect{0, 0, 1024, 768});
    EXPECT_EQ(zoomed, (NSRect{0, 128, 1024, 512}));
    EXPECT_EQ(controller->willUseFullScreenPresentationOptions(win.get(), 0), 1542u);
}

TEST_F(SessionWindowTest, ResizeSendsTheFrameSizeAndPaintIsAlwaysSent) {
    auto win = make(100, 100, 300, 200);
    auto other = make(500, 100, 300, 200);
    win->setImage(quadrants(300, 200));
    other->setImage(quadrants(300, 200));
    // Lets the resizes from making the windows and setting the images arrive before the recorder
    // is cleared. A late one would look like an answer to the setFrame calls below.
    winlayer_test::pump(50);
    Recorder::instance().clear();
    other->setFrame(NSRect{500, 100, 150, 100}, true);
    ASSERT_TRUE(waitFor([&] { return !messagesOf(other, WM_SIZE).empty(); }));
    EXPECT_TRUE(messagesOf(win, WM_SIZE).empty()) << "another window's resize";
    win->setFrame(NSRect{100, 100, 240, 160}, true);
    ASSERT_TRUE(waitFor([&] { return !messagesOf(win, WM_SIZE).empty(); }));
    // More than one WM_SIZE may come from a single setFrame, but each has to carry the final size,
    // width in the low word and height in the high word.
    for (const auto& m : messagesOf(win, WM_SIZE)) {
        EXPECT_EQ(m.wParam, WPARAM(SIZE_RESTORED));
        EXPECT_EQ(uint32_t(m.lParam), 240u | (160u << 16));
    }
    Recorder::instance().clear();
    // The pump above has left nothing certain to draw, yet one WM_PAINT is expected, so a
    // procedure that paints on this message can rely on the call.
    win->displayIfNeeded();
    EXPECT_EQ(messagesOf(win, WM_PAINT).size(), 1u) << "sent whether or not anything needs drawing";
}

TEST_F(SessionWindowTest, PasteboardChangesReachEverySessionWindow) {
    auto a = make(100, 100, 200, 100);
    auto b = make(400, 100, 200, 100);
    Recorder::instance().clear();
    // Only its address is used, as a sender that the windows have not met: they must react to the
    // notification's name alone.
    int sender = 0;
    qelp::NotificationCenter::defaultCenter().post("QELCLN_GeneralPasteboardChanged", &sender);
    ASSERT_TRUE(waitFor([&] {
        return messagesOf(a, NSW_PASTEBOARD_CHANGED).size() == 1 &&
               messagesOf(b, NSW_PASTEBOARD_CHANGED).size() == 1;
    }));
}

// Made without its scroll view, as the content-only creation makes it: every step that needs the
// missing views does nothing, and the window still sends its messages.
TEST_F(SessionWindowTest, WindowWithoutItsViewsStillWorksAndDoesNothingForThem) {
    // Not made through make(), so it has to be put into the list by hand for TearDown to destroy
    // it.
    auto win = QELCSessionWindow::windowWithWndProc(winlayer_test::recordingProc());
    ASSERT_TRUE(win);
    windows.push_back(win);
    win->qelp::Window::orderFront();
    EXPECT_FALSE(win->sessionView());
    EXPECT_FALSE(win->remoteDesktop());
    EXPECT_TRUE(win->autoresizesContent());
    EXPECT_TRUE(dynamic_cast<QELCSessionWindowController*>(win->delegate()));
    EXPECT_FLOAT_EQ(win->contentMinSize().width, 640);
    EXPECT_FLOAT_EQ(win->contentMinSize().height, 480);
    // Kept to show later that none of the calls below has moved or resized the window.
    const NSRect frame = win->frame();

    // The image is dropped rather than kept for later, as there is no view to hold it: image() is
    // null and the scale stays 1.
    win->setImage(quadrants(200, 100));
    EXPECT_TRUE(win->image().isNull());
    EXPECT_FLOAT_EQ(win->frameScale(), 1.0f);
    EXPECT_FALSE(win->validContentRect());
    EXPECT_FALSE(win->clipViewBounds());
    EXPECT_TRUE(NSIsEmptyRect(win->documentVisibleRect()));
    // These calls have nothing to act on and only have to return. The pump after them gives any
    // delayed layout its chance to run before the frame is compared.
    win->setFrameScale(2.0f);
    win->resetFrameScale();
    win->eraseImage();
    win->setAutoresizesContent(false);
    win->setAutoresizesContent(true);
    QAction marks;
    win->toggleMarkScreenUpdates(&marks);
    win->setDebugText("x");
    win->sessionViewDidSetScroller(nullptr, nullptr);
    winlayer_test::pump(50);
    EXPECT_EQ(win->frame(), frame) << "nothing to size the frame by";

    Recorder::instance().clear();
    int sender = 0;
    qelp::NotificationCenter::defaultCenter().post("QELCLN_GeneralPasteboardChanged", &sender);
    // The reload and the pasteboard message depend only on the window procedure, so they arrive
    // even though the views are absent.
    win->reload();
    ASSERT_TRUE(waitFor([&] { return messagesOf(win, NSW_PASTEBOARD_CHANGED).size() == 1; }));
    EXPECT_EQ(messagesOf(win, NSW_RELOAD).size(), 1u);
}

TEST_F(SessionWindowTest, MovingToAnotherScreenSendsTheScreenChangeOnce) {
    auto win = make(100, 100, 200, 100);
    winlayer_test::pump(50);
    Recorder::instance().clear();
    // The first screen is 1024 wide, so x = 1200 puts the whole window on the next one.
    win->setFrame(NSRect{1200, 300, 200, 100}, true);
    ASSERT_TRUE(waitFor([&] { return !messagesOf(win, NSW_SCREEN_CHANGED).empty(); }))
        << "no screen change reported";
    // The wait above ends at the first message. Running events for a while longer gives a second
    // one time to arrive, so the count of 1 means something.
    winlayer_test::pump(100);
    ASSERT_EQ(messagesOf(win, NSW_SCREEN_CHANGED).size(), 1u);
    EXPECT_EQ(messagesOf(win, NSW_SCREEN_CHANGED)[0].wParam, 0u);
    EXPECT_EQ(messagesOf(win, NSW_SCREEN_CHANGED)[0].lParam, 0);
}

TEST_F(SessionWindowTest, DebugActionsSendTheirMessagesAndMarkTheirItems) {
    auto win = make(100, 100, 300, 200);
    // Ties each action to the flag it turns over, the tag that a menu item for it carries and the
    // message it sends, so that one loop can check all four together.
    struct Toggle {
        void (QELCSessionWindow::*action)(QAction*);
        bool (QELCSessionWindow::*flag)() const;
        int tag;
        UINT msg;
    } toggles[] = {
        {&QELCSessionWindow::toggleMarkRemoteUpdates, &QELCSessionWindow::markRemoteUpdates, 2013,
         NSW_MARK_REMOTE_UPDATES},
        {&QELCSessionWindow::toggleMarkLocalUpdates, &QELCSessionWindow::markLocalUpdates, 2014,
         NSW_MARK_LOCAL_UPDATES},
        {&QELCSessionWindow::toggleTestMode1, &QELCSessionWindow::testMode1, 2025, NSW_TEST_MODE1},
        {&QELCSessionWindow::toggleTrackRates, &QELCSessionWindow::isUpdRateTextEnabled, 2016,
         NSW_TRACK_RATES},
    };
    for (const auto& t : toggles) {
        SCOPED_TRACE(t.tag);
        QAction item;
        item.setData(t.tag);
        // The flags start off, so the first call turns one on and sends 1, and the second turns it
        // off again and sends 0.
        for (WPARAM expected : {WPARAM(1), WPARAM(0)}) {
            Recorder::instance().clear();
            (win.get()->*t.action)(&item);
            const auto sent = messagesOf(win, t.msg);
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0].wParam, expected);
            EXPECT_EQ((win.get()->*t.flag)(), expected == 1);
            EXPECT_EQ(item.isChecked(), expected == 1);
            // Validation shows the window's state, whatever the item showed.
            item.setChecked(expected != 1);
            EXPECT_TRUE(win->validateMenuItem(&item));
            EXPECT_EQ(item.isChecked(), expected == 1);
        }
    }
    // Without an update-rate field the item stays off and the message says off.
    win->setUpdRateTextField(nullptr);
    // The rate text was switched off again by the loop, so this call asks for on. With no field to
    // show, the answer is still off in the message and in the item.
    QAction rates;
    Recorder::instance().clear();
    win->toggleTrackRates(&rates);
    ASSERT_EQ(messagesOf(win, NSW_TRACK_RATES).size(), 1u);
    EXPECT_EQ(messagesOf(win, NSW_TRACK_RATES)[0].wParam, 0u);
    EXPECT_FALSE(rates.isChecked());

    // Screen marking outlines on the content view, and turning it off reloads.
    QAction marks;
    // The first call turns marking on. The recorder is cleared between the two, so the reload
    // counted comes from turning it off, which has to get rid of the outlines already drawn.
    win->toggleMarkScreenUpdates(&marks);
    EXPECT_TRUE(win->remoteDesktop()->trackScreenUpdates());
    Recorder::instance().clear();
    win->toggleMarkScreenUpdates(&marks);
    EXPECT_FALSE(win->remoteDesktop()->trackScreenUpdates());
    EXPECT_EQ(messagesOf(win, NSW_RELOAD).size(), 1u);
    QAction mouse;
    win->toggleTrackMouse(&mouse);
    EXPECT_TRUE(win->isDebugTextEnabled());
    EXPECT_TRUE(mouse.isChecked());

    Recorder::instance().clear();
    win->takeColorFrom();
    win->invalidateScreen();
    win->reload();
    ASSERT_EQ(messagesOf(win, NSW_TAKE_COLOR).size(), 1u);
    EXPECT_EQ(messagesOf(win, NSW_TAKE_COLOR)[0].wParam, WPARAM(0xFFFF00FF));
    EXPECT_EQ(messagesOf(win, NSW_INVALIDATE_SCREEN).size(), 1u);
    EXPECT_EQ(messagesOf(win, NSW_RELOAD).size(), 1u);

    // Items of other tags keep their state.
    for (int tag = 2017; tag <= 2024; ++tag) {
        // Even tags start checked and odd ones unchecked, so the loop holds items in both states
        // that validation must leave as they are.
        QAction other;
        other.setCheckable(true);
        other.setChecked(tag % 2 == 0);
        other.setData(tag);
        win->validateMenuItem(&other);
        EXPECT_EQ(other.isChecked(), tag % 2 == 0) << tag;
    }
}

// The window's menu shows the window's state again when the window becomes main and when the
// keyboard goes to it, down into submenus; tags come as the item's data or as the application's
// "tag" property, and items of other tags are left alone.
TEST_F(SessionWindowTest, MenuIsUpdatedWhenTheWindowBecomesMainOrTakesTheKeyboard) {
    auto win = make(100, 100, 300, 300);
    // The tagged items sit two levels down, so an update that stopped at the bar's own menus would
    // miss them. One carries its tag as data and the other as a property, which covers both ways
    // of reading it.
    QMenuBar bar;
    QMenu* view = bar.addMenu("View");
    QMenu* debug = view->addMenu("Debug");
    QAction* remote = debug->addAction("remote");
    remote->setData(kQELCTagMarkRemoteUpdates);
    QAction* test = debug->addAction("test");
    test->setProperty("tag", kQELCTagTestMode1);
    debug->addSeparator();
    QAction* other = view->addAction("other");
    other->setData(2020);
    // Only the item with the foreign tag starts checked. The window's flags are off, so an update
    // that cleared items without looking at their tags would show there.
    for (QAction* a : {remote, test, other}) {
        a->setCheckable(true);
        a->setChecked(a == other);
    }
    // The bar is local to the test and ends before TearDown destroys the window, so the window
    // must not still hold it then; setMenu(nullptr) at the end sees to that.
    win->setMenu(&bar);
    // Switched through items of their own, so that the menu's items show the old state.
    QAction remoteSwitch, testSwitch;
    win->toggleMarkRemoteUpdates(&remoteSwitch);
    win->toggleTestMode1(&testSwitch);
    ASSERT_FALSE(remote->isChecked() || test->isChecked());

    // Another window is made active first, so that activating the session window is a real change.
    // If it were active already, nothing would tell it to update the menu.
    QWidget elsewhere;
    elsewhere.resize(100, 100);
    elsewhere.show();
    elsewhere.activateWindow();
    ASSERT_TRUE(waitFor([&] { return elsewhere.isActiveWindow(); }));
    win->widget()->activateWindow();
    ASSERT_TRUE(waitFor([&] { return remote->isChecked() && test->isChecked(); })) << "not updated when main";
    EXPECT_TRUE(other->isChecked());

    // Both flags go off while the menu's items still show on, the reverse of the state before, so
    // the next update has something to correct.
    win->toggleMarkRemoteUpdates(&remoteSwitch);
    win->toggleTestMode1(&testSwitch);
    ASSERT_TRUE(remote->isChecked() && test->isChecked());
    // Checked without a wait: the items are brought up to date within this call, not by a later
    // event.
    EXPECT_TRUE(win->makeFirstResponder(nullptr));
    EXPECT_FALSE(remote->isChecked());
    EXPECT_FALSE(test->isChecked());
    EXPECT_TRUE(other->isChecked());
    EXPECT_TRUE(remote->isEnabled() && test->isEnabled());

    // A window whose menu went away updates nothing.
    win->setMenu(nullptr);
    EXPECT_TRUE(win->makeFirstResponder(nullptr));
}

TEST_F(SessionWindowTest, DebugTextEndsWithTheGeometryAndKeepsItsMinimumSize) {
    auto win = make(100, 100, 400, 200);
    win->setImage(quadrants(400, 200));
    ASSERT_TRUE(waitFor([&] { return contentSize(win) == QSize(400, 200); }));
    // With no text of its own the field holds just the geometry block, so the block must begin at
    // position 0. The rfind call with position 0 tests only that place, as a prefix test.
    win->setDebugText("");
    const std::string text = win->debugText();
    EXPECT_EQ(text.rfind("\nframe:100, 100; 400 x 200\ncontent:0, 0; 400 x 200\ndoc:", 0), 0u) << text;
    EXPECT_NE(text.find("\nvisible:0, 0; 400 x 200"), std::string::npos) << text;
    EXPECT_GE(win->debugTextField()->width(), 150);
    EXPECT_GE(win->debugTextField()->height(), 100);
    win->setUpdRateText("1");
    EXPECT_GE(win->updRateTextField()->width(), 100);
    EXPECT_GE(win->updRateTextField()->height(), 20);
    // A window without the field has no text and never shows one.
    win->setUpdRateTextField(nullptr);
    // The window keeps no copy of the text: without a field to hold it, it reads back as empty.
    win->setUpdRateText("12 fps");
    win->setUpdRateTextEnabled(true);
    EXPECT_EQ(win->updRateText(), "");
    EXPECT_FALSE(win->isUpdRateTextEnabled());
    // At the far left the field sits at x 0; so low that it would hang off the bottom, it sits
    // 21 points above it (the content is 200 high, y upward).
    win->setDebugTextEnabled(true);
    const QSize fs = win->debugTextField()->size();
    win->placeDebugTextField(NSPoint{5, 100});
    // The field is at least 100 high, so 100 - 21 - height is below 0 and its lower edge goes to
    // 21 instead. Qt counts from the top, which turns that into 200 - 21 - height.
    EXPECT_EQ(win->debugTextField()->pos(), QPoint(0, 200 - 21 - fs.height()));
}

TEST_F(SessionWindowTest, ErasedImageIsTheBackgroundFramedAndKeepsItsSize) {
    auto win = make(100, 100, 200, 100);
    win->setImage(quadrants(200, 100));
    win->eraseImage();
    const QImage img = win->image();
    ASSERT_EQ(img.size(), QSize(200, 100));
    // Before erasing, this point lay in the white quadrant, so grey here shows that the content
    // was replaced.
    EXPECT_EQ(img.pixel(100, 50) | 0xFF000000u, kGrey);
    // The corner was red in the image. Only the change is checked, not the frame's colour.
    EXPECT_NE(img.pixel(0, 0) | 0xFF000000u, kRed) << "the edge is framed";
}

TEST_F(SessionWindowTest, ButtonHeldWhenTheWindowLosesActivationIsReleased) {
    auto win = make(100, 100, 300, 300);
    win->setImage(quadrants(300, 300));
    win->widget()->activateWindow();
    ASSERT_TRUE(waitFor([&] { return win->widget()->isActiveWindow(); }));
    // A press with no release after it, so the WM_LBUTTONUP found later can only have been made by
    // the window itself when it lost activation.
    QTest::mousePress(win->remoteDesktop(), Qt::LeftButton, {}, QPoint(10, 10));
    ASSERT_EQ(messagesOf(win, WM_LBUTTONDOWN).size(), 1u);
    QWidget other;
    other.resize(100, 100);
    other.show();
    other.activateWindow();
    ASSERT_TRUE(waitFor([&] { return !messagesOf(win, WM_LBUTTONUP).empty(); })) << "the button stayed down";
    EXPECT_EQ(messagesOf(win, WM_LBUTTONUP).size(), 1u);
    // A second round of gaining and losing activation. The recorder is not cleared, so the count
    // of 1 at the end covers both rounds and shows that the held state was forgotten after the
    // first release.
    win->widget()->activateWindow();
    ASSERT_TRUE(waitFor([&] { return win->widget()->isActiveWindow(); }));
    other.activateWindow();
    ASSERT_TRUE(waitFor([&] { return other.isActiveWindow(); }));
    EXPECT_EQ(messagesOf(win, WM_LBUTTONUP).size(), 1u) << "released once only";
}

TEST_F(SessionWindowTest, KeysReachTheProcedureOnceAndNothingStaysDownOnDeactivation) {
    auto win = make(100, 100, 300, 300);
    win->setImage(quadrants(300, 300));
    QWidget* content = win->contentView()->widget();
    win->widget()->activateWindow();
    content->setFocus();
    // Both are needed before keys are sent: without activation there would be nothing to lose
    // later, and without focus the content would not be where the keyboard goes.
    ASSERT_TRUE(waitFor([&] { return win->widget()->isActiveWindow() && content->hasFocus(); }));

    QTest::keyClick(content, Qt::Key_A);
    EXPECT_EQ(messagesOf(win, WM_KEYDOWN).size(), 1u);
    EXPECT_EQ(messagesOf(win, WM_KEYUP).size(), 1u);
    // Arrow keys go to the procedure too; the scroll view never takes them.
    Recorder::instance().clear();
    QTest::keyClick(content, Qt::Key_Down);
    EXPECT_EQ(messagesOf(win, WM_KEYDOWN).size(), 1u);

    // Held Shift and a held key, then another window takes activation.
    Recorder::instance().clear();
    QTest::keyPress(content, Qt::Key_Shift);
    // The Shift modifier belongs to the key already held, so it must not produce another key-down:
    // two presses give two messages.
    QTest::keyPress(content, Qt::Key_B, Qt::ShiftModifier);
    const size_t downs = messagesOf(win, WM_KEYDOWN).size();
    EXPECT_EQ(downs, 2u) << "Shift, then B";
    EXPECT_TRUE(messagesOf(win, WM_KEYUP).empty());
    QWidget other;
    other.resize(100, 100);
    other.show();
    other.activateWindow();
    // Each key still down needs its own release, so the number of key-ups has to reach the number
    // of key-downs.
    ASSERT_TRUE(waitFor([&] { return messagesOf(win, WM_KEYUP).size() == downs; }))
        << messagesOf(win, WM_KEYUP).size() << " of " << downs << " released";
    // 11 is the key code of B, which was pressed last and comes up first.
    EXPECT_EQ(messagesOf(win, WM_KEYUP)[0].wParam, 11u) << "B before Shift";
    // A release that arrives later for a key already released gives nothing more.
    QTest::keyRelease(content, Qt::Key_B);
    EXPECT_EQ(messagesOf(win, WM_KEYUP).size(), downs);
}

TEST_F(SessionWindowTest, CommandKeyGivesItsKeyUpOnceAndSoon) {
    auto win = make(100, 100, 300, 300);
    QWidget* content = win->contentView()->widget();
    win->widget()->activateWindow();
    content->setFocus();
    ASSERT_TRUE(waitFor([&] { return win->widget()->isActiveWindow() && content->hasFocus(); }));
    // Q is key code 12; the release of the key itself comes before or after the key-up that
    // the window sends, and only one key-up may reach the procedure.
    for (bool releaseFirst : {true, false}) {
        SCOPED_TRACE(releaseFirst);
        // Pressed before the recorder is cleared, so that the one key-down counted below belongs
        // to Q alone.
        QTest::keyPress(content, Qt::Key_Meta);
        Recorder::instance().clear();
        QTest::keyPress(content, Qt::Key_Q);
        ASSERT_EQ(messagesOf(win, WM_KEYDOWN).size(), 1u);
        EXPECT_EQ(messagesOf(win, WM_KEYDOWN)[0].wParam, 12u);
        // In the first pass the real release comes before events are run, in the second only after
        // the window's own key-up has arrived. Either way the one that comes second has to be
        // dropped.
        if (releaseFirst) QTest::keyRelease(content, Qt::Key_Q);
        ASSERT_TRUE(waitFor([&] { return !messagesOf(win, WM_KEYUP).empty(); })) << "no key-up";
        if (!releaseFirst) QTest::keyRelease(content, Qt::Key_Q);
        // Gives a duplicate key-up time to arrive before the count is taken.
        winlayer_test::pump(50);
        ASSERT_EQ(messagesOf(win, WM_KEYUP).size(), 1u);
        EXPECT_EQ(messagesOf(win, WM_KEYUP)[0].wParam, 12u);
        // The Meta key is let go, so that the next pass, and the plain press after the loop, start
        // with no modifier held.
        QTest::keyRelease(content, Qt::Key_Meta);
    }
    // A plain press of the same key afterwards still gets its own release.
    Recorder::instance().clear();
    // A mark that says the next release of Q is to be ignored, if left behind by the passes above,
    // would swallow this one.
    QTest::keyClick(content, Qt::Key_Q);
    EXPECT_EQ(messagesOf(win, WM_KEYUP).size(), 1u);
}

TEST_F(SessionWindowTest, ImageFromAWorkerThreadAndFromTheMainThread) {
    auto win = make(100, 100, 300, 300);
    // Set by the worker only after setImage has returned, so the image can be read once the flag
    // is seen.
    std::atomic<bool> done{false};
    std::thread worker([&] {
        win->setImage(quadrants(300, 150));
        done = true;
    });
    // The main thread waits here and not in join(), because waitFor keeps its events running. If
    // setImage hands work to the main thread and waits for it, a bare join would leave both
    // waiting for each other.
    ASSERT_TRUE(waitFor([&] { return done.load(); }, 10000));
    worker.join();
    EXPECT_EQ(win->image().size(), QSize(300, 150));
    win->setImage(quadrants(300, 150));
    EXPECT_EQ(win->remoteDesktop()->image().size(), QSize(300, 150));
}

TEST_F(SessionWindowTest, TrackingOutlinesDrawnRectanglesInBlue) {
    auto win = make(100, 100, 300, 300);
    win->setAutoresizesContent(false);
    QImage red(300, 300, QImage::Format_ARGB32);
    red.fill(kRed);
    win->setImage(red);
    ASSERT_TRUE(waitFor([&] { return win->remoteDesktop()->size() == QSize(300, 300); }));
    // The corner is checked untracked first, which shows that the blue found there later comes
    // from the tracking.
    EXPECT_EQ(win->remoteDesktop()->grab().toImage().pixel(0, 0) | 0xFF000000u, kRed);
    win->remoteDesktop()->setTrackScreenUpdates(true);
    // A grab redraws the whole widget, so the drawn rectangle is the full 300 x 300 and its
    // outline passes through (0, 0). The centre stays red because the rectangle is outlined, not
    // filled.
    const QImage tracked = win->remoteDesktop()->grab().toImage();
    EXPECT_EQ(tracked.pixel(0, 0) | 0xFF000000u, kBlue);
    EXPECT_EQ(tracked.pixel(150, 150) | 0xFF000000u, kRed);
}

TEST_F(SessionWindowTest, FullScreenRestoresTheFrameAndFrameScaleOnlyReloadsThere) {
    auto win = make(100, 100, 320, 200);
    win->setImage(quadrants(320, 200));
    ASSERT_TRUE(waitFor([&] { return contentSize(win) == QSize(320, 200); }));
    // Off by default, so it has to be turned on here for its return after the transition to be
    // seen.
    win->setConstrainsToScreen(true);
    const NSRect before = win->frame();
    win->toggleFullScreen();
    ASSERT_TRUE(waitFor([&] { return win->isFullScreen() && contentSize(win) == QSize(1024, 768); }, 10000));
    // The frame from before the toggle is what leaving full screen goes back to, so it must not
    // pick up a size from the transition.
    EXPECT_EQ(win->nonFullScreenFrameBackup(), before);
    // The image keeps its proportions inside the screen.
    EXPECT_FLOAT_EQ(win->validContentRect()->width, 1024);
    // The width decides: 1024 / 320 = 3.2, and 200 * 3.2 = 640 of the 768 rows.
    EXPECT_FLOAT_EQ(win->validContentRect()->height, 640);
    // The proposed 1 x 1 has no effect on the answer, which comes from the screen and the image's
    // proportions.
    const NSSize z = win->delegate()->willUseFullScreenContentSize(win.get(), NSSize{1, 1});
    EXPECT_FLOAT_EQ(z.width, 1024);
    EXPECT_FLOAT_EQ(z.height, 640);
    Recorder::instance().clear();
    // In full screen neither call may resize the window. The count covers the two together: one
    // reload in all.
    win->setFrameScale(2);
    win->resetFrameScale();
    EXPECT_EQ(messagesOf(win, NSW_RELOAD).size(), 1u);
    ASSERT_TRUE(waitFor([&] { return win->constrainsToScreen(); })) << "the constraint came back";
    win->toggleFullScreen();
    // All three are waited for in one condition, because full screen can end before the frame and
    // the constraint are back.
    ASSERT_TRUE(waitFor(
        [&] { return !win->isFullScreen() && win->frame() == before && win->constrainsToScreen(); }, 10000))
        << NSStringFromRect(win->frame());
}

// Whatever is asked while a transition runs, it ends: in full screen, out of transition (the
// user's resizes are answered again), the constraint back, and leaving returns to the frame from
// before the first toggle, also when entering again turns the leaving round.
TEST_F(SessionWindowTest, AFullScreenTransitionInterruptedStillEndsAndLeavesToTheFrameBefore) {
    // The lambdas capture nothing, so they convert to plain function pointers and the table needs
    // no std::function.
    const struct {
        const char* what;
        void (*interrupt)(QELCSessionWindow&);
    } cases[] = {
        {"a second toggle", [](QELCSessionWindow& w) { w.toggleFullScreen(); }},
        {"an animated reset of the scale", [](QELCSessionWindow& w) { w.resetFrameScale(); }},
        {"an animated frame scale", [](QELCSessionWindow& w) { w.setFrameScale(0.5f, true, true); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto win = make(100, 100, 320, 200);
        win->setImage(quadrants(320, 200));
        ASSERT_TRUE(waitFor([&] { return contentSize(win) == QSize(320, 200); }));
        win->setConstrainsToScreen(true);
        auto* controller = dynamic_cast<QELCSessionWindowController*>(win->delegate());
        ASSERT_NE(controller, nullptr);
        const NSRect before = win->frame();
        win->toggleFullScreen();
        // Checked straight after the toggle, with no events run in between, so the interruption is
        // sure to fall inside the transition.
        ASSERT_TRUE(controller->inTransition());
        c.interrupt(*win);
        // The second toggle does not cancel the first: in all three cases the transition under way
        // is expected to end in full screen.
        EXPECT_TRUE(waitFor(
            [&] { return win->isFullScreen() && !controller->inTransition() && win->constrainsToScreen(); },
            10000))
            << "full screen " << win->isFullScreen() << ", in transition " << controller->inTransition();
        // An interruption that saved the frame again would store a size from the middle of the
        // transition here.
        EXPECT_EQ(win->nonFullScreenFrameBackup(), before);
        win->toggleFullScreen();
        ASSERT_TRUE(waitFor([&] { return !win->isFullScreen(); }, 10000));
        // Full screen may be reported as left before or after the transition has ended. Only while
        // it still runs can a toggle turn it round; if it is over already, this part is skipped
        // and the final check stands alone.
        if (controller->inTransition()) {
            win->toggleFullScreen();
            EXPECT_TRUE(waitFor(
                [&] { return win->isFullScreen() && !controller->inTransition() && win->constrainsToScreen(); },
                10000))
                << "turned round: full screen " << win->isFullScreen() << ", in transition "
                << controller->inTransition();
            EXPECT_EQ(win->nonFullScreenFrameBackup(), before);
            // The turned-round transition has ended in full screen, so one more toggle is needed
            // to leave it.
            win->toggleFullScreen();
        }
        EXPECT_TRUE(waitFor(
            [&] {
                return !win->isFullScreen() && !controller->inTransition() && win->frame() == before &&
                       win->constrainsToScreen();
            },
            10000))
            << NSStringFromRect(win->frame()) << " for " << NSStringFromRect(before);
    }
}

// Counts each kind of report, so that a test can tell a missing report from one sent twice.
struct ScrollerReports : QELCSessionScrollerDelegate {
    int hidden = 0, shown = 0, buttons = 0, knob = 0, positions = 0;
    void scrollerDidHide(QELCSessionScroller*) override { ++hidden; }
    void scrollerDidShow(QELCSessionScroller*) override { ++shown; }
    void scrollerDidTrackButtons(QELCSessionScroller*) override { ++buttons; }
    void scrollerDidTrackKnob(QELCSessionScroller*) override { ++knob; }
    void scrollerDidChangeKnobPosition(QELCSessionScroller*, float) override { ++positions; }
};

TEST(SessionScroller, ReportsRealChangesAndTheEndOfButtonPresses) {
    QELCSessionScroller bar(Qt::Vertical);
    ScrollerReports reports;
    bar.setDelegate(&reports);
    // A range is needed for the step button to have something to move and for the knob to be
    // shorter than its track.
    bar.setRange(0, 100);
    bar.resize(20, 200);
    bar.show();
    ASSERT_TRUE(waitFor([&] { return bar.isVisible(); }));
    EXPECT_EQ(reports.shown, 1);
    bar.hide();
    bar.hide();
    EXPECT_EQ(reports.hidden, 1) << "hiding a hidden bar reports nothing";
    bar.show();
    ASSERT_TRUE(waitFor([&] { return bar.isVisible(); }));

    // The option has to describe the bar exactly for the style to give the places where it really
    // draws its parts. initFrom fills in only what widgets have in common, so the slider's values
    // are copied one by one.
    QStyleOptionSlider opt;
    opt.initFrom(&bar);
    opt.orientation = Qt::Vertical;
    opt.minimum = bar.minimum();
    opt.maximum = bar.maximum();
    opt.sliderPosition = bar.sliderPosition();
    opt.sliderValue = bar.value();
    opt.pageStep = bar.pageStep();
    opt.singleStep = bar.singleStep();
    const QRect down =
        bar.style()->subControlRect(QStyle::CC_ScrollBar, &opt, QStyle::SC_ScrollBarAddLine, &bar);
    const QRect knob =
        bar.style()->subControlRect(QStyle::CC_ScrollBar, &opt, QStyle::SC_ScrollBarSlider, &bar);
    ASSERT_FALSE(down.isEmpty()) << "the style has no step buttons";
    QTest::mouseClick(&bar, Qt::LeftButton, {}, down.center());
    EXPECT_EQ(reports.buttons, 1);
    EXPECT_EQ(reports.knob, 0);
    // The knob's place was worked out before the click on the step button. That click moved it by
    // one step of 100 on a track shorter than 200 pixels, less than 2 pixels, so its old centre
    // still hits it.
    QTest::mouseClick(&bar, Qt::LeftButton, {}, knob.center());
    EXPECT_EQ(reports.buttons, 1) << "a press on the knob is no button press";
    EXPECT_EQ(reports.knob, 1);
}

TEST(ScaledBitmapRep, TruncatesSizeAndRendersThePart) {
    const QImage src = quadrants(400, 200);
    // The fractions are cut off, not rounded: 101.7 x 50.2 gives 101 x 50, and 101 pixels of 4
    // bytes make lines of 404.
    const QImage out = ScaledBitmapRepFromImage(src, {101.7f, 50.2f}, {0, 0, 200, 100}, 2, false);
    ASSERT_FALSE(out.isNull());
    EXPECT_EQ(out.size(), QSize(101, 50));
    EXPECT_EQ(out.bytesPerLine(), 404);
    EXPECT_EQ(out.format(), QImage::Format_ARGB32);
    EXPECT_EQ(out.pixel(50, 25), kRed); // the top left quadrant only
    // The whole image at half size, so each quadrant is 100 x 50. The three points fall into three
    // of them and show that nothing is mirrored or upside down.
    const QImage half = ScaledBitmapRepFromImage(src, {200, 100}, {0, 0, 400, 200}, 4, false);
    EXPECT_EQ(half.pixel(20, 20), kRed);
    EXPECT_EQ(half.pixel(180, 20), kGreen);
    EXPECT_EQ(half.pixel(20, 80), kBlue);
    // A width of 0.9 is cut to 0, which leaves no image to draw into, so the result is null, as it
    // is for an empty source.
    EXPECT_TRUE(ScaledBitmapRepFromImage(src, {0.9f, 10}, {0, 0, 10, 10}, 2, false).isNull());
    EXPECT_TRUE(ScaledBitmapRepFromImage(QImage(), {10, 10}, {0, 0, 10, 10}, 2, false).isNull());
}

} // namespace
