#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QMargins>
#include <QRect>

#include "platform/base/api.h"
#include "platform/base/geometry.h"

class QPainter;
class QWidget;

namespace qelp {

class Screen;
class Window;

// Window styles and collection behaviours, as the window layer's callers pass them.
enum StyleMask : unsigned {
    kStyleBorderless = 0,
    kStyleTitled = 0x1,
    kStyleClosable = 0x2,
    kStyleMiniaturizable = 0x4,
    kStyleResizable = 0x8,
    kStyleFullScreen = 0x4000, // set while the window is full screen
};

enum CollectionBehavior : unsigned {
    kCollectionFullScreenPrimary = 0x80,
    kCollectionFullScreenAuxiliary = 0x100,
};

// A view: a rectangle of a window that draws itself and holds subviews. Its frame is in its
// superview's coordinates, y upwards unless the superview is flipped; a flipped view has its
// origin at the top left, like Qt. A view owns its subviews; a window owns its content view.
class QEL_PLATFORM_API View {
public:
    explicit View(const Rect& frame = Rect{});
    virtual ~View();
    View(const View&) = delete;
    View& operator=(const View&) = delete;

    virtual bool isFlipped() const { return false; }

    Rect frame() const;
    void setFrame(const Rect& frame);
    Rect bounds() const; // {0, 0, width, height}

    View* superview() const { return m_superview; }
    const std::vector<View*>& subviews() const { return m_subviews; }
    // Takes ownership of the view.
    void addSubview(View* view);
    // Gives the view back to the caller, who then owns it.
    void removeFromSuperview();
    Window* window() const;

    // The deepest view under the point (in the superview's coordinates), or null.
    View* hitTest(const Point& pointInSuperview);

    // Marks the view, or a rectangle of it (in its own coordinates), for drawing at the next pass.
    void setNeedsDisplay(bool needed);
    void setNeedsDisplayInRect(const Rect& rect);
    bool needsDisplay() const { return m_needsDisplay; }
    // Draws this view and its subviews now where they are marked.
    void displayIfNeeded();
    void display();

    void setNeedsLayout(bool needed) { m_needsLayout = needed; }
    bool needsLayout() const { return m_needsLayout; }
    // Runs layout() for this view and its subviews where needed.
    void layoutSubtreeIfNeeded();

    QWidget* widget() const { return m_widget; }
    static View* fromWidget(const QWidget* widget);

protected:
    // Draws the view. The painter works in Qt's coordinates (top left, y downwards), which are the
    // view's own when it is flipped; dirty is the part to draw, in the same coordinates.
    virtual void draw(QPainter& painter, const QRect& dirty);
    virtual void layout() {}

private:
    friend class Window;
    friend class ViewWidget;
    QRect qtRectInSelf(const Rect& rect) const;

    QWidget* m_widget;
    View* m_superview = nullptr;
    std::vector<View*> m_subviews;
    bool m_needsDisplay = false;
    bool m_needsLayout = false;
};

// What a window tells its delegate; the window layer's controller implements it.
class QEL_PLATFORM_API WindowDelegate {
public:
    virtual ~WindowDelegate();
    virtual void windowDidMove(Window&) {}
    virtual void windowDidResize(Window&) {}
    virtual void windowDidMiniaturize(Window&) {}
    virtual void windowDidDeminiaturize(Window&) {}
    virtual void windowDidEnterFullScreen(Window&) {}
    virtual void windowDidExitFullScreen(Window&) {}
    virtual void windowDidChangeScreen(Window&) {}
    // Asked when the user closes the window; false keeps it open.
    virtual bool windowShouldClose(Window&) { return true; }
    // The frame that zoom() uses, given the frame of the window's screen.
    virtual Rect windowWillUseStandardFrame(Window&, const Rect& defaultFrame) { return defaultFrame; }
};

// A top-level window, on which every top-level window of the system is built. Frames are in the
// system's coordinates (see screen.h). The operations are virtual so that a subclass can turn them
// into messages; its default handling then calls the base operation by its qualified name
// (Window::orderFront()). A closed window is hidden, not destroyed: its owner destroys it.
// Main thread only.
class QEL_PLATFORM_API Window {
public:
    Window(const Rect& contentRect, unsigned styleMask, const Screen* screen = nullptr);
    virtual ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    // The frame around a content rectangle for a style, and back. Decorations are those that the
    // desktop last reported for a shown titled window (none until one is known); borderless
    // windows have none.
    static Rect frameRectForContentRect(const Rect& content, unsigned styleMask);
    static Rect contentRectForFrameRect(const Rect& frame, unsigned styleMask);
    Rect frameRectForContentRect(const Rect& content) const {
        return frameRectForContentRect(content, m_styleMask);
    }
    Rect contentRectForFrameRect(const Rect& frame) const {
        return contentRectForFrameRect(frame, m_styleMask);
    }

