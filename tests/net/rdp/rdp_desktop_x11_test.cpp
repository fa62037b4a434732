// Stock RDP clients on a private X display against a native server's session through the RDP
// socket adapter: the native side drives the adapter as its channel would (ready message, a
// window, image replies, sound), and the test reads the client's window back with xwd. The
// desktop must appear upright, a resize while sound plays must not stall, and input typed into
// the client must reach the native side as mouse and key records. The demo server's RDP option
// is tried with the same client.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/qel_bundle_event.h"
#include "framework/qel_core.h"
#include "framework/qel_msg_impl.h"
#include "framework/qel_session_msgs.h"
#include "framework/qel_var_impl.h"
#include "net/rdp/rdp_socket.h"
#include "net/transport/loopback.h"
#include "rdp_font_cleanup.h"
#include "rdp_pipe.h"
#include "rdp_scripted_client.h"
#include "rdp_x11_tools.h"
#include "sys/util/qel_image_record.h"
#include "tools/demo-server/rdp_demo.h"

namespace {

using namespace std::chrono_literals;
using namespace rdptest;
using Bytes = std::vector<uint8_t>;

Bytes Le16s(std::initializer_list<int> values) {
    Bytes b;
    for (int v : values)
        b.push_back(uint8_t(v)), b.push_back(uint8_t(unsigned(v) >> 8));
    return b;
}
Bytes Le32(uint32_t v) {
    return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

// A message from the adapter, copied: its type, the operation or event of its routing record,
// and its values.
struct Received {
    uint32_t type = 0;
    uint32_t code = 0;
    std::vector<Bytes> values;
};

// Accepts every login the adapter asks about.
struct Owner : QELBundleEventImpl<iQELBundleEvent> {
    QELResult OnEvent(iQELBundle*, uint32_t code, iQELVars* args) override {
        iQELObj* o = nullptr;
        void* d = nullptr;
        uint32_t word = 0;
        if (code != QEL_SOCKET_EVENT_RESPONSE || args->GetAt(&o, 0) != QEL_OK ||
            static_cast<iQELVar*>(o)->GetData(&d) != QEL_OK)
            return 0;
        std::memcpy(&word, d, 4);
        const uint32_t accept = 1;
        if ((word & 0xFFFF) == 1 && args->GetAt(&o, 2) == QEL_OK)
            static_cast<iQELVar*>(o)->SetData(3, 4, &accept);
        return 0;
    }
};

// The native server's side: the adapter on the accepted connection, a thread that takes what it
// queues, and the messages the server sends it.
class NativeSide {
public:
    explicit NativeSide(int fd) : m_fd(fd) { m_socket->AddEvent(&m_owner, nullptr, 0); }
    ~NativeSide() {
        m_socket->Close();
        if (m_receiver.joinable()) m_receiver.join();
        m_socket->Release();
    }

    // Accepts the client and starts the native session; false when the client did not log in.
    bool Start() {
        auto accept = std::async(std::launch::async, [&] { return m_socket->Accept(m_fd); });
        if (accept.wait_for(60s) != std::future_status::ready) {
            m_socket->Close();
            accept.wait();
            return false;
        }
        if (accept.get() != QEL_OK) return false;
        m_receiver = std::thread([this] {
            iQELMsg* m = nullptr;
            while (m_socket->ReceiveMessage(&m) == QEL_OK) {
                Received r = Copy(m);
                m->Release();
                std::lock_guard<std::mutex> g(m_lock);
                m_got.push_back(std::move(r));
                m_changed.notify_all();
            }
        });
        QELMsgImpl<iQELMsg> ready(QELMSG_SERVER_READY, 0);
        return m_socket->SendMessage(&ready, 0) == QEL_OK &&
               Await([](const Received& r) { return r.type == QELMSG_READY_ANSWER; });
    }

    QELResult Send(uint32_t type, const Bytes& head, const std::vector<std::pair<uint32_t, Bytes>>& values) {
        QELMsgImpl<iQELMsg> msg(type, 0);
        iQELVars* parts = nullptr;
        msg.GetVars(&parts);
        parts->Append(new QELVarImpl<iQELVar>(QEL_KIND_ROUTE, uint32_t(head.size()), head.data()));
        for (const auto& [kind, bytes] : values)
            parts->Append(new QELVarImpl<iQELVar>(kind, uint32_t(bytes.size()), bytes.data()));
        return m_socket->SendMessage(&msg, 0);
    }
    QELResult Event(const char* module, uint32_t bundle, uint32_t event,
                    const std::vector<std::pair<uint32_t, Bytes>>& values = {}) {
        _HQEL_MEVENT h;
        h.module = uint16_t(module[0] << 8 | module[1]), h.bundleId = bundle, h.event = event;
        Bytes head(_HQEL_MEVENT::SIZE);
        h.Encode(head.data());
        return Send(QELMSG_SERVER_EVENT, head, values);
    }
    // A window at the desktop's origin: its image requests are answered by ReplyImage.
    QELResult NewWindow(int16_t w, int16_t h) {
        return Event("ap", 3, QELCC("aenw"),
                     {{3, Le32(kWindow)},
                      {3, Bytes(4)},
                      {3, Bytes(4)},
                      {3, Bytes(4)},
                      {3, Bytes(4)},
                      {69, Le16s({0, 0, w, h})}});
    }
    QELResult ReplyImage(uint32_t requestId, const Bytes& image) {
        _HQEL_ROUTE r;
        r.module = QELCC2("wn"), r.bundleId = kWindow, r.id = requestId, r.operation = QELCC("wogi");
        Bytes head(_HQEL_ROUTE::SIZE);
        r.Encode(head.data());
        return Send(QELMSG_OPERATION_REPLY, head, {{71, image}});
    }

    // The first message from `from` on that satisfies `want`, within the limit; its index, or -1.
    int Find(const std::function<bool(const Received&)>& want, size_t from = 0,
             std::chrono::milliseconds limit = 30s) {
        std::unique_lock<std::mutex> g(m_lock);
        int found = -1;
        m_changed.wait_for(g, limit, [&] {
            for (size_t i = from; i < m_got.size(); ++i)
                if (want(m_got[i])) return (found = int(i)) >= 0;
            return false;
        });
        return found;
    }
    bool Await(const std::function<bool(const Received&)>& want, std::chrono::milliseconds limit = 30s) {
        return Find(want, 0, limit) >= 0;
    }
    Received At(int i) {
        std::lock_guard<std::mutex> g(m_lock);
        return m_got.at(size_t(i));
    }
    size_t Count() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_got.size();
    }

    static constexpr uint32_t kWindow = 7;

private:
    static Received Copy(iQELMsg* m) {
        Received r;
        m->GetType(&r.type);
        iQELVars* vars = nullptr;
        uint32_t n = 0;
        m->GetVars(&vars);
        vars->GetCount(&n);
        for (uint32_t i = 0; i < n; ++i) {
            iQELObj* o = nullptr;
            uint32_t size = 0;
            void* d = nullptr;
            vars->GetAt(&o, i);
            static_cast<iQELVar*>(o)->GetSize(&size);
            static_cast<iQELVar*>(o)->GetData(&d);
            const auto* b = static_cast<const uint8_t*>(d);
            r.values.emplace_back(b, b + size);
        }
        // The operation of a routing record, the event of an event record.
        if (!r.values.empty() && r.values[0].size() >= _HQEL_MEVENT::SIZE) {
            const Bytes& h = r.values[0];
            const size_t at = h.size() >= _HQEL_ROUTE::SIZE ? 12 : 8;
            r.code = uint32_t(h[at]) | uint32_t(h[at + 1]) << 8 | uint32_t(h[at + 2]) << 16 |
                     uint32_t(h[at + 3]) << 24;
        }
        return r;
    }

    int m_fd;
    RDPSocket* m_socket = new RDPSocket;
    Owner m_owner;
    std::thread m_receiver;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<Received> m_got;
};

// The request id of an image request.
uint32_t RequestId(const Received& r) {
    const Bytes& h = r.values.at(0);
    return uint32_t(h[8]) | uint32_t(h[9]) << 8 | uint32_t(h[10]) << 16 | uint32_t(h[11]) << 24;
}

constexpr uint32_t kGreen = 0x00FF00, kRed = 0xFF0000, kBlue = 0x0000FF;

// The picture, top-down: a green square at the top left, red above the middle, blue below. The
// record stores it in pixel format 1, R G B A with the bottom row first.
uint32_t Colour(int x, int y, int h) {
    if (x < 100 && y < 100) return kGreen;
    return y < h / 2 ? kRed : kBlue;
}
Bytes Picture(int16_t w, int16_t h) {
    QELImageRecordHeader hd{0, 0, w, h, kQELImageRGBABottomUp, kQELCompressionNone, uint32_t(w * h * 4), 0};
    hd.packed_size = hd.raw_size;
    Bytes b(kQELImageRecordHeaderSize + size_t(w) * h * 4);
    WriteImageRecordHeader(hd, b.data());
    uint8_t* p = b.data() + kQELImageRecordHeaderSize;
    for (int row = 0; row < h; ++row)
        for (int x = 0; x < w; ++x, p += 4) {
            const uint32_t c = Colour(x, h - 1 - row, h);
            p[0] = uint8_t(c >> 16), p[1] = uint8_t(c >> 8), p[2] = uint8_t(c), p[3] = 0xFF;
        }
    return b;
}

bool Near(uint32_t a, uint32_t b) {
    for (int shift : {0, 8, 16}) {
        const int d = int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF);
        if (d < -16 || d > 16) return false;
    }
    return true;
}

