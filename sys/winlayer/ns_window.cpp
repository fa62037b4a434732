#include "sys/winlayer/ns_window.h"

#include <QApplication>
#include <QTimer>
#include <QWidget>

#include <map>
#include <mutex>

#include "platform/gui/screen.h"
#include "sys/winlayer/input_filter.h"
#include "sys/winlayer/threads.h"
#include "sys/winlayer/win_api.h"
#include "sys/winlayer/win_log.h"
#include "sys/winlayer/win_messages.h"

namespace {

// Never destroyed: windows held by other statics may go away after it at exit.
std::mutex& liveMutex() {
    static auto* m = new std::mutex();
    return *m;
}

std::map<const NSWindow*, std::weak_ptr<NSWindow>>& liveMap() {
    static auto* m = new std::map<const NSWindow*, std::weak_ptr<NSWindow>>();
    return *m;
}

// Written only on the window thread, without a lock, as the platform does.
void* g_lastResponder = nullptr;

} // namespace

// The platform window's notifications, turned into the layer's: a move or resize only when the
// frame changed, a full-screen change once the new frame is in place.
class NSWindow::PlatformDelegate : public qelp::WindowDelegate {
public:
    explicit PlatformDelegate(NSWindow* owner) : m_owner(owner) {}
    void windowDidMove(qelp::Window&) override { m_owner->checkFrameChange(); }
    void windowDidResize(qelp::Window&) override { m_owner->checkFrameChange(); }
    void windowDidMiniaturize(qelp::Window&) override {
        if (m_owner->m_delegate) m_owner->m_delegate->windowDidMiniaturize(m_owner);
    }
    void windowDidDeminiaturize(qelp::Window&) override {
        if (m_owner->m_delegate) m_owner->m_delegate->windowDidDeminiaturize(m_owner);
    }
    void windowDidEnterFullScreen(qelp::Window&) override { m_owner->fullScreenChanged(true); }
    void windowDidExitFullScreen(qelp::Window&) override { m_owner->fullScreenChanged(false); }
    void windowDidChangeScreen(qelp::Window&) override {
        if (m_owner->m_delegate) m_owner->m_delegate->windowDidChangeScreen(m_owner);
    }
    bool windowShouldClose(qelp::Window&) override {
        return !m_owner->m_delegate || m_owner->m_delegate->windowShouldClose(m_owner);
    }

private:
    NSWindow* m_owner;
};

// ---- live windows

void NSWindow::registerLive(const std::shared_ptr<NSWindow>& w) {
    std::lock_guard<std::mutex> lock(liveMutex());
    liveMap()[w.get()] = w;
}

std::shared_ptr<NSWindow> NSWindow::fromHandle(HWND hwnd) {
    if (!hwnd) return nullptr;
    std::lock_guard<std::mutex> lock(liveMutex());
    auto it = liveMap().find(reinterpret_cast<const NSWindow*>(hwnd));
    return it == liveMap().end() ? nullptr : it->second.lock();
}

std::shared_ptr<NSWindow> NSWindow::fromPlatformWindow(const qelp::Window* window) {
    auto* w = dynamic_cast<const NSWindow*>(window);
    return w ? fromHandle(w->handle()) : nullptr;
}

void NSWindow::destroyOnMainThread(NSWindow* w) {
    {
        // Unregistered at once, so that the handle is rejected while the deletion is pending.
        std::lock_guard<std::mutex> lock(liveMutex());
        liveMap().erase(w);
    }
    // Deleted by the main loop, later, also when the last reference drops on the main thread:
    // that may happen inside one of the window's own event handlers. A handler may also run a
    // nested loop (a procedure that answers WM_CLOSE with a modal dialog) in which the deletion
    // comes up: it then waits until the outermost handler of the window has returned.
    auto deleteWhenIdle = [w] {
        if (!w->isHandlingEvent()) {
            delete w;
            return;
        }
        w->whenNoEventHandled([w] {
            if (!winlayer::performOnThreadAsync(nullptr, [w] { delete w; })) delete w;
        });
    };
    if (!winlayer::mainThread() || !winlayer::performOnThreadAsync(nullptr, deleteWhenIdle)) delete w;
}

void* NSWindow::lastResponder() {
    return g_lastResponder;
}
void NSWindow::setLastResponder(void* responder) {
    g_lastResponder = responder;
}

// ---- construction

NSWindow::NSWindow(const NSRect& contentRect, uint32_t styleMask)
    : qelp::Window(contentRect, styleMask), m_platformDelegate(std::make_unique<PlatformDelegate>(this)),
      m_input(std::make_unique<winlayer::WindowEventFilter>(this)) {
    qelp::Window::setDelegate(m_platformDelegate.get());
    widget()->installEventFilter(m_input.get());
    setContentView(new NSView(NSRect{0, 0, contentRect.width, contentRect.height}));
}

void NSWindow::didCreate() {
    m_notifiedFrame = frame();
}

