// The connecting side of the negotiation against a scripted raw server, one row per outcome.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <memory>

#include "framework/qel_var_impl.h"
#include "socket_fixture.h"
#include "support/native_wire.h"
#include "support/raw_peer.h"

using namespace std::chrono_literals;
using fixture::Recorder;
using rawpeer::Conn;
using rawpeer::Script;

namespace {

// Runs QELSocket::Connect against a server scripted on a loopback listener and checks what the
// caller gets for each way the negotiation can go. A table row supplies the server's side, the
// application's handler for requests, and the expected result, flags and error text; one
// parameterised test plays them all. A script starts with greet, which must come first because the
// socket sends its version record only after the hello reply, and then sends requests or an
// ending. Script failures are collected and reported after the join. Further tests cover a refused
// port, bad arguments or state, and the state handed over by Detach.
const char* const kVersionBytes = "02 00 01 00 40 00 00 00 08 00 00 00 00 00 07 00 00 00 00 00";

// Hello, hello reply and the version record, checked byte for byte.
bool greet(Conn& c, Script& s, const wire::Message& reply = wire::message(wire::HELLO_REPLY)) {
    // Each step returns at the first mismatch, so a row's script sends nothing more to a socket
    // that is already out of step.
    wire::Bytes hello(4);
    if (!s.check(c.read_exact(hello.data(), 4), "hello: " + c.last_error()) ||
        !s.check(wire::hex(hello) == "FE 3F 00 00", "hello bytes " + wire::hex(hello)))
        return false;
    if (!s.check(c.send(reply), "hello reply")) return false;
    wire::Bytes version(20);
    // The record is 20 bytes long: 4 of message header, 8 of part header and 8 of value. With the
    // hello, that makes the 24 bytes ApplicationCancels counts.
    return s.check(c.read_exact(version.data(), 20), "version: " + c.last_error()) &&
           s.check(wire::hex(version) == kVersionBytes, "version bytes " + wire::hex(version));
}

// Compares type and parts as a whole, so an additional or missing part fails too. A mismatch is
// recorded but does not stop the script, which goes on to its next send.
void expect_answer(Conn& c, Script& s, const wire::Message& expected) {
    auto a = c.receive();
    if (s.check(bool(a), "answer: " + c.last_error()))
        s.check(*a == expected,
                "answer " + wire::hex(wire::encode(*a)) + " expected " + wire::hex(wire::encode(expected)));
}

// The parts stand in wire order: request word, request id, answer value, then whatever else is
// echoed.
wire::Message answer(std::vector<wire::Part> parts) {
    return wire::message(wire::ANSWER, std::move(parts));
}

// An empty on_request leaves requests unanswered, which is a case of its own: their value part
// then goes back as 0. The server function runs beside Connect, so it reports through Script and
// not through gtest macros.
struct Row {
    const char* name;
    std::function<void(Conn&, Script&)> server;
    std::function<void(iQELVars*)> on_request;
    QELResult result;
    uint32_t flags;
    const char* error_text; // the 'oeer' text on failure
};

// Part 2 is the answer value; the word in part 0 and the id in part 1 stay as the server sent
// them. The rows use 1 to accept and 11 to cancel.
void answer_with(iQELVars* parts, uint32_t value) {
    fixture::set_u32(parts, 2, value);
}

} // namespace

namespace {
// gtest finds this by argument-dependent lookup, so it has to be in Row's namespace. Without it a
// failing row would be printed as raw bytes.
void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}
} // namespace

class ClientNegotiation : public ::testing::TestWithParam<Row> {};

