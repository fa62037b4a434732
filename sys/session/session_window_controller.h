#pragma once

// The controller and delegate of every session window: the window layer's controller plus the
// screen-change message, the menu update when the window becomes main, the full-screen content
// size, the two-stage full-screen transitions with the backup of the normal frame, and the limit
// of the zoomed frame. A window that is no
// session window gets the layer's behaviour only.

#include "sys/winlayer/ns_win_window.h"

class QELCSessionWindow;

// Presentation options asked for full screen: hide the dock, auto-hide the menu bar, no menu bar
// transparency, full screen. The desktop here has neither; the value is answered all the same.
constexpr uint32_t kQELCFullScreenPresentationOptions = 0x2 | 0x4 | 0x200 | 0x400;

class QELCSessionWindowController : public NSWinWindowController {
public:
    // Each transition takes this long in all, half for each stage.
    static constexpr double kTransitionDuration = 0.3;

    explicit QELCSessionWindowController(NSWindow* window = nullptr) : NSWinWindowController(window) {}

    // Updates a session window's menu.
    void windowDidBecomeMain(NSWindow* w);
    void windowDidChangeScreen(NSWindow* w) override;
    void windowDidEnterFullScreen(NSWindow* w) override;
    void windowDidExitFullScreen(NSWindow* w) override;
    NSSize willUseFullScreenContentSize(NSWindow* w, NSSize proposed) override;
    uint32_t willUseFullScreenPresentationOptions(NSWindow*, uint32_t) override {
        return kQELCFullScreenPresentationOptions;
    }
    NSRect windowWillUseStandardFrame(NSWindow* w, NSRect defaultFrame) override;

    // The transitions. Entering backs the frame up, turns the screen constraint off, centres the
    // window on its screen at its size, then lets the desktop make it full screen; leaving lets
    // the desktop end full screen, centres the backed-up frame on the screen, then moves it back.
    // The constraint comes back once the last stage has ended. A start in the same direction
    // while a transition runs is dropped; one in the other direction turns the transition round.
    void startCustomAnimationToEnterFullScreen(NSWindow* w, double duration);
    void startCustomAnimationToExitFullScreen(NSWindow* w, double duration);
    // From the start of a transition until its last stage has ended.
    bool inTransition() const { return m_inTransition; }

private:
    static QELCSessionWindow* sessionWindow(NSWindow* w);
    // The constraint to restore after the transition that runs.
    bool m_savedConstraint = false;
    bool m_leaving = false;
    bool m_inTransition = false;
    double m_exitDuration = 0;
};
