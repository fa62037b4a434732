// The RDP socket adapter as a native server drives it: an accepted loopback TCP connection from
// the scripted client, the credentials exchange answered by an event handler, close, detach and
// attach across two adapters, renegotiation and the parameters.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/qel_bundle_event.h"
#include "framework/qel_list_impl.h"
#include "framework/qel_msg_impl.h"
#include "framework/qel_session_msgs.h"
#include "framework/qel_var_impl.h"
#include "net/rdp/rdp_socket.h"
#include "sys/util/qel_image_record.h"
#include "rdp_font_cleanup.h"
#include "rdp_pipe.h"
#include "rdp_scripted_client.h"

namespace {

using namespace std::chrono_literals;
using namespace rdptest;

bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

std::string Code(uint32_t c) {
    return {char(c >> 24), char(c >> 16), char(c >> 8), char(c)};
}

uint32_t U32(iQELVars* list, uint32_t i) {
    iQELObj* o = nullptr;
    void* d = nullptr;
    if (!list || list->GetAt(&o, i) != QEL_OK || static_cast<iQELVar*>(o)->GetData(&d) != QEL_OK) return 0;
    uint32_t v;
    std::memcpy(&v, d, 4);
    return v;
}
void SetU32(iQELVars* list, uint32_t i, uint32_t v) {
    iQELObj* o = nullptr;
    if (list->GetAt(&o, i) == QEL_OK) static_cast<iQELVar*>(o)->SetData(3, 4, &v);
}
uint32_t ParamU32(RDPSocket* s, uint32_t code) {
    iQELVar* v = nullptr;
    void* d = nullptr;
    if (s->GetParam(&v, code) != QEL_OK || v->GetData(&d) != QEL_OK) return 0xDEADBEEF;
    uint32_t u;
    std::memcpy(&u, d, 4);
    return u;
}
std::string Text(iQELVars* list, uint32_t i) {
    iQELObj* o = nullptr;
    void* d = nullptr;
    if (!list || list->GetAt(&o, i) != QEL_OK || static_cast<iQELVar*>(o)->GetData(&d) != QEL_OK) return "";
    return static_cast<const char*>(d);
}

// The native server's side of the exchange: records every event and answers the requests with
// the statuses of the case.
struct Owner : QELBundleEventImpl<iQELBundleEvent> {
    uint32_t loginStatus = 1; // the answer to 'oers' in the credentials phase
    bool answersLogin = true; // false: 'oers' is seen and left as it came
    uint32_t messageHint = 0; // value 3 of the first server-messages request
    std::mutex lock;
    std::vector<std::string> events;
    std::string user, password, domain, errorText;
    int32_t errorCode = 0;

    QELResult OnEvent(iQELBundle*, uint32_t code, iQELVars* args) override {
        std::lock_guard<std::mutex> g(lock);
        events.push_back(Code(code));
        if (code == QEL_SOCKET_EVENT_RESPONSE && (U32(args, 0) & 0xFFFF) == 1) {
            user = Text(args, 3), password = Text(args, 4), domain = Text(args, 5);
            if (answersLogin) SetU32(args, 2, loginStatus);
        } else if (code == QEL_SOCKET_EVENT_REQUEST && (U32(args, 0) & 0xFFFF) == 2 && messageHint) {
            // A server message: the word loses flag 0x0001 so that the exchange reads it.
            SetU32(args, 0, 2);
            auto* v = new QELVarImpl<iQELVar>(messageHint);
            args->Append(v);
            messageHint = 0;
        } else if (code == QEL_SOCKET_EVENT_ERROR) {
            errorCode = int32_t(U32(args, 0));
            errorText = Text(args, 1);
        }
        return 0;
    }
    std::vector<std::string> Events() {
        std::lock_guard<std::mutex> g(lock);
        return events;
    }
    bool Saw(const std::string& e) {
        for (const auto& x : Events())
            if (x == e) return true;
        return false;
    }
};

// An adapter with an owner, accepting the scripted client over loopback TCP.
struct Accepted {
    Pipe pipe{Pipe::Tcp{}};
    Owner owner;
    RDPSocket* socket = new RDPSocket;
    Script script;
    QELResult result = 1;

