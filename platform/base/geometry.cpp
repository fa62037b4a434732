/*
 * Tests, intersects and prints rectangles whose right and upper edges lie outside, so neighbours
 * share no edge points.
 */
#include "platform/base/geometry.h"

#include <algorithm>
#include <cstdio>

namespace qelp {

namespace {

std::string number(float v) {
    char text[32];
    // %g keeps six significant digits: 1234567 prints as 1.23457e+06.
    std::snprintf(text, sizeof text, "%g", static_cast<double>(v));
    return text;
}

} // namespace

bool isEmptyRect(const Rect& r) {
    // Negated comparisons make a NaN size count as empty.
    return !(r.width > 0) || !(r.height > 0);
}

bool pointInRect(const Point& p, const Rect& r) {
    return p.x >= r.x && p.x < r.maxX() && p.y >= r.y && p.y < r.maxY();
}

Rect intersectionRect(const Rect& a, const Rect& b) {
    const float x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
    const float x1 = std::min(a.maxX(), b.maxX()), y1 = std::min(a.maxY(), b.maxY());
    // Touching is no overlap: spans 0 to 10 and 10 to 20 give x0 = x1 = 10.
    if (!(x1 > x0) || !(y1 > y0)) {
        return Rect{};
    }
    return Rect{x0, y0, x1 - x0, y1 - y0};
}

std::string stringFromRect(const Rect& r) {
    return "{{" + number(r.x) + ", " + number(r.y) + "}, {" + number(r.width) + ", " + number(r.height) +
           "}}";
}

std::string stringFromPoint(const Point& p) {
    return "{" + number(p.x) + ", " + number(p.y) + "}";
}

} // namespace qelp
