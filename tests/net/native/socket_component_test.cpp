// QELSocket as a component: parameters, hand-over of a connection, the session start, closing and
// the error report.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <memory>
#include <thread>
#include <unistd.h>

#include "framework/qel_var_impl.h"
#include "net/transport/native_negotiation.h"
#include "socket_fixture.h"
#include "support/raw_peer.h"

using namespace std::chrono_literals;
using fixture::Recorder;

namespace {

// The expectation on the result makes this helper fit only codes the socket knows; the test for an
// unknown code calls GetParam directly. Signed values come back as their bit pattern, so callers
// cast to int32_t to see -1.
uint32_t param_u32(QELSocket* s, uint32_t code) {
    iQELVar* v = nullptr;
    EXPECT_EQ(s->GetParam(&v, code), 0);
    return QELGetVarU32(v);
}

// Returns the type tag stored with the value. In these tests 3 marks a 32-bit number, 34 a
// descriptor, 64 raw bytes and 66 text.
uint32_t param_kind(QELSocket* s, uint32_t code) {
    iQELVar* v = nullptr;
    s->GetParam(&v, code);
    return QELGetVarKind(v);
}

std::string param_text(QELSocket* s, uint32_t code) {
    iQELVar* v = nullptr;
    s->GetParam(&v, code);
    return static_cast<const char*>(QELGetVarData(v));
}

// F_GETFD fails with -1 when the number names no open descriptor, so this asks about the
// descriptor without reading from or changing the connection.
bool descriptor_open(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

} // namespace

// Walks one socket through idle, established with statistics, and established without them,
// because the same parameter codes answer differently in each state.
TEST(NativeSocketComponent, ParametersOfAConnectedSocket) {
    QELSocket* s = new QELSocket();
    EXPECT_EQ(int32_t(param_u32(s, QEL_SOCKET_PARAM_HANDLE)), -1);
    EXPECT_EQ(param_u32(s, QEL_SOCKET_PARAM_SPEED), 0u) << "5 ms counted at construction";
    EXPECT_EQ(param_u32(s, QEL_SOCKET_PARAM_PROTOCOL), QELCC("qelp"));
    iQELVar* v = nullptr;
    // A null output pointer and an unknown code are told apart: the first gives QEL_E_ARG, the
    // second QEL_E_PARAM.
    EXPECT_EQ(s->GetParam(nullptr, QEL_SOCKET_PARAM_SIDE), QEL_E_ARG);
    EXPECT_EQ(s->GetParam(&v, QELCC("xxxx")), QEL_E_PARAM);

    auto pair = rawpeer::tcp_pair();
    rawpeer::Conn peer(pair.server);
    ASSERT_TRUE(fixture::attach_established(*s, pair.client));
    // Has to precede the table, whose STATUS row expects the statistics bit next to the
    // established one.
    s->EnableStatistics(1, 1);
    struct {
        uint32_t code, kind, value;
    } cases[] = {
        {QEL_SOCKET_PARAM_HANDLE, 34, uint32_t(pair.client)},
        {QEL_SOCKET_PARAM_SIDE, 3, 1},
        {QEL_SOCKET_PARAM_STATUS, 3, QEL_SOCKET_ESTABLISHED | QEL_SOCKET_STATISTICS},
        {QEL_SOCKET_PARAM_PROTOCOL, 3, QELCC("qelp")},
        {QEL_SOCKET_PARAM_SPEED, 3, 0x7FFFFFFF},
        {QEL_SOCKET_PARAM_BYTES_RECEIVED, 3, 0},
    };
    for (auto& c : cases) {
        EXPECT_EQ(param_kind(s, c.code), c.kind) << fixture::code_name(c.code);
        EXPECT_EQ(param_u32(s, c.code), c.value) << fixture::code_name(c.code);
    }
    EXPECT_EQ(param_kind(s, QEL_SOCKET_PARAM_REMOTE_ADDRESS), 66u);
    EXPECT_EQ(param_text(s, QEL_SOCKET_PARAM_REMOTE_ADDRESS), "127.0.0.1");
    EXPECT_FALSE(param_text(s, QEL_SOCKET_PARAM_REMOTE_HOST).empty());

    // The payload is 988 bytes and the counter below must read 1000, so the 12 bytes of framing
    // around the payload count as received too.
    peer.send(wire::message(1, {wire::bytes_part(64, wire::Bytes(988, 1))}));
    iQELMsg* m = nullptr;
    // If nothing arrives in time, within closes the socket and yields an empty optional, which
    // compares unequal to 0, so the test fails instead of hanging.
    ASSERT_EQ(fixture::within(*s, [&] { return s->ReceiveMessage(&m); }), 0);
    m->Release();
    EXPECT_EQ(param_u32(s, QEL_SOCKET_PARAM_BYTES_RECEIVED), 1000u);
    s->EnableStatistics(0, 0);
    EXPECT_EQ(param_u32(s, QEL_SOCKET_PARAM_STATUS), uint32_t(QEL_SOCKET_ESTABLISHED));
    s->Release();
}

// The route is Attach on the first socket, Detach into a descriptor and a record, then Attach of
// exactly those two on the second. The peer's end is never reopened, so a message arriving there
// at the end proves that it is still the same connection.
TEST(NativeSocketComponent, DetachThenAttachIntoAnotherSocket) {
    auto pair = rawpeer::tcp_pair();
    rawpeer::Conn peer(pair.server);
    QELSocket* first = new QELSocket();
    QELSocket* second = new QELSocket();
    // Side 2 and id 4242 differ from the defaults of state_record, so a Detach that rebuilt the
    // record from defaults would fail the byte comparison.
    auto record = fixture::state_record(QEL_SOCKET_ESTABLISHED, 2, QEL_NATIVE_PROTOCOL_TAG, 0x00070000, 4242);
    {
        QELVarImpl<iQELVar> state(64, 20, record.data());
        ASSERT_EQ(first->Attach(pair.client, &state), 0);
    }
    {
        // The recorders start after the first Attach, so its 'oeat' is not in a's sequence. Their
        // block ends before the sockets are released, since a Recorder's destructor still calls
        // RemoveEvent on its bundle.
        Recorder a(first), b(second);
        int32_t fd = -1;
        QELVarImpl<iQELVar> out;
        ASSERT_EQ(first->Detach(&fd, &out), 0);
        EXPECT_EQ(fd, pair.client);
        EXPECT_EQ(QELGetVarKind(&out), 64u);
        uint32_t size = 0;
        out.GetSize(&size);
        ASSERT_EQ(size, 20u);
        EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t*>(QELGetVarData(&out)),
                                       static_cast<uint8_t*>(QELGetVarData(&out)) + 20),
                  record);
        EXPECT_EQ(a.sequence(), "oedt") << "no 'oecl': the connection stays open";
        EXPECT_EQ(param_u32(first, QEL_SOCKET_PARAM_SIDE), 0u);
        EXPECT_TRUE(descriptor_open(fd));