TEST_P(ClientNegotiation, Outcome) {
    const Row& row = GetParam();
    rawpeer::Listener listener;
    Script script([&](Script& s) {
        auto c = listener.accept();
        // Leaving here also keeps the empty connection from being dereferenced below.
        if (!s.check(bool(c), "no connection")) return;
        row.server(*c, s);
        // Hold the connection until the socket under test closes it, so that nothing it still
        // has to read is lost to a reset.
        c->expect_closed();
    });

    QELSocket* socket = new QELSocket();
    QELResult result;
    uint32_t flags = 0;
    {
        // The recorder is attached before Connect, so the events of the negotiation itself are
        // seen, and its scope ends before the socket is released.
        Recorder events(socket);
        events.on_request = row.on_request;
        result = socket->Connect("127.0.0.1", listener.port());
        // Read before Close, so that the value is the state Connect left behind.
        socket->GetFlags(&flags);
        // Close has to precede the join: the script ends by waiting for this side to close.
        socket->Close();
        script.join();

        EXPECT_EQ(result, row.result);
        EXPECT_EQ(flags, row.flags);
        // Exactly one, on success and on failure alike: when a failed Connect has already reported
        // the closing, the Close above must not report it again.
        EXPECT_EQ(events.count(QEL_SOCKET_EVENT_CLOSED), 1) << events.sequence();
        if (row.result == 0) {
            // A successful Connect fires this event twice, so a count of 1 is a failure here.
            EXPECT_EQ(events.count(QEL_SOCKET_EVENT_CONNECTED), 2) << events.sequence();
            EXPECT_TRUE(events.errors().empty()) << events.sequence();
        } else {
            auto errors = events.errors();
            // Stops before errors[0] is read from an empty list.
            ASSERT_EQ(errors.size(), 1u) << events.sequence();
            EXPECT_EQ(errors[0].error, row.result);
            // A failing row must therefore carry a text; nullptr is only for rows whose result is
            // 0.
            EXPECT_EQ(errors[0].text, row.error_text);
        }
    }
    // Read after the join, when the script can no longer add to the list.
    for (auto& f : script.failures())
        ADD_FAILURE() << f;
    socket->Release();
}

