/*
 * Builds the session window's widget tree, turns widget, scroller, key and menu events into window
 * messages, and keeps the frame in step with the remote image. A new picture goes through
 * applyImage, after which m_autoresizesContent decides: with scaling on the frame is bent to the
 * image's aspect, with scaling off the document takes the image's size and scrolls. A user's
 * resize is told from the program's own by which of the platform window and the widget reports it
 * first, and is corrected afterwards. The content tree has to be loaded before initializeContent,
 * which watches just the widgets it finds.
 */
#include "sys/session/session_window.h"

#include <QAction>
#include <QEvent>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QResizeEvent>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <QWindow>

#include "platform/base/notification_center.h"
#include "platform/gui/screen.h"
#include "sys/session/session_geometry.h"
#include "sys/session/session_window_controller.h"
#include "sys/winlayer/screens.h"
#include "sys/winlayer/threads.h"
#include "sys/winlayer/win_api.h"
#include "sys/winlayer/win_messages.h"

namespace {

constexpr const char* kPasteboardChanged = "QELCLN_GeneralPasteboardChanged";
const QColor kBackground(64, 64, 64);

// An overlay is transparent to the mouse, so the picture beneath still gets moves and clicks that
// fall on it. It starts hidden until a toggle shows it.
QLabel* makeOverlay(QWidget* parent) {
    auto* l = new QLabel(parent);
    l->setAttribute(Qt::WA_TransparentForMouseEvents);
    l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    l->setStyleSheet("QLabel { background: rgba(255, 255, 224, 220); color: black; padding: 2px; }");
    l->hide();
    return l;
}

// The field sized to its text, then kept at least at the minimum size.
void sizeOverlay(QLabel* field, int minWidth, int minHeight) {
    // A text measuring 180 x 40 with minimums of 150 x 100 gives a field of 180 x 100: each
    // dimension is widened on its own. Raising it keeps it above the scroll view, its sibling.
    field->adjustSize();
    const QSize s = field->size().expandedTo(QSize(minWidth, minHeight));
    if (s != field->size()) field->resize(s);
    field->raise();
}

} // namespace

// The content's resize and the window's loss of the keyboard, seen on the widgets.
class QELCSessionWindow::ContentObserver : public QObject {
public:
    explicit ContentObserver(QELCSessionWindow* owner) : m_owner(owner) {}

protected:
    // Returns false on each path: the filter just observes, and the watched object still handles
    // the event itself.
    bool eventFilter(QObject* watched, QEvent* e) override {
        // A filter runs before its target, so a desktop resize is seen here while the widget still
        // has its old size. desktopReportedSize and widgetResized depend on that order.
        if (watched == m_owner->m_platformWindow) {
            if (e->type() == QEvent::Resize)
                m_owner->desktopReportedSize(static_cast<QResizeEvent*>(e)->size());
            return false;
        }
        if (watched == m_owner->widget()) {
            switch (e->type()) {
            case QEvent::Resize:
                m_owner->widgetResized(static_cast<QResizeEvent*>(e)->size());
                break;
            case QEvent::Show:
                // The native window may not exist when the observer is installed; by the time the
                // widget is shown it does, so watching is tried again here.
                m_owner->watchPlatformWindow();
                break;
            case QEvent::WindowActivate:
                if (auto* c = dynamic_cast<QELCSessionWindowController*>(m_owner->delegate()))
                    c->windowDidBecomeMain(m_owner);
                break;
            case QEvent::WindowDeactivate:
                m_owner->releaseHeldKeys();
                break;
            default:
                break;
            }
            return false;
        }
        // The content view's or the clip view's frame changed, or the clip view's bounds: the
        // document moving inside it is a scroll or a re-centring.
        const bool document = watched == m_owner->m_remoteDesktop;
        // A resize of the document alone passes silently, as does a move of the content or clip
        // view.
        if ((e->type() == QEvent::Resize && !document) || (e->type() == QEvent::Move && document))
            m_owner->onContentDidResized();
        return false;
    }

private:
    QELCSessionWindow* m_owner;
};

// ---- creation

QELCSessionWindow::QELCSessionWindow(WNDPROC proc, const NSRect& contentRect)
    : NSWinWindow(proc, contentRect) {}

// Creation is split in two because initializeContent takes weak_from_this, which stays empty until
// a shared pointer owns the object; the constructor could not do it. The controller is set after
// the content view and before the general setup.
std::shared_ptr<QELCSessionWindow> QELCSessionWindow::windowWithWndProc(WNDPROC proc,
                                                                        const NSRect& contentRect) {
    return winlayer::onMain([&] {
        auto w = NSWindow::make<QELCSessionWindow>(proc, contentRect);
        w->loadContentViewFromNib();
        w->initializeController();
        w->initializeContent();
        return w;
    });
}

// This variant makes no session view, document view or overlays and no controller of its own,
// which is why so many methods below test those pointers first.
std::shared_ptr<QELCSessionWindow> QELCSessionWindow::windowWithWndProc(WNDPROC proc) {
    return winlayer::onMain([&] {
        auto w = NSWindow::make<QELCSessionWindow>(proc, NSRect{0, 0, 600, 400});
        w->initializeContent();
        return w;
    });
}