        ASSERT_EQ(second->Attach(fd, &out), 0);
        EXPECT_EQ(b.sequence(), "oeat");
        uint32_t flags = 0;
        second->GetFlags(&flags);
        EXPECT_EQ(flags, uint32_t(QEL_SOCKET_ESTABLISHED));
        EXPECT_EQ(param_u32(second, QEL_SOCKET_PARAM_SIDE), 2u);
        uint32_t id = 0;
        second->GetId(&id);
        // GetId reports the descriptor number, not the 4242 carried in the record's last field.
        EXPECT_EQ(id, uint32_t(fd));

        // Messages still flow on the handed-over connection.
        iQELMsg* m = native::new_message(0x8007);
        ASSERT_EQ(second->SendMessage(m, 1), 0);
        m->Release();
        auto got = peer.receive();
        ASSERT_TRUE(got);
        EXPECT_EQ(got->type, 0x8007);
    }
    first->Release();
    second->Release();
}

// A refused Attach must leave no trace: no event, handle -1, id 0 and side 0. The descriptor stays
// the caller's to close.
TEST(NativeSocketComponent, AttachRefusesBadRecordsAndLeavesTheDescriptorOpen) {
    // The first six records have the right length and one unacceptable field, giving
    // QEL_E_CONTEXT. The 19 and 21 byte records sit on either side of the required 20; being all
    // zero they also lack the established flag, so QEL_E_ARG shows that length is judged before
    // content.
    struct Case {
        const char* name;
        std::vector<uint8_t> record;
        QELResult result;
    } cases[] = {
        {"started", fixture::state_record(QEL_SOCKET_ESTABLISHED | QEL_SOCKET_STARTED, 1), QEL_E_CONTEXT},
        {"not established", fixture::state_record(QEL_SOCKET_NEGOTIATING, 1), QEL_E_CONTEXT},
        {"side 0", fixture::state_record(QEL_SOCKET_ESTABLISHED, 0), QEL_E_CONTEXT},
        {"side 3", fixture::state_record(QEL_SOCKET_ESTABLISHED, 3), QEL_E_CONTEXT},
        {"another tag", fixture::state_record(QEL_SOCKET_ESTABLISHED, 1, QELCC("rdpp")), QEL_E_CONTEXT},
        // The TLS keys cannot travel with the descriptor.
        {"encrypted", fixture::state_record(QEL_SOCKET_ESTABLISHED | QEL_SOCKET_TLS, 1), QEL_E_CONTEXT},
        {"19 bytes", std::vector<uint8_t>(19, 0), QEL_E_ARG},
        {"21 bytes", std::vector<uint8_t>(21, 0), QEL_E_ARG},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto pair = rawpeer::tcp_pair();
        rawpeer::Conn peer(pair.server);
        QELSocket* s = new QELSocket();
        {
            Recorder events(s);
            QELVarImpl<iQELVar> state(64, uint32_t(c.record.size()), c.record.data());
            EXPECT_EQ(s->Attach(pair.client, &state), c.result);
            EXPECT_EQ(events.sequence(), "");
            EXPECT_EQ(int32_t(param_u32(s, QEL_SOCKET_PARAM_HANDLE)), -1);
            // Starts at 1 so that reading 0 afterwards proves GetId wrote the value.
            uint32_t id = 1;
            s->GetId(&id);
            EXPECT_EQ(id, 0u);
            EXPECT_EQ(param_u32(s, QEL_SOCKET_PARAM_SIDE), 0u);
        }
        // Released before the descriptor is checked, so the check also covers the destructor: it
        // must not close a descriptor the socket refused.
        s->Release();
        EXPECT_TRUE(descriptor_open(pair.client));
        ::close(pair.client);
    }
    QELSocket* s = new QELSocket();
    // Both arguments are bad here, and QEL_E_SOCKET shows that the descriptor is tested before the
    // record. With a good descriptor the null record gives QEL_E_ARG.
    EXPECT_EQ(s->Attach(-1, nullptr), QEL_E_SOCKET);
    auto pair = rawpeer::tcp_pair();
    EXPECT_EQ(s->Attach(pair.client, nullptr), QEL_E_ARG);
    EXPECT_TRUE(descriptor_open(pair.client));
    ::close(pair.client);
    ::close(pair.server);
    s->Release();
}

