/*
 * Checks the text produced by the formatter and by describe, mostly through tables that pair a
 * result with its expected string. The formatter's cases cover C directives, the object directive
 * %@ and directives it must leave as they stand. The last check ties the two together: %@ must
 * give the same text as describe.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/base/format.h"

using qelp::formatString;
using qelp::Value;

// The formatter reads variadic arguments, so each case is one call; the table is the list below.
TEST(Format, DirectivesOfTheCLibraryAndTheObjectDirective) {
    const Value text("hello");
    const Value number(42);
    // H, é and a surrogate pair, ended by a zero. D83D DE00 is the single character U+1F600, so %S
    // must write it as the four bytes F0 9F 98 80, not as two halves.
    const uint16_t utf16[] = {0x0048, 0x00E9, 0xD83D, 0xDE00, 0};
    // In the %hhd case, 300 is cut to a signed char: 300 - 256 = 44.
    const struct {
        std::string got, expected;
    } cases[] = {
        {formatString("x=%d", 5), "x=5"},
        {formatString("%s and %@", "c", &text), "c and hello"},
        {formatString("[%8@|%-6@]", &text, &number), "[   hello|42    ]"},
        {formatString("%@", static_cast<const Value*>(nullptr)), "(null)"},
        {formatString("%lld %llu %zu %hhd %ld", -1LL, 18446744073709551615ULL, size_t{7}, 300, -2L),
         "-1 18446744073709551615 7 44 -2"},
        {formatString("%qd", 1LL << 40), "1099511627776"},
        {formatString("%.*f|%*d|%-*d|", 2, 3.14159, 4, 7, 3, 1), "3.14|   7|1  |"},
        {formatString("%#x %o %X %c", 255u, 8u, 0xABu, 'Z'), "0xff 10 AB Z"},
        {formatString("%5.1e", 12345.0), "1.2e+04"},
        {formatString("100%% sure"), "100% sure"},
        {formatString("%C%C", 0x41, 0xE9), "A\xC3\xA9"},
        {formatString("%S", utf16), "H\xC3\xA9\xF0\x9F\x98\x80"},
        {formatString("%s", static_cast<const char*>(nullptr)), "(null)"},
        // Directives that cannot be followed safely end the reading of arguments.
        {formatString("a%d %n b", 1, nullptr), "a1 %n b"},
        {formatString("a %1$d b", 1), "a %1$d b"},
        {formatString("tail %"), "tail %"},
        {formatString("%k %d", 5), "%k %d"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.got, c.expected);
    }
}

TEST(Format, DescribeGivesEachKindItsText) {
    Value d = Value::dictionary();
    d.set("k", "v");
    const unsigned char bytes[] = {0, 1, 2, 3, 0xAB};
    // Data is written in groups of four bytes. Dates count seconds from the start of 2001 in UTC,
    // so -1.5 falls at 23:59:58.5 on the last day of 2000 and the fraction is dropped.
    const struct {
        Value value;
        std::string expected;
    } cases[] = {
        {Value("t"), "t"},
        {Value(-12), "-12"},
        {Value(0.1), "0.1"},
        {Value(2.5e-8), "2.5e-08"},
        {Value(true), "1"},
        {Value::data(bytes, sizeof bytes), "<00010203 ab>"},
        {Value::date(599627045.0), "2020-01-02 03:04:05 +0000"},
        {Value::date(-1.5), "2000-12-31 23:59:58 +0000"},
        {Value(), "(null)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qelp::describe(c.value), c.expected);
    }
    // Containers are written as their XML property list.
    const std::string xml = qelp::describe(d);
    // Searching backwards from position 0 can match only at the start, so this tests the prefix.
    EXPECT_EQ(xml.rfind("<?xml", 0), 0u) << xml;
    EXPECT_NE(xml.find("<key>k</key>"), std::string::npos);
    EXPECT_NE(xml.find("<string>v</string>"), std::string::npos);
    EXPECT_EQ(formatString("%@", &d), xml);
}
