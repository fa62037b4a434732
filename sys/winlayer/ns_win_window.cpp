/*
 * Operations, delegate callbacks, input and timer ticks become window messages here. A message
 * goes through performMessage, which moves to the window thread and waits, then to
 * __performMessage, which calls the installed window procedure or the default one. Platform state
 * is mostly read and changed through onMain, so one operation may hop to the main thread first and
 * to the window thread next. A window needs initializeContent after construction to get its
 * content view, its controller and its notification observer. Timers sit in a locked list, start
 * on the window thread and come back through timerFireMethod.
 */
#include "sys/winlayer/ns_win_window.h"

#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cmath>

#include "platform/base/dispatch.h"
#include "platform/base/notification_center.h"
#include "sys/winlayer/threads.h"
#include "sys/winlayer/win_log.h"
#include "sys/winlayer/win_messages.h"

using winlayer::onMain;

namespace {

// Translation state shared by every window; read and written on the main thread only, where all
// windows get their events.
uint32_t g_lastModifierFlags = 0;
// Unknown until the first mouse or wheel event of the process, which settles it for all windows.
enum class Support { Unknown, No, Yes } g_preciseScrolling = Support::Unknown;

// Callers pass either an origin or a size; both travel in the same packed form.
LPARAM packedLParam(double x, double y) {
    return LPARAM(PackCoordinates(x, y));
}

// Marks the content view for layout and lays the window out.
void layOut(NSWindow* w) {
    if (qelp::View* v = w->contentView()) v->setNeedsLayout(true);
    w->layoutIfNeeded();
}

} // namespace

// ---- creation

NSWinWindow::NSWinWindow(WNDPROC proc, const NSRect& contentRect, uint32_t styleMask)
    : NSWindow(contentRect, styleMask), m_windowProc(proc), m_defWindowProc(&NSWinDefWindowProc),
      m_windowThread(winlayer::mainThread()) {}

NSWinWindow::~NSWinWindow() {
    // The observer was registered under this pointer, so the same key takes it out.
    qelp::NotificationCenter::defaultCenter().removeObserver(this);
    // The list is swapped out so that invalidate runs without m_timersMutex held. A running
    // platform timer holds a reference on its window, so the window gets here only after its
    // started timers were invalidated; what is left has no platform timer to stop.
    std::vector<std::shared_ptr<NSWinTimer>> timers;
    {
        std::lock_guard<std::mutex> lock(m_timersMutex);
        timers.swap(m_timers);
    }
    for (auto& t : timers)
        t->invalidate();
    // The controller goes before the window's widgets; it is no longer the delegate then.
    setDelegate(nullptr);
    // The base version skips the override's release check; the controller is freed explicitly on
    // the next line, once nothing points to it.
    NSWindow::setWindowController(nullptr);
    m_internalController.reset();
}

std::shared_ptr<NSWinWindow> NSWinWindow::windowWithWndProc(WNDPROC proc) {
    return onMain([&] { return NSWindow::make<NSWinWindow>(proc); });
}

std::shared_ptr<NSWinWindow> NSWinWindow::windowWithWndProc(WNDPROC proc, const NSRect& contentRect,
                                                            uint32_t styleMask, uint32_t, bool) {
    return onMain([&] { return NSWindow::make<NSWinWindow>(proc, contentRect, styleMask); });
}

QThread* NSWinWindow::windowThread() const {
    QThread* t = m_windowThread.load();
    return t ? t : winlayer::mainThread();
}

// Null is replaced before the exchange, so the comparison sees the real target and rebinding to
// the same thread stays silent. After a change, a timer that is already scheduled still ticks on
// its old thread: its TIMERPROC runs there, while a WM_TIMER is sent to the new one.
void NSWinWindow::bindToThread(QThread* thread) {
    if (!thread) thread = winlayer::mainThread();
    if (m_windowThread.exchange(thread) != thread && timerCount() > 0)
        winlayer::logWarning("Binding window to thread with scheduled timers");
}

// ---- set-up

const char* const kNSWinWindowMessageNotification = "NSWinWindowMessage";

