#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "config_fixture.h"
#include "platform/base/user_dirs.h"

namespace {

std::string child() {
    return std::string(std::getenv("QEL_BINARY_DIR")) + "/tests/config_child";
}

class FlushProcess : public cfgtest::TempHome {};

// A fresh process reads what another one flushed.
TEST_F(FlushProcess, ASecondProcessReadsTheFlushedSettings) {
    ASSERT_EQ(std::system((child() + " write 5").c_str()), 0);
    EXPECT_EQ(cfgtest::run(child() + " read"), "counter 5 blob OK syncmode -1\n");
    EXPECT_EQ(cfgtest::plistlibLeaves(defaultsFile())["/QELClientSettings/test/counter"], "int 5");
    ASSERT_EQ(std::system((child() + " write 6").c_str()), 0);
    EXPECT_EQ(cfgtest::run(child() + " read"), "counter 6 blob OK syncmode -1\n");
}

// Kills a process that flushes in a loop, at several points: between two flushes, and inside a
// flush as soon as a file in the settings directory is created or changed (so that the kill
// lands in the middle of the write). The file is always a whole earlier or current state.
TEST_F(FlushProcess, AKillDuringAFlushLeavesAWholeFile) {
    ASSERT_TRUE(qelp::createDirectories(defaultsDir()));
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, defaultsDir().c_str(), IN_CREATE | IN_MODIFY), 0);
    struct Point {
        int flush;
        const char* line;    // the line after which the kill is armed
        std::uint32_t event; // then the directory event that fires it; 0: at once
    } points[] = {{1, "flushed", 0},         {2, "writing", 0},          {3, "writing", IN_CREATE},
                  {4, "writing", IN_MODIFY}, {5, "flushed", IN_MODIFY},  {7, "writing", IN_CREATE},
                  {9, "writing", IN_MODIFY}, {12, "writing", IN_MODIFY}, {13, "flushed", IN_CREATE}};
    for (const auto& p : points) {
        int out[2];
        ASSERT_EQ(::pipe(out), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::close(out[1]);
            ::execl(child().c_str(), child().c_str(), "loop", nullptr);
            ::_exit(127);
        }
        ::close(out[1]);
        const std::string wanted = std::string(p.line) + " " + std::to_string(p.flush) + "\n";
        std::string seen;
        bool armed = false, fired = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!fired && std::chrono::steady_clock::now() < deadline) {
            pollfd fds[2] = {{out[0], POLLIN, 0}, {watch, POLLIN, 0}};
            if (::poll(fds, 2, 1000) <= 0) {
                continue;
            }
            if (fds[1].revents & POLLIN) {
                alignas(inotify_event) char events[4096];
                const ssize_t n = ::read(watch, events, sizeof events);
                for (ssize_t at = 0; n > 0 && at < n;) {
                    const auto* e = reinterpret_cast<const inotify_event*>(events + at);
                    fired |= armed && (e->mask & p.event);
                    at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
                }
            }
            if (!fired && (fds[0].revents & (POLLIN | POLLHUP))) {
                char buffer[256];
                const ssize_t n = ::read(out[0], buffer, sizeof buffer);
                if (n <= 0) {
                    break;
                }
                seen.append(buffer, static_cast<size_t>(n));
                armed = seen.find(wanted) != std::string::npos;
                fired = armed && p.event == 0;
            }
        }
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ::close(out[0]);
        ASSERT_TRUE(fired) << seen;

        const std::string read = cfgtest::run(child() + " read");
        // Armed after "writing N": N-1 or later; after "flushed N": N or later. The kill comes
        // within a flush or two of the line.
        const int low = p.line[0] == 'w' ? p.flush - 1 : p.flush;
        bool whole = false;
        for (int n = low; n <= low + 2; ++n) {
            whole |= read == "counter " + std::to_string(n) + " blob OK syncmode -1\n";
        }
        if (low == 0) {
            whole |= read == "counter -100 blob BAD syncmode -1\n"; // nothing written yet
        }
        EXPECT_TRUE(whole) << p.line << " " << p.flush << ": " << read;
        if (low > 0) {
            const auto leaves = cfgtest::plistlibLeaves(defaultsFile());
            EXPECT_EQ(leaves.count("error"), 0u);
            EXPECT_EQ(leaves.count("/QELClientSettings/test/counter"), 1u);
        }
    }
    ::close(watch);
}

} // namespace
