#pragma once

// Platform rectangles and points in screen coordinates (origin at the lower left of the primary
// screen, y upward), their integer forms, and the millisecond clocks.

#include <cstdint>

#include "sys/winlayer/win_types.h"

struct NSPoint {
    float x = 0, y = 0;
};

struct NSSize {
    float width = 0, height = 0;
};

struct NSRect {
    float x = 0, y = 0, width = 0, height = 0;

    bool operator==(const NSRect& o) const {
        return x == o.x && y == o.y && width == o.width && height == o.height;
    }
    bool operator!=(const NSRect& o) const { return !(*this == o); }
};

// An empty rectangle has a width or height of zero or less.
bool NSIsEmptyRect(const NSRect& r);
// Containment includes the left and lower edges only.
bool NSPointInRect(const NSPoint& p, const NSRect& r);
// The common part; the zero rectangle when the two do not overlap.
NSRect NSIntersectionRect(const NSRect& a, const NSRect& b);
// "{{x, y}, {w, h}}"
const char* NSStringFromRect(const NSRect& r, char (&buf)[96]);

// The conversions give zero values for a null pointer.
RECT RECTFromNSRect(const NSRect* r);
NSRect NSRectFromRECT(const RECT* r);
POINT POINTFromNSPoint(const NSPoint* p);
NSPoint NSPointFromPOINT(const POINT* p);

double GetUptimeMilliseconds();
uint32_t GetTickCount();
uint64_t GetTickCount64();
uint32_t GetDoubleClickTime();
// The calling thread's platform thread object.
void* GetCurrentThread();
// Blocks the calling thread for the given number of milliseconds.
void Sleep(uint32_t milliseconds);

namespace winlayer {
// The tick count of an uptime: its low 32 bits in whole milliseconds.
uint32_t TickCountFromUptime(double milliseconds);
} // namespace winlayer