// The window shows the picture of w x h at its known points.
bool ShowsPicture(const std::string& window, int w, int h, std::string* why) {
    const int points[][2] = {{50, 50}, {w / 2, h / 4}, {w / 2, h - 40}, {w - 30, h / 2 + 20}};
    for (const auto& pt : points) {
        std::vector<uint32_t> c = screenshot(window, pt[0], pt[1], 1, 1);
        const uint32_t want = Colour(pt[0], pt[1], h);
        if (c.size() != 1 || !Near(c[0], want)) {
            char text[96];
            std::snprintf(text, sizeof text, "at (%d, %d): %06X instead of %06X", pt[0], pt[1],
                          c.empty() ? 0xFFFFFFu : c[0], want);
            *why = text;
            return false;
        }
    }
    return true;
}

// Answers the next image request after `from` with the picture; false when none came.
bool AnswerImage(NativeSide& native, size_t from, int16_t w, int16_t h) {
    int i = native.Find(
        [](const Received& r) { return r.type == QELMSG_OPERATION_REQUEST && r.code == QELCC("wogi"); },
        from);
    return i >= 0 && native.ReplyImage(RequestId(native.At(i)), Picture(w, h)) == QEL_OK;
}

bool Tools(const char* client, std::string* missing) {
    for (const char* tool : {client, "xdotool", "xwd"})
        if (!on_path(tool)) {
            *missing = tool;
            return false;
        }
    if (!std::getenv("DISPLAY")) *missing = "an X display";
    return missing->empty();
}

