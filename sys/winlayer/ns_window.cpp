#include "sys/winlayer/ns_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QPaintEvent>
#include <QScreen>
#include <QWindow>
#include <QWindowStateChangeEvent>

#include <cstdio>
#include <map>
#include <mutex>

#include "sys/winlayer/threads.h"
#include "sys/winlayer/win_api.h"
#include "sys/winlayer/win_log.h"
#include "sys/winlayer/win_messages.h"

using winlayer::onMain;

namespace {

std::mutex& g_liveMutex = *new std::mutex();
std::map<const NSWindow*, std::weak_ptr<NSWindow>>& liveMap() {
    // Never destroyed: windows held by other statics may go away after it at exit.
    static auto* m = new std::map<const NSWindow*, std::weak_ptr<NSWindow>>();
    return *m;
}

// Written only from the window thread, without a lock, as the platform does.
void* g_lastResponder = nullptr;

} // namespace

// ---- live windows

void NSWindow::registerLive(const std::shared_ptr<NSWindow>& w) {
    std::lock_guard<std::mutex> lock(g_liveMutex);
    liveMap()[w.get()] = w;
}

std::shared_ptr<NSWindow> NSWindow::fromHandle(HWND hwnd) {
    if (!hwnd) return nullptr;
    std::lock_guard<std::mutex> lock(g_liveMutex);
    auto it = liveMap().find(reinterpret_cast<const NSWindow*>(hwnd));
    return it == liveMap().end() ? nullptr : it->second.lock();
}

std::shared_ptr<NSWindow> NSWindow::fromWidget(const QWidget* widget) {
    for (const QWidget* w = widget; w; w = w->parentWidget()) {
        if (auto* host = dynamic_cast<const NSWindowWidget*>(w))
            return host->owner() ? fromHandle(host->owner()->handle()) : nullptr;
    }
    return nullptr;
}

std::vector<std::shared_ptr<NSWindow>> NSWindow::liveWindows() {
    std::vector<std::shared_ptr<NSWindow>> out;
    std::lock_guard<std::mutex> lock(g_liveMutex);
    for (auto& [p, weak] : liveMap())
        if (auto w = weak.lock()) out.push_back(std::move(w));
    return out;
}

void NSWindow::destroyOnMainThread(NSWindow* w) {
    {
        // Unregister at once, so that the handle is rejected while the deletion is pending.
        std::lock_guard<std::mutex> lock(g_liveMutex);
        liveMap().erase(w);
    }
    if (!winlayer::mainThread() || winlayer::isMainThread()) {
        delete w;
        return;
    }
    if (!winlayer::performOnThreadAsync(nullptr, [w] { delete w; })) delete w;
}

void* NSWindow::lastResponder() { return g_lastResponder; }
void NSWindow::setLastResponder(void* responder) { g_lastResponder = responder; }

// ---- construction

NSWindow::NSWindow(const NSRect& contentRect) {
    m_host = new NSWindowWidget(this);
    m_host->setAttribute(Qt::WA_DeleteOnClose, false);
    setContentView(new NSView());
    m_host->setGeometry(winlayer::qtRectFromPlatform(contentRect).toRect());
    m_notifiedFrame = frame();
}

NSWindow::~NSWindow() {
    if (m_host) {
        m_host->detach();
        delete m_host;
    }
}

QWidget* NSWindow::widget() const { return m_host; }

QThread* NSWindow::windowThread() const { return winlayer::mainThread(); }

