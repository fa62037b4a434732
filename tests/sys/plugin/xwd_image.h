#pragma once

// Screenshots for the X11 tests without a converter: an X window dump (what `xwd` writes, from
// x11-apps) read into a QImage. The dump is a big-endian header of 32-bit fields, the window's
// name, the colour map (12 bytes an entry), then the pixels. Only 8-bit red, green and blue
// channels of 3 or 4 bytes a pixel are read (what Xvfb's depth 24 gives); any other dump, or one
// whose sizes its bytes cannot fill, gives a null image. Lines may be longer than their pixels
// (xwd of the root window under a window manager gives 3-byte pixels in lines of 4 bytes a pixel).

#include <QByteArray>
#include <QImage>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <cstdint>

namespace xwd_test {

inline QImage imageFromDump(const QByteArray& dump) {
    const auto field = [&](int index) -> uint32_t {
        const qsizetype at = qsizetype(index) * 4;
        if (at + 4 > dump.size()) return 0;
        const auto* p = reinterpret_cast<const uint8_t*>(dump.constData() + at);
        return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    };
    constexpr uint32_t kHeaderFields = 25, kMaxSide = 16384;
    const uint32_t headerSize = field(0), format = field(2), width = field(4), height = field(5);
    const uint32_t byteOrder = field(7), bitsPerPixel = field(11), bytesPerLine = field(12);
    const uint32_t visualClass = field(13), redMask = field(14), greenMask = field(15), blueMask = field(16);
    const uint32_t colours = field(19);
    // Format 2 is ZPixmap, visual classes 4 and 5 are TrueColor and DirectColor.
    if (headerSize < kHeaderFields * 4 || format != 2 || (bitsPerPixel != 24 && bitsPerPixel != 32) ||
        (visualClass != 4 && visualClass != 5) || width == 0 || height == 0 || width > kMaxSide ||
        height > kMaxSide || redMask != 0xFF0000 || greenMask != 0xFF00 || blueMask != 0xFF)
        return {};
    const uint32_t step = bitsPerPixel / 8;
    if (bytesPerLine < width * step) return {};
    const uint64_t pixels = uint64_t(headerSize) + uint64_t(colours) * 12;
    if (pixels + uint64_t(bytesPerLine) * height > uint64_t(dump.size())) return {};
    QImage image(int(width), int(height), QImage::Format_RGB32);
    for (uint32_t row = 0; row < height; ++row) {
        const auto* p =
            reinterpret_cast<const uint8_t*>(dump.constData() + pixels + uint64_t(row) * bytesPerLine);
        auto* out = reinterpret_cast<QRgb*>(image.scanLine(int(row)));
        for (uint32_t col = 0; col < width; ++col, p += step) {
            // Least significant byte first (0) or most (1); the value's low 24 bits are RGB.
            const uint32_t v = byteOrder == 0 ? uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16
                                              : uint32_t(p[step - 1]) | uint32_t(p[step - 2]) << 8 |
                                                    uint32_t(p[step - 3]) << 16;
            out[col] = 0xFF000000u | v;
        }
    }
    return image;
}

// The whole screen of $DISPLAY; a null image when xwd fails or does not end within timeoutMs.
inline QImage screenshot(int timeoutMs = 15000) {
    QProcess xwd;
    xwd.start("xwd", {"-root", "-silent"});
    if (!xwd.waitForFinished(timeoutMs)) {
        xwd.kill();
        xwd.waitForFinished(2000);
        return {};
    }
    if (xwd.exitStatus() != QProcess::NormalExit || xwd.exitCode() != 0) return {};
    return imageFromDump(xwd.readAllStandardOutput());
}

} // namespace xwd_test