struct Peer {
    const char* client;
    const char* window; // the client window's name; the port follows it for xfreerdp
};

std::vector<std::string> Command(const Peer& p, uint16_t port) {
    const std::string address = "127.0.0.1:" + std::to_string(port);
    if (std::string(p.client) == "xfreerdp")
        return {"xfreerdp",      "/v:" + address, "/sec:rdp",        "/u:tester",  "/p:pw",
                "/size:800x600", "/bpp:24",       "/sound:sys:fake", "-clipboard", "/log-level:WARN"};
    return {"rdesktop", "-u", "tester", "-p", "pw", "-g", "800x600", "-a", "24", address};
}

class StockClientDesktop : public ::testing::TestWithParam<Peer> {};

// The native window's picture appears upright in the client's window.
TEST_P(StockClientDesktop, ShowsTheNativeWindowUpright) {
    std::string missing;
    if (!Tools(GetParam().client, &missing)) GTEST_SKIP() << "needs " << missing;
    loopback::Listener listener;
    Client client(Command(GetParam(), listener.port()));
    ASSERT_TRUE(client.running());
    const int fd = listener.accept(30000);
    ASSERT_GE(fd, 0) << GetParam().client << " did not connect";
    NativeSide native(fd);
    ASSERT_TRUE(native.Start()) << "no login";
    ASSERT_EQ(native.NewWindow(800, 600), QEL_OK);
    ASSERT_EQ(native.Event("wn", NativeSide::kWindow, QELCC("weup")), QEL_OK);
    ASSERT_TRUE(AnswerImage(native, 0, 800, 600)) << "no image request";
    const bool xfreerdp = std::string(GetParam().client) == "xfreerdp";
    const std::string window =
        find_window(GetParam().window + (xfreerdp ? ":" + std::to_string(listener.port()) : ""), 30s);
    ASSERT_FALSE(window.empty()) << "no client window";
    std::string why;
    EXPECT_TRUE(eventually([&] { return ShowsPicture(window, 800, 600, &why); }, 30s)) << why;
}

