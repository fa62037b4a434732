#pragma once

// The windows of the window layer: platform windows addressed by handles, with the message entry
// points of every window and the default window procedure, which performs a message's platform
// action. All frames are in the platform's coordinates (lower left of the primary screen, y up).

#include <QRegion>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include "platform/gui/window.h"
#include "sys/winlayer/geometry.h"
#include "sys/winlayer/input.h"
#include "sys/winlayer/message_context.h"
#include "sys/winlayer/screens.h"
#include "sys/winlayer/win_types.h"

class NSWindow;
class QThread;

namespace winlayer {
class WindowEventFilter;
}

// A view of a window that keeps the region waiting to be drawn, so that displayIfNeeded knows
// whether anything is pending.
class NSView : public qelp::View {
public:
    using qelp::View::View;
    // The rectangle in the view's own coordinates.
    void setNeedsDisplayInRect(const NSRect& rect);
    // The part waiting to be drawn; empty once the view was displayed.
    QRegion pendingDisplay() const { return needsDisplay() ? m_pendingDisplay : QRegion(); }

protected:
    void draw(QPainter& painter, const QRect& dirty) override;

private:
    QRegion m_pendingDisplay;
};

// What a window of the layer tells its delegate: moves and resizes only when the frame really
// changed, full-screen changes once the frame has followed.
class NSWindowDelegate {
public:
    virtual ~NSWindowDelegate() = default;
    virtual void windowDidMove(NSWindow*) {}
    virtual void windowDidResize(NSWindow*) {}
    virtual void windowDidMiniaturize(NSWindow*) {}
    virtual void windowDidDeminiaturize(NSWindow*) {}
    virtual void windowDidEnterFullScreen(NSWindow*) {}
    virtual void windowDidExitFullScreen(NSWindow*) {}
    virtual bool windowShouldClose(NSWindow*) { return true; }
    virtual NSRect windowWillUseStandardFrame(NSWindow*, NSRect defaultFrame) { return defaultFrame; }
    virtual NSSize willUseFullScreenContentSize(NSWindow*, NSSize proposed) { return proposed; }
    virtual uint32_t willUseFullScreenPresentationOptions(NSWindow*, uint32_t proposed) { return proposed; }
    virtual void windowDidChangeScreen(NSWindow*) {}
    virtual void windowDidEndLiveResize(NSWindow*) {}
};

// A controller that manages one window; the window does not own it unless it says so.
class NSWindowController : public NSWindowDelegate {
public:
    explicit NSWindowController(NSWindow* window = nullptr) : m_window(window) {}
    NSWindow* window() const { return m_window; }
    virtual void setWindow(NSWindow* window) { m_window = window; }
    bool isWindowLoaded() const { return m_window != nullptr; }
    virtual void windowDidLoad() {}

private:
    NSWindow* m_window;
};

class NSWindow : public qelp::Window, public std::enable_shared_from_this<NSWindow> {
public:
    // Creates a window of class T on the calling thread, which must be the main thread, and
    // registers it as live. The last reference may drop on any thread: the window is then
    // destroyed on the main thread.
    template <class T, class... A> static std::shared_ptr<T> make(A&&... args) {
        std::shared_ptr<T> w(new T(std::forward<A>(args)...), [](T* p) { destroyOnMainThread(p); });
        registerLive(w);
        w->didCreate();
        return w;
    }
    // The live window of a handle, or null: a handle that is not a live window of the layer is
    // never dereferenced.
    static std::shared_ptr<NSWindow> fromHandle(HWND hwnd);
    static std::shared_ptr<NSWindow> fromPlatformWindow(const qelp::Window* window);
    static bool isLive(HWND hwnd) { return fromHandle(hwnd) != nullptr; }

    HWND handle() const { return reinterpret_cast<HWND>(const_cast<NSWindow*>(this)); }
    ~NSWindow() override;

    // Message entry points. A plain window answers every message with the default procedure.
    virtual QThread* windowThread() const;
    LRESULT performMessage(UINT msg, WPARAM wParam, LPARAM lParam) {
        return performMessage(msg, wParam, lParam, windowThread());
    }
    virtual LRESULT performMessage(UINT msg, WPARAM wParam, LPARAM lParam, QThread* thread);
    // Delivers a context that the caller built; the caller reads lResult afterwards.
    virtual void performMessage(NSWinWndMessageContext& ctx, QThread* thread);
    // Runs the default window procedure with the context on the window thread and waits.
    virtual void performDefaultWndProc(NSWinWndMessageContext& ctx);
    void performDefaultWndProc(NSWinWndMessageContext& ctx, QThread* thread);
    // The default window procedure itself, on the calling thread (the window thread).
    void __performDefaultWndProc(NSWinWndMessageContext* ctx);