// Call this once the window is owned by a shared_ptr. Before that, weak_from_this is empty and the
// observer would ignore every notification.
void NSWinWindow::initializeContent() {
    checkContent();
    initializeController();
    // A weak reference keeps the registration from holding the window alive; locking it in the
    // callback keeps the window alive while the message is performed.
    std::weak_ptr<NSWindow> weak = weak_from_this();
    qelp::NotificationCenter::defaultCenter().addObserver(
        this, kNSWinWindowMessageNotification, nullptr, [weak](const qelp::Notification& n) {
            if (auto w = std::static_pointer_cast<NSWinWindow>(weak.lock())) w->processMessageNotification(n);
        });
}

// A missing key counts as 0, so a notification without "wParam" still performs its message with
// wParam 0.
void NSWinWindow::processMessageNotification(const qelp::Notification& n) {
    if (n.name != kNSWinWindowMessageNotification) return;
    const qelp::Value* msg = n.userInfo.find("uMsg");
    const qelp::Value* wParam = n.userInfo.find("wParam");
    const qelp::Value* lParam = n.userInfo.find("lParam");
    const UINT uMsg = UINT(msg ? msg->toInt() : 0);
    // A notification carries integers; these messages carry an address in lParam, which the
    // window procedure and the default procedure read through. An integer from a notification is
    // never turned into an address to read.
    if (uMsg == WM_SETTEXT || uMsg == WM_WINDOWPOSCHANGING) {
        winlayer::logWarning("Message 0x%x with an address is not taken from a notification", uMsg);
        return;
    }
    // The answer is not passed back to the poster.
    auto ctx = NSWinWndMessageContext::wndMessageContext(uMsg, WPARAM(wParam ? wParam->toInt() : 0),
                                                         LPARAM(lParam ? lParam->toInt() : 0));
    performMessage(ctx, windowThread());
}

void DispatchSyncOnQueue(qelp::Queue& queue, const std::function<void()>& work) {
    queue.sync(work);
}

void NSWinWindow::checkContent() {
    onMain([&] {
        // A content view that is already an NSWinView, or derived from it, stays, so repeated
        // calls change nothing. Another view is replaced by one of the same size at the origin {0,
        // 0}.
        if (dynamic_cast<NSWinView*>(contentView())) return;
        NSRect frame = contentView() ? contentView()->frame() : contentRectForFrameRect(this->frame());
        setContentView(new NSWinView(NSRect{0, 0, frame.width, frame.height}));
    });
}

void NSWinWindow::initializeController() {
    // A controller that is already set wins, and then the delegate is left alone too.
    if (windowController()) return;
    if (!m_internalController) m_internalController = std::make_unique<NSWinWindowController>(this);
    NSWindow::setWindowController(m_internalController.get());
    NSWindow::setDelegate(m_internalController.get());
}

// The internal controller lives as long as it is the delegate or the window controller. Replacing
// just the delegate keeps it; replacing the window controller afterwards, in the other setter,
// removes its last role and frees it.
void NSWinWindow::setDelegate(NSWindowDelegate* d) {
    NSWindow::setDelegate(d);
    if (m_internalController && delegate() != m_internalController.get() &&
        windowController() != m_internalController.get())
        m_internalController.reset();
}

void NSWinWindow::setWindowController(NSWindowController* c) {
    NSWindow::setWindowController(c);
    if (m_internalController && delegate() != m_internalController.get() &&
        windowController() != m_internalController.get())
        m_internalController.reset();
}

// ---- messages

LRESULT NSWinWindow::performMessage(UINT msg, WPARAM wParam, LPARAM lParam, QThread* thread) {
    // A message that nobody answered returns 0 here; callers that must tell the two apart use the
    // context overload and hasLResult.
    auto ctx = NSWinWndMessageContext::wndMessageContext(msg, wParam, lParam);
    performMessage(ctx, thread);
    return ctx.lResult();
}

// The context is captured by reference, which works because the call returns only after the
// procedure is done. The caller blocks meanwhile, so it must not hold a lock that the procedure
// may need, such as m_timersMutex.
void NSWinWindow::performMessage(NSWinWndMessageContext& ctx, QThread* thread) {
    if (!thread) thread = windowThread();
    winlayer::performOnThreadAndWait(thread, [&] { __performMessage(ctx); });
}

void NSWinWindow::__performMessage(NSWinWndMessageContext& ctx) {
    // The pointer is loaded once, so a setWindowProc on another thread cannot change it between
    // the test and the call.
    if (WNDPROC proc = m_windowProc.load())
        ctx.setLResult(proc(handle(), ctx.uMsg, ctx.wParam, ctx.lParam));
    else
        __performDefaultWndProc(&ctx);
}