    Accepted() { socket->AddEvent(&owner, nullptr, 0); }
    ~Accepted() {
        pipe.closeClient();
        // The owner goes with the fixture, and the reader may still be reporting the end of the
        // client's stream: the unsubscription waits for that call, and no later one reaches it.
        socket->RemoveEvent(&owner);
        socket->Release();
    }
    void Run() {
        ASSERT_GE(pipe.serverFd, 0);
        auto server = std::async(std::launch::async, [&] { return socket->Accept(pipe.serverFd); });
        ScriptedClient client(pipe, script);
        client.run();
        ASSERT_EQ(server.wait_for(30s), std::future_status::ready);
        result = server.get();
    }
};

TEST(RDPSocket, AcceptExchangeParametersAndClose) {
    Accepted a;
    a.socket->EnableStatistics(1, 1);
    a.Run();
    ASSERT_EQ(a.result, QEL_OK);
    EXPECT_EQ(a.owner.Events(), (std::vector<std::string>{"oerq", "oers", "oerq", "oeac"}));
    EXPECT_EQ(a.owner.user, "tester");
    EXPECT_EQ(a.owner.password, "pw");
    EXPECT_EQ(a.owner.domain, "HOME");

    uint32_t flags = 0;
    ASSERT_EQ(a.socket->GetFlags(&flags), QEL_OK);
    EXPECT_EQ(flags, uint32_t(QEL_SOCKET_ESTABLISHED | QEL_SOCKET_STATISTICS));
    struct Param {
        uint32_t code;
        uint32_t u32;
        const char* text;
    } params[] = {
        {QEL_SOCKET_PARAM_HANDLE, uint32_t(a.pipe.serverFd), nullptr},
        {QEL_SOCKET_PARAM_SIDE, 2, nullptr},
        {QEL_SOCKET_PARAM_STATUS, QEL_SOCKET_ESTABLISHED | QEL_SOCKET_STATISTICS, nullptr},
        {QEL_SOCKET_PARAM_PROTOCOL, QELCC("rdpp"), nullptr},
        {QEL_SOCKET_PARAM_REMOTE_ADDRESS, 0, "127.0.0.1"},
    };
    for (const Param& p : params) {
        iQELVar* v = nullptr;
        ASSERT_EQ(a.socket->GetParam(&v, p.code), QEL_OK) << Code(p.code);
        void* d = nullptr;
        v->GetData(&d);
        if (p.text)
            EXPECT_STREQ(static_cast<const char*>(d), p.text) << Code(p.code);
        else
            EXPECT_EQ(*static_cast<uint32_t*>(d), p.u32) << Code(p.code);
    }
    EXPECT_GT(ParamU32(a.socket, QEL_SOCKET_PARAM_BYTES_RECEIVED), 500u);

    // 'oest' comes after the adapter's lock is let go: a handler that asks the adapter from
    // another thread is answered there, and is told the session has started.
    struct AsksElsewhere : QELBundleEventImpl<iQELBundleEvent> {
        RDPSocket* socket = nullptr;
        std::shared_ptr<std::promise<uint32_t>> status = std::make_shared<std::promise<uint32_t>>();
        bool answered = false;
        QELResult OnEvent(iQELBundle*, uint32_t code, iQELVars*) override {
            if (code != QEL_SOCKET_EVENT_STARTED) return 0;
            std::future<uint32_t> asked = status->get_future();
            std::thread([s = socket, p = status] {
                p->set_value(ParamU32(s, QEL_SOCKET_PARAM_STATUS));
            }).detach();
            answered =
                asked.wait_for(20s) == std::future_status::ready && (asked.get() & QEL_SOCKET_STARTED) != 0;
            return 0;
        }
    } asks;
    asks.socket = a.socket;
    a.socket->AddEvent(&asks, nullptr, 0);
    EXPECT_EQ(a.socket->Renegotiate(0), QEL_OK);
    EXPECT_TRUE(asks.answered) << "the started event waited for the adapter's lock";
    a.socket->RemoveEvent(&asks);
    EXPECT_EQ(a.socket->Renegotiate(0), 1);
    EXPECT_TRUE(a.owner.Saw("oest"));
    EXPECT_EQ(a.socket->Connect("127.0.0.1", 1), QEL_E_NOT_SUPPORTED);

    // A receive blocked on the empty queue ends when another thread closes the adapter.
    auto receive = std::async(std::launch::async, [&] {
        iQELMsg* m = nullptr;
        return a.socket->ReceiveMessage(&m);
    });
    EXPECT_EQ(receive.wait_for(100ms), std::future_status::timeout);
    EXPECT_EQ(a.socket->Close(), QEL_OK);
    ASSERT_EQ(receive.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(receive.get(), QEL_E_RECEIVE);
    EXPECT_TRUE(a.owner.Saw("oecl"));
    // What the login screen sent is still unread; the end of the stream follows it.
    const auto closeStart = std::chrono::steady_clock::now();
    a.pipe.read(size_t(1) << 26, 15s);
    EXPECT_LT(std::chrono::steady_clock::now() - closeStart, 14s)
        << "the client's end sees the connection end";
    iQELVar* address = nullptr;
    ASSERT_EQ(a.socket->GetParam(&address, QEL_SOCKET_PARAM_REMOTE_HOST), QEL_OK);
    void* d = nullptr;
    address->GetData(&d);
    EXPECT_STREQ(static_cast<const char*>(d), "<unknown>");
}

// How the owner's answers end the accept: the result, whether the client is told a reason
// (Set Error Info carries the error-info code as its last four bytes) and the error report.
TEST(RDPSocket, ExchangeOutcomes) {
    struct Case {
        const char* name;
        uint32_t loginStatus, hint;
        QELResult result;
        uint32_t reason;
        bool answers = true;
    } cases[] = {
        {"denied", 10, 0, QEL_E_ACCESS, 7},
        // Nobody checks the credentials: the login is refused, whatever they were.
        {"owner that ignores the credentials", 1, 0, QEL_E_ACCESS, 7, false},
        {"server ends", 11, 0, 11, 0},
        {"unexpected status", 3, 0, QEL_E_AUTH, 0},
        {"session message with a reason", 1, 6, QEL_E_ACCESS, 2},
        {"session message without one", 1, 7, QEL_OK, 0},
    };
    for (const Case& c : cases) {
        Accepted a;
        a.owner.loginStatus = c.loginStatus;
        a.owner.answersLogin = c.answers;
        a.owner.messageHint = c.hint;
        a.Run();
        EXPECT_EQ(a.result, c.result) << c.name;
        EXPECT_EQ(a.socket->DisconnectReason(), c.reason) << c.name;
        std::vector<std::string> ev = a.owner.Events();
        if (c.result == QEL_OK) {
            EXPECT_EQ(ev.back(), "oeac") << c.name;
            continue;
        }
        ASSERT_GE(ev.size(), 2u) << c.name;
        EXPECT_EQ(ev[ev.size() - 2], "oeer") << c.name;
        EXPECT_EQ(ev.back(), "oecl") << c.name;
        EXPECT_EQ(a.owner.errorCode, c.result) << c.name;
        EXPECT_FALSE(a.owner.errorText.empty()) << c.name;
        // What the client gets before the end of the stream.
        bool errorInfo = false;
        for (Bytes p = a.pipe.readPacket(5s); !p.empty(); p = a.pipe.readPacket(5s))
            if (c.reason && p.size() >= 4 && p[p.size() - 4] == uint8_t(c.reason) &&
                p[p.size() - 3] == uint8_t(c.reason >> 8) && p[p.size() - 2] == 0 && p[p.size() - 1] == 0 &&
                p.size() > 30)
                errorInfo = true;
        EXPECT_EQ(errorInfo, c.reason != 0) << c.name;
        EXPECT_EQ(ParamU32(a.socket, QEL_SOCKET_PARAM_SIDE), 0u) << c.name << ": idle again";
    }
}

// The resident memory of this process in KiB.
long ResidentKiB() {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "VmRSS: %ld", &kib) == 1) break;
    std::fclose(f);
    return kib;
}

// A client that never finishes the sequence (no last font list) and floods the server with what
// it may not send before login: the server drops it, keeps no more than its bound, and ends the
// connection once the bound is passed; nothing reaches the owner.
TEST(RDPSocket, FloodBeforeLoginEndsTheConnection) {
    Bytes printer;
    le16(printer, 0x4472), le16(printer, 0x4441), le32(printer, 1);
    le32(printer, 4), le32(printer, 7);
    printer.insert(printer.end(), {'P', 'R', 'N', '1', 0, 0, 0, 0});
    le32(printer, 30000);
    printer.insert(printer.end(), 30000, 0x41);
    const Bytes input = inputPdu(std::vector<Event>(2500, Event{0x8001, 0x0800, 3, 4}));
    struct Case {
        const char* name;
        std::function<bool(ScriptedClient&)> send;
    } cases[] = {
        {"input events", [&](ScriptedClient& c) { return c.sendShare(28, input); }},
        {"printer announcements", [&](ScriptedClient& c) { return c.sendChannel(1004, printer); }},
    };
    for (const Case& c : cases) {
        Accepted a;
        a.script.sendFontListLast = false;
        a.script.channels = {"rdpdr", "rdpsnd"};
        a.script.joins = {1002, 1003, 1004, 1005};
        auto server = std::async(std::launch::async, [&] { return a.socket->Accept(a.pipe.serverFd); });
        ScriptedClient client(a.pipe, a.script);
        client.run();
        const long before = ResidentKiB();
        // 200 packets would be about 6 MB; the server ends the connection after about 1 MiB, and
        // the writes fail from then on.
        int sent = 0;
        while (sent < 200 && c.send(client))
            ++sent;
        ASSERT_EQ(server.wait_for(30s), std::future_status::ready) << c.name;
        EXPECT_NE(server.get(), QEL_OK) << c.name;
        EXPECT_LT(sent, 200) << c.name << ": the connection stayed open";
#ifndef __SANITIZE_ADDRESS__
        // The address sanitizer keeps freed blocks in quarantine: resident memory says nothing there.
        EXPECT_LT(ResidentKiB() - before, 8 * 1024) << c.name;
#else
        (void)before;
#endif
        const std::vector<std::string> events = a.owner.Events();
        EXPECT_EQ(std::count(events.begin(), events.end(), "oerq"), 0) << c.name;
        EXPECT_TRUE(a.owner.Saw("oecl")) << c.name;
        iQELMsg* m = nullptr;
        EXPECT_EQ(a.socket->ReceiveMessage(&m), QEL_E_RECEIVE) << c.name << ": a message was queued";
    }
}

