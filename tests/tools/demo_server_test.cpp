// The demo server: its image records in every pixel format it serves decode to the content it
// painted, and a real client (libqelcsys's system object, the peer, the channel and the socket)
// logs in over loopback, sees the desktop, the application and its windows, and receives their
// images.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "framework/iqel_peer.h"
#include "framework/qel_bundle.h"
#include "framework/iqel_sys.h"
#include "framework/qel_classes.h"
#include "framework/qel_core.h"
#include "framework/qel_launch_record.h"
#include "framework/qel_session_msgs.h"
#include "sys/objects/cln_wnd.h"
#include "sys/objects/sys_codes.h"
#include "sys/util/qel_image_record.h"
#include "tests/support/session/loopback_session.h"
#include "tests/support/session/peer_support.h"
#include "tests/sys/objects/objects_support.h"
#include "tools/demo-server/demo_server.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr auto kWait = 30s;

template <typename F> bool WaitUntil(F done, std::chrono::milliseconds limit = kWait) {
    const auto end = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

std::vector<uint8_t> Decode(const std::vector<uint8_t>& record, int32_t width, int32_t height) {
    std::vector<uint8_t> pixels(size_t(width) * size_t(height) * 4);
    QELImageDesc dst{pixels.data(), width, height, 32, kQELLayoutBGRATopDown};
    if (DecodeImageRecord(record.data(), record.size(), &dst) != QELRecordStatus::ok) return {};
    return pixels;
}

// Each window's record decodes to the same picture as the window painted in raw BGRA rows:
// exactly for the 32-bit formats, within the colour conversion's rounding for the planar ones.
TEST(DemoServerImages, EveryFormatDecodesToThePaintedContent) {
    for (const qel_demo::Window& window : qel_demo::DemoServer::DefaultWindows()) {
        SCOPED_TRACE(window.title);
        qel_demo::Window reference = window;
        reference.format = kQELImageBGRATopDown;
        reference.compression = kQELCompressionNone;
        const int16_t w = window.width, h = window.height;
        const auto expected = Decode(qel_demo::DemoServer::ImageRecord(reference, 0, 0, w, h, 5), w, h);
        ASSERT_FALSE(expected.empty());
        const auto record = qel_demo::DemoServer::ImageRecord(window, 0, 0, w, h, 5);
        QELImageRecordHeader header{};
        ASSERT_EQ(CheckImageRecord(record.data(), record.size(), &header), QELRecordStatus::ok);
        EXPECT_EQ(header.format, window.format);
        EXPECT_EQ(header.compression, window.compression);
        const auto got = Decode(record, w, h);
        ASSERT_EQ(got.size(), expected.size());
        const bool planar = window.format >= kQELImagePlanar420;
        int worst = 0;
        for (size_t i = 0; i < got.size(); ++i)
            worst = std::max(worst, std::abs(int(got[i]) - int(expected[i])));
        // 4:2:0 keeps one colour per 2x2 block, so hard edges may differ by anything.
        if (window.format != kQELImagePlanar420) {
            EXPECT_LE(worst, planar ? 8 : 0);
        }
        if (window.format == kQELImagePlanar420) {
            size_t close = 0;
            for (size_t i = 0; i < got.size(); ++i)
                close += std::abs(int(got[i]) - int(expected[i])) <= 12;
            EXPECT_GT(close, got.size() * 9 / 10) << "most pixels survive the subsampling";
        }
        EXPECT_NE(qel_demo::DemoServer::ImageRecord(window, 0, 0, w, h, 6), record) << "the content moves";
    }
}

TEST(DemoServerImages, RectanglesOutsideTheWindowAreRefused) {
    const qel_demo::Window window = qel_demo::DemoServer::DefaultWindows().front();
    const struct {
        int16_t left, top, right, bottom;
        bool served;
    } cases[] = {
        {0, 0, window.width, window.height, true},
        {10, 20, 11, 21, true},
        {-1, 0, 5, 5, false},
        {0, 0, int16_t(window.width + 1), 5, false},
        {0, 0, 5, int16_t(window.height + 1), false},
        {5, 5, 5, 10, false},
        {5, 10, 6, 9, false},
    };
    for (const auto& c : cases) {
        const auto record = qel_demo::DemoServer::ImageRecord(window, c.left, c.top, c.right, c.bottom, 0);
        EXPECT_EQ(!record.empty(), c.served) << c.left << "," << c.top << "," << c.right << "," << c.bottom;
        if (c.served) {
            QELImageRecordHeader header{};
            ASSERT_EQ(CheckImageRecord(record.data(), record.size(), &header), QELRecordStatus::ok);
            EXPECT_EQ(header.left, c.left);
            EXPECT_EQ(header.bottom, c.bottom);
        }
    }
}

iQELSys* CreateSys() {
    static void* module = nullptr;
    if (!module) {
        const std::string path = std::string(std::getenv("QEL_LIBRARY_BIN")) + "/libqelcsys.so";
        EXPECT_EQ(QELCoreLoadModule(path.c_str(), &module), QEL_OK) << path;
    }
    void* out = nullptr;
    QELCoreCreateBundle(QELClnSys_Info<>::ClassId(), QEL_IID_SYS, &out);
    return static_cast<iQELSys*>(out);
}

struct Shown : QELWndLocal {
    bool IsVisible() override { return true; }
    void SetVisible(bool) override {}
    void SetFrame(const RECT&) override {}
    void SetTitle(const std::string&) override {}
    void InvalidateRect(const RECT&) override {}
};

// The client's end: the system object with the real peer and channel, logged in as `user`.
struct Client {
    session_test::ClientEnd end;
    iQELPeer* peer = nullptr;
    iQELSys* sys = nullptr;
    objects_test::Recorder events;
    std::string error;

    Client(const std::string& user, const std::string& password) : end(user, password) {}
    // With `negotiated`, until the channel has finished its negotiation.
    bool Connect(uint16_t port, bool negotiated = true) {
        sys = CreateSys();
        if (!sys) return error = "no system object", false;
        sys->AddEvent(&events, nullptr, 0);
        end.Create();
        peer = session_test::CreatePeer(&error);
        if (!peer || !end.channel) return error += " (no peer or no channel)", false;
        if (peer->SetSys(sys) != QEL_OK || peer->SetChannel(end.channel) != QEL_OK)
            return error = "the peer refused its parts", false;
        if (end.channel->Connect("127.0.0.1", port, 1) != QEL_OK) return error = "no connection", false;
        if (!negotiated) return true;
        if (!WaitUntil([&] { return (end.Status() & 0x2) != 0; })) return error = "not negotiated", false;
        return peer->Connect() == QEL_OK || (error = "the peer did not start", false);
    }
    ~Client() {
        if (sys) events.Leave(sys);
        if (peer) {
            peer->Disconnect(0x2, 0, nullptr);
            peer->Release();
        }
        if (sys) sys->Release();
    }
    uint32_t Count(iQELBundle* bundle, uint32_t list) {
        iQELList* l = nullptr;
        if (bundle->GetList(&l, list) != QEL_OK) return 0;
        QELRefGuard guard(l);
        return QELGetListCount(l);
    }
};

// The clipboard path as the server reads it: the client's announcement, then its answer to the
// server's request, on a server that sends nothing.
TEST(DemoServerClipboard, OnlyTheAnswerToItsOwnRequestIsKeptAndBounded) {
    auto event = [](uint32_t code) {
        _HQEL_MEVENT head;
        head.module = QEL_MODULE_SYS;
        head.bundleId = 0x51;
        head.event = code;
        qel_demo::Value v{QEL_KIND_ROUTE, std::vector<uint8_t>(_HQEL_MEVENT::SIZE)};
        head.Encode(v.bytes.data());
        return v;
    };
    auto reply = [](uint32_t id, int32_t result) {
        _HQEL_ROUTE route;
        route.module = QEL_MODULE_SYS;
        route.bundleId = 0x51;
        route.id = id;
        route.operation = QELCC("socb");
        route.result = result;
        qel_demo::Value v{QEL_KIND_ROUTE, std::vector<uint8_t>(_HQEL_ROUTE::SIZE)};
        route.Encode(v.bytes.data());
        return v;
    };
    const qel_demo::Value format{3, {1, 0, 0, 0}};
    const qel_demo::Value text{74, {1, 0, 0, 0, 3, 0, 0, 0, 3, 0, 0, 0, 'a', 'b', 'c'}};
    const qel_demo::Value big{74, std::vector<uint8_t>(9u << 20, 0x5a)};
    const qel_demo::Message offer{QELMSG_MODULE_EVENT, {event(QELCC("secb")), format}};
    struct Case {
        const char* what;
        std::vector<qel_demo::Message> messages;
        std::vector<size_t> kept; // sizes of the records kept
    };
    const Case cases[] = {
        {"the answer to the request", {offer, {QELMSG_OPERATION_RESULT, {reply(1, 0), text, format}}}, {15}},
        {"an answer without a request", {{QELMSG_OPERATION_RESULT, {reply(1, 0), text}}}, {}},
        {"an answer to another request", {offer, {QELMSG_OPERATION_RESULT, {reply(2, 0), text}}}, {}},
        {"a failed answer", {offer, {QELMSG_OPERATION_RESULT, {reply(1, -1), text}}}, {}},
        {"an announcement of another event",
         {{QELMSG_MODULE_EVENT, {event(QELCC("sexx")), format}},
          {QELMSG_OPERATION_RESULT, {reply(1, 0), text}}},
         {}},
        {"records past the limit are dropped",
         {offer, {QELMSG_OPERATION_RESULT, {reply(1, 0), big, big, text}}},
         {9u << 20}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        qel_demo::DemoServer server(qel_demo::Options{"u", "p", 0, 10});
        server.Replay(c.messages);
        std::vector<size_t> kept;
        for (const auto& record : server.Clipboard())
            kept.push_back(record.size());
        EXPECT_EQ(kept, c.kept);
    }
}

TEST(DemoServerSession, AClientSeesTheDesktopAndItsWindowsAndTheirImages) {
    qel_demo::DemoServer server({"alice", "s3cret-pw", 0, 20});
    std::string error;
    ASSERT_TRUE(server.Start(std::getenv("QEL_LIBRARY_BIN"), &error)) << error;
    Client client("alice", "s3cret-pw");
    ASSERT_TRUE(client.Connect(server.Port())) << client.error;

    ASSERT_TRUE(client.events.log.WaitFor(QEL_SYS_EVENT_STARTED, 1, kWait));
    ASSERT_TRUE(client.events.log.WaitFor(kDeskCreated, 1, kWait));
    ASSERT_TRUE(client.events.log.WaitFor(kAppCreated, 1, kWait));
    EXPECT_EQ(server.LoginsAccepted(), 1);
    const auto served = qel_demo::DemoServer::DefaultWindows();
    iQELBundle* app = nullptr;
    ASSERT_TRUE(WaitUntil([&] {
        iQELList* apps = nullptr;
        client.sys->GetList(&apps, QEL_SYS_LIST_APPS);
        QELRefGuard guard(apps);
        app = static_cast<iQELBundle*>(QELGetListItem(apps, 0));
        return app && client.Count(app, QEL_APP_LIST_WINDOWS) == served.size();
    }));

    std::vector<QELClnWnd*> windows;
    {
        iQELList* list = nullptr;
        app->GetList(&list, QEL_APP_LIST_WINDOWS);
        QELRefGuard guard(list);
        for (uint32_t i = 0; i < QELGetListCount(list); ++i) {
            auto* wnd = static_cast<QELClnWnd*>(static_cast<iQELBundle*>(QELGetListItem(list, i)));
            wnd->AddRef();
            wnd->AttachLocal(std::make_shared<Shown>());
            windows.push_back(wnd);
        }
    }
    for (QELClnWnd* wnd : windows)
        std::thread([wnd] { wnd->RequestImage(); }).join();

    // Every window's image arrives whole, whatever its pixel format.
    std::vector<std::vector<uint8_t>> first(windows.size());
    for (size_t i = 0; i < windows.size(); ++i) {
        _QEL_RECT bounds{};
        windows[i]->GetBounds(&bounds);
        const int32_t w = bounds.right - bounds.left, h = bounds.bottom - bounds.top;
        int32_t width = 0, height = 0;
        EXPECT_TRUE(WaitUntil([&] {
            return windows[i]->CopyOffscreen(&first[i], &width, &height) && width == w && height == h &&
                   first[i].size() == size_t(w) * size_t(h) * 4 && first[i][3] == 255;
        })) << "window "
            << i;
    }
    EXPECT_GE(server.ImagesSent(), int(windows.size()));
    for (QELClnWnd* wnd : windows) {
        wnd->AttachLocal(nullptr);
        wnd->Release();
    }
}

uint16_t U16At(const std::vector<uint8_t>& bytes, size_t offset) {
    return offset + 2 <= bytes.size() ? uint16_t(bytes[offset] | bytes[offset + 1] << 8) : 0;
}

// The monitor list arrives with the session and the system takes it whole; a display-mode change
// is answered with the monitor record, bit 0 of its mode flags telling whether it was applied,
// and an applied mode comes back in a new monitor list.
TEST(DemoServerSession, MonitorRecordsAndModeChangesReachTheSystem) {
    constexpr uint32_t kMonitorList = QELCC("slmo"), kMonitors = QELCC("selm"), kModeAnswer = QELCC("semm"),
                       kModeRequest = QELCC("somm");
    qel_demo::DemoServer server({"alice", "s3cret-pw", 0, 20});
    std::string error;
    ASSERT_TRUE(server.Start(std::getenv("QEL_LIBRARY_BIN"), &error)) << error;
    Client client("alice", "s3cret-pw");
    ASSERT_TRUE(client.Connect(server.Port())) << client.error;
    ASSERT_TRUE(client.events.log.WaitFor(kMonitors, 1, kWait));
    ASSERT_TRUE(client.events.log.WaitFor(QEL_SYS_EVENT_STARTED, 1, kWait));

    auto firstMonitor = [&] {
        iQELList* list = nullptr;
        client.sys->GetList(&list, kMonitorList);
        QELRefGuard guard(list);
        const auto values = session_test::CopyValues(static_cast<iQELVars*>(list));
        return values.empty() ? session_test::SeenValue{} : values[0];
    };
    const auto monitor = firstMonitor();
    ASSERT_EQ(monitor.kind, 72u);
    ASSERT_GE(monitor.bytes.size(), 72u);
    const uint32_t modes = monitor.bytes[68];
    EXPECT_GE(modes, 1u);
    EXPECT_EQ(monitor.bytes.size(), 72u + 16u * modes);
    EXPECT_EQ(U16At(monitor.bytes, 8), 1024);
    EXPECT_EQ(U16At(monitor.bytes, 10), 768);
    EXPECT_EQ(U16At(monitor.bytes, 28), 1024) << "the rectangle's right side";
    EXPECT_EQ(U16At(monitor.bytes, 30), 768) << "the rectangle's bottom side";

    const struct {
        uint16_t width, height;
        bool applied;
    } cases[] = {{1280, 800, true}, {1234, 567, false}, {800, 600, true}};
    uint16_t currentWidth = 1024;
    size_t answers = 0, lists = client.events.log.Count(kMonitors);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        std::vector<uint8_t> request(72, 0);
        request[4] = 6;
        request[8] = uint8_t(c.width);
        request[9] = uint8_t(c.width >> 8);
        request[10] = uint8_t(c.height);
        request[11] = uint8_t(c.height >> 8);
        QELVarsImpl<iQELVars> in(0);
        in.Append(new QELVarImpl<iQELVar>(72, uint32_t(request.size()), request.data()));
        client.sys->DoOper(kModeRequest, &in, nullptr);
        ASSERT_TRUE(client.events.log.WaitFor(kModeAnswer, ++answers, kWait));
        std::vector<session_test::SeenCall> seen;
        for (const auto& call : client.events.log.Calls())
            if (call.code == kModeAnswer) seen.push_back(call);
        ASSERT_FALSE(seen.back().values.empty());
        const auto& answer = seen.back().values[0].bytes;
        ASSERT_GE(answer.size(), 72u);
        EXPECT_EQ((U16At(answer, 14) & 1) != 0, c.applied);
        if (c.applied) {
            currentWidth = c.width;
            ASSERT_TRUE(client.events.log.WaitFor(kMonitors, ++lists, kWait));
            EXPECT_EQ(U16At(firstMonitor().bytes, 28), c.width);
        }
        EXPECT_EQ(U16At(answer, 8), currentWidth) << "the answer names the monitor's mode";
    }
}

// The system object's launch request: each whole launch record starts one more window of the
// demo's application, which the client sees as a new window; a damaged record starts nothing,
// and a session gets at most eight such windows however many it asks for. The program sends its
// launch list (and its display-mode requests) only in a full session: the server's ready
// message says it is one in the application mode too.
TEST(DemoServerSession, LaunchRequestsStartMoreWindowsUpToABound) {
    qel_demo::DemoServer server({"alice", "s3cret-pw", 0, 20});
    std::string error;
    ASSERT_TRUE(server.Start(std::getenv("QEL_LIBRARY_BIN"), &error)) << error;
    Client client("alice", "s3cret-pw");
    ASSERT_TRUE(client.Connect(server.Port())) << client.error;
    ASSERT_TRUE(client.events.log.WaitFor(kAppCreated, 1, kWait));
    {
        iQELVar* flags = QELGetBundleParam(client.sys, QEL_SYS_PARAM_FLAGS);
        ASSERT_NE(flags, nullptr);
        EXPECT_NE(QELGetVarU32(flags) & QEL_SYS_FLAG_FULL_SESSION, 0u) << "the full-session flag";
    }
    const size_t served = qel_demo::DemoServer::DefaultWindows().size();
    iQELBundle* app = nullptr;
    auto windows = [&] {
        iQELList* apps = nullptr;
        client.sys->GetList(&apps, QEL_SYS_LIST_APPS);
        QELRefGuard guard(apps);
        app = static_cast<iQELBundle*>(QELGetListItem(apps, 0));
        return app ? client.Count(app, QEL_APP_LIST_WINDOWS) : 0u;
    };
    ASSERT_TRUE(WaitUntil([&] { return windows() == served; }));

    auto record = [](const std::string& path) {
        QELLaunchRecord launch;
        launch.path = path;
        launch.flags = QELLaunchRecord::Flags(1, 0, 0, 1);
        std::vector<uint8_t> bytes(launch.Size());
        launch.Encode(bytes.data());
        return bytes;
    };
    auto launch = [&](const std::vector<std::vector<uint8_t>>& records) {
        QELVarsImpl<iQELVars> in(0);
        for (const auto& r : records)
            in.Append(new QELVarImpl<iQELVar>(QELLaunchRecord::KIND, uint32_t(r.size()), r.data()));
        return client.sys->DoOper(QELCC("socm"), &in, nullptr);
    };
    std::vector<uint8_t> damaged = record("/usr/bin/other");
    damaged[12] ^= 1; // the two lengths differ
    ASSERT_EQ(launch({record("/usr/bin/demo"), damaged}), QEL_OK);
    ASSERT_TRUE(WaitUntil([&] { return windows() == served + 1; }));

    // Twelve more are asked for; the server stops at eight in all.
    ASSERT_EQ(launch(std::vector<std::vector<uint8_t>>(12, record("/usr/bin/demo"))), QEL_OK);
    ASSERT_TRUE(WaitUntil([&] { return windows() == served + 8; }));
    // A display-mode request is answered after everything sent before it has been handled.
    std::vector<uint8_t> mode(72, 0);
    mode[4] = 6;
    mode[8] = 0x00, mode[9] = 0x04, mode[10] = 0x00, mode[11] = 0x03;
    ASSERT_EQ(launch({record("/usr/bin/demo")}), QEL_OK);
    QELVarsImpl<iQELVars> in(0);
    in.Append(new QELVarImpl<iQELVar>(72, uint32_t(mode.size()), mode.data()));
    client.sys->DoOper(QELCC("somm"), &in, nullptr);
    ASSERT_TRUE(client.events.log.WaitFor(QELCC("semm"), 1, kWait));
    EXPECT_EQ(windows(), served + 8);
}

TEST(DemoServerSession, AWrongLoginIsRefused) {
    qel_demo::DemoServer server({"alice", "s3cret-pw", 0, 20});
    std::string error;
    ASSERT_TRUE(server.Start(std::getenv("QEL_LIBRARY_BIN"), &error)) << error;
    const struct {
        const char* user;
        const char* password;
    } cases[] = {{"alice", "s3cret-px"}, {"alice", "s3cret-pw-longer"}, {"bob", "s3cret-pw"}, {"alice", ""}};
    int refused = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.user) + "/" + c.password);
        Client client(c.user, c.password);
        ASSERT_TRUE(client.Connect(server.Port(), false)) << client.error;
        ++refused;
        EXPECT_TRUE(WaitUntil([&] { return server.LoginsRefused() == refused; }));
        EXPECT_EQ(client.events.log.Count(QEL_SYS_EVENT_STARTED), 0u);
    }
    EXPECT_EQ(server.LoginsAccepted(), 0);
    // The server still serves the right login after the refused ones.
    Client good("alice", "s3cret-pw");
    ASSERT_TRUE(good.Connect(server.Port())) << good.error;
    EXPECT_TRUE(good.events.log.WaitFor(kDeskCreated, 1, kWait));
    EXPECT_EQ(server.LoginsAccepted(), 1);
}

