/*
 * Checks the exact lines the logging functions hand to the core library. The fixture registers
 * record as the core's callback, which appends each line to a shared list under a mutex; a test
 * then logs something and compares the list that take returns and empties. The list is read
 * straight after the call, so the tests rely on the callback having run by the time the logging
 * function returns.
 */
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "framework/qel_core.h"
#include "platform/base/log_functions.h"
#include "platform/base/property_list.h"

namespace {

struct Line {
    int level, flags, code;
    std::string letter, text;
    bool operator==(const Line& o) const {
        return level == o.level && flags == o.flags && code == o.code && letter == o.letter && text == o.text;
    }
};

// Lets a failed comparison print the lines in readable form.
std::ostream& operator<<(std::ostream& os, const Line& l) {
    return os << "{" << l.level << ", " << l.flags << ", " << l.code << ", " << l.letter << ", \"" << l.text
              << "\"}";
}

std::mutex g_mutex;
std::vector<Line> g_lines;

// The fourth argument is dropped, so no test covers it. Null strings are stored as empty ones,
// because building a std::string from a null pointer is undefined.
int record(int level, int flags, int code, const char*, const char* letter, const char* text) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_lines.push_back(Line{level, flags, code, letter ? letter : "", text ? text : ""});
    return 0;
}

std::vector<Line> take() {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Moves the lines out and leaves an empty list, so lines from one case cannot be counted in
    // the next.
    return std::exchange(g_lines, {});
}

// The line expected for an ordinary message. Errors and warnings have the same level, 34, and
// differ in flags and letter: 2 with E, 4 with W.
Line info(const std::string& text) {
    return Line{34, 8, 0, "I", text};
}

// The real core's log, with a callback and no file.
class LogFunctions : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(QELCoreAvailable());
        // Stops a log that may still be running, so that the start below sets the level and the
        // missing file for this test.
        QELCoreLogStop();
        ASSERT_EQ(QELCoreLogRegCb(record), 0) << "the core library must be in QEL_LIBRARY_BIN";
        ASSERT_EQ(QELCoreLogStart(nullptr, 40, 0), 0);
        // Discards whatever the core logged while starting.
        take();
    }
    void TearDown() override {
        // This also runs when SetUp has failed, as gtest calls TearDown in that case too.
        QELCoreLogUnregCb(record);
        QELCoreLogStop();
    }
};

struct Case {
    const char* what;
    std::function<void()> call;
    std::vector<Line> expected;
};

} // namespace

TEST_F(LogFunctions, EachFunctionHandsTheCoreItsExactLine) {
    // The percent sign is part of the value: text put in by %@ must not be read as a format again.
    const qelp::Value percent("100%s of it");
    // A function name becomes a bracketed prefix, and an empty or null name adds none. The number
    // given to the pefix functions picks the kind of line: 2 an error, 4 a warning, 0 an ordinary
    // message.
    const Case cases[] = {
        {"plain", [] { NSDHLog("x=%d", 5); }, {info("QELCln: x=5")}},
        {"object", [&] { NSDHLog("got %@", &percent); }, {info("QELCln: got 100%s of it")}},
        {"function", [] { __NSDHLogFu("init", "done"); }, {info("QELCln: [init]: done")}},
        {"empty function", [] { __NSDHLogFu("", "done"); }, {info("QELCln: done")}},
        {"null function", [] { __NSDHLogFu(nullptr, "n=%u", 3u); }, {info("QELCln: n=3")}},
        // A function name is text, never part of the format.
        {"function with directives",
         [] { __NSDHLogFu("operator%s%n", "x=%d", 7); },
         {info("QELCln: [operator%s%n]: x=7")}},
        {"pefix error",
         [] { __NSDHLogPefix(2, "bad %s", "thing"); },
         {Line{34, 2, 0, "E", "QELCln: bad thing"}}},
        {"pefix zero", [] { __NSDHLogPefix(0, "ok"); }, {info("QELCln: ok")}},
        {"pefix warning with function",
         [] { __NSDHLogPefixFu(4, "validScreen", "Try use main screen: %@", nullptr); },
         {Line{34, 4, 0, "W", "QELCln: [validScreen]: Try use main screen: (null)"}}},
        {"pefix error with function",
         [] { __NSDHLogPefixFu(2, "SetCursor", "NEGATIVE cursor-hide counter: %d", -1); },
         {Line{34, 2, 0, "E", "QELCln: [SetCursor]: NEGATIVE cursor-hide counter: -1"}}},
        {"unimplemented",
         [] { NSDHLogUnimplemented("GetCursorPos"); },
         {info("QELCln: UNIMPLEMENTED: GetCursorPos")}},
        {"unimplemented without name",
         [] { NSDHLogUnimplemented(nullptr); },
         {info("QELCln: Functional is UNIMPLEMENTED")}},
        {"under construction",
         [] { NSDHLogUnderConstruction("zoom"); },
         {info("QELCln: UNDER CONSTRUCTION: zoom")}},
        {"under construction without name",
         [] { CDHLogUnderConstruction(""); },
         {info("QELCln: Functional is UNDER CONSTRUCTION")}},
        {"C unimplemented", [] { CDHLogUnimplemented("f"); }, {info("QELCln: UNIMPLEMENTED: f")}},
        {"C format", [] { CDHLog("a %s %d%%", "b", 50); }, {info("QELCln: a b 50%")}},
        {"C function", [] { __CDHLogFu("fn", "z"); }, {info("QELCln: [fn]: z")}},
        {"C pefix logs nothing",
         [] {
             // The value 2 gives an error line in the NSDH functions, yet these C counterparts
             // must produce nothing, with or without a function name.
             __CDHLogPefix(2, "x");
             __CDHLogPefixFu(2, "f", "x");
             __CDHLogPefixFu(2, "", "x");
         },
         {}},
        {"debug twins log nothing",
         [] {
             __NSDHDbgLogFu("f", "x");
             __NSDHDbgLogPefix(2, "x");
             __NSDHDbgLogPefixFu(2, "f", "x");
             NSDHDbgLogUnimplemented("f");
             NSDHDbgLogUnderConstruction("f");
             __CDHDbgLogFu("f", "x");
             __CDHDbgLogPefix(2, "x");
             __CDHDbgLogPefixFu(2, "f", "x");
             CDHDbgLogUnimplemented("f");
             CDHDbgLogUnderConstruction("f");
             __nsdhlogsutb();
         },
         {}},
    };
    for (const Case& c : cases) {
        c.call();
        // Taking the lines in each round also clears them, so an unexpected line is reported under
        // the case that caused it.
        EXPECT_EQ(take(), c.expected) << c.what;
    }
}

