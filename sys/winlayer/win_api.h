#pragma once

// The Win32-style C interface of the window layer. Every function may be called from any thread;
// what touches the platform runs on the main thread. Results are 1 or 0, a handle or 0.

#include "sys/winlayer/geometry.h"
#include "sys/winlayer/screens.h"
#include "sys/winlayer/win_messages.h"
#include "sys/winlayer/win_types.h"

// Window classes.
BOOL RegisterClass(const WNDCLASS* wc);
BOOL RegisterClassEx(const WNDCLASSEX* wc);
BOOL UnregisterClass(const char* className, HINSTANCE instance);
BOOL GetClassInfoEx(HINSTANCE instance, const char* className, WNDCLASSEX* out);
BOOL GetClassInfo(HINSTANCE instance, const char* className, WNDCLASS* out);

// Windows.
HWND CreateWindowEx(uint32_t exStyle, const char* className, const char* windowName, uint32_t style,
                    int32_t x, int32_t y, int32_t width, int32_t height, HWND parent, void* menu,
                    HINSTANCE instance, void* param);
HWND CreateWindow(const char* className, const char* windowName, uint32_t style, int32_t x, int32_t y,
                  int32_t width, int32_t height, HWND parent, void* menu, HINSTANCE instance, void* param);
BOOL DestroyWindow(HWND hwnd);
BOOL RegisterForeignWindow(HWND hwnd);
void UnregisterForeignWindow(HWND hwnd);
BOOL IsWindow(HWND hwnd);
LONG_PTR SetWindowLongPtr(HWND hwnd, int32_t index, LONG_PTR value);
LONG_PTR GetWindowLongPtr(HWND hwnd, int32_t index);
BOOL _ShowWindow(HWND hwnd, uint32_t command);
BOOL IsWindowVisible(HWND hwnd);
BOOL IsIconic(HWND hwnd);
BOOL IsWindowEnabled(HWND hwnd);
BOOL EnableWindow(HWND hwnd, BOOL enable);
BOOL SetWindowPos(HWND hwnd, HWND insertAfter, int32_t x, int32_t y, int32_t cx, int32_t cy, uint32_t flags);
BOOL SetWindowText(HWND hwnd, const char* text);
HWND GetParentWindow(HWND hwnd);
HWND GetWindow(HWND hwnd, uint32_t command);

enum : uint32_t { SW_HIDE = 0, SW_SHOWNORMAL = 1, SW_SHOWMAXIMIZED = 3, SW_SHOW = 5, SW_RESTORE = 9 };

// The frame's own states of a window, changed on the main thread without waiting: miniaturise
// unless miniaturised; full screen unless full screen; out of full screen, else out of the
// miniaturised state.
enum class FrameAction { Miniaturize, EnterFullScreen, Restore };
void QueueFrameAction(HWND hwnd, FrameAction action);

// The window's item in the program's Window menu (any thread; the item goes with the window).
BOOL AddWindowsItem(HWND hwnd, const char* title);
void RemoveWindowsItem(HWND hwnd);

// Messages, painting, focus, cursor and key state.
LRESULT SendMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
BOOL PostMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
LRESULT DefWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
BOOL InvalidateRect(HWND hwnd, const RECT* rect, BOOL erase);
BOOL UpdateWindow(HWND hwnd);
HWND GetActiveWindow();
HWND GetFocus();
HWND SetActiveWindow(HWND hwnd);
HWND SetFocus(HWND hwnd);
HCURSOR GetCursor();
HCURSOR SetCursor(HCURSOR cursor);
BOOL GetCursorPos(POINT* point);
int16_t GetKeyState(uint32_t virtualKey);
BOOL GetWindowRect(HWND hwnd, RECT* rect);
BOOL GetClientRect(HWND hwnd, RECT* rect);
int32_t MapWindowPoints(HWND from, HWND to, POINT* points, uint32_t count);
BOOL ClientToScreen(HWND hwnd, POINT* point);

// Timers and scroll information.
UINT_PTR SetTimer(HWND hwnd, UINT_PTR idEvent, uint32_t elapse, TIMERPROC proc);
BOOL KillTimer(HWND hwnd, UINT_PTR idEvent);
BOOL GetScrollInfo(HWND hwnd, int32_t bar, SCROLLINFO* info);

enum : uint32_t { SIF_RANGE = 0x1, SIF_PAGE = 0x2, SIF_POS = 0x4, SIF_TRACKPOS = 0x10 };
enum : int32_t { SB_HORZ = 0, SB_VERT = 1, SB_CTL = 2, SB_BOTH = 3 };