TEST(NativeSocketComponent, DetachRules) {
    QELSocket* s = new QELSocket();
    int32_t fd = -1;
    EXPECT_EQ(s->Detach(&fd, nullptr), QEL_E_STATE) << "not connected";
    auto pair = rawpeer::tcp_pair();
    rawpeer::Conn peer(pair.server);
    ASSERT_TRUE(fixture::attach_established(*s, pair.client));
    // Starting the session sets the STARTED flag, after which the connection can no longer be
    // handed over. This mirrors Attach, which refuses a record carrying that flag.
    ASSERT_EQ(s->Renegotiate(0), 0);
    EXPECT_EQ(s->Detach(&fd, nullptr), QEL_E_STATE) << "started";
    s->Release();
}

// Renegotiate has three outcomes: QEL_E_STATE without a connection, 0 when it starts the session,
// and 1 when the session was already started. The last raises no second 'oest'.
TEST(NativeSocketComponent, RenegotiateStartsTheSessionOnce) {
    QELSocket* s = new QELSocket();
    EXPECT_EQ(s->Renegotiate(0), QEL_E_STATE);
    auto pair = rawpeer::tcp_pair();
    rawpeer::Conn peer(pair.server);
    ASSERT_TRUE(fixture::attach_established(*s, pair.client));
    {
        Recorder events(s);
        EXPECT_EQ(s->Renegotiate(0), 0);
        EXPECT_EQ(s->Renegotiate(0), 1);
        EXPECT_EQ(events.sequence(), "oest");
        uint32_t flags = 0;
        s->GetFlags(&flags);
        EXPECT_EQ(flags, uint32_t(QEL_SOCKET_ESTABLISHED | QEL_SOCKET_STARTED));
    }
    s->Release();
}

