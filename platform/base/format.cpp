/*
 * Expands printf-style formats into strings, renders property-list values as text, and encodes or
 * checks UTF-8. formatStringV walks the format once, copying literal runs and rebuilding each
 * directive with its star widths and precisions filled in. Directives the C library knows go
 * through appendPrintf; %@, %C and %S are converted here and padded by appendPadded. Arguments can
 * only be read in sequence and by type, so a directive that cannot be followed ends the walk, with
 * the remaining format copied verbatim.
 */
#include "platform/base/format.h"

#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <sys/types.h>

namespace qelp {

namespace {

// Seconds from 1970-01-01 to 2001-01-01, the epoch of property-list dates.
constexpr double kSecondsFrom1970To2001 = 978307200.0;

// Calls snprintf twice, first to measure and then to write into the grown string. The extra byte
// holds the terminator that snprintf writes, and the last resize removes it. An error or an empty
// result leaves out unchanged.
template <class... Args> void appendPrintf(std::string& out, const char* directive, Args... args) {
    const int needed = std::snprintf(nullptr, 0, directive, args...);
    if (needed <= 0) {
        return;
    }
    const size_t at = out.size();
    out.resize(at + static_cast<size_t>(needed) + 1);
    std::snprintf(&out[at], static_cast<size_t>(needed) + 1, directive, args...);
    out.resize(at + static_cast<size_t>(needed));
}

void appendUtf16(std::string& out, const uint16_t* units) {
    for (size_t i = 0; units[i] != 0; ++i) {
        char32_t c = units[i];
        // Looking one unit ahead stays inside the string: after a surrogate comes at worst the
        // terminating zero, which fails the range test. D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
        // 0x1F600; an unpaired half goes to appendUtf8 unchanged and becomes U+FFFD.
        if (c >= 0xD800 && c <= 0xDBFF && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
        }
        appendUtf8(out, c);
    }
}

// Reads one integer argument of the directive's length and signedness and writes it; false for a
// length that integers do not take.
bool appendInteger(std::string& out, const char* directive, const std::string& length, bool isSigned,
                   va_list& ap) {
    // Variadic calls promote char and short to int, so h and hh arguments are read as int; the
    // directive keeps its length, and snprintf narrows the value.
    if (length.empty() || length == "h" || length == "hh") {
        isSigned ? appendPrintf(out, directive, va_arg(ap, int))
                 : appendPrintf(out, directive, va_arg(ap, unsigned));
    } else if (length == "l") {
        isSigned ? appendPrintf(out, directive, va_arg(ap, long))
                 : appendPrintf(out, directive, va_arg(ap, unsigned long));
    } else if (length == "ll") {
        isSigned ? appendPrintf(out, directive, va_arg(ap, long long))
                 : appendPrintf(out, directive, va_arg(ap, unsigned long long));
    } else if (length == "j") {
        isSigned ? appendPrintf(out, directive, va_arg(ap, intmax_t))
                 : appendPrintf(out, directive, va_arg(ap, uintmax_t));
    } else if (length == "z") {
        isSigned ? appendPrintf(out, directive, va_arg(ap, ssize_t))
                 : appendPrintf(out, directive, va_arg(ap, size_t));
    } else if (length == "t") {
        appendPrintf(out, directive, va_arg(ap, ptrdiff_t));
    } else {
        return false;
    }
    return true;
}

// Pads a finished piece to the directive's width, on the left unless the '-' flag is given.
void appendPadded(std::string& out, const std::string& piece, bool leftAlign, int width) {
    // Width counts bytes, not characters: the three bytes of "abc" or of one euro sign both get
    // two spaces at width 5. Comparing first keeps the unsigned subtraction from wrapping.
    const size_t pad = width > 0 && static_cast<size_t>(width) > piece.size()
                           ? static_cast<size_t>(width) - piece.size()
                           : 0;
    if (!leftAlign) {
        out.append(pad, ' ');
    }
    out += piece;
    if (leftAlign) {
        out.append(pad, ' ');
    }
}

} // namespace

// Decodes each sequence and checks the resulting code point. min is the smallest value that needs
// that many bytes, so C0 80 decodes to 0, below 0x80, and is refused as overlong. An empty range
// is valid.
bool isValidUtf8(const char* s, size_t size) {
    size_t i = 0;
    while (i < size) {
        const auto c = static_cast<unsigned char>(s[i]);
        size_t extra = 0;
        char32_t cp = 0, min = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1, cp = c & 0x1F, min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2, cp = c & 0x0F, min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3, cp = c & 0x07, min = 0x10000;
        } else {
            return false;
        }
        // i is below size here, so the subtraction cannot wrap; a sequence cut off by the end is
        // refused before its missing bytes are read.
        if (extra > size - i - 1) {
            return false;
        }
        for (size_t k = 1; k <= extra; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) {
                return false;
            }
            cp = (cp << 6) | (cc & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += extra + 1;
    }
    return true;
}

// Replaces unencodable values first, then puts the high bits in the lead byte and six bits in each
// following byte: U+20AC becomes E2 82 AC.
void appendUtf8(std::string& out, char32_t c) {
    if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
        c = 0xFFFD;
    }
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string describe(const Value& value) {
    std::string out;
    switch (value.kind()) {
    case Value::Kind::None:
        return "(null)";
    case Value::Kind::Boolean:
        return value.toBool() ? "1" : "0";
    case Value::Kind::Integer:
        appendPrintf(out, "%" PRId64, value.toInt());
        return out;
    case Value::Kind::Real:
        // Seventeen significant digits identify any finite double, so this is the fallback when no
        // shorter precision reads back equal. 0.1 prints here as 0.10000000000000001, but
        // precision 1 already round-trips and gives 0.1. NaN never compares equal and keeps this
        // text.
        appendPrintf(out, "%.17g", value.toReal());
        // The shortest form that reads back as the same number.
        for (int precision = 1; precision < 17; ++precision) {
            std::string shorter;
            appendPrintf(shorter, "%.*g", precision, value.toReal());
            if (std::strtod(shorter.c_str(), nullptr) == value.toReal()) {
                return shorter;
            }
        }
        return out;
    case Value::Kind::String:
        return value.text();
    case Value::Kind::Data: {
        out = "<";
        const std::string& bytes = value.text();
        for (size_t i = 0; i < bytes.size(); ++i) {
            // Five bytes 01 to 05 give "<01020304 05>"; empty data gives "<>".
            if (i > 0 && i % 4 == 0) {
                out += ' ';
            }
            appendPrintf(out, "%02x", static_cast<unsigned>(static_cast<unsigned char>(bytes[i])));
        }
        out += '>';
        return out;
    }
    case Value::Kind::Date: {
        // A dateSeconds of 0 becomes 978307200 and prints as 2001-01-01 00:00:00 +0000.
        const double unixSeconds = value.dateSeconds() + kSecondsFrom1970To2001;
        const time_t t = static_cast<time_t>(unixSeconds < 0 ? unixSeconds - 1 : unixSeconds);
        struct tm parts {};
        char text[64] = "";
        // When the year does not fit, gmtime_r returns null and the text stays empty.
        if (gmtime_r(&t, &parts)) {
            std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S +0000", &parts);
        }
        return text;
    }
    case Value::Kind::Array:
    case Value::Kind::Dictionary: {
        auto xml = writeXmlPropertyList(value);
        return xml ? *xml : std::string("(null)");
    }
    }
    return out;
}

std::string formatStringV(const char* format, va_list args) {
    std::string out;
    if (!format) {
        return out;
    }
    // Reading from a copy leaves the caller's list untouched. appendInteger takes this copy by
    // reference, so its reads advance the same list.
    va_list ap;
    va_copy(ap, args);
    const char* p = format;
    while (*p) {
        if (*p != '%') {
            const char* next = std::strchr(p, '%');
            const size_t n = next ? static_cast<size_t>(next - p) : std::strlen(p);
            out.append(p, n);
            p += n;
            continue;
        }
        const char* start = p++;
        if (*p == '%') {
            out += '%';
            ++p;
            continue;
        }
        // Rebuild the directive with '*' replaced by the numbers read from the arguments.
        std::string directive = "%";
        bool leftAlign = false;
        // strchr also matches the terminating zero, so *p must be tested first, or the scan would
        // run past the end of the format. The length loop below relies on the same test.
        while (*p && std::strchr("-+ #0'", *p)) {
            leftAlign |= *p == '-';
            directive += *p++;
        }
        int width = 0;
        if (*p == '*') {
            // A negative star width means left alignment: -5 turns %*d into %-5d. leftAlign and
            // width are also kept apart from the directive, for the pieces that appendPadded pads
            // without snprintf.
            width = va_arg(ap, int);
            if (width < 0) {
                leftAlign = true;
                directive += '-';
                width = -width;
            }
            directive += std::to_string(width);
            ++p;
        } else {
            while (*p >= '0' && *p <= '9') {
                width = width * 10 + (*p - '0');
                if (width > 1000000) {
                    width = 1000000; // a width that large is a broken format, not a wish
                }
                directive += *p++;
            }
        }
        // In %1$d the 1 has just been read as a width; the dollar sign after it shows that it was
        // an argument position.
        bool positional = *p == '$';
        if (*p == '.') {
            directive += *p++;
            if (*p == '*') {
                const int precision = va_arg(ap, int);
                directive += precision < 0 ? std::string() : std::to_string(precision);
                if (precision < 0) {
                    directive.pop_back(); // a negative precision counts as none
                }
                ++p;
            } else {
                while (*p >= '0' && *p <= '9') {
                    directive += *p++;
                }
            }
        }
        std::string length;
        while (*p && std::strchr("hlLqjzt", *p)) {
            length += *p++;
        }
        const char conversion = *p;
        // Copies from the percent sign onwards, also when the format ends inside a directive; the
        // break still reaches va_end.
        if (positional || conversion == '\0') {
            out.append(start);
            break;
        }
        ++p;
        if (length == "q") {
            length = "ll";
        }
        const std::string full = directive + length + conversion;
        switch (conversion) {
        case '@': {
            const auto* object = va_arg(ap, const Value*);
            appendPadded(out, object ? describe(*object) : std::string("(null)"), leftAlign, width);
            continue;
        }
        case 'd':
        case 'i':
        case 'o':
        case 'u':
        case 'x':
        case 'X':
            if (!appendInteger(out, full.c_str(), length, conversion == 'd' || conversion == 'i', ap)) {
                // start brings back the whole directive and everything after it, and the empty
                // string ends the loop. The argument's type is unknown, so it cannot be skipped to
                // serve later directives.
                out.append(start);
                p = "";
            }
            continue;
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
        case 'a':
        case 'A':
            // A float arrives promoted to double and l changes nothing for these conversions, so
            // only L reads another type.
            if (length == "L") {
                appendPrintf(out, full.c_str(), va_arg(ap, long double));
            } else if (length.empty() || length == "l") {
                appendPrintf(out, full.c_str(), va_arg(ap, double));
            } else {
                out.append(start);
                p = "";
            }
            continue;
        case 'c':
            if (length == "l") {
                appendPrintf(out, full.c_str(), static_cast<wint_t>(va_arg(ap, wint_t)));
            } else if (length.empty()) {
                appendPrintf(out, full.c_str(), va_arg(ap, int));
            } else {
                out.append(start);
                p = "";
            }
            continue;
        case 's':
            if (length == "l") {
                const auto* wide = va_arg(ap, const wchar_t*);
                appendPrintf(out, full.c_str(), wide ? wide : L"(null)");
            } else if (length.empty()) {
                const auto* text = va_arg(ap, const char*);
                // A null %s argument is undefined in the C library, hence the substitute.
                // Precision still applies to it: %.3s gives "(nu".
                appendPrintf(out, full.c_str(), text ? text : "(null)");
            } else {
                out.append(start);
                p = "";
            }
            continue;
        case 'p':
            appendPrintf(out, full.c_str(), va_arg(ap, void*));
            continue;
        case 'C': {
            std::string piece;
            // Each %C is converted alone, so a surrogate pair passed as two of them gives two
            // U+FFFD; %S joins such pairs.
            appendUtf8(piece, static_cast<char32_t>(static_cast<uint16_t>(va_arg(ap, int))));
            appendPadded(out, piece, leftAlign, width);
            continue;
        }
        case 'S': {
            const auto* units = va_arg(ap, const uint16_t*);
            std::string piece;
            if (units) {
                appendUtf16(piece, units);
            } else {
                piece = "(null)";
            }
            appendPadded(out, piece, leftAlign, width);
            continue;
        }
        default:
            // %n, and anything unknown: the argument list can no longer be followed safely.
            out.append(start);
            p = "";
            continue;
        }
    }
    va_end(ap);
    return out;
}

std::string formatString(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = formatStringV(format, args);
    // formatStringV ends only its own copy, so the list started here is ended here.
    va_end(args);
    return text;
}

bool isValidUtf8(const std::string& s) {
    return isValidUtf8(s.data(), s.size());
}

} // namespace qelp
