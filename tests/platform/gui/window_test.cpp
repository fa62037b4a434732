/*
 * Tests windows, their view trees and the application's list of window items on a running Qt
 * application. Frames are given in the system's coordinates, with y growing upwards from the
 * primary screen's lower left, and compared with the geometry of the Qt widgets behind them.
 * Activation and state changes arrive through the event loop, so a test makes a request, pumps the
 * loop with waitFor and only then checks the result. Stacking order and the key window are shared
 * by all windows, so a test should hide or destroy its own before it ends.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QPainter>
#include <QWidget>
#include <QWindow>

#include <string>
#include <vector>

#include "platform/gui/application.h"
#include "platform/gui/screen.h"
#include "platform/gui/window.h"

using qelp::Rect;
using qelp::View;
using qelp::Window;

namespace {

// Gives false when the condition does not come true in time. Callers wrap it in ASSERT_TRUE so
// that later checks do not run on a state that was never reached.
bool waitFor(const std::function<bool()>& done) {
    return qelp::Application::instance()->runUntil(done, 5000);
}

// Notes each notification by name and answers close requests with allowClose, which refuses until
// a test changes it.
class RecordingDelegate : public qelp::WindowDelegate {
public:
    void windowDidMove(Window&) override { events.push_back("move"); }
    void windowDidResize(Window&) override { events.push_back("resize"); }
    void windowDidMiniaturize(Window&) override { events.push_back("miniaturize"); }
    void windowDidDeminiaturize(Window&) override { events.push_back("deminiaturize"); }
    void windowDidEnterFullScreen(Window&) override { events.push_back("enter-full-screen"); }
    void windowDidExitFullScreen(Window&) override { events.push_back("exit-full-screen"); }
    bool windowShouldClose(Window&) override {
        events.push_back("should-close");
        return allowClose;
    }
    // Searches everything recorded since the last clear, so an old event satisfies it too. Clear
    // events before waiting for a kind that may already have happened.
    bool seen(const std::string& e) const {
        return std::find(events.begin(), events.end(), e) != events.end();
    }

    std::vector<std::string> events;
    bool allowClose = false;
};

// Counts its draw calls and has its orientation fixed at construction. The orientation decides how
// the frames of its subviews are measured, not its own frame.
class CountingView : public View {
public:
    explicit CountingView(const Rect& frame, bool flipped) : View(frame), m_flipped(flipped) {}
    bool isFlipped() const override { return m_flipped; }
    int draws = 0;

protected:
    void draw(QPainter&, const QRect&) override { ++draws; }

private:
    bool m_flipped;
};

// Leaves out the full-screen bit, so comparing the whole mask after leaving full screen shows that
// the bit was cleared.
constexpr unsigned kStandardStyle =
    qelp::kStyleTitled | qelp::kStyleClosable | qelp::kStyleMiniaturizable | qelp::kStyleResizable;

} // namespace

TEST(Window, FramesInSystemCoordinatesLandOnTheRightScreen) {
    // Qt's y is 900 - (y + height), 900 being the primary screen's height: 900 - (100 + 300) = 500
    // in the first case and 900 - (-5000 + 100) = 5800 in the last. The third frame runs from x
    // 1340 to 1740, with 100 of its width on A and 300 on B.
    const struct {
        Rect frame;
        QRect qt;
        const char* screen; // name, or "" for none
    } cases[] = {
        {{100, 100, 400, 300}, QRect(100, 500, 400, 300), "A"},
        // On the second screen, partly below the primary's lower edge.
        {{1500, -100, 300, 200}, QRect(1500, 800, 300, 200), "B"},
        // Across both: most of it on B.
        {{1340, 0, 400, 100}, QRect(1340, 800, 400, 100), "B"},
        {{-5000, -5000, 100, 100}, QRect(-5000, 5800, 100, 100), ""},
    };
    for (const auto& c : cases) {
        Window w(c.frame, kStandardStyle);
        EXPECT_EQ(w.frame(), c.frame) << qelp::stringFromRect(w.frame());
        EXPECT_EQ(w.widget()->geometry(), c.qt);
        auto screen = w.screen();
        // A window that touches no screen has a null screen, which is turned into the empty name
        // used in the table.
        EXPECT_EQ(screen ? screen->name() : std::string(), c.screen);
        // The content view starts at 0, 0 and has the frame's full size, so the title bar takes
        // nothing from it.
        EXPECT_EQ(w.contentView()->frame(), (Rect{0, 0, c.frame.width, c.frame.height}));
    }
    // A rectangle given with a screen is relative to that screen.
    auto b = qelp::Screen::screens().at(1);
    // B's lower left corner is at (1440, -180), so (10, 20) on it becomes (1450, -160).
    Window onB(Rect{10, 20, 100, 50}, kStandardStyle, b.get());
    EXPECT_EQ(onB.frame(), (Rect{1450, -160, 100, 50}));
    Window moved(Rect{0, 0, 10, 10}, qelp::kStyleBorderless);
    moved.setFrame(Rect{1440, -180, 1920, 1080}, false);
    EXPECT_EQ(moved.widget()->geometry(), QRect(1440, 0, 1920, 1080));
    // The window's origin (1440, -180) is added to (5, 6), which gives (1445, -174); the size
    // stays the same.
    EXPECT_EQ(moved.convertRectToScreen(Rect{5, 6, 7, 8}), (Rect{1445, -174, 7, 8}));
}

TEST(Window, StateChangesReachTheDelegate) {
    Window w(Rect{100, 100, 300, 200}, kStandardStyle);
    RecordingDelegate d;
    w.setDelegate(&d);
    w.makeKeyAndOrderFront();
    ASSERT_TRUE(waitFor([&] { return w.isVisible(); }));
    // Each change is waited for before the next is requested, since the notification comes through
    // the event loop.
    w.miniaturize();
    ASSERT_TRUE(waitFor([&] { return d.seen("miniaturize"); }));
    EXPECT_TRUE(w.isMiniaturized());
    w.deminiaturize();
    ASSERT_TRUE(waitFor([&] { return d.seen("deminiaturize"); }));
    w.toggleFullScreen();
    ASSERT_TRUE(waitFor([&] { return d.seen("enter-full-screen"); }));
    EXPECT_EQ(w.styleMask() & qelp::kStyleFullScreen, unsigned(qelp::kStyleFullScreen));
    w.toggleFullScreen();
    ASSERT_TRUE(waitFor([&] { return d.seen("exit-full-screen"); }));
    EXPECT_EQ(w.styleMask(), kStandardStyle);

    // The full-screen changes may have recorded moves and resizes already, and the wait below
    // would then pass at once.
    d.events.clear();
    w.setFrame(Rect{200, 150, 320, 240}, true);
    ASSERT_TRUE(waitFor([&] { return d.seen("move") && d.seen("resize"); }));
    EXPECT_EQ(w.contentView()->frame(), (Rect{0, 0, 320, 240}));

    // The delegate decides whether closing goes through; a closed window is hidden, not gone.
    w.performClose();
    // No wait is needed here: performClose asks the delegate before it returns.
    EXPECT_TRUE(d.seen("should-close"));
    EXPECT_TRUE(w.isVisible());
    d.allowClose = true;
    w.performClose();
    EXPECT_FALSE(w.isVisible());
    EXPECT_EQ(Window::withWindowNumber(w.windowNumber()), &w);
}

TEST(Window, KeyWindowDecidesTheMainScreen) {
    auto screens = qelp::Screen::screens();
    // x 1600 lies on B, which starts at 1440, so the main screen can follow the key window away
    // from the primary.
    Window onB(Rect{1600, 0, 200, 200}, kStandardStyle);
    onB.makeKeyAndOrderFront();
    ASSERT_TRUE(waitFor([&] { return onB.isKeyWindow(); }));
    EXPECT_EQ(Window::keyWindow(), &onB);
    EXPECT_EQ(qelp::Screen::mainScreen(), screens[1]);
    onB.resignKeyWindow();
    EXPECT_FALSE(onB.isKeyWindow());
    // With no key window the main screen falls back to the primary.
    EXPECT_EQ(qelp::Screen::mainScreen(), screens[0]);
    onB.orderOut();
}

TEST(Window, ViewFramesHitTestsAndDisplay) {
    Window w(Rect{100, 100, 400, 300}, qelp::kStyleBorderless);
    // The views are made with new and handed to the tree; the test itself deletes only the one it
    // takes out again at the end.
    auto* content = new CountingView(Rect{0, 0, 400, 300}, false);
    w.setContentView(content);
    auto* bottomLeft = new CountingView(Rect{10, 20, 100, 50}, true); // frame measured from the bottom
    content->addSubview(bottomLeft);
    auto* inner = new CountingView(Rect{5, 5, 20, 10}, false); // in a flipped view: from the top
    bottomLeft->addSubview(inner);
    // The content view is not flipped, so y is turned round within its height of 300: 300 - 20 -
    // 50 = 230 from the top.
    EXPECT_EQ(bottomLeft->widget()->geometry(), QRect(10, 300 - 20 - 50, 100, 50));
    EXPECT_EQ(inner->widget()->geometry(), QRect(5, 5, 20, 10));
    EXPECT_EQ(bottomLeft->frame(), (Rect{10, 20, 100, 50}));
    EXPECT_EQ(inner->window(), &w);

    // Points in the window's coordinates (y up).
    EXPECT_EQ(content->hitTest(qelp::Point{50, 40}), bottomLeft);
    // inner covers x 15-35 and, from the top of bottomLeft (y 70), y 55-65.
    EXPECT_EQ(content->hitTest(qelp::Point{20, 60}), inner);
    EXPECT_EQ(content->hitTest(qelp::Point{300, 200}), content);
    EXPECT_EQ(content->hitTest(qelp::Point{500, 200}), nullptr);

    // The window's content follows the window; subviews keep their distance from the bottom.
    w.setFrame(Rect{100, 100, 400, 400}, false);
    // The top edge moves from 230 to 330 in Qt's terms as the window grows by 100, while the frame
    // measured from the bottom stays the same.
    EXPECT_EQ(bottomLeft->widget()->geometry(), QRect(10, 400 - 20 - 50, 100, 50));

    w.orderFront();
    // A widget has no window handle until its native window exists, and Qt paints only exposed
    // windows, so both are checked before drawing is counted.
    ASSERT_TRUE(
        waitFor([&] { return w.widget()->windowHandle() && w.widget()->windowHandle()->isExposed(); }));
    // Draws whatever is pending, so that the count taken next changes only through the request
    // made below.
    w.display();
    const int before = inner->draws;
    EXPECT_FALSE(w.viewsNeedDisplay());
    inner->setNeedsDisplayInRect(Rect{0, 0, 5, 5});
    EXPECT_TRUE(w.viewsNeedDisplay());
    w.displayIfNeeded();
    // Qt may paint more than once, so the test asks for a higher count and not for exactly one
    // more draw.
    EXPECT_GT(inner->draws, before);
    EXPECT_FALSE(w.viewsNeedDisplay());

    // Once out of the tree the view belongs to the test again, which therefore has to delete it.
    bottomLeft->removeFromSuperview();
    EXPECT_EQ(bottomLeft->superview(), nullptr);
    EXPECT_EQ(content->subviews().size(), 0u);
    delete bottomLeft; // with inner
    w.orderOut();
}

TEST(Window, FirstResponderAndTitle) {
    Window w(Rect{0, 0, 200, 100}, kStandardStyle);
    auto* field = new CountingView(Rect{0, 0, 50, 20}, true);
    w.contentView()->addSubview(field);
    w.makeKeyAndOrderFront();
    // Qt gives keyboard focus only within the active window, so the window has to be key before a
    // first responder is set.
    ASSERT_TRUE(waitFor([&] { return w.isKeyWindow(); }));
    EXPECT_TRUE(w.makeFirstResponder(field));
    EXPECT_EQ(w.firstResponder(), field);
    Window other(Rect{0, 0, 10, 10}, kStandardStyle);
    EXPECT_FALSE(w.makeFirstResponder(other.contentView())); // a view of another window
    w.resignFirstResponder();
    EXPECT_EQ(w.firstResponder(), nullptr);
    // The bytes C3 AD are one character in UTF-8, so the title has to survive the trip through
    // Qt's strings without loss.
    w.setTitle("T\xC3\xADtulo");
    EXPECT_EQ(w.title(), "T\xC3\xADtulo");
    w.orderOut();
}

TEST(Window, StackingFollowsOrderingAndActivation) {
    // All three share one frame, so the expected order can come only from the calls and not from
    // position.
    Window a(Rect{0, 0, 100, 100}, kStandardStyle), b(Rect{0, 0, 100, 100}, kStandardStyle),
        c(Rect{0, 0, 100, 100}, kStandardStyle);
    a.orderFront();
    b.orderFront();
    // c exists but has not been ordered in, so it is not listed yet.
    EXPECT_EQ(Window::windowNumbersFrontToBack(), (std::vector<int>{b.windowNumber(), a.windowNumber()}));
    c.orderBack();
    EXPECT_EQ(Window::windowNumbersFrontToBack(),
              (std::vector<int>{b.windowNumber(), a.windowNumber(), c.windowNumber()}));
    // Becoming key also raises the window: b, a, c turns into c, b, a, and taking b out below
    // leaves c, a.
    c.makeKeyWindow();
    ASSERT_TRUE(waitFor([&] { return c.isKeyWindow(); }));
    EXPECT_EQ(Window::windowNumbersFrontToBack().front(), c.windowNumber());
    b.orderOut();
    EXPECT_EQ(Window::windowNumbersFrontToBack(), (std::vector<int>{c.windowNumber(), a.windowNumber()}));
}

// The Window menu's items: listed in order, retitled, and gone with their window; the observer
// hears every change that changes something.
TEST(WindowsItems, ListedRetitledAndGoneWithTheirWindow) {
    qelp::Application* app = qelp::Application::instance();
    ASSERT_NE(app, nullptr);
    int changes = 0;
    // The observer refers to a local variable, so it has to be removed before the test returns, as
    // the last line does.
    app->setWindowsItemsObserver([&] { ++changes; });
    const auto titles = [app] {
        std::vector<std::string> out;
        for (const auto& item : app->windowsItems())
            out.push_back(item.second);
        return out;
    };
    // On the heap so that it can be destroyed in the middle of the test while the list still holds
    // it.
    auto* first = new QWidget;
    QWidget second;
    app->addWindowsItem(first, "Connection: a");
    app->addWindowsItem(&second, "Connection: b");
    EXPECT_EQ(titles(), (std::vector<std::string>{"Connection: a", "Connection: b"}));
    // Adding a widget that is already listed moves it to the end under its new title and counts as
    // one change.
    app->addWindowsItem(first, "Connection: a2");
    EXPECT_EQ(titles(), (std::vector<std::string>{"Connection: b", "Connection: a2"})) << "listed once, last";
    app->changeWindowsItem(&second, "Connection: b2");
    // The same title again changes nothing, so the observer is not called. The count is 4: two
    // adds, the add that moved an item, and one retitling.
    app->changeWindowsItem(&second, "Connection: b2");
    EXPECT_EQ(titles(), (std::vector<std::string>{"Connection: b2", "Connection: a2"}));
    EXPECT_EQ(changes, 4);
    // The list drops the item by itself when the widget is destroyed, and that is the fifth
    // change.
    delete first;
    EXPECT_EQ(titles(), (std::vector<std::string>{"Connection: b2"})) << "gone with its window";
    app->removeWindowsItem(&second);
    // The item is already gone, so this second call is harmless and silent; the first one made the
    // sixth change.
    app->removeWindowsItem(&second);
    EXPECT_TRUE(app->windowsItems().empty());
    EXPECT_EQ(changes, 6);
    app->setWindowsItemsObserver(nullptr);
}