// An 'oest' subscriber may wait for another thread that closes the socket: the event is raised
// without the socket's state lock.
TEST(NativeSocketComponent, StartedEventMayWaitForAThreadThatCloses) {
    QELSocket* s = new QELSocket();
    auto pair = rawpeer::tcp_pair();
    rawpeer::Conn peer(pair.server);
    ASSERT_TRUE(fixture::attach_established(*s, pair.client));
    struct WaitsForClose : QELBundleEventImpl<> {
        QELSocket* socket = nullptr;
        std::atomic<bool> closed{false};
        QELResult OnEvent(iQELBundle*, uint32_t code, iQELVars*) override {
            if (code != QEL_SOCKET_EVENT_STARTED) return 0;
            // Shared with the thread because the wait below can time out and OnEvent return first;
            // the promise must still exist when the thread finally sets it.
            auto done = std::make_shared<std::promise<void>>();
            std::future<void> finished = done->get_future();
            QELSocket* target = socket;
            // This reference belongs to the thread and keeps the socket alive even if the test
            // releases its own first. The thread captures the local pointer, not the handler,
            // which lives on the test's stack.
            target->AddRef();
            std::thread([target, done] {
                target->Close();
                target->Release();
                // Set after the thread's Release, so once the wait succeeds the thread holds no
                // reference and no longer touches the socket.
                done->set_value();
            }).detach();
            // If Close were blocked by a lock held during the event, the wait would end after 10
            // seconds with closed false, turning a deadlock into a failed expectation. Joining the
            // thread would hang instead.
            closed = finished.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
            return 0;
        }
    } handler;
    handler.socket = s;
    // The list of codes ends with 0; passing null in its place subscribes to all events.
    const uint32_t codes[] = {QEL_SOCKET_EVENT_STARTED, 0};
    ASSERT_EQ(s->AddEvent(&handler, codes, 0), 0);
    EXPECT_EQ(s->Renegotiate(0), 0);
    EXPECT_TRUE(handler.closed) << "the closing thread waited for the 'oest' subscriber";
    s->RemoveEvent(&handler);
    s->Release();
}

TEST(NativeSocketComponent, CloseFiresOnlyForAnActiveSocket) {
    QELSocket* s = new QELSocket();
    auto pair = rawpeer::tcp_pair();
    rawpeer::Conn peer(pair.server);
    {
        Recorder events(s);
        // On an idle socket both calls succeed and stay silent. Once attached, Shutdown followed
        // by Close raises a single 'oecl'.
        EXPECT_EQ(s->Close(), 0);
        EXPECT_EQ(s->Shutdown(), 0);
        EXPECT_EQ(events.sequence(), "");
        ASSERT_TRUE(fixture::attach_established(*s, pair.client));
        s->EnableStatistics(1, 0);
        EXPECT_EQ(s->Shutdown(), 0);
        EXPECT_EQ(s->Close(), 0);
        EXPECT_EQ(events.sequence(), "oeat oecl");
        uint32_t flags = 0;
        s->GetFlags(&flags);
        EXPECT_EQ(flags, uint32_t(QEL_SOCKET_STATISTICS)) << "statistics survive the close";
        EXPECT_TRUE(peer.expect_closed(2000ms));
    }
    EXPECT_EQ(s->GetFlags(nullptr), QEL_E_ARG);
    s->Release();
}