// The observer and the animation go first, since both can call back into this window; the
// animation's step handler holds a plain `this`. Stopping an animation early does not emit
// finished, so its completion is not run from here.
QELCSessionWindow::~QELCSessionWindow() {
    qelp::NotificationCenter::defaultCenter().removeObserver(this, kPasteboardChanged);
    if (m_animation) m_animation->stop();
    if (m_observer) {
        // The filter is taken off each object it was put on in initializeContent and
        // watchPlatformWindow, while the observer still exists.
        widget()->removeEventFilter(m_observer.get());
        if (m_platformWindow) m_platformWindow->removeEventFilter(m_observer.get());
        if (contentView()) contentView()->widget()->removeEventFilter(m_observer.get());
        if (m_sessionView) m_sessionView->clipView()->removeEventFilter(m_observer.get());
        if (m_remoteDesktop) m_remoteDesktop->removeEventFilter(m_observer.get());
    }
    delete m_debugTextField.data();
    delete m_updRateTextField.data();
}

void QELCSessionWindowRegisterClass() {
    // Windows created by class name take the two-argument path, so they get the full content tree
    // and a controller.
    RegisterWindowClassFactory(QELCSessionWindow::kClassName, [](WNDPROC proc, const NSRect& content) {
        return std::static_pointer_cast<NSWinWindow>(QELCSessionWindow::windowWithWndProc(proc, content));
    });
}

// Builds the content in code: a host view, the scroll view filling it through a layout, and two
// overlays that are children of the host outside the layout and so float over the scroll view.
void QELCSessionWindow::loadContentViewFromNib() {
    const NSRect content = contentRect();
    auto* host = new NSWinView(NSRect{0, 0, content.width, content.height});
    QWidget* hw = host->widget();
    m_sessionView = new QELCSessionView(hw);
    auto* layout = new QVBoxLayout(hw);
    // With no margins the scroll view covers the whole host; stretchDesktop depends on this when
    // it takes the content view's frame for the viewport's size.
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_sessionView);
    // The scroll area's own minimum hint would otherwise bend small scaled frames.
    m_sessionView->setMinimumSize(1, 1);
    // The grey shows around an image that does not fill the viewport. eraseImage later reads the
    // same palette, so an erased picture blends with this background.
    QPalette pal = m_sessionView->palette();
    pal.setColor(QPalette::Window, kBackground);
    for (QWidget* w :
         {static_cast<QWidget*>(m_sessionView), static_cast<QWidget*>(m_sessionView->clipView())}) {
        w->setPalette(pal);
        w->setAutoFillBackground(true);
    }
    m_remoteDesktop = m_sessionView->documentView();
    // Keys go to the content view, whose input the window layer takes; the scroll area would take
    // the arrow keys itself. Moves reach the content view only through widgets that track them.
    for (QWidget* w : std::initializer_list<QWidget*>{m_sessionView, m_sessionView->clipView(),
                                                      m_remoteDesktop, m_sessionView->verticalScrollBar(),
                                                      m_sessionView->horizontalScrollBar()})
        w->setFocusPolicy(Qt::NoFocus);
    // Qt sends moves without a pressed button just to widgets with mouse tracking, and the pointer
    // is usually over one of these three.
    m_sessionView->setMouseTracking(true);
    m_sessionView->clipView()->setMouseTracking(true);
    m_remoteDesktop->setMouseTracking(true);
    m_debugTextField = makeOverlay(hw);
    m_updRateTextField = makeOverlay(hw);
    NSWindow::setContentView(host);
    // Passes both scrollers to sessionViewDidSetScroller, which makes this window their delegate;
    // from then on their movements become scroll messages.
    m_sessionView->setSessionDelegate(this);
    m_minSize = {512, 512};
}

// Does nothing when a controller is already set, so one supplied from outside is kept. The
// internal one is owned by the window and doubles as its delegate, which is where the full-screen
// code looks for it.
void QELCSessionWindow::initializeController() {
    if (windowController()) return;
    if (!m_internalController) m_internalController = std::make_unique<QELCSessionWindowController>(this);
    NSWindow::setWindowController(m_internalController.get());
    NSWindow::setDelegate(m_internalController.get());
}

void QELCSessionWindow::initializeContent() {
    NSWinWindow::initializeContent();
    m_markRemoteUpdates = m_markLocalUpdates = m_markScreenUpdates = m_testMode1 = false;
    m_autoresizesContent = false;
    m_constrainsToScreen = false;
    m_contentMinSize = {640, 480};
    // The flag was just cleared: this always runs the full switch and stretches the content.
    setAutoresizesContent(true);
    // The notification block holds a weak pointer: a strong one would keep the window alive for as
    // long as it is registered, and the destructor that unregisters it would never run.
    std::weak_ptr<NSWindow> weak = weak_from_this();
    qelp::NotificationCenter::defaultCenter().addObserver(
        this, kPasteboardChanged, nullptr, [weak](const qelp::Notification& n) {
            if (n.name != kPasteboardChanged) return;
            if (auto w = std::static_pointer_cast<QELCSessionWindow>(weak.lock())) w->onPasteboardChanged();
        });
    // A second call must not install the filters twice, so the observer's existence serves as the
    // mark that this was done.
    if (!m_observer) {
        m_observer = std::make_unique<ContentObserver>(this);
        widget()->installEventFilter(m_observer.get());
        if (contentView()) contentView()->widget()->installEventFilter(m_observer.get());
        if (m_sessionView) m_sessionView->clipView()->installEventFilter(m_observer.get());
        if (m_remoteDesktop) m_remoteDesktop->installEventFilter(m_observer.get());
        watchPlatformWindow();
    }
}