// A close from another thread while the accept runs ends the accept at once, wherever it is,
// and the adapter says so once (this file also runs under TSan).
TEST(RDPSocket, CloseDuringAccept) {
    for (bool atLogin : {false, true}) {
        Accepted a;
        a.script.password = ""; // the form shows and waits
        auto server = std::async(std::launch::async, [&] { return a.socket->Accept(a.pipe.serverFd); });
        if (atLogin) {
            ScriptedClient client(a.pipe, a.script);
            client.run();
            ASSERT_FALSE(client.fontMap.empty());
        } else {
            ASSERT_TRUE(a.pipe.write(tpkt({6, 0xE0, 0, 0, 0, 0, 0})));
        }
        ASSERT_TRUE(WaitFor([&] { return ParamU32(a.socket, QEL_SOCKET_PARAM_SIDE) == 2; }));
        if (atLogin) {
            // A ready message before the login is done starts no second packet thread.
            QELMsgImpl<iQELMsg> ready(QELMSG_SERVER_READY, 0);
            a.socket->SendMessage(&ready, 0);
            EXPECT_FALSE(a.socket->ReaderRunning());
        }
        EXPECT_EQ(a.socket->Close(), QEL_OK);
        ASSERT_EQ(server.wait_for(20s), std::future_status::ready) << "at login " << atLogin;
        EXPECT_NE(server.get(), QEL_OK);
        const std::vector<std::string> events = a.owner.Events();
        EXPECT_EQ(std::count(events.begin(), events.end(), "oecl"), 1) << "at login " << atLogin;
        EXPECT_EQ(std::count(events.begin(), events.end(), "oeac"), 0) << "at login " << atLogin;
        EXPECT_EQ(ParamU32(a.socket, QEL_SOCKET_PARAM_SIDE), 0u);
    }
}

TEST(RDPSocket, RefusedCalls) {
    RDPSocket* s = new RDPSocket;
    Owner owner;
    s->AddEvent(&owner, nullptr, 0);
    EXPECT_EQ(s->Accept(-1), QEL_E_SOCKET);
    EXPECT_EQ(s->Renegotiate(0), QEL_E_STATE);
    EXPECT_EQ(s->Detach(nullptr, nullptr), QEL_E_STATE);
    EXPECT_EQ(s->ReceiveMessage(nullptr), QEL_E_ARG);
    EXPECT_EQ(s->SendMessage(nullptr, 0), QEL_E_ARG);
    QELMsgImpl<iQELMsg> ready(QELMSG_SERVER_READY, 0);
    EXPECT_EQ(s->SendMessage(&ready, 0), QEL_E_SEND);
    EXPECT_EQ(s->GetFlags(nullptr), QEL_E_ARG);
    // The socket counts a few milliseconds at its construction; a reset leaves none.
    s->EnableStatistics(1, 1);
    EXPECT_EQ(ParamU32(s, QEL_SOCKET_PARAM_SPEED), 0x7FFFFFFFu);
    s->EnableStatistics(0, 0);

    // Saved states that must not be taken: too short for the block, a block that was not
    // active, a block whose session part is cut short. The descriptor stays open each time.
    Pipe pipe{Pipe::Tcp{}};
    ASSERT_GE(pipe.serverFd, 0);
    std::vector<uint8_t> active(RDPSocket::kDetachedSize, 0);
    RdpSocketState st;
    st.flags = QEL_SOCKET_ESTABLISHED, st.type = 2;
    st.encode(active.data());
    std::vector<uint8_t> idle = active;
    idle[0] = 0;
    struct StateCase {
        const char* name;
        std::vector<uint8_t> bytes;
        QELResult result;
    } states[] = {
        {"20 bytes", std::vector<uint8_t>(20), QEL_E_ARG},
        {"not active", idle, QEL_E_CONTEXT},
        {"cut short", std::vector<uint8_t>(active.begin(), active.begin() + 1000), QEL_E_CONTEXT},
    };
    for (const StateCase& c : states) {
        QELVarImpl<iQELVar> v(64, uint32_t(c.bytes.size()), c.bytes.data());
        EXPECT_EQ(s->Attach(pipe.serverFd, &v), c.result) << c.name;
        EXPECT_NE(::fcntl(pipe.serverFd, F_GETFD), -1) << c.name;
        uint32_t flags = 1;
        s->GetFlags(&flags);
        EXPECT_EQ(flags, 0u) << c.name;
    }
    EXPECT_EQ(s->Attach(pipe.serverFd, nullptr), QEL_E_ARG);
    EXPECT_TRUE(owner.Events().empty());
    ::close(pipe.serverFd);
    s->Release();
}

// The session goes on in a second adapter: the reader that the ready message starts handles
// the client's packets with the keys of the first adapter's session.
TEST(RDPSocket, DetachAndAttach) {
    Accepted a;
    auto server = std::async(std::launch::async, [&] { return a.socket->Accept(a.pipe.serverFd); });
    ScriptedClient client(a.pipe, a.script);
    client.run();
    ASSERT_EQ(server.wait_for(30s), std::future_status::ready);
    ASSERT_EQ(server.get(), QEL_OK);

    int32_t fd = -1;
    QELVarImpl<iQELVar> state;
    ASSERT_EQ(a.socket->Detach(&fd, &state), QEL_OK);
    EXPECT_EQ(fd, a.pipe.serverFd);
    EXPECT_TRUE(a.owner.Saw("oedt"));
    EXPECT_FALSE(a.owner.Saw("oecl"));
    uint32_t kind = 0, size = 0;
    state.GetKind(&kind), state.GetSize(&size);
    EXPECT_EQ(kind, 64u);
    // 24 + 736 + 2264: the security context carries the salted-MAC counter beyond its 2260 bytes.
    ASSERT_EQ(size, 3024u);
    ASSERT_EQ(size, RDPSocket::kDetachedSize);
    void* d = nullptr;
    state.GetData(&d);
    RdpSocketState head = RdpSocketState::decode(static_cast<const uint8_t*>(d));
    EXPECT_EQ(head.flags, uint32_t(QEL_SOCKET_ESTABLISHED));
    EXPECT_EQ(head.tag, QELCC("rdpp"));

    RDPSocket* second = new RDPSocket;
    Owner owner2;
    second->AddEvent(&owner2, nullptr, 0);
    ASSERT_EQ(second->Attach(fd, &state), QEL_OK);
    EXPECT_EQ(owner2.Events(), (std::vector<std::string>{"oeat"}));
    second->EnableStatistics(1, 1);
    QELMsgImpl<iQELMsg> ready(QELMSG_SERVER_READY, 0);
    ASSERT_EQ(second->SendMessage(&ready, 0), QEL_OK);
    EXPECT_TRUE(WaitFor([&] { return second->ReaderRunning(); }));

    // Encrypted packets that only the restored keys verify; a refused one would end the session.
    ASSERT_TRUE(client.sendSynchronizes(5));
    EXPECT_TRUE(WaitFor(
        [&] { return ParamU32(second, QEL_SOCKET_PARAM_BYTES_RECEIVED) >= 5 * 40u || owner2.Saw("oecl"); }));
    EXPECT_FALSE(owner2.Saw("oecl"));
    // A Shutdown Request is answered with Shutdown Denied (an empty share data PDU of type 37),
    // after whatever the login screen sent before the hand-over.
    ASSERT_TRUE(client.sendShare(36, {}));
    bool denied = false;
    while (!denied) {
        Bytes p = a.pipe.readPacket(10s);
        if (p.empty()) break;
        denied = p.size() < 48 && p[p.size() - 4] == 37;
    }
    EXPECT_TRUE(denied);
    EXPECT_FALSE(owner2.Saw("oecl"));

    // The client's end of stream ends the reader, which closes the adapter.
    a.pipe.closeClient();
    EXPECT_TRUE(WaitFor([&] { return owner2.Saw("oecl"); }));
    iQELMsg* m = nullptr;
    EXPECT_EQ(second->ReceiveMessage(&m), QEL_E_RECEIVE);
    second->Release();
}

