/*
 * Puts views and windows measured from the lower left on top of QWidgets. Each View and Window
 * owns a widget that points back to it: Qt's events reach the widget, which calls its owner, and a
 * Window passes them on to its delegate. A view's frame is not stored but worked out from the
 * widget's geometry and the superview's orientation. Windows enter two process-wide lists when
 * built, one in creation order and one for stacking, and leave both when destroyed. As with all
 * QWidgets, this belongs on the main thread.
 */
#include "platform/gui/window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QScreen>
#include <QWidget>
#include <QWindow>
#include <QWindowStateChangeEvent>

#include <algorithm>
#include <cmath>

#include "platform/gui/screen.h"

namespace qelp {

// The widget behind a view; it draws through its view.
class ViewWidget : public QWidget {
public:
    explicit ViewWidget(View* owner) : m_owner(owner) {}
    View* owner() const { return m_owner; }

protected:
    void paintEvent(QPaintEvent* event) override {
        QPainter painter(this);
        // Lowered before drawing, so a request made inside draw() is still noted when the handler
        // returns.
        m_owner->m_needsDisplay = false;
        m_owner->draw(painter, event->rect());
    }

private:
    View* m_owner;
};

namespace {

// The widget of a window; it reports the desktop's changes to its window.
class WindowWidget : public QWidget {
public:
    explicit WindowWidget(Window* owner) : m_owner(owner) {}
    Window* owner() const { return m_owner; }

protected:
    // Every handler runs inside an event scope: the owner may let the window go inside it.
    bool event(QEvent* event) override {
        Window::EventScope scope(m_owner);
        return QWidget::event(event);
    }
    void moveEvent(QMoveEvent*) override { m_owner->handleMoved(); }
    void resizeEvent(QResizeEvent*) override { m_owner->handleResized(); }
    void changeEvent(QEvent* event) override {
        // Qt sends this event for gaining and for losing activation; only the gain counts here.
        if (event->type() == QEvent::ActivationChange && isActiveWindow()) {
            m_owner->handleActivated();
        }
        if (event->type() == QEvent::WindowStateChange) {
            // The event carries only the old state; the new one is read from the widget.
            auto* change = static_cast<QWindowStateChangeEvent*>(event);
            m_owner->handleStateChange(static_cast<unsigned>(change->oldState().toInt()),
                                       static_cast<unsigned>(windowState().toInt()));
        }
        QWidget::changeEvent(event);
    }
    void closeEvent(QCloseEvent* event) override {
        // An ignored close event leaves the window open.
        if (m_owner->handleCloseRequest()) {
            event->accept();
        } else {
            event->ignore();
        }
    }
    void showEvent(QShowEvent* event) override {
        if (QWindow* handle = windowHandle()) {
            // The native window need not exist before the first show, so the signal is connected
            // here. The flag keeps later shows from connecting again, which would report each
            // screen change several times.
            if (!m_screenConnected) {
                m_screenConnected = true;
                QObject::connect(handle, &QWindow::screenChanged, this,
                                 [this](QScreen*) { m_owner->handleScreenChanged(); });
            }
        }
        noteMargins();
        QWidget::showEvent(event);
    }

private:
    void noteMargins() {
        if (QWindow* handle = windowHandle(); handle && isVisible()) {
            m_owner->noteFrameMargins(handle->frameMargins());
        }
    }

