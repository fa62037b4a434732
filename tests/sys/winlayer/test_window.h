#pragma once

// A window class of the kind a subclass of the layer's window builds: set up with its content
// view and controller, registered under a class name, with optional content rectangles.

#include <optional>

#include "sys/winlayer/ns_win_window.h"

namespace winlayer_test {

class TestWindow : public NSWinWindow {
public:
    TestWindow(WNDPROC proc, const NSRect& content) : NSWinWindow(proc, content) {}
    std::optional<NSRect> validContentRect() const override { return m_valid; }
    std::optional<NSRect> clipViewBounds() const override { return m_clip; }
    std::optional<NSRect> m_valid, m_clip;
};

constexpr const char* kTestClass = "TestSessionWindow";

// Registers the window class under kTestClass with the procedure (once per process).
inline void registerTestClass(WNDPROC proc) {
    RegisterWindowClassFactory(kTestClass, [](WNDPROC p, const NSRect& content) {
        auto w = NSWindow::make<TestWindow>(p, content);
        w->initializeContent();
        return std::static_pointer_cast<NSWinWindow>(w);
    });
    WNDCLASSEX wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = proc;
    wc.lpszClassName = kTestClass;
    RegisterClassEx(&wc);
}

} // namespace winlayer_test