// ---- platform operations as messages

void NSWinWindow::display() {
    send(WM_PAINT, 0, 0);
}

// Views that need display are painted through the procedure; otherwise the platform's own version
// runs.
void NSWinWindow::displayIfNeeded() {
    if (onMain([&] { return viewsNeedDisplay(); }))
        send(WM_PAINT, 0, 0);
    else
        onMain([&] { qelp::Window::displayIfNeeded(); });
}

void NSWinWindow::orderFront() {
    send(WM_SHOWWINDOW, 1, 0);
}

void NSWinWindow::orderOut() {
    send(WM_SHOWWINDOW, 0, 0);
}

// lParam points into the title's buffer, valid only until send returns. A procedure that wants to
// keep the text has to copy it.
void NSWinWindow::setTitle(const std::string& title) {
    send(WM_SETTEXT, 0, reinterpret_cast<LPARAM>(title.c_str()));
}

namespace {
// The handle is null when no window is key or when the key window is not one of this layer.
HWND currentKeyWindow() {
    return onMain([]() -> HWND {
        auto w = NSWindow::fromPlatformWindow(qelp::Window::keyWindow());
        return w ? w->handle() : nullptr;
    });
}
} // namespace

void NSWinWindow::makeKeyWindow() {
    // As in Win32, the high word of wParam tells that the window is minimized: a miniaturized
    // window gives 0x10001, another one 1. The key window is read before the message goes out, so
    // lParam names the window that is losing activation.
    WPARAM w = WA_ACTIVE | (onMain([&] { return isMiniaturized(); }) ? 0x10000u : 0u);
    send(WM_ACTIVATE, w, reinterpret_cast<LPARAM>(currentKeyWindow()));
}

void NSWinWindow::makeKeyAndOrderFront() {
    // Activation goes first, so the procedure sees WM_ACTIVATE before WM_SHOWWINDOW.
    makeKeyWindow();
    send(WM_SHOWWINDOW, 1, 0);
}

void NSWinWindow::resignKeyWindow() {
    send(WM_ACTIVATE, WA_INACTIVE | (onMain([&] { return isMiniaturized(); }) ? 0x10000u : 0u), 0);
}

// The platform changes the responder first, and its own result is ignored: the return value tells
// whether the procedure answered WM_SETFOCUS with 0, which an unanswered message also does.
bool NSWinWindow::makeFirstResponder(qelp::View* responder) {
    onMain([&] { qelp::Window::makeFirstResponder(responder); });
    return performMessage(WM_SETFOCUS, reinterpret_cast<WPARAM>(lastResponder()), 0, windowThread()) == 0;
}

bool NSWinWindow::resignFirstResponder() {
    return performMessage(WM_KILLFOCUS, 0, 0, windowThread()) == 0;
}

void NSWinWindow::zoom() {
    // Read before the platform zooms, since the call changes the state: a window that was not
    // zoomed reports SIZE_MAXIMIZED, a zoomed one SIZE_RESTORED.
    bool wasZoomed = onMain([&] { return isZoomed(); });
    NSScreen* s = onMain([&] { return nsScreen(); });
    NSRect defaultFrame = s ? s->frame() : NSRect{};
    // Without a delegate the message carries the size 0 by 0.
    NSRect standard = delegate() ? delegate()->windowWillUseStandardFrame(this, defaultFrame) : NSRect{};
    onMain([&] { qelp::Window::zoom(); });
    send(WM_SIZE, wasZoomed ? SIZE_RESTORED : SIZE_MAXIMIZED, packedLParam(standard.width, standard.height));
}

void NSWinWindow::setFrame(const NSRect& f, bool display) {
    // Frame and layout change in one pass on the main thread, so the content is laid out when the
    // call returns.
    onMain([&] {
        NSWindow::setFrame(f, display);
        layOut(this);
    });
}

// ---- timers

NSWinTimer::NSWinTimer(double interval, UINT_PTR idEvent, TIMERPROC proc)
    : m_timerProcedure(proc), m_timerIDEvent(idEvent), m_interval(interval) {}

NSWinTimer::~NSWinTimer() {
    invalidate();
}

bool NSWinTimer::isValid() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_valid;
}

int NSWinTimer::platformInterval() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_timer ? m_timer->interval() : -1;
}