// Qt may create the platform window late or replace it. The filter follows the current handle, and
// a call with no handle or an unchanged one does nothing, so it can be repeated on each show.
void QELCSessionWindow::watchPlatformWindow() {
    QWindow* handle = widget()->windowHandle();
    if (!m_observer || !handle || handle == m_platformWindow) return;
    if (m_platformWindow) m_platformWindow->removeEventFilter(m_observer.get());
    m_platformWindow = handle;
    handle->installEventFilter(m_observer.get());
}

// ---- the image

void QELCSessionWindow::setImage(const QImage& image) {
    // Widgets belong to the main thread, so the change is carried out there; the block refers to
    // the caller's image rather than holding its own.
    winlayer::onMain([&] { applyImage(image); });
}

// Not passed through onMain, so the caller has to be on the main thread already. The size cannot
// change here, which is why neither the frame nor the alignment is recomputed. A missing document
// view gives false too, just like a size that does not match.
bool QELCSessionWindow::updateImage(const QSize& size, const std::vector<QRect>& changed,
                                    const std::function<bool(uchar*, qsizetype)>& write) {
    return m_remoteDesktop && m_remoteDesktop->updateImage(size, changed, write);
}

QSize QELCSessionWindow::imageSize() const {
    return m_remoteDesktop ? m_remoteDesktop->image().size() : QSize();
}

// Without a document view the null image has a size of 0 x 0, which setFrameScale treats as
// nothing to scale.
QImage QELCSessionWindow::image() const {
    return m_remoteDesktop ? m_remoteDesktop->image() : QImage();
}

void QELCSessionWindow::applyImage(const QImage& image) {
    if (!m_remoteDesktop) return;
    // The comparison needs the old image, so it comes before setImage. With scaling on the
    // document's size is the viewport's and must not be touched.
    if (image.size() != m_remoteDesktop->image().size() && !m_autoresizesContent)
        m_remoteDesktop->resize(image.size());
    m_remoteDesktop->setImage(image);
    if (m_autoresizesContent)
        stretchDesktop();
    else
        doNotStretchDesktop();
}

void QELCSessionWindow::setAutoresizesContent(bool on) {
    // Setting the current value is free of side effects. Without a session view just the flag is
    // stored, as there is nothing to lay out.
    if (on == m_autoresizesContent) return;
    m_autoresizesContent = on;
    if (!m_sessionView) return;
    // Scaling: the document follows the viewport's size (both dimensions sizable); otherwise it
    // keeps the image's size and scrolls.
    m_sessionView->setWidgetResizable(on);
    // While scaling, the document is exactly as large as the viewport, so bars would have nothing
    // to scroll and would take room from the picture.
    const auto policy = on ? Qt::ScrollBarAlwaysOff : Qt::ScrollBarAsNeeded;
    m_sessionView->setHorizontalScrollBarPolicy(policy);
    m_sessionView->setVerticalScrollBarPolicy(policy);
    if (on)
        stretchDesktop();
    else
        doNotStretchDesktop();
    // m_remoteDesktop needs no test: loadContentViewFromNib sets it together with m_sessionView.
    m_remoteDesktop->update();
}

// The viewport's size, without the scroll bars when they show; a window without a session view
// falls back to its content view, then to zero.
NSSize QELCSessionWindow::contentSize() const {
    if (!m_sessionView)
        return contentView() ? NSSize{contentView()->frame().width, contentView()->frame().height} : NSSize{};
    const QSize s = m_sessionView->clipView()->size();
    return {float(s.width()), float(s.height())};
}

void QELCSessionWindow::stretchDesktop() {
    if (!m_remoteDesktop) return;
    const QImage& img = m_remoteDesktop->image();
    // Stored before the early returns below, so answerUserResize knows the aspect even if the
    // content has no size yet. A null image stores 0 x 0.
    m_contentAspectRatio = {float(img.width()), float(img.height())};
    // The content view's frame: the clip view fills it while scaling (there are no bars), and it
    // has its size already before the scroll view's first layout.
    NSSize c =
        contentView() ? NSSize{contentView()->frame().width, contentView()->frame().height} : contentSize();
    // A zero content (not laid out, minimised) has no aspect to keep and would divide by zero.
    if (!(c.width > 0 && c.height > 0)) return;
    const NSSize fitted = qelsession::stretchedContentSize(c, {float(img.width()), float(img.height())});
    // Done even when the frame stays as it is: a new image of another size can move the drawn
    // rectangle inside an unchanged view.
    m_remoteDesktop->calculateImageAlignmentRect();
    // A full-screen window keeps the desktop's frame; the content view centres the image.
    if (isFullScreen() || (fitted.width == c.width && fitted.height == c.height)) return;
    NSRect f = frame();
    // The fitted size is cut to whole points before the decorations are added: 800.7 x 450.4 asks
    // for a content of 800 x 450.
    const NSRect wanted =
        frameRectForContentRect(NSRect{0, 0, float(int(fitted.width)), float(int(fitted.height))});
    // The origin, the lower left corner, stays.
    f.width = wanted.width;
    f.height = wanted.height;
    setFrame(f, true);
}

void QELCSessionWindow::doNotStretchDesktop() {
    if (!m_remoteDesktop) return;
    // The window's frame is left alone here; a larger image brings scroll bars and a smaller one
    // is centred by the clip view.
    m_remoteDesktop->resize(m_remoteDesktop->image().size());
    m_remoteDesktop->calculateImageAlignmentRect();
    // Resize increments of 1 x 1 end the aspect constraint.
    m_contentAspectRatio = {};
}

// ---- frame scale and valid frames