NSWindow::~NSWindow() {
    qelp::Window::setDelegate(nullptr);
    widget()->removeEventFilter(m_input.get());
    if (contentView()) contentView()->widget()->removeEventFilter(m_input.get());
}

QThread* NSWindow::windowThread() const {
    return winlayer::mainThread();
}

void NSWindow::setContentView(qelp::View* view) {
    if (qelp::View* old = contentView()) old->widget()->removeEventFilter(m_input.get());
    qelp::Window::setContentView(view);
    if (view) {
        QWidget* w = view->widget();
        w->installEventFilter(m_input.get());
        w->setMouseTracking(true);
        w->setFocusPolicy(Qt::StrongFocus);
    }
}

// ---- messages

LRESULT NSWindow::performMessage(UINT msg, WPARAM wParam, LPARAM lParam, QThread* thread) {
    auto ctx = NSWinWndMessageContext::wndMessageContext(msg, wParam, lParam);
    performMessage(ctx, thread);
    return ctx.lResult();
}

void NSWindow::performMessage(NSWinWndMessageContext& ctx, QThread* thread) {
    performDefaultWndProc(ctx, thread);
}

void NSWindow::performDefaultWndProc(NSWinWndMessageContext& ctx) {
    performDefaultWndProc(ctx, nullptr);
}

void NSWindow::performDefaultWndProc(NSWinWndMessageContext& ctx, QThread* thread) {
    if (!thread) thread = windowThread();
    winlayer::performOnThreadAndWait(thread, [&] { __performDefaultWndProc(&ctx); });
}

void NSWindow::__performDefaultWndProc(NSWinWndMessageContext* ctx) {
    if (!ctx) return;
    const UINT msg = ctx->uMsg;
    const WPARAM wParam = ctx->wParam;
    const LPARAM lParam = ctx->lParam;
    if (msg >= WM_MOUSE_RANGE_FIRST && msg <= WM_MOUSE_RANGE_LAST) {
        ctx->setLResult(0);
        return;
    }
    // The platform's own actions, past the overrides that would turn them into messages again.
    LRESULT result = 0;
    try {
        switch (msg) {
        case WM_MOVE:
        case WM_SIZE:
            break;
        case WM_ACTIVATE:
            if (wParam & 0xFFFF) {
                if (qelp::Window::isMiniaturized()) qelp::Window::deminiaturize();
                qelp::Window::makeKeyWindow();
            } else {
                qelp::Window::resignKeyWindow();
            }
            break;
        case WM_SETFOCUS:
            qelp::Window::makeFirstResponder(nullptr);
            break;
        case WM_KILLFOCUS:
            if (qelp::Window::resignFirstResponder()) setLastResponder(nullptr);
            break;
        case WM_SETTEXT:
            // The answer says whether the title was set, so that SetWindowText can report it.
            if (lParam) {
                qelp::Window::setTitle(reinterpret_cast<const char*>(lParam));
                result = 1;
            }
            break;
        case WM_PAINT:
            qelp::Window::displayIfNeeded();
            break;
        case WM_CLOSE:
            DestroyWindow(handle());
            break;
        case WM_SHOWWINDOW:
            if (wParam)
                qelp::Window::orderFront();
            else
                qelp::Window::orderOut();
            break;
        case WM_WINDOWPOSCHANGING:
            if (lParam) applyWindowPos(*reinterpret_cast<const WINDOWPOS*>(lParam));
            break;
        default:
            break;
        }
    } catch (...) {
        result = LRESULT(int32_t(NSW_RESULT_EXCEPTION));
    }
    ctx->setLResult(result);
}

void NSWindow::applyWindowPos(const WINDOWPOS& pos) {
    NSRect f = frame();
    bool changed = false;
    if (!(pos.flags & SWP_NOSIZE)) {
        f.width = float(pos.cx);
        f.height = float(pos.cy);
        changed = true;
    }
    if (!(pos.flags & SWP_NOMOVE)) {
        f.x = float(pos.x);
        f.y = float(pos.y);
        changed = true;
    }
    if (changed) NSWindow::setFrame(f, !(pos.flags & SWP_NOREDRAW));
    if (!(pos.flags & (SWP_NOZORDER | SWP_NOOWNERZORDER))) {
        HWND after = pos.hwndInsertAfter;
        if (after == HWND_TOP || after == HWND_TOPMOST || after == HWND_NOTOPMOST) {
            qelp::Window::orderFront();
        } else if (after == HWND_BOTTOM) {
            qelp::Window::orderBack();
        } else if (auto other = fromHandle(after)) {
            // Only a live window can be ordered against; anything else skips the step.
            orderBelow(other.get());
        }
    }
    if (pos.flags & SWP_HIDEWINDOW)
        qelp::Window::orderOut();
    else if (pos.flags & SWP_SHOWWINDOW)
        qelp::Window::orderFront();
}

