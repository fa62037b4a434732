#include "sys/monitor/monitor_display.h"

#include <QGuiApplication>
#include <QScreen>

double QELSysMonMainDisplayRefreshRate() {
    if (!QGuiApplication::instance()) return -1;
    const QScreen* screen = QGuiApplication::primaryScreen();
    return screen ? screen->refreshRate() : -1;
}
