// Stock RDP clients against the server's connection sequence: xfreerdp or rdesktop on the X
// display that the test runner started connects to a session on an accepted TCP socket of 127.0.0.1 and must
// reach the active state (its last font list answered), with its login and desktop taken over.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/rdp/rdp_login.h"
#include "net/rdp/rdp_session.h"
#include "net/transport/loopback.h"
#include "rdp_x11_tools.h"

namespace {

using namespace std::chrono_literals;
using namespace rdptest;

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

// A stock client started against a loopback listener, its connection accepted into a session.
// Destroyed in reverse order: the session before its socket, the client last.
struct StockSession {
    loopback::Listener listener;
    std::unique_ptr<Client> client;
    RdpReader::Socket socket;
    RdpSession session;

    std::string port() { return std::to_string(listener.port()); }

    ::testing::AssertionResult start(const std::vector<std::string>& args) {
        client = std::make_unique<Client>(args);
        if (!client->running()) return ::testing::AssertionFailure() << args[0] << " did not start";
        const int fd = listener.accept(30000);
        if (fd < 0) return ::testing::AssertionFailure() << args[0] << " did not connect";
        if (!socket.attach(fd, xtl::socket_family_ipv4, 0, true))
            return ::testing::AssertionFailure() << "the accepted socket was not taken";
        socket.set_connected(true);
        if (session.Init(&socket, nullptr) != 0) return ::testing::AssertionFailure() << "no session";
        return ::testing::AssertionSuccess();
    }
};

// The refused logon's error text, in red below the form's fields.
bool showsErrorText(const std::string& window, RdpLoginWindow* w) {
    const int ex = int(w->FrameX()) + 112 + 70, ey = 600 - (int(w->FrameY()) + 116 - 75) - 16;
    return eventually(
        [&] {
            for (uint32_t c : screenshot(window, ex, ey, 200, 16))
                if ((c >> 16) > 0xA0 && ((c >> 8) & 0xFF) < 0x60 && (c & 0xFF) < 0x60) return true;
            return false;
        },
        30s);
}

class StockClientActivation : public ::testing::TestWithParam<Case> {};

TEST_P(StockClientActivation, ReachesTheActiveState) {
    if (!std::getenv("DISPLAY") || !on_path(GetParam().client))
        GTEST_SKIP() << "needs " << GetParam().client << " and an X display";
    StockSession s;
    ASSERT_TRUE(s.start(command(GetParam(), s.listener.port())));
    RdpReader::Socket& socket = s.socket;
    RdpSession& session = s.session;
    Client& client = *s.client;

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
                                           Case{"xfreerdp", "32", 24}, Case{"rdesktop", "16", 16},
                                           Case{"rdesktop", "24", 24}),
                         [](const auto& info) {
                             return std::string(info.param.client) + "_bpp" + info.param.bpp;
                         });

// The login screen's background (64, 105, 168), after 16-bit quantisation on the way.
bool background(uint32_t c) {
    auto near = [](int v, int want) { return v >= want - 8 && v <= want + 8; };
    return near(int(c >> 16), 64) && near(int((c >> 8) & 0xFF), 105) && near(int(c & 0xFF), 168);
}