// The next queued message within the deadline, or NULL (the adapter is closed then, which ends
// the wait).
iQELMsg* NextMessage(RDPSocket* s, std::chrono::milliseconds limit = 20s) {
    auto got = std::async(std::launch::async, [s] {
        iQELMsg* m = nullptr;
        return s->ReceiveMessage(&m) == QEL_OK ? m : nullptr;
    });
    if (got.wait_for(limit) != std::future_status::ready) s->Close();
    return got.get();
}

struct Part {
    uint32_t kind;
    Bytes bytes;
};
std::vector<Part> Parts(iQELMsg* m) {
    std::vector<Part> out;
    iQELVars* vars = nullptr;
    uint32_t n = 0;
    if (!m || m->GetVars(&vars) != QEL_OK || vars->GetCount(&n) != QEL_OK) return out;
    for (uint32_t i = 0; i < n; ++i) {
        iQELObj* o = nullptr;
        vars->GetAt(&o, i);
        auto* v = static_cast<iQELVar*>(o);
        uint32_t kind = 0, size = 0;
        void* d = nullptr;
        v->GetKind(&kind), v->GetSize(&size), v->GetData(&d);
        const auto* b = static_cast<const uint8_t*>(d);
        out.push_back({kind, Bytes(b, b + size)});
    }
    return out;
}

// A server message of that type: a routing value of kind 64 and the further values.
struct ServerMessage {
    QELMsgImpl<iQELMsg> msg;
    iQELVars* parts = nullptr;
    ServerMessage(uint32_t type, const Bytes& head) : msg(type, 0) {
        msg.GetVars(&parts);
        parts->Append(new QELVarImpl<iQELVar>(QEL_KIND_ROUTE, uint32_t(head.size()), head.data()));
    }
    ServerMessage& add(uint32_t kind, const Bytes& b) {
        parts->Append(new QELVarImpl<iQELVar>(kind, uint32_t(b.size()), b.data()));
        return *this;
    }
};
Bytes EventHead(const char* module, uint32_t bundle, uint32_t event) {
    _HQEL_MEVENT h;
    h.module = uint16_t(module[0] << 8 | module[1]), h.bundleId = bundle, h.event = event;
    Bytes b(_HQEL_MEVENT::SIZE);
    h.Encode(b.data());
    return b;
}
Bytes ReplyHead(uint32_t id, uint32_t op, int32_t result) {
    _HQEL_ROUTE r;
    r.module = QELCC2("wn"), r.bundleId = 7, r.id = id, r.operation = op, r.result = result;
    Bytes b(_HQEL_ROUTE::SIZE);
    r.Encode(b.data());
    return b;
}
// An uncompressed image record of pixel format 1 (rows bottom first) of w x h at (x, y).
Bytes ImageRecord(int16_t x, int16_t y, int16_t w, int16_t h, uint32_t rawSize = 0) {
    QELImageRecordHeader hd{
        x, y, int16_t(x + w), int16_t(y + h), 1, 0, rawSize ? rawSize : uint32_t(w * h * 4), 0};
    hd.packed_size = hd.raw_size;
    Bytes b(kQELImageRecordHeaderSize + size_t(w) * h * 4, 0x80);
    WriteImageRecordHeader(hd, b.data());
    return b;
}

// Reads the client's end until it has been quiet for a while; what arrived.
size_t Drain(Pipe& pipe) {
    size_t n = 0;
    while (true) {
        Bytes p = pipe.readPacket(300ms);
        if (p.empty()) return n;
        n += p.size();
    }
}

_HQEL_ROUTE RequestOf(iQELMsg* m, std::vector<Part>* partsOut = nullptr) {
    _HQEL_ROUTE r;
    std::vector<Part> p = Parts(m);
    uint32_t type = 0;
    if (m) m->GetType(&type), m->Release();
    EXPECT_EQ(type, uint32_t(QELMSG_OPERATION_REQUEST));
    if (!p.empty()) r.Decode(p[0].bytes.data(), uint32_t(p[0].bytes.size()));
    if (partsOut) *partsOut = p;
    return r;
}