// In the request words below the low 16 bits select the request: 1 asks for credentials, 3 for
// security. The bits above them qualify it, as 0x01000000 does when it offers encryption in
// 0x01000003.
static const Row kRows[] = {
    {"DoneAtOnce",
     [](Conn& c, Script& s) {
         // The server may finish without asking anything.
         if (greet(c, s)) c.send(wire::done(0x00070001, 77));
     },
     nullptr, 0, QEL_SOCKET_ESTABLISHED, nullptr},
    {"HelloReplyWithPartsIsAccepted",
     [](Conn& c, Script& s) {
         if (greet(c, s, wire::message(wire::HELLO_REPLY, {wire::u32_part(9), wire::text_part("x")})))
             c.send(wire::done(0x00070000, 1));
     },
     nullptr, 0, QEL_SOCKET_ESTABLISHED, nullptr},
    {"OtherTypesAreSkipped",
     [](Conn& c, Script& s) {
         if (!greet(c, s)) return;
         // Neither type 0x8005 nor type 4 is a request or an ending, so the socket reads on until
         // the done record. This holds only after the greeting: a wrong type in place of the hello
         // reply is a protocol error.
         c.send(wire::message(0x8005, {wire::bytes_part(75, wire::Bytes(24, 1))}));
         c.send(wire::message(4));
         c.send(wire::done(0x00070000, 2));
     },
     nullptr, 0, QEL_SOCKET_ESTABLISHED, nullptr},
    {"UnansweredRequestEchoesThreeParts",
     [](Conn& c, Script& s) {
         if (!greet(c, s)) return;
         auto r = wire::request(0x01000001, 1);
         // The fourth part must not come back: an unanswered request is echoed as word, id and
         // value 0 alone.
         r.parts.push_back(wire::text_part("extra"));
         c.send(r);
         expect_answer(c, s, answer({wire::u32_part(0x01000001), wire::u32_part(1), wire::u32_part(0)}));
         c.send(wire::done(0x00070000, 3));
     },
     nullptr, 0, QEL_SOCKET_ESTABLISHED, nullptr},
    {"AnsweredRequestEchoesEveryPart",
     [](Conn& c, Script& s) {
         if (!greet(c, s)) return;
         c.send(wire::request(0x01000001, 4));
         // Once the handler sets a value, the parts it appended travel behind the first three.
         expect_answer(c, s,
                       answer({wire::u32_part(0x01000001), wire::u32_part(4), wire::u32_part(1),
                               wire::text_part("user"), wire::text_part("secret")}));
         c.send(wire::done(0x00070000, 3));
     },
     [](iQELVars* parts) {
         // The order of the two appends is the order on the wire: the user name becomes part 3 and
         // the password part 4.
         answer_with(parts, 1);
         fixture::append_text(parts, "user");
         fixture::append_text(parts, "secret");
     },
     0, QEL_SOCKET_ESTABLISHED, nullptr},
    {"UnansweredEncryptionOfferIsDeclined",
     [](Conn& c, Script& s) {
         if (!greet(c, s)) return;
         c.send(wire::request(0x01000003, 1));
         // Declining clears the offer bit, 0x01000003 becoming 0x00000003, while an unanswered
         // credentials request keeps its word 0x01000001.
         expect_answer(c, s, answer({wire::u32_part(0x00000003), wire::u32_part(1), wire::u32_part(0)}));
         c.send(wire::done(0x00070000, 5));
     },
     nullptr, 0, QEL_SOCKET_ESTABLISHED, nullptr},
    {"SecurityWithoutOfferStaysPlain",
     [](Conn& c, Script& s) {
         if (!greet(c, s)) return;
         c.send(wire::request(0x00000003, 1));
         // Accepting with value 1 is not enough to start TLS. The word carried no offer, so the
         // done record follows in plain and QEL_SOCKET_TLS stays unset.
         expect_answer(c, s, answer({wire::u32_part(0x00000003), wire::u32_part(1), wire::u32_part(1)}));
         c.send(wire::done(0x00070000, 5));
     },
     [](iQELVars* parts) { answer_with(parts, 1); }, 0, QEL_SOCKET_ESTABLISHED, nullptr},
    {"AcceptedOfferSwitchesToTls",
     [](Conn& c, Script& s) {
         if (!greet(c, s)) return;
         c.send(wire::request(0x01000003, 1));
         // The answer still travels in plain and must be read before tls_accept; the handshake
         // bytes come right behind it. The echoed word keeps the offer bit, which tells the server
         // that TLS begins.
         expect_answer(c, s, answer({wire::u32_part(0x01000003), wire::u32_part(1), wire::u32_part(1)}));
         if (!s.check(c.tls_accept(), c.last_error())) return;
         // The second request shows that the negotiation continues inside TLS, with the same
         // handler accepting it.
         c.send(wire::request(0x01000001, 2));
         expect_answer(c, s, answer({wire::u32_part(0x01000001), wire::u32_part(2), wire::u32_part(1)}));
         c.send(wire::done(0x00070000, 6));
     },
     [](iQELVars* parts) { answer_with(parts, 1); }, 0, QEL_SOCKET_ESTABLISHED | QEL_SOCKET_TLS, nullptr},
    {"FailedHandshake",
     [](Conn& c, Script& s) {
         if (!greet(c, s)) return;
         c.send(wire::request(0x01000003, 1));
         // Taking the answer first places the close in the handshake, so the result is
         // QEL_E_SECURITY and not the QEL_E_CONNECT of a connection lost earlier.
         c.receive();
         c.close();
     },
     [](iQELVars* parts) { answer_with(parts, 1); }, QEL_E_SECURITY, 0, "Network security context failed."},
    {"WrongHelloReply",
     [](Conn& c, Script& s) {
         wire::Bytes hello(4);
         // The hello is read by hand because greet would go on to wait for a version record, which
         // does not follow a wrong reply.
         if (s.check(c.read_exact(hello.data(), 4), "hello")) c.send(wire::message(wire::HELLO));
     },
     nullptr, QEL_E_PROTOCOL, 0, "Protocol error: Invalid message."},
    {"RequestCodeZero",
     [](Conn& c, Script& s) {
         // The offer bit is set but the low 16 bits are 0, and that is no request.
         if (greet(c, s)) c.send(wire::request(0x01000000, 1));
     },
     nullptr, QEL_E_PROTOCOL, 0, "Protocol error: Invalid message."},
    {"RequestCodeFive",
     [](Conn& c, Script& s) {
         if (greet(c, s)) c.send(wire::request(0x00000005, 1));
     },
     nullptr, QEL_E_PROTOCOL, 0, "Protocol error: Invalid message."},
    {"RequestWithTwoParts",
     [](Conn& c, Script& s) {
         if (greet(c, s))
             c.send(wire::message(wire::REQUEST, {wire::u32_part(0x01000001), wire::u32_part(1)}));
     },
     nullptr, QEL_E_PROTOCOL, 0, "Protocol error: Invalid message."},
    {"DoneWithFourBytes",
     [](Conn& c, Script& s) {
         // The done value is 8 bytes, version and connection id; this one stops after the version.
         if (greet(c, s)) c.send(wire::message(wire::DONE, {wire::u32_part(0x00070000, 64)}));
     },
     nullptr, QEL_E_PROTOCOL, 0, "Protocol error: Invalid message."},
    {"DoneWithTwelveBytes",
     [](Conn& c, Script& s) {
         // Four bytes more than version and id are refused as well, so the length has to match
         // exactly.
         if (greet(c, s)) c.send(wire::message(wire::DONE, {wire::bytes_part(64, wire::Bytes(12, 0))}));
     },
     nullptr, QEL_E_PROTOCOL, 0, "Protocol error: Invalid message."},
    {"NegotiationFailed",
     [](Conn& c, Script& s) {
         // A failure announced by the server gives the same result and text as a lost connection,
         // not a protocol error.
         if (greet(c, s)) c.send(wire::message(wire::FAILED));
     },
     nullptr, QEL_E_CONNECT, 0, "Network error: Connection failed."},
    {"VersionRefusalThenFailed",
     [](Conn& c, Script& s) {
         if (!greet(c, s)) return;
         c.send(wire::request(0x04020002, 1, 2));
         // The value is 1 only if the handler saw the hint 2 in part 3; otherwise it would stay 0
         // and this comparison would fail. The hint is echoed as the fourth part.
         expect_answer(
             c, s,
             answer({wire::u32_part(0x04020002), wire::u32_part(1), wire::u32_part(1), wire::u32_part(2)}));
         // This message, not the refusal before it, ends the negotiation.
         c.send(wire::message(wire::FAILED));
     },
     [](iQELVars* parts) {
         // The hint reaches the application.
         if (fixture::u32_at(parts, 3) == 2) answer_with(parts, 1);
     },
     QEL_E_CONNECT, 0, "Network error: Connection failed."},
    {"AccessDeniedThenShutdown",
     [](Conn& c, Script& s) {
         if (!greet(c, s)) return;
         c.send(wire::request(0x04020002, 3, 15));
         // The server leaves without waiting for an answer, and the caller still sees a failed
         // connection.
         c.close();
     },
     nullptr, QEL_E_CONNECT, 0, "Network error: Connection failed."},
    {"ApplicationCancels",
     [](Conn& c, Script& s) {
         if (!greet(c, s)) return;
         c.send(wire::request(0x01000001, 1));
         // Waiting for the close first means that all the socket sent has arrived before the bytes
         // are counted. Value 11 also becomes the result of Connect unchanged.
         s.check(c.expect_closed(), "closed without an answer");
         s.check(c.received().size() == 24, "nothing after the version record");
     },
     [](iQELVars* parts) { answer_with(parts, 11); }, 11, 0, "Unknown socket error."},
    {"ServerClosesAfterHello",
     [](Conn& c, Script& s) {
         wire::Bytes hello(4);
         // The hello is taken off the stream first, so the connection ends while the socket waits
         // for the reply.
         c.read_exact(hello.data(), 4);
         c.close();
     },
     nullptr, QEL_E_CONNECT, 0, "Network error: Connection failed."},
    {"MalformedPartInRequest",
     [](Conn& c, Script& s) {
         if (!greet(c, s)) return;
         // Assembled by hand: one part of kind 3 that declares 2 bytes and carries both. It is
         // complete but malformed, and counts as a failed connection, unlike a well-formed message
         // with wrong contents.
         wire::Bytes b = wire::header(wire::REQUEST, 1);
         wire::Bytes h = wire::part_header(3, 2);
         b.insert(b.end(), h.begin(), h.end());
         b.push_back(1);
         b.push_back(0);
         c.send_bytes(b);
     },
     nullptr, QEL_E_CONNECT, 0, "Network error: Connection failed."},
    {"HugeDeclaredPart",
     [](Conn& c, Script& s) {
         if (!greet(c, s)) return;
         wire::Bytes b = wire::header(wire::REQUEST, 1);
         // Only the header announces the 0x7FFFFFFE bytes; none follow, and the script does not
         // close after sending it.
         wire::Bytes h = wire::part_header(64, 0x7FFFFFFE);
         b.insert(b.end(), h.begin(), h.end());
         c.send_bytes(b);
     },
     nullptr, QEL_E_CONNECT, 0, "Network error: Connection failed."},
};

