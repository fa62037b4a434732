#include "sys/session/session_window_controller.h"

#include <cmath>

#include "sys/session/session_geometry.h"
#include "sys/session/session_window.h"
#include "sys/winlayer/threads.h"
#include "sys/winlayer/win_messages.h"

QELCSessionWindow* QELCSessionWindowController::sessionWindow(NSWindow* w) {
    return dynamic_cast<QELCSessionWindow*>(w);
}

void QELCSessionWindowController::windowDidBecomeMain(NSWindow* w) {
    if (QELCSessionWindow* s = sessionWindow(w)) s->updateMenu();
}

void QELCSessionWindowController::windowDidChangeScreen(NSWindow* w) {
    NSWinWindowController::windowDidChangeScreen(w);
    if (w) w->performMessage(NSW_SCREEN_CHANGED, 0, 0);
}

NSSize QELCSessionWindowController::willUseFullScreenContentSize(NSWindow* w, NSSize proposed) {
    const NSSize base = NSWinWindowController::willUseFullScreenContentSize(w, proposed);
    QELCSessionWindow* s = sessionWindow(w);
    if (!s || !s->autoresizesContent()) return base;
    NSScreen* screen = s->nsScreen();
    if (!screen) return base;
    const NSRect sf = screen->frame();
    const NSRect c = s->validContentRect().value_or(NSRect{});
    return qelsession::fullScreenContentSize(base, {sf.width, sf.height}, {c.width, c.height}, true);
}

NSRect QELCSessionWindowController::windowWillUseStandardFrame(NSWindow* w, NSRect defaultFrame) {
    const NSRect base = NSWinWindowController::windowWillUseStandardFrame(w, defaultFrame);
    QELCSessionWindow* s = sessionWindow(w);
    return s ? s->validRectForFrame(base, true) : base;
}

void QELCSessionWindowController::startCustomAnimationToEnterFullScreen(NSWindow* w, double duration) {
    QELCSessionWindow* s = sessionWindow(w);
    if (!s || (m_inTransition && !m_leaving)) return; // on its way already
    // Asked while leaving, the transition turns round: the frame to come back to and the
    // constraint to restore stay those of the first start, not the ones in between.
    if (!m_inTransition) {
        s->setNonFullScreenFrameBackup(s->frame());
        m_savedConstraint = s->constrainsToScreen();
    }
    m_leaving = false;
    m_inTransition = true;
    s->setConstrainsToScreen(false);
    NSScreen* screen = s->nsScreen();
    if (!screen) {
        s->qelp::Window::toggleFullScreen();
        return;
    }
    const NSRect sf = screen->frame();
    const NSPoint centre{sf.x + sf.width * 0.5f, sf.y + sf.height * 0.5f};
    // Stage one centres the window at its size; stage two is the desktop's own full screen,
    // which covers the screen while the content view keeps the image's proportions inside.
    std::weak_ptr<NSWindow> weak = s->weak_from_this();
    s->animateFrame(qelsession::centredOn(s->frame(), centre), duration / 2, [weak] {
        if (auto w = weak.lock()) w->qelp::Window::toggleFullScreen();
    });
}

void QELCSessionWindowController::startCustomAnimationToExitFullScreen(NSWindow* w, double duration) {
    QELCSessionWindow* s = sessionWindow(w);
    if (!s || (m_inTransition && m_leaving)) return;
    // Asked while entering (the desktop has made the window full screen, the end has not been
    // reported), the transition turns round as above.
    if (!m_inTransition) m_savedConstraint = s->constrainsToScreen();
    s->setConstrainsToScreen(false);
    m_leaving = true;
    m_inTransition = true;
    m_exitDuration = duration;
    // The stages run once the desktop has ended full screen (windowDidExitFullScreen).
    s->qelp::Window::toggleFullScreen();
}

void QELCSessionWindowController::windowDidEnterFullScreen(NSWindow* w) {
    NSWinWindowController::windowDidEnterFullScreen(w);
    // Only the end of this controller's own transition: a full screen that the desktop started
    // has no saved constraint to restore.
    if (QELCSessionWindow* s = sessionWindow(w); s && m_inTransition && !m_leaving) {
        s->setConstrainsToScreen(m_savedConstraint);
        m_inTransition = false;
    }
}

void QELCSessionWindowController::windowDidExitFullScreen(NSWindow* w) {
    NSWinWindowController::windowDidExitFullScreen(w);
    QELCSessionWindow* s = sessionWindow(w);
    if (!s || !m_leaving) return;
    m_leaving = false;
    const NSRect backup = s->nonFullScreenFrameBackup();
    if (NSIsEmptyRect(backup)) {
        s->setConstrainsToScreen(m_savedConstraint);
        m_inTransition = false;
        return;
    }
    NSScreen* screen = s->nsScreen();
    const NSRect sf = screen ? screen->frame() : backup;
    const NSRect middle = qelsession::centredOn(backup, {sf.x + sf.width * 0.5f, sf.y + sf.height * 0.5f});
    std::weak_ptr<NSWindow> weak = s->weak_from_this();
    const bool saved = m_savedConstraint;
    const double half = m_exitDuration / 2;
    s->animateFrame(middle, half, [weak, backup, half, saved] {
        auto w = std::static_pointer_cast<QELCSessionWindow>(weak.lock());
        if (!w) return;
        std::weak_ptr<NSWindow> again = weak;
        w->animateFrame(backup, half, [again, saved] {
            auto w2 = std::static_pointer_cast<QELCSessionWindow>(again.lock());
            if (!w2) return;
            w2->setConstrainsToScreen(saved);
            if (auto* c = dynamic_cast<QELCSessionWindowController*>(w2->delegate()))
                c->m_inTransition = false;
        });
    });
}