INSTANTIATE_TEST_SUITE_P(Clients, StockClientDesktop,
                         ::testing::Values(Peer{"xfreerdp", "FreeRDP: 127.0.0.1"},
                                           Peer{"rdesktop", "rdesktop - 127.0.0.1"}),
                         [](const auto& info) { return std::string(info.param.client); });

// A block of sound data (kind 89): f64 time stamp, form 0 at 10, byte count at 16, then PCM.
Bytes SoundBlock(double stamp, uint32_t bytes) {
    Bytes b(20 + size_t(bytes), 0);
    std::memcpy(b.data(), &stamp, 8);
    std::memcpy(b.data() + 16, &bytes, 4);
    for (uint32_t i = 0; i < bytes; i += 2)
        b[20 + i] = uint8_t(i * 13);
    return b;
}

// With xfreerdp's sound channel playing, the native window grows: the client's desktop is
// resized within seconds and shows the picture at the new size; then a click and a key typed
// into the client's window reach the native side as mouse and key records.
TEST(StockClientSession, ResizeWhileSoundPlaysThenInput) {
    std::string missing;
    if (!Tools("xfreerdp", &missing)) GTEST_SKIP() << "needs " << missing;
    loopback::Listener listener;
    Client client(Command(Peer{"xfreerdp", ""}, listener.port()));
    ASSERT_TRUE(client.running());
    const int fd = listener.accept(30000);
    ASSERT_GE(fd, 0) << "xfreerdp did not connect";
    NativeSide native(fd);
    ASSERT_TRUE(native.Start()) << "no login";
    const uint32_t kSound = 40;
    ASSERT_EQ(native.Event("sy", 1, QELCC("sens"), {{3, Le32(kSound)}, {3, Le32(0x2)}}), QEL_OK);
    ASSERT_EQ(native.NewWindow(800, 600), QEL_OK);
    ASSERT_TRUE(native.Await([](const Received& r) { return r.code == QELCC("vosa"); }))
        << "sound did not start";
    ASSERT_EQ(native.Event("wn", NativeSide::kWindow, QELCC("weup")), QEL_OK);
    ASSERT_TRUE(AnswerImage(native, 0, 800, 600));
    const std::string window = find_window("FreeRDP: 127.0.0.1:" + std::to_string(listener.port()), 30s);
    ASSERT_FALSE(window.empty()) << "no client window";
    std::string why;
    ASSERT_TRUE(eventually([&] { return ShowsPicture(window, 800, 600, &why); }, 30s)) << why;

    // Two seconds of sound in blocks of 100 ms, the last ones right before the resize, so that
    // the client confirms them while it is reactivated.
    auto play = [&](int blocks, double from) {
        for (int i = 0; i < blocks; ++i)
            ASSERT_EQ(native.Event("so", kSound, QELCC("veou"), {{89, SoundBlock(from + 0.1 * i, 17640)}}),
                      QEL_OK);
    };
    play(10, 1.0);
    ASSERT_TRUE(native.Await([](const Received& r) { return r.code == QELCC("vetr"); }))
        << "no wave confirmed";
    play(10, 2.0);
    const size_t before = native.Count();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(native.Event("wn", NativeSide::kWindow, QELCC("webo"), {{69, Le16s({0, 0, 1024, 768})}}),
              QEL_OK);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, 10s) << "the resize with sound playing took "
                         << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    const int invalidated = native.Find([](const Received& r) { return r.code == QELCC("woiv"); }, before);
    ASSERT_GE(invalidated, 0) << "the resized desktop was not invalidated";
    EXPECT_GE(native.Find([](const Received& r) { return r.code == QELCC("sosc"); }, before), 0);
    EXPECT_GE(native.Find([](const Received& r) { return r.code == QELCC("vetr"); }, before), 0)
        << "no wave confirmed after the resize";
    const size_t resized = native.Count();
    ASSERT_EQ(native.Event("wn", NativeSide::kWindow, QELCC("weup")), QEL_OK);
    ASSERT_TRUE(AnswerImage(native, resized, 1024, 768));
    EXPECT_TRUE(eventually([&] { return ShowsPicture(window, 1024, 768, &why); }, 30s)) << why;

    // A click and a key. The pointer moves there first; the button goes down and up at the spot.
    const size_t typed = native.Count();
    shell("xdotool windowactivate --sync " + window + " >/dev/null 2>&1; xdotool mousemove --window " +
          window + " 200 150 sleep 0.3 click 1 sleep 0.3 key a");
    const Bytes down = {200, 0, 150, 0, 1, 1, 0x01, 0}, up = {200, 0, 150, 0, 2, 1, 0x00, 0};
    auto mouse = [](const Bytes& record) {
        return [record](const Received& r) {
            return r.code == QELCC("semo") && r.values.size() == 2 && r.values[1] == record;
        };
    };
    const int pressed = native.Find(mouse(down), typed);
    ASSERT_GE(pressed, 0) << "no button-down record at (200, 150)";
    EXPECT_GE(native.Find(mouse(up), size_t(pressed) + 1), 0) << "no button-up record";
    auto key = [](uint8_t action) {
        return [action](const Received& r) {
            // The lock bits follow the X server's state; shift, alt, control and Windows are up.
            return r.code == QELCC("seke") && r.values.size() == 2 && r.values[1].size() == 4 &&
                   r.values[1][0] == action && r.values[1][1] == 0x41 && (r.values[1][2] & 0x78) == 0;
        };
    };
    const int keyDown = native.Find(key(1), size_t(pressed));
    ASSERT_GE(keyDown, 0) << "no key-down record for A";
    EXPECT_GE(native.Find(key(2), size_t(keyDown) + 1), 0) << "no key-up record for A";
}

