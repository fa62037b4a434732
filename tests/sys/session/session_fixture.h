#pragma once

// Session windows made as the window object makes them: through CreateWindowEx with the class
// name "QELCSessionWindow" and a window procedure that records every message.

#include <QImage>

#include <memory>
#include <vector>

#include "sys/session/session_window.h"
#include "sys/winlayer/win_api.h"
#include "tests/sys/winlayer/qt_app.h"
#include "tests/sys/winlayer/recorder.h"

namespace session_test {

// Quadrants in distinct colours, so that an upside-down or mirrored image shows at once: red top
// left, green top right, blue bottom left, white bottom right.
inline QImage quadrants(int w, int h) {
    QImage img(w, h, QImage::Format_ARGB32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const bool right = x >= w / 2, bottom = y >= h / 2;
            img.setPixel(x, y,
                         !bottom ? (right ? qRgb(0, 255, 0) : qRgb(255, 0, 0))
                                 : (right ? qRgb(255, 255, 255) : qRgb(0, 0, 255)));
        }
    return img;
}

inline void registerSessionClass() {
    static const bool once = [] {
        QELCSessionWindowRegisterClass();
        WNDCLASSEX wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = winlayer_test::recordingProc();
        wc.lpszClassName = QELCSessionWindow::kClassName;
        return RegisterClassEx(&wc) != 0;
    }();
    (void)once;
}

// A shown session window with the frame (desktop coordinates, y upward).
inline std::shared_ptr<QELCSessionWindow> createSessionWindow(int x, int y, int w, int h, bool show = true) {
    registerSessionClass();
    HWND hwnd = CreateWindowEx(0, QELCSessionWindow::kClassName, "session", 0, x, y, w, h, nullptr, nullptr,
                               nullptr, nullptr);
    auto win = std::dynamic_pointer_cast<QELCSessionWindow>(NSWindow::fromHandle(hwnd));
    if (win && show) win->qelp::Window::orderFront();
    return win;
}

inline std::vector<winlayer_test::Received> messagesOf(const std::shared_ptr<QELCSessionWindow>& w,
                                                       UINT msg) {
    return winlayer_test::Recorder::instance().of(w->handle(), msg);
}

} // namespace session_test
