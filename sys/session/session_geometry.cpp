/*
 * Does the arithmetic behind the session window: fitting the image into a view, limiting scroll
 * origins, mapping points, and sizing and placing window frames. The functions keep no state, so
 * they can be called in any order. Sizes are divided only after a check for zero or with a
 * fallback, so empty images and views still give a defined result.
 */
#include "sys/session/session_geometry.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace qelsession {

ImageAlignment calculateImageAlignment(qelp::Size image, qelp::Size frame) {
    const float w = image.width, h = image.height, W = frame.width, H = frame.height;
    if (w == 0 || h == 0) return {1.0f, {(W - w) / 2, (H - h) / 2, w, h}};
    const float sx = W / w, sy = H / h;
    // The smaller ratio wins so that both dimensions fit: 800 x 600 in 1000 x 600 has the ratios
    // 1.25 and 1, so it is drawn at scale 1 with 100 points free on each side.
    if (sy <= sx) return {sy, {(W - w * sy) / 2, 0, w * sy, H}};
    return {sx, {0, (H - h * sx) / 2, W, h * sx}};
}

float constrainScrollCoordinate(float requested, float document, float clip) {
    const float max = document - clip;
    // A document of 300 in a clip of 401 gives -101 / 2 = -50.5, rounded to -51.
    if (clip > document) return std::round(max / 2);
    return std::round(std::max(0.0f, std::min(requested, max)));
}

qelp::Point constrainScrollPoint(qelp::Point requested, qelp::Size document, qelp::Size clip) {
    return {constrainScrollCoordinate(requested.x, document.width, clip.width),
            constrainScrollCoordinate(requested.y, document.height, clip.height)};
}

qelp::Point remotePointForViewPoint(qelp::Point p, const qelp::Rect& r, float s) {
    // Negating the comparison also catches NaN.
    if (!(s > 0)) s = 1.0f;
    return {(p.x - r.x) / s, (p.y - r.y) / s};
}

qelp::Size stretchedContentSize(qelp::Size c, qelp::Size i) {
    if (i.width == 0 || i.height == 0 || c.width == 0 || c.height == 0) return c;
    const float rw = c.width / i.width, rh = c.height / i.height;
    // Content of 1000 x 600 for an 800 x 600 image has the ratios 1.25 and 1, so the width shrinks
    // to 800.
    if (rw > rh)
        c.width = c.width * rh / rw;
    else
        c.height = c.height * rw / rh;
    return c;
}

qelp::Size fullScreenContentSize(qelp::Size proposed, qelp::Size s, qelp::Size c, bool scaling) {
    if (!scaling || !(c.width > 0 && c.height > 0)) return proposed;
    // A 1920 x 1080 screen and a drawn size of 800 x 600 give 2.4 and 1.8, so the height leads and
    // the result is 1440 x 1080.
    if (s.width / c.width <= s.height / c.height) return {s.width, s.width * c.height / c.width};
    return {s.height * c.width / c.height, s.height};
}

float clampFrameScale(float s) {
    if (s == 0) return 1.0f;
    return std::clamp(s, -100.0f, 100.0f);
}

qelp::Size userResizeContentSize(qelp::Size c, qelp::Size previous, qelp::Size aspect, qelp::Size deco,
                                 qelp::Size minFrame, qelp::Size minContent) {
    c = {std::round(c.width), std::round(c.height)};
    const float needW = std::max(minContent.width, minFrame.width - deco.width);
    const float needH = std::max(minContent.height, minFrame.height - deco.height);
    if (!(aspect.width > 0 && aspect.height > 0))
        return {std::max(c.width, needW), std::max(c.height, needH)};
    const float ratio = aspect.width / aspect.height;
    // A dimension without a previous size counts as changed wholly.
    auto change = [](float now, float before) { return before > 0 ? std::abs(now - before) / before : 1.0f; };
    // From 800 x 600 to 900 x 610 the width changed by 12.5 % and the height by under 2 %, so at
    // 4:3 the width leads and the height becomes 675. A tie goes to the width.
    if (change(c.width, previous.width) >= change(c.height, previous.height))
        c.height = std::round(c.width / ratio);
    else
        c.width = std::round(c.height * ratio);
    // With a minimum of 200 x 180 at 3:2, a content of 150 x 100 becomes 270 wide, the width that
    // 180 rows need, and 180 high.
    if (c.width < needW || c.height < needH) {
        c.width = std::max(needW, std::ceil(needH * ratio));
        c.height = std::max(needH, std::round(c.width / ratio));
    }
    return c;
}

