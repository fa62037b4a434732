#!/usr/bin/env python3
"""Reference vectors for the planar YUV image encoding, computed from its written definition.

A deliberately plain second implementation: per-pixel loops, the colour tables and the clamp
table as defined, bit fields read and written one at a time. The C++ tests compare the
library's decoder and encoder with the vectors this script writes, so that a mistake shared by
the library's fast paths cannot cancel itself out.

Usage: planar_reference.py OUT        write the vectors
       planar_reference.py --check F  exit 1 unless F holds exactly what the script writes
"""

import random
import sys

CLAMP = [0] * 384 + list(range(256)) + [255] * 384


def clamp(v):
    return CLAMP[v + 384]


def plane_dims(w, h, layout, pid):
    if layout == 0 and pid in (2, 3):
        return (w + 1) // 2, (h + 1) // 2
    return w, h


def stride(pw, bits):
    if bits == 0:
        return 0
    return pw * bits // 8 + (1 if bits != 8 else 0)


def pack_row(samples, bits, offset):
    """Fields of `bits` bits, least significant first, the value stored as sample - offset."""
    out = bytearray(stride(len(samples), bits))
    for k, s in enumerate(samples):
        field = (s - offset) & ((1 << bits) - 1)
        for b in range(bits):
            if field >> b & 1:
                pos = k * bits + b
                out[pos // 8] |= 1 << (pos % 8)
    return bytes(out)


def read_sample(row, k, bits, offset):
    if bits == 0 or bits > 8:
        return offset
    field = 0
    for b in range(bits):
        pos = k * bits + b
        if row[pos // 8] >> (pos % 8) & 1:
            field |= 1 << b
    return (offset + field) % 256


def make_plane(pid, samples_rows, bits, offset):
    """A plane header and its rows; samples_rows[r] is row r (row 0 the bottom row)."""
    data = bytes([pid, offset, bits, 0])
    if bits == 0:
        return data
    if bits == 8:
        return data + b"".join(bytes((s - offset) % 256 for s in row) for row in samples_rows)
    return data + b"".join(pack_row(row, bits, offset) for row in samples_rows)


def parse_planes(data, w, h, layout):
    planes = {}
    pos = 0
    while pos + 4 <= len(data):
        pid, offset, bits = data[pos], data[pos + 1], data[pos + 2]
        if pid == 0:
            break
        pw, ph = plane_dims(w, h, layout, pid)
        st = stride(pw, bits)
        rows = [data[pos + 4 + r * st: pos + 4 + (r + 1) * st] for r in range(ph)]
        planes.setdefault(pid, (offset, bits, rows))
        pos += 4 + st * ph
    return planes


def decode(data, w, h, layout):
    """Planar image to R, G, B, A bytes, bottom row first."""
    planes = parse_planes(data, w, h, layout)
    out = bytearray()
    for y in range(h):
        for x in range(w):
            cx, cy = (x // 2, y // 2) if layout == 0 else (x, y)

            def get(pid, px, py):
                offset, bits, rows = planes[pid]
                return read_sample(rows[py] if bits else b"", px, bits, offset)

            Y, U, V, A = get(1, x, y), get(2, cx, cy), get(3, cx, cy), get(4, x, y)
            t = (Y - 16) * 76309
            r = clamp((t + (V - 128) * 104597) >> 16)
            g = clamp((t - (U - 128) * 25675 - (V - 128) * 53279) >> 16)
            b = clamp((t + (U - 128) * 132201) >> 16)
            out += bytes([r, g, b, A])
    return bytes(out)


def pixel(img, w, h, layout, x, y):
    """R, G, B, A of pixel (x, y), rows counted from the bottom."""
    mrow = h - 1 - y if layout & 1 else y
    p = img[(mrow * w + x) * 4:(mrow * w + x) * 4 + 4]
    if layout & 2:
        return p[2], p[1], p[0], p[3]
    return p[0], p[1], p[2], p[3]


def trunc_div(a, b):
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b > 0) else -q


def encode(img, w, h, src_layout, layout, saturation):
    cw, ch = plane_dims(w, h, layout, 2)
    Y = [[0] * w for _ in range(h)]
    A = [[0] * w for _ in range(h)]
    U = [[0] * cw for _ in range(ch)]
    V = [[0] * cw for _ in range(ch)]
    d = 10000 if layout == 0 else 100000
    k = saturation * d // 255
    for y in range(h):
        for x in range(w):
            r, g, b, a = pixel(img, w, h, src_layout, x, y)
            Y[y][x] = clamp(((16831 * r + 33040 * g + 6412 * b) >> 16) + 16)
            A[y][x] = a
            if layout == 0 and (x % 2 or y % 2):
                continue
            if saturation == 0:
                u = v = 128
            else:
                u = clamp(((-9702 * r - 19046 * g + 28748 * b) >> 16) + 128)
                v = clamp(((28783 * r - 24105 * g - 4678 * b) >> 16) + 128)
                if saturation < 255:
                    u = trunc_div((u - 128) * k, d) + 128
                    v = trunc_div((v - 128) * k, d) + 128
            cx, cy = (x // 2, y // 2) if layout == 0 else (x, y)
            U[cy][cx] = u
            V[cy][cx] = v
    out = b""
    for pid, rows in ((1, Y), (2, U), (3, V), (4, A)):
        lo = min(min(r) for r in rows)
        hi = max(max(r) for r in rows)
        if lo == hi:
            out += make_plane(pid, rows, 0, lo)
            continue
        bits = 1
        while (1 << bits) <= hi - lo:
            bits += 1
        out += make_plane(pid, rows, 8, 0) if bits >= 8 else make_plane(pid, rows, bits, lo)
    return out + b"\0\0\0\0"


def random_planar(rng, w, h, layout, shuffle):
    planes = []
    for pid in (1, 2, 3, 4):
        pw, ph = plane_dims(w, h, layout, pid)
        bits = rng.choice([0, 1, 2, 3, 4, 5, 6, 7, 8, 8, 8])
        offset = rng.randrange(256)
        if bits == 0:
            rows = [[offset] * pw for _ in range(ph)]
        else:
            rows = [[(offset + rng.randrange(1 << bits)) % 256 for _ in range(pw)] for _ in range(ph)]
        planes.append(make_plane(pid, rows, bits, offset))
    if shuffle:
        rng.shuffle(planes)
    return b"".join(planes) + b"\0\0\0\0"


def image(rng, w, h, kind):
    if kind == "flat":
        px = bytes([rng.randrange(256) for _ in range(4)])
        return px * (w * h)
    if kind == "gradient":
        return b"".join(bytes([(x * 255) // max(w - 1, 1), (y * 255) // max(h - 1, 1), (x + y) * 7 % 256, 255])
                        for y in range(h) for x in range(w))
    if kind == "narrow":  # small value ranges, so the planes pack to few bits
        return b"".join(bytes([100 + rng.randrange(6), 50 + rng.randrange(3), 200, 128 + rng.randrange(2)])
                        for _ in range(w * h))
    return bytes(rng.randrange(256) for _ in range(w * h * 4))


def vectors():
    rng = random.Random(20261218)
    lines = []
    # Fixed points worth naming: white, black and red through the decoder, in both layouts.
    for name, (yv, uv, vv) in (("white", (235, 128, 128)), ("black", (16, 128, 128)), ("red", (81, 90, 239))):
        for layout in (0, 1):
            data = bytes([1, yv, 0, 0, 2, uv, 0, 0, 3, vv, 0, 0, 4, 255, 0, 0, 0, 0, 0, 0])
            lines.append(("decode", f"{name}{layout}", 3, 3, layout, data, decode(data, 3, 3, layout)))
    sizes = [(1, 1), (2, 2), (3, 5), (8, 4), (9, 7), (16, 3), (17, 13)]
    n = 0
    for w, h in sizes:
        for layout in (0, 1):
            for shuffle in (False, True):
                data = random_planar(rng, w, h, layout, shuffle)
                lines.append(("decode", f"random{n}", w, h, layout, data, decode(data, w, h, layout)))
                n += 1
    n = 0
    for w, h in sizes:
        for layout in (0, 1):
            for kind in ("flat", "gradient", "narrow", "noise"):
                src_layout = rng.choice([2, 3, 4, 5])
                saturation = rng.choice([0, 1, 100, 200, 254, 255, 255])
                img = image(rng, w, h, kind)
                enc = encode(img, w, h, src_layout, layout, saturation)
                lines.append(("encode", f"{kind}{n}", w, h, layout, src_layout, saturation, img, enc))
                n += 1
    out = []
    for v in lines:
        if v[0] == "decode":
            out.append(f"decode {v[1]} {v[2]} {v[3]} {v[4]} {v[5].hex()} {v[6].hex()}")
        else:
            out.append(f"encode {v[1]} {v[2]} {v[3]} {v[4]} {v[5]} {v[6]} {v[7].hex()} {v[8].hex()}")
    return "\n".join(out) + "\n"


def main(argv):
    if len(argv) == 3 and argv[1] == "--check":
        with open(argv[2]) as f:
            return 0 if f.read() == vectors() else 1
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    with open(argv[1], "w") as f:
        f.write(vectors())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
