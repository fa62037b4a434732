#pragma once

// Types and records of the Win32-style window API. Handles, wParam, lParam, results and window
// words are pointer-sized, with Win64's choices; records that hold no pointer keep their sizes.

#include <cstdint>

// RECT and POINT are the utility library's.
#include "sys/util/qel_geometry.h"

struct HWND__;
struct HCURSOR__;
struct HMONITOR__;

// A window handle: the address of a window object; 0 means none. The layer never dereferences a
// handle that is not a live window of its own.
typedef HWND__* HWND;
typedef HCURSOR__* HCURSOR;
typedef HMONITOR__* HMONITOR;
typedef void* HINSTANCE;
typedef void* HICON;
typedef void* HBRUSH;

typedef int BOOL;
typedef uint32_t UINT;
typedef uintptr_t WPARAM;
typedef intptr_t LPARAM;
typedef intptr_t LRESULT;
typedef intptr_t LONG_PTR;
typedef uintptr_t UINT_PTR;

typedef LRESULT (*WNDPROC)(HWND hwnd, UINT uMsg, WPARAM wParam, LPARAM lParam);
// A timer procedure: window, message (WM_TIMER), timer id, tick count. Its result is ignored.
typedef void (*TIMERPROC)(HWND hwnd, UINT uMsg, UINT_PTR idEvent, uint32_t dwTime);

struct WNDCLASS {
    UINT style;
    WNDPROC lpfnWndProc;
    int32_t cbClsExtra;
    int32_t cbWndExtra;
    HINSTANCE hInstance;
    HICON hIcon;
    HCURSOR hCursor;
    HBRUSH hbrBackground;
    const char* lpszMenuName;
    const char* lpszClassName;
};

struct WNDCLASSEX {
    UINT cbSize;
    UINT style;
    WNDPROC lpfnWndProc;
    int32_t cbClsExtra;
    int32_t cbWndExtra;
    HINSTANCE hInstance;
    HICON hIcon;
    HCURSOR hCursor;
    HBRUSH hbrBackground;
    const char* lpszMenuName;
    const char* lpszClassName;
    HICON hIconSm;
};

// lParam of WM_WINDOWPOSCHANGING. x and y are the frame's lower-left corner in screen coordinates.
struct WINDOWPOS {
    HWND hwnd;
    HWND hwndInsertAfter;
    int32_t x, y, cx, cy;
    UINT flags;
};

struct SCROLLINFO {
    UINT cbSize;
    UINT fMask;
    int32_t nMin;
    int32_t nMax;
    UINT nPage;
    int32_t nPos;
    int32_t nTrackPos;
};
static_assert(sizeof(SCROLLINFO) == 28);

struct MONITORINFO {
    uint32_t cbSize;
    RECT rcMonitor;
    RECT rcWork;
    uint32_t dwFlags;
};
static_assert(sizeof(MONITORINFO) == 40);

struct MONITORINFOEX : MONITORINFO {
    char szDevice[32];
};
static_assert(sizeof(MONITORINFOEX) == 72);