TEST(NativeSocketComponent, DestroyingAnActiveSocketClosesIt) {
    auto pair = rawpeer::tcp_pair();
    rawpeer::Conn peer(pair.server);
    QELSocket* s = new QELSocket();
    ASSERT_TRUE(fixture::attach_established(*s, pair.client));
    // A Recorder would not do here, because its destructor calls RemoveEvent on a bundle that is
    // already destroyed by then. This sink never touches the socket, and its Release does nothing
    // as it lives on the stack.
    struct Closed : iQELBundleEvent {
        int closed = 0, destroyed = 0;
        QELResult Release() override { return 0; }
        QELResult OnEvent(iQELBundle*, uint32_t code, iQELVars*) override {
            closed += code == QEL_SOCKET_EVENT_CLOSED;
            destroyed += code == QELCC("beds");
            return 0;
        }
    } sink;
    s->AddEvent(&sink, nullptr, 0);
    // Drops the only reference, so the destructor runs inside this call and both events must have
    // reached the sink when it returns.
    s->Release();
    EXPECT_EQ(sink.closed, 1);
    EXPECT_EQ(sink.destroyed, 1);
    EXPECT_TRUE(peer.expect_closed(2000ms));
}

TEST(NativeSocketComponent, ErrorReportReachesSubscribersAndTheLog) {
    fixture::LogCapture log;
    rawpeer::Listener listener;
    // A server that closes right after the hello: the negotiation fails with -35.
    rawpeer::Script script([&](rawpeer::Script&) {
        auto c = listener.accept();
        if (c) {
            wire::Bytes hello(4);
            // Waiting for four bytes ensures the client has begun its hello before the connection
            // goes away, so the failure falls in the negotiation and not in the TCP connect.
            c->read_exact(hello.data(), 4);
        }
    });
    QELSocket* s = new QELSocket();
    {
        Recorder events(s);
        EXPECT_EQ(s->Connect("127.0.0.1", listener.port()), QEL_E_CONNECT);
        script.join();
        auto errors = events.errors();
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].error, QEL_E_CONNECT);
        EXPECT_EQ(errors[0].text, "Network error: Connection failed.");
        EXPECT_EQ(events.count(QEL_SOCKET_EVENT_CLOSED), 1);
    }
    bool found = false;
    // Lines have the form built by capture: level 35, flags 2, code -35, then the text. The part
    // inside the parentheses varies, so the prefix and the tail are matched separately.
    for (auto& line : log.lines())
        found |= line.rfind("35 2 -35 QELSocket(", 0) == 0 &&
                 line.find("): Network error: Connection failed.") != std::string::npos;
    EXPECT_TRUE(found);
    s->Release();
}

TEST(NativeSocketComponent, CreatedByClassId) {
    void* out = nullptr;
    ASSERT_EQ(
        QELCreateInstance<QELSocket>(QELSocket_Info<>::ClassId(), QELSocket_Info<>::InterfaceId(), &out), 0);
    auto* socket = static_cast<iQELSocket*>(out);
    const char* name = nullptr;
    socket->GetClassName(&name);
    EXPECT_STREQ(name, "QELSocket");
    uint32_t flags = 1;
    EXPECT_EQ(socket->GetFlags(&flags), 0);
    EXPECT_EQ(flags, 0u);
    // A result of 0 means no reference is left, so creation handed out exactly one.
    EXPECT_EQ(socket->Release(), 0);
    // The class id is right but the interface id belongs to another class, and that alone makes
    // creation fail.
    EXPECT_EQ(
        QELCreateInstance<QELSocket>(QELSocket_Info<>::ClassId(), QELChannel_Info<>::InterfaceId(), &out),
        QEL_E_CLASS_ID);
}