float QELCSessionWindow::frameScale() const {
    return m_remoteDesktop ? m_remoteDesktop->imageProportionalScale() : 1.0f;
}

// A delegate of another type runs no transitions of this kind, so the answer is then false.
bool QELCSessionWindow::inFullScreenTransition() const {
    auto* c = dynamic_cast<QELCSessionWindowController*>(delegate());
    return c && c->inTransition();
}

void QELCSessionWindow::setFrameScale(float s, bool animate, bool fit) {
    // A transition's stages animate the frame; another animation would stop them for good.
    if (isFullScreen() || inFullScreenTransition() || !m_autoresizesContent) {
        // The frame cannot be scaled in these states; the request turns into a reload message
        // instead.
        reload();
        return;
    }
    s = qelsession::clampFrameScale(s);
    winlayer::onMain([&] {
        const QSize img = image().size();
        // The scale applies to the image's pixels, not to the present frame: with s at 0.5, a 1280
        // x 720 image gives a content of 640 x 360, whatever size the window has now.
        const NSRect content{0, 0, img.width() * s, img.height() * s};
        const NSRect f = frame();
        // Taken from the old frame so the new one grows or shrinks evenly around it;
        // validRectForFrame may shift the result afterwards to suit the screen.
        const NSPoint centre{f.x + f.width * 0.5f, f.y + f.height * 0.5f};
        if (!(content.width > 0 && content.height > 0)) return; // negative scale, no image
        NSRect r = frameRectForContentRect(content);
        if (NSIsEmptyRect(r)) return;
        r = validRectForFrame(qelsession::centredOn(r, centre), fit);
        if (animate)
            animateFrame(r, QELCSessionWindowController::kTransitionDuration);
        else
            setFrame(r, true);
    });
}

// With scaling on this is an animated return to one point per image pixel. With scaling off the
// frame is wrapped around the drawn image at once, keeping its centre.
void QELCSessionWindow::resetFrameScale(QAction*) {
    if (isFullScreen() || inFullScreenTransition()) return;
    if (m_autoresizesContent) {
        setFrameScale(1.0f, true, false);
        return;
    }
    // A window without a document view yields an empty rectangle here, and the size test below
    // then leaves the frame as it is.
    const NSRect valid = validContentRect().value_or(NSRect{});
    NSRect r = frameRectForContentRect(NSRect{0, 0, valid.width, valid.height});
    if (!(valid.width > 0 && valid.height > 0) || NSIsEmptyRect(r)) return;
    const NSRect f = frame();
    r = validRectForFrame(qelsession::centredOn(r, {f.x + f.width * 0.5f, f.y + f.height * 0.5f}), false);
    setFrame(r, true);
}

std::optional<qelp::Window::PictureRendering> QELCSessionWindow::pictureRendering() const {
    if (!m_remoteDesktop) return std::nullopt;
    return PictureRendering{m_remoteDesktop->antialiasImage(), m_remoteDesktop->imageInterpolation(),
                            m_remoteDesktop->imageDownInterpolation()};
}

void QELCSessionWindow::setPictureRendering(const PictureRendering& r) {
    if (!m_remoteDesktop) return;
    m_remoteDesktop->setAntialiasImage(r.antialias);
    m_remoteDesktop->setImageInterpolation(r.interpolation);
    m_remoteDesktop->setImageDownInterpolation(r.downInterpolation);
    // Drawn again with them now, not at the next change of the picture.
    m_remoteDesktop->update();
}

// The size of a frame that just encloses the drawn image, decorations included. It is zero with
// scaling off or nothing drawn; validRectForFrame passes it on either way.
NSSize QELCSessionWindow::imageFrameSize() const {
    if (!m_autoresizesContent) return {};
    const NSRect valid = validContentRect().value_or(NSRect{});
    if (!(valid.width > 0 && valid.height > 0)) return {};
    const NSRect f = frameRectForContentRect(NSRect{0, 0, valid.width, valid.height});
    return {f.width, f.height};
}

NSRect QELCSessionWindow::validRectForFrame(const NSRect& frame, bool fit) const {
    NSScreen* screen = NSScreen::screenFromRect(frame);
    // A frame on no screen is returned unchanged: there is nothing to fit it to.
    if (!screen) return frame;
    return qelsession::validFrameRect(frame, screen->visibleFrame(), imageFrameSize(), fit);
}

NSRect QELCSessionWindow::constrainFrameRect(const NSRect& f) const {
    if (!m_constrainsToScreen) return f;
    NSScreen* screen = NSScreen::screenFromRect(f);
    if (!screen) return f;
    // The title bar stays reachable: the top edge not above the visible frame.
    const NSRect v = screen->visibleFrame();
    NSRect r = f;
    // y grows upward, so the top is maxY. With a visible top at 1000, a frame at y 700 and 400
    // high reaches 1100 and is lowered to y 600; its height is not reduced.
    if (r.maxY() > v.maxY()) r.y = v.maxY() - r.height;
    return r;
}

void QELCSessionWindow::setFrame(const NSRect& f, bool display) {
    // Animation steps and resize corrections come through here too, so the constraint holds for
    // them as well, not just for the final frame.
    NSWinWindow::setFrame(constrainFrameRect(f), display);
}

// ---- resizes by the user

namespace {
// Long enough for the desktop's late reports of the program's sizes on a busy machine.
constexpr auto kProgramSizeMemory = std::chrono::seconds(5);
// An animation records a size at each step, so the list is bounded by count as well as by age; the
// oldest entry goes first.
constexpr size_t kProgramSizesKept = 32;
} // namespace

