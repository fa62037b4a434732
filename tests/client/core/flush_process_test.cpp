#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "config_fixture.h"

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

// Kills a process that flushes in a loop, at several points of its writes: the file is always a
// whole earlier or current state.
TEST_F(FlushProcess, AKillDuringAFlushLeavesAWholeFile) {
    struct Point {
        int flush;
        const char* line; // killed right after this line
    } points[] = {{1, "flushed"}, {2, "writing"}, {3, "writing"},
                  {5, "flushed"}, {8, "writing"}, {13, "writing"}};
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
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (seen.find(wanted) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd fd{out[0], POLLIN, 0};
            if (::poll(&fd, 1, 1000) > 0) {
                char buffer[256];
                const ssize_t n = ::read(out[0], buffer, sizeof buffer);
                if (n <= 0) {
                    break;
                }
                seen.append(buffer, static_cast<size_t>(n));
            }
        }
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ::close(out[0]);
        ASSERT_NE(seen.find(wanted), std::string::npos) << seen;

        const std::string read = cfgtest::run(child() + " read");
        // Killed after "writing N": N-1 or N; after "flushed N": N or N+1.
        const int low = p.line[0] == 'w' ? p.flush - 1 : p.flush;
        bool whole = false;
        for (int n = low; n <= low + 1; ++n) {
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
}

} // namespace
