#pragma once

// The session window: a top-level widget whose content is the session scroll view, showing the
// remote image scaled to fit (aspect kept) or at its own size, scrolled and centred. Mouse input
// on the image and knob changes of the scroll bars go to the window procedure as messages, with
// points in remote-image coordinates.

#include <QRect>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <set>

#include "sys/session/session_views.h"

class QKeyEvent;

class QELCSessionWindow : public QWidget, public QELCSessionScrollerDelegate, public QELCSessionViewDelegate {
public:
    // The window procedure's entry: message, wParam, lParam; the result is ignored here.
    using MessageSink = std::function<void(uint32_t, uintptr_t, intptr_t)>;

    explicit QELCSessionWindow(QWidget* parent = nullptr);

    void setMessageSink(MessageSink sink) { m_sink = std::move(sink); }

    QELCSessionView* contentView() const { return m_contentView; }
    QELCSessionContentView* remoteDesktop() const { return m_contentView->documentView(); }

    // Callable from any thread; returns after the GUI thread has taken the image.
    void setImage(const QImage& image);
    QImage image() const;

    bool autoresizesContent() const { return m_autoresizesContent; }
    void setAutoresizesContent(bool on);
    void stretchDesktop();
    void doNotStretchDesktop();

    // With scaling on and outside full screen, sizes the window to show the image at scale s
    // around its current centre; otherwise only asks the window procedure to reload.
    void setFrameScale(float s, bool fitToScreen = true);
    float frameScale() const { return remoteDesktop()->imageProportionalScale(); }
    // Where the image is drawn, in this window's coordinates (y downward).
    qelp::Rect validContentRect() const;
    qelp::Rect documentVisibleRect() const { return m_contentView->documentVisibleRect(); }
    // A point of this window in remote-image coordinates.
    qelp::Point locationForPoint(QPointF windowPoint) const;

    bool isFullScreenSession() const { return m_fullScreen; }
    void enterFullScreen();
    void exitFullScreen();
    QRect nonFullScreenFrameBackup() const { return m_frameBackup; }

    void scrollerDidChangeKnobPosition(QELCSessionScroller* s, float) override;
    void scrollerDidTrackKnob(QELCSessionScroller* s) override;
    void sessionViewDidSetScroller(QELCSessionView*, QELCSessionScroller* s) override;

protected:
    void changeEvent(QEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;

private:
    void send(uint32_t msg, uintptr_t wParam, intptr_t lParam);
    void sendScroll(QELCSessionScroller* s, uint32_t code);
    void applyImage(const QImage& image);
    bool handleKey(QKeyEvent* e);
    void releaseHeldInput();
    void sendFlags(uint32_t flags);

    QELCSessionView* m_contentView;
    MessageSink m_sink;
    bool m_autoresizesContent = false;
    bool m_fullScreen = false;
    QRect m_frameBackup;
    Qt::MouseButtons m_buttonsDown;
    // Modifier flags the server was last told of, and keys it holds down.
    uint32_t m_keyFlags = 0;
    std::set<uint32_t> m_keysDown;
};
