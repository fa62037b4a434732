#pragma once

// The session window's geometry: where the remote image is drawn in its view, how the clip view
// keeps a smaller document centred, and how a point of the view maps to a remote point. All
// rectangles here are in the session views' own coordinates, origin at the top left, y downward
// (the content view is flipped), so the remote image's first row is its top row.

#include <cstdint>
#include <string>

#include "platform/base/geometry.h"

namespace qelsession {

struct ImageAlignment {
    float scale = 1.0f;
    qelp::Rect drawRect;
};

// Aspect fit of an image of size `image` into a view frame of size `frame`, centred; the scale
// may exceed 1. An image with a zero dimension is placed at its own size with scale 1.
ImageAlignment calculateImageAlignment(qelp::Size image, qelp::Size frame);

// One axis of the centring clip view's scroll constraint: a clip larger than the document gives
// the negative origin round((document - clip) / 2); otherwise the requested origin clamped to
// [0, document - clip]. Halves round away from zero.
float constrainScrollCoordinate(float requested, float document, float clip);
qelp::Point constrainScrollPoint(qelp::Point requested, qelp::Size document, qelp::Size clip);

// The remote point of a view point: relative to the top left of the drawn image, divided by the
// frame scale. Points left of or above the image come out negative. A scale of zero or less is
// treated as 1 so that a degenerate layout never divides by zero.
qelp::Point remotePointForViewPoint(qelp::Point viewPoint, const qelp::Rect& validContentRect,
                                    float frameScale);

// The content size that shows `image` with its aspect ratio inside `content`: one dimension of
// the content shrinks. A zero image or content dimension leaves the content unchanged.
qelp::Size stretchedContentSize(qelp::Size content, qelp::Size image);

// The full-screen content size: with scaling, the largest size of the drawn image's aspect that
// fits the whole screen frame; otherwise, or when the drawn image is empty, the proposed size.
qelp::Size fullScreenContentSize(qelp::Size proposed, qelp::Size screen, qelp::Size drawn, bool scaling);

// The frame-scale operation's scale: 0 means 1, clamped to [-100, 100].
float clampFrameScale(float s);

// The content size that a resize by the user ends at. With an aspect (the image's, while the
// content is scaled) the dimension the user changed more, relative to `previous`, leads and the
// other follows it. Then the size grows, proportions kept, until the content reaches `minContent`
// and the frame (content plus `decorations`) reaches `minFrame`. Sizes are whole pixels.
qelp::Size userResizeContentSize(qelp::Size proposed, qelp::Size previous, qelp::Size aspect,
                                 qelp::Size decorations, qelp::Size minFrame, qelp::Size minContent);

// The rectangle moved so that its centre lies on the point.
qelp::Rect centredOn(qelp::Rect r, qelp::Point centre);

// The rules that keep a window frame valid, in the desktop's coordinates (y upward, a frame's
// origin at its lower left). `visible` is the visible frame of the frame's screen. With `fit` an
// oversize frame takes the visible width or height; with an `imageFrame` (the frame that shows the
// image exactly, title bar included; empty when the content is not scaled) the frame takes its
// proportions around its own centre; then it is moved onto `visible` by the right edge, the
// bottom, the left edge and the top in this order, so that the left and top edges win.
qelp::Rect validFrameRect(qelp::Rect frame, const qelp::Rect& visible, qelp::Size imageFrame, bool fit);

// Where the debug overlay of size `field` goes for a pointer at `pointer`, both in the content
// view's coordinates (y upward) of size `content`: hanging 21 points below the pointer, kept
// inside the content horizontally, moved to 21 points above the bottom when it would come within
// 5 points of it, and kept below the top.
qelp::Point debugFieldOrigin(qelp::Point pointer, qelp::Size field, qelp::Size content);

// The five geometry lines appended to the debug text.
std::string debugGeometryBlock(const qelp::Rect& frame, const qelp::Rect& content, const qelp::Rect& doc,
                               const qelp::Rect& clip, const qelp::Rect& visible);

// The mouse lParam: x in the low 16 bits and y in the high 16 bits, each truncated.
uint32_t packPointLParam(qelp::Point p);

} // namespace qelsession