qelp::Rect centredOn(qelp::Rect r, qelp::Point c) {
    r.x = c.x - r.width * 0.5f;
    r.y = c.y - r.height * 0.5f;
    return r;
}

qelp::Rect validFrameRect(qelp::Rect r, const qelp::Rect& v, qelp::Size f, bool fit) {
    if (fit) {
        if (r.width > v.width) r.width = v.width;
        if (r.height > v.height) r.height = v.height;
    }
    if (f.width > 0 && f.height > 0 && r.width > 0 && r.height > 0) {
        const float rw = r.width / f.width, rh = r.height / f.height;
        // A 1000 x 600 frame for an 800 x 600 image frame becomes 800 wide and moves right by 100,
        // keeping its centre.
        if (rw != rh) {
            const qelp::Point centre{r.x + r.width * 0.5f, r.y + r.height * 0.5f};
            if (rw > rh)
                r.width = r.height * f.width / f.height;
            else
                r.height = r.width * f.height / f.width;
            r = centredOn(r, centre);
        }
    }
    // These steps only move the frame, so one still larger than the visible area sticks out at the
    // right or the bottom.
    if (r.maxX() > v.maxX()) r.x = v.maxX() - r.width;
    if (r.y < v.y) r.y = v.y;
    if (r.x < v.x) r.x = v.x;
    if (r.maxY() > v.maxY()) r.y = v.maxY() - r.height;
    return r;
}

qelp::Point debugFieldOrigin(qelp::Point p, qelp::Size f, qelp::Size c) {
    // The origin is the field's lower edge, so its height is subtracted too: a pointer at 300 and
    // a height of 100 give 179.
    p.y -= 21 + f.height;
    if (f.width > p.x)
        p.x = 0;
    else if (p.x > c.width - f.width)
        p.x = c.width - f.width;
    if (f.height + 5 > p.y) p.y = 21;
    if (p.y > c.height - f.height) p.y = c.height - f.height;
    return p;
}

std::string debugGeometryBlock(const qelp::Rect& frame, const qelp::Rect& content, const qelp::Rect& doc,
                               const qelp::Rect& clip, const qelp::Rect& visible) {
    char buf[1024];
    std::snprintf(buf, sizeof buf,
                  "\nframe:%.0f, %.0f; %.0f x %.0f\ncontent:%.0f, %.0f; %.0f x %.0f\ndoc:%.0f, %.0f; %.0f x "
                  "%.0f\nclip:%.0f, %.0f; %.0f x %.0f\nvisible:%.0f, %.0f; %.0f x %.0f",
                  double(frame.x), double(frame.y), double(frame.width), double(frame.height),
                  double(content.x), double(content.y), double(content.width), double(content.height),
                  double(doc.x), double(doc.y), double(doc.width), double(doc.height), double(clip.x),
                  double(clip.y), double(clip.width), double(clip.height), double(visible.x),
                  double(visible.y), double(visible.width), double(visible.height));
    return buf;
}

uint32_t packPointLParam(qelp::Point p) {
    // Going through a signed integer drops the fraction and keeps negative values defined: the
    // point (-1, 2) packs to 0x0002FFFF.
    const auto x = static_cast<uint32_t>(static_cast<int32_t>(p.x)) & 0xFFFFu;
    const auto y = static_cast<uint32_t>(static_cast<int32_t>(p.y)) & 0xFFFFu;
    return x | (y << 16);
}

} // namespace qelsession
