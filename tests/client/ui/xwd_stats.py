"""Reads an X window dump (xwd) and prints its width, height and number of distinct pixel values;
with a second argument also writes the image as a binary PPM there."""
import struct
import sys


def main():
    data = open(sys.argv[1], "rb").read()
    if len(data) < 100:
        sys.exit("short xwd file")
    fields = struct.unpack(">25I", data[:100])
    header_size, _, _, depth, width, height = fields[:6]
    byte_order, bits_per_pixel, bytes_per_line = fields[7], fields[11], fields[12]
    red_mask, green_mask, blue_mask = fields[14:17]
    ncolors = fields[19]
    if bits_per_pixel != 32 or width == 0 or height == 0:
        sys.exit(f"unsupported dump: {bits_per_pixel} bits per pixel, {width}x{height}")
    start = header_size + 12 * ncolors
    if len(data) < start + bytes_per_line * height:
        sys.exit("truncated xwd file")
    fmt = "<" if byte_order == 0 else ">"
    seen = set()
    out = bytearray()

    def channel(pixel, mask):
        shift = (mask & -mask).bit_length() - 1
        return ((pixel & mask) >> shift) & 0xFF

    for y in range(height):
        row = data[start + y * bytes_per_line: start + y * bytes_per_line + 4 * width]
        for (pixel,) in struct.iter_unpack(fmt + "I", row):
            seen.add(pixel & 0xFFFFFF)
            out += bytes((channel(pixel, red_mask), channel(pixel, green_mask), channel(pixel, blue_mask)))
    if len(sys.argv) > 2:
        with open(sys.argv[2], "wb") as f:
            f.write(b"P6\n%d %d\n255\n" % (width, height) + out)
    print(width, height, len(seen))


main()
