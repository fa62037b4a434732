#pragma once

// What the window tests share: the application made once per process with private settings
// homes, bounded waits on the event loop, and actions run from inside the nested loops of sheets,
// boxes and panels.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <string>

#include "platform/gui/application.h"

namespace windows_test {

// Makes the application; with homes, the settings and data of the process go to a fresh
// directory, whose path is returned.
inline std::string startApplication(const char* name, bool homes) {
    std::string dir;
    if (homes) {
        char temp[] = "/tmp/qelwin-XXXXXX";
        EXPECT_NE(::mkdtemp(temp), nullptr);
        dir = temp;
        ::setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
    }
    static int argc = 1;
    static std::string program;
    program = name;
    static char* argv[] = {program.data(), nullptr};
    new qelp::Application(argc, argv);
    return dir;
}

// Runs the event loop until done or 20 s.
inline bool pumpUntil(const std::function<bool()>& done) {
    return qelp::Application::instance()->runUntil(done, 20000);
}

// Sheets, boxes and panels run nested loops in which an outer wait's predicate is not looked at:
// the action runs from a timer, which those loops run, once shown() holds. Once.
inline void whenShown(const std::function<bool()>& shown, const std::function<void()>& act) {
    auto* poll = new QTimer;
    QObject::connect(poll, &QTimer::timeout, [poll, shown, act] {
        if (shown()) {
            poll->stop();
            poll->deleteLater();
            act();
        }
    });
    poll->start(10);
}

// The first visible top-level widget of the class.
template <class T> T* visible() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* t = qobject_cast<T*>(w); t && t->isVisible()) return t;
    }
    return nullptr;
}

} // namespace windows_test
