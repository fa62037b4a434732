#pragma once

// The platform window of the window layer: a top-level Qt widget with a content view, in the
// platform's coordinates (lower left of the primary screen, y up), with the platform operations
// that the window class turns into messages and that the default window procedure performs.

#include <QRegion>
#include <QWidget>

#include <memory>
#include <optional>

#include "sys/winlayer/geometry.h"
#include "sys/winlayer/input.h"
#include "sys/winlayer/message_context.h"
#include "sys/winlayer/screens.h"
#include "sys/winlayer/win_types.h"

class NSWindow;
class NSWindowWidget;

// A view of a window. Its coordinates are Qt's (top left, y down) when it is flipped; the region
// that needs display is kept so that displayIfNeeded knows whether anything is pending.
class NSView : public QWidget {
public:
    explicit NSView(QWidget* parent = nullptr);
    virtual bool isFlipped() const { return false; }
    // The window that holds the view, or null.
    NSWindow* window() const;
    void setNeedsDisplayInRect(const QRectF& rect);
    bool needsDisplay() const { return !m_pendingDisplay.isEmpty(); }
    QRegion pendingDisplay() const { return m_pendingDisplay; }
    // Repaints the pending region now.
    void displayIfNeeded();

protected:
    bool event(QEvent* e) override;
    void paintEvent(QPaintEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void mouseDoubleClickEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void wheelEvent(QWheelEvent* e) override;
    void enterEvent(QEnterEvent* e) override;
    void leaveEvent(QEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    void keyReleaseEvent(QKeyEvent* e) override;

private:
    QRegion m_pendingDisplay;
};

// What a window tells its delegate. The defaults do nothing, allow closing and keep frames.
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

class NSWindow : public std::enable_shared_from_this<NSWindow> {
public:
    // Creates a window of class T on the calling thread, which must be the main thread, and
    // registers it as live. The last reference may drop on any thread: the window is then
    // destroyed on the main thread.
    template <class T, class... A> static std::shared_ptr<T> make(A&&... args) {
        std::shared_ptr<T> w(new T(std::forward<A>(args)...), [](T* p) { destroyOnMainThread(p); });
        registerLive(w);
        return w;
    }
    // The live window of a handle, or null: a handle that is not a live window is never
    // dereferenced.
    static std::shared_ptr<NSWindow> fromHandle(HWND hwnd);
    static std::shared_ptr<NSWindow> fromWidget(const QWidget* widget);
    static bool isLive(HWND hwnd) { return fromHandle(hwnd) != nullptr; }
    // Every live window (tests and the cursor use it).
    static std::vector<std::shared_ptr<NSWindow>> liveWindows();

    HWND handle() const { return reinterpret_cast<HWND>(const_cast<NSWindow*>(this)); }
    virtual ~NSWindow();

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
    // The default window procedure itself, on the calling thread.
    void __performDefaultWndProc(NSWinWndMessageContext* ctx);

    // The platform operations. The window class of the layer overrides those that become
    // messages; NSWindow::op() is always the platform's own action.
    virtual void display();
    virtual void displayIfNeeded();
    bool viewsNeedDisplay() const;
    virtual void orderFront();
    virtual void orderOut();
    void orderBack();
    // Shows the window directly behind another one.
    void orderBelow(NSWindow* other);
    virtual void setTitle(const char* utf8);
    std::string title() const;
    virtual void makeKeyWindow();
    virtual void makeKeyAndOrderFront();
    virtual void resignKeyWindow();
    bool isKeyWindow() const;
    // Null makes the window itself (its content view) the first responder.
    virtual bool makeFirstResponder(QWidget* responder);
    virtual bool resignFirstResponder();
    virtual void zoom();
    bool isZoomed() const;
    void miniaturize();
    void deminiaturize();
    bool isMiniaturized() const;
    void toggleFullScreen();
    bool isVisible() const;
    // Asks the delegate as the platform's close button does, and closes when it agrees.
    void performClose();

    NSRect frame() const;
    virtual void setFrame(const NSRect& frame, bool display);
    uint32_t styleMask() const;
    uint32_t collectionBehavior() const { return m_collectionBehavior; }
    void setCollectionBehavior(uint32_t b) { m_collectionBehavior = b; }
    bool canFullScreen() const { return (m_collectionBehavior & 0x180) != 0; }
    bool isFullScreen() const { return (styleMask() & 0x4000) != 0; }
    NSScreen* screen() const;
    NSScreen* validScreen() const;

    QWidget* contentView() const { return m_contentView; }
    // Takes ownership of the view.
    void setContentView(QWidget* view);
    // The content view's frame in window coordinates (lower left of the frame, y up).
    NSRect contentViewFrame() const;
    winlayer::FrameMargins frameMargins() const;
    QWidget* widget() const;

    NSWindowDelegate* delegate() const { return m_delegate; }
    virtual void setDelegate(NSWindowDelegate* d) { m_delegate = d; }
    NSWindowController* windowController() const { return m_windowController; }
    virtual void setWindowController(NSWindowController* c) { m_windowController = c; }

    // Optional capabilities: a rectangle in window coordinates where valid content lies, and
    // the bounds of a clip view that shows the visible part of the content.
    virtual std::optional<NSRect> validContentRect() const { return std::nullopt; }
    virtual std::optional<NSRect> clipViewBounds() const { return std::nullopt; }

    // The event handlers that the content view calls. The platform's own handle nothing.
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
    // A window with the content rectangle (platform screen coordinates). Main thread only.
    explicit NSWindow(const NSRect& contentRect = NSRect{0, 0, 600, 400});

private:
    friend class NSWindowWidget;
    static void registerLive(const std::shared_ptr<NSWindow>& w);
    static void destroyOnMainThread(NSWindow* w);
    // Compares the frame with the one last reported and tells the delegate what changed.
    void checkFrameChange();
    void platformStateChanged(Qt::WindowStates oldState, Qt::WindowStates newState);
    bool platformShouldClose();
    void applyWindowPos(const WINDOWPOS& pos);

    NSWindowWidget* m_host = nullptr;
    QWidget* m_contentView = nullptr;
    NSWindowDelegate* m_delegate = nullptr;
    NSWindowController* m_windowController = nullptr;
    uint32_t m_collectionBehavior = 0;
    NSRect m_notifiedFrame;
};

// The top-level widget of a window, which hands Qt's window events to its window.
class NSWindowWidget : public QWidget {
public:
    explicit NSWindowWidget(NSWindow* owner) : m_owner(owner) {}
    NSWindow* owner() const { return m_owner; }
    void detach() { m_owner = nullptr; }

protected:
    void moveEvent(QMoveEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    void changeEvent(QEvent* e) override;
    void closeEvent(QCloseEvent* e) override;
    void showEvent(QShowEvent* e) override;

private:
    NSWindow* m_owner;
    bool m_watchingScreen = false;
};

// The default window procedure for any window handle: 0 for a handle that is no live window.
LRESULT NSWinDefWindowProc(HWND hwnd, UINT uMsg, WPARAM wParam, LPARAM lParam);
