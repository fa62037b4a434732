#include "sys/session/session_window.h"

#include <QCoreApplication>
#include <QCursor>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QScreen>
#include <QThread>
#include <QVBoxLayout>

#include "sys/session/session_geometry.h"
#include "sys/winlayer/input.h"
#include "sys/winlayer/win_messages.h"

QELCSessionWindow::QELCSessionWindow(QWidget* parent)
    : QWidget(parent), m_contentView(new QELCSessionView(this)) {
    setObjectName("QELCSessionWindow");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_contentView);
    // The scroll area's own minimum hint would otherwise bend small scaled frames.
    m_contentView->setMinimumSize(1, 1);
    QPalette pal = m_contentView->palette();
    pal.setColor(QPalette::Window, QColor(64, 64, 64));
    m_contentView->setPalette(pal);
    m_contentView->setAutoFillBackground(true);
    m_contentView->clipView()->setPalette(pal);
    m_contentView->clipView()->setAutoFillBackground(true);
    m_contentView->setSessionDelegate(this);
    remoteDesktop()->installEventFilter(this);
    remoteDesktop()->setMouseTracking(true);
    remoteDesktop()->setFocusPolicy(Qt::StrongFocus);
    // The flag starts cleared so that this always runs the full switch and stretches.
    setAutoresizesContent(true);
}

void QELCSessionWindow::send(uint32_t msg, uintptr_t wParam, intptr_t lParam) {
    if (m_sink) m_sink(msg, wParam, lParam);
}

void QELCSessionWindow::setImage(const QImage& image) {
    if (QThread::currentThread() == thread()) {
        applyImage(image);
        return;
    }
    QMetaObject::invokeMethod(
        this, [this, image] { applyImage(image); }, Qt::BlockingQueuedConnection);
}

QImage QELCSessionWindow::image() const {
    return remoteDesktop()->image();
}

void QELCSessionWindow::applyImage(const QImage& image) {
    QELCSessionContentView* desk = remoteDesktop();
    if (image.size() != desk->image().size() && !m_autoresizesContent) desk->resize(image.size());
    desk->setImage(image);
    if (m_autoresizesContent)
        stretchDesktop();
    else
        doNotStretchDesktop();
}

void QELCSessionWindow::setAutoresizesContent(bool on) {
    if (on == m_autoresizesContent) return;
    m_autoresizesContent = on;
    // Scaling: the document follows the viewport's size (both dimensions sizable); otherwise it
    // keeps the image's size and scrolls.
    m_contentView->setWidgetResizable(on);
    const auto policy = on ? Qt::ScrollBarAlwaysOff : Qt::ScrollBarAsNeeded;
    m_contentView->setHorizontalScrollBarPolicy(policy);
    m_contentView->setVerticalScrollBarPolicy(policy);
    if (on)
        stretchDesktop();
    else
        doNotStretchDesktop();
    remoteDesktop()->update();
}

void QELCSessionWindow::stretchDesktop() {
    const QImage& img = remoteDesktop()->image();
    // The scroll view is the only child, without margins or bars when scaling: the window's size
    // is the content size, known even before the window is first laid out.
    const QSize c = size();
    const qelp::Size fitted = qelsession::stretchedContentSize({float(c.width()), float(c.height())},
                                                               {float(img.width()), float(img.height())});
    // The content is the window's only child, so its size is the window's client size.
    const QSize target(int(fitted.width), int(fitted.height));
    if (!target.isEmpty() && target != c && !m_fullScreen) resize(target);
    remoteDesktop()->calculateImageAlignmentRect();
}

void QELCSessionWindow::doNotStretchDesktop() {
    const QImage& img = remoteDesktop()->image();
    remoteDesktop()->resize(img.size());
    remoteDesktop()->calculateImageAlignmentRect();
    setSizeIncrement(1, 1);
}

void QELCSessionWindow::setFrameScale(float s, bool fitToScreen) {
    if (m_fullScreen || !m_autoresizesContent) {
        send(NSW_RELOAD, 0, 0);
        return;
    }
    s = qelsession::clampFrameScale(s);
    const QSize img = remoteDesktop()->image().size();
    const float w = img.width() * s, h = img.height() * s;
    if (!(w >= 1 && h >= 1)) return;
    const QPointF centre = QRectF(geometry()).center();
    qelp::Rect r{float(centre.x() - w / 2), float(centre.y() - h / 2), w, h};
    if (const QScreen* scr = screen()) {
        const QRect a = scr->availableGeometry();
        r = qelsession::fitRectToScreen(r, {float(a.x()), float(a.y()), float(a.width()), float(a.height())},
                                        fitToScreen);
    }
    setGeometry(QRectF(r.x, r.y, r.width, r.height).toRect());
}