void NSWindow::setContentView(QWidget* view) {
    onMain([&] {
        if (view == m_contentView) return;
        QWidget* old = m_contentView;
        m_contentView = view;
        if (view) {
            view->setParent(m_host);
            view->setGeometry(m_host->rect());
            view->setFocusPolicy(Qt::StrongFocus);
            view->setMouseTracking(true);
            m_host->setFocusProxy(view);
            view->show();
        }
        delete old;
    });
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

void NSWindow::performDefaultWndProc(NSWinWndMessageContext& ctx) { performDefaultWndProc(ctx, nullptr); }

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
    LRESULT result = 0;
    try {
        switch (msg) {
        case WM_MOVE:
        case WM_SIZE:
            break;
        case WM_ACTIVATE:
            if (wParam & 0xFFFF) {
                if (NSWindow::isMiniaturized()) NSWindow::deminiaturize();
                NSWindow::makeKeyWindow();
            } else {
                NSWindow::resignKeyWindow();
            }
            break;
        case WM_SETFOCUS:
            NSWindow::makeFirstResponder(nullptr);
            break;
        case WM_KILLFOCUS:
            if (NSWindow::resignFirstResponder()) setLastResponder(nullptr);
            break;
        case WM_SETTEXT:
            // The answer says whether the title was set, so that SetWindowText can report it.
            if (lParam) {
                NSWindow::setTitle(reinterpret_cast<const char*>(lParam));
                result = 1;
            }
            break;
        case WM_PAINT:
            NSWindow::displayIfNeeded();
            break;
        case WM_CLOSE:
            DestroyWindow(handle());
            break;
        case WM_SHOWWINDOW:
            if (wParam) NSWindow::orderFront();
            else NSWindow::orderOut();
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
            NSWindow::orderFront();
        } else if (after == HWND_BOTTOM) {
            orderBack();
        } else if (auto other = fromHandle(after)) {
            // Only a live window can be ordered against; anything else skips the step.
            orderBelow(other.get());
        }
    }
    if (pos.flags & SWP_HIDEWINDOW) NSWindow::orderOut();
    else if (pos.flags & SWP_SHOWWINDOW) NSWindow::orderFront();
}

LRESULT NSWinDefWindowProc(HWND hwnd, UINT uMsg, WPARAM wParam, LPARAM lParam) {
    auto w = NSWindow::fromHandle(hwnd);
    if (!w) return 0;
    auto ctx = NSWinWndMessageContext::wndMessageContext(uMsg, wParam, lParam);
    w->performDefaultWndProc(ctx);
    return ctx.lResult();
}

// ---- platform operations

void NSWindow::display() {
    onMain([&] {
        if (auto* v = dynamic_cast<NSView*>(m_contentView)) {
            v->repaint();
        } else if (m_contentView) {
            m_contentView->repaint();
        }
    });
}

void NSWindow::displayIfNeeded() {
    onMain([&] {
        if (auto* v = dynamic_cast<NSView*>(m_contentView)) v->displayIfNeeded();
    });
}

bool NSWindow::viewsNeedDisplay() const {
    return onMain([&] {
        auto* v = dynamic_cast<NSView*>(m_contentView);
        return v && v->needsDisplay();
    });
}

void NSWindow::orderFront() {
    onMain([&] {
        m_host->show();
        m_host->raise();
    });
}

void NSWindow::orderOut() {
    onMain([&] { m_host->hide(); });
}

void NSWindow::orderBack() {
    onMain([&] {
        m_host->show();
        m_host->lower();
    });
}

void NSWindow::orderBelow(NSWindow* other) {
    onMain([&] {
        m_host->show();
        if (other && other != this && other->m_host->isVisible()) other->m_host->raise();
    });
}

void NSWindow::setTitle(const char* utf8) {
    if (!utf8) return;
    onMain([&] { m_host->setWindowTitle(QString::fromUtf8(utf8)); });
}

std::string NSWindow::title() const {
    return onMain([&] { return m_host->windowTitle().toStdString(); });
}

void NSWindow::makeKeyWindow() {
    onMain([&] { m_host->activateWindow(); });
}

void NSWindow::makeKeyAndOrderFront() {
    NSWindow::makeKeyWindow();
    NSWindow::orderFront();
    NSWindow::makeKeyWindow();
}

void NSWindow::resignKeyWindow() {
    // Qt has no way to give up activation without activating another window: the key status
    // stays with the window until the user or the program activates another one.
}

bool NSWindow::isKeyWindow() const {
    return onMain([&] { return QApplication::activeWindow() == m_host; });
}

