#pragma once

// Platform rectangles and points in screen coordinates (origin at the lower left of the primary
// screen, y upward), their integer forms, and the millisecond clocks.

#include <cstdint>
#include <string>

#include "platform/base/geometry.h"

#include "sys/winlayer/win_types.h"

// The platform's rectangles, points and sizes, single precision.
using NSPoint = qelp::Point;
using NSSize = qelp::Size;
using NSRect = qelp::Rect;

// An empty rectangle has a width or height of zero or less.
inline bool NSIsEmptyRect(const NSRect& r) {
    return qelp::isEmptyRect(r);
}
// Containment includes the left and lower edges only.
inline bool NSPointInRect(const NSPoint& p, const NSRect& r) {
    return qelp::pointInRect(p, r);
}
// The common part; the zero rectangle when the two do not overlap.
inline NSRect NSIntersectionRect(const NSRect& a, const NSRect& b) {
    return qelp::intersectionRect(a, b);
}
// "{{x, y}, {w, h}}"
inline std::string NSStringFromRect(const NSRect& r) {
    return qelp::stringFromRect(r);
}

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