void QELCSessionWindow::widgetResized(const QSize& size) {
    // The platform window announced this very size beforehand, so the resize is the desktop's. The
    // announcement is used up once: a later resize to the same size by the program must count as
    // the program's.
    if (m_desktopReport && *m_desktopReport == size) {
        m_desktopReport.reset();
        return;
    }
    // Not preceded by the desktop's report: the program set the size.
    m_programSizes.emplace_back(size, std::chrono::steady_clock::now());
    if (m_programSizes.size() > kProgramSizesKept) m_programSizes.pop_front();
}

void QELCSessionWindow::desktopReportedSize(const QSize& size) {
    // Still the size from before the resize, since the widget has not been given the new one. It
    // travels with the timer and tells answerUserResize which size the user started from.
    const QSize now = widget()->size();
    if (size == now) return; // the report of a size the window has already taken
    m_desktopReport = size;
    const auto now_t = std::chrono::steady_clock::now();
    // Entries are in time order, so dropping stops at the first one young enough.
    while (!m_programSizes.empty() && now_t - m_programSizes.front().second > kProgramSizeMemory)
        m_programSizes.pop_front();
    // Without this check a delayed echo of an animation step would pass for a user's drag, and the
    // answer to it would fight the animation.
    for (const auto& [programSize, when] : m_programSizes)
        if (programSize == size) return; // a late report of the program's own frame
    // Answered once the widget has taken the size and the handlers of the report have run.
    std::weak_ptr<NSWindow> weak = weak_from_this();
    QTimer::singleShot(0, widget(), [weak, now] {
        if (auto w = std::static_pointer_cast<QELCSessionWindow>(weak.lock())) w->answerUserResize(now);
    });
}

void QELCSessionWindow::answerUserResize(const QSize& previous) {
    // Full screen, its transitions and the desktop's other states size the window themselves.
    if (isFullScreen() || isZoomed() || isMiniaturized() || m_animation || inFullScreenTransition() ||
        widget()->windowState() != Qt::WindowNoState)
        return;
    const QSize now = widget()->size();
    const NSRect f = frame();
    // What the decorations add: a frame of 800 x 628 around a widget of 800 x 600 gives 0 x 28. It
    // is added back below to turn a content size into a frame.
    const NSSize deco{f.width - float(now.width()), f.height - float(now.height())};
    // With scaling off an empty aspect is passed, leaving the two minimum sizes as the limits.
    const NSSize aspect = m_autoresizesContent ? m_contentAspectRatio : NSSize{};
    const NSSize want = qelsession::userResizeContentSize({float(now.width()), float(now.height())},
                                                          {float(previous.width()), float(previous.height())},
                                                          aspect, deco, m_minSize, m_contentMinSize);
    // Compared in whole points, as the widget has no fractions. An acceptable size also clears the
    // memory of the last correction, so the same wrong size can be corrected again later.
    if (QSize(int(want.width), int(want.height)) == now) {
        m_correctedFrom = QSize();
        return;
    }
    // This size was corrected before and has come back, so the desktop insists on it. Answering
    // again would have the two resize the window in turn without end.
    if (now == m_correctedFrom) return;
    m_correctedFrom = now;
    // A frame at y 100 and 628 high has its top at 728; corrected to a height of 578 it is placed
    // at y 150, so the top remains at 728.
    NSRect r = f;
    r.width = want.width + deco.width;
    r.height = want.height + deco.height;
    // The top left corner stays, where the desktop anchors a resize.
    r.y = f.maxY() - r.height;
    setFrame(r, true);
}

void QELCSessionWindow::animateFrame(const NSRect& target, double duration,
                                     std::function<void()> completion) {
    // Two animations would set the frame in turn. Stopping the old one does not emit finished, so
    // the completion given with it is never called.
    if (m_animation) m_animation->stop();
    auto* a = new QVariantAnimation(widget());
    m_animation = a;
    const NSRect from = frame();
    a->setStartValue(QRectF(from.x, from.y, from.width, from.height));
    a->setEndValue(QRectF(target.x, target.y, target.width, target.height));
    // Seconds become whole milliseconds, 0.25 giving 250. The floor of 1 lets a duration of zero
    // still run to its end and so reach the completion.
    a->setDuration(std::max(1, int(duration * 1000)));
    QObject::connect(a, &QVariantAnimation::valueChanged, a, [this](const QVariant& v) {
        const QRectF r = v.toRectF();
        setFrame(NSRect{float(r.x()), float(r.y()), float(r.width()), float(r.height())}, true);
    });
    // The finished handler may run the caller's completion, so it locks the window for its whole
    // length instead of relying on `this`.
    std::weak_ptr<NSWindow> weak = weak_from_this();
    QObject::connect(a, &QVariantAnimation::finished, a, [weak, target, completion = std::move(completion)] {
        auto w = std::static_pointer_cast<QELCSessionWindow>(weak.lock());
        if (!w) return;
        // The last step lands exactly on the target, whatever frames the animation skipped.
        w->setFrame(target, true);
        if (completion) completion();
    });
    // Started after both connections are made, so no step is missed. The object deletes itself
    // once it stops, whether at its end or early.
    a->start(QAbstractAnimation::DeleteWhenStopped);
}

// ---- geometry accessors

