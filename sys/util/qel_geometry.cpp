/*
 * Converts rectangles and points between 16-bit, 32-bit and floating-point forms, and applies or
 * undoes transforms on arrays of points in place. Floating-point results reach integers through
 * QELRound and QELSaturateInt32, which keep the cast defined. Null arguments give a zero result or
 * leave the output untouched, and no state is kept between calls.
 */
#include "sys/util/qel_geometry.h"

int32_t QELSaturateInt32(double v) {
    // NaN must be caught first: it fails both range tests below and would reach the cast.
    if (!(v == v)) return 0;
    if (v >= 2147483647.0) return INT32_MAX;
    if (v <= -2147483648.0) return INT32_MIN;
    return int32_t(v);
}

int32_t QELRound(double v) {
    return QELSaturateInt32(v >= 0 ? v + 0.5 : v - 0.5);
}

namespace {

// A coordinate moved by an offset, saturating rather than overflowing.
int32_t Moved(int32_t v, int64_t by) {
    return QELSaturateInt32(double(int64_t(v) + by));
}

} // namespace

void Rect32FromQELRect(RECT* out, const _QEL_RECT* in) {
    if (!out || !in) return;
    *out = RECT{in->left, in->top, in->right, in->bottom};
}

_QEL_RECT QELRectFromRect32(const RECT* in) {
    if (!in) return _QEL_RECT{};
    // Narrowing does not saturate: 40000 becomes -25536, so coordinates must already fit 16 bits.
    return _QEL_RECT{int16_t(in->left), int16_t(in->top), int16_t(in->right), int16_t(in->bottom)};
}

void InitTransform(QELTransform* t) {
    if (t) *t = QELTransform{20, 0.0f, 0.0f, 1.0f, 1.0f};
}

int32_t AdjustTransform(QELTransform* target, const QELTransform* source, uint32_t flags) {
    if (!target || !source) return 0;
    // Offsets add without being scaled by either transform, and `size` is left alone.
    if (flags & kQELTransformOffsetX) target->offsetX += source->offsetX;
    if (flags & kQELTransformOffsetY) target->offsetY += source->offsetY;
    if (flags & kQELTransformScaleX) target->scaleX *= source->scaleX;
    if (flags & kQELTransformScaleY) target->scaleY *= source->scaleY;
    return 1;
}

// Products and quotients are formed in single precision, then rounded in double precision.
int32_t TransformPoints(const QELTransform* t, POINT* points, int32_t count, uint32_t flags) {
    if (!t || !points || count < 1) return 0;
    for (int32_t i = 0; i < count; ++i) {
        POINT& p = points[i];
        // Scaling comes before the offset: 10 with scale 1.5 and offset 3 gives 18. A zero scale
        // is skipped, which acts like 1.
        if ((flags & kQELTransformScaleX) && t->scaleX != 0) p.x = QELRound(float(p.x) * t->scaleX);
        if ((flags & kQELTransformScaleY) && t->scaleY != 0) p.y = QELRound(float(p.y) * t->scaleY);
        if (flags & kQELTransformOffsetX) p.x = Moved(p.x, QELRound(t->offsetX));
        if (flags & kQELTransformOffsetY) p.y = Moved(p.y, QELRound(t->offsetY));
    }
    return 1;
}

int32_t UntransformPoints(const QELTransform* t, POINT* points, int32_t count, uint32_t flags) {
    if (!t || !points || count < 1) return 0;
    for (int32_t i = 0; i < count; ++i) {
        POINT& p = points[i];
        // Widened before negating, because the negative of INT32_MIN does not fit 32 bits.
        if (flags & kQELTransformOffsetX) p.x = Moved(p.x, -int64_t(QELRound(t->offsetX)));
        if (flags & kQELTransformOffsetY) p.y = Moved(p.y, -int64_t(QELRound(t->offsetY)));
        // Undoes the steps in reverse, but rounding can lose the original: 1 scaled by 0.5 rounds
        // to 1, which comes back as 2.
        if ((flags & kQELTransformScaleX) && t->scaleX != 0) p.x = QELRound(float(p.x) / t->scaleX);
        if ((flags & kQELTransformScaleY) && t->scaleY != 0) p.y = QELRound(float(p.y) / t->scaleY);
    }
    return 1;
}

_QEL_RECT QELRectFromNSRect(const qelp::Rect* r) {
    if (!r) return _QEL_RECT{};
    const int32_t left = QELRound(r->x), top = QELRound(r->y);
    // The size is rounded apart from the origin, so it does not vary with position: x 0.5 and
    // width 10.5 give left 1 and right 12.
    return _QEL_RECT{int16_t(left), int16_t(top), int16_t(int64_t(left) + QELRound(r->width)),
                     int16_t(int64_t(top) + QELRound(r->height))};
}

qelp::Rect NSRectFromQELRect(const _QEL_RECT* r) {
    if (!r) return qelp::Rect{};
    return qelp::Rect{float(r->left), float(r->top), float(r->right - r->left), float(r->bottom - r->top)};
}

QELPoint16 QELPointFromNSPoint(const qelp::Point* p) {
    if (!p) return QELPoint16{};
    return QELPoint16{int16_t(QELRound(p->x)), int16_t(QELRound(p->y))};
}

qelp::Point NSPointFromQELPoint(const QELPoint16* p) {
    if (!p) return qelp::Point{};
    return qelp::Point{float(p->x), float(p->y)};
}