// The image cycle: a new window is invalidated whole, a change asks for its image, changes
// announced while a request is in flight are folded into one more request after the final
// reply, and image replies reach the client as bitmap updates; records that do not fit are
// dropped.
TEST(RDPSocket, WindowImages) {
    Accepted a;
    auto server = std::async(std::launch::async, [&] { return a.socket->Accept(a.pipe.serverFd); });
    ScriptedClient client(a.pipe, a.script);
    client.run();
    ASSERT_EQ(server.wait_for(30s), std::future_status::ready);
    ASSERT_EQ(server.get(), QEL_OK);
    QELMsgImpl<iQELMsg> ready(QELMSG_SERVER_READY, 0);
    ASSERT_EQ(a.socket->SendMessage(&ready, 0), QEL_OK);
    iQELMsg* answer = NextMessage(a.socket);
    ASSERT_NE(answer, nullptr);
    answer->Release();

    {
        Bytes rect = {0, 0, 0, 0, 0, 4, 0, 3}; // 0, 0, 1024, 768
        ServerMessage nw(QELMSG_SERVER_EVENT, EventHead("ap", 3, QELCC("aenw")));
        nw.add(3, {7, 0, 0, 0})
            .add(3, Bytes(4))
            .add(3, Bytes(4))
            .add(3, Bytes(4))
            .add(3, Bytes(4))
            .add(64, rect);
        ASSERT_EQ(a.socket->SendMessage(&nw.msg, 0), QEL_OK);
    }
    std::vector<Part> parts;
    _HQEL_ROUTE inv = RequestOf(NextMessage(a.socket), &parts);
    EXPECT_EQ(inv.module, QELCC2("wn"));
    EXPECT_EQ(inv.bundleId, 7u);
    EXPECT_EQ(Code(inv.operation), "woiv");
    EXPECT_EQ(inv.result, 0);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[1].kind, 69u);
    EXPECT_EQ(parts[1].bytes, (Bytes{0, 0, 0, 0, 0, 4, 0, 3}));

    auto update = [&] {
        ServerMessage up(QELMSG_SERVER_EVENT, EventHead("wn", 7, QELCC("weup")));
        return a.socket->SendMessage(&up.msg, 0);
    };
    ASSERT_EQ(update(), QEL_OK);
    _HQEL_ROUTE get = RequestOf(NextMessage(a.socket), &parts);
    EXPECT_EQ(Code(get.operation), "wogi");
    EXPECT_EQ(get.result, 4) << "a reply is wanted";
    EXPECT_EQ(parts.size(), 1u);
    ASSERT_EQ(update(), QEL_OK);
    ASSERT_EQ(update(), QEL_OK);

    Drain(a.pipe);
    {
        // A partial reply with one good image and records that must be dropped: a raw size
        // beyond the record, a compressed one, an empty rectangle.
        ServerMessage reply(QELMSG_OPERATION_REPLY, ReplyHead(get.id, QELCC("wogi"), 8));
        reply.add(71, ImageRecord(10, 20, 64, 32));
        Bytes overlong = ImageRecord(0, 0, 8, 8, 8 * 8 * 4 * 100);
        reply.add(71, overlong);
        Bytes compressed = ImageRecord(0, 0, 8, 8);
        compressed[10] = 1;
        reply.add(71, compressed);
        reply.add(71, ImageRecord(5, 5, 0, 0));
        reply.add(71, Bytes(10, 0));
        ASSERT_EQ(a.socket->SendMessage(&reply.msg, 0), QEL_OK);
    }
    EXPECT_GT(Drain(a.pipe), 30u) << "the image went out as bitmap updates";
    {
        // Still in flight: the final reply asks once more for the changes folded meanwhile.
        ServerMessage reply(QELMSG_OPERATION_REPLY, ReplyHead(get.id, QELCC("wogi"), 0));
        ASSERT_EQ(a.socket->SendMessage(&reply.msg, 0), QEL_OK);
    }
    _HQEL_ROUTE again = RequestOf(NextMessage(a.socket));
    EXPECT_EQ(Code(again.operation), "wogi");
    EXPECT_NE(again.id, get.id);
    {
        ServerMessage reply(QELMSG_OPERATION_REPLY, ReplyHead(again.id, QELCC("wogi"), 0));
        ASSERT_EQ(a.socket->SendMessage(&reply.msg, 0), QEL_OK);
    }
    // Nothing more is pending: the next message is the answer to a request, not an image request.
    // A request of two values has no status to answer and gets no answer.
    {
        ServerMessage shortRequest(QELMSG_REQUEST, {3, 0, 0, 0});
        shortRequest.add(3, {8, 0, 0, 0});
        ASSERT_EQ(a.socket->SendMessage(&shortRequest.msg, 0), QEL_OK);
        ServerMessage request(QELMSG_REQUEST, {3, 0, 0, 0});
        request.add(3, {9, 0, 0, 0}).add(3, {0, 0, 0, 0});
        ASSERT_EQ(a.socket->SendMessage(&request.msg, 0), QEL_OK);
    }
    iQELMsg* m = NextMessage(a.socket);
    ASSERT_NE(m, nullptr);
    uint32_t type = 0;
    m->GetType(&type);
    std::vector<Part> ans = Parts(m);
    m->Release();
    EXPECT_EQ(type, uint32_t(QELMSG_ANSWER));
    ASSERT_EQ(ans.size(), 3u);
    EXPECT_EQ(ans[1].bytes, (Bytes{9, 0, 0, 0}));
    EXPECT_EQ(ans[2].bytes, (Bytes{1, 0, 0, 0}));
    EXPECT_FALSE(a.owner.Saw("oecl"));
    a.socket->Close();
}

// The ready message gets the ready answer and starts the reader; the client's mouse and key
// input then arrives as the system's 'semo' and 'seke' events, in order.
TEST(RDPSocket, ReadyAnswerAndInput) {
    Accepted a;
    auto server = std::async(std::launch::async, [&] { return a.socket->Accept(a.pipe.serverFd); });
    ScriptedClient client(a.pipe, a.script);
    client.run();
    ASSERT_EQ(server.wait_for(30s), std::future_status::ready);
    ASSERT_EQ(server.get(), QEL_OK);

    QELMsgImpl<iQELMsg> ready(QELMSG_SERVER_READY, 0);
    ASSERT_EQ(a.socket->SendMessage(&ready, 0), QEL_OK);
    iQELMsg* answer = NextMessage(a.socket);
    ASSERT_NE(answer, nullptr);
    uint32_t type = 0;
    answer->GetType(&type);
    EXPECT_EQ(type, uint32_t(QELMSG_READY_ANSWER));
    std::vector<Part> parts = Parts(answer);
    answer->Release();
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0].kind, uint32_t(QEL_KIND_SYSOPTS));
    EXPECT_EQ(parts[1].kind, uint32_t(QEL_KIND_PRNOPTS));
    EXPECT_EQ(parts[2].kind, uint32_t(QEL_KIND_SNDOPTS));
    _HQEL_SYSOPTS sys;
    ASSERT_TRUE(sys.Decode(parts[0].bytes.data(), uint32_t(parts[0].bytes.size())));
    EXPECT_EQ(sys.mode, 0x2000FF01u);
    EXPECT_EQ(sys.flags, 0x14u | 0x2 | 0x1) << "clipboard joined, size known";
    EXPECT_EQ(sys.display.width, 1024);
    EXPECT_EQ(sys.display.height, 768);
    EXPECT_EQ(parts[1].bytes, Bytes(8, 0)) << "the client asked for no devices";
    EXPECT_EQ(parts[2].bytes, (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0})) << "rdpsnd joined";
    EXPECT_TRUE(WaitFor([&] { return a.socket->ReaderRunning(); }));

    const uint16_t kMouse = 0x8001, kKey = 4;
    struct Case {
        Event input;
        const char* event; // nullptr: nothing is sent
        Bytes record;
    } cases[] = {
        {{kMouse, 0x9000, 10, 20}, "semo", {10, 0, 20, 0, 1, 1, 0x01, 0}},
        {{kMouse, 0x2000 | 0x8000, 11, 21}, "semo", {11, 0, 21, 0, 1, 2, 0x03, 0}},
        {{kMouse, 0x1000, 10, 20}, "semo", {10, 0, 20, 0, 2, 1, 0x02, 0}},
        {{kMouse, 0x0800 | 0x4000, 300, 40}, "semo", {0x2C, 1, 40, 0, 3, 0, 0x02, 0}},
        {{kMouse, 0x0000, 1, 1}, nullptr, {}},
        {{kMouse, 0x0388, 5, 5}, "semo", {0x2C, 1, 40, 0, 4, 0, 0xFF, 0}},
        {{kMouse, 0x2000, 7, 8}, "semo", {7, 0, 8, 0, 2, 2, 0x00, 0}},
        {{kKey, 0, 0x1E, 0}, "seke", {1, 0x41, 0, 0}},
        {{kKey, 0x8000, 0x1E, 0}, "seke", {2, 0x41, 0, 0}},
    };
    for (const Case& c : cases)
        ASSERT_TRUE(client.sendShare(28, inputPdu({c.input})));
    for (const Case& c : cases) {
        if (!c.event) continue;
        iQELMsg* m = NextMessage(a.socket);
        ASSERT_NE(m, nullptr) << c.event;
        m->GetType(&type);
        std::vector<Part> p = Parts(m);
        m->Release();
        EXPECT_EQ(type, uint32_t(QELMSG_MODULE_EVENT));
        ASSERT_EQ(p.size(), 2u);
        _HQEL_MEVENT head;
        ASSERT_TRUE(head.Decode(p[0].bytes.data(), uint32_t(p[0].bytes.size())));
        EXPECT_EQ(p[0].kind, uint32_t(QEL_KIND_ROUTE));
        EXPECT_EQ(head.module, QELCC2("sy"));
        EXPECT_EQ(head.bundleId, 0u);
        EXPECT_EQ(Code(head.event), c.event);
        EXPECT_EQ(p[1].kind, std::string(c.event) == "semo" ? 77u : 78u);
        EXPECT_EQ(p[1].bytes, c.record) << c.event << " flags " << std::hex << c.input.a;
    }
    a.socket->Close();
    iQELMsg* none = nullptr;
    EXPECT_EQ(a.socket->ReceiveMessage(&none), QEL_E_RECEIVE);
}

