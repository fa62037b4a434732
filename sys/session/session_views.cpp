/*
 * Builds the scrollable view of the remote image: the viewport keeps a small document centred, the
 * document widget paints the image, and the scroll bars report to a delegate. Pixels come in
 * through setImage or, for changed rectangles alone, updateImage. Painting and partial redraws
 * share the scale and draw rectangle, which are computed again whenever the image or the widget's
 * size changes. Wheel events are passed on to the parent widget instead of scrolling here.
 */
#include "sys/session/session_views.h"

#include <QCoreApplication>
#include <QEvent>
#include <QMouseEvent>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QPaintEvent>
#include <QPainter>
#include <QWheelEvent>
#include <cmath>

#include "sys/session/session_geometry.h"

namespace {
bool smoothInterpolation(int interpolation) {
    return interpolation == 3 || interpolation == 4;
}
QRectF toQt(const qelp::Rect& r) {
    return {r.x, r.y, r.width, r.height};
}
} // namespace

QELCSessionScroller::QELCSessionScroller(Qt::Orientation o, QWidget* parent) : QScrollBar(o, parent) {
    connect(this, &QScrollBar::sliderReleased, this, [this] {
        if (m_delegate) m_delegate->scrollerDidTrackKnob(this);
    });
    connect(this, &QScrollBar::rangeChanged, this, [this](int, int) { reportProportion(); });
}

QELCSessionScroller::~QELCSessionScroller() {
    m_delegate = nullptr;
}

void QELCSessionScroller::reportKnobPosition() {
    if (m_delegate) m_delegate->scrollerDidChangeKnobPosition(this, static_cast<float>(value()));
}

// The page's share of the whole length: a range of 0 to 300 with a page step of 100 gives 100 /
// 400 = 0.25. An empty length counts as fully visible.
float QELCSessionScroller::knobProportion() const {
    const double length = double(maximum()) - minimum() + pageStep();
    return length > 0 ? float(pageStep() / length) : 1.0f;
}

void QELCSessionScroller::reportProportion() {
    const float p = knobProportion();
    // The range can change without altering the proportion, and the delegate hears only of real
    // changes.
    if (p == m_lastProportion) return;
    m_lastProportion = p;
    if (m_delegate) m_delegate->scrollerDidChangeKnobProportion(this, p);
}

void QELCSessionScroller::showEvent(QShowEvent* e) {
    QScrollBar::showEvent(e);
    // The flag pairs the reports, so the delegate gets one show for each hide however often Qt
    // sends the events.
    if (!m_reportedVisible) {
        m_reportedVisible = true;
        if (m_delegate) m_delegate->scrollerDidShow(this);
    }
}

void QELCSessionScroller::hideEvent(QHideEvent* e) {
    QScrollBar::hideEvent(e);
    if (m_reportedVisible) {
        m_reportedVisible = false;
        if (m_delegate) m_delegate->scrollerDidHide(this);
    }
}

void QELCSessionScroller::changeEvent(QEvent* e) {
    QScrollBar::changeEvent(e);
    if (e->type() == QEvent::EnabledChange && m_delegate) {
        if (isEnabled())
            m_delegate->scrollerDidEnable(this);
        else
            m_delegate->scrollerDidDisable(this);
    }
}

void QELCSessionScroller::mousePressEvent(QMouseEvent* e) {
    QStyleOptionSlider opt;
    initStyleOption(&opt);
    const auto part =
        style()->hitTestComplexControl(QStyle::CC_ScrollBar, &opt, e->position().toPoint(), this);
    // Remembered for the release, which reports button tracking only when the press hit an arrow;
    // a knob drag is reported through sliderReleased.
    m_trackingButtons = part == QStyle::SC_ScrollBarAddLine || part == QStyle::SC_ScrollBarSubLine;
    QScrollBar::mousePressEvent(e);
}

void QELCSessionScroller::mouseReleaseEvent(QMouseEvent* e) {
    QScrollBar::mouseReleaseEvent(e);
    // Tracking lasts until the last mouse button is up.
    if (!m_trackingButtons || e->buttons() != Qt::NoButton) return;
    m_trackingButtons = false;
    if (m_delegate) m_delegate->scrollerDidTrackButtons(this);
}

void QELCCenteringClipView::setDocumentView(QWidget* document) {
    // The old document has to lose the filter first, or its moves would still arrive here.
    if (m_document) m_document->removeEventFilter(this);
    m_document = document;
    if (m_document) m_document->installEventFilter(this);
    centerDocument();
}

qelp::Point QELCCenteringClipView::constrainScrollPoint(qelp::Point requested) const {
    if (!m_document) return requested;
    return qelsession::constrainScrollPoint(requested,
                                            {float(m_document->width()), float(m_document->height())},
                                            {float(width()), float(height())});
}