// The demo server's RDP option: xfreerdp logs in with the demo login and shows the demo window's
// moving gradient, upright: its green rises by 3 a row from the top (plus 200 for the window).
TEST(DemoServerRdp, ServesXfreerdp) {
    std::string missing;
    if (!Tools("xfreerdp", &missing)) GTEST_SKIP() << "needs " << missing;
    const char* libraries = std::getenv("QEL_LIBRARY_BIN");
    ASSERT_NE(libraries, nullptr);
    qel_demo::Options options;
    options.user = "demo";
    options.password = "demo pw";
    std::string error;
    std::unique_ptr<qel_demo::DemoServer> server = qel_demo::StartRdpDemo(options, 0, libraries, &error);
    ASSERT_NE(server, nullptr) << error;
    const std::string port = std::to_string(server->Port());
    Client client({"xfreerdp", "/v:127.0.0.1:" + port, "/sec:rdp", "/u:demo", "/p:demo pw", "/size:800x600",
                   "/bpp:24", "/log-level:WARN"});
    ASSERT_TRUE(client.running());
    const std::string window = find_window("FreeRDP: 127.0.0.1:" + port, 30s);
    ASSERT_FALSE(window.empty()) << "no client window";
    auto green = [](int y) { return (3 * y + 200) & 0xFF; };
    std::string seen;
    // The bar that sweeps across is white; of two columns far apart one is outside it.
    EXPECT_TRUE(eventually(
        [&] {
            for (int x : {100, 500}) {
                std::vector<uint32_t> top = screenshot(window, x, 20, 1, 1),
                                      low = screenshot(window, x, 580, 1, 1);
                if (top.size() != 1 || low.size() != 1) continue;
                seen = std::to_string((top[0] >> 8) & 0xFF) + " and " + std::to_string((low[0] >> 8) & 0xFF);
                if (int((top[0] >> 8) & 0xFF) == green(20) && int((low[0] >> 8) & 0xFF) == green(580))
                    return true;
            }
            return false;
        },
        30s))
        << "green at rows 20 and 580: " << seen;
    EXPECT_EQ(server->LoginsAccepted(), 1);
    client.stop();
    server->Stop();
}

