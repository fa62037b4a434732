#pragma once

#include <string>

#include "platform/base/api.h"

namespace qelp {

// Screen geometry in the system's own coordinates: the origin at the lower left of the primary
// screen, y growing upwards, in points. Single precision, as the window layer computes in it.
struct Point {
    float x = 0, y = 0;
};

struct Size {
    float width = 0, height = 0;
};

struct Rect {
    float x = 0, y = 0, width = 0, height = 0;

    float maxX() const { return x + width; }
    float maxY() const { return y + height; }
    bool operator==(const Rect& o) const {
        return x == o.x && y == o.y && width == o.width && height == o.height;
    }
    bool operator!=(const Rect& o) const { return !(*this == o); }
};

// Whether the rectangle has no area (a width or height of zero or less).
QEL_PLATFORM_API bool isEmptyRect(const Rect& r);
// Containment includes the left and lower edges only.
QEL_PLATFORM_API bool pointInRect(const Point& p, const Rect& r);
// The common part of two rectangles; the zero rectangle when they do not overlap.
QEL_PLATFORM_API Rect intersectionRect(const Rect& a, const Rect& b);
// "{{x, y}, {width, height}}", numbers in their shortest form ("{{0, -180}, {1920, 1080}}").
QEL_PLATFORM_API std::string stringFromRect(const Rect& r);
QEL_PLATFORM_API std::string stringFromPoint(const Point& p);

} // namespace qelp