void QELCCenteringClipView::centerDocument() {
    // Moving the document sends the event that calls this again.
    if (!m_document || m_centring) return;
    m_centring = true;
    // The document's position is the negated scroll origin. A document 300 wide in a clip 400 wide
    // gets the origin -50 and so moves to x 50.
    const QPoint at = m_document->pos();
    const qelp::Point origin = constrainScrollPoint({float(-at.x()), float(-at.y())});
    const QPoint wanted(-int(origin.x), -int(origin.y));
    if (wanted != at) m_document->move(wanted);
    m_centring = false;
}

bool QELCCenteringClipView::eventFilter(QObject* watched, QEvent* e) {
    // Whoever moves or resizes the document, the scroll area included, the position is corrected
    // right after. The event itself still goes on to the document.
    if (watched == m_document && (e->type() == QEvent::Move || e->type() == QEvent::Resize)) centerDocument();
    return QWidget::eventFilter(watched, e);
}

void QELCCenteringClipView::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    centerDocument();
}

QELCSessionContentView::QELCSessionContentView(QWidget* parent) : QWidget(parent) {
    // Qt does not erase the background of such a widget, so paintEvent has to fill the area
    // itself.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void QELCSessionContentView::setImage(const QImage& image) {
    m_image = image;
    // Needed before the repaint, since the new image may have another size and so another scale
    // and place.
    calculateImageAlignmentRect();
    update();
}

bool QELCSessionContentView::updateImage(const QSize& size, const std::vector<QRect>& changed,
                                         const std::function<bool(uchar*, qsizetype)>& write) {
    // The alignment is not computed again here, so the size must stay the same. On false the
    // caller has to supply a whole image through setImage.
    if (m_image.isNull() || m_image.size() != size) return false;
    // Detaches only while someone else holds the picture too.
    uchar* bits = m_image.bits();
    if (!bits || !write(bits, m_image.bytesPerLine())) return false;
    for (const QRect& r : changed) {
        const QRect v = viewRectOfImageRect(r);
        if (!v.isEmpty()) update(v);
    }
    return true;
}

// Gives the part of the widget to redraw for a changed part of the image. At scale 0.5 with the
// image drawn from x 10, the columns 3 to 8 cover 11.5 to 14, which is rounded outward to 11 to 14
// and widened to 10 to 15. The result is cut to the widget and may be empty.
QRect QELCSessionContentView::viewRectOfImageRect(const QRect& r) const {
    const QRectF d = toQt(m_drawRect);
    const float s = m_scale;
    const QRectF v(d.x() + r.x() * s, d.y() + r.y() * s, r.width() * s, r.height() * s);
    // One more pixel each side: a smooth scale reads the neighbours of what changed.
    return v.toAlignedRect().adjusted(-1, -1, 1, 1).intersected(rect());
}

void QELCSessionContentView::calculateImageAlignmentRect() {
    const auto a = qelsession::calculateImageAlignment({float(m_image.width()), float(m_image.height())},
                                                       {float(width()), float(height())});
    m_scale = a.scale;
    m_drawRect = a.drawRect;
}

void QELCSessionContentView::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    calculateImageAlignmentRect();
}

void QELCSessionContentView::paintEvent(QPaintEvent* e) {
    QPainter painter(this);
    // The view is opaque: whatever the image does not cover is the window's dark grey.
    const QRectF draw = toQt(m_drawRect);
    QRegion outside = e->region().subtracted(QRegion(draw.toAlignedRect()));
    for (const QRect& r : outside)
        painter.fillRect(r, QColor(64, 64, 64));
    // Without an image the draw rectangle is empty, so the loop above has already filled the whole
    // region.
    if (m_image.isNull()) return;
    painter.setRenderHint(QPainter::Antialiasing, m_antialias);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, smoothInterpolation(m_interpolation));
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    const float s = m_scale;
    for (const QRect& r : e->region()) {
        const QRectF d = QRectF(r).intersected(draw);
        // Parts under one whole pixel are skipped, as the scaled bitmap would be empty. This also
        // keeps a scale of 0, which comes from a view without width or height, away from the
        // divisions below.
        if (std::floor(d.width()) <= 0 || std::floor(d.height()) <= 0) continue;
        // The way back from the view to the image: at scale 0.5 with the image drawn from x 100, a
        // part at x 150 of width 20 reads the image from x 100 over a width of 40.
        const qelp::Rect src{float((d.x() - draw.x()) / s), float((d.y() - draw.y()) / s),
                             float(d.width() / s), float(d.height() / s)};
        // Shrinking goes through a bitmap of the target size with its own interpolation setting;
        // at scale 1 and above the image is drawn directly with the painter's hints.
        if (s < 1.0f) {
            const QImage part = ScaledBitmapRepFromImage(m_image, {float(d.width()), float(d.height())}, src,
                                                         m_downInterpolation, m_antialias);
            painter.drawImage(d, part, QRectF(0, 0, d.width(), d.height()));
        } else {
            painter.drawImage(d, m_image, toQt(src));
        }
        if (m_trackScreenUpdates) {
            painter.save();
            painter.setPen(QColor(0, 0, 255, 255));
            painter.setBrush(Qt::NoBrush);
            // One pixel smaller, because the outline is drawn one pixel beyond the rectangle's
            // width and height.
            painter.drawRect(d.adjusted(0, 0, -1, -1));
            painter.restore();
        }
    }
}

