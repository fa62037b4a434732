/*
 * Converts text between UTF-16LE, UTF-8, code page 1252 and ISO Latin-1, checks UTF-8, and names
 * message types for logs. The conversions go one code point at a time: a decoder yields the code
 * point, and put_utf8 or unicode_to_cp1252 turns it into target bytes. RdpUtf8SequenceLength alone
 * decides what counts as well-formed, for the validity check as well as for the conversion out of
 * UTF-8. The only shared data are constant tables, so calls do not depend on one another.
 */
#include "net/rdp/rdp_text.h"

#include <cstddef>

namespace {

// Code page 1252 bytes 0x80 to 0x9F; 0 marks the five undefined ones.
const uint16_t kCp1252High[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                  0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                  0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                  0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

uint32_t cp1252_to_unicode(uint8_t b) {
    // Outside 0x80 to 0x9F the code page agrees with Unicode, so the byte is the code point. 0x80
    // becomes U+20AC through the table, and the undefined 0x81 becomes '?'.
    if (b < 0x80 || b >= 0xA0) return b;
    uint16_t u = kCp1252High[b - 0x80];
    return u ? u : '?';
}

// Writes c as UTF-8 when it fits whole; false when it does not.
bool put_utf8(uint32_t c, uint8_t* dst, uint32_t cap, uint32_t& n) {
    uint8_t b[4];
    uint32_t len;
    if (c < 0x80) {
        b[0] = uint8_t(c);
        len = 1;
    } else if (c < 0x800) {
        b[0] = uint8_t(0xC0 | c >> 6);
        b[1] = uint8_t(0x80 | (c & 0x3F));
        len = 2;
    } else if (c < 0x10000) {
        // U+20AC splits into 2, 0x02 and 0x2C, giving E2 82 AC.
        b[0] = uint8_t(0xE0 | c >> 12);
        b[1] = uint8_t(0x80 | (c >> 6 & 0x3F));
        b[2] = uint8_t(0x80 | (c & 0x3F));
        len = 3;
    } else {
        b[0] = uint8_t(0xF0 | c >> 18);
        b[1] = uint8_t(0x80 | (c >> 12 & 0x3F));
        b[2] = uint8_t(0x80 | (c >> 6 & 0x3F));
        b[3] = uint8_t(0x80 | (c & 0x3F));
        len = 4;
    }
    // n never exceeds cap, so the subtraction cannot wrap. The character is complete in b before
    // this test, so dst never receives part of one.
    if (cap - n < len) return false;
    for (uint32_t i = 0; i < len; ++i)
        dst[n + i] = b[i];
    n += len;
    return true;
}

// The next code point of UTF-16LE text at i (advanced); '?' for an unpaired surrogate.
uint32_t next_utf16(const uint8_t* src, uint32_t units, uint32_t& i) {
    // The caller makes sure that i is below units; this first read is not checked.
    uint32_t u = src[2 * i] | src[2 * i + 1] << 8;
    ++i;
    if (u >= 0xD800 && u < 0xDC00) {
        if (i < units) {
            uint32_t v = src[2 * i] | src[2 * i + 1] << 8;
            if (v >= 0xDC00 && v < 0xE000) {
                ++i;
                // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
                return 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00);
            }
        }
        // Just the high surrogate has been consumed, so the unit after it is decoded on its own
        // next time.
        return '?';
    }
    if (u >= 0xDC00 && u < 0xE000) return '?';
    return u;
}

// U+2122 sits at index 25 of the table and gives 0x99. U+0080 to U+009F are not in the table and
// end as '?'.
uint8_t unicode_to_cp1252(uint32_t c) {
    if (c < 0x80 || (c >= 0xA0 && c < 0x100)) return uint8_t(c);
    for (uint32_t i = 0; i < 32; ++i)
        if (kCp1252High[i] && kCp1252High[i] == c) return uint8_t(0x80 + i);
    return '?';
}

} // namespace

// Reads the source as code page 1252 in spite of the name, so a byte can grow to three: 0x80
// becomes E2 82 AC.
uint32_t ConvertLatin1ToUtf8(const uint8_t* src, uint32_t srcLength, uint8_t* dst, uint32_t dstCapacity) {
    if (!src || !dst) return 0;
    uint32_t n = 0;
    for (uint32_t i = 0; i < srcLength; ++i)
        if (!put_utf8(cp1252_to_unicode(src[i]), dst, dstCapacity, n)) break;
    return n;
}

// Takes each byte as the code point itself, so 0x80 becomes C2 80 here and no byte needs more than
// two.
uint32_t ConvertIsoLatin1ToUtf8(const uint8_t* src, uint32_t srcLength, uint8_t* dst, uint32_t dstCapacity) {
    if (!src || !dst) return 0;
    uint32_t n = 0;
    for (uint32_t i = 0; i < srcLength; ++i)
        if (!put_utf8(src[i], dst, dstCapacity, n)) break;
    return n;
}

uint32_t ConvertUtf16ToUtf8(const uint8_t* src, uint32_t srcLength, uint8_t* dst, uint32_t dstCapacity) {
    if (!src || !dst) return 0;
    // An odd last byte is ignored. A zero unit does not end the text but is converted like any
    // other.
    uint32_t units = srcLength / 2, n = 0;
    for (uint32_t i = 0; i < units;)
        if (!put_utf8(next_utf16(src, units, i), dst, dstCapacity, n)) break;
    return n;
}