    Window* m_owner;
    bool m_screenConnected = false;
};

std::vector<Window*>& allWindows() {
    static std::vector<Window*> windows;
    return windows;
}

// Only counted upwards, so the number of a destroyed window is not given to another.
int g_nextWindowNumber = 1;

// The windows from front to back, as this application stacked them.
std::vector<Window*>& stacking() {
    static std::vector<Window*> order;
    return order;
}

void moveInStacking(Window* w, bool toFront) {
    auto& order = stacking();
    // Taking the window out first keeps it in the list once, however often it is reordered.
    order.erase(std::remove(order.begin(), order.end(), w), order.end());
    if (toFront) {
        order.insert(order.begin(), w);
    } else {
        order.push_back(w);
    }
}

// The decorations of titled windows as the desktop last reported them.
QMargins g_decorations;

// A titled window loses its decorations while it is full screen.
bool hasDecorations(unsigned styleMask) {
    return (styleMask & kStyleTitled) != 0 && (styleMask & kStyleFullScreen) == 0;
}

Qt::WindowFlags flagsForStyle(unsigned styleMask) {
    if ((styleMask & kStyleTitled) == 0) {
        return Qt::Window | Qt::FramelessWindowHint;
    }
    // CustomizeWindowHint switches off Qt's default buttons, so a window that is titled and
    // closable gets a close button but none to minimize or maximize.
    Qt::WindowFlags flags = Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint;
    if (styleMask & kStyleClosable) {
        flags |= Qt::WindowCloseButtonHint;
    }
    if (styleMask & kStyleMiniaturizable) {
        flags |= Qt::WindowMinimizeButtonHint;
    }
    if (styleMask & kStyleResizable) {
        flags |= Qt::WindowMaximizeButtonHint;
    }
    return flags;
}

// Searches the whole tree below the view, parent before children, and stops at the first raised
// flag; null, as for a window without a content view, counts as clean.
bool anyNeedsDisplay(const View* view) {
    if (!view) {
        return false;
    }
    if (view->needsDisplay()) {
        return true;
    }
    return std::any_of(view->subviews().begin(), view->subviews().end(), anyNeedsDisplay);
}

} // namespace

// --- View ---

View::View(const Rect& frame) : m_widget(new ViewWidget(this)) {
    m_widget->resize(std::max(0, static_cast<int>(std::lround(frame.width))),
                     std::max(0, static_cast<int>(std::lround(frame.height))));
    setFrame(frame);
}

View::~View() {
    if (m_superview) {
        auto& siblings = m_superview->m_subviews;
        siblings.erase(std::remove(siblings.begin(), siblings.end(), this), siblings.end());
    }
    // A view owns its subviews. The loop runs over a copy, and each child forgets its superview
    // first, so its destructor does not search this view's list.
    for (View* child : std::vector<View*>(m_subviews)) {
        child->m_superview = nullptr;
        delete child;
    }
    // The widget goes last: it is the Qt parent of the subviews' widgets and would delete them
    // with it, and their views would then delete them a second time.
    delete m_widget;
}

// In an unflipped superview 200 high, a widget at Qt y 30 and 50 high has the frame y 200 - 80 =
// 120. Without a superview Qt's numbers are returned as they are.
Rect View::frame() const {
    const QRect g = m_widget->geometry();
    if (!m_superview || m_superview->isFlipped()) {
        return Rect{float(g.x()), float(g.y()), float(g.width()), float(g.height())};
    }
    const int h = m_superview->m_widget->height();
    return Rect{float(g.x()), float(h - (g.y() + g.height())), float(g.width()), float(g.height())};
}

void View::setFrame(const Rect& frame) {
    // Subviews keep their frames; in a view that is not flipped those are measured from its lower
    // edge, so their Qt positions move with its height. Read them before the height changes.
    std::vector<std::pair<View*, Rect>> kept;
    if (!isFlipped()) {
        for (View* child : m_subviews) {
            kept.emplace_back(child, child->frame());
        }
    }
    const int x = static_cast<int>(std::lround(frame.x));
    const int w = std::max(0, static_cast<int>(std::lround(frame.width)));
    const int h = std::max(0, static_cast<int>(std::lround(frame.height)));
    int y = static_cast<int>(std::lround(frame.y));
    if (m_superview && !m_superview->isFlipped()) {
        y = m_superview->m_widget->height() - (y + h);
    }
    m_widget->setGeometry(x, y, w, h);
    // A child 20 high with y 10 lies at Qt y 70 in a view 100 high; when the view grows to 150, it
    // must move to 120 to keep that frame.
    for (const auto& [child, childFrame] : kept) {
        child->setFrame(childFrame);
    }
}

Rect View::bounds() const {
    return Rect{0, 0, float(m_widget->width()), float(m_widget->height())};
}

void View::addSubview(View* view) {
    if (!view || view == this) {
        return;
    }
    // Read before the view leaves its old superview, then applied in the new one: the numbers stay
    // the same though the position on screen may not.
    const Rect frame = view->frame();
    // Also covers a view that is already a subview here: it is not listed twice but moves to the
    // end, which is the front.
    view->removeFromSuperview();
    view->m_superview = this;
    m_subviews.push_back(view);
    view->m_widget->setParent(m_widget);
    view->setFrame(frame);
    // setParent() hides a widget, so it has to be shown again.
    view->m_widget->show();
}

void View::removeFromSuperview() {
    if (!m_superview) {
        return;
    }
    auto& siblings = m_superview->m_subviews;
    siblings.erase(std::remove(siblings.begin(), siblings.end(), this), siblings.end());
    // Needs m_superview still set, because the y of the frame may be measured from the superview's
    // height. Once removed, the view is no longer deleted with its old superview, and the caller
    // has to see to it.
    const Rect f = frame();
    m_superview = nullptr;
    m_widget->setParent(nullptr);
    setFrame(f);
}

// Climbs to the topmost view and accepts a window only if that view is its content view; a
// detached tree gives null.
Window* View::window() const {
    const View* root = this;
    while (root->m_superview) {
        root = root->m_superview;
    }
    Window* w = Window::fromWidget(root->m_widget);
    return w && w->contentView() == root ? w : nullptr;
}

// The point is in the superview's coordinates, like frame(). The result is the deepest view that
// contains it, or null when it lies outside this view.
View* View::hitTest(const Point& p) {
    const Rect f = frame();
    if (!pointInRect(p, f)) {
        return nullptr;
    }
    // Into our own coordinates: the same orientation as the superview's, or turned over.
    const bool superFlipped = m_superview && m_superview->isFlipped();
    Point local{p.x - f.x, p.y - f.y};
    // In a view 100 high, a point 30 above the lower edge is 70 below the top. Without a superview
    // the incoming point counts as unflipped.
    if (isFlipped() != superFlipped) {
        local.y = f.height - local.y;
    }
    // Later subviews lie above earlier ones, so the search runs from the last to the first.
    for (auto it = m_subviews.rbegin(); it != m_subviews.rend(); ++it) {
        if (View* hit = (*it)->hitTest(local)) {
            return hit;
        }
    }
    return this;
}

// Rounds outwards so that partly covered pixels are included: x 1.5 with width 2 spans 1 to 4, a
// width of 3. In a view that is not flipped, the value called top is really the lower edge, hence
// the subtraction from the height.
QRect View::qtRectInSelf(const Rect& r) const {
    const int x = static_cast<int>(std::floor(r.x));
    const int w = static_cast<int>(std::ceil(r.x + r.width)) - x;
    const int top = static_cast<int>(std::floor(r.y));
    const int h = static_cast<int>(std::ceil(r.y + r.height)) - top;
    if (isFlipped()) {
        return QRect(x, top, w, h);
    }
    return QRect(x, m_widget->height() - (top + h), w, h);
}

// Passing false only lowers the flag; an update already queued with Qt still paints.
void View::setNeedsDisplay(bool needed) {
    m_needsDisplay = needed;
    if (needed) {
        m_widget->update();
    }
}

void View::setNeedsDisplayInRect(const Rect& rect) {
    if (isEmptyRect(rect)) {
        return;
    }
    m_needsDisplay = true;
    m_widget->update(qtRectInSelf(rect));
}

void View::displayIfNeeded() {
    if (m_needsDisplay) {
        m_widget->repaint();
        // repaint() sends no paint event to a hidden widget, so the flag is lowered here as well.
        m_needsDisplay = false;
    }
    // Subviews are visited even when this view was clean, since each has its own flag.
    for (View* child : m_subviews) {
        child->displayIfNeeded();
    }
}

void View::display() {
    m_widget->repaint();
    m_needsDisplay = false;
}

void View::layoutSubtreeIfNeeded() {
    if (m_needsLayout) {
        // Lowered before layout(), so a request made inside it stands for the next pass. Subviews
        // follow their superview, whose layout may have changed them.
        m_needsLayout = false;
        layout();
    }
    for (View* child : m_subviews) {
        child->layoutSubtreeIfNeeded();
    }
}

// Null for a null pointer and for a widget that does not belong to a view.
View* View::fromWidget(const QWidget* widget) {
    auto* vw = dynamic_cast<const ViewWidget*>(widget);
    return vw ? vw->owner() : nullptr;
}

void View::draw(QPainter&, const QRect&) {}

// --- WindowDelegate ---

WindowDelegate::~WindowDelegate() = default;

// --- Window ---

Window::EventScope::EventScope(Window* window) : m_window(window) {
    ++m_window->m_eventDepth;
}

Window::EventScope::~EventScope() {
    // Scopes nest when one event causes another; only the outermost one runs the postponed
    // actions.
    if (--m_window->m_eventDepth > 0 || m_window->m_whenIdle.empty()) {
        return;
    }
    std::vector<std::function<void()>> actions;
    // Moved into a local list because an action may delete the window, and its member list with
    // it. From here on the window is not touched.
    actions.swap(m_window->m_whenIdle);
    for (auto& action : actions) {
        action();
    }
}

// Runs the action at once when no event is being handled, else after the outermost handler has
// returned. This lets a delegate give up its window from inside a callback without pulling it from
// under the widget's handler.
void Window::whenNoEventHandled(std::function<void()> action) {
    if (!action) {
        return;
    }
    if (m_eventDepth == 0) {
        action();
        return;
    }
    m_whenIdle.push_back(std::move(action));
}

// The full-screen bit is left out of the stored mask because styleMask() reads it from the widget.
Window::Window(const Rect& contentRect, unsigned styleMask, const Screen* screen)
    : m_widget(new WindowWidget(this)), m_styleMask(styleMask & ~unsigned(kStyleFullScreen)),
      m_windowNumber(g_nextWindowNumber++) {
    m_widget->setWindowFlags(flagsForStyle(m_styleMask));
    Rect content = contentRect;
    if (screen) {
        // A rectangle given with a screen is relative to that screen's origin.
        const Rect origin = screen->frame();
        // With a screen whose frame starts at x 1920, a content x of 100 becomes 2020.
        content.x += origin.x;
        content.y += origin.y;
    }
    m_widget->setGeometry(qtRectFromRect(content));
    setContentView(new View(Rect{0, 0, content.width, content.height}));
    allWindows().push_back(this);
    // A new window starts at the back, unlike one ordered to the front.
    stacking().push_back(this);
}

Window::~Window() {
    auto& list = allWindows();
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
    auto& order = stacking();
    order.erase(std::remove(order.begin(), order.end(), this), order.end());
    // Deleted before m_widget, the Qt parent of the view's widget, for the same reason as in
    // ~View().
    delete m_contentView;
    m_contentView = nullptr;
    delete m_widget;
}

// With margins of 4 left, right and below and 30 above, a content rectangle at 100,100 of 400x300
// gives a frame at 96,96 of 408x334. Only the bottom margin moves y, as y grows upwards. Until the
// desktop has reported margins they are zero and both rectangles are equal.
Rect Window::frameRectForContentRect(const Rect& c, unsigned styleMask) {
    if (!hasDecorations(styleMask)) {
        return c;
    }
    const QMargins m = g_decorations;
    return Rect{c.x - m.left(), c.y - m.bottom(), c.width + m.left() + m.right(),
                c.height + m.top() + m.bottom()};
}

Rect Window::contentRectForFrameRect(const Rect& f, unsigned styleMask) {
    if (!hasDecorations(styleMask)) {
        return f;
    }
    const QMargins m = g_decorations;
    return Rect{f.x + m.left(), f.y + m.bottom(), f.width - m.left() - m.right(),
                f.height - m.top() - m.bottom()};
}

Rect Window::contentRect() const {
    return rectFromQt(m_widget->geometry());
}

Rect Window::frame() const {
    noteCurrentFrameMargins();
    return frameRectForContentRect(contentRect(), styleMask());
}

void Window::noteCurrentFrameMargins() const {
    // A window manager decorates a window some time after it is first shown, without a move or
    // resize of the client area: the margins are asked for whenever the frame is.
    if (QWindow* handle = m_widget->windowHandle(); handle && m_widget->isVisible()) {
        noteFrameMargins(handle->frameMargins());
    }
}

void Window::setFrame(const Rect& frame, bool display) {
    // QWidget::setGeometry() takes the client area without decorations, so the frame is reduced
    // first.
    m_widget->setGeometry(qtRectFromRect(contentRectForFrameRect(frame, styleMask())));
    // A hidden window gets its resize event only when shown; the content follows at once.
    fitContentView();
    if (display && m_widget->isVisible()) {
        // The class name is needed because the parameter hides the method.
        Window::display();
    }
}

std::shared_ptr<Screen> Window::screen() const {
    const Rect f = frame();
    std::shared_ptr<Screen> best;
    float bestArea = 0;
    for (const auto& s : Screen::screens()) {
        const Rect common = intersectionRect(f, s->frame());
        const float area = common.width * common.height;
        // The window belongs to the screen it covers most. On a tie the earlier one stays, and the
        // primary screen is listed first; with no area above 0 the result is null.
        if (area > bestArea) {
            bestArea = area;
            best = s;
        }
    }
    return best;
}

// The rectangle is measured from the lower left of the frame, decorations included, not from that
// of the content.
Rect Window::convertRectToScreen(const Rect& r) const {
    const Rect f = frame();
    return Rect{f.x + r.x, f.y + r.y, r.width, r.height};
}

void Window::orderFront() {
    m_widget->show();
    m_widget->raise();
    moveInStacking(this, true);
}

void Window::orderBack() {
    m_widget->show();
    m_widget->lower();
    moveInStacking(this, false);
}

void Window::orderOut() {
    // The window keeps its place in the stacking list; windowNumbersFrontToBack() leaves it out
    // while it is hidden.
    m_widget->hide();
}

bool Window::isVisible() const {
    return m_widget->isVisible();
}

void Window::display() {
    if (m_contentView) {
        m_contentView->display();
        for (View* child : m_contentView->subviews()) {
            child->display();
        }
    }
}

void Window::displayIfNeeded() {
    if (m_contentView) {
        m_contentView->displayIfNeeded();
    }
}

bool Window::viewsNeedDisplay() const {
    return anyNeedsDisplay(m_contentView);
}

void Window::setTitle(const std::string& title) {
    m_widget->setWindowTitle(QString::fromStdString(title));
}

std::string Window::title() const {
    return m_widget->windowTitle().toStdString();
}

void Window::makeKeyWindow() {
    m_widget->activateWindow();
}

void Window::makeKeyAndOrderFront() {
    Window::orderFront();
    Window::makeKeyWindow();
}

// Does nothing unless this window is the active one, so that another window keeps its activation.
void Window::resignKeyWindow() {
    // Qt has no call that gives activation away; dropping the application's active window is the
    // nearest.
    if (QApplication::activeWindow() == m_widget) {
        QApplication::setActiveWindow(nullptr);
    }
}

bool Window::isKeyWindow() const {
    return QApplication::activeWindow() == m_widget;
}

bool Window::makeFirstResponder(View* view) {
    QWidget* target = view ? view->widget() : m_widget;
    // Refuses a view that sits in another window or in none. A null view means the window's own
    // widget.
    if (target->window() != m_widget) {
        return false;
    }
    // A plain QWidget starts with NoFocus; from here on it also takes the focus by click and Tab.
    if (target->focusPolicy() == Qt::NoFocus) {
        target->setFocusPolicy(Qt::StrongFocus);
    }
    target->setFocus(Qt::OtherFocusReason);
    return true;
}

bool Window::resignFirstResponder() {
    if (QWidget* focused = m_widget->focusWidget()) {
        focused->clearFocus();
    }
    return true;
}

// Null when nothing has the focus, or when it lies on a widget that is not a view's, such as the
// window's own.
View* Window::firstResponder() const {
    return View::fromWidget(m_widget->focusWidget());
}

void Window::zoom() {
    if (m_widget->isMaximized()) {
        m_widget->showNormal();
    } else {
        m_widget->showMaximized();
    }
}

bool Window::isZoomed() const {
    return m_widget->isMaximized();
}

void Window::miniaturize() {
    m_widget->showMinimized();
}

void Window::deminiaturize() {
    if (m_widget->isMinimized()) {
        // Only the minimized bit is cleared, so a window that was maximized before comes back
        // maximized.
        m_widget->setWindowState(m_widget->windowState() & ~Qt::WindowMinimized);
        m_widget->show();
    }
}

bool Window::isMiniaturized() const {
    return m_widget->isMinimized();
}

void Window::toggleFullScreen() {
    if (m_widget->isFullScreen()) {
        m_widget->showNormal();
    } else {
        m_widget->showFullScreen();
    }
}

// The full-screen bit comes from the widget, so a change made by the desktop shows up as well.
unsigned Window::styleMask() const {
    return m_styleMask | (m_widget->isFullScreen() ? unsigned(kStyleFullScreen) : 0u);
}

// Only the sign reaches the desktop: levels 1 and 5 both keep the window on top, 0 and below do
// not.
void Window::setLevel(int level) {
    m_level = level;
    const bool visible = m_widget->isVisible();
    // Changing the flags of a shown window hides it; show it again.
    m_widget->setWindowFlag(Qt::WindowStaysOnTopHint, level > 0);
    if (visible) {
        m_widget->show();
    }
}

void Window::setContentView(View* view) {
    // Setting the same view again must stop here, or it would be deleted at the end as the old
    // one.
    if (view == m_contentView) {
        return;
    }
    View* old = m_contentView;
    m_contentView = view;
    if (view) {
        // Takes the view out of its former superview. If that lies inside the old content view,
        // this is what lets the new one survive the deletion below.
        view->removeFromSuperview();
        view->m_widget->setParent(m_widget);
        fitContentView();
        view->m_widget->show();
    }
    // The window owns its content view, so the replaced one is destroyed with its subviews and
    // pointers to them become stale.
    delete old;
}

void Window::layoutIfNeeded() {
    if (m_contentView) {
        m_contentView->layoutSubtreeIfNeeded();
    }
}

void Window::performClose() {
    // close() sends a close event, so the delegate is asked and may refuse.
    m_widget->close();
}

Window* Window::withWindowNumber(int number) {
    for (Window* w : allWindows()) {
        if (w->m_windowNumber == number) {
            return w;
        }
    }
    return nullptr;
}

// Null when no window of the application is active, or when the active one is a plain Qt window
// such as a dialog.
Window* Window::keyWindow() {
    return fromWidget(QApplication::activeWindow());
}

std::vector<Window*> Window::windows() {
    // Returns a copy, so the caller can loop over it while windows come and go; a pointer to a
    // window destroyed meanwhile is stale, though.
    return allWindows();
}

std::vector<int> Window::windowNumbersFrontToBack() {
    std::vector<int> numbers;
    for (Window* w : stacking()) {
        if (w->isVisible()) {
            numbers.push_back(w->m_windowNumber);
        }
    }
    return numbers;
}

void Window::handleActivated() {
    // Keeps the order in step when the user, not orderFront(), activates a window.
    moveInStacking(this, true);
}

Window* Window::fromWidget(const QWidget* widget) {
    // Starts from the top-level widget, so any widget inside the window leads to it; null gives
    // null.
    auto* ww = dynamic_cast<const WindowWidget*>(widget ? widget->window() : nullptr);
    return ww ? ww->owner() : nullptr;
}

void Window::handleMoved() {
    if (m_delegate) {
        m_delegate->windowDidMove(*this);
    }
}

void Window::fitContentView() {
    if (m_contentView) {
        // The content view has no superview, so 0,0 is the upper left of the widget and the view
        // fills it entirely.
        m_contentView->setFrame(Rect{0, 0, float(m_widget->width()), float(m_widget->height())});
    }
}

void Window::handleResized() {
    fitContentView();
    if (m_delegate) {
        m_delegate->windowDidResize(*this);
    }
}

void Window::handleStateChange(unsigned oldState, unsigned newState) {
    if (!m_delegate) {
        return;
    }
    // Only a bit that differs between the two states is reported: going from full screen to full
    // screen and minimized calls windowDidMiniaturize() alone. Maximizing is not reported.
    const bool wasMin = oldState & Qt::WindowMinimized, isMin = newState & Qt::WindowMinimized;
    const bool wasFull = oldState & Qt::WindowFullScreen, isFull = newState & Qt::WindowFullScreen;
    if (!wasMin && isMin) {
        m_delegate->windowDidMiniaturize(*this);
    } else if (wasMin && !isMin) {
        m_delegate->windowDidDeminiaturize(*this);
    }
    if (!wasFull && isFull) {
        m_delegate->windowDidEnterFullScreen(*this);
    } else if (wasFull && !isFull) {
        m_delegate->windowDidExitFullScreen(*this);
    }
}

void Window::handleScreenChanged() {
    if (m_delegate) {
        m_delegate->windowDidChangeScreen(*this);
    }
}

bool Window::handleCloseRequest() {
    // Without a delegate the window may close.
    return !m_delegate || m_delegate->windowShouldClose(*this);
}

void Window::noteFrameMargins(const QMargins& margins) const {
    // All-zero margins are ignored: a window not yet decorated, or one in full screen, would
    // otherwise wipe the values that the frame conversions of all titled windows share.
    if (hasDecorations(m_styleMask) && !margins.isNull()) {
        g_decorations = margins;
    }
}

} // namespace qelp