// Puts the session's own scroll bars, viewport and document in place of Qt's. The viewport is set
// before the document, which setWidget makes its child, and the clip view learns of the document
// last.
QELCSessionView::QELCSessionView(QWidget* parent) : QScrollArea(parent) {
    setFrameShape(QFrame::NoFrame);
    setVerticalScrollBar(new QELCSessionScroller(Qt::Vertical));
    setHorizontalScrollBar(new QELCSessionScroller(Qt::Horizontal));
    setViewport(new QELCCenteringClipView);
    setAlignment(Qt::AlignCenter);
    setWidget(new QELCSessionContentView);
    clipView()->setDocumentView(widget());
}

QELCSessionScroller* QELCSessionView::verticalScroller() const {
    // This cast and the three below are unchecked and hold only while the widgets installed by the
    // constructor stay in place.
    return static_cast<QELCSessionScroller*>(verticalScrollBar());
}
QELCSessionScroller* QELCSessionView::horizontalScroller() const {
    return static_cast<QELCSessionScroller*>(horizontalScrollBar());
}
QELCCenteringClipView* QELCSessionView::clipView() const {
    return static_cast<QELCCenteringClipView*>(viewport());
}
QELCSessionContentView* QELCSessionView::documentView() const {
    return static_cast<QELCSessionContentView*>(widget());
}

void QELCSessionView::setSessionDelegate(QELCSessionViewDelegate* d) {
    m_delegate = d;
    if (d) {
        // A new delegate is told of both scrollers at once, as they exist before it does.
        d->sessionViewDidSetScroller(this, verticalScroller());
        d->sessionViewDidSetScroller(this, horizontalScroller());
    }
}

qelp::Rect QELCSessionView::documentVisibleRect() const {
    const QWidget* doc = widget();
    // Negative while a smaller document is centred: at x 50 the visible rectangle starts at -50.
    const QPoint origin = -doc->pos();
    const QSize clip = viewport()->size();
    return {float(origin.x()), float(origin.y()), float(clip.width()), float(clip.height())};
}

void QELCSessionView::scrollContentsBy(int dx, int dy) {
    QScrollArea::scrollContentsBy(dx, dy);
    // Reported here rather than on valueChanged, whose receivers may run before the document
    // has moved: the delegate reads the new visible rectangle.
    if (dx) horizontalScroller()->reportKnobPosition();
    if (dy) verticalScroller()->reportKnobPosition();
}

void QELCSessionView::wheelEvent(QWheelEvent* e) {
    QWidget* next = parentWidget();
    if (!next) {
        e->ignore();
        return;
    }
    // Handed on in the receiver's coordinates; Qt propagates only the desktop's own wheel events.
    const QPointF at = viewport()->mapTo(next, e->position());
    QWheelEvent forwarded(at, e->globalPosition(), e->pixelDelta(), e->angleDelta(), e->buttons(),
                          e->modifiers(), e->phase(), e->inverted(), e->source());
    // sendEvent delivers before it returns, so the event can live on the stack. Accepting the
    // original afterwards keeps it from reaching the parent a second time.
    QCoreApplication::sendEvent(next, &forwarded);
    e->accept();
}

// Draws the source part into a new bitmap whose size is cut to whole pixels, while the drawing
// keeps the fraction and with it the exact scale: a width of 10.7 gives 10 pixels. A null image or
// a size below one pixel gives a null image.
QImage ScaledBitmapRepFromImage(const QImage& image, qelp::Size size, const qelp::Rect& source,
                                int interpolation, bool antialias) {
    const int w = static_cast<int>(size.width), h = static_cast<int>(size.height);
    if (image.isNull() || w <= 0 || h <= 0) return {};
    QImage out(w, h, QImage::Format_ARGB32);
    // A new QImage holds undefined pixels, so it is cleared before drawing.
    out.fill(Qt::transparent);
    QPainter p(&out);
    p.setRenderHint(QPainter::SmoothPixmapTransform, smoothInterpolation(interpolation));
    p.setRenderHint(QPainter::Antialiasing, antialias);
    p.setCompositionMode(QPainter::CompositionMode_Source);
    p.drawImage(QRectF(0, 0, size.width, size.height), image, toQt(source));
    return out;
}