NSRect QELCSessionWindow::windowRectOf(const QWidget* w, const QRectF& r) const {
    const QWidget* host = contentView() ? contentView()->widget() : nullptr;
    if (!host || !w) return {};
    const QPointF topLeft = QPointF(w->mapTo(host, QPoint(0, 0))) + r.topLeft();
    // Widget coordinates run downward, window coordinates upward. In a content view 400 high at y
    // 0, a rectangle whose top is 20 down and which is 300 high ends at 320, so its lower edge is
    // at y 80.
    const NSRect cv = contentViewFrame();
    return NSRect{float(cv.x + topLeft.x()), float(cv.y + cv.height - (topLeft.y() + r.height())),
                  float(r.width()), float(r.height())};
}

std::optional<NSRect> QELCSessionWindow::validContentRect() const {
    if (!m_remoteDesktop) return std::nullopt;
    // The part of the document the image is drawn in, not the document's whole frame, which can
    // have empty margins while scaling.
    const qelp::Rect d = m_remoteDesktop->imageDrawRect();
    return windowRectOf(m_remoteDesktop, QRectF(d.x, d.y, d.width, d.height));
}

std::optional<NSRect> QELCSessionWindow::clipViewBounds() const {
    if (!m_sessionView) return std::nullopt;
    // In the document's coordinates, unlike validContentRect, which answers in the window's.
    return documentVisibleRect();
}

NSRect QELCSessionWindow::documentVisibleRect() const {
    return m_sessionView ? m_sessionView->documentVisibleRect() : NSRect{};
}

// ---- input

void QELCSessionWindow::keyDown(const PlatformEvent& e) {
    // Command combinations skip the pressed-key record, because performKeyEquivalent sends their
    // release itself.
    if (e.modifierFlags & NSEventModifierCommand) {
        performKeyEquivalent(e);
        return;
    }
    // A release lost while the key was an equivalent belongs to an earlier press.
    m_equivalentReleases.erase(e.keyCode);
    // Remembers what the remote side believes is held, so that releaseHeldKeys can let go of it
    // when the window loses the keyboard. A set keeps repeats of one key to a single entry.
    m_keysDown.insert(e.keyCode);
    NSWinWindow::keyDown(e, true);
}

void QELCSessionWindow::keyUp(const PlatformEvent& e) {
    if (m_equivalentReleases.erase(e.keyCode)) return; // its key-up went out already
    if (!m_keysDown.erase(e.keyCode)) return;          // never pressed here, or released on deactivation
    NSWinWindow::keyUp(e, true);
}

void QELCSessionWindow::flagsChanged(const PlatformEvent& e) {
    NSWinWindow::flagsChanged(e, true);
}

bool QELCSessionWindow::performKeyEquivalent(const PlatformEvent& e) {
    if (!(e.modifierFlags & NSEventModifierCommand)) return false;
    // The release is sent from here, so the key must not be released a second time by keyUp or
    // releaseHeldKeys.
    m_keysDown.erase(e.keyCode);
    NSWinWindow::keyDown(e, true);
    PlatformEvent up = e;
    up.type = NSEventTypeKeyUp;
    up.isARepeat = false;
    // The desktop delivers the key's own release as well, which is dropped when it comes.
    m_equivalentReleases.insert(e.keyCode);
    // The strong pointer keeps the window alive until the delayed key-up has gone out. The pause
    // leaves the press standing for about 10 ms before its release.
    auto self = std::static_pointer_cast<QELCSessionWindow>(shared_from_this());
    QTimer::singleShot(10, widget(), [self, up] { self->NSWinWindow::keyUp(up, true); });
    return true;
}

void QELCSessionWindow::releaseHeldKeys() {
    // The window layer releases the modifiers and buttons right after; keys go first so that no
    // key is released as a shortcut.
    const std::set<uint32_t> held = std::move(m_keysDown);
    m_keysDown.clear();
    // A release awaited from before the deactivation may never arrive; its leftover entry would
    // swallow a later genuine key-up.
    m_equivalentReleases.clear();
    for (uint32_t code : held) {
        PlatformEvent ev;
        ev.type = NSEventTypeKeyUp;
        ev.keyCode = code;
        NSWinWindow::keyUp(ev, true);
    }
}

void QELCSessionWindow::mouseMoved(const PlatformEvent& e) {
    // The field follows the pointer even while hidden, so it appears in the right place when
    // switched on.
    placeDebugTextField(e.locationInWindow);
    NSWinWindow::mouseMoved(e);
}

NSPoint QELCSessionWindow::locationForEvent(const PlatformEvent& e) const {
    const NSPoint p = NSWinWindow::locationForEvent(e);
    // An image drawn at (100, 50) with 800 x 450 points turns a window point of (300, 400) into
    // (200, 100): 350 above the lower edge is 100 below the top. The frame scale then leads from
    // points to image pixels.
    const NSRect r = validContentRect().value_or(NSRect{});
    // Relative to the drawn image, y growing downward from its top edge, in image pixels.
    return qelsession::remotePointForViewPoint({p.x - r.x, r.height - (p.y - r.y)}, {0, 0, r.width, r.height},
                                               frameScale());
}

void QELCSessionWindow::displayIfNeeded() {
    send(WM_PAINT, 0, 0);
}

void QELCSessionWindow::toggleFullScreen() {
    auto* c = dynamic_cast<QELCSessionWindowController*>(delegate());
    // The custom transition belongs to the controller; with another delegate the base class
    // switches full screen in its own way.
    if (!c) {
        NSWinWindow::toggleFullScreen();
        return;
    }
    if (isFullScreen())
        c->startCustomAnimationToExitFullScreen(this, QELCSessionWindowController::kTransitionDuration);
    else
        c->startCustomAnimationToEnterFullScreen(this, QELCSessionWindowController::kTransitionDuration);
}

