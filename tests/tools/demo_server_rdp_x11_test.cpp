// The staged demo server as a user starts it from the README: `qel-demo-server --rdp PORT` with
// no variables of the project set, so that it finds its libraries and the login screen's images
// from where it lies. Stock RDP clients on a private X display log in with the user and password
// it prints and show the demo window's gradient upright, at several colour depths, while an idle
// connection that never speaks holds a session of its own. SIGTERM ends the server within 2 s.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "net/rdp/rdp_x11_tools.h"

namespace {

using namespace std::chrono_literals;
using namespace rdptest;

// The staged program, run with the environment of the test minus the project's variables.
class DemoServerProcess {
public:
    DemoServerProcess(const std::string& program, const std::vector<std::string>& args) {
        for (const char* name : {"QEL_LIBRARY_BIN", "QEL_LIBRARY_RES", "QEL_TEST_FIXTURES", "QEL_DEMO_USER",
                                 "QEL_DEMO_PASSWORD"})
            ::unsetenv(name);
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        std::vector<std::string> all{program};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        if (posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        m_out = out[0];
    }
    ~DemoServerProcess() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            int status;
            ::waitpid(m_pid, &status, 0);
        }
        if (m_out >= 0) ::close(m_out);
    }

    // Reads what the server prints until `pattern` matches a line (its first group returned), at
    // most 64 KiB and until the limit.
    std::string Await(const std::regex& pattern, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (m_out >= 0 && m_text.size() < 65536) {
            std::smatch m;
            for (size_t start = 0, end; (end = m_text.find('\n', start)) != std::string::npos;
                 start = end + 1) {
                const std::string line = m_text.substr(start, end - start);
                if (std::regex_search(line, m, pattern)) return m[1];
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{m_out, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) != 1) break;
            char buf[512];
            const ssize_t n = ::read(m_out, buf, sizeof buf);
            if (n <= 0) break;
            m_text.append(buf, size_t(n));
        }
        return {};
    }

    // Sends SIGTERM; the time until the process has ended, or -1 ms when it has not in 10 s.
    std::chrono::milliseconds Terminate(int* status) {
        const auto start = std::chrono::steady_clock::now();
        ::kill(m_pid, SIGTERM);
        while (std::chrono::steady_clock::now() - start < 10s) {
            if (::waitpid(m_pid, status, WNOHANG) == m_pid) {
                m_pid = -1;
                return std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - start);
            }
            std::this_thread::sleep_for(10ms);
        }
        return std::chrono::milliseconds(-1);
    }

    bool running() const { return m_pid > 0; }
    const std::string& text() const { return m_text; }

private:
    pid_t m_pid = -1;
    int m_out = -1;
    std::string m_text;
};

// A TCP connection to the port that sends nothing: a client that stays idle.
int IdleConnection(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

struct Peer {
    const char* name;
    const char* client;
    const char* bpp;
    int tolerance; // what the colour depth may take from a channel
};

std::vector<std::string> Command(const Peer& p, const std::string& port, const std::string& user,
                                 const std::string& password) {
    const std::string address = "127.0.0.1:" + port;
    if (std::string(p.client) == "xfreerdp")
        return {"xfreerdp",
                "/v:" + address,
                "/sec:rdp",
                "/u:" + user,
                "/p:" + password,
                "/size:800x600",
                std::string("/bpp:") + p.bpp,
                "/log-level:WARN"};
    return {"rdesktop", "-u", user, "-p", password, "-g", "800x600", "-a", p.bpp, address};
}

TEST(DemoServerRdpClients, StagedServerServesStockClientsUprightBesideAnIdleOne) {
    for (const char* tool : {"xfreerdp", "rdesktop", "xdotool", "xwd"})
        if (!on_path(tool)) GTEST_SKIP() << "needs " << tool;
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display";
    const char* build = std::getenv("QEL_BINARY_DIR");
    ASSERT_NE(build, nullptr);

    DemoServerProcess server(std::string(build) + "/stage/bin/qel-demo-server", {"--rdp", "0"});
    ASSERT_TRUE(server.running());
    const std::string port = server.Await(std::regex("RDP clients on 127\\.0\\.0\\.1:([0-9]+)"), 30s);
    ASSERT_FALSE(port.empty()) << "the server did not start:\n" << server.text();
    const std::string user = server.Await(std::regex("as user \"([^\"]+)\""), 5s);
    const std::string password = server.Await(std::regex("generated password: (\\S+)"), 5s);
    ASSERT_FALSE(user.empty() || password.empty()) << server.text();

    // Held open through every client below: an idle client keeps no one out.
    const int idle = IdleConnection(uint16_t(std::stoi(port)));
    ASSERT_GE(idle, 0);

    // The demo window's green rises by 3 a row from the top (plus 200 for the window), so row 20
    // and row 580 differ; the white bar that sweeps across covers at most one of two columns.
    auto green = [](int y) { return (3 * y + 200) & 0xFF; };
    const Peer peers[] = {{"xfreerdp at 16 bpp", "xfreerdp", "16", 8},
                          {"xfreerdp at 32 bpp", "xfreerdp", "32", 2},
                          {"rdesktop at 16 bpp", "rdesktop", "16", 8}};
    for (const Peer& peer : peers) {
        SCOPED_TRACE(peer.name);
        Client client(Command(peer, port, user, password));
        ASSERT_TRUE(client.running());
        const bool xfreerdp = std::string(peer.client) == "xfreerdp";
        const std::string window =
            find_window(xfreerdp ? "FreeRDP: 127.0.0.1:" + port : std::string("rdesktop - 127.0.0.1"), 30s);
        ASSERT_FALSE(window.empty()) << "no client window";
        std::string seen;
        EXPECT_TRUE(eventually(
            [&] {
                for (int x : {100, 500}) {
                    const std::vector<uint32_t> top = screenshot(window, x, 20, 1, 1),
                                                low = screenshot(window, x, 580, 1, 1);
                    if (top.size() != 1 || low.size() != 1) continue;
                    const int g0 = int((top[0] >> 8) & 0xFF), g1 = int((low[0] >> 8) & 0xFF);
                    seen = std::to_string(g0) + " and " + std::to_string(g1);
                    if (std::abs(g0 - green(20)) <= peer.tolerance &&
                        std::abs(g1 - green(580)) <= peer.tolerance)
                        return true;
                }
                return false;
            },
            30s))
            << "green at rows 20 and 580: " << seen << ", wanted " << green(20) << " and " << green(580);
        client.stop();
    }

    // With the idle connection still open and a client connected, SIGTERM ends the server soon.
    Client last(Command(peers[0], port, user, password));
    ASSERT_FALSE(find_window("FreeRDP: 127.0.0.1:" + port, 30s).empty());
    int status = 0;
    const auto took = server.Terminate(&status);
    ::close(idle);
    ASSERT_GE(took.count(), 0) << "the server did not end within 10 s of SIGTERM";
    EXPECT_LE(took.count(), 2000) << "ms after SIGTERM";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

} // namespace
