// The connect dialog with LAN discovery on, inside one namespace of a pair that netns_pair.sh
// made, while the other namespace floods it with answers. Nothing here runs in the machine's own
// namespace.
#include <gtest/gtest.h>

#include <QTableWidget>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "client/ui/workspace.h"
#include "client/windows/discovery/nb_client.h"
#include "client/windows/discovery/nb_protocol.h"
#include "client/windows/discovery/net_browser.h"
#include "platform/gui/application.h"
#include "platform/gui/document.h"
#include "tests/client/windows/discovery_support.h"

namespace {

using discovery_test::CurrentPair;
using discovery_test::InNamespace;
using Clock = std::chrono::steady_clock;

class DiscoveryFlood : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char dir[] = "/tmp/qelflood-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        ::setenv("HOME", dir, 1);
        ::setenv("XDG_CONFIG_HOME", (std::string(dir) + "/config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (std::string(dir) + "/data").c_str(), 1);
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        static int argc = 1;
        static char name[] = "client_discovery_flood_netns_test";
        static char* argv[] = {name, nullptr};
        new qelp::Application(argc, argv);
    }
    void SetUp() override {
        std::string why;
        auto found = CurrentPair(why);
        // Discovery broadcasts: without a namespace pair of its own the workspace is not made.
        if (!found) GTEST_SKIP() << why;
        pair = *found;
        ::setenv("QEL_DISCOVERY", "1", 1);
    }
    void TearDown() override {
        QELCNetBrowser::sharedNetBrowser().stop();
        ::setenv("QEL_DISCOVERY", "0", 1);
    }
    discovery_test::NetnsPair pair;
};

// 10,000 answers a second for 10 s from 1,000 different ports: the table holds at most the
// list's bound, the main thread never stalls for 100 ms, and the table ends up showing what
// the list holds.
TEST_F(DiscoveryFlood, TheDialogStaysResponsiveUnderAFloodOfAnswers) {
    auto* workspace = new QELCWorkspace;
    qelp::DocumentController::shared().addDocument(std::unique_ptr<qelp::Document>(workspace));
    workspace->showWindows();
    auto* table = workspace->windowForSheet()->findChild<QTableWidget*>("availableServersTable");
    ASSERT_NE(table, nullptr);
    auto* app = qelp::Application::instance();
    ASSERT_TRUE(app->runUntil([] { return QELNBClientGetPort() != 0; }, 20000));
    const uint16_t clientPort = uint16_t(QELNBClientGetPort());

    std::atomic<bool> done{false};
    std::atomic<long> sent{0};
    std::thread flood([&] {
        std::unique_ptr<discovery_test::UdpSocket> socket;
        if (!InNamespace(pair.peer, [&] { socket = std::make_unique<discovery_test::UdpSocket>(); })) {
            done = true;
            return;
        }
        const sockaddr_in target = discovery_test::Address(pair.selfAddr, clientPort);
        _HQEL_NBINF info{};
        info.type = 1;
        std::strcpy(info.name, "flood");
        info._qel = {0x00070002, 0, 1, 1};
        std::vector<uint8_t> d(qelnb::kDatagramSize);
        // 100 answers every 10 ms, on a fixed schedule.
        const auto start = Clock::now();
        for (int slot = 0; slot < 1000; ++slot) {
            for (int i = 0; i < 100; ++i) {
                info._qel.port = uint32_t(1 + (slot * 100 + i) % 1000);
                qelnb::BuildDatagram(i % 2 ? qelnb::kRetInfo : qelnb::kIAmHere, &info, d.data());
                if (socket->SendTo(target, d.data(), d.size())) ++sent;
            }
            std::this_thread::sleep_until(start + std::chrono::milliseconds(10 * (slot + 1)));
        }
        done = true;
    });

    // The main thread's pulse: a timer that should fire every 5 ms.
    Clock::duration longest{};
    int mostRows = 0;
    auto last = Clock::now();
    QTimer pulse;
    QObject::connect(&pulse, &QTimer::timeout, [&] {
        const auto now = Clock::now();
        longest = std::max(longest, now - last);
        last = now;
        mostRows = std::max(mostRows, table->rowCount());
    });
    pulse.start(5);
    last = Clock::now();
    const bool finished = app->runUntil([&] { return done.load(); }, 60000);
    pulse.stop();
    flood.join();
    ASSERT_TRUE(finished);
    EXPECT_GT(sent.load(), 90000);
#ifndef __SANITIZE_ADDRESS__
    // An instrumented build runs several times slower: the stall is measured in the plain build.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(longest).count(), 100)
        << "the main thread's longest stall";
#endif
    EXPECT_LE(mostRows, int(qelnb::kMaxServers));
    // The last rebuild comes within its interval of the last answer.
    EXPECT_TRUE(app->runUntil([&] { return table->rowCount() == int(qelnb::kMaxServers); }, 20000))
        << table->rowCount();
    qelp::DocumentController::shared().removeDocument(workspace);
}

} // namespace