bool QELCSessionWindow::makeFirstResponder(qelp::View* responder) {
    const bool ok = NSWinWindow::makeFirstResponder(responder);
    if (ok) winlayer::onMain([&] { updateMenu(); });
    return ok;
}

namespace {
void updateItems(const QELCSessionWindow& w, const QList<QAction*>& items) {
    for (QAction* item : items) {
        // An item with a submenu is not validated itself; its entries are, however deep they are
        // nested.
        if (QMenu* sub = item->menu())
            updateItems(w, sub->actions());
        else if (!item->isSeparator())
            item->setEnabled(w.validateMenuItem(item));
    }
}
} // namespace

void QELCSessionWindow::updateMenu() {
    if (m_menu) updateItems(*this, m_menu->actions());
}

// ---- messages the window sends itself

void QELCSessionWindow::onContentDidResized() {
    // The size sent is the whole frame's, decorations included. Scrolling and re-centring arrive
    // here too, so the message can repeat an unchanged size.
    const NSRect f = frame();
    send(WM_SIZE, SIZE_RESTORED, LPARAM(PackCoordinates(f.width, f.height)));
}

void QELCSessionWindow::onPasteboardChanged() {
    send(NSW_PASTEBOARD_CHANGED, 0, 0);
}

void QELCSessionWindow::sendScroll(QELCSessionScroller* s, uint32_t code) {
    if (!m_sessionView) return;
    uint32_t msg = 0;
    float position = 0;
    // Read from the document rather than from the bar, so the position may be negative when the
    // document is smaller than the viewport and centred.
    const NSRect visible = documentVisibleRect();
    if (s == m_sessionView->verticalScroller()) {
        msg = WM_VSCROLL;
        position = visible.y;
    } else if (s == m_sessionView->horizontalScroller()) {
        msg = WM_HSCROLL;
        position = visible.x;
    }
    // The step through a signed integer matters: converting a negative float straight to unsigned
    // is undefined. A position of -20 becomes 0xFFEC in the upper word, with the scroll code in
    // the lower.
    const auto pos = static_cast<uint32_t>(static_cast<int32_t>(position));
    send(msg, ((pos & 0xFFFFu) << 16) | code, 0);
}

void QELCSessionWindow::scrollerDidChangeKnobPosition(QELCSessionScroller* s, float) {
    // Sent for each change of position, dragged or not; the end of a drag follows separately as
    // SB_THUMBPOSITION.
    sendScroll(s, SB_THUMBTRACK);
}

void QELCSessionWindow::scrollerDidTrackKnob(QELCSessionScroller* s) {
    sendScroll(s, SB_THUMBPOSITION);
}

void QELCSessionWindow::sessionViewDidSetScroller(QELCSessionView*, QELCSessionScroller* s) {
    // A scroller that already has a delegate keeps it, and this window then hears nothing from
    // that bar.
    if (s && !s->delegate()) s->setDelegate(this);
}

// ---- actions

bool QELCSessionWindow::toggledState(QAction* sender) const {
    // The state to switch to: the opposite of the item's check mark. Without a sender it is on, so
    // a call with no item can switch a feature on but not off.
    return !(sender && sender->isChecked());
}

namespace {
void showState(QAction* sender, bool on) {
    if (!sender) return;
    // Qt ignores setChecked on an action that is not checkable, so this has to come first.
    sender->setCheckable(true);
    sender->setChecked(on);
}
} // namespace

void QELCSessionWindow::reload(QAction*) {
    send(NSW_RELOAD, 0, 0);
}

void QELCSessionWindow::invalidateScreen(QAction*) {
    send(NSW_INVALIDATE_SCREEN, 0, 0);
}

void QELCSessionWindow::takeColorFrom(QAction*) {
    send(NSW_TAKE_COLOR, kQELCTakeColor, 0);
}

void QELCSessionWindow::toggleTrackMouse(QAction* sender) {
    const bool on = toggledState(sender);
    showState(sender, on);
    setDebugTextEnabled(on);
}

void QELCSessionWindow::toggleMarkRemoteUpdates(QAction* sender) {
    m_markRemoteUpdates = toggledState(sender);
    showState(sender, m_markRemoteUpdates);
    send(NSW_MARK_REMOTE_UPDATES, m_markRemoteUpdates ? 1 : 0, 0);
}

void QELCSessionWindow::toggleMarkLocalUpdates(QAction* sender) {
    m_markLocalUpdates = toggledState(sender);
    showState(sender, m_markLocalUpdates);
    send(NSW_MARK_LOCAL_UPDATES, m_markLocalUpdates ? 1 : 0, 0);
}

void QELCSessionWindow::toggleTestMode1(QAction* sender) {
    m_testMode1 = toggledState(sender);
    showState(sender, m_testMode1);
    send(NSW_TEST_MODE1, m_testMode1 ? 1 : 0, 0);
}

void QELCSessionWindow::toggleMarkScreenUpdates(QAction* sender) {
    m_markScreenUpdates = toggledState(sender);
    showState(sender, m_markScreenUpdates);
    // The document view draws these outlines itself, so the flag is set on it directly and no
    // message carries it, unlike the other marks.
    if (m_remoteDesktop) {
        m_remoteDesktop->setTrackScreenUpdates(m_markScreenUpdates);
        m_remoteDesktop->update();
    }
    if (!m_markScreenUpdates) reload();
}