// The fields of a server packet: its MCS channel, and on the I/O channel the share control type
// and, for share data, the second type. Offsets after TPKT, X.224, the send data indication and
// the 4-byte security header.
uint16_t ChannelOf(const Bytes& p) {
    return p.size() > 11 ? uint16_t(p[10] << 8 | p[11]) : 0;
}
int ShareType(const Bytes& p) {
    return ChannelOf(p) == 1003 && p.size() > 22 ? (p[21] & 0x0F) : -1;
}
int ShareDataType(const Bytes& p) {
    return ShareType(p) == 7 && p.size() > 33 ? p[33] : -1;
}
// The PDU carried by a channel packet, after its 8-byte channel header.
Bytes ChannelPdu(const Bytes& p) {
    return p.size() > 27 ? Bytes(p.begin() + 27, p.end()) : Bytes();
}

// Reads server packets until one satisfies `want`; false when none came within the limit.
bool AwaitPacket(Pipe& pipe, const std::function<bool(const Bytes&)>& want,
                 std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        Bytes p = pipe.readPacket(500ms);
        if (!p.empty() && want(p)) return true;
    }
    return false;
}

// An accepted adapter whose native side has sent the ready message (the reader runs) and
// announced a window of the client's size.
struct Active : Accepted {
    std::unique_ptr<ScriptedClient> client;
    static constexpr uint32_t kWindow = 7;

    bool Start(bool withWindow = true) {
        auto server = std::async(std::launch::async, [&] { return socket->Accept(pipe.serverFd); });
        client = std::make_unique<ScriptedClient>(pipe, script);
        client->run();
        if (server.wait_for(30s) != std::future_status::ready || server.get() != QEL_OK) return false;
        QELMsgImpl<iQELMsg> ready(QELMSG_SERVER_READY, 0);
        if (socket->SendMessage(&ready, 0) != QEL_OK) return false;
        iQELMsg* answer = NextMessage(socket);
        if (!answer) return false;
        answer->Release();
        if (!WaitFor([&] { return socket->ReaderRunning(); })) return false;
        return !withWindow || (NewWindow(0, 0, 1024, 768) == QEL_OK &&
                               Code(RequestOf(NextMessage(socket)).operation) == "woiv");
    }
    QELResult NewWindow(int16_t l, int16_t t, int16_t r, int16_t b) {
        ServerMessage nw(QELMSG_SERVER_EVENT, EventHead("ap", 3, QELCC("aenw")));
        nw.add(3, {kWindow, 0, 0, 0}).add(3, Bytes(4)).add(3, Bytes(4)).add(3, Bytes(4)).add(3, Bytes(4));
        nw.add(64, Rect(l, t, r, b));
        return socket->SendMessage(&nw.msg, 0);
    }
    QELResult Event(const char* module, uint32_t bundle, const char (&event)[5],
                    std::vector<Part> values = {}) {
        ServerMessage m(QELMSG_SERVER_EVENT, EventHead(module, bundle, QELCC(event)));
        for (const Part& v : values)
            m.add(v.kind, v.bytes);
        return socket->SendMessage(&m.msg, 0);
    }
    static Bytes Rect(int16_t l, int16_t t, int16_t r, int16_t b) {
        Bytes out;
        for (int16_t v : {l, t, r, b})
            le16(out, uint16_t(v));
        return out;
    }
    static Bytes U32(uint32_t v) {
        Bytes b;
        le32(b, v);
        return b;
    }
};

// Nothing but the answer to a request comes from the adapter: whatever was queued before it is
// what the test failed to expect.
void ExpectNothingQueued(RDPSocket* s, const char* what) {
    ServerMessage request(QELMSG_REQUEST, {3, 0, 0, 0});
    request.add(3, {9, 0, 0, 0}).add(3, {0, 0, 0, 0});
    ASSERT_EQ(s->SendMessage(&request.msg, 0), QEL_OK);
    iQELMsg* m = NextMessage(s);
    ASSERT_NE(m, nullptr) << what;
    uint32_t type = 0;
    m->GetType(&type);
    std::vector<Part> p = Parts(m);
    m->Release();
    EXPECT_EQ(type, uint32_t(QELMSG_ANSWER)) << what << ": first part " << (p.empty() ? 0 : p[0].kind);
}