    // The platform's frame change, followed by the notifications of what changed.
    void setFrame(const NSRect& frame, bool display) override;
    // Shows the window directly behind another one.
    void orderBelow(qelp::Window* other);
    bool isFullScreen() const { return (styleMask() & qelp::kStyleFullScreen) != 0; }
    // Whether the window takes input: a disabled window's key and mouse input reaches none of its
    // handlers. Any thread.
    bool isEnabled() const { return m_enabled.load(); }
    void setEnabled(bool enabled) { m_enabled = enabled; }
    bool canFullScreen() const { return (collectionBehavior() & 0x180) != 0; }
    NSScreen* nsScreen() const;
    NSScreen* validScreen() const;
    // The content view's frame in window coordinates (lower left of the frame, y up).
    NSRect contentViewFrame() const;
    // Installs the view as the content view (taking it) with the layer's input handling.
    void setContentView(qelp::View* view);

    NSWindowDelegate* delegate() const { return m_delegate; }
    virtual void setDelegate(NSWindowDelegate* d) { m_delegate = d; }
    NSWindowController* windowController() const { return m_windowController; }
    virtual void setWindowController(NSWindowController* c) { m_windowController = c; }

    // Optional capabilities: a rectangle in window coordinates where valid content lies, and
    // the bounds of a clip view that shows the visible part of the content.
    virtual std::optional<NSRect> validContentRect() const { return std::nullopt; }
    virtual std::optional<NSRect> clipViewBounds() const { return std::nullopt; }

    // The event handlers that the content view's input reaches. The platform's own do nothing.
    virtual void keyDown(const PlatformEvent&) {}
    virtual void keyUp(const PlatformEvent&) {}
    virtual void flagsChanged(const PlatformEvent&) {}
    virtual void mouseMoved(const PlatformEvent&) {}
    virtual void mouseDragged(const PlatformEvent&) {}
    virtual void mouseDown(const PlatformEvent&) {}
    virtual void mouseUp(const PlatformEvent&) {}
    virtual void rightMouseDown(const PlatformEvent&) {}
    virtual void rightMouseUp(const PlatformEvent&) {}
    virtual void otherMouseDown(const PlatformEvent&) {}
    virtual void otherMouseUp(const PlatformEvent&) {}
    virtual void mouseEntered(const PlatformEvent&) {}
    virtual void mouseExited(const PlatformEvent&) {}
    virtual void scrollWheel(const PlatformEvent&) {}

    // The process-wide last responder.
    static void* lastResponder();
    static void setLastResponder(void* responder);

protected:
    // The style of the layer's windows unless one is given: titled, closable, miniaturizable and
    // resizable.
    static constexpr uint32_t kDefaultStyleMask =
        qelp::kStyleTitled | qelp::kStyleClosable | qelp::kStyleMiniaturizable | qelp::kStyleResizable;

    // A window with the content rectangle (platform screen coordinates) and style. Main thread
    // only.
    explicit NSWindow(const NSRect& contentRect = NSRect{0, 0, 600, 400},
                      uint32_t styleMask = kDefaultStyleMask);

private:
    class PlatformDelegate;
    friend class PlatformDelegate;
    static void registerLive(const std::shared_ptr<NSWindow>& w);
    static void destroyOnMainThread(NSWindow* w);
    void didCreate();
    // Compares the frame with the one last reported and tells the delegate what changed.
    void checkFrameChange();
    void fullScreenChanged(bool entered);
    static void reportFullScreenWhenSettled(const std::weak_ptr<NSWindow>& weak, bool entered,
                                            const NSRect& frameBefore,
                                            std::chrono::steady_clock::time_point deadline);
    void applyWindowPos(const WINDOWPOS& pos);

    std::unique_ptr<PlatformDelegate> m_platformDelegate;
    std::unique_ptr<winlayer::WindowEventFilter> m_input;
    NSWindowDelegate* m_delegate = nullptr;
    std::atomic<bool> m_enabled{true};
    NSWindowController* m_windowController = nullptr;
    NSRect m_notifiedFrame;
};

// The default window procedure for any window handle: 0 for a handle that is no live window.
LRESULT NSWinDefWindowProc(HWND hwnd, UINT uMsg, WPARAM wParam, LPARAM lParam);
