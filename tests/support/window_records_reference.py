#!/usr/bin/env python3
"""Image records for a remote window and the off-screen pixels they must leave, computed here.

A second implementation of the window's drawing, independent of the C++: the image records of
all six pixel formats, raw and zlib, are written with Python's own zlib and the planar encoder of
planar_reference.py; the expected pixels come from drawing the records' true pictures (RGBA,
premultiplied, top row first) over the window's start colour with source-over blending.

Usage: window_records_reference.py OUT
Output: per window "window NAME WIDTH HEIGHT FLAGS", its "record HEX" lines in drawing order,
then "expect HEX", the window's pixels in RGBA, top row first.
"""

import os
import random
import struct
import sys
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import planar_reference as planar  # noqa: E402


def premultiplied(rng, opaque):
    a = 255 if opaque else rng.choice([0, 1, 64, 128, 200, 254])
    return [rng.randrange(a + 1) for _ in range(3)] + [a]


def picture(rng, w, h, opaque):
    return [[premultiplied(rng, opaque) for _ in range(w)] for _ in range(h)]


def raw_data(fmt, rows):
    """rows: the picture, top row first."""
    order = rows[::-1] if fmt in (1, 3) else rows
    out = bytearray()
    for row in order:
        for r, g, b, a in row:
            out += bytes([b, g, r, a] if fmt in (2, 3) else [r, g, b, a])
    return bytes(out)


def planar_record_data(rng, fmt, w, h):
    layout = 0 if fmt == 5 else 1
    data = planar.random_planar(rng, w, h, layout, shuffle=True)
    rgba = planar.decode(data, w, h, layout)  # bottom row first
    rows = [[list(rgba[(y * w + x) * 4:(y * w + x) * 4 + 4]) for x in range(w)] for y in range(h)]
    return data, rows[::-1]


def record(rect, fmt, compressed, data):
    packed = zlib.compress(data, 9) if compressed else data
    left, top, right, bottom = rect
    head = struct.pack("<hhhhHHII", left, top, right, bottom, fmt, 1 if compressed else 0, len(data),
                       len(packed))
    return head + packed


def blend(dst, src):
    a = src[3]
    if a == 255:
        return list(src)
    return [min(255, s + (d * (255 - a) + 127) // 255) for s, d in zip(src, dst)]


def window(rng, name, w, h, flags, start, draws):
    lines = [f"window {name} {w} {h} {flags}"]
    image = [[list(start) for _ in range(w)] for _ in range(h)]
    for rect, fmt, compressed, opaque in draws:
        left, top, right, bottom = rect
        rw, rh = right - left, bottom - top
        if fmt <= 4:
            rows = picture(rng, rw, rh, opaque)
            data = raw_data(fmt, rows)
        else:
            data, rows = planar_record_data(rng, fmt, rw, rh)
        lines.append("record " + record(rect, fmt, compressed, data).hex())
        for y in range(rh):
            for x in range(rw):
                image[top + y][left + x] = blend(image[top + y][left + x], rows[y][x])
    lines.append("expect " + bytes(v for row in image for px in row for v in px).hex())
    return lines


def vectors():
    rng = random.Random(20261219)
    draws = []
    rects = [(0, 0, 23, 17), (1, 2, 9, 7), (14, 0, 23, 5), (3, 9, 20, 17), (0, 16, 23, 17), (22, 0, 23, 17)]
    for i, fmt in enumerate((1, 2, 3, 4, 5, 6)):
        for compressed in (False, True):
            draws.append((rects[(i + compressed) % len(rects)], fmt, compressed, True))
    # Translucent records blend over what is there.
    draws.append(((5, 4, 12, 11), 4, False, False))
    draws.append(((2, 1, 6, 16), 1, True, False))
    lines = window(rng, "ordinary", 23, 17, 0x1, (184, 184, 184, 255), draws)
    # A desktop window starts black; odd 4:2:0 sizes round the chroma planes up.
    lines += window(rng, "desktop", 16, 9, 0x41, (0, 0, 0, 255),
                    [((0, 0, 7, 5), 5, True, True), ((7, 2, 16, 9), 5, False, True), ((3, 3, 4, 4), 6, False, True)])
    return "\n".join(lines) + "\n"


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    with open(argv[1], "w") as f:
        f.write(vectors())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