bool NSWindow::makeFirstResponder(QWidget* responder) {
    onMain([&] {
        QWidget* target = responder ? responder : m_contentView;
        if (target) target->setFocus(Qt::OtherFocusReason);
    });
    return true;
}

bool NSWindow::resignFirstResponder() {
    onMain([&] {
        QWidget* f = m_host->focusWidget();
        if (f) f->clearFocus();
    });
    return true;
}

void NSWindow::zoom() {
    onMain([&] {
        if (m_host->isMaximized()) m_host->showNormal();
        else m_host->showMaximized();
    });
}

bool NSWindow::isZoomed() const {
    return onMain([&] { return m_host->isMaximized(); });
}

void NSWindow::miniaturize() {
    onMain([&] { m_host->showMinimized(); });
}

void NSWindow::deminiaturize() {
    onMain([&] {
        m_host->setWindowState(m_host->windowState() & ~Qt::WindowMinimized);
        if (!m_host->isVisible()) m_host->show();
    });
}

bool NSWindow::isMiniaturized() const {
    return onMain([&] { return m_host->isMinimized(); });
}

void NSWindow::toggleFullScreen() {
    onMain([&] {
        if (m_host->isFullScreen()) m_host->showNormal();
        else m_host->showFullScreen();
    });
}

bool NSWindow::isVisible() const {
    // A miniaturized window is not on screen.
    return onMain([&] { return m_host->isVisible() && !m_host->isMinimized(); });
}

void NSWindow::performClose() {
    onMain([&] { m_host->close(); });
}

winlayer::FrameMargins NSWindow::frameMargins() const {
    return onMain([&] {
        QWindow* wh = m_host->windowHandle();
        if (wh && m_host->isVisible()) {
            QMargins m = wh->frameMargins();
            winlayer::FrameMargins fm{m.left(), m.top(), m.right(), m.bottom()};
            winlayer::noteFrameMargins(fm);
            return fm;
        }
        return winlayer::defaultFrameMargins();
    });
}

NSRect NSWindow::frame() const {
    return onMain([&] {
        NSRect content = winlayer::platformRectFromQt(QRectF(m_host->geometry()));
        return winlayer::frameRectForContentRect(content, frameMargins());
    });
}

void NSWindow::setFrame(const NSRect& f, bool display) {
    onMain([&] {
        NSRect content = winlayer::contentRectForFrameRect(f, frameMargins());
        m_host->setGeometry(winlayer::qtRectFromPlatform(content).toRect());
        if (display && m_contentView) m_contentView->update();
        checkFrameChange();
    });
}

uint32_t NSWindow::styleMask() const {
    return onMain([&] { return 15u | (m_host->isFullScreen() ? 0x4000u : 0u); });
}

NSScreen* NSWindow::screen() const {
    return onMain([&] { return NSScreen::fromQScreen(m_host->screen()); });
}

NSScreen* NSWindow::validScreen() const {
    NSRect f = frame();
    char buf[96];
    NSPoint centre{f.x + f.width * 0.5f, f.y + f.height * 0.5f};
    NSScreen* s = NSScreen::screenFromPoint(centre);
    if (!s || NSIsEmptyRect(s->frame())) {
        winlayer::logWarning("Can't find screen for frame: %s", NSStringFromRect(f, buf));
        s = screen();
    }
    if (!s || NSIsEmptyRect(s->frame())) {
        winlayer::logWarning("Failed to find current screen or screen is empty: %p", static_cast<void*>(s));
        s = NSScreen::mainScreen();
        NSRect mf = s ? s->frame() : NSRect{};
        winlayer::logWarning("Try use main screen: %s", NSStringFromRect(mf, buf));
    }
    return s;
}

NSRect NSWindow::contentViewFrame() const {
    return onMain([&]() -> NSRect {
        if (!m_contentView) return NSRect{};
        winlayer::FrameMargins m = frameMargins();
        QRect g = m_contentView->geometry();
        float clientH = float(m_host->height());
        return NSRect{float(m.left + g.x()), float(m.bottom) + (clientH - float(g.y() + g.height())),
                      float(g.width()), float(g.height())};
    });
}

