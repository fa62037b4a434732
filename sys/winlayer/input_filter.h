#pragma once

#include <QObject>

#include <cstdint>

#include "sys/winlayer/input.h"

class NSWindow;

namespace winlayer {

// Turns the Qt input of a window (its top-level widget and its content view) into platform
// events for the window's handlers. The window owns it.
class WindowEventFilter : public QObject {
public:
    explicit WindowEventFilter(NSWindow* owner) : m_owner(owner) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    friend struct InputOfWindow;
    NSWindow* m_owner;
    // The buttons that this window's handlers were told are down, and the last mouse event they
    // got, from which releases are made when the window loses the keyboard and mouse.
    uint32_t m_buttonsDown = 0;
    PlatformEvent m_lastMouse;
};

} // namespace winlayer