void NSWinTimer::invalidate() {
    QTimer* t;
    {
        // The pointer is taken over under the lock, so just one caller deletes the platform timer
        // and a second call finds null. The deletion happens after the lock is released: it drops
        // the reference on the window, whose destructor may run then and invalidate this same
        // timer again.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_valid = false;
        t = m_timer;
        m_timer = nullptr;
    }
    if (!t) return;
    // A QTimer is stopped and deleted on its own thread; its pending ticks see the timer invalid.
    if (QThread::currentThread() == t->thread())
        delete t;
    else
        QMetaObject::invokeMethod(
            t, [t] { delete t; }, Qt::QueuedConnection);
}

void NSWinTimer::schedule(const std::shared_ptr<NSWinWindow>& target,
                          const std::shared_ptr<NSWinTimer>& self) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The timer may have been removed while this call was still queued; then no platform timer is
    // created.
    if (!m_valid || m_timer) return;
    double ms = std::round(m_interval * 1000.0);
    m_timer = new QTimer();
    m_timer->setTimerType(Qt::PreciseTimer);
    // The interval is in seconds: 0.0166 gives 16.6 and rounds to 17 ms. Zero and negative
    // intervals become 1 ms, and the upper bound keeps the conversion to int in range.
    m_timer->setInterval(int(std::clamp(ms, 1.0, 2147483647.0)));
    std::weak_ptr<NSWinTimer> weak = self;
    // The connection holds the window strongly and the timer weakly. The window owns the timer, so
    // this is a cycle that lasts until invalidate deletes the platform timer; a window with a
    // running timer is not destroyed before that.
    QObject::connect(m_timer, &QTimer::timeout, [target, weak] {
        if (auto t = weak.lock()) target->timerFireMethod(t);
    });
    m_timer->start();
}

NSWinTimer* NSWinWindow::addTimer(double interval, UINT_PTR idEvent, TIMERPROC proc) {
    // Id 0 is refused. An id already in use replaces its timer, so ids stay unique in the list.
    if (idEvent == 0) return nullptr;
    removeTimer(idEvent);
    auto timer = std::make_shared<NSWinTimer>(interval, idEvent, proc);
    {
        // Listed before it is scheduled, so that removeTimer and findTimer see it at once, even
        // before its first start.
        std::lock_guard<std::mutex> lock(m_timersMutex);
        m_timers.push_back(timer);
    }
    auto self = std::static_pointer_cast<NSWinWindow>(shared_from_this());
    // Queued even on the window thread: the timer starts after the current pass of its loop.
    winlayer::performOnThreadAsync(windowThread(), [self, timer] { timer->schedule(self, timer); });
    // The window keeps ownership; the caller uses the pointer as a handle and must not delete it.
    return timer.get();
}

bool NSWinWindow::removeTimer(UINT_PTR idOrHandle) {
    std::shared_ptr<NSWinTimer> found;
    {
        std::lock_guard<std::mutex> lock(m_timersMutex);
        auto it = std::find_if(m_timers.begin(), m_timers.end(), [&](const std::shared_ptr<NSWinTimer>& t) {
            return t->timerIDEvent() == idOrHandle || reinterpret_cast<UINT_PTR>(t.get()) == idOrHandle;
        });
        if (it == m_timers.end()) return false;
        found = *it;
        m_timers.erase(it);
    }
    // Done outside m_timersMutex, because invalidate can release a reference on the window. The
    // local shared_ptr keeps the timer alive after its removal from the list.
    found->invalidate();
    return true;
}

// The result is not owned and is good only while the timer stays in the list; a removal on another
// thread can end its life.
NSWinTimer* NSWinWindow::findTimer(UINT_PTR idOrHandle) const {
    std::lock_guard<std::mutex> lock(m_timersMutex);
    for (auto& t : m_timers)
        if (t->timerIDEvent() == idOrHandle || reinterpret_cast<UINT_PTR>(t.get()) == idOrHandle)
            return t.get();
    return nullptr;
}

size_t NSWinWindow::timerCount() const {
    std::lock_guard<std::mutex> lock(m_timersMutex);
    return m_timers.size();
}

