#pragma once

// The window messages of the layer and their parameter values. Standard messages keep their
// Win32 numbers; the system's own lie between 0x52D and 0x554.

#include <cstdint>

enum : uint32_t {
    WM_MOVE = 0x03,
    WM_SIZE = 0x05,
    WM_ACTIVATE = 0x06,
    WM_SETFOCUS = 0x07,
    WM_KILLFOCUS = 0x08,
    WM_SETTEXT = 0x0C,
    WM_PAINT = 0x0F,
    WM_CLOSE = 0x10,
    WM_ERASEBKGND = 0x14,
    WM_SHOWWINDOW = 0x18,
    WM_WINDOWPOSCHANGING = 0x46,
    WM_CONTEXTMENU = 0x7B,
    WM_NCLBUTTONDBLCLK = 0xA3,
    WM_KEYDOWN = 0x100,
    WM_KEYUP = 0x101,
    WM_SYSKEYDOWN = 0x104,
    WM_SYSKEYUP = 0x105,
    WM_SYSCOMMAND = 0x112,
    WM_TIMER = 0x113,
    WM_HSCROLL = 0x114,
    WM_VSCROLL = 0x115,
    WM_CTLCOLORDLG = 0x136,
    WM_MOUSEMOVE = 0x200,
    WM_LBUTTONDOWN = 0x201,
    WM_LBUTTONUP = 0x202,
    WM_RBUTTONDOWN = 0x204,
    WM_RBUTTONUP = 0x205,
    WM_MBUTTONDOWN = 0x207,
    WM_MBUTTONUP = 0x208,
    WM_MBUTTONDBLCLK = 0x209,
    WM_MOUSEWHEEL = 0x20A,
    WM_MOUSEHWHEEL = 0x20E,
    WM_SIZING = 0x214,
    WM_MOVING = 0x216,
    // The mouse range, answered 0 by the default window procedure without further work.
    WM_MOUSE_RANGE_FIRST = 0x200,
    WM_MOUSE_RANGE_LAST = 0x2A3,

    NSW_WINDOW_DESTROYED = 0x52D,
    NSW_PASTEBOARD_CHANGED = 0x537,
    NSW_SCREEN_CHANGED = 0x540,
    NSW_RELOAD = 0x541,
    NSW_TAKE_COLOR = 0x542,
    NSW_INVALIDATE_SCREEN = 0x544,
    NSW_MARK_REMOTE_UPDATES = 0x545,
    NSW_MARK_LOCAL_UPDATES = 0x546,
    NSW_TRACK_RATES = 0x547,
    NSW_TEST_MODE1 = 0x554,
};

// WM_SIZE wParam.
enum : uint32_t {
    SIZE_RESTORED = 0,
    SIZE_MINIMIZED = 1,
    SIZE_MAXIMIZED = 2,
    SIZE_MAXSHOW = 3,
    SIZE_MAXHIDE = 4,
    NSW_SIZE_ENTER_FULLSCREEN = 10,
    NSW_SIZE_EXIT_FULLSCREEN = 11,
};

// WM_ACTIVATE low word.
enum : uint32_t { WA_INACTIVE = 0, WA_ACTIVE = 1 };

// WM_HSCROLL / WM_VSCROLL low word.
enum : uint32_t { SB_THUMBPOSITION = 4, SB_THUMBTRACK = 5 };

// Mouse-key flags in the low word of a mouse message's wParam.
enum : uint32_t {
    MK_LBUTTON = 0x01,
    MK_RBUTTON = 0x02,
    MK_SHIFT = 0x04,
    MK_CONTROL = 0x08,
    MK_MBUTTON = 0x10,
};

// WINDOWPOS flags.
enum : uint32_t {
    SWP_NOSIZE = 0x0001,
    SWP_NOMOVE = 0x0002,
    SWP_NOZORDER = 0x0004,
    SWP_NOREDRAW = 0x0008,
    SWP_SHOWWINDOW = 0x0040,
    SWP_HIDEWINDOW = 0x0080,
    SWP_NOOWNERZORDER = 0x0200,
};

// Insert-after values of WINDOWPOS.
#define HWND_TOP ((HWND)(intptr_t)0)
#define HWND_BOTTOM ((HWND)(intptr_t)1)
#define HWND_TOPMOST ((HWND)(intptr_t)-1)
#define HWND_NOTOPMOST ((HWND)(intptr_t)-2)

// Window-word indices.
enum : int32_t {
    GWLP_USERDATA = -21,
    GWL_EXSTYLE = -20,
    GWL_STYLE = -16,
    GWLP_ID = -12,
    GWLP_HWNDPARENT = -8,
    GWLP_HINSTANCE = -6,
    GWLP_WNDPROC = -4,
};

// Timer ids that the system uses.
enum : uint32_t { NSW_IMAGE_TIMER_ID = 0x590, NSW_SPARE_TIMER_ID = 0x548 };

// Results of the layer's own making.
enum : uint32_t {
    NSW_RESULT_NO_MESSAGE = 0x80000003,
    NSW_RESULT_EXCEPTION = 0x80000008,
};

// A pair of coordinates in one 32-bit parameter: x in the low word, y in the high word, each
// truncated toward zero and cut to its two's-complement low 16 bits.
inline uint32_t PackCoordinates(double x, double y) {
    auto low16 = [](double v) -> uint32_t {
        if (!(v == v)) return 0; // NaN
        if (v >= 2147483647.0) v = 2147483647.0;
        if (v <= -2147483648.0) v = -2147483648.0;
        return static_cast<uint32_t>(static_cast<int32_t>(v)) & 0xFFFF;
    };
    return low16(x) | (low16(y) << 16);
}