LRESULT NSWinDefWindowProc(HWND hwnd, UINT uMsg, WPARAM wParam, LPARAM lParam) {
    auto w = NSWindow::fromHandle(hwnd);
    if (!w) return 0;
    auto ctx = NSWinWndMessageContext::wndMessageContext(uMsg, wParam, lParam);
    w->performDefaultWndProc(ctx);
    return ctx.lResult();
}

// ---- platform operations

void NSWindow::setFrame(const NSRect& f, bool display) {
    qelp::Window::setFrame(f, display);
    checkFrameChange();
}

void NSWindow::orderBelow(qelp::Window* other) {
    // The desktop takes no sibling order for top-level windows: the other window is raised
    // above this one instead, which leaves this one directly behind it.
    qelp::Window::orderFront();
    if (other && other != this && other->isVisible()) other->orderFront();
}

NSScreen* NSWindow::nsScreen() const {
    return NSScreen::fromScreen(screen());
}

NSScreen* NSWindow::validScreen() const {
    NSRect f = winlayer::onMain([&] { return frame(); });
    NSPoint centre{f.x + f.width * 0.5f, f.y + f.height * 0.5f};
    NSScreen* s = NSScreen::screenFromPoint(centre);
    if (!s || NSIsEmptyRect(s->frame())) {
        winlayer::logWarning("Can't find screen for frame: %s", NSStringFromRect(f).c_str());
        s = winlayer::onMain([&] { return nsScreen(); });
    }
    if (!s || NSIsEmptyRect(s->frame())) {
        winlayer::logWarning("Failed to find current screen or screen is empty: %p", static_cast<void*>(s));
        s = NSScreen::mainScreen();
        NSRect mf = s ? s->frame() : NSRect{};
        winlayer::logWarning("Try use main screen: %s", NSStringFromRect(mf).c_str());
    }
    return s;
}

NSRect NSWindow::contentViewFrame() const {
    if (!contentView()) return NSRect{};
    NSRect f = frame();
    NSRect c = contentRect();
    NSRect v = contentView()->frame();
    // The content view fills the content area, which lies inside the frame by its margins.
    return NSRect{c.x - f.x + v.x, c.y - f.y + v.y, v.width, v.height};
}

// ---- notifications

void NSWindow::checkFrameChange() {
    NSRect f = frame();
    bool moved = f.x != m_notifiedFrame.x || f.y != m_notifiedFrame.y;
    bool resized = f.width != m_notifiedFrame.width || f.height != m_notifiedFrame.height;
    m_notifiedFrame = f;
    if (!m_delegate) return;
    if (moved) m_delegate->windowDidMove(this);
    if (resized) m_delegate->windowDidResize(this);
}

void NSWindow::fullScreenChanged(bool entered) {
    // The platform reports the new state before the new geometry, which may come a good while
    // later on a busy desktop: the delegate hears of the change once the frame has followed, as
    // after the platform's own transition, so that the full-screen code is the last size report
    // of the change, never followed by a restore with the new size.
    reportFullScreenWhenSettled(weak_from_this(), entered, frame(),
                                std::chrono::steady_clock::now() + std::chrono::seconds(2));
}

void NSWindow::reportFullScreenWhenSettled(const std::weak_ptr<NSWindow>& weak, bool entered,
                                           const NSRect& frameBefore,
                                           std::chrono::steady_clock::time_point deadline) {
    winlayer::performOnThreadAsync(nullptr, [weak, entered, frameBefore, deadline] {
        auto w = weak.lock();
        // Changed back meanwhile: that change reports itself.
        if (!w || w->isFullScreen() != entered) return;
        const NSRect f = w->frame();
        std::shared_ptr<qelp::Screen> screen = w->screen();
        const bool settled = !(f == frameBefore) || (entered && screen && f == screen->frame());
        if (!settled && std::chrono::steady_clock::now() < deadline) {
            winlayer::performOnMainAfter(10, [weak, entered, frameBefore, deadline] {
                reportFullScreenWhenSettled(weak, entered, frameBefore, deadline);
            });
            return;
        }
        if (!w->m_delegate) return;
        w->checkFrameChange();
        if (entered)
            w->m_delegate->windowDidEnterFullScreen(w.get());
        else
            w->m_delegate->windowDidExitFullScreen(w.get());
    });
}

// ---- views

void NSView::setNeedsDisplayInRect(const NSRect& rect) {
    if (NSIsEmptyRect(rect)) return;
    QRect r = QRectF(rect.x, rect.y, rect.width, rect.height).toAlignedRect();
    if (!isFlipped()) r.moveTop(widget()->height() - (r.y() + r.height()));
    // What was pending before the view was last displayed is no longer.
    if (!needsDisplay()) m_pendingDisplay = QRegion();
    m_pendingDisplay += r;
    qelp::View::setNeedsDisplayInRect(rect);
}

void NSView::draw(QPainter& painter, const QRect& dirty) {
    m_pendingDisplay -= dirty;
    qelp::View::draw(painter, dirty);
}
