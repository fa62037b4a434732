#pragma once

// The window class of the Win32-style layer: a platform window with a window procedure, to which
// its platform operations, window events and input arrive as window messages, synchronously on
// the window thread.

#include <QColor>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "sys/winlayer/ns_window.h"

class QTimer;
class NSWinWindow;
namespace qelp {
struct Notification;
class Queue;
} // namespace qelp

// The content view of the layer's windows: flipped, origin at the top left.
class NSWinView : public NSView {
public:
    using NSView::NSView;
    bool isFlipped() const override { return true; }
};

// One repeating timer of a window. The platform timer lives on the window thread; it holds a
// reference on its window while it is valid.
class NSWinTimer {
public:
    NSWinTimer(double interval, UINT_PTR idEvent, TIMERPROC proc);
    ~NSWinTimer();
    NSWinTimer(const NSWinTimer&) = delete;
    NSWinTimer& operator=(const NSWinTimer&) = delete;

    // Stops the timer for good; from any thread (the platform timer is stopped on its own).
    void invalidate();
    bool isValid() const;
    TIMERPROC timerProcedure() const { return m_timerProcedure; }
    UINT_PTR timerIDEvent() const { return m_timerIDEvent; }
    double interval() const { return m_interval; }
    // The platform timer's interval in milliseconds; -1 until it is scheduled.
    int platformInterval() const;

private:
    friend class NSWinWindow;
    // Creates and starts the platform timer on the calling thread, the window thread.
    void schedule(const std::shared_ptr<NSWinWindow>& target, const std::shared_ptr<NSWinTimer>& self);

    TIMERPROC m_timerProcedure;
    UINT_PTR m_timerIDEvent;
    double m_interval;
    mutable std::mutex m_mutex;
    QTimer* m_timer = nullptr;
    bool m_valid = true;
};

// The delegate of a window of the layer: turns the platform's window notifications into WM_MOVE,
// WM_SIZE and WM_CLOSE.
class NSWinWindowController : public NSWindowController {
public:
    explicit NSWinWindowController(NSWindow* window = nullptr);
    NSWinWindow* winWindow() const { return m_winWindow; }
    void setWindow(NSWindow* window) override;
    void windowDidLoad() override;

    void windowDidMove(NSWindow* w) override;
    void windowDidResize(NSWindow* w) override;
    void windowDidMiniaturize(NSWindow* w) override;
    void windowDidDeminiaturize(NSWindow* w) override;
    void windowDidEnterFullScreen(NSWindow* w) override;
    void windowDidExitFullScreen(NSWindow* w) override;
    bool windowShouldClose(NSWindow* sender) override;

protected:
    NSWinWindow* _checkWinWindow(NSWindow* window);

private:
    NSWinWindow* m_winWindow = nullptr;
};

class NSWinWindow : public NSWindow {
public:
    // A window with the content rectangle {0, 0, 600, 400} and the default style.
    static std::shared_ptr<NSWinWindow> windowWithWndProc(WNDPROC proc);
    // A window with the content rectangle and style (a borderless one has style 0). Backing and
    // deferral have no meaning on this desktop.
    static std::shared_ptr<NSWinWindow> windowWithWndProc(WNDPROC proc, const NSRect& contentRect,
                                                          uint32_t styleMask, uint32_t backing, bool defer);
    ~NSWinWindow() override;

    // The window words may be written on any thread while the window thread reads them.
    WNDPROC windowProc() const { return m_windowProc.load(); }
    WNDPROC setWindowProc(WNDPROC proc) { return m_windowProc.exchange(proc); }
    WNDPROC defWindowProc() const { return m_defWindowProc; }
    LONG_PTR windowUserData() const { return m_windowUserData.load(); }
    LONG_PTR setWindowUserData(LONG_PTR data) { return m_windowUserData.exchange(data); }
    QThread* windowThread() const override;
    // Null binds the main thread. Timers stay on the thread they were scheduled on.
    void bindToThread(QThread* thread);

    // Message delivery.
    using NSWindow::performMessage;
    LRESULT performMessage(UINT msg, WPARAM wParam, LPARAM lParam, QThread* thread) override;
    void performMessage(NSWinWndMessageContext& ctx, QThread* thread) override;
    void __performMessage(NSWinWndMessageContext& ctx);

