// Stock RDP clients against the server's connection sequence: xfreerdp or rdesktop on the X
// display that the test runner started connects to a session on an accepted TCP socket of 127.0.0.1 and must
// reach the active state (its last font list answered), with its login and desktop taken over.

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "net/rdp/rdp_session.h"
#include "net/transport/loopback.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

bool on_path(const char* tool) {
    std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// A client process in a process group of its own, stopped by its id when the test ends.
class Client {
public:
    explicit Client(std::vector<std::string> args) {
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        if (posix_spawnp(&m_pid, argv[0], nullptr, &attr, argv.data(), environ) != 0) m_pid = -1;
        posix_spawnattr_destroy(&attr);
    }
    ~Client() { stop(); }

    bool running() const { return m_pid > 0; }

    // True when the process ended by itself within limit.
    bool exits_within(std::chrono::milliseconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (m_pid > 0 && std::chrono::steady_clock::now() < deadline) {
            int status;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                return true;
            }
            std::this_thread::sleep_for(20ms);
        }
        return m_pid <= 0;
    }

    void stop() {
        if (m_pid <= 0) return;
        ::kill(-m_pid, SIGTERM);
        if (!exits_within(5s)) {
            ::kill(-m_pid, SIGKILL);
            int status;
            ::waitpid(m_pid, &status, 0);
        }
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
};

struct Case {
    const char* client;
    const char* bpp;
    uint16_t depth;
};

std::vector<std::string> command(const Case& c, uint16_t port) {
    const std::string address = "127.0.0.1:" + std::to_string(port);
    // xfreerdp signs with the salted MAC, rdesktop with the classic one and checks the
    // certificate's signature.
    if (std::string(c.client) == "xfreerdp")
        return {"xfreerdp",       "/v:" + address,  "/sec:rdp",      "/u:tester",
                "/p:s3cret word", "/d:HOME",        "/size:800x600", std::string("/bpp:") + c.bpp,
                "-clipboard",     "/log-level:WARN"};
    return {"rdesktop", "-u", "tester",  "-p", "s3cret word", "-d",
            "HOME",     "-g", "800x600", "-a", c.bpp,         address};
}

class StockClientActivation : public ::testing::TestWithParam<Case> {};

TEST_P(StockClientActivation, ReachesTheActiveState) {
    if (!std::getenv("DISPLAY") || !on_path(GetParam().client))
        GTEST_SKIP() << "needs " << GetParam().client << " and an X display";
    loopback::Listener listener;
    Client client(command(GetParam(), listener.port()));
    ASSERT_TRUE(client.running());

    const int fd = listener.accept(30000);
    ASSERT_GE(fd, 0) << GetParam().client << " did not connect";
    RdpReader::Socket socket;
    ASSERT_TRUE(socket.attach(fd, xtl::socket_family_ipv4, 0, true));
    socket.set_connected(true);
    RdpSession session;
    ASSERT_EQ(session.Init(&socket, nullptr), 0);

    auto run = std::async(std::launch::async, [&] { return session.Run(); });
    if (run.wait_for(60s) != std::future_status::ready) {
        socket.close(); // ends the blocked read, so the sequence returns
        run.wait();
        FAIL() << "the connection sequence did not finish within 60 s";
    }
    ASSERT_EQ(run.get(), 0);
    EXPECT_TRUE(session.Finished());
    EXPECT_TRUE(session.CapabilitiesConfirmed());
    EXPECT_EQ(session.userName, "tester");
    EXPECT_EQ(session.password, "s3cret word");
    EXPECT_EQ(session.domain, "HOME");
    EXPECT_EQ(session.desktopWidth, 800);
    EXPECT_EQ(session.desktopHeight, 600);
    EXPECT_EQ(session.colorDepth, GetParam().depth);
    EXPECT_EQ(session.security().keyLength, 8u);

    // Reactivation at a new size while another thread handles the client's packets, as the
    // session runs once it is active.
    std::atomic<bool> reading{true};
    std::thread reader([&] {
        while (session.ProcessPdu() == 0) {
        }
        reading = false;
    });
    EXPECT_EQ(session.ResizeDesktop(1024, 768), 0);
    EXPECT_TRUE(session.CapabilitiesConfirmed()) << "no Confirm Active for the new size";
    EXPECT_EQ(session.DesktopWidth(), 1024);
    EXPECT_TRUE(reading.load()) << "a packet after the reactivation was refused";

    // The client leaves by itself once the server ends the session.
    EXPECT_EQ(session.Disconnect(0), 0);
    EXPECT_TRUE(client.exits_within(20s)) << GetParam().client << " stayed after the disconnect";
    socket.shutdown();
    reader.join();
}

INSTANTIATE_TEST_SUITE_P(Clients, StockClientActivation,
                         ::testing::Values(Case{"xfreerdp", "16", 16}, Case{"xfreerdp", "15", 16},
                                           Case{"xfreerdp", "24", 24}, Case{"xfreerdp", "8", 8},
                                           Case{"rdesktop", "16", 16}, Case{"rdesktop", "24", 24}),
                         [](const auto& info) {
                             return std::string(info.param.client) + "_bpp" + info.param.bpp;
                         });

} // namespace