// New window bounds resize the client's desktop through a reactivation; once the client is
// active again the server hears that the screen changed and is asked for the whole window.
// A client that keeps the sound channel busy (every wave it plays is confirmed) must not hold
// the resize: its confirmations reach the server while the reactivation still runs.
TEST(RDPSocketTranslation, ResizeWhileSoundIsConfirmed) {
    Active a;
    ASSERT_TRUE(a.Start());
    ASSERT_EQ(a.Event("sy", 1, "sens", {{3, Active::U32(40)}, {3, Active::U32(0x2)}}), QEL_OK);
    Drain(a.pipe);

    auto resize = std::async(std::launch::async, [&] {
        return a.Event("wn", Active::kWindow, "webo", {{69, Active::Rect(0, 0, 800, 600)}});
    });
    ASSERT_TRUE(AwaitPacket(a.pipe, [](const Bytes& p) { return ShareType(p) == 6; })) << "no Deactivate All";
    // Wave Confirm {type 5, pad, body size 4, time stamp, block, pad} on "rdpsnd" (1004 + 2).
    for (uint16_t stamp = 100; stamp < 110; ++stamp) {
        Bytes confirm = {5, 0, 4, 0};
        le16(confirm, stamp);
        confirm.push_back(uint8_t(stamp)), confirm.push_back(0);
        ASSERT_TRUE(a.client->sendChannel(1006, confirm));
    }
    // The reader passes them on at once, though the resize still waits for the client; a reader
    // held by the resize would only go on once that gave up waiting, many seconds later.
    iQELMsg* played = NextMessage(a.socket, 4s);
    ASSERT_NE(played, nullptr) << "the client's packets were held during the resize";
    std::vector<Part> p = Parts(played);
    played->Release();
    EXPECT_EQ(resize.wait_for(0s), std::future_status::timeout)
        << "the resize ended before the client reactivated";
    ASSERT_EQ(p.size(), 2u);
    _HQEL_MEVENT head;
    ASSERT_TRUE(head.Decode(p[0].bytes.data(), uint32_t(p[0].bytes.size())));
    EXPECT_EQ(Code(head.event), "vetr");
    EXPECT_EQ(head.module, QELCC2("so"));
    EXPECT_EQ(head.bundleId, 40u);
    EXPECT_EQ(p[1].kind, 38u);
    EXPECT_EQ(p[1].bytes.size(), 8u);

    ASSERT_TRUE(AwaitPacket(a.pipe, [](const Bytes& p) { return ShareType(p) == 1; })) << "no Demand Active";
    ASSERT_TRUE(a.client->reactivate());
    ASSERT_EQ(resize.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(resize.get(), QEL_OK);
    // The other nine confirmations, then the screen change and the whole new desktop invalidated.
    std::vector<std::string> seen;
    std::vector<Part> rect;
    while (seen.empty() || seen.back() != "woiv") {
        iQELMsg* m = NextMessage(a.socket);
        ASSERT_NE(m, nullptr) << "after " << seen.size();
        uint32_t type = 0;
        m->GetType(&type);
        std::vector<Part> parts = Parts(m);
        m->Release();
        ASSERT_FALSE(parts.empty());
        uint32_t code = 0;
        if (type == QELMSG_MODULE_EVENT) {
            head.Decode(parts[0].bytes.data(), uint32_t(parts[0].bytes.size()));
            code = head.event;
        } else {
            _HQEL_ROUTE r;
            r.Decode(parts[0].bytes.data(), uint32_t(parts[0].bytes.size()));
            code = r.operation;
        }
        seen.push_back(Code(code));
        rect = parts;
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"vetr", "vetr", "vetr", "vetr", "vetr", "vetr", "vetr", "vetr",
                                              "vetr", "sosc", "woiv"}));
    ASSERT_EQ(rect.size(), 2u);
    EXPECT_EQ(rect[1].bytes, Active::Rect(0, 0, 800, 600));

    // The same size again, and bounds that no desktop can take, change nothing.
    struct Case {
        const char* name;
        std::vector<Part> values;
    } cases[] = {
        {"same size", {{69, Active::Rect(50, 50, 850, 650)}}},
        {"no bounds", {}},
        {"short bounds", {{69, Bytes(6)}}},
        {"empty", {{69, Active::Rect(10, 10, 10, 40)}}},
        {"inverted", {{69, Active::Rect(0, 600, 800, 0)}}},
        {"too wide", {{69, Active::Rect(0, 0, 9000, 600)}}},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(a.Event("wn", Active::kWindow, "webo", c.values), QEL_OK) << c.name;
        EXPECT_FALSE(AwaitPacket(
            a.pipe, [](const Bytes& p) { return ShareType(p) == 6; }, 300ms))
            << c.name;
    }
    ExpectNothingQueued(a.socket, "after the refused bounds");
    EXPECT_FALSE(a.owner.Saw("oecl"));
}

// A window announced at another size than the client's desktop resizes it first and is drawn
// whole once the client is active again; the client's refresh requests ask the server to redraw
// (right and bottom exclusive), suppressed output stops image requests until it is allowed.
TEST(RDPSocketTranslation, NewWindowRefreshAndSuppressedOutput) {
    Active a;
    ASSERT_TRUE(a.Start(false));
    // A change of a window before any is shown is no image request and no error.
    EXPECT_EQ(a.Event("wn", 9, "weup"), QEL_OK);
    ExpectNothingQueued(a.socket, "a change before the window");
    auto shown = std::async(std::launch::async, [&] { return a.NewWindow(100, 50, 740, 530); });
    ASSERT_TRUE(AwaitPacket(a.pipe, [](const Bytes& p) { return ShareType(p) == 1; })) << "no Demand Active";
    ASSERT_TRUE(a.client->reactivate());
    ASSERT_EQ(shown.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(shown.get(), QEL_OK);
    EXPECT_EQ(Code(RequestOf(NextMessage(a.socket)).operation), "sosc");
    std::vector<Part> parts;
    EXPECT_EQ(Code(RequestOf(NextMessage(a.socket), &parts).operation), "woiv");
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[1].bytes, Active::Rect(0, 0, 640, 480));

    // Refresh Rect: one area, inclusive on the wire.
    Bytes refresh = {1, 0, 0, 0};
    for (uint16_t v : {10, 20, 99, 49})
        le16(refresh, v);
    ASSERT_TRUE(a.client->sendShare(33, refresh));
    _HQEL_ROUTE inv = RequestOf(NextMessage(a.socket), &parts);
    EXPECT_EQ(Code(inv.operation), "woiv");
    EXPECT_EQ(inv.bundleId, Active::kWindow);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[1].bytes, Active::Rect(10, 20, 100, 50));

    // Suppress Output {allow 0}: a change is only noted; allowing output again asks for it. The
    // refresh behind it shows that the reader has taken the suppression.
    ASSERT_TRUE(a.client->sendShare(35, {0, 0, 0, 0}));
    ASSERT_TRUE(a.client->sendShare(33, refresh));
    EXPECT_EQ(Code(RequestOf(NextMessage(a.socket)).operation), "woiv");
    ASSERT_EQ(a.Event("wn", Active::kWindow, "weup"), QEL_OK);
    ExpectNothingQueued(a.socket, "a change while suppressed");
    Bytes allow = {1, 0, 0, 0};
    for (uint16_t v : {0, 0, 639, 479})
        le16(allow, v);
    ASSERT_TRUE(a.client->sendShare(35, allow));
    EXPECT_EQ(Code(RequestOf(NextMessage(a.socket)).operation), "wogi");
    a.socket->Close();
}

// A cursor record of 32 x 32 pixels: hot spot, rectangle, then an image record of cursor format
// 2 (bottom-up) or 3 (top-down).
Bytes CursorRecord(uint16_t format, int16_t w, int16_t h, uint16_t compression = 0, int cut = 0) {
    Bytes b;
    for (int16_t v : {int16_t(3), int16_t(4), int16_t(0), int16_t(0), w, h})
        le16(b, uint16_t(v));
    le32(b, 0), le32(b, 0);
    QELImageRecordHeader hd{0, 0, w, h, format, compression, uint32_t(w * h * 4), uint32_t(w * h * 4)};
    Bytes image(kQELImageRecordHeaderSize + size_t(w) * h * 4, 0xFF);
    WriteImageRecordHeader(hd, image.data());
    add(b, image);
    b.resize(b.size() - size_t(cut));
    return b;
}

// The server's cursor goes to the client as a colour pointer update (share data type 27); a
// record that is cut short, compressed or of another format is dropped.
TEST(RDPSocketTranslation, CursorRecords) {
    Active a;
    ASSERT_TRUE(a.Start());
    Drain(a.pipe);
    struct Case {
        const char* name;
        Bytes record;
        bool sent;
    } cases[] = {
        {"top-down", CursorRecord(3, 32, 32), true},
        {"bottom-up", CursorRecord(2, 24, 24), true},
        {"cut short", CursorRecord(3, 32, 32, 0, 1), false},
        {"compressed", CursorRecord(3, 32, 32, 1), false},
        {"format 1", CursorRecord(1, 32, 32), false},
        {"header only", Bytes(20, 0), false},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(a.Event("sy", 1, "sesc", {{0, c.record}}), QEL_OK) << c.name;
        Bytes pointer;
        bool got = AwaitPacket(
            a.pipe,
            [&](const Bytes& p) {
                if (ShareDataType(p) != 27) return false;
                pointer = p;
                return true;
            },
            c.sent ? 20s : 300ms);
        EXPECT_EQ(got, c.sent) << c.name;
        // TS_POINTERATTRIBUTE after the share data header: message type 6, then 32 x 32 masks.
        if (got) {
            ASSERT_GT(pointer.size(), 47u) << c.name;
            EXPECT_EQ(pointer[37], 6) << c.name;
            EXPECT_EQ(pointer[43], 3) << c.name << ": hot spot x";
            EXPECT_EQ(pointer[47], 32) << c.name << ": width";
        }
    }
    EXPECT_FALSE(a.owner.Saw("oecl"));
    a.socket->Close();
}