    // Set-up hooks that a subclass calls after construction. initializeContent also makes the
    // window perform every "NSWinWindowMessage" notification of the process's centre.
    virtual void initializeContent();
    void processMessageNotification(const qelp::Notification& notification);
    void checkContent();
    virtual void initializeController();
    NSWindowController* internalController() const { return m_internalController.get(); }
    void setDelegate(NSWindowDelegate* d) override;
    void setWindowController(NSWindowController* c) override;

    // Timers. A timer is named by its id or by the handle that addTimer returned.
    NSWinTimer* addTimer(double interval, UINT_PTR idEvent, TIMERPROC proc);
    bool removeTimer(UINT_PTR idOrHandle);
    NSWinTimer* findTimer(UINT_PTR idOrHandle) const;
    size_t timerCount() const;
    void timerFireMethod(const std::shared_ptr<NSWinTimer>& timer);

    // The platform operations that become messages.
    void display() override;
    void displayIfNeeded() override;
    void orderFront() override;
    void orderOut() override;
    void setTitle(const std::string& title) override;
    void makeKeyWindow() override;
    void makeKeyAndOrderFront() override;
    void resignKeyWindow() override;
    bool makeFirstResponder(qelp::View* responder) override;
    bool resignFirstResponder() override;
    void zoom() override;
    void setFrame(const NSRect& frame, bool display) override;

    // Input: the platform handlers, and the key handlers that may skip the platform's own.
    virtual NSPoint locationForEvent(const PlatformEvent& e) const { return e.locationInWindow; }
    void keyDown(const PlatformEvent& e) override { keyDown(e, false); }
    void keyUp(const PlatformEvent& e) override { keyUp(e, false); }
    void flagsChanged(const PlatformEvent& e) override { flagsChanged(e, false); }
    void keyDown(const PlatformEvent& e, bool performOnly);
    void keyUp(const PlatformEvent& e, bool performOnly);
    void flagsChanged(const PlatformEvent& e, bool performOnly);
    void mouseMoved(const PlatformEvent& e) override;
    void mouseDragged(const PlatformEvent& e) override;
    void mouseDown(const PlatformEvent& e) override;
    void mouseUp(const PlatformEvent& e) override;
    void rightMouseDown(const PlatformEvent& e) override;
    void rightMouseUp(const PlatformEvent& e) override;
    void otherMouseDown(const PlatformEvent& e) override;
    void otherMouseUp(const PlatformEvent& e) override;
    void mouseEntered(const PlatformEvent& e) override;
    void mouseExited(const PlatformEvent& e) override;
    void scrollWheel(const PlatformEvent& e) override;
    LRESULT __performMouseEvent(const PlatformEvent& e);
    LRESULT __performKeyEvent(const PlatformEvent& e);

protected:
    explicit NSWinWindow(WNDPROC proc, const NSRect& contentRect = NSRect{0, 0, 600, 400},
                         uint32_t styleMask = kDefaultStyleMask);
    friend class NSWindow;

    std::unique_ptr<NSWindowController> m_internalController;

private:
    void send(UINT msg, WPARAM wParam, LPARAM lParam) { performMessage(msg, wParam, lParam, windowThread()); }

    std::atomic<WNDPROC> m_windowProc{nullptr};
    WNDPROC m_defWindowProc = nullptr;
    std::atomic<LONG_PTR> m_windowUserData{0};
    mutable std::mutex m_timersMutex;
    std::vector<std::shared_ptr<NSWinTimer>> m_timers;
    std::atomic<QThread*> m_windowThread{nullptr};
    // Main thread only, where the window's input arrives.
    winlayer::WheelRemainder m_wheelRemainder;
};

// Window classes by name, as CreateWindowEx instantiates them: a name that names no class gives
// an NSWinWindow. The factory runs on the main thread.
using NSWinWindowFactory =
    std::function<std::shared_ptr<NSWinWindow>(WNDPROC proc, const NSRect& contentRect)>;
void RegisterWindowClassFactory(const std::string& name, NSWinWindowFactory factory);
NSWinWindowFactory FindWindowClassFactory(const std::string& name);

// Runs the work on the queue and waits; at once when the caller already runs on that queue.
void DispatchSyncOnQueue(qelp::Queue& queue, const std::function<void()>& work);

// The name of the notification that a window performs as a window message; its user info is a
// dictionary with the integers "uMsg", "wParam" and "lParam".
extern const char* const kNSWinWindowMessageNotification;

// A device RGB colour of a colour word: red bits 0-7, green 8-15, blue 16-23, alpha 24-31.
QColor colorWithCOLORREF(uint32_t c);
