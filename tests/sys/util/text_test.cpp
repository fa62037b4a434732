/*
 * Checks line end conversion in 8-bit and UTF-16 text, the byte order guess, and hex dumps with
 * their length limits. Most tests run a table of inputs against exact outputs, with edge cases
 * such as empty text and negative lengths as rows of their own.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "sys/util/qel_text.h"

namespace {

TEST(LineEnds, EightBit) {
    struct Case {
        std::string in, line_end, out;
    } cases[] = {
        {"a\nb\rc\r\nd", "\r\n", "a\r\nb\r\nc\r\nd"},
        {"a\r\nb", "\n", "a\nb"},
        {"a\n\rb", "\n", "a\n\nb"},
        {"\r\n\r\n", "|", "||"},
        {"\n", "\r\n", "\r\n"},
        {"plain", "\r\n", "plain"},
        {"", "\r\n", ""},
        {"a\r", "", "a"},
    };
    // CR LF counts as one line end but LF CR as two, which is why "a\n\rb" gives two. An empty
    // replacement removes line ends.
    for (const Case& c : cases) {
        // The old text must be replaced, not appended to; the row with empty input depends on
        // this.
        std::string out = "stale";
        ConvertLineEndsA(out, c.in, c.line_end.data(), c.line_end.size());
        EXPECT_EQ(out, c.out) << testing::PrintToString(c.in);
    }
    char cr = 0, lf = 0;
    GetLineEndCodesA(&cr, &lf);
    EXPECT_EQ(cr, 13);
    EXPECT_EQ(lf, 10);
    // Either output may be left out.
    GetLineEndCodesA(nullptr, nullptr);
}

TEST(LineEnds, Utf16InBothByteOrders) {
    const char16_t crlf[] = {0x0D, 0x0A};
    std::u16string out;
    ConvertLineEndsW(out, u"x\ny\rz", crlf, 2);
    EXPECT_EQ(out, u"x\r\ny\r\nz");

    // A byte-swapped text: its line ends are 0x0D00 and 0x0A00, and 0x000A is an ordinary unit.
    const std::u16string swapped = {0x4100, 0x0A00, 0x4200, 0x000A, 0x0D00, 0x0A00};
    char16_t cr = 0, lf = 0;
    GetLineEndCodes(swapped, &cr, &lf);
    EXPECT_EQ(cr, 0x0D00);
    EXPECT_EQ(lf, 0x0A00);
    const char16_t swapped_crlf[] = {0x0D00, 0x0A00};
    // The lone 0x0A00 grows into a pair while the pair at the end stays one, so six units become
    // seven.
    ConvertLineEndsW(out, swapped, swapped_crlf, 2);
    EXPECT_EQ(out, (std::u16string{0x4100, 0x0D00, 0x0A00, 0x4200, 0x000A, 0x0D00, 0x0A00}));
}

TEST(ByteOrder, FromTheFirstUnit) {
    struct Case {
        std::u16string text;
        int order;
    } cases[] = {
        {{0xFEFF, 0x41}, kQELByteOrderHost},    {{0xFFFE}, kQELByteOrderSwapped},
        {{0x0041}, kQELByteOrderHost},          {{0x4100}, kQELByteOrderSwapped},
        {{0x0D00}, kQELByteOrderSwapped},       {{0x4142}, kQELByteOrderUnknown},
        {{0x0000, 0x41}, kQELByteOrderUnknown}, {{}, kQELByteOrderUnknown},
    };
    // A zero byte on one side tells the order: 0x0041 is host order, 0x4100 swapped. With no zero
    // byte (0x4142) or two (0x0000) it stays unknown.
    for (const Case& c : cases)
        EXPECT_EQ(DetectUtf16ByteOrder(c.text), c.order) << std::hex << (c.text.empty() ? 0 : int(c.text[0]));
}

TEST(HexDump, LengthsAndText) {
    // Kind 0 dumps nothing, kind 1 at most 20 bytes, kind 2 at most 128; kinds 3 and -1 take the
    // full length.
    EXPECT_EQ(HexDumpLength(0, 200), 0u);
    EXPECT_EQ(HexDumpLength(1, 200), 20u);
    EXPECT_EQ(HexDumpLength(1, 5), 5u);
    EXPECT_EQ(HexDumpLength(2, 200), 128u);
    EXPECT_EQ(HexDumpLength(3, 200), 200u);
    EXPECT_EQ(HexDumpLength(-1, 7), 7u);

    struct Case {
        int32_t kind;
        std::vector<uint8_t> bytes;
        int32_t length;
        std::string text;
    } cases[] = {
        {2, {0x0A, 0xFF}, 2, "0A FF "},
        {0, {0x0A, 0xFF}, 2, ""},
        {3, {0x00, 0x5a}, 2, "00 5A "},
        {3, {0x0A, 0xFF}, -1, ""}, // a negative length dumps nothing
        {1, std::vector<uint8_t>(30, 0x11), 30,
         [] {
             std::string s;
             // Kind 1 stops after 20 of the 30 bytes, each written as two digits and a space.
             for (int i = 0; i < 20; ++i)
                 s += "11 ";
             return s;
         }()},
    };
    for (const Case& c : cases) {
        // The caller owns the text and releases it with free, not delete. An empty dump still
        // gives a string, not null.
        std::unique_ptr<char, decltype(&std::free)> text(FormatHexDump(c.kind, c.bytes.data(), c.length),
                                                         &std::free);
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(std::string(text.get()), c.text);
    }
    // Nothing is compared here: the call only has to return when the data is null and the length
    // is 5.
    TraceHexDump(2, 1, 2, 3, nullptr, 5);
}

} // namespace
