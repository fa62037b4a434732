// The connect dialog with Wake-on-LAN on, inside one namespace of a pair that netns_pair.sh made:
// the sleeping server's port 9 listens in the other. Nothing here runs in the machine's own
// namespace.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "client/core/connection_options.h"
#include "client/core/object.h"
#include "client/core/wake_on_lan.h"
#include "client/ui/workspace.h"
#include "framework/qel_core.h"
#include "platform/gui/application.h"
#include "tests/client/ui/box_watcher.h"
#include "tests/client/windows/discovery_support.h"
#include "tests/support/session/peer_support.h"
#include "tests/client/ui/program_fixture.h"

namespace {

using discovery_test::CurrentPair;
using discovery_test::InNamespace;

// The 0x02 in the first octet sets the locally administered bit and leaves the group bit clear, so
// this is a unicast address outside the vendor-assigned ranges.
const qelwol::HardwareAddress kMac{0x02, 0x00, 0x5e, 0x10, 0x20, 0x31};

// SetUp fills `pair`, and the helpers build on it: one opens the socket that receives the wake
// packet, one makes the options for the dialog, one runs the event loop until a condition holds.
class WakeConnect : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The session's plug-ins, as the program loads them.
        program_test::StartProgram("client_wake_connect_netns_test", true, {"libqelcsys.so", "libqelnet.so"});
    }
    void SetUp() override {
        std::string why;
        auto found = CurrentPair(why);
        // A skip in SetUp keeps the test body from running, so no test sees an empty `pair`.
        if (!found) GTEST_SKIP() << why;
        pair = *found;
    }
    // Port 9 of the sleeping server, in the peer namespace.
    int openReceiver() {
        int fd = -1;
        // A socket stays in the network namespace it was created in. Only its creation has to
        // happen inside InNamespace; the caller reads it from the other namespace afterwards, and
        // closes it.
        EXPECT_TRUE(InNamespace(pair.peer, [&] {
            fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in any{};
            any.sin_family = AF_INET;
            any.sin_port = htons(qelwol::kWakePort);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
                ::close(fd);
                // Resetting to -1 lets the caller's check for `fd >= 0` catch a failed bind; the
                // closed descriptor's old number would pass it.
                fd = -1;
            }
        }));
        return fd;
    }
    std::shared_ptr<qelc::QELCConnectionOptions> wakeOptions(const std::string& address) {
        auto options = qelc::QELCConnectionOptions::connectionWithValues(nullptr);
        options->setConnectionAddress(address);
        options->setBool(true, "host", "wol");
        // The hardware address goes in as its six raw bytes, not as text with colons.
        options->setConnectionPhysicalAddress(qelc::Object::data(std::string(kMac.begin(), kMac.end())));
        return options;
    }
    static bool pumpUntil(const std::function<bool()>& done) {
        return qelp::Application::instance()->runUntil(done, 60000);
    }
    discovery_test::NetnsPair pair;
};

TEST_F(WakeConnect, TheServerIsWokenThenConnected) {
    const int fd = openReceiver();
    ASSERT_GE(fd, 0);
    // The server's listener in the peer namespace: it takes the connection and drops it.
    int listener = -1;
    uint16_t port = 0;
    ASSERT_TRUE(InNamespace(pair.peer, [&] {
        // The port is left at 0, so the kernel picks a free one, and getsockname reads it back for
        // the address the dialog is given.
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        socklen_t length = sizeof any;
        ::bind(listener, reinterpret_cast<sockaddr*>(&any), sizeof any);
        ::listen(listener, 1);
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&any), &length);
        port = ntohs(any.sin_port);
    }));
    ASSERT_GT(port, 0);
    BoxWatcher boxes;
    auto* workspace = new QELCWorkspace;
    ASSERT_TRUE(workspace->loadOptions(wakeOptions(pair.peerAddr + ":" + std::to_string(port)), true));
    EXPECT_EQ(workspace->state(), kStateConnecting) << "the wake cycle runs beside the dialog";

    // Far larger than a magic packet, so an overlong one shows in `got` instead of being cut to
    // the expected size.
    std::vector<std::uint8_t> packet(2048);
    ssize_t got = -1;
    bool packetFirst = false;
    int accepted = -1;
    EXPECT_TRUE(pumpUntil([&] {
        // A zero timeout keeps poll from blocking, because this runs inside the event loop that
        // also drives the connection.
        pollfd p[2] = {{fd, POLLIN, 0}, {listener, POLLIN, 0}};
        ::poll(p, 2, 0);
        if (got < 0 && p[0].revents) got = ::recv(fd, packet.data(), packet.size(), 0);
        if (accepted < 0 && p[1].revents) {
            // Order is judged at the moment of the accept. The datagram socket is read first in
            // each pass, so a packet that is already waiting when the connection is noticed counts
            // as earlier.
            packetFirst = got >= 0;
            accepted = ::accept(listener, nullptr, nullptr);
            ::close(accepted);
        }
        return accepted >= 0;
    })) << "state "
        << workspace->state();
    // The accepted socket was closed at once, so the session has to find its way back to
    // disconnected without help.
    EXPECT_TRUE(pumpUntil([&] { return workspace->state() == kStateDisconnected; }));
    ::close(fd);
    ::close(listener);
    EXPECT_TRUE(packetFirst) << "the packet comes before the connect";
    ASSERT_EQ(got, ssize_t(qelwol::kMagicPacketSize));
    const auto expected = qelwol::MagicPacket(kMac);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), packet.begin()));
    delete workspace;
}

TEST_F(WakeConnect, CancelEndsTheCycleAtOnce) {
    BoxWatcher boxes;
    auto* workspace = new QELCWorkspace;
    // An address on the pair's subnet that no namespace holds: the probe never answers.
    std::string silent = pair.peerAddr.substr(0, pair.peerAddr.rfind('.')) + ".99";
    ASSERT_TRUE(workspace->loadOptions(wakeOptions(silent + ":1"), true));
    EXPECT_EQ(workspace->state(), kStateConnecting);
    // The condition is never true, so the loop runs for the whole period and the wake cycle is
    // well under way before the cancel.
    qelp::Application::instance()->runUntil([] { return false; }, 500);
    const auto start = std::chrono::steady_clock::now();
    workspace->onCancel();
    // Checked without running the loop again: the state must have changed by the time onCancel
    // returns.
    EXPECT_EQ(workspace->state(), kStateDisconnected);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // A second run gives late events from the cancelled cycle a chance to open a box before the
    // watcher is asked.
    qelp::Application::instance()->runUntil([] { return false; }, 500);
    EXPECT_TRUE(boxes.texts().empty()) << "nothing is connected after a cancel";
    delete workspace;
}

} // namespace