// A clipboard format list in the client's Unicode text (format 13): short names, 36 bytes each.
Bytes FormatList(std::initializer_list<uint32_t> ids) {
    Bytes names;
    for (uint32_t id : ids)
        le32(names, id), names.resize(names.size() + 32, 0);
    Bytes pdu;
    le16(pdu, 2), le16(pdu, 0), le32(pdu, uint32_t(names.size()));
    add(pdu, names);
    return pdu;
}

// Clipboard both ways between the server and the client's "cliprdr" channel (1004): what the
// client offers reaches the server as 'secb', a read of it is answered with the client's data
// or refused at once, and the server's clipboard is fetched and offered to the client. A new
// application and the server's clipboard change are passed on as messages of their own.
TEST(RDPSocketTranslation, ClipboardApplicationsAndChannelEvents) {
    Active a;
    ASSERT_TRUE(a.Start());
    ASSERT_TRUE(a.client->sendChannel(1004, FormatList({13, 49300})));
    iQELMsg* offer = NextMessage(a.socket);
    std::vector<Part> p = Parts(offer);
    if (offer) offer->Release();
    ASSERT_EQ(p.size(), 2u);
    _HQEL_MEVENT head;
    ASSERT_TRUE(head.Decode(p[0].bytes.data(), uint32_t(p[0].bytes.size())));
    EXPECT_EQ(Code(head.event), "secb");
    EXPECT_EQ(p[1].kind, 3u);
    EXPECT_EQ(p[1].bytes, Active::U32(2)) << "Unicode text";

    auto read = [&](uint32_t id, uint32_t kind) {
        _HQEL_ROUTE r;
        r.module = QELCC2("sy"), r.bundleId = 1, r.id = id, r.operation = QELCC("socb"), r.result = 4;
        Bytes route(_HQEL_ROUTE::SIZE);
        r.Encode(route.data());
        ServerMessage m(QELMSG_REMOTE_OPERATION, route);
        m.add(3, Active::U32(kind));
        return a.socket->SendMessage(&m.msg, 0);
    };
    auto result = [&](std::vector<Part>* parts) {
        iQELMsg* m = NextMessage(a.socket);
        uint32_t type = 0;
        if (m) m->GetType(&type);
        *parts = Parts(m);
        if (m) m->Release();
        EXPECT_EQ(type, uint32_t(QELMSG_OPERATION_RESULT));
        _HQEL_ROUTE r;
        if (!parts->empty()) r.Decode((*parts)[0].bytes.data(), uint32_t((*parts)[0].bytes.size()));
        return r;
    };
    // A kind the client does not hold is refused without asking it.
    ASSERT_EQ(read(8, 4), QEL_OK);
    _HQEL_ROUTE refused = result(&p);
    EXPECT_EQ(refused.id, 8u);
    EXPECT_EQ(Code(refused.operation), "socb");
    EXPECT_EQ(refused.result, 1);
    EXPECT_EQ(p.size(), 1u);

    Drain(a.pipe);
    ASSERT_EQ(read(7, 2), QEL_OK);
    Bytes request;
    ASSERT_TRUE(AwaitPacket(a.pipe, [&](const Bytes& pk) {
        request = ChannelPdu(pk);
        return ChannelOf(pk) == 1004 && request.size() >= 12 && request[0] == 4;
    })) << "no Format Data Request";
    EXPECT_EQ(request[8], 13) << "asks for Unicode text";
    // Format Data Response, OK, "hi" and its terminator in UTF-16, without trailing pad bytes.
    ASSERT_TRUE(a.client->sendChannel(1004, {5, 0, 1, 0, 6, 0, 0, 0, 'h', 0, 'i', 0, 0, 0}));
    _HQEL_ROUTE answered = result(&p);
    EXPECT_EQ(answered.id, 7u);
    EXPECT_EQ(answered.result, 0);
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[1].kind, 74u);
    ASSERT_GE(p[1].bytes.size(), 12u);
    EXPECT_EQ(p[1].bytes[0], 2) << "a Unicode text record";

    // The server's clipboard changed: the adapter asks for it ...
    ASSERT_EQ(a.Event("sy", 1, "secb", {{3, Active::U32(1)}}), QEL_OK);
    std::vector<Part> asked;
    _HQEL_ROUTE ask = RequestOf(NextMessage(a.socket), &asked);
    EXPECT_EQ(Code(ask.operation), "socb");
    EXPECT_EQ(ask.bundleId, 1u);
    EXPECT_EQ(ask.result, 4);
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[1].bytes, Active::U32(1));
    // ... and offers the records of the reply to the client as a format list.
    {
        _HQEL_ROUTE r = ask;
        r.result = 0;
        Bytes route(_HQEL_ROUTE::SIZE);
        r.Encode(route.data());
        ServerMessage reply(QELMSG_OPERATION_REPLY, route);
        reply.add(74, {1, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 'o', 'k'});
        ASSERT_EQ(a.socket->SendMessage(&reply.msg, 0), QEL_OK);
    }
    EXPECT_TRUE(AwaitPacket(a.pipe, [&](const Bytes& pk) {
        Bytes pdu = ChannelPdu(pk);
        return ChannelOf(pk) == 1004 && pdu.size() >= 8 && pdu[0] == 2;
    })) << "no Format List to the client";

    // A new application: its id goes on alone in a message of type 6.
    ASSERT_EQ(a.Event("sy", 1, "sena", {{3, Active::U32(0x61)}, {66, {'x', 0}}}), QEL_OK);
    iQELMsg* app = NextMessage(a.socket);
    ASSERT_NE(app, nullptr);
    uint32_t type = 0;
    app->GetType(&type);
    p = Parts(app);
    app->Release();
    EXPECT_EQ(type, uint32_t(QELMSG_APP_REGISTERED));
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].bytes, Active::U32(0x61));

    // Sound from a bundle that is not the announced output, print data from no printer, and a
    // wave confirmation before any sound bundle: nothing reaches either side.
    Drain(a.pipe);
    Bytes sound(20 + 400, 0);
    sound[16] = 0x90, sound[17] = 0x01;
    ASSERT_EQ(a.Event("so", 40, "veou", {{89, sound}}), QEL_OK);
    ASSERT_EQ(a.Event("pr", 41, "PePr", {{94, Bytes(20 + 900, 0)}}), QEL_OK);
    ASSERT_TRUE(a.client->sendChannel(1006, {5, 0, 4, 0, 1, 0, 1, 0}));
    EXPECT_EQ(Drain(a.pipe), 0u);
    ExpectNothingQueued(a.socket, "stray sound and print");
    EXPECT_FALSE(a.owner.Saw("oecl"));
    a.socket->Close();
}

} // namespace