qelp::Rect QELCSessionWindow::validContentRect() const {
    const qelp::Rect d = remoteDesktop()->imageDrawRect();
    const QPoint o = remoteDesktop()->mapTo(this, QPoint(0, 0));
    return {d.x + o.x(), d.y + o.y(), d.width, d.height};
}

qelp::Point QELCSessionWindow::locationForPoint(QPointF p) const {
    return qelsession::remotePointForViewPoint({float(p.x()), float(p.y())}, validContentRect(),
                                               frameScale());
}

namespace {
uint32_t flagsFromQt(Qt::KeyboardModifiers m) {
    uint32_t f = 0;
    if (m & Qt::ShiftModifier) f |= NSEventModifierShift;
    if (m & Qt::ControlModifier) f |= NSEventModifierControl;
    if (m & Qt::AltModifier) f |= NSEventModifierOption;
    if (m & Qt::MetaModifier) f |= NSEventModifierCommand;
    return f;
}
// The modifier bit of a modifier key; 0 for any other key.
uint32_t modifierOfKey(int key) {
    switch (key) {
    case Qt::Key_Shift:
        return NSEventModifierShift;
    case Qt::Key_Control:
        return NSEventModifierControl;
    case Qt::Key_Alt:
    case Qt::Key_AltGr:
        return NSEventModifierOption;
    case Qt::Key_Meta:
    case Qt::Key_Super_L:
    case Qt::Key_Super_R:
        return NSEventModifierCommand;
    default:
        return 0;
    }
}
} // namespace

void QELCSessionWindow::sendFlags(uint32_t flags) {
    PlatformEvent fe;
    fe.type = NSEventTypeFlagsChanged;
    fe.modifierFlags = flags;
    for (const auto& m : winlayer::translateKeyEvent(fe, m_keyFlags).messages)
        send(m.msg, m.wParam, m.lParam);
}

bool QELCSessionWindow::handleKey(QKeyEvent* ke) {
    const bool down = ke->type() == QEvent::KeyPress;
    // Qt reports a modifier key's own press with its modifier not yet set and its release with
    // it still set; the state after the event is what the server must hold.
    uint32_t flags = flagsFromQt(ke->modifiers());
    const uint32_t own = modifierOfKey(ke->key());
    if (own) flags = down ? (flags | own) : (flags & ~own);
    if (flags != m_keyFlags) sendFlags(flags);
    if (own) return true;
    PlatformEvent ev;
    ev.type = down ? NSEventTypeKeyDown : NSEventTypeKeyUp;
    ev.modifierFlags = flags;
    ev.keyCode = winlayer::platformKeyCodeFromQt(ke);
    ev.isARepeat = ke->isAutoRepeat();
    uint32_t scratch = m_keyFlags;
    const auto t = winlayer::translateKeyEvent(ev, scratch);
    if (t.outcome != winlayer::Translation::Send) return true;
    if (down)
        m_keysDown.insert(ev.keyCode);
    else if (!m_keysDown.erase(ev.keyCode))
        return true; // never pressed here, or already released on deactivation
    for (const auto& m : t.messages)
        send(m.msg, m.wParam, m.lParam);
    return true;
}

void QELCSessionWindow::releaseHeldInput() {
    for (uint32_t code : m_keysDown) {
        PlatformEvent ev;
        ev.type = NSEventTypeKeyUp;
        ev.keyCode = code;
        ev.modifierFlags = m_keyFlags;
        uint32_t scratch = m_keyFlags;
        for (const auto& m : winlayer::translateKeyEvent(ev, scratch).messages)
            send(m.msg, m.wParam, m.lParam);
    }
    m_keysDown.clear();
    if (m_keyFlags) sendFlags(0);
}