void QELCSessionWindow::toggleTrackRates(QAction* sender) {
    setUpdRateTextEnabled(toggledState(sender));
    // Read back from the field instead of trusting the request: without an overlay the feature
    // stays off, and both the check mark and the message say so.
    const bool on = isUpdRateTextEnabled();
    showState(sender, on);
    send(NSW_TRACK_RATES, on ? 1 : 0, 0);
}

// Brings the check mark in line with the window's state as a side effect. An unknown tag leaves
// the item untouched, and in both cases its present enabled state is the answer.
bool QELCSessionWindow::validateMenuItem(QAction* item) const {
    if (!item) return false;
    bool known = true, on = false;
    // The tag is the item's data, or its "tag" property as the application's menus carry it.
    const int tag = item->data().isValid() ? item->data().toInt() : item->property("tag").toInt();
    switch (tag) {
    case kQELCTagTrackMouse:
        on = isDebugTextEnabled();
        break;
    case kQELCTagMarkRemoteUpdates:
        on = m_markRemoteUpdates;
        break;
    case kQELCTagMarkLocalUpdates:
        on = m_markLocalUpdates;
        break;
    case kQELCTagMarkScreenUpdates:
        on = m_markScreenUpdates;
        break;
    case kQELCTagTrackRates:
        on = isUpdRateTextEnabled();
        break;
    case kQELCTagTestMode1:
        on = m_testMode1;
        break;
    default:
        known = false;
        break;
    }
    if (known) showState(item, on);
    // The answer is the item's own validation: an item the window answers for is enabled.
    return item->isEnabled();
}

// ---- overlays and the placeholder

std::string QELCSessionWindow::debugText() const {
    return m_debugTextField ? m_debugTextField->text().toStdString() : std::string();
}

// Appends the current geometry to the text, so the figures are those of the moment of the call and
// do not follow later resizes.
void QELCSessionWindow::setDebugText(const std::string& text) {
    if (!m_debugTextField) return;
    const NSRect f = frame();
    const NSRect content = validContentRect().value_or(NSRect{});
    NSRect doc, clip, visible;
    if (m_sessionView) {
        // The document's frame is relative to the clip view and may start at negative values when
        // scrolled; the clip view's is relative to the scroll view.
        const QRect d = m_remoteDesktop->geometry(), c = m_sessionView->clipView()->geometry();
        doc = {float(d.x()), float(d.y()), float(d.width()), float(d.height())};
        clip = {float(c.x()), float(c.y()), float(c.width()), float(c.height())};
        visible = documentVisibleRect();
    }
    m_debugTextField->setText(
        QString::fromStdString(text + qelsession::debugGeometryBlock(f, content, doc, clip, visible)));
    sizeOverlay(m_debugTextField, 150, 100);
}

bool QELCSessionWindow::isDebugTextEnabled() const {
    // Asks for the field's own hidden flag, not isVisible, which would also be false while the
    // window itself is not shown.
    return m_debugTextField && !m_debugTextField->isHidden();
}

void QELCSessionWindow::setDebugTextEnabled(bool on) {
    if (!m_debugTextField) return;
    m_debugTextField->setVisible(on);
    if (on) m_debugTextField->raise();
}

std::string QELCSessionWindow::updRateText() const {
    return m_updRateTextField ? m_updRateTextField->text().toStdString() : std::string();
}

void QELCSessionWindow::setUpdRateText(const std::string& text) {
    if (!m_updRateTextField) return;
    m_updRateTextField->setText(QString::fromStdString(text));
    sizeOverlay(m_updRateTextField, 100, 20);
}

bool QELCSessionWindow::isUpdRateTextEnabled() const {
    return m_updRateTextField && !m_updRateTextField->isHidden();
}

void QELCSessionWindow::setUpdRateTextEnabled(bool on) {
    if (!m_updRateTextField) return;
    m_updRateTextField->setVisible(on);
    if (on) m_updRateTextField->raise();
}

void QELCSessionWindow::placeDebugTextField(NSPoint p) {
    if (!m_debugTextField || !contentView()) return;
    // The pointer comes in window coordinates and is made relative to the content view. The result
    // is flipped for Qt: in a view 400 high, an origin of y 250 with a field 100 high puts its top
    // at 50.
    const NSRect cv = contentViewFrame();
    const QSize fs = m_debugTextField->size();
    // In the content view's coordinates, y upward, then into the widget's.
    const NSPoint o = qelsession::debugFieldOrigin(
        {p.x - cv.x, p.y - cv.y}, {float(fs.width()), float(fs.height())}, {cv.width, cv.height});
    m_debugTextField->move(int(o.x), int(cv.height - (o.y + fs.height())));
}

void QELCSessionWindow::eraseImage() {
    // This shares the pixels with the picture on show; painting detaches it, so the view keeps the
    // old picture until applyImage hands it the new one.
    QImage img = image();
    if (img.isNull()) return;
    {
        // The inner scope ends the painter before the image is passed on, since an image must not
        // be in use by an active painter when it is shared further.
        QPainter p(&img);
        const QPalette pal = m_sessionView ? m_sessionView->palette() : widget()->palette();
        // The 2-wide pen is centred on the image's edge, so about one pixel of the border falls
        // inside and the rest is cut off.
        p.setPen(QPen(pal.color(QPalette::Dark), 2.0));
        p.setBrush(pal.color(QPalette::Window));
        p.drawRect(QRectF(0, 0, img.width(), img.height()));
    }
    // The size is unchanged, so with scaling off the document is not resized by this.
    applyImage(img);
}
