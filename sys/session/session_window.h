#pragma once

// The session window: a window of the window layer, created through CreateWindowEx with the
// class name "QELCSessionWindow", whose content is the session scroll view. It shows the remote
// image scaled to fit (aspect kept) or at its own size, scrolled and centred, and turns what the
// user does into window messages for its window procedure, with points in remote-image
// coordinates. All frames are in the desktop's coordinates (y upward), as the layer's.

#include <QImage>
#include <QLabel>
#include <QPointer>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <string>

#include "sys/session/session_views.h"
#include "sys/winlayer/ns_win_window.h"

class QAction;
class QVariantAnimation;

// Menu item tags that the session window marks.
enum : int {
    kQELCTagTrackMouse = 2012,
    kQELCTagMarkRemoteUpdates = 2013,
    kQELCTagMarkLocalUpdates = 2014,
    kQELCTagMarkScreenUpdates = 2015,
    kQELCTagTrackRates = 2016,
    kQELCTagTestMode1 = 2025,
};

// The colour that takeColorFrom sends: opaque magenta in the layer's colour form.
constexpr uint32_t kQELCTakeColor = 0xFFFF00FF;

class QELCSessionWindow : public NSWinWindow,
                          public QELCSessionScrollerDelegate,
                          public QELCSessionViewDelegate {
public:
    static constexpr const char* kClassName = "QELCSessionWindow";

    // A window with its content built, its controller installed and its content set up, as the
    // window layer creates it. Main thread.
    static std::shared_ptr<QELCSessionWindow> windowWithWndProc(WNDPROC proc, const NSRect& contentRect);
    // A window of 600 x 400 with its content set up only: no scroll view, no content view, so no
    // image, a frame scale of 1 and nothing to scale or scroll. Main thread.
    static std::shared_ptr<QELCSessionWindow> windowWithWndProc(WNDPROC proc);
    ~QELCSessionWindow() override;

    // The three set-up steps: build the scroll view with the content view and the overlays (and
    // make it the content view), install the controller, set the content up.
    void loadContentViewFromNib();
    void initializeController() override;
    void initializeContent() override;

    QELCSessionView* sessionView() const { return m_sessionView; }
    QELCSessionContentView* remoteDesktop() const { return m_remoteDesktop; }

    // Callable from any thread; returns after the main thread has taken the image.
    void setImage(const QImage& image);
    // Main thread. Lets `write` change the pixels of the image shown in place, then redraws only
    // the rectangles (image pixels). False, with nothing written, when the image shown is not one
    // of that size: the caller hands a whole one with setImage.
    bool updateImage(const QSize& size, const std::vector<QRect>& changed,
                     const std::function<bool(uchar*, qsizetype)>& write);
    QImage image() const;
    QSize imageSize() const;

    bool autoresizesContent() const { return m_autoresizesContent; }
    void setAutoresizesContent(bool on);
    void stretchDesktop();
    void doNotStretchDesktop();
    bool constrainsToScreen() const { return m_constrainsToScreen; }
    void setConstrainsToScreen(bool on) { m_constrainsToScreen = on; }
    NSRect nonFullScreenFrameBackup() const { return m_nonFullScreenFrameBackup; }
    void setNonFullScreenFrameBackup(const NSRect& r) { m_nonFullScreenFrameBackup = r; }

    // The scale at which the content view draws the image; 1 without a content view.
    float frameScale() const;
    void setFrameScale(float s) { setFrameScale(s, false, true); }
    // With scaling on and outside full screen, sizes the window to show the image at scale s
    // around its current centre; otherwise only asks the window procedure to reload.
    void setFrameScale(float s, bool animate, bool fitToScreen);
    void resetFrameScale(QAction* sender);
    void resetFrameScale() override { resetFrameScale(nullptr); }
    std::optional<bool> scalesContent() const override { return m_autoresizesContent; }
    void setScalesContent(bool on) override { setAutoresizesContent(on); }
    // The content view's rendering options; none without a content view.
    std::optional<PictureRendering> pictureRendering() const override;
    void setPictureRendering(const PictureRendering& r) override;

    // Where the image is drawn, in window coordinates (origin at the frame's lower left).
    std::optional<NSRect> validContentRect() const override;
    std::optional<NSRect> clipViewBounds() const override;
    NSRect validRectForFrame(const NSRect& frame, bool fitToScreen) const;
    std::optional<NSRect> validFrameForFrame(const NSRect& frame, bool fitToScreen) const override {
        return validRectForFrame(frame, fitToScreen);
    }
    NSSize contentSize() const;
    // The visible part of the document, in its own coordinates (y downward from its top).
    NSRect documentVisibleRect() const;
    // Passes the frame through the screen constraint while constrainsToScreen is set.
    NSRect constrainFrameRect(const NSRect& frame) const;
    void setFrame(const NSRect& frame, bool display) override;
    // What bounds a resize by the user (the program's own frames are not bound): the minimum
    // frame and content sizes, and while the content is scaled the image's aspect ratio (empty
    // when there is none).
    NSSize minSize() const { return m_minSize; }
    NSSize contentMinSize() const { return m_contentMinSize; }
    NSSize contentAspectRatio() const { return m_contentAspectRatio; }
    // From the start of a full-screen transition of the controller until its last stage ends.
    bool inFullScreenTransition() const;
    // Animated over the duration (seconds); then the completion runs.
    void animateFrame(const NSRect& frame, double duration, std::function<void()> completion = {});

    // Input: keys only become messages; a key with Command gives its key-down at once and its
    // key-up 10 ms later, and the key's own release is then dropped, so each reaches the window
    // procedure once. Mouse points are in remote-image coordinates.
    void keyDown(const PlatformEvent& e) override;
    void keyUp(const PlatformEvent& e) override;
    void flagsChanged(const PlatformEvent& e) override;
    bool performKeyEquivalent(const PlatformEvent& e);
    void mouseMoved(const PlatformEvent& e) override;
    NSPoint locationForEvent(const PlatformEvent& e) const override;
    void displayIfNeeded() override;
    void toggleFullScreen() override;
    // On success the window's menu is updated.
    bool makeFirstResponder(qelp::View* responder) override;

    // The window's own menu: a menu or a menu bar, not owned. Updating it marks its items, those
    // of its submenus included, with the window's state (validateMenuItem).
    QWidget* menu() const { return m_menu; }
    void setMenu(QWidget* menu) { m_menu = menu; }
    void updateMenu();

    // Actions of the debug menu. A sender's state is its checked state as shown before the action.
    void reload(QAction* sender = nullptr);
    void invalidateScreen(QAction* sender = nullptr);
    void takeColorFrom(QAction* sender = nullptr);
    void toggleTrackMouse(QAction* sender);
    void toggleMarkRemoteUpdates(QAction* sender);
    void toggleMarkLocalUpdates(QAction* sender);
    void toggleMarkScreenUpdates(QAction* sender);
    void toggleTrackRates(QAction* sender);
    void toggleTestMode1(QAction* sender);
    // Marks the items of the six tags (the tag is the action's data) with the window's state.
    bool validateMenuItem(QAction* item) const;
    void onPasteboardChanged();

    bool markRemoteUpdates() const { return m_markRemoteUpdates; }
    bool markLocalUpdates() const { return m_markLocalUpdates; }
    bool markScreenUpdates() const { return m_markScreenUpdates; }
    bool testMode1() const { return m_testMode1; }

    // Overlays.
    QLabel* debugTextField() const { return m_debugTextField; }
    QLabel* updRateTextField() const { return m_updRateTextField; }
    void setDebugTextField(QLabel* field) { m_debugTextField = field; }
    void setUpdRateTextField(QLabel* field) { m_updRateTextField = field; }
    std::string debugText() const;
    void setDebugText(const std::string& text);
    bool isDebugTextEnabled() const;
    void setDebugTextEnabled(bool on);
    std::string updRateText() const;
    void setUpdRateText(const std::string& text);
    bool isUpdRateTextEnabled() const;
    void setUpdRateTextEnabled(bool on);
    // Places the debug overlay for a pointer at the point (window coordinates).
    void placeDebugTextField(NSPoint locationInWindow);
    // Draws the neutral placeholder over the whole image.
    void eraseImage();

    void scrollerDidChangeKnobPosition(QELCSessionScroller* s, float) override;
    void scrollerDidTrackKnob(QELCSessionScroller* s) override;
    void sessionViewDidSetScroller(QELCSessionView*, QELCSessionScroller* s) override;

protected:
    QELCSessionWindow(WNDPROC proc, const NSRect& contentRect);
    friend class NSWindow;

private:
    class ContentObserver;
    void send(UINT msg, WPARAM wParam, LPARAM lParam) { performMessage(msg, wParam, lParam, windowThread()); }
    void sendScroll(QELCSessionScroller* s, uint32_t code);
    void applyImage(const QImage& image);
    void onContentDidResized();
    void releaseHeldKeys();
    // The desktop's report of a new size, seen before the widget takes it, and the widget's own
    // resize: sizes the program set are remembered so that their late reports are not taken
    // for the user's.
    void desktopReportedSize(const QSize& size);
    void widgetResized(const QSize& size);
    void answerUserResize(const QSize& previous);
    void watchPlatformWindow();
    // The rectangle of a widget inside the content view in window coordinates.
    NSRect windowRectOf(const QWidget* w, const QRectF& r) const;
    // The frame that shows the image exactly (title bar included), empty when there is none.
    NSSize imageFrameSize() const;
    bool toggledState(QAction* sender) const;

    QELCSessionView* m_sessionView = nullptr;
    QELCSessionContentView* m_remoteDesktop = nullptr;
    QPointer<QLabel> m_debugTextField;
    QPointer<QLabel> m_updRateTextField;
    std::unique_ptr<ContentObserver> m_observer;
    QPointer<QObject> m_platformWindow;
    QPointer<QWidget> m_menu;
    NSSize m_minSize;
    NSSize m_contentMinSize;
    NSSize m_contentAspectRatio;
    std::deque<std::pair<QSize, std::chrono::steady_clock::time_point>> m_programSizes;
    std::optional<QSize> m_desktopReport;
    // The size last answered with a correction: a desktop that refuses it is not asked again.
    QSize m_correctedFrom;
    QPointer<QVariantAnimation> m_animation;
    bool m_autoresizesContent = false;
    bool m_constrainsToScreen = false;
    NSRect m_nonFullScreenFrameBackup;
    bool m_markRemoteUpdates = false;
    bool m_markLocalUpdates = false;
    bool m_markScreenUpdates = false;
    bool m_testMode1 = false;
    // Keys whose key-up the procedure was told of and whose own release is still to come.
    std::set<uint32_t> m_equivalentReleases;
    // Keys the procedure holds down, released when the window loses the keyboard.
    std::set<uint32_t> m_keysDown;
};

// Makes CreateWindowEx build a QELCSessionWindow for the class name "QELCSessionWindow".
void QELCSessionWindowRegisterClass();