// With --desktop the session is a full one: the server flag says so and the one window is the
// desktop window (flag 0x40) the size of the monitor, whose image is served.
TEST(DemoServerSession, TheDesktopModeServesAFullSessionWithItsDesktopWindow) {
    qel_demo::Options options{"alice", "s3cret-pw", 0, 20};
    options.desktop = true;
    qel_demo::DemoServer server(options);
    std::string error;
    ASSERT_TRUE(server.Start(std::getenv("QEL_LIBRARY_BIN"), &error)) << error;
    Client client("alice", "s3cret-pw");
    ASSERT_TRUE(client.Connect(server.Port())) << client.error;
    ASSERT_TRUE(client.events.log.WaitFor(QEL_SYS_EVENT_STARTED, 1, kWait));
    iQELVar* flags = QELGetBundleParam(client.sys, QEL_SYS_PARAM_FLAGS);
    ASSERT_NE(flags, nullptr);
    EXPECT_NE(QELGetVarU32(flags) & QEL_SYS_FLAG_FULL_SESSION, 0u) << "the full-session flag";

    iQELBundle* app = nullptr;
    ASSERT_TRUE(WaitUntil([&] {
        iQELList* apps = nullptr;
        client.sys->GetList(&apps, QEL_SYS_LIST_APPS);
        QELRefGuard guard(apps);
        app = static_cast<iQELBundle*>(QELGetListItem(apps, 0));
        return app && client.Count(app, QEL_APP_LIST_WINDOWS) == 1;
    }));
    // Held with a reference, not under the list's lock: the session's thread takes that lock to
    // subscribe to the window.
    QELClnWnd* desktop = nullptr;
    {
        iQELList* list = nullptr;
        app->GetList(&list, QEL_APP_LIST_WINDOWS);
        QELRefGuard guard(list);
        auto* item = static_cast<iQELBundle*>(QELGetListItem(list, 0));
        if (item && item->AddRef() > 0) desktop = static_cast<QELClnWnd*>(item);
    }
    ASSERT_NE(desktop, nullptr);
    struct Held {
        QELClnWnd* window;
        ~Held() { window->Release(); }
    } held{desktop};
    EXPECT_TRUE(desktop->IsDesktopWindow());
    _QEL_RECT bounds{};
    desktop->GetBounds(&bounds);
    EXPECT_EQ(bounds.right - bounds.left, 1024);
    EXPECT_EQ(bounds.bottom - bounds.top, 768);
    // Its picture is asked for and served (the session window that shows it is the client's).
    // The window is in its application's list before the session's peer subscribes to it, and
    // a request nobody takes is lost. The server's messages are handled in order on one thread:
    // once the answer to a display mode the server refuses (1234 x 567) is in, the window's
    // announcement has been handled to its end.
    {
        std::vector<uint8_t> request(72, 0);
        request[4] = 6;
        request[8] = uint8_t(1234 & 0xFF);
        request[9] = uint8_t(1234 >> 8);
        request[10] = uint8_t(567 & 0xFF);
        request[11] = uint8_t(567 >> 8);
        QELVarsImpl<iQELVars> in(0);
        in.Append(new QELVarImpl<iQELVar>(72, uint32_t(request.size()), request.data()));
        const size_t answers = client.events.log.Count(kSysMonitorMode);
        client.sys->DoOper(kSysOperMonitorMode, &in, nullptr);
        ASSERT_TRUE(client.events.log.WaitFor(kSysMonitorMode, answers + 1, kWait));
    }
    desktop->AttachLocal(std::make_shared<Shown>());
    std::thread([desktop] { desktop->RequestImage(); }).join();
    EXPECT_TRUE(WaitUntil([&] { return server.ImagesSent() >= 1; }));
    desktop->AttachLocal(nullptr);
}