TEST_F(LogFunctions, PropertyListsAreLoggedAsTextOrXml) {
    qelp::Value dict = qelp::Value::dictionary();
    dict.set("uMsg", 15);
    dict.set("name", "a<b");
    NSDHLogPropertyList(&dict);
    auto lines = take();
    ASSERT_EQ(lines.size(), 1u);
    // The core's callbacks get line breaks as blanks.
    std::string xml = *qelp::writeXmlPropertyList(dict);
    for (char& ch : xml) {
        if (ch == '\n') {
            ch = ' ';
        }
    }
    EXPECT_EQ(lines[0], info("QELCln: " + xml));
    // The blank before the tab is the line break after the key, replaced as in the loop above.
    EXPECT_NE(lines[0].text.find("<key>uMsg</key> \t<integer>15</integer>"), std::string::npos)
        << lines[0].text;
    EXPECT_NE(lines[0].text.find("<string>a&lt;b</string>"), std::string::npos);

    // A string value is logged as it stands, with its %s untouched.
    const qelp::Value text("as %s it is");
    NSDHLogPropertyList(&text);
    const char utf8[] = "d\xC3\xA9j\xC3\xA0";
    // The size leaves out the terminating zero, so the data holds just the 6 bytes of text.
    const qelp::Value data = qelp::Value::data(utf8, sizeof utf8 - 1);
    NSDHLogPropertyList(&data);
    // C3 opens a two-byte UTF-8 sequence, but 28 cannot continue it, so this data is not text.
    const char broken[] = "\xC3\x28";
    const qelp::Value notText = qelp::Value::data(broken, 2);
    NSDHLogPropertyList(&notText);
    NSDHLogPropertyList(nullptr);
    const qelp::Value none;
    NSDHLogPropertyList(&none);
    // Five calls, two lines: the data that is not UTF-8, the null pointer and the empty value log
    // nothing.
    EXPECT_EQ(take(), (std::vector<Line>{info("QELCln: as %s it is"), info("QELCln: d\xC3\xA9j\xC3\xA0")}));
}

TEST_F(LogFunctions, BelowTheCoreLevelOrWithTheLogStoppedNothingArrives) {
    QELCoreLogStop();
    // The messages have level 34, so a core started at 33 drops them, errors included, while one
    // started at 34 lets them through.
    ASSERT_EQ(QELCoreLogStart(nullptr, 33, 0), 0);
    NSDHLog("x=%d", 5);
    __NSDHLogPefix(2, "bad");
    EXPECT_TRUE(take().empty());
    QELCoreLogStop();
    NSDHLog("x=%d", 5); // formatted and handed over; the stopped core drops it
    EXPECT_TRUE(take().empty());
    // The callback is not registered again: its registration has to outlast the stop and the new
    // start.
    ASSERT_EQ(QELCoreLogStart(nullptr, 34, 0), 0);
    NSDHLog("back");
    EXPECT_EQ(take(), (std::vector<Line>{info("QELCln: back")}));
}
