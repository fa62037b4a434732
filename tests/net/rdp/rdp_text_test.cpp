/*
 * Runs the text helpers over tables of input and expected output. The converters share one
 * signature and return the number of bytes written, which lets a single loop drive them all. The
 * other tests cover narrowing UTF-16 into a fixed char buffer and looking up message names by
 * number.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "net/rdp/rdp_text.h"

namespace {

using Converter = uint32_t (*)(const uint8_t*, uint32_t, uint8_t*, uint32_t);

struct Case {
    const char* name;
    Converter convert;
    std::vector<uint8_t> in;
    uint32_t capacity;
    std::vector<uint8_t> out;
};

// Lays the units out low byte first, whatever the host's byte order: 0x20AC becomes AC 20.
std::vector<uint8_t> u16(std::initializer_list<uint16_t> units) {
    std::vector<uint8_t> b;
    for (uint16_t u : units)
        b.push_back(uint8_t(u)), b.push_back(uint8_t(u >> 8));
    return b;
}

TEST(RdpText, ConversionTable) {
    // Byte 0x80 is the euro sign in 1252 but stays a control character in ISO Latin-1. A valid
    // character without a 1252 equivalent costs one '?', while ill-formed UTF-8 costs one per
    // byte: C0 AF gives two and ED A0 80 three.
    const Case cases[] = {
        {"empty", ConvertLatin1ToUtf8, {}, 16, {}},
        {"e acute", ConvertLatin1ToUtf8, {0xE9}, 16, {0xC3, 0xA9}},
        {"euro from 1252", ConvertLatin1ToUtf8, {0x80}, 16, {0xE2, 0x82, 0xAC}},
        {"undefined 1252 byte", ConvertLatin1ToUtf8, {0x41, 0x81}, 16, {0x41, '?'}},
        {"iso 0x80 is a control", ConvertIsoLatin1ToUtf8, {0x80, 0xE9}, 16, {0xC2, 0x80, 0xC3, 0xA9}},
        {"ascii utf16", ConvertUtf16ToUtf8, u16({'a', 'b'}), 16, {'a', 'b'}},
        {"surrogate pair", ConvertUtf16ToUtf8, u16({0xD83D, 0xDE00}), 16, {0xF0, 0x9F, 0x98, 0x80}},
        {"lone surrogate", ConvertUtf16ToUtf8, u16({0xDC00, 'x'}), 16, {'?', 'x'}},
        {"odd trailing byte dropped", ConvertUtf16ToUtf8, {'a', 0, 'b'}, 16, {'a'}},
        // "é€" needs 2 + 3 bytes: into 3 bytes only the first whole character goes.
        {"stops at a whole character", ConvertUtf16ToUtf8, u16({0xE9, 0x20AC}), 3, {0xC3, 0xA9}},
        {"to 1252", ConvertUtf16ToLatin1, u16({'A', 0xE9, 0x20AC, 0x4E2D}), 16, {'A', 0xE9, 0x80, '?'}},
        {"to 1252 full", ConvertUtf16ToLatin1, u16({'A', 'B', 'C'}), 2, {'A', 'B'}},
        {"utf8 to 1252",
         ConvertUtf8ToCp1252,
         {'A', 0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xE4, 0xB8, 0xAD, 0},
         16,
         {'A', 0xE9, 0x80, '?', 0}},
        {"ill-formed utf8 to 1252",
         ConvertUtf8ToCp1252,
         {0xC3, 'x', 0xC0, 0xAF, 0xED, 0xA0, 0x80},
         16,
         {'?', 'x', '?', '?', '?', '?', '?'}},
        {"utf8 to 1252 full", ConvertUtf8ToCp1252, {0xC3, 0xA9, 'b'}, 1, {0xE9}},
    };
    for (const Case& c : cases) {
        // The 0xEE filler exposes a byte that was counted but not written.
        std::vector<uint8_t> out(c.capacity + 4, 0xEE);
        uint32_t n = c.convert(c.in.data(), uint32_t(c.in.size()), out.data(), c.capacity);
        // Cutting to the returned count makes the comparison check the count as well as the bytes.
        out.resize(n);
        EXPECT_EQ(out, c.out) << c.name;
    }
    uint8_t buffer[4];
    EXPECT_EQ(ConvertUtf16ToUtf8(nullptr, 4, buffer, 4), 0u);
}

TEST(RdpText, NarrowingForLogs) {
    // Here size is that of the destination and includes the terminator, so 3 leaves room for "ab".
    // Narrowing keeps the low byte of each unit: 0x20AC becomes 0xAC.
    struct Case {
        const char* name;
        std::vector<uint8_t> in;
        uint32_t size;
        std::string out;
    } cases[] = {
        {"low bytes kept", u16({'R', 'i', 0x20AC, 't', 0}), 16, "Ri\xACt"},
        {"stops at the terminator", u16({'a', 0, 'b'}), 16, "a"},
        {"bounded by the buffer", u16({'a', 'b', 'c', 0}), 3, "ab"},
        {"bounded by the source", {'x', 0, 'y'}, 16, "x"},
        {"empty", {}, 16, ""},
    };
    for (const Case& c : cases) {
        char out[16];
        // Without this fill, a missing terminator could go unnoticed on a stack that happened to
        // hold zeros.
        std::memset(out, 'Z', sizeof out);
        // The destination itself is returned, so the call can stand directly as a log argument.
        EXPECT_EQ(RdpNarrowUtf16(c.in.data(), uint32_t(c.in.size()), out, c.size), out);
        EXPECT_EQ(std::string(out), c.out) << c.name;
    }
    char none = 'Z';
    // The temporary vector lives until the end of the full expression, so its data stays valid
    // during the call.
    RdpNarrowUtf16(u16({'a'}).data(), 2, &none, 0);
    EXPECT_EQ(none, 'Z') << "a buffer of size 0 is not written";
}

TEST(RdpText, MessageNames) {
    struct Case {
        const char* (*table)(uint32_t);
        uint32_t type;
        const char* name;
    } cases[] = {
        {RdpClipboardMessageName, 0, "<\?\?\?>"},
        {RdpClipboardMessageName, 1, "RDP_CB_MONITOR_READY"},
        {RdpClipboardMessageName, 7, "RDP_CB_CLIP_CAPS"},
        {RdpClipboardMessageName, 9, "RDP_CB_FILECONTENTS_RESPONSE"},
        {RdpClipboardMessageName, 10, "<\?\?\?>"},
        {RdpSoundMessageName, 0, "<\?\?\?>"},
        {RdpSoundMessageName, 1, "RDP_SNDC_CLOSE"},
        {RdpSoundMessageName, 7, "RDP_SNDC_FORMATS"},
        {RdpSoundMessageName, 12, "RDP_SNDC_QUALITYMODE"},
        {RdpSoundMessageName, 13, "<\?\?\?>"},
        {RdpSoundMessageName, 0xFFFFFFFF, "<\?\?\?>"},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(c.table(c.type), c.name) << c.type;
}

} // namespace
