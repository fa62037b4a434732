#pragma once

// The local window of a remote window: a window of the window layer's class "QELCSessionWindow",
// made on the main thread, whose class procedure hands the window's messages to its window object.

#include "sys/objects/cln_wnd.h"
#include "sys/winlayer/win_types.h"

constexpr const char* kQELSessionWindowClass = "QELCSessionWindow";

// Makes the window object's local window (nothing when it has one): registers the class unless
// the layer knows it, creates the window on the main thread, gives it the object as its user data
// and starts its 40 ms image timer. A desktop window's creation is announced with
// "QELCLN_ClnWndDidCreate" on the calling thread. Without a main thread nothing is made.
void QELCreateLocalWindow(QELClnWnd* window);

// The class window procedure: the object named by the window's user data when its local window is
// this one, else the default procedure.
LRESULT QELClnWndClassProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

// Called from any thread when a local window's off-screen image changed, before the window is asked
// to redraw: the rectangle whose pixels changed (remote pixels, inside the image), or null when the
// image was replaced (new size). A window class that shows its own copy of the image (the session
// window) takes the new pixels through it; null hook: nothing is called.
using QELLocalImageHook = void (*)(HWND hwnd, const RECT* changed);
void QELSetLocalImageHook(QELLocalImageHook hook);

// What a window object reads of, and asks of, a local window whose class keeps these states itself
// (the session window). Every entry is called on the main thread; an entry left null, or no hooks
// at all, stands for a window that does not scale its content, shows it at 1 and is never full
// screen.
struct QELLocalWindowHooks {
    bool (*autoresizesContent)(HWND hwnd) = nullptr;
    void (*setAutoresizesContent)(HWND hwnd, bool on) = nullptr;
    float (*frameScale)(HWND hwnd) = nullptr; // 0 when the window cannot tell
    // Takes the window out of full screen; nothing when it is not in full screen.
    void (*leaveFullScreen)(HWND hwnd) = nullptr;
};
void QELSetLocalWindowHooks(const QELLocalWindowHooks& hooks);
