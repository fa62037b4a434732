/*
 * Converts between single-precision and integer rectangles and points, and supplies clocks,
 * sleeping and the double-click time. The conversions keep y as it is, without flipping the axis,
 * and the tick counts derive from the monotonic clock.
 */
#include "sys/winlayer/geometry.h"

#include "platform/gui/input_state.h"
#include "sys/winlayer/threads.h"

#include <QGuiApplication>
#include <QThread>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>
#include <time.h>

namespace {

// Truncation toward zero into an i32, saturating instead of overflowing.
int32_t truncI32(double v) {
    // Only NaN differs from itself. This and the range tests come before the cast, which is
    // undefined for values that don't fit.
    if (!(v == v)) return 0;
    if (v >= 2147483647.0) return INT32_MAX;
    if (v <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(v);
}

} // namespace

RECT RECTFromNSRect(const NSRect* r) {
    if (!r) return RECT{0, 0, 0, 0};
    // The sums are single precision, as the platform computes them.
    float right = r->x + r->width;
    // Edges are truncated, not sizes: y 0.6 with height 0.6 gives top 0 and bottom 1.
    float bottom = r->y + r->height;
    return RECT{truncI32(r->x), truncI32(r->y), truncI32(right), truncI32(bottom)};
}

NSRect NSRectFromRECT(const RECT* r) {
    if (!r) return NSRect{};
    // Subtracted as doubles, since right - left can overflow 32 bits.
    return NSRect{float(r->left), float(r->top), float(double(r->right) - r->left),
                  float(double(r->bottom) - r->top)};
}

POINT POINTFromNSPoint(const NSPoint* p) {
    if (!p) return POINT{0, 0};
    return POINT{truncI32(p->x), truncI32(p->y)};
}

NSPoint NSPointFromPOINT(const POINT* p) {
    if (!p) return NSPoint{};
    return NSPoint{float(p->x), float(p->y)};
}

double GetUptimeMilliseconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) * 1000.0 + double(ts.tv_nsec) / 1e6;
}

uint32_t winlayer::TickCountFromUptime(double milliseconds) {
    if (!(milliseconds > 0)) return 0;
    // Going through 64 bits makes the count wrap, so 4294967296 ms gives 0.
    return static_cast<uint32_t>(static_cast<uint64_t>(milliseconds));
}

uint32_t GetTickCount() {
    return winlayer::TickCountFromUptime(GetUptimeMilliseconds());
}

uint64_t GetTickCount64() {
    return static_cast<uint64_t>(GetUptimeMilliseconds());
}

uint32_t GetDoubleClickTime() {
    // Without a GUI application the answer is 0, and the main thread isn't asked.
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return 0;
    double ms = winlayer::onMain([] { return qelp::doubleClickInterval() * 1000.0; });
    return ms > 0 ? uint32_t(ms) : 0;
}

void* GetCurrentThread() {
    return QThread::currentThread();
}

void Sleep(uint32_t milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}