// The row name becomes part of the test name, so it must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Rows, ClientNegotiation, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ClientConnect, RefusedConnectionIsReportedThenClosed) {
    fixture::LogCapture log;
    uint16_t port = rawpeer::closed_port();
    QELSocket* socket = new QELSocket();
    {
        Recorder events(socket);
        EXPECT_EQ(socket->Connect("127.0.0.1", port), QEL_E_CONNECT);
        // One error, then the closing, and no other event before or between them.
        EXPECT_EQ(events.sequence(), "oeer oecl");
        auto errors = events.errors();
        ASSERT_EQ(errors.size(), 1u);
        std::string text = "Could not connect to 127.0.0.1:" + std::to_string(port);
        EXPECT_EQ(errors[0].text, text);
        // The log line holds the socket's descriptor between these two fragments, a number the
        // test does not know, so they are looked for separately.
        EXPECT_TRUE(log.contains("35 2 -35 QELSocket("));
        EXPECT_TRUE(log.contains("): " + text));
    }
    socket->Release();
}

TEST(ClientConnect, ArgumentsAndState) {
    QELSocket* socket = new QELSocket();
    {
        Recorder events(socket);
        EXPECT_EQ(socket->Connect(nullptr, 80), QEL_E_ARG);
        EXPECT_EQ(socket->Connect("127.0.0.1", 0), QEL_E_ARG);
        // Bad arguments are rejected before anything starts, so not even a closing is reported.
        EXPECT_EQ(events.sequence(), "");
    }
    // A connected socket refuses another Connect and fires 'oecl' without closing anything.
    auto pair = rawpeer::tcp_pair();
    Conn peer(pair.server);
    ASSERT_TRUE(fixture::attach_established(*socket, pair.client));
    {
        // A fresh recorder starts with an empty sequence.
        Recorder events(socket);
        EXPECT_EQ(socket->Connect("127.0.0.1", 1), QEL_E_STATE);
        EXPECT_EQ(events.sequence(), "oecl");
        uint32_t flags = 0;
        socket->GetFlags(&flags);
        // Still established, although the closing event was fired.
        EXPECT_EQ(flags, uint32_t(QEL_SOCKET_ESTABLISHED));
    }
    socket->Release();
}