void NSWinWindow::timerFireMethod(const std::shared_ptr<NSWinTimer>& timer) {
    // Drops a tick that was already pending when the timer was invalidated.
    if (!timer || !timer->isValid()) return;
    // A timer procedure runs directly on the thread of the tick and replaces WM_TIMER. It may
    // remove its own timer, since the caller's shared_ptr keeps the object alive until the return.
    if (TIMERPROC proc = timer->timerProcedure())
        proc(handle(), WM_TIMER, timer->timerIDEvent(), GetTickCount());
    else
        send(WM_TIMER, timer->timerIDEvent(), 0);
}

// ---- controller

NSWinWindowController::NSWinWindowController(NSWindow* window) : NSWindowController(window) {
    _checkWinWindow(window);
}

// Null means the controller's own window, if loaded. The last window is remembered, and one that
// is not an NSWinWindow sets the pointer to null.
NSWinWindow* NSWinWindowController::_checkWinWindow(NSWindow* window) {
    if (!window && isWindowLoaded()) window = this->window();
    if (window && window != m_winWindow) m_winWindow = dynamic_cast<NSWinWindow*>(window);
    return m_winWindow;
}

void NSWinWindowController::setWindow(NSWindow* window) {
    NSWindowController::setWindow(window);
    _checkWinWindow(window);
}

void NSWinWindowController::windowDidLoad() {
    _checkWinWindow(nullptr);
}

namespace {

// The frame is read on the main thread before the message leaves for the window thread. A frame
// {10, 20, 300, 200} packs 10 and 20 for WM_MOVE, and 300 and 200 for WM_SIZE.
void sendFrameMessage(NSWindow* w, UINT msg, WPARAM wParam, bool origin) {
    if (!w) return;
    NSRect f = onMain([&] { return w->frame(); });
    LPARAM l = origin ? packedLParam(f.x, f.y) : packedLParam(f.width, f.height);
    w->performMessage(msg, wParam, l, w->windowThread());
}

} // namespace

void NSWinWindowController::windowDidMove(NSWindow* w) {
    sendFrameMessage(w, WM_MOVE, 0, true);
}
void NSWinWindowController::windowDidResize(NSWindow* w) {
    sendFrameMessage(w, WM_SIZE, SIZE_RESTORED, false);
}
void NSWinWindowController::windowDidMiniaturize(NSWindow* w) {
    sendFrameMessage(w, WM_SIZE, SIZE_MINIMIZED, false);
}
void NSWinWindowController::windowDidDeminiaturize(NSWindow* w) {
    sendFrameMessage(w, WM_SIZE, SIZE_RESTORED, false);
}
void NSWinWindowController::windowDidEnterFullScreen(NSWindow* w) {
    // Laid out before the message, so the procedure finds the content in its new size.
    if (w) onMain([&] { layOut(w); });
    sendFrameMessage(w, WM_SIZE, NSW_SIZE_ENTER_FULLSCREEN, false);
}
void NSWinWindowController::windowDidExitFullScreen(NSWindow* w) {
    if (w) onMain([&] { layOut(w); });
    sendFrameMessage(w, WM_SIZE, NSW_SIZE_EXIT_FULLSCREEN, false);
}

bool NSWinWindowController::windowShouldClose(NSWindow* sender) {
    if (!sender) return true;
    // A nonzero answer lets the window close; 0, also the result of an unanswered WM_CLOSE, keeps
    // it open.
    return sender->performMessage(WM_CLOSE, 0, 0, sender->windowThread()) != 0;
}

// ---- input

void NSWinWindow::keyDown(const PlatformEvent& e, bool performOnly) {
    // With performOnly the platform's own handling is skipped and just the messages are sent;
    // otherwise the platform goes first.
    if (!performOnly) NSWindow::keyDown(e);
    __performKeyEvent(e);
}

void NSWinWindow::keyUp(const PlatformEvent& e, bool performOnly) {
    if (!performOnly) NSWindow::keyUp(e);
    __performKeyEvent(e);
}

void NSWinWindow::flagsChanged(const PlatformEvent& e, bool performOnly) {
    if (!performOnly) NSWindow::flagsChanged(e);
    __performKeyEvent(e);
}

// Each handler lets the platform act first and then sends the message, whose result is dropped.
#define WIN_MOUSE_HANDLER(name)                                                                              \
    void NSWinWindow::name(const PlatformEvent& e) {                                                         \
        NSWindow::name(e);                                                                                   \
        __performMouseEvent(e);                                                                              \
    }
