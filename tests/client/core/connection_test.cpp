// The connection object against the scripted server on loopback: the real system object, peer,
// channel and socket, with a delegate that stands in for the workspace on the main loop.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "client/core/connection.h"
#include "framework/qel_core.h"
#include "framework/qel_session_msgs.h"
#include "platform/base/dispatch.h"
#include "platform/base/run_loop.h"
#include "sys/objects/sys_codes.h"
#include "tests/support/session/peer_support.h"
#include "tests/support/session/scripted_server.h"

using namespace session_test;
using qelc::QELCCon;

namespace {

constexpr auto kWait = std::chrono::milliseconds(30000);
constexpr uint32_t kSysId = 0x51;

bool LoadSystemPlugin(std::string* error) {
    static void* module = nullptr;
    if (module) return true;
    const char* bin = std::getenv("QEL_LIBRARY_BIN");
    if (!bin) return *error = "QEL_LIBRARY_BIN is not set", false;
    const std::string path = std::string(bin) + "/libqelcsys.so";
    if (QELCoreLoadModule(path.c_str(), &module) != QEL_OK) return *error = "cannot load " + path, false;
    // The peer's plug-in is loaded the way the peer tests load it; the peer itself is not kept.
    iQELPeer* peer = CreatePeer(error);
    if (!peer) return false;
    peer->Release();
    return true;
}

// The workspace's side, run on the main loop like the program's.
class Workspace : public qelc::QELCConDelegate {
public:
    enum class Sheet { Give, Cancel, Hold };

    Sheet sheet = Sheet::Give;
    std::string name = "alice";
    std::string password = "pw-7";
    int encryption = -100; // nothing stored
    QELCCon* con = nullptr;

    std::vector<int> States() const {
        std::lock_guard lock(m_mutex);
        return m_states;
    }
    int Failed() const { return m_failed; }
    std::vector<std::string> Errors() const {
        std::lock_guard lock(m_mutex);
        return m_errors;
    }
    int Sheets() const { return m_sheets; }
    int state() const { return m_state; }

    void connectionWillConnect(QELCCon*) override { setConnectionState(1); }
    void connectionFailedToConnect(QELCCon*) override {
        ++m_failed;
        setConnectionState(0);
    }
    void connectionDidConnect(QELCCon*) override { setConnectionState(6); }
    void connectionDidDisconnect(QELCCon*) override { setConnectionState(0); }
    int connectionState() const override { return m_state; }
    void setConnectionState(int state) override {
        EXPECT_TRUE(qelp::isMainThread());
        std::lock_guard lock(m_mutex);
        m_state = state;
        if (m_states.empty() || m_states.back() != state) m_states.push_back(state);
    }
    void updateConnectionTitle(const std::string&) override {}
    void showConnectionError(const std::string& text, const std::string&) override {
        std::lock_guard lock(m_mutex);
        m_errors.push_back(text);
    }
    bool confirmPlainLogin(bool, const std::string&) override { return false; }
    int encryptionSetting(int defaultValue) const override {
        return encryption == -100 ? defaultValue : encryption;
    }
    bool askCredentials(const std::string&, bool, std::string* outName, std::string* outPassword) override {
        EXPECT_TRUE(qelp::isMainThread());
        ++m_sheets;
        if (sheet == Sheet::Hold) {
            // The user leaves the sheet open; the session is torn down under it.
            qelp::mainQueue().async([this] { con->Teardown(true); });
            m_cancelled = false;
            qelp::RunLoop::main().runUntil([this] { return m_cancelled; }, kWait);
            return false;
        }
        if (sheet == Sheet::Cancel) return false;
        *outName = name;
        *outPassword = password;
        return true;
    }
    void cancelCredentials() override { m_cancelled = true; }

private:
    mutable std::mutex m_mutex;
    std::vector<int> m_states;
    std::vector<std::string> m_errors;
    std::atomic<int> m_state{0};
    std::atomic<int> m_failed{0};
    std::atomic<int> m_sheets{0};
    bool m_cancelled = false;
};

bool Pump(const std::function<bool()>& done) {
    return qelp::RunLoop::main().runUntil(done, kWait);
}

// The server's script of a session up to its first desktop, run beside the main loop.
std::vector<Step> SessionScript() {
    return {Step::Send(QELMSG_SERVER_READY, {Part::U32(kSysId), Part::U32(7), Part::Text("alice"),
                                             Part::U32(0x80000), Part::U32(9), Part::U32(0x11)}),
            Step::Expect(QELMSG_READY_ANSWER), Step::Send(QELMSG_SERVER_OPTIONS, {Part::SysOptions(0x1234)}),
            Step::Send(QELMSG_SERVER_EVENT, {Part::Route(QEL_MODULE_SYS, kSysId, kSysNewDesk, 0, 0),
                                             Part::U32(9), Part::Text("desk"), Part::U32(0), Part::U32(2)})};
}

class ConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(LoadSystemPlugin(&error)) << error;
        ws.con = &con;
    }
    Workspace ws;
    QELCCon con{&ws};
};