// A TCP connection to the server that never speaks.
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

// Each connection is a session of its own: an idle one keeps no client out, two clients are
// served side by side, one leaving ends only its own session, and Stop is quick with all of them
// still connected.
TEST(DemoServerSession, ClientsAreServedSideBySideAndStopIsQuick) {
    auto server = std::make_unique<qel_demo::DemoServer>(qel_demo::Options{"alice", "s3cret-pw", 0, 20});
    std::string error;
    ASSERT_TRUE(server->Start(std::getenv("QEL_LIBRARY_BIN"), &error)) << error;
    const int idle = IdleConnection(server->Port());
    ASSERT_GE(idle, 0);
    ASSERT_TRUE(WaitUntil([&] { return server->Sessions() == 1; })) << "the idle connection has a session";

    auto first = std::make_unique<Client>("alice", "s3cret-pw");
    ASSERT_TRUE(first->Connect(server->Port())) << first->error;
    ASSERT_TRUE(first->events.log.WaitFor(kDeskCreated, 1, kWait)) << "the idle one kept the client out";
    Client second("alice", "s3cret-pw");
    ASSERT_TRUE(second.Connect(server->Port())) << second.error;
    ASSERT_TRUE(second.events.log.WaitFor(kDeskCreated, 1, kWait));
    EXPECT_EQ(server->LoginsAccepted(), 2);
    EXPECT_EQ(server->Sessions(), 3);

    first.reset();
    EXPECT_TRUE(WaitUntil([&] { return server->Sessions() == 2; })) << "only the first one's session ended";
    EXPECT_EQ(second.events.log.Count(QEL_SYS_EVENT_STARTED), 1u) << "the second session goes on";

    const auto start = Clock::now();
    server->Stop();
    const auto took = Clock::now() - start;
    EXPECT_LT(took, 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    ::close(idle);
}

} // namespace
