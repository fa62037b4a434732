// The RDP socket adapter as a native server drives it: an accepted loopback TCP connection from
// the scripted client, the credentials exchange answered by an event handler, close, detach and
// attach across two adapters, renegotiation and the parameters.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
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
            SetU32(args, 2, loginStatus);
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

    EXPECT_EQ(a.socket->Renegotiate(0), QEL_OK);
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
    } cases[] = {
        {"denied", 10, 0, QEL_E_ACCESS, 7},
        {"server ends", 11, 0, 11, 0},
        {"unexpected status", 3, 0, QEL_E_AUTH, 0},
        {"session message with a reason", 1, 6, QEL_E_ACCESS, 2},
        {"session message without one", 1, 7, QEL_OK, 0},
    };
    for (const Case& c : cases) {
        Accepted a;
        a.owner.loginStatus = c.loginStatus;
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
iQELMsg* NextMessage(RDPSocket* s) {
    auto got = std::async(std::launch::async, [s] {
        iQELMsg* m = nullptr;
        return s->ReceiveMessage(&m) == QEL_OK ? m : nullptr;
    });
    if (got.wait_for(20s) != std::future_status::ready) s->Close();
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
    {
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

} // namespace
