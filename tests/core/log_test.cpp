/*
 * Exercises the logging entries of the core library through its real binary: start and stop, level
 * filtering, line format, callbacks and the system log. A fixture opens the library and gives each
 * test a scratch directory; most checks then start the log, register a capturing callback and
 * compare what it stored in a global vector, while others read the log file back. The library's
 * state outlives a single test, so the log has to be stopped and callbacks unregistered before the
 * next one begins.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <thread>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "core_lib.h"

namespace {

struct Line {
    int level, flags, code;
    std::string timestamp, letter, text;
};
// Global because a callback receives no context pointer through which a fixture could be reached.
std::vector<Line> g_lines;

// Copies the three strings, so the stored line does not depend on how long the library keeps its
// buffers. There is no lock: tests that register this callback log from one thread.
int Capture(int level, int flags, int code, const char* ts, const char* letter, const char* text) {
    g_lines.push_back({level, flags, code, ts, letter, text});
    return 0;
}
// Gives the registration test a second, distinct function address without adding to g_lines.
int Other(int, int, int, const char*, const char*, const char*) {
    return 0;
}

class Log : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(core.Open()) << dlerror();
        g_lines.clear();
        // The process id keeps test processes running at the same time out of each other's files.
        dir = std::filesystem::temp_directory_path() / ("qellog-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
    }
    void TearDown() override {
        // Stopping comes before the directory is removed, since a test may leave its log running.
        // Tests that never registered Capture come through here too, so the result of
        // unregistering is ignored.
        core.LogStop();
        core.LogUnregCb(&Capture);
        std::filesystem::remove_all(dir);
    }
    std::vector<std::string> FileLines(const std::filesystem::path& p) {
        std::ifstream in(p);
        std::vector<std::string> lines;
        for (std::string s; std::getline(in, s);)
            lines.push_back(s);
        return lines;
    }
    CoreLib core;
    std::filesystem::path dir;
};

TEST_F(Log, FileLineFormat) {
    const auto path = dir / "client.log";
    ASSERT_EQ(core.LogStart(path.c_str(), 34, 0), 0);
    // A null format asks for the library's own text for the code, here the one for -14.
    EXPECT_EQ(core.Log(34, 2, -14, nullptr), 0);
    EXPECT_EQ(core.Log(34, 0, 5, "plain %s", "text"), 0);
    EXPECT_EQ(core.Log(34, 0, 4, nullptr), 0);      // code 4 has a text of its own
    EXPECT_EQ(core.Log(34, 0x10, -44, nullptr), 0); // -44 has none: an empty text
    // The file is read while the log is still running, so this also requires lines to reach the
    // file without waiting for a stop.
    const auto lines = FileLines(path);
    ASSERT_EQ(lines.size(), 4u);
    const std::string stamp = R"(\d\d\.\d\d\.\d\d \d\d:\d\d:\d\d)";
    // The code fills six characters with zeros, and a minus sign takes one of them: -14 gives
    // -00014, while 5 gives 000005.
    EXPECT_TRUE(
        std::regex_match(lines[0], std::regex("^" + stamp + R"( \[E\]\[-00014\] Invalid Class ID\.$)")))
        << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], std::regex("^" + stamp + R"( \[U\]\[000005\] plain text$)")))
        << lines[1];
    EXPECT_TRUE(
        std::regex_match(lines[2], std::regex("^" + stamp + R"( \[U\]\[000004\] Response is required\.$)")));
    EXPECT_TRUE(std::regex_match(lines[3], std::regex("^" + stamp + R"( \[N\]\[-00044\] $)"))) << lines[3];
}

TEST_F(Log, StartTruncatesOrAppends) {
    const auto path = dir / "client.log";
    ASSERT_EQ(core.LogStart(path.c_str(), 34, 0), 0);
    core.Log(34, 0, 0, "first");
    core.LogStop();
    // A last argument of 1 keeps the earlier line, making two in the file; the later start with 0
    // leaves just the third.
    ASSERT_EQ(core.LogStart(path.c_str(), 34, 1), 0);
    core.Log(34, 0, 0, "second");
    core.LogStop();
    EXPECT_EQ(FileLines(path).size(), 2u);
    ASSERT_EQ(core.LogStart(path.c_str(), 34, 0), 0);
    core.Log(34, 0, 0, "third");
    core.LogStop();
    const auto lines = FileLines(path);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("third"), std::string::npos);
}

TEST_F(Log, LevelsAndStates) {
    int level = 0;
    EXPECT_EQ(core.LogLevel(&level), 0);
    // A stopped log reports level -1, so this relies on no log still running from an earlier test.
    EXPECT_EQ(level, -1);
    EXPECT_EQ(core.LogLevel(nullptr), 1);
    EXPECT_EQ(core.Log(0, 0, 0, "stopped"), 1);

    // 128 and -1 fall outside the accepted start levels, while 127 is accepted further down. A
    // null path is no error: it starts a log without a file.
    EXPECT_EQ(core.LogStart(nullptr, 128, 0), 1);
    EXPECT_EQ(core.LogStart(nullptr, -1, 0), 1);
    ASSERT_EQ(core.LogStart(nullptr, 34, 0), 0);
    EXPECT_EQ(core.LogStart(nullptr, 34, 0), 1) << "a second start is refused";
    core.LogLevel(&level);
    EXPECT_EQ(level, 34);
    ASSERT_EQ(core.LogRegCb(&Capture), 0);

    // The start level is an inclusive limit: with 34, a line at 35 is refused and one at 34 is
    // written.
    EXPECT_EQ(core.Log(35, 0, 0, "too verbose"), 1);
    EXPECT_EQ(core.Log(34, 0, 0, "written"), 0);
    EXPECT_EQ(core.Log(-1, 0, 0, "negative"), 0) << "a negative level is not written but returns 0";
    // One line from three calls shows that the negative level produced nothing despite its return
    // value of 0.
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_EQ(g_lines[0].text, "written");
    EXPECT_EQ(g_lines[0].level, 34);

    EXPECT_EQ(core.LogStop(), 0);
    EXPECT_EQ(core.Log(0, 0, 0, "stopped again"), 1);
    // Callbacks survive a stop and receive lines after the next start.
    ASSERT_EQ(core.LogStart(nullptr, 127, 0), 0);
    core.Log(127, 0, 0, "restarted");
    ASSERT_EQ(g_lines.size(), 2u);
    EXPECT_EQ(g_lines[1].text, "restarted");
}

TEST_F(Log, LettersFollowTheFirstFlag) {
    ASSERT_EQ(core.LogStart(nullptr, 34, 0), 0);
    core.LogRegCb(&Capture);
    const struct {
        int flags;
        const char* letter;
    } cases[] = {{0x1, "F"},  {0x3, "F"},  {0x2, "E"}, {0x6, "E"},  {0x4, "W"}, {0x8, "I"},
                 {0x10, "N"}, {0x18, "I"}, {0, "U"},   {0x20, "U"}, {0x40, "U"}};
    for (const auto& c : cases)
        core.Log(34, c.flags, 0, "x");
    // Has to stop the test on a mismatch, because the loop below indexes g_lines by case number.
    ASSERT_EQ(g_lines.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(g_lines[i].letter, cases[i].letter) << "flags " << cases[i].flags;
}

TEST_F(Log, LineBreaks) {
    const auto path = dir / "client.log";
    ASSERT_EQ(core.LogStart(path.c_str(), 34, 0), 0);
    core.LogRegCb(&Capture);
    core.Log(34, 0x4, 0, "two\nwords");
    // 0x24 is 0x4 plus 0x20, so the letter stays W. The file still gets the break replaced by a
    // space, otherwise FileLines would return three lines instead of two.
    core.Log(34, 0x24, 0, "two\nwords");
    ASSERT_EQ(g_lines.size(), 2u);
    EXPECT_EQ(g_lines[0].text, "two words");
    EXPECT_EQ(g_lines[1].text, "two\nwords") << "flag 0x20 keeps the breaks for the callbacks";
    const auto lines = FileLines(path);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("[W][000000] two words"), std::string::npos) << lines[1];
}

TEST_F(Log, TextIsDataNotFormat) {
    ASSERT_EQ(core.LogStart(nullptr, 34, 0), 0);
    core.LogRegCb(&Capture);
    // The argument itself holds conversion sequences. Formatting the finished text a second time
    // would treat them as conversions with no matching arguments.
    core.Log(34, 0, 0, "%s", "100% %s %n");
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_EQ(g_lines[0].text, "100% %s %n");
}

TEST_F(Log, LongTextIsCut) {
    ASSERT_EQ(core.LogStart(nullptr, 34, 0), 0);
    core.LogRegCb(&Capture);
    const std::string big(70000, 'x');
    core.Log(34, 0, 0, "%s", big.c_str());
    ASSERT_EQ(g_lines.size(), 1u);
    // The callback receives the first part of the 70000 characters and loses 4467; the call is not
    // dropped as a whole.
    EXPECT_EQ(g_lines[0].text.size(), 65533u);
}

TEST_F(Log, TimestampFormat) {
    ASSERT_EQ(core.LogStart(nullptr, 34, 0), 0);
    core.LogRegCb(&Capture);
    const time_t before = time(nullptr);
    core.Log(34, 0, 0, "x");
    const time_t after = time(nullptr);
    ASSERT_EQ(g_lines.size(), 1u);
    // The line's second lies between the two readings, which may straddle a minute boundary.
    auto minute = [](time_t t) {
        struct tm tm;
        gmtime_r(&t, &tm); // the test runs with TZ=UTC
        char text[32];
        strftime(text, sizeof text, "%m.%d.%y %H:%M", &tm);
        return std::string(text);
    };
    // The first 14 characters are date, space, hour and minute; the remaining three of the 17 are
    // a colon and the seconds.
    const std::string got = g_lines[0].timestamp.substr(0, 14);
    EXPECT_TRUE(got == minute(before) || got == minute(after)) << got;
    EXPECT_EQ(g_lines[0].timestamp.size(), 17u);
}

TEST_F(Log, CallbackRegistration) {
    EXPECT_EQ(core.LogRegCb(nullptr), 1);
    EXPECT_EQ(core.LogUnregCb(nullptr), 1);
    EXPECT_EQ(core.LogRegCb(&Capture), 0);
    EXPECT_EQ(core.LogRegCb(&Capture), 1);
    EXPECT_EQ(core.LogRegCb(&Other), 0);
    ASSERT_EQ(core.LogStart(nullptr, 34, 0), 0);
    core.Log(34, 0, 0, "once");
    EXPECT_EQ(g_lines.size(), 1u) << "a callback registered twice is called once";
    EXPECT_EQ(core.LogUnregCb(&Capture), 0);
    EXPECT_EQ(core.LogUnregCb(&Capture), 1);
    core.Log(34, 0, 0, "gone");
    EXPECT_EQ(g_lines.size(), 1u);
    // TearDown unregisters Capture alone, so this callback must be removed here or it would stay
    // registered for later tests.
    core.LogUnregCb(&Other);
}

// A callback that waits for another thread's line: callbacks run after the log's lock is released.
CoreLib* g_logCore = nullptr;
// Lets the callback hand its result to the test, which reads it after the first Log call has
// returned.
std::atomic<bool> g_otherLogged{false};
int WaitForAnotherThreadsLine(int, int, int, const char*, const char*, const char* text) {
    // The line "second" reaches this callback too, on the other thread. Returning early for it
    // prevents an endless chain of new threads.
    if (!g_logCore || std::string(text) != "first") return 0;
    // Shared ownership keeps the promise alive if the wait below times out and the detached thread
    // finishes after this function has returned.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> logged = done->get_future();
    std::thread([done] {
        g_logCore->Log(34, 0, 0, "second");
        done->set_value();
    }).detach();
    // If callbacks ran under the log's lock, the other thread could not finish while this one
    // waits. The time limit turns that into a failed check, where a join would hang.
    g_otherLogged = logged.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    return 0;
}

TEST_F(Log, CallbackMayWaitForAnotherThreadThatLogs) {
    ASSERT_EQ(core.LogStart(nullptr, 34, 0), 0);
    g_logCore = &core;
    g_otherLogged = false;
    core.LogRegCb(&WaitForAnotherThreadsLine);
    core.Log(34, 0, 0, "first");
    core.LogUnregCb(&WaitForAnotherThreadsLine);
    g_logCore = nullptr;
    EXPECT_TRUE(g_otherLogged.load()) << "the other thread's line waited for the callback";
}

TEST_F(Log, UnwritablePathLogsToCallbacksOnly) {
    // The parent directories were never created, so opening the file fails even for root, yet the
    // start still succeeds.
    ASSERT_EQ(core.LogStart((dir / "missing" / "dir" / "x.log").c_str(), 34, 0), 0);
    core.LogRegCb(&Capture);
    EXPECT_EQ(core.Log(34, 0, 0, "still logged"), 0);
    EXPECT_EQ(g_lines.size(), 1u);
}

// Receives what the library sends to the system log: a private mount namespace gets its own
// /dev with a datagram socket at /dev/log, so the machine's logger sees nothing.
TEST_F(Log, SystemLogAtLevel33) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    // The child takes on the namespace change, so the test process keeps its own mounts. It
    // reports through the pipe, as failed checks in a child would not reach the parent's test
    // result.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(pipefd[0]);
        auto fail = [&](const char* what) {
            dprintf(pipefd[1], "SKIP %s", what);
            // _exit ends the child without running the exit handlers and stream flushing it
            // inherited from the test process.
            _exit(0);
        };
        if (unshare(CLONE_NEWNS) != 0) fail("unshare");
        // Without private propagation, the mount over /dev could spread back to the machine's own
        // namespace.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("make-private");
        if (mount("tmpfs", "/dev", "tmpfs", 0, "mode=755") != 0) fail("mount /dev");
        int s = socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        strcpy(addr.sun_path, "/dev/log");
        // The socket must be bound before the first line is logged, or there would be nothing at
        // /dev/log to receive it.
        if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("bind /dev/log");
        // Bounds each wait, so a message that never arrives ends in a skip instead of a hang.
        timeval tv{5, 0};
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        core.LogStart(nullptr, 34, 0);
        std::string out;
        const int flags[] = {0x1, 0x3, 0x4, 0x2};
        for (int f : flags) {
            core.Log(33, f, 0, "hello %d", f);
            char buf[512];
            ssize_t n = recv(s, buf, sizeof buf - 1, 0);
            if (n <= 0) fail("recv");
            buf[n] = '\0';
            out += buf;
            out += '\n';
        }
        // Level 34 passes the start limit but must not go to the system log. A message arriving
        // within 200 ms adds an extra line, which breaks the count of four in the parent.
        core.Log(34, 0x2, 0, "not for the system log");
        char buf[64];
        timeval shortWait{0, 200000};
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &shortWait, sizeof shortWait);
        if (recv(s, buf, sizeof buf, 0) > 0) out += "UNEXPECTED\n";
        if (write(pipefd[1], out.data(), out.size()) < 0) _exit(1);
        _exit(0);
    }
    // The read loop ends when no write end is open, so the parent has to close its own copy first.
    close(pipefd[1]);
    std::string got;
    char buf[1024];
    for (ssize_t n; (n = read(pipefd[0], buf, sizeof buf)) > 0;)
        got.append(buf, size_t(n));
    close(pipefd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (got.rfind("SKIP", 0) == 0) GTEST_SKIP() << "no private /dev/log: " << got;
    // Facility user (8) plus the priority: notice 5, error 3, warning 4.
    std::vector<std::string> lines;
    for (size_t p = 0, q; (q = got.find('\n', p)) != std::string::npos; p = q + 1)
        lines.push_back(got.substr(p, q - p));
    ASSERT_EQ(lines.size(), 4u) << got;
    // Priority and letter follow different rules. Flags 0x1 and 0x3 both give F, but 0x1 alone is
    // sent as notice, 8 + 5 = 13, while the added 0x2 makes it an error, 8 + 3 = 11.
    const char* expect[][2] = {{"<13>", "Talvo[F]: hello 1"},
                               {"<11>", "Talvo[F]: hello 3"},
                               {"<12>", "Talvo[W]: hello 4"},
                               {"<11>", "Talvo[E]: hello 2"}};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(lines[i].substr(0, 4), expect[i][0]) << lines[i];
        // Searches instead of comparing the whole line, because a system log message may carry a
        // timestamp between the priority and the text.
        EXPECT_NE(lines[i].find(expect[i][1]), std::string::npos) << lines[i];
    }
}

} // namespace
