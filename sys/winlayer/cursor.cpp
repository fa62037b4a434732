/*
 * Tracks the current cursor and a count of hides, and passes both on to Qt through onMain. Setting
 * a cursor records the object first and then applies it to the content view of each live window;
 * hiding and showing push and pop Qt's override cursor.
 */
#include "sys/winlayer/cursor.h"

#include <QGuiApplication>

#include <atomic>

#include "sys/winlayer/ns_window.h"
#include "sys/winlayer/threads.h"

namespace {
// Not owned: a cursor must outlive its time as the current one.
std::atomic<NSCursor*> g_current{nullptr};
int g_hides = 0; // main thread only
} // namespace

NSCursor* NSCursor::arrowCursor() {
    static NSCursor* arrow = new NSCursor(QCursor(Qt::ArrowCursor));
    return arrow;
}

NSCursor* NSCursor::currentCursor() {
    NSCursor* c = g_current.load();
    return c ? c : arrowCursor();
}

void NSCursor::set() {
    g_current.store(this);
    winlayer::onMain([this] {
        for (auto& w : NSWindow::liveWindows())
            if (QWidget* v = w->contentView()) v->setCursor(m_cursor);
    });
}

void NSCursor::hide() {
    winlayer::onMain([] {
        if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return;
        QGuiApplication::setOverrideCursor(QCursor(Qt::BlankCursor));
        ++g_hides;
    });
}

void NSCursor::unhide() {
    winlayer::onMain([] {
        // A surplus unhide stops here, so it can't pop an override that hide() didn't push.
        if (g_hides <= 0) return;
        QGuiApplication::restoreOverrideCursor();
        --g_hides;
    });
}

bool NSCursor::isHidden() {
    return winlayer::onMain([] { return g_hides > 0; });
}
