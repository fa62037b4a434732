/*
 * Normalises line ends and formats hex dumps. The two ConvertLineEnds wrappers choose the CR and
 * LF codes, for UTF-16 after looking at the text's byte order, and hand them to one template that
 * does the copying. For dumps, HexDumpLength caps the byte count, FormatHexDump builds the text,
 * and the TraceHexDump overloads all end in the three-argument one.
 */
#include "sys/util/qel_text.h"

#include <cstdio>
#include <cstdlib>

namespace {

template <typename Char, typename String>
void ConvertLineEnds(String& out, std::basic_string_view<Char> in, Char cr, Char lf, const Char* line_end,
                     size_t line_end_length) {
    // The output is emptied before the input is read, so `in` must not be a view of `out`.
    out.clear();
    // A null line_end makes an empty replacement whatever its length says, which removes the line
    // ends from the text.
    const std::basic_string_view<Char> end(line_end ? line_end : in.data(), line_end ? line_end_length : 0);
    // The start of the ordinary characters not yet copied, npos when there are none; a whole
    // stretch goes out in one append.
    size_t run = std::basic_string_view<Char>::npos;
    for (size_t i = 0; i < in.size(); ++i) {
        const Char c = in[i];
        if (c != cr && c != lf) {
            if (run == std::basic_string_view<Char>::npos) run = i;
            continue;
        }
        if (run != std::basic_string_view<Char>::npos) {
            out.append(in.substr(run, i - run));
            run = std::basic_string_view<Char>::npos;
        }
        // The LF of a CR LF pair adds nothing, because its CR has already written the replacement.
        // "a\r\n\nb" thus gives a, end, end, b: the second LF follows an LF, not a CR.
        if (!(c == lf && i > 0 && in[i - 1] == cr)) out.append(end);
    }
    if (run != std::basic_string_view<Char>::npos) out.append(in.substr(run));
}

} // namespace

int DetectUtf16ByteOrder(std::u16string_view text) {
    // An empty text counts as code unit 0, which passes every test below and ends as unknown.
    // 0x0041 is host order, 0x4100 swapped, and 0x4E2D unknown since neither byte is 0.
    const uint16_t u = text.empty() ? 0 : uint16_t(text[0]);
    if (u == 0xFEFF) return kQELByteOrderHost;
    if (u == 0xFFFE) return kQELByteOrderSwapped;
    const uint8_t lo = uint8_t(u), hi = uint8_t(u >> 8);
    if (lo != 0 && hi == 0) return kQELByteOrderHost;
    if (lo == 0 && hi != 0) return kQELByteOrderSwapped;
    return kQELByteOrderUnknown;
}

void GetLineEndCodes(std::u16string_view text, char16_t* cr, char16_t* lf) {
    // An unknown order is treated as the host's.
    const bool swapped = DetectUtf16ByteOrder(text) == kQELByteOrderSwapped;
    if (cr) *cr = swapped ? 0x0D00 : 0x000D;
    if (lf) *lf = swapped ? 0x0A00 : 0x000A;
}

void GetLineEndCodesA(char* cr, char* lf) {
    if (cr) *cr = 13;
    if (lf) *lf = 10;
}

void ConvertLineEndsW(std::u16string& out, std::u16string_view in, const char16_t* line_end,
                      size_t line_end_length) {
    // The replacement is appended as given, so for a swapped text the caller must supply line_end
    // in swapped order too.
    char16_t cr, lf;
    GetLineEndCodes(in, &cr, &lf);
    ConvertLineEnds<char16_t>(out, in, cr, lf, line_end, line_end_length);
}

void ConvertLineEndsA(std::string& out, std::string_view in, const char* line_end, size_t line_end_length) {
    char cr, lf;
    GetLineEndCodesA(&cr, &lf);
    ConvertLineEnds<char>(out, in, cr, lf, line_end, line_end_length);
}

uint32_t HexDumpLength(int32_t kind, uint32_t length) {
    switch (kind) {
    case kQELHexDumpNone:
        return 0;
    case kQELHexDumpShort:
        return length < 20 ? length : 20;
    case kQELHexDumpLong:
        return length < 128 ? length : 128;
    default:
        return length;
    }
}

char* FormatHexDump(int32_t kind, const uint8_t* bytes, int32_t length) {
    // Tested while still signed: a negative length cast to uint32_t would become a huge count.
    const size_t n = (bytes && length > 0) ? HexDumpLength(kind, uint32_t(length)) : 0;
    // Three characters a byte, with the zeroed rest ending the string; the + 2 also keeps the size
    // above 0 for an empty dump. Two bytes 0A FF fill 6 of 8 characters as "0A FF ".
    char* text = static_cast<char*>(std::calloc(n * 3 + 2, 1));
    if (!text) return nullptr;
    static const char kDigits[] = "0123456789ABCDEF";
    for (size_t i = 0; i < n; ++i) {
        text[i * 3] = kDigits[bytes[i] >> 4];
        text[i * 3 + 1] = kDigits[bytes[i] & 0xF];
        text[i * 3 + 2] = ' ';
    }
    return text;
}

void TraceHexDump(int32_t kind, const uint8_t* bytes, int32_t length) {
    // free accepts null, so a failed allocation needs no test.
    std::free(FormatHexDump(kind, bytes, length));
}

void TraceHexDump(int32_t kind, uint32_t, const uint8_t* bytes, int32_t length) {
    TraceHexDump(kind, bytes, length);
}

void TraceHexDump(int32_t kind, uint32_t, uint32_t, const uint8_t* bytes, int32_t length) {
    TraceHexDump(kind, bytes, length);
}

void TraceHexDump(int32_t kind, uint32_t, uint32_t, uint32_t, const uint8_t* bytes, int32_t length) {
    TraceHexDump(kind, bytes, length);
}
