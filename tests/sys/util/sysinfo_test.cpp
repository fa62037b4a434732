/*
 * Checks version parsing and comparison, process and window queries, path and title buffers, and
 * conversion between UTF-8 and UTF-16. Expected values come from fixed tables or, for the running
 * system, from uname and getpid. Outputs are often preset to values the call should not produce,
 * so that one left unwritten shows up.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <sys/utsname.h>
#include <unistd.h>

#include "sys/util/qel_queries.h"
#include "sys/util/qel_sysinfo.h"

namespace {

TEST(SystemInfo, Versions) {
    struct Case {
        const char* release;
        uint32_t major, minor, fix;
    } releases[] = {{"6.1.0-18-amd64", 6, 1, 0},
                    {"5.15.133.1-microsoft", 5, 15, 133},
                    {"4", 4, 0, 0},
                    {"", 0, 0, 0},
                    {"x.1", 0, 0, 0},
                    {"3.2a.7", 3, 2, 0}};
    // Parsing ends at the first character that does not continue the version: "3.2a.7" gives 3, 2,
    // 0 because the "a" stops it before the 7.
    for (const Case& c : releases) {
        // No row expects a 9, so the parser has to write all three outputs, even for empty text.
        uint32_t M = 9, m = 9, f = 9;
        ParseSystemVersion(c.release, &M, &m, &f);
        EXPECT_EQ(M, c.major) << c.release;
        EXPECT_EQ(m, c.minor) << c.release;
        EXPECT_EQ(f, c.fix) << c.release;
    }

    // The minor number decides only when the majors are equal: 11.0 passes against 10.6 although 0
    // is less than 6.
    EXPECT_EQ(VersionAtLeast(10, 9, 10, 6), 1);
    EXPECT_EQ(VersionAtLeast(11, 0, 10, 6), 1);
    EXPECT_EQ(VersionAtLeast(10, 5, 10, 6), 0);
    // Equal versions are not above each other, and minors compare as numbers, so 10.10 is above
    // 10.9.
    EXPECT_EQ(VersionAbove(10, 9, 10, 9), 0);
    EXPECT_EQ(VersionAbove(10, 10, 10, 9), 1);
    EXPECT_EQ(VersionAbove(11, 0, 10, 9), 1);

    // The kernel release goes through the parser checked above, so the expected numbers follow the
    // machine the test runs on.
    utsname u;
    ASSERT_EQ(uname(&u), 0);
    uint32_t M, m, pM, pm, pf;
    ParseSystemVersion(u.release, &pM, &pm, &pf);
    EXPECT_EQ(GetSystemVersion(&M, &m, nullptr), 1);
    EXPECT_EQ(M, pM);
    EXPECT_EQ(m, pm);
    EXPECT_EQ(IsSystemVersion(pM, pm), 1);
    EXPECT_EQ(IsSystemVersionAtLeast(int32_t(pM), int32_t(pm)), 1);
    EXPECT_EQ(IsSystemVersionAbove(int32_t(pM), int32_t(pm)), 0);
    EXPECT_STREQ(GetPlatformName(), "MACOSX");
}

TEST(SystemInfo, BundleVersions) {
    struct Case {
        const char* text;
        bool ok;
        uint32_t major, minor, fix;
    } cases[] = {{"2", true, 2, 0, 0},     {"1.2.3.4", true, 1, 2, 3}, {"3.x", true, 3, 0, 0},
                 {"10.7", true, 10, 7, 0}, {"", false, 0, 0, 0},       {nullptr, false, 0, 0, 0}};
    for (const Case& c : cases) {
        uint32_t M = 0, m = 0, f = 0;
        EXPECT_EQ(ParseBundleVersion(c.text, &M, &m, &f), c.ok) << (c.text ? c.text : "null");
        // What a failed parse leaves in the outputs is not checked.
        if (c.ok) {
            EXPECT_EQ(M, c.major);
            EXPECT_EQ(m, c.minor);
            EXPECT_EQ(f, c.fix);
        }
    }
    // A null name and "qelclient" are both accepted, and each output pointer may be null.
    uint32_t M = 9;
    EXPECT_TRUE(GetBundleVersion(nullptr, &M, nullptr, nullptr));
    EXPECT_TRUE(GetBundleVersion("qelclient", nullptr, nullptr, nullptr));
    EXPECT_FALSE(GetBundleVersion("some.other.bundle", &M, nullptr, nullptr));
}

TEST(Queries, FailureValuesWithoutAWindowServer) {
    EXPECT_EQ(GetWindowServerConnection(), 0u);
    EXPECT_EQ(GetFrontProcessPID(), 0u);
    EXPECT_EQ(GetCurrentProcessPID(), uint32_t(getpid()));
    // A non-null pointer and a non-zero count show that the failing call resets both. Freeing the
    // resulting null list must then be harmless.
    uint32_t* list = reinterpret_cast<uint32_t*>(1);
    uint32_t count = 7;
    EXPECT_FALSE(GetWindowList(&list, &count));
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(count, 0u);
    FreeWindowList(list);
    // The query succeeds and writes 0 over the 5; without an output pointer it fails.
    uint32_t on = 5;
    EXPECT_TRUE(IsWindowOnCurrentWorkspace(1, &on));
    EXPECT_EQ(on, 0u);
    EXPECT_FALSE(IsWindowOnCurrentWorkspace(1, nullptr));
    char title[4] = "abc";
    EXPECT_EQ(GetWindowTitle(1, title, 4), 0u);
    EXPECT_STREQ(title, "abc") << "left unchanged";

    // The two differ only in the second number, which holds the process id.
    const ProcessSerialNumber self{0, uint32_t(getpid())}, other{0, uint32_t(getpid()) + 1};
    EXPECT_EQ(IsCurrentProcess(&self), 1);
    EXPECT_EQ(IsCurrentProcess(&other), 0);
    EXPECT_EQ(IsSameProcessSN(&self, &self), 1);
    EXPECT_EQ(IsSameProcessSN(&self, nullptr), 0);
    std::string s = "x";
    const ProcessSerialNumber psn{0, 12345};
    FormatProcessSerialNumber(s, &psn);
    EXPECT_EQ(s, "[0,12345]");
    FormatProcessSerialNumber(s, nullptr);
    EXPECT_EQ(s, "");
    EXPECT_EQ(IntToString(-42), "-42");

    FSSpec spec{};
    EXPECT_FALSE(FSSpecFromPath("/tmp", &spec));
    // The name starts with a length byte and has no terminator: 5, then "hello". Four bytes of
    // buffer hold "hel" and the terminating zero, and the cut still counts as success.
    spec.name[0] = 5;
    std::memcpy(spec.name + 1, "hello", 5);
    char buf[4];
    EXPECT_EQ(HFSPathFromFSSpec(&spec, buf, sizeof buf), 1u);
    EXPECT_STREQ(buf, "hel");
    EXPECT_EQ(HFSPathFromFSSpec(nullptr, buf, sizeof buf), 0u);
}

TEST(Queries, Utf8Conversion) {
    const std::u16string six = u"abcdef";
    char buf[16];
    // The result counts the terminator, 6 + 1 = 7, and a null buffer only asks for that size.
    EXPECT_EQ(UTF8FromCFString(&six, nullptr, 0), 7u);
    EXPECT_EQ(UTF8FromCFString(&six, buf, 4), 4u);
    EXPECT_STREQ(buf, "abc");
    // One byte has room for the terminator alone; with a size of 0 nothing can be written and the
    // result is 0.
    EXPECT_EQ(UTF8FromCFString(&six, buf, 1), 1u);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(UTF8FromCFString(&six, buf, 0), 0u);
    EXPECT_EQ(UTF8FromCFString(nullptr, buf, 4), 0u);
    const std::u16string empty;
    EXPECT_EQ(UTF8FromCFString(&empty, buf, 4), 1u);

    const std::u16string euro = u"\u20ACx"; // 3 bytes, then 1
    EXPECT_EQ(UTF8FromCFString(&euro, nullptr, 0), 5u);
    // Beside the terminator only two bytes are left for a three-byte character. The result is 0,
    // not the 1 of an empty string; one byte more gives 3 + 1 = 4.
    EXPECT_EQ(UTF8FromCFString(&euro, buf, 3), 0u) << "the first character does not fit";
    EXPECT_EQ(UTF8FromCFString(&euro, buf, 4), 4u);
    // A surrogate without its partner has no UTF-8 form and becomes "?", so the size is 2 + 1.
    const std::u16string lone = {0xD800, u'a'};
    EXPECT_EQ(UTF8FromCFString(&lone, buf, sizeof buf), 3u);
    EXPECT_STREQ(buf, "?a");

    // A length of 0 means up to the terminator, while the 3 below takes just three bytes. The
    // four-byte character becomes a surrogate pair.
    auto s = CFStringFromUTF8("h\xC3\xA9llo \xF0\x9F\x98\x80", 0);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(*s, u"h\u00E9llo \U0001F600");
    EXPECT_EQ(*CFStringFromUTF8("abcdef", 3), u"abc");
    EXPECT_EQ(CFStringFromUTF8("\xC3", 0), nullptr) << "cut character";
    EXPECT_EQ(CFStringFromUTF8("\xC0\xAF", 0), nullptr) << "overlong";
    EXPECT_EQ(CFStringFromUTF8(nullptr, 0), nullptr);
}

} // namespace