// Without a password the client shows the server's login screen; keys typed into the client's
// window reach the form, a rejected logon shows the error, Escape ends the session.
TEST(StockClientLogin, FormTypedThroughXfreerdp) {
    if (!std::getenv("DISPLAY") || !on_path("xfreerdp") || !on_path("xdotool") || !on_path("xwd"))
        GTEST_SKIP() << "needs xfreerdp, xdotool, xwd and an X display";
    StockSession s;
    const std::string port = s.port();
    ASSERT_TRUE(s.start({"xfreerdp", "/v:127.0.0.1:" + port, "/sec:rdp", "/u:tester", "/d:HOME",
                         "/size:800x600", "/bpp:16", "-clipboard", "/log-level:WARN"}));
    RdpReader::Socket& socket = s.socket;
    RdpSession& session = s.session;
    Client& client = *s.client;
    auto login =
        std::async(std::launch::async, [&] { return session.Run() ? -1 : session.RunLoginWindow(); });
    auto finish = [&] {
        socket.shutdown();
        login.wait();
    };

    const std::string window = find_window("FreeRDP: 127.0.0.1:" + port, 30s);
    ASSERT_FALSE(window.empty()) << "no client window";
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
    EXPECT_TRUE(showsErrorText(window, session.LoginWindow())) << "no error text";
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

// A name with a character of two bytes, edited in the form: a click into the name field puts
// the caret at its end, Backspace takes the whole character, and the screen goes on drawing (a
// refused logon shows its error text).
TEST(StockClientLogin, NonAsciiNameEditedInTheForm) {
    if (!std::getenv("DISPLAY") || !on_path("xfreerdp") || !on_path("xdotool") || !on_path("xwd"))
        GTEST_SKIP() << "needs xfreerdp, xdotool, xwd and an X display";
    StockSession s;
    const std::string port = s.port();
    ASSERT_TRUE(s.start({"xfreerdp", "/v:127.0.0.1:" + port, "/sec:rdp", "/u:Jos\xC3\xA9", "/size:800x600",
                         "/bpp:16", "-clipboard", "/log-level:WARN"}));
    RdpReader::Socket& socket = s.socket;
    RdpSession& session = s.session;
    Client& client = *s.client;
    std::atomic<bool> shown{false};
    auto login = std::async(std::launch::async, [&] {
        if (session.Run()) return -1;
        shown = true;
        return session.RunLoginWindow();
    });
    auto finish = [&](std::future<int>& f) {
        socket.shutdown();
        f.wait();
    };
    const std::string window = find_window("FreeRDP: 127.0.0.1:" + port, 30s);
    ASSERT_FALSE(window.empty()) << "no client window";
    std::vector<uint32_t> corner;
    bool up = eventually(
        [&] {
            corner = screenshot(window, 4, 4, 1, 1);
            return shown.load() && corner.size() == 1 && background(corner[0]);
        },
        30s);
    if (!up) finish(login);
    ASSERT_TRUE(up) << "the login screen did not appear";
    EXPECT_EQ(session.userName, "Jos\xC3\xA9");

    // The name field is at (ax + 92, ay + 40) in the frame, canvas y upwards.
    RdpLoginWindow* w = session.LoginWindow();
    const RdpRect name = w->NameField()->GetRect();
    const int cx = int(name.x + name.width - 10), cy = 600 - int(name.y + name.height / 2);
    auto x = [&](const std::string& args) {
        shell("xdotool windowactivate --sync " + window + " >/dev/null 2>&1; xdotool " + args);
    };
    x("mousemove --window " + window + " " + std::to_string(cx) + " " + std::to_string(cy) +
      " click --delay 100 1");
    x("key --delay 100 BackSpace Return");
    x("type --delay 100 pw");
    x("key --delay 100 Return");
    bool done = login.wait_for(30s) == std::future_status::ready;
    if (!done) finish(login);
    ASSERT_TRUE(done) << "the typed keys did not end the login";
    EXPECT_EQ(login.get(), 0);
    EXPECT_STREQ(session.UserName(), "Jos");
    EXPECT_STREQ(session.Password(), "pw");

    auto retry = std::async(std::launch::async, [&] { return session.RunLoginWindow(); });
    EXPECT_TRUE(showsErrorText(window, w)) << "the screen stopped drawing: no error text";
    x("key --delay 100 Escape");
    done = retry.wait_for(30s) == std::future_status::ready;
    if (!done) finish(retry);
    ASSERT_TRUE(done) << "Escape did not end the login";
    EXPECT_EQ(retry.get(), 1);
    EXPECT_TRUE(client.exits_within(20s)) << "xfreerdp stayed after Escape";
    socket.shutdown();
}

} // namespace
