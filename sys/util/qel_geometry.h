#pragma once

#include <cstdint>

#include "platform/base/geometry.h"

// Rectangles, points and coordinate transforms shared by the window layer, the remote objects and
// the image records. None of the conversions flips the y axis.

// The 16-bit rectangle of image records and screen records.
struct _QEL_RECT {
    int16_t left, top, right, bottom;
};

struct QELPoint16 {
    int16_t x, y;
};

// The 32-bit rectangle and point of the Win32-style functions.
struct RECT {
    int32_t left, top, right, bottom;
};

struct POINT {
    int32_t x, y;
};

// The coordinate transform of the remote objects: 20 bytes, `size` always 20.
struct QELTransform {
    uint32_t size;
    float offsetX, offsetY, scaleX, scaleY;
};
static_assert(sizeof(QELTransform) == 20);

// Parts of a transform that an operation uses.
enum : uint32_t {
    kQELTransformOffsetX = 1,
    kQELTransformOffsetY = 2,
    kQELTransformScaleX = 4,
    kQELTransformScaleY = 8,
};

// The screen a world lies on. `owner` belongs to the holder and is not touched here.
struct QELScreenInfo {
    uint32_t owner;
    _QEL_RECT frame;
    _QEL_RECT workArea;
    uint32_t displayID;
};

// Truncation toward zero into an i32 that saturates at both ends and gives 0 for NaN, so that no
// value (a peer's, or a quotient by a tiny scale) makes the conversion undefined.
int32_t QELSaturateInt32(double v);
// Half away from zero, in double precision: the rounding of every conversion here; saturating.
int32_t QELRound(double v);

void Rect32FromQELRect(RECT* out, const _QEL_RECT* in);
_QEL_RECT QELRectFromRect32(const RECT* in);

void InitTransform(QELTransform* t);
int32_t AdjustTransform(QELTransform* target, const QELTransform* source, uint32_t flags);
int32_t TransformPoints(const QELTransform* t, POINT* points, int32_t count, uint32_t flags);
int32_t UntransformPoints(const QELTransform* t, POINT* points, int32_t count, uint32_t flags);

// Between the 16-bit records and the platform's floating-point rectangles and points.
_QEL_RECT QELRectFromNSRect(const qelp::Rect* r);
qelp::Rect NSRectFromQELRect(const _QEL_RECT* r);
QELPoint16 QELPointFromNSPoint(const qelp::Point* p);
qelp::Point NSPointFromQELPoint(const QELPoint16* p);