bool QELCSessionWindow::eventFilter(QObject* watched, QEvent* e) {
    if (watched != remoteDesktop()) return QWidget::eventFilter(watched, e);
    const auto type = e->type();
    // Every key goes to the server: no local shortcut takes it first.
    if (type == QEvent::ShortcutOverride) {
        e->accept();
        return true;
    }
    if (type == QEvent::KeyPress || type == QEvent::KeyRelease) return handleKey(static_cast<QKeyEvent*>(e));
    if (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonRelease && type != QEvent::MouseMove)
        return false;
    auto* me = static_cast<QMouseEvent*>(e);
    const QPointF windowPoint = remoteDesktop()->mapTo(this, me->position());
    const uint32_t lParam = qelsession::packPointLParam(locationForPoint(windowPoint));
    uintptr_t keys = 0;
    const Qt::MouseButtons b = me->buttons();
    if (b & Qt::LeftButton) keys |= MK_LBUTTON;
    if (b & Qt::RightButton) keys |= MK_RBUTTON;
    if (b & Qt::MiddleButton) keys |= MK_MBUTTON;
    if (me->modifiers() & Qt::ShiftModifier) keys |= MK_SHIFT;
    if (me->modifiers() & Qt::ControlModifier) keys |= MK_CONTROL;
    uint32_t msg = WM_MOUSEMOVE;
    const bool down = type == QEvent::MouseButtonPress;
    if (type != QEvent::MouseMove) {
        switch (me->button()) {
        case Qt::LeftButton:
            msg = down ? WM_LBUTTONDOWN : WM_LBUTTONUP;
            break;
        case Qt::RightButton:
            msg = down ? WM_RBUTTONDOWN : WM_RBUTTONUP;
            break;
        case Qt::MiddleButton:
            msg = down ? WM_MBUTTONDOWN : WM_MBUTTONUP;
            break;
        default:
            return false;
        }
    }
    if (type == QEvent::MouseButtonPress)
        m_buttonsDown |= me->button();
    else if (type == QEvent::MouseButtonRelease)
        m_buttonsDown &= ~me->button();
    send(msg, keys, static_cast<intptr_t>(lParam));
    return true;
}

void QELCSessionWindow::changeEvent(QEvent* e) {
    QWidget::changeEvent(e);
    // A button or key pressed here and released in another window would stay down on the server.
    if (e->type() != QEvent::ActivationChange || isActiveWindow()) return;
    releaseHeldInput();
    if (!m_buttonsDown) return;
    const struct {
        Qt::MouseButton button;
        uint32_t up;
    } releases[] = {
        {Qt::LeftButton, WM_LBUTTONUP}, {Qt::RightButton, WM_RBUTTONUP}, {Qt::MiddleButton, WM_MBUTTONUP}};
    const QPoint local = remoteDesktop()->mapFromGlobal(QCursor::pos());
    const uint32_t lParam =
        qelsession::packPointLParam(locationForPoint(remoteDesktop()->mapTo(this, QPointF(local))));
    for (const auto& r : releases)
        if (m_buttonsDown & r.button) send(r.up, 0, static_cast<intptr_t>(lParam));
    m_buttonsDown = {};
}

void QELCSessionWindow::sendScroll(QELCSessionScroller* s, uint32_t code) {
    uint32_t msg = 0;
    float position = 0;
    const qelp::Rect visible = documentVisibleRect();
    if (s == m_contentView->verticalScroller()) {
        msg = WM_VSCROLL;
        position = visible.y;
    } else if (s == m_contentView->horizontalScroller()) {
        msg = WM_HSCROLL;
        position = visible.x;
    }
    const auto pos = static_cast<uint32_t>(static_cast<int32_t>(position));
    send(msg, ((pos & 0xFFFFu) << 16) | code, 0);
}

void QELCSessionWindow::scrollerDidChangeKnobPosition(QELCSessionScroller* s, float) {
    sendScroll(s, SB_THUMBTRACK);
}

void QELCSessionWindow::scrollerDidTrackKnob(QELCSessionScroller* s) {
    sendScroll(s, SB_THUMBPOSITION);
}

void QELCSessionWindow::sessionViewDidSetScroller(QELCSessionView*, QELCSessionScroller* s) {
    if (s && !s->delegate()) s->setDelegate(this);
}

void QELCSessionWindow::enterFullScreen() {
    if (m_fullScreen) return;
    m_frameBackup = geometry();
    m_fullScreen = true;
    showFullScreen();
}

void QELCSessionWindow::exitFullScreen() {
    if (!m_fullScreen) return;
    m_fullScreen = false;
    showNormal();
    setGeometry(m_frameBackup);
}
