#include "sys/monitor/monitor_display.h"

#include <QGuiApplication>
#include <QScreen>

#include "platform/base/dispatch.h"

double QELSysMonMainDisplayRefreshRate() {
    // Screens are the GUI thread's; loaded elsewhere, the monitor takes the default rate.
    if (!QGuiApplication::instance() || !qelp::isMainThread()) return -1;
    const QScreen* screen = QGuiApplication::primaryScreen();
    return screen ? screen->refreshRate() : -1;
}