TEST_F(ConnectionTest, WalksTheStatesToConnectedWithTheSheetsLogin) {
    ScriptedServer server{"alice", "pw-7"};
    std::string error;
    ASSERT_TRUE(server.Start(&error)) << error;
    ASSERT_TRUE(con.Connect("office", "127.0.0.1", server.Port()));

    std::atomic<bool> scripted{false};
    std::string failure;
    std::thread script([&] {
        if (server.WaitAccepted(kWait))
            scripted = server.Run(SessionScript(), &failure);
        else
            failure = "not accepted";
    });
    EXPECT_TRUE(Pump([&] { return ws.state() == 6; })) << "state " << ws.state();
    script.join();
    ASSERT_TRUE(scripted) << failure;
    // The credentials are asked during the negotiation, so the channel's own reports may come on
    // either side of them; the walk itself is fixed.
    const std::vector<int> walk{1, 2, 3, 4, 5, 6};
    const auto states = ws.States();
    size_t next = 0;
    for (int state : states)
        if (next < walk.size() && state == walk[next]) ++next;
    EXPECT_EQ(next, walk.size()) << ::testing::PrintToString(states);
    EXPECT_EQ(states.front(), 1);
    EXPECT_EQ(states.back(), 6);
    EXPECT_TRUE(server.Encrypted()) << "the login travels over TLS";
    EXPECT_EQ(server.LoginsAccepted(), 1);
    EXPECT_TRUE(con.IsConnected());
    EXPECT_EQ(con.GetTitle(0), "office (alice)");
    EXPECT_EQ(con.GetTitle(-1), " - office (alice)");
    EXPECT_EQ(con.GetTitle(1), "office (alice) - ");

    // The server goes away in the middle of the session.
    server.Channel()->Close();
    EXPECT_TRUE(Pump([&] { return ws.state() == 0 && !con.IsConnected(); })) << "state " << ws.state();
    EXPECT_EQ(con.GetTitle(0), "");
}

TEST_F(ConnectionTest, FailuresEndDisconnected) {
    struct Case {
        const char* what;
        Workspace::Sheet sheet;
        int encryption;
        std::string password;
    };
    const Case cases[] = {
        {"the user cancels the sheet", Workspace::Sheet::Cancel, -100, "pw-7"},
        {"the server refuses the login", Workspace::Sheet::Give, -100, "wrong"},
        {"a plain link refused by the user", Workspace::Sheet::Give, 0, "pw-7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Workspace ws2;
        QELCCon con2{&ws2};
        ws2.con = &con2;
        ws2.sheet = c.sheet;
        ws2.encryption = c.encryption;
        ws2.password = c.password;
        ScriptedServer server{"alice", "pw-7"};
        std::string error;
        ASSERT_TRUE(server.Start(&error)) << error;
        ASSERT_TRUE(con2.Connect("office", "127.0.0.1", server.Port()));
        EXPECT_TRUE(Pump([&] { return ws2.States().size() > 1 && ws2.state() == 0; }))
            << "state " << ws2.state();
        EXPECT_EQ(server.LoginsAccepted(), 0);
        if (c.encryption == 0) {
            EXPECT_EQ(ws2.Sheets(), 0) << "the login is not asked for on a plain link the user refused";
        }
        if (c.password == "wrong") {
            EXPECT_EQ(server.LoginsOffered(), 1);
        }
    }
}

TEST_F(ConnectionTest, RefusedConnectEndsDisconnectedWithAMessage) {
    // A port nobody listens on: take one from the kernel and close it again.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const uint16_t port = ntohs(address.sin_port);
    ::close(fd);
    const bool active = con.Connect("office", "127.0.0.1", port);
    EXPECT_TRUE(Pump([&] { return ws.Failed() > 0 || (ws.States().size() > 1 && ws.state() == 0); }))
        << ::testing::PrintToString(ws.States());
    EXPECT_EQ(ws.state(), 0) << ::testing::PrintToString(ws.States()) << " failed " << ws.Failed()
                             << " errors " << ws.Errors().size() << " active " << active;
    if (active) {
        EXPECT_FALSE(ws.Errors().empty()) << "a refused connect is shown";
    }
}

TEST_F(ConnectionTest, TeardownWhileTheSheetIsOpenFinishesQuickly) {
    ws.sheet = Workspace::Sheet::Hold;
    ScriptedServer server{"alice", "pw-7"};
    std::string error;
    ASSERT_TRUE(server.Start(&error)) << error;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(con.Connect("office", "127.0.0.1", server.Port()));
    EXPECT_TRUE(Pump([&] { return ws.Sheets() == 1 && ws.state() == 0; })) << "state " << ws.state();
    con.Shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(server.LoginsAccepted(), 0);
}

} // namespace
