#pragma once

// The process-wide window lists of the layer, guarded by one lock. The lock is never held while
// a window procedure runs or while waiting for another thread.

#include <memory>

#include "sys/winlayer/ns_win_window.h"

namespace winlayer {

// The hidden message window; null until the window list exists.
std::shared_ptr<NSWinWindow> messageWindow();
// Creates the window list (and the hidden message window with it) on first use; main thread.
void ensureWindowList();
void appendToWindowList(const std::shared_ptr<NSWindow>& w);
bool isInWindowList(HWND hwnd);
bool isInForeignList(HWND hwnd);

} // namespace winlayer