// Clients that stop before login end on time and hold nothing up: one stalls in the connection
// sequence, one leaves the login screen idle, and a stock client logs in beside them.
TEST(RdpLimits, StalledAndIdleClientsEndWhileAStockClientLogsIn) {
    if (!std::getenv("DISPLAY") || !on_path("xfreerdp")) GTEST_SKIP() << "needs xfreerdp and an X display";
    using Clock = std::chrono::steady_clock;
    const RdpSession::Limits limits{4s, 5s};
    struct Side {
        Owner owner;
        RDPSocket* socket = new RDPSocket;
        std::future<QELResult> accept;
        Clock::time_point start;
        explicit Side(const RdpSession::Limits& l) {
            socket->SetLimits(l);
            socket->AddEvent(&owner, nullptr, 0);
        }
        ~Side() {
            socket->Close();
            if (accept.valid()) accept.wait();
            socket->Release();
        }
        void Accept(int fd) {
            start = Clock::now();
            accept = std::async(std::launch::async, [this, fd] { return socket->Accept(fd); });
        }
    };

    rdptest::Pipe stalledPipe{rdptest::Pipe::Tcp{}}, idlePipe{rdptest::Pipe::Tcp{}};
    ASSERT_GE(stalledPipe.serverFd, 0);
    ASSERT_GE(idlePipe.serverFd, 0);
    Side stalled(limits), idle(limits), stock(limits);
    stalled.Accept(stalledPipe.serverFd);
    ASSERT_TRUE(stalledPipe.write(rdptest::tpkt({6, 0xE0, 0, 0, 0, 0, 0})));
    idle.Accept(idlePipe.serverFd);
    rdptest::Script script;
    script.password = ""; // the form shows, and nothing is typed into it
    rdptest::ScriptedClient idleClient(idlePipe, script);
    idleClient.run();
    ASSERT_FALSE(idleClient.fontMap.empty()) << "the idle client did not reach the login screen";

    loopback::Listener listener;
    Client client({"xfreerdp", "/v:127.0.0.1:" + std::to_string(listener.port()), "/sec:rdp", "/u:tester",
                   "/p:pw", "/size:800x600", "/bpp:16", "-clipboard", "/log-level:WARN"});
    ASSERT_TRUE(client.running());
    const int fd = listener.accept(30000);
    ASSERT_GE(fd, 0) << "xfreerdp did not connect";
    stock.Accept(fd);

    struct Expect {
        const char* name;
        Side& side;
        bool loggedIn;
        std::chrono::milliseconds limit;
    } expects[] = {{"stalled in the sequence", stalled, false, limits.sequence},
                   {"idle at the login screen", idle, false, limits.loginIdle},
                   {"stock client", stock, true, 0ms}};
    for (Expect& e : expects) {
        ASSERT_EQ(e.side.accept.wait_for(60s), std::future_status::ready) << e.name << " was kept";
        const auto took = Clock::now() - e.side.start;
        const QELResult r = e.side.accept.get();
        EXPECT_EQ(r == QEL_OK, e.loggedIn) << e.name << ": " << r;
        if (!e.loggedIn) {
            EXPECT_GE(took, e.limit - 200ms) << e.name << " ended before its limit";
        }
    }
    // The raw clients see their connections end: the end of the stream, not the read's limit.
    for (rdptest::Pipe* pipe : {&stalledPipe, &idlePipe}) {
        const auto start = Clock::now();
        pipe->read(size_t(1) << 26, 20s);
        EXPECT_LT(Clock::now() - start, 15s);
    }
}

} // namespace