uint32_t ConvertUtf16ToLatin1(const uint8_t* src, uint32_t srcLength, uint8_t* dst, uint32_t dstCapacity) {
    if (!src || !dst) return 0;
    uint32_t units = srcLength / 2, n = 0;
    // A surrogate pair takes two units and yields a single '?'.
    for (uint32_t i = 0; i < units && n < dstCapacity;)
        dst[n++] = unicode_to_cp1252(next_utf16(src, units, i));
    return n;
}

size_t RdpUtf8SequenceLength(const char* p, size_t n) {
    // The first byte is read before n is looked at, so n must be at least 1.
    const uint8_t b = uint8_t(p[0]);
    if (b < 0x80) return 1;
    size_t length;
    uint32_t c, least;
    if ((b & 0xE0) == 0xC0)
        length = 2, c = b & 0x1F, least = 0x80;
    else if ((b & 0xF0) == 0xE0)
        length = 3, c = b & 0x0F, least = 0x800;
    else if ((b & 0xF8) == 0xF0)
        length = 4, c = b & 0x07, least = 0x10000;
    else
        return 0;
    if (n < length) return 0;
    for (size_t i = 1; i < length; ++i) {
        if ((uint8_t(p[i]) & 0xC0) != 0x80) return 0;
        c = c << 6 | (uint8_t(p[i]) & 0x3F);
    }
    // The value is checked after decoding because the bit patterns alone let bad forms through: C0
    // 80 decodes to 0, below the 0x80 that two bytes must reach, and ED A0 80 to the surrogate
    // 0xD800.
    if (c < least || c > 0x10FFFF || (c >= 0xD800 && c < 0xE000)) return 0;
    return length;
}

// Empty text is valid, and a NUL byte counts as an ordinary character.
bool RdpUtf8Valid(const char* text, size_t n) {
    for (size_t at = 0; at < n;) {
        const size_t length = RdpUtf8SequenceLength(text + at, n - at);
        if (!length) return false;
        at += length;
    }
    return true;
}

uint32_t ConvertUtf8ToCp1252(const uint8_t* src, uint32_t srcLength, uint8_t* dst, uint32_t dstCapacity) {
    if (!src || !dst) return 0;
    const char* text = reinterpret_cast<const char*>(src);
    uint32_t n = 0;
    for (uint32_t at = 0; at < srcLength && n < dstCapacity;) {
        const size_t length = RdpUtf8SequenceLength(text + at, srcLength - at);
        if (!length) {
            dst[n++] = '?';
            ++at;
            continue;
        }
        uint32_t c = uint8_t(text[at]);
        if (length > 1) {
            // Strips the length bits of the lead byte: the mask is 0x1F for two bytes, 0x0F for
            // three and 0x07 for four.
            c &= 0x7F >> length;
            for (size_t i = 1; i < length; ++i)
                c = c << 6 | (uint8_t(text[at + i]) & 0x3F);
        }
        dst[n++] = unicode_to_cp1252(c);
        at += uint32_t(length);
    }
    return n;
}

char* RdpNarrowUtf16(const uint8_t* src, uint32_t srcLength, char* dst, uint32_t size) {
    if (!dst || size == 0) return dst;
    uint32_t n = 0;
    // The i + 1 test ignores an odd last byte, and the n + 1 test keeps room for the NUL. A null
    // source gives an empty string.
    for (uint32_t i = 0; src && i + 1 < srcLength && n + 1 < size; i += 2) {
        if (src[i] == 0 && src[i + 1] == 0) break;
        dst[n++] = char(src[i]);
    }
    dst[n] = 0;
    return dst;
}

namespace {

const char* Name(const char* const* table, uint32_t count, uint32_t type) {
    return type >= 1 && type <= count ? table[type - 1] : "<\?\?\?>";
}

} // namespace

const char* RdpClipboardMessageName(uint32_t type) {
    static const char* const names[] = {
        "RDP_CB_MONITOR_READY",       "RDP_CB_FORMAT_LIST",          "RDP_CB_FORMAT_LIST_RESPONSE",
        "RDP_CB_FORMAT_DATA_REQUEST", "RDP_CB_FORMAT_DATA_RESPONSE", "RDP_CB_TEMP_DIRECTORY",
        "RDP_CB_CLIP_CAPS",           "RDP_CB_FILECONTENTS_REQUEST", "RDP_CB_FILECONTENTS_RESPONSE"};
    return Name(names, sizeof names / sizeof names[0], type);
}

const char* RdpSoundMessageName(uint32_t type) {
    static const char* const names[] = {"RDP_SNDC_CLOSE",    "RDP_SNDC_WAVE",        "RDP_SNDC_SETVOLUME",
                                        "RDP_SNDC_SETPITCH", "RDP_SNDC_WAVECONFIRM", "RDP_SNDC_TRAINING",
                                        "RDP_SNDC_FORMATS",  "RDP_SNDC_CRYPTKEY",    "RDP_SNDC_WAVEENCRYPT",
                                        "RDP_SNDC_UDPWAVE",  "RDP_SNDC_UDPWAVELAST", "RDP_SNDC_QUALITYMODE"};
    return Name(names, sizeof names / sizeof names[0], type);
}