// The server's last word names the version and the connection id that the session goes on with:
// the socket keeps both, as its handed-over state shows, read here byte by byte.
TEST(ClientNegotiationEnd, KeepsTheVersionAndConnectionIdOfTheDoneRecord) {
    // The second case has an older version and an id with its top bit set and four different
    // bytes, so a swapped byte order or a fixed version would show.
    const struct {
        uint32_t version, id;
    } cases[] = {{0x00070001, 77}, {0x00060005, 0xA1B2C3D4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        rawpeer::Listener listener;
        Script script([&](Script& s) {
            auto conn = listener.accept();
            if (!s.check(bool(conn), "no connection")) return;
            if (greet(*conn, s)) conn->send(wire::done(c.version, c.id));
            conn->expect_closed();
        });
        QELSocket* socket = new QELSocket();
        ASSERT_EQ(socket->Connect("127.0.0.1", listener.port()), 0);
        QELVarImpl<iQELVar> state;
        int32_t fd = -1;
        // Detach hands over the descriptor, so the test has to close it; that closing is also what
        // the script waits for before the join.
        ASSERT_EQ(socket->Detach(&fd, &state), 0);
        uint32_t size = 0;
        void* data = nullptr;
        state.GetSize(&size);
        state.GetData(&data);
        // Guards the reads below: the last one covers bytes 16 to 19.
        ASSERT_EQ(size, 20u);
        const auto* bytes = static_cast<const uint8_t*>(data);
        EXPECT_EQ(wire::get32(bytes + 12), c.version);
        EXPECT_EQ(wire::get32(bytes + 16), c.id);
        ::close(fd);
        script.join();
        for (auto& f : script.failures())
            ADD_FAILURE() << f;
        socket->Release();
    }
}
