#pragma once

// The session window's view hierarchy on Qt Widgets: the scroll view QELCSessionView with its two
// QELCSessionScroller bars and the QELCCenteringClipView viewport, holding the document view
// QELCSessionContentView that draws the remote image. With scaling on the document fills the
// viewport and the image is aspect-fitted into it; with scaling off the document has the image's
// size, scrolls, and is centred when smaller than the viewport.

#include <QImage>
#include <QScrollArea>
#include <QScrollBar>
#include <QWidget>

#include <functional>
#include <vector>

#include "platform/base/geometry.h"

class QELCSessionScroller;

class QELCSessionScrollerDelegate {
public:
    virtual ~QELCSessionScrollerDelegate() = default;
    virtual void scrollerDidHide(QELCSessionScroller*) {}
    virtual void scrollerDidShow(QELCSessionScroller*) {}
    virtual void scrollerDidEnable(QELCSessionScroller*) {}
    virtual void scrollerDidDisable(QELCSessionScroller*) {}
    virtual void scrollerDidChangeKnobProportion(QELCSessionScroller*, float) {}
    virtual void scrollerDidChangeKnobPosition(QELCSessionScroller*, float) {}
    // A knob drag ended.
    virtual void scrollerDidTrackKnob(QELCSessionScroller*) {}
    // A press on the step buttons ended.
    virtual void scrollerDidTrackButtons(QELCSessionScroller*) {}
};

// Always a classic, always-visible bar (Qt bars never overlay unless a style makes them); every
// real change is reported to the delegate, which is not owned.
class QELCSessionScroller : public QScrollBar {
public:
    explicit QELCSessionScroller(Qt::Orientation o, QWidget* parent = nullptr);
    ~QELCSessionScroller() override;
    QELCSessionScrollerDelegate* delegate() const { return m_delegate; }
    void setDelegate(QELCSessionScrollerDelegate* d) { m_delegate = d; }
    // The page step over the whole length, 1 when there is nothing to scroll.
    float knobProportion() const;
    // Called by the scroll view once the document has moved to the bar's new value.
    void reportKnobPosition();

protected:
    void showEvent(QShowEvent* e) override;
    void hideEvent(QHideEvent* e) override;
    void changeEvent(QEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;

private:
    void reportProportion();
    bool m_trackingButtons = false;
    QELCSessionScrollerDelegate* m_delegate = nullptr;
    float m_lastProportion = -1;
    bool m_reportedVisible = false;
};

// The viewport. It keeps a document smaller than itself centred, with halves rounded away from
// zero (the scroll area's own alignment truncates them), and every scroll position on whole
// points inside the document: after every move or resize of the document and every resize of the
// clip view, whoever made it, the document is placed where constrainScrollPoint says.
class QELCCenteringClipView : public QWidget {
public:
    using QWidget::QWidget;
    // The document view whose frame is watched and placed; not owned.
    void setDocumentView(QWidget* document);
    // The clip view's origin in the document's coordinates (negative while the document is the
    // smaller): the requested origin constrained.
    qelp::Point constrainScrollPoint(qelp::Point requested) const;
    // Moves the document to the constrained origin of the current scroll position.
    void centerDocument();

protected:
    bool eventFilter(QObject* watched, QEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;

private:
    QWidget* m_document = nullptr;
    bool m_centring = false;
};

class QELCSessionContentView : public QWidget {
public:
    explicit QELCSessionContentView(QWidget* parent = nullptr);

    // The image is shared, not copied: a QImage is implicitly shared.
    void setImage(const QImage& image);
    // Lets `write` change the image's pixels in place (bits, bytes a row), then redraws only the
    // rectangles given, in image pixels. False, with nothing written, when the image shown is not
    // one of that size: the caller hands a whole one with setImage.
    bool updateImage(const QSize& size, const std::vector<QRect>& changed,
                     const std::function<bool(uchar*, qsizetype)>& write);
    // The part of the view that shows the rectangle of the image (image pixels), rounded out.
    QRect viewRectOfImageRect(const QRect& r) const;
    const QImage& image() const { return m_image; }
    float imageProportionalScale() const { return m_scale; }
    // In this view's coordinates, y downward.
    qelp::Rect imageDrawRect() const { return m_drawRect; }

    // 1 none and 2 low draw fast; 3 high and 4 medium draw smooth.
    void setImageInterpolation(int v) { m_interpolation = v; }
    int imageInterpolation() const { return m_interpolation; }
    void setImageDownInterpolation(int v) { m_downInterpolation = v; }
    int imageDownInterpolation() const { return m_downInterpolation; }
    void setAntialiasImage(bool on) { m_antialias = on; }
    bool antialiasImage() const { return m_antialias; }
    // Outlines every drawn rectangle in opaque blue.
    void setTrackScreenUpdates(bool on) { m_trackScreenUpdates = on; }
    bool trackScreenUpdates() const { return m_trackScreenUpdates; }
    void setImageCacheMode(int v) { m_cacheMode = v; }
    int imageCacheMode() const { return m_cacheMode; }

    void calculateImageAlignmentRect();

protected:
    void paintEvent(QPaintEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;

private:
    QImage m_image;
    float m_scale = 1.0f;
    qelp::Rect m_drawRect;
    int m_cacheMode = 3;
    int m_interpolation = 4;
    int m_downInterpolation = 2;
    bool m_antialias = false;
    bool m_trackScreenUpdates = false;
};

class QELCSessionView;

class QELCSessionViewDelegate {
public:
    virtual ~QELCSessionViewDelegate() = default;
    virtual void sessionViewDidSetScroller(QELCSessionView*, QELCSessionScroller*) {}
};

class QELCSessionView : public QScrollArea {
public:
    explicit QELCSessionView(QWidget* parent = nullptr);
    QELCSessionScroller* verticalScroller() const;
    QELCSessionScroller* horizontalScroller() const;
    QELCCenteringClipView* clipView() const;
    QELCSessionContentView* documentView() const;
    // Hands both scrollers to the delegate (which may adopt them).
    void setSessionDelegate(QELCSessionViewDelegate* d);
    // The visible part of the document in document coordinates; a document smaller than the
    // viewport gives a negative origin, as a centring clip view would.
    qelp::Rect documentVisibleRect() const;

protected:
    // The wheel goes to the parent (the session window and so the server), never scrolls here.
    void wheelEvent(QWheelEvent* e) override;
    void scrollContentsBy(int dx, int dy) override;

private:
    QELCSessionViewDelegate* m_delegate = nullptr;
};

// Renders the part `source` (pixels of `image`) into a new 32-bit ARGB image of `size` truncated,
// drawn into the unrounded rectangle. A size under one pixel or a null image gives a null image.
QImage ScaledBitmapRepFromImage(const QImage& image, qelp::Size size, const qelp::Rect& source,
                                int interpolation, bool antialias);
