#pragma once

#include <QObject>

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
    NSWindow* m_owner;
};

} // namespace winlayer
