// Stock RDP clients against the server's connection sequence: xfreerdp or rdesktop on the X
// display that the test runner started connects to a session on an accepted TCP socket of 127.0.0.1 and must
// reach the active state (its last font list answered), with its login and desktop taken over.

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "net/rdp/rdp_login.h"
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

// Output of a shell command, "" when it fails.
std::string shell(const std::string& cmd) {
    std::string out;
    FILE* f = ::popen(cmd.c_str(), "r");
    if (!f) return out;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0)
        out.append(buf.data(), n);
    return ::pclose(f) == 0 ? out : std::string();
}

// The colours of a w x h area of the client's window as 0xRRGGBB values row by row, read from
// an X window dump (xwd) of it: a big-endian header, the colour map, then the pixels. Empty when
// the window could not be captured or the dump is not of 32-bit true-colour pixels.
std::vector<uint32_t> screenshot(const std::string& window, int x, int y, int w, int h) {
    std::string dump = shell("xwd -silent -id " + window);
    auto be32 = [&](size_t field) {
        size_t at = field * 4;
        if (at + 4 > dump.size()) return 0u;
        const auto* p = reinterpret_cast<const uint8_t*>(dump.data() + at);
        return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    };
    const uint32_t headerSize = be32(0), width = be32(4), height = be32(5), byteOrder = be32(7);
    const uint32_t bitsPerPixel = be32(11), bytesPerLine = be32(12), ncolors = be32(19);
    std::vector<uint32_t> colours;
    if (headerSize < 100 || bitsPerPixel != 32 || x < 0 || y < 0 || uint32_t(x + w) > width ||
        uint32_t(y + h) > height)
        return colours;
    const size_t pixels = size_t(headerSize) + size_t(ncolors) * 12;
    if (pixels + size_t(bytesPerLine) * height > dump.size()) return colours;
    for (int row = y; row < y + h; ++row)
        for (int col = x; col < x + w; ++col) {
            const auto* p =
                reinterpret_cast<const uint8_t*>(dump.data() + pixels + size_t(row) * bytesPerLine + col * 4);
            uint32_t v = byteOrder == 0 ? uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16
                                        : uint32_t(p[3]) | uint32_t(p[2]) << 8 | uint32_t(p[1]) << 16;
            colours.push_back(v & 0xFFFFFF);
        }
    return colours;
}

// The login screen's background (64, 105, 168), after 16-bit quantisation on the way.
bool background(uint32_t c) {
    auto near = [](int v, int want) { return v >= want - 8 && v <= want + 8; };
    return near(int(c >> 16), 64) && near(int((c >> 8) & 0xFF), 105) && near(int(c & 0xFF), 168);
}

// Polls until the condition holds, within the limit.
template <typename F> bool eventually(F f, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (f()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

// Without a password the client shows the server's login screen; keys typed into the client's
// window reach the form, a rejected logon shows the error, Escape ends the session.
TEST(StockClientLogin, FormTypedThroughXfreerdp) {
    if (!std::getenv("DISPLAY") || !on_path("xfreerdp") || !on_path("xdotool") || !on_path("xwd"))
        GTEST_SKIP() << "needs xfreerdp, xdotool, xwd and an X display";
    loopback::Listener listener;
    const std::string port = std::to_string(listener.port());
    Client client({"xfreerdp", "/v:127.0.0.1:" + port, "/sec:rdp", "/u:tester", "/d:HOME", "/size:800x600",
                   "/bpp:16", "-clipboard", "/log-level:WARN"});
    ASSERT_TRUE(client.running());
    const int fd = listener.accept(30000);
    ASSERT_GE(fd, 0) << "xfreerdp did not connect";
    RdpReader::Socket socket;
    ASSERT_TRUE(socket.attach(fd, xtl::socket_family_ipv4, 0, true));
    socket.set_connected(true);
    RdpSession session;
    ASSERT_EQ(session.Init(&socket, nullptr), 0);
    auto login =
        std::async(std::launch::async, [&] { return session.Run() ? -1 : session.RunLoginWindow(); });
    auto finish = [&] {
        socket.shutdown();
        login.wait();
    };

    std::string window;
    ASSERT_TRUE(eventually(
        [&] {
            window = shell("xdotool search --name 'FreeRDP: 127.0.0.1:" + port + "' | head -n 1");
            while (!window.empty() && (window.back() == '\n' || window.back() == ' '))
                window.pop_back();
            return !window.empty();
        },
        30s))
        << "no client window";
    // The background at the corner and the frame in the middle.
    std::vector<uint32_t> corner, middle;
    bool shown = eventually(
        [&] {
            corner = screenshot(window, 4, 4, 1, 1);
            middle = screenshot(window, 400, 300, 1, 1);
            return corner.size() == 1 && middle.size() == 1 && background(corner[0]) &&
                   !background(middle[0]);
        },
        30s);
    if (!shown) finish();
    ASSERT_TRUE(shown) << "the login screen did not appear in window " << window << ": corner "
                       << (corner.empty() ? -1 : long(corner[0])) << ", middle "
                       << (middle.empty() ? -1 : long(middle[0]));

    auto keys = [&](const std::string& args) {
        shell("xdotool windowactivate --sync " + window + " >/dev/null 2>&1; xdotool " + args);
    };
    // The name field holds HOME\tester; Return moves on to the empty password field.
    keys("key --delay 100 Return");
    keys("type --delay 100 pw");
    keys("key --delay 100 Return");
    bool done = login.wait_for(30s) == std::future_status::ready;
    if (!done) finish();
    ASSERT_TRUE(done) << "typed keys did not end the login";
    EXPECT_EQ(login.get(), 0);
    EXPECT_STREQ(session.UserName(), "tester");
    EXPECT_STREQ(session.Domain(), "HOME");
    EXPECT_STREQ(session.Password(), "pw");

    // The logon is refused: the form comes back with the error text in red.
    auto retry = std::async(std::launch::async, [&] { return session.RunLoginWindow(); });
    RdpLoginWindow* w = session.LoginWindow();
    const int ex = int(w->FrameX()) + 112 + 70, ey = 600 - (int(w->FrameY()) + 116 - 75) - 16;
    EXPECT_TRUE(eventually(
        [&] {
            for (uint32_t c : screenshot(window, ex, ey, 200, 16))
                if ((c >> 16) > 0xA0 && ((c >> 8) & 0xFF) < 0x60 && (c & 0xFF) < 0x60) return true;
            return false;
        },
        30s))
        << "no error text";
    keys("key --delay 100 Escape");
    done = retry.wait_for(30s) == std::future_status::ready;
    if (!done) {
        socket.shutdown();
        retry.wait();
    }
    ASSERT_TRUE(done) << "Escape did not end the login";
    EXPECT_EQ(retry.get(), 1);
    EXPECT_TRUE(client.exits_within(20s)) << "xfreerdp stayed after Escape";
    socket.shutdown();
}

} // namespace
