#pragma once

// Screens in the platform's coordinates and the Win32-style monitor and metric functions.

#include <memory>
#include <string>
#include <vector>

#include "sys/winlayer/geometry.h"
#include "sys/winlayer/win_types.h"

namespace qelp {
class Screen;
}

// One screen of the platform. Screen objects live for the process, so a monitor handle never
// dangles; one that names a screen that was unplugged is no longer valid (isValidScreen).
class NSScreen {
public:
    // The current screens, the primary first; empty without a GUI application.
    static std::vector<NSScreen*> screens();
    static NSScreen* mainScreen();
    static NSScreen* screenWithDisplayID(uint32_t displayID);
    static bool isValidScreen(const NSScreen* screen);
    static bool isValidDisplayID(uint32_t displayID);
    static NSScreen* screenFromPoint(NSPoint point);
    static NSScreen* screenFromRect(NSRect rect);
    // The screen object of a platform screen (null for null).
    static NSScreen* fromScreen(const std::shared_ptr<qelp::Screen>& screen);

    NSRect frame() const;
    NSRect visibleFrame() const;
    uint32_t displayID() const { return m_displayID; }
    // No port or display information dictionary on this platform.
    uint32_t displayPort() const { return 0; }
    // The display's model name, else its name; empty when it has neither.
    std::string displayProductName() const;
    bool isMainDisplay() const;
    bool isSameDisplay(const NSScreen* other) const;
    const std::shared_ptr<qelp::Screen>& screen() const { return m_screen; }

private:
    explicit NSScreen(std::shared_ptr<qelp::Screen> screen);
    std::shared_ptr<qelp::Screen> m_screen;
    uint32_t m_displayID;
};

int32_t GetSystemMetrics(int32_t index);
BOOL GetMonitorInfo(HMONITOR monitor, MONITORINFO* info);
HMONITOR MonitorFromPoint(POINT point, uint32_t flags);
HMONITOR MonitorFromRect(const RECT* rect, uint32_t flags);
HMONITOR MonitorFromWindow(HWND hwnd, uint32_t flags);

enum : uint32_t { MONITOR_DEFAULTTONULL = 0, MONITOR_DEFAULTTOPRIMARY = 1, MONITOR_DEFAULTTONEAREST = 2 };
enum : int32_t {
    SM_CXVSCROLL = 2,
    SM_CYCAPTION = 4,
    SM_CXBORDER = 5,
    SM_CYBORDER = 6,
    SM_CXHSCROLL = 21,
    SM_CXFRAME = 32,
    SM_CYFRAME = 33,
    SM_CMONITORS = 80,
};
