// The connection object against the scripted server on loopback: the real system object, peer,
// channel and socket, with a delegate that stands in for the workspace on the main loop.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "client/core/connection.h"
#include "client/core/option_set.h"
#include "client/core/session_records.h"
#include "framework/iqel_app.h"
#include "framework/qel_core.h"
#include "framework/qel_session_msgs.h"
#include "platform/base/dispatch.h"
#include "platform/base/run_loop.h"
#include "sys/objects/sys_codes.h"
#include "tests/support/session/peer_support.h"
#include "tests/support/session/scripted_server.h"
#include "tools/demo-server/demo_server.h"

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
    void showConnectionClosed(const std::string&) override {
        showConnectionError("closed", "");
        // The user closes the workspace while the box is up.
        if (closeOnBox) closeOnBox();
    }
    std::function<void()> closeOnBox;
    int32_t showSessionMessage(const std::string& text, const std::string&, uint32_t, bool,
                               int32_t result) override {
        showConnectionError(text, "");
        return result;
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

    // The records come from the real builders, on these options and one 1280x1024 screen.
    std::shared_ptr<qelc::QELCBaseOptionSet> options = std::make_shared<qelc::QELCBaseOptionSet>();
    qelc::Monitors monitors{{0, 0, 1280, 1024}};
    std::vector<_HQEL_WORLD> saved;
    std::vector<bool> savedWhole;
    bool loadWorld(_HQEL_WORLD* world) override {
        EXPECT_TRUE(qelp::isMainThread());
        return qelc::loadWorld(*options, monitors, monitors.front(), 0, world);
    }
    bool saveWorld(const _HQEL_WORLD& world, bool monOnly) override {
        EXPECT_TRUE(qelp::isMainThread());
        {
            std::lock_guard lock(m_mutex);
            saved.push_back(world);
            savedWhole.push_back(!monOnly);
        }
        return qelc::saveWorld(*options, monitors, &world, monOnly);
    }
    bool fillSysOpts(_HQEL_SYSOPTS* record, const _HQEL_WORLD* sessionWorld) override {
        EXPECT_TRUE(qelp::isMainThread());
        return qelc::fillSysOpts(*options, monitors, sessionWorld, record);
    }
    bool fillSndOpts(_HQEL_SNDOPTS* record) override { return qelc::fillSndOpts(*options, record); }
    void fillPrnOpts(_HQEL_PRNOPTS* record) override { qelc::fillPrnOpts(*options, record); }
    bool handleMonMode(const uint8_t* record, size_t size) override {
        EXPECT_TRUE(qelp::isMainThread());
        std::lock_guard lock(m_mutex);
        monitorModes.emplace_back(record, record + size);
        return true;
    }
    std::vector<QELLaunchRecord> launches;
    int launchesAsked = 0;
    std::vector<QELLaunchRecord> remoteLaunches() override {
        EXPECT_TRUE(qelp::isMainThread());
        ++launchesAsked;
        return launches;
    }
    std::vector<std::vector<uint8_t>> monitorModes;
    size_t MonitorModes() const {
        std::lock_guard lock(m_mutex);
        return monitorModes.size();
    }
    std::vector<bool> SavedWhole() const {
        std::lock_guard lock(m_mutex);
        return savedWhole;
    }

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
std::vector<Step> SessionScript(uint32_t serverFlags = 0x80000) {
    return {Step::Send(QELMSG_SERVER_READY, {Part::U32(kSysId), Part::U32(7), Part::Text("alice"),
                                             Part::U32(serverFlags), Part::U32(9), Part::U32(0x11)}),
            Step::Expect(QELMSG_READY_ANSWER), Step::Send(QELMSG_SERVER_OPTIONS, {Part::SysOptions(0x1234)}),
            Step::Send(QELMSG_SERVER_EVENT, {Part::Route(QEL_MODULE_SYS, kSysId, kSysNewDesk, 0, 0),
                                             Part::U32(9), Part::Text("desk"), Part::U32(0), Part::U32(2)})};
}

// Runs the script on the server once it has accepted the client, while the main loop runs until
// the workspace is connected (state 6).
::testing::AssertionResult RunUntilConnected(ScriptedServer& server, const std::vector<Step>& script,
                                             Workspace& ws) {
    std::atomic<bool> scripted{false};
    std::string failure;
    std::thread run([&] {
        if (server.WaitAccepted(kWait))
            scripted = server.Run(script, &failure);
        else
            failure = "not accepted";
    });
    const bool connected = Pump([&] { return ws.state() == 6; });
    run.join();
    if (!connected) return ::testing::AssertionFailure() << "state " << ws.state();
    if (!scripted) return ::testing::AssertionFailure() << failure;
    return ::testing::AssertionSuccess();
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

    ASSERT_TRUE(RunUntilConnected(server, SessionScript(), ws));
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

std::string Hex(const std::vector<uint8_t>& bytes) {
    std::string out;
    char b[4];
    for (uint8_t v : bytes) {
        std::snprintf(b, sizeof b, "%02x", v);
        out += b;
    }
    return out;
}

TEST_F(ConnectionTest, TheReadyAnswerCarriesTheFilledRecordsAndTheWorldIsSavedAtTheEnd) {
    ws.options->setInteger(2, "screen", "syncmode");
    auto mode = qelc::Object::dictionary();
    mode->set("width", qelc::Object::integer(800));
    mode->set("height", qelc::Object::integer(600));
    mode->set("bpp", qelc::Object::integer(32));
    mode->set("rrate", qelc::Object::real(60));
    ws.options->setValue(mode, "screen", "current");
    ScriptedServer server{"alice", "pw-7"};
    std::string error;
    ASSERT_TRUE(server.Start(&error)) << error;
    ASSERT_TRUE(con.Connect("office", "127.0.0.1", server.Port()));

    std::map<uint32_t, std::vector<std::string>> records; // kind -> bytes of each var of that kind
    std::vector<Step> script = SessionScript();
    script[1] = Step::Expect(QELMSG_READY_ANSWER, [&](const Received& answer) {
        for (const SeenValue& part : answer.parts)
            records[part.kind].push_back(Hex(part.bytes));
    });
    ASSERT_TRUE(RunUntilConnected(server, script, ws));
    const std::map<uint32_t, std::vector<std::string>> expected{
        {75,
         {"00ff0120"
          "1f000000"
          "2003580220000300"
          "0000000000004e40"}},
        {90,
         {"00000000"
          "00000000"
          "07000000"
          "6c657173"}},
        {96,
         {"05000000"
          "00000000"}},
        {99,
         {"00000000"
          "02000000"
          "6d63706c"
          "0200"
          "1000"
          "44ac0000"
          "00000000"
          "0000000000000000"
          "6d63706c"
          "0200"
          "1000"
          "22560000"
          "00000000"
          "0000000000000000"}},
    };
    for (const auto& [kind, bytes] : expected)
        EXPECT_EQ(records[kind], bytes) << "kind " << kind;

    // A display mode chosen in the options during the session: one monitor-mode request.
    ws.options->setInteger(1, "screen", "syncmode");
    mode->set("width", qelc::Object::integer(1024));
    mode->set("height", qelc::Object::integer(768));
    ws.options->setValue(mode, "screen", "current");
    bool worldChanged = false;
    const auto request = qelc::monitorModeRequest({2, 800, 600}, *ws.options, std::nullopt, &worldChanged);
    EXPECT_TRUE(worldChanged);
    con.ApplyLiveOptions(worldChanged, request);
    std::vector<std::string> requests;
    Received message;
    while (server.Next(&message, std::chrono::milliseconds(1500))) {
        _HQEL_ROUTE route;
        if (message.type == QELMSG_OPERATION_REQUEST && message.Route(&route) &&
            route.operation == QELCC("somm")) {
            ASSERT_EQ(message.parts.size(), 2u);
            EXPECT_EQ(message.parts[1].kind, 72u);
            requests.push_back(Hex(message.parts[1].bytes));
        }
    }
    // The server's answers to the mode change: only monitor records reach the workspace (the
    // channel itself refuses a monitor record shorter than its size).
    std::vector<uint8_t> refused(72, 0), applied(72, 0);
    refused[8] = 0x00, refused[9] = 0x04, refused[10] = 0x00, refused[11] = 0x03; // 1024 x 768, bit 0 clear
    applied[14] = 0x01;
    const struct {
        const char* what;
        Part record;
        size_t delivered;
    } answers[] = {
        {"another kind", Part{64, refused}, 0},
        {"a refused mode", Part{72, refused}, 1},
        {"an applied mode", Part{72, applied}, 2},
    };
    for (const auto& answer : answers) {
        SCOPED_TRACE(answer.what);
        ASSERT_EQ(server.Send(QELMSG_SERVER_EVENT,
                              {Part::Route(QEL_MODULE_SYS, kSysId, kSysMonitorMode, 0, 0), answer.record}),
                  QEL_OK);
        // A record that should not arrive is given the time of the next one: the order holds.
        if (answer.delivered > ws.MonitorModes()) {
            EXPECT_TRUE(Pump([&] { return ws.MonitorModes() >= answer.delivered; }));
        }
    }
    EXPECT_EQ(ws.MonitorModes(), 2u);
    EXPECT_EQ(ws.monitorModes.front(), refused);

    EXPECT_EQ(requests, std::vector<std::string>{"00000000"
                                                 "06000000"
                                                 "0004000320000300"
                                                 "0000000000004e40" +
                                                 std::string(96, '0')});

    server.Channel()->Close();
    EXPECT_TRUE(Pump([&] { return ws.state() == 0; })) << "state " << ws.state();
    // At the session's start only the position is stored; at its end, with the server's full
    // session flag, everything.
    const auto whole = ws.SavedWhole();
    ASSERT_EQ(whole.size(), 2u) << ::testing::PrintToString(whole);
    EXPECT_FALSE(whole[0]);
    EXPECT_TRUE(whole[1]);
    EXPECT_TRUE(ws.options->valueForSection("world", "fscreen") != nullptr);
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

namespace {

constexpr uint32_t kServerRequest = QELCC("oerq");
constexpr uint32_t kServerAnswer = QELCC("oers");
constexpr uint32_t kServerAccepted = QELCC("oeac");

Part SysOptionsOf(size_t size) {
    Part options = Part::SysOptions(0x1234);
    options.bytes.resize(size);
    return options;
}

std::vector<Part> ReadyOf(size_t count) {
    std::vector<Part> parts{Part::U32(kSysId), Part::U32(7),  Part::Text("alice"),
                            Part::U32(0x80000), Part::U32(9), Part::U32(0x11)};
    parts.resize(count);
    return parts;
}

// The server ends the session at each step of the negotiation and of the ready and options
// exchange, by going away or by sending what the client refuses: every one ends disconnected,
// with one message, and the connection object can be freed at once.
TEST(ConnectionEnds, AtEveryStepOfTheStartDisconnectedWithOneMessage) {
    std::string error;
    ASSERT_TRUE(LoadSystemPlugin(&error)) << error;
    const Step ready = Step::Send(QELMSG_SERVER_READY, ReadyOf(6));
    const Step answer = Step::Expect(QELMSG_READY_ANSWER);
    const Step options = Step::Send(QELMSG_SERVER_OPTIONS, {SysOptionsOf(_HQEL_SYSOPTS::SIZE)});
    const Step desk = Step::Send(QELMSG_SERVER_EVENT, {Part::Route(QEL_MODULE_SYS, kSysId, kSysNewDesk, 0, 0),
                                                       Part::U32(9), Part::Text("desk"), Part::U32(0), Part::U32(2)});
    struct Case {
        const char* what;
        uint32_t endCode; // the negotiation step the server ends at, or 0
        int occurrence;
        std::vector<Step> script; // after the negotiation; then the server closes
    };
    const Case cases[] = {
        {"before the security request", kServerRequest, 1, {}},
        {"at the security answer", kServerAnswer, 1, {}},
        {"before the login is asked", kServerRequest, 2, {}},
        {"at the login", kServerAnswer, 2, {}},
        {"at the notice", kServerRequest, 3, {}},
        {"as the connection is accepted", kServerAccepted, 1, {}},
        {"before the ready message", 0, 0, {}},
        {"after the ready message", 0, 0, {ready}},
        {"after the ready answer", 0, 0, {ready, answer}},
        {"a ready message of five parts", 0, 0, {Step::Send(QELMSG_SERVER_READY, ReadyOf(5))}},
        {"a ready message of no parts", 0, 0, {Step::Send(QELMSG_SERVER_READY, {})}},
        {"options before the ready message", 0, 0, {options}},
        {"options of 23 bytes", 0, 0, {ready, answer, Step::Send(QELMSG_SERVER_OPTIONS, {SysOptionsOf(23)})}},
        {"options of no parts", 0, 0, {ready, answer, Step::Send(QELMSG_SERVER_OPTIONS, {})}},
        {"a second options message", 0, 0, {ready, answer, options, options}},
        {"a second ready message", 0, 0, {ready, answer, options, ready}},
        {"after the options", 0, 0, {ready, answer, options}},
        {"after the first desktop", 0, 0, {ready, answer, options, desk}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Workspace ws;
        auto con = std::make_unique<QELCCon>(&ws);
        ws.con = con.get();
        ScriptedServer server{"alice", "pw-7"};
        if (c.endCode) server.EndAt(c.endCode, c.occurrence);
        ASSERT_TRUE(server.Start(&error)) << error;
        ASSERT_TRUE(con->Connect("office", "127.0.0.1", server.Port()));
        std::string failure;
        std::thread script([&] {
            if (c.endCode) return;
            if (!server.WaitAccepted(kWait)) {
                failure = "not accepted";
                return;
            }
            // A script that the client cuts short ends where the client has gone.
            server.Run(c.script, &failure);
            server.Channel()->Close();
        });
        EXPECT_TRUE(Pump([&] { return ws.States().size() > 1 && ws.state() == 0; }))
            << "state " << ws.state() << " " << ::testing::PrintToString(ws.States());
        script.join();
        EXPECT_TRUE(server.WaitClosed(kWait));
        con->Shutdown();
        con.reset();
        EXPECT_EQ(ws.state(), 0);
        EXPECT_EQ(ws.Errors().size(), 1u) << ::testing::PrintToString(ws.Errors());
    }
}

// The server closes the session and the user closes the workspace while the "closed" box is up:
// the connection object is freed from inside the main-thread task that its close event waits
// for. The shutdown lets the event go, finishes the teardown itself and frees nothing in use.
TEST(ConnectionEnds, FreedFromTheClosedBoxOfItsOwnCloseEvent) {
    std::string error;
    ASSERT_TRUE(LoadSystemPlugin(&error)) << error;
    Workspace ws;
    auto con = std::make_unique<QELCCon>(&ws);
    ws.con = con.get();
    bool freed = false;
    ws.closeOnBox = [&] {
        con.reset();
        freed = true;
    };
    ScriptedServer server{"alice", "pw-7"};
    ASSERT_TRUE(server.Start(&error)) << error;
    ASSERT_TRUE(con->Connect("office", "127.0.0.1", server.Port()));
    std::atomic<bool> scripted{false};
    std::string failure;
    std::thread script([&] {
        if (server.WaitAccepted(kWait)) scripted = server.Run(SessionScript(), &failure);
        server.Channel()->Close();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(Pump([&] { return freed; }));
    script.join();
    EXPECT_TRUE(scripted) << failure;
    // The shutdown did not sit out a handler that waited for the main thread.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(9));
    EXPECT_EQ(ws.Errors().size(), 1u);
    // What the close event posted runs now and finds the object gone.
    qelp::RunLoop::main().processPending();
    EXPECT_TRUE(server.WaitClosed(kWait));
}

// The first desktop of a full session asks the server, once, to start the workspace's remote
// applications: one 'socm' operation of the system object with a launch record per application.
// A session without the server's full-session flag, or without applications, asks nothing, and
// a second desktop starts nothing again.
TEST_F(ConnectionTest, TheFirstDesktopAsksTheServerToStartTheRemoteApplications) {
    QELLaunchRecord editor;
    editor.path = "/Applications/Editor";
    editor.flags = QELLaunchRecord::Flags(2, 0, 0, 1);
    QELLaunchRecord clock;
    clock.path = "/usr/bin/clock";
    clock.flags = QELLaunchRecord::Flags(1, 2, 3, 0);
    const struct {
        const char* what;
        uint32_t serverFlags;
        std::vector<QELLaunchRecord> launches;
        std::vector<std::string> records;
    } cases[] = {
        {"a full session with two applications",
         0x80000,
         {editor, clock},
         {"0200090002000000"
          "1500000015000000" +
              Hex(std::vector<uint8_t>(editor.path.begin(), editor.path.end())) + "00",
          "0200260002000000"
          "0f0000000f000000" +
              Hex(std::vector<uint8_t>(clock.path.begin(), clock.path.end())) + "00"}},
        {"without the full-session flag", 0, {editor}, {}},
        {"without applications", 0x80000, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Workspace ws;
        QELCCon con{&ws};
        ws.con = &con;
        ws.launches = c.launches;
        ScriptedServer server{"alice", "pw-7"};
        std::string error;
        ASSERT_TRUE(server.Start(&error)) << error;
        ASSERT_TRUE(con.Connect("office", "127.0.0.1", server.Port()));
        std::vector<Step> script = SessionScript(c.serverFlags);
        ASSERT_TRUE(RunUntilConnected(server, script, ws));
        // A second desktop; then everything the client sends until it has been quiet a while.
        ASSERT_EQ(server.Send(QELMSG_SERVER_EVENT,
                              {Part::Route(QEL_MODULE_SYS, kSysId, kSysNewDesk, 0, 0), Part::U32(10),
                               Part::Text("desk 2"), Part::U32(0), Part::U32(2)}),
                  QEL_OK);
        std::vector<std::vector<std::string>> requests;
        Received message;
        while (server.Next(&message, std::chrono::milliseconds(1500))) {
            _HQEL_ROUTE route;
            if (message.type != QELMSG_OPERATION_REQUEST || !message.Route(&route) ||
                route.operation != QELCC("socm"))
                continue;
            EXPECT_EQ(route.module, QEL_MODULE_SYS);
            std::vector<std::string> records;
            for (size_t i = 1; i < message.parts.size(); ++i) {
                EXPECT_EQ(message.parts[i].kind, QELLaunchRecord::KIND);
                records.push_back(Hex(message.parts[i].bytes));
            }
            requests.push_back(records);
        }
        if (c.records.empty()) {
            EXPECT_TRUE(requests.empty()) << ::testing::PrintToString(requests);
        } else {
            EXPECT_EQ(requests, std::vector<std::vector<std::string>>{c.records});
        }
        server.Channel()->Close();
        EXPECT_TRUE(Pump([&] { return ws.state() == 0; })) << "state " << ws.state();
    }
}

// Against the demo server in its application mode, as by hand: the session connects and the
// application the options name to start is asked for, and the server opens one more window of
// its application for it.
TEST_F(ConnectionTest, TheDemoServerStartsTheApplicationTheOptionsName) {
    qel_demo::DemoServer server({"alice", "pw-7", 0, 20});
    std::string error;
    ASSERT_TRUE(server.Start(std::getenv("QEL_LIBRARY_BIN"), &error)) << error;
    QELLaunchRecord editor;
    editor.path = "/usr/bin/editor";
    editor.flags = QELLaunchRecord::Flags(1, 0, 0, 1);
    ws.launches = {editor};
    ASSERT_TRUE(con.Connect("demo", "127.0.0.1", server.Port()));
    EXPECT_TRUE(Pump([&] { return ws.state() == 6; })) << "state " << ws.state();
    EXPECT_TRUE(con.IsConnected()) << "the server's full-session flag";
    const size_t served = qel_demo::DemoServer::DefaultWindows().size();
    auto windows = [&] {
        iQELSys* sys = con.GetSys();
        if (!sys) return size_t(0);
        size_t count = 0;
        iQELList* apps = nullptr;
        if (sys->GetList(&apps, QEL_SYS_LIST_APPS) == QEL_OK) {
            QELRefGuard guard(apps);
            if (auto* app = static_cast<iQELBundle*>(QELGetListItem(apps, 0))) {
                iQELList* list = nullptr;
                if (app->GetList(&list, QEL_APP_LIST_WINDOWS) == QEL_OK) {
                    QELRefGuard windowsGuard(list);
                    count = QELGetListCount(list);
                }
            }
        }
        sys->Release();
        return count;
    };
    EXPECT_TRUE(Pump([&] { return windows() == served + 1; })) << windows() << " windows";
    EXPECT_EQ(ws.launchesAsked, 1);
    con.Teardown(true);
    EXPECT_TRUE(Pump([&] { return ws.state() == 0; })) << "state " << ws.state();
}

} // namespace