    Rect frame() const;
    virtual void setFrame(const Rect& frame, bool display);
    // The frame the window takes instead of the given one (a window that keeps its content's
    // proportions and its screen says so here); none when it has no such rule.
    virtual std::optional<Rect> validFrameForFrame(const Rect&, bool /*fitToScreen*/) const {
        return std::nullopt;
    }
    // A window that scales its content shows it at its own size again; others do nothing.
    virtual void resetFrameScale() {}
    // Whether a window that can scale its content to its frame does; none for other windows.
    virtual std::optional<bool> scalesContent() const { return std::nullopt; }
    virtual void setScalesContent(bool) {}
    // How a window that shows a picture draws it: antialiasing, and the interpolation at or above
    // the picture's own size and below it (1 none, 2 low, 3 high, 4 medium). None for other
    // windows.
    struct PictureRendering {
        bool antialias = false;
        int interpolation = 4;
        int downInterpolation = 2;
    };
    virtual std::optional<PictureRendering> pictureRendering() const { return std::nullopt; }
    virtual void setPictureRendering(const PictureRendering&) {}
    Rect contentRect() const;
    // The screen holding most of the window, null when it is on none.
    std::shared_ptr<Screen> screen() const;
    // From the window's coordinates (origin at the lower left of its content) to the screen's.
    Rect convertRectToScreen(const Rect& rect) const;

    virtual void orderFront();
    // Shows the window behind the application's other windows.
    virtual void orderBack();
    virtual void orderOut();
    bool isVisible() const;
    virtual void display();
    virtual void displayIfNeeded();
    bool viewsNeedDisplay() const;

    virtual void setTitle(const std::string& title);
    std::string title() const;

    virtual void makeKeyWindow();
    virtual void makeKeyAndOrderFront();
    virtual void resignKeyWindow();
    bool isKeyWindow() const;
    // The view (null: the window itself) takes the keyboard focus; false for a view of another
    // window.
    virtual bool makeFirstResponder(View* view);
    // The window's focus goes; true.
    virtual bool resignFirstResponder();
    View* firstResponder() const;

    virtual void zoom();
    bool isZoomed() const;
    virtual void miniaturize();
    virtual void deminiaturize();
    bool isMiniaturized() const;
    virtual void toggleFullScreen();

    // The style given at creation, with kStyleFullScreen while the window is full screen.
    unsigned styleMask() const;
    unsigned collectionBehavior() const { return m_collectionBehavior; }
    void setCollectionBehavior(unsigned behavior) { m_collectionBehavior = behavior; }
    // Levels above 0 keep the window above normal windows.
    void setLevel(int level);
    int level() const { return m_level; }

    View* contentView() const { return m_contentView; }
    // Takes ownership of the view; the previous content view is destroyed.
    void setContentView(View* view);
    void layoutIfNeeded();

    void setDelegate(WindowDelegate* delegate) { m_delegate = delegate; }
    WindowDelegate* delegate() const { return m_delegate; }

    // Asks the delegate, as the close button does, and hides the window when it agrees.
    void performClose();

    // A number that names the window while it exists; never 0.
    int windowNumber() const { return m_windowNumber; }
    static Window* withWindowNumber(int number);
    static Window* keyWindow();
    // Every window, in the order of creation.
    static std::vector<Window*> windows();
    // The numbers of the visible windows, front to back. The desktop does not tell the stacking
    // order, so this is the order that this application gave them: ordered to the front or
    // activated last comes first, ordered to the back comes last.
    static std::vector<int> windowNumbersFrontToBack();
    static Window* fromWidget(const QWidget* widget);

    QWidget* widget() const { return m_widget; }

    // Marks one of the desktop's events for the window as being handled for its lifetime. A
    // handler may run a nested event loop (a modal dialog) in which the window's owner lets it
    // go: the window must outlive every handler on the stack, so its deletion waits (see
    // whenNoEventHandled).
    class QEL_PLATFORM_API EventScope {
    public:
        explicit EventScope(Window* window);
        ~EventScope();
        EventScope(const EventScope&) = delete;
        EventScope& operator=(const EventScope&) = delete;

    private:
        Window* m_window;
    };
    bool isHandlingEvent() const { return m_eventDepth > 0; }
    // Runs the action once no event of the window is being handled any more: at once when none
    // is, else when the outermost handler returns (the action must not delete the window
    // inline then; it may schedule the deletion).
    void whenNoEventHandled(std::function<void()> action);

    // Internal: called by the window's widget.
    void handleMoved();
    void handleResized();
    void handleStateChange(unsigned oldState, unsigned newState);
    void handleScreenChanged();
    void handleActivated();
    bool handleCloseRequest();
    void noteFrameMargins(const QMargins& margins) const;
    void noteCurrentFrameMargins() const;

private:
    void fitContentView();

    QWidget* m_widget;
    View* m_contentView = nullptr;
    WindowDelegate* m_delegate = nullptr;
    unsigned m_styleMask;
    unsigned m_collectionBehavior = 0;
    int m_level = 0;
    int m_windowNumber;
    int m_eventDepth = 0;
    std::vector<std::function<void()>> m_whenIdle;
};

} // namespace qelp