WIN_MOUSE_HANDLER(mouseMoved)
WIN_MOUSE_HANDLER(mouseDragged)
WIN_MOUSE_HANDLER(mouseDown)
WIN_MOUSE_HANDLER(mouseUp)
WIN_MOUSE_HANDLER(rightMouseDown)
WIN_MOUSE_HANDLER(rightMouseUp)
WIN_MOUSE_HANDLER(otherMouseDown)
WIN_MOUSE_HANDLER(otherMouseUp)
WIN_MOUSE_HANDLER(mouseEntered)
WIN_MOUSE_HANDLER(mouseExited)
#undef WIN_MOUSE_HANDLER

void NSWinWindow::scrollWheel(const PlatformEvent& e) {
    NSWindow::scrollWheel(e);
    // A NaN delta counts as movement on its axis and is left to the translation.
    bool x = e.deltaX != 0 || std::isnan(e.deltaX);
    bool y = e.deltaY != 0 || std::isnan(e.deltaY);
    // A wheel message carries one axis, so a diagonal scroll is split into two events, each with
    // the other axis cleared.
    if (x && y) {
        __performMouseEvent(e.resetWheelX()); // the vertical message first
        __performMouseEvent(e.resetWheelY());
    } else {
        __performMouseEvent(e);
    }
}

LRESULT NSWinWindow::__performMouseEvent(const PlatformEvent& e) {
    // Every event of this platform offers precise scrolling deltas.
    if (g_preciseScrolling == Support::Unknown) g_preciseScrolling = Support::Yes;
    // Just wheel events get the window's remainder, which carries over from one scroll to the
    // next; other mouse events leave it untouched.
    auto t = winlayer::translateMouseEvent(e, g_preciseScrolling == Support::Yes, locationForEvent(e),
                                           e.type == NSEventTypeScrollWheel ? &m_wheelRemainder : nullptr);
    // The cast through int32_t keeps the sign when LRESULT is 64 bits wide. A dropped event
    // returns 0 instead, and in both cases the procedure is not called.
    if (t.outcome == winlayer::Translation::NoMessage) return LRESULT(int32_t(NSW_RESULT_NO_MESSAGE));
    if (t.outcome == winlayer::Translation::Dropped) return 0;
    return performMessage(t.message.msg, t.message.wParam, t.message.lParam, windowThread());
}

LRESULT NSWinWindow::__performKeyEvent(const PlatformEvent& e) {
    // The modifier state is shared by all windows, so it stays continuous when the key window
    // changes between two key events.
    auto t = winlayer::translateKeyEvent(e, g_lastModifierFlags);
    if (t.outcome == winlayer::Translation::NoMessage) return LRESULT(int32_t(NSW_RESULT_NO_MESSAGE));
    // One key event may give several messages. They are performed in order, each finished before
    // the next, and the last result is returned; an empty list gives 0.
    LRESULT r = 0;
    for (const TranslatedMessage& m : t.messages)
        r = performMessage(m.msg, m.wParam, m.lParam, windowThread());
    return r;
}

// ---- window classes by name

namespace {
std::mutex g_factoryMutex;
// Created on first use, so static initialisers in other files can register classes, and not
// destroyed, so lookups still work while the process exits.
std::map<std::string, NSWinWindowFactory>& factories() {
    static auto* m = new std::map<std::string, NSWinWindowFactory>();
    return *m;
}
} // namespace

void RegisterWindowClassFactory(const std::string& name, NSWinWindowFactory factory) {
    std::lock_guard<std::mutex> lock(g_factoryMutex);
    // Registering a name again replaces its factory.
    factories()[name] = std::move(factory);
}

NSWinWindowFactory FindWindowClassFactory(const std::string& name) {
    std::lock_guard<std::mutex> lock(g_factoryMutex);
    auto it = factories().find(name);
    // An unknown name gives an empty function, which must be tested before it is called. The
    // factory is returned by value, so it runs without the lock and may itself register or look up
    // classes.
    return it == factories().end() ? NSWinWindowFactory{} : it->second;
}

// 0xFF0000FF is opaque red. A word whose top byte is 0, such as 0x000000FF, gives a fully
// transparent colour.
QColor colorWithCOLORREF(uint32_t c) {
    return QColor::fromRgbF(float(c & 0xFF) / 255.0f, float((c >> 8) & 0xFF) / 255.0f,
                            float((c >> 16) & 0xFF) / 255.0f, float((c >> 24) & 0xFF) / 255.0f);
}