// ---- events from Qt

void NSWindow::checkFrameChange() {
    NSRect f = frame();
    bool moved = f.x != m_notifiedFrame.x || f.y != m_notifiedFrame.y;
    bool resized = f.width != m_notifiedFrame.width || f.height != m_notifiedFrame.height;
    m_notifiedFrame = f;
    if (!m_delegate) return;
    if (moved) m_delegate->windowDidMove(this);
    if (resized) m_delegate->windowDidResize(this);
}

void NSWindow::platformStateChanged(Qt::WindowStates oldState, Qt::WindowStates newState) {
    if (!m_delegate) return;
    bool wasMin = oldState & Qt::WindowMinimized, isMin = newState & Qt::WindowMinimized;
    bool wasFull = oldState & Qt::WindowFullScreen, isFull = newState & Qt::WindowFullScreen;
    if (isMin && !wasMin) m_delegate->windowDidMiniaturize(this);
    if (!isMin && wasMin) m_delegate->windowDidDeminiaturize(this);
    if (isFull == wasFull) return;
    // The platform reports the new state before the new geometry: the delegate hears of the
    // change once the frame has followed, as after the platform's own transition.
    std::weak_ptr<NSWindow> weak = weak_from_this();
    winlayer::performOnThreadAsync(nullptr, [weak, isFull] {
        auto w = weak.lock();
        if (!w || !w->m_delegate) return;
        w->checkFrameChange();
        if (isFull) w->m_delegate->windowDidEnterFullScreen(w.get());
        else w->m_delegate->windowDidExitFullScreen(w.get());
    });
}

bool NSWindow::platformShouldClose() { return m_delegate ? m_delegate->windowShouldClose(this) : true; }

void NSWindowWidget::moveEvent(QMoveEvent* e) {
    QWidget::moveEvent(e);
    if (m_owner) m_owner->checkFrameChange();
}

void NSWindowWidget::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    if (!m_owner) return;
    if (QWidget* v = m_owner->contentView(); v && v->parentWidget() == this) v->setGeometry(rect());
    m_owner->checkFrameChange();
}

void NSWindowWidget::changeEvent(QEvent* e) {
    QWidget::changeEvent(e);
    if (m_owner && e->type() == QEvent::WindowStateChange) {
        auto* sc = static_cast<QWindowStateChangeEvent*>(e);
        m_owner->platformStateChanged(sc->oldState(), windowState());
    }
}

void NSWindowWidget::closeEvent(QCloseEvent* e) {
    e->setAccepted(!m_owner || m_owner->platformShouldClose());
}

void NSWindowWidget::showEvent(QShowEvent* e) {
    QWidget::showEvent(e);
    if (!m_owner) return;
    m_owner->frameMargins(); // measures the decoration of a shown window for later windows
    QWindow* wh = windowHandle();
    if (wh && !m_watchingScreen) {
        m_watchingScreen = true;
        QObject::connect(wh, &QWindow::screenChanged, this, [this](QScreen*) {
            if (m_owner && m_owner->delegate()) m_owner->delegate()->windowDidChangeScreen(m_owner);
        });
    }
}

// ---- views

NSView::NSView(QWidget* parent) : QWidget(parent) {}

NSWindow* NSView::window() const {
    auto w = NSWindow::fromWidget(this);
    return w.get();
}

void NSView::setNeedsDisplayInRect(const QRectF& rect) {
    QRect r = rect.toAlignedRect();
    if (r.isEmpty()) return;
    m_pendingDisplay += r;
    update(r);
}

void NSView::displayIfNeeded() {
    if (m_pendingDisplay.isEmpty()) return;
    QRegion region = m_pendingDisplay;
    if (isVisible()) repaint(region);
    m_pendingDisplay = QRegion();
}

void NSView::paintEvent(QPaintEvent* e) {
    m_pendingDisplay -= e->region();
    QWidget::paintEvent(e);
}
