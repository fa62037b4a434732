// The accepting side of the negotiation against a scripted raw client, one row per outcome.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "socket_fixture.h"
#include "support/native_wire.h"
#include "support/raw_peer.h"

using namespace std::chrono_literals;
using fixture::Recorder;
using rawpeer::Conn;
using rawpeer::Script;

namespace {

// Runs QELSocket::Accept on one end of a connected TCP pair while a script plays the client on the
// other end. The usual path is hello, version, security request, credentials request and done
// record; the helpers each check one step and return whether it matched, so that rows chain them
// with && and stop at the first deviation. Request ids count up from 1 across all steps, which is
// why the helpers take them as arguments. A row's handlers steer the accepting side: on_request
// before a request goes out, on_response with the client's answer. Two more tests cover logging
// and a bad descriptor.
bool expect_message(Conn& c, Script& s, const wire::Message& expected, const char* what) {
    auto m = c.receive();
    if (!s.check(bool(m), std::string(what) + ": " + c.last_error())) return false;
    return s.check(*m == expected, std::string(what) + ": got " + wire::hex(wire::encode(*m)) + " expected " +
                                       wire::hex(wire::encode(expected)));
}

// Hello, the hello reply, and the version record.
bool hello(Conn& c, Script& s, const wire::Message& version = wire::version(0x00070000)) {
    // The order is fixed by the evaluation of &&: the version is sent only after the hello reply
    // has been read and matched.
    return s.check(c.send(wire::message(wire::HELLO)), "hello") &&
           expect_message(c, s, wire::message(wire::HELLO_REPLY), "hello reply") &&
           s.check(c.send(version), "version");
}

// The first three parts are positional; additions such as user name and password follow as parts 3
// and 4.
wire::Message answer(uint32_t word, uint32_t id, uint32_t value, std::vector<wire::Part> more = {}) {
    auto m = wire::message(wire::ANSWER, {wire::u32_part(word), wire::u32_part(id), wire::u32_part(value)});
    for (auto& p : more)
        m.parts.push_back(p);
    return m;
}

// Security request id 1, echoed with the offer declined.
bool plain_security(Conn& c, Script& s) {
    // The server offers encryption with 0x01000000 in the word. The client declines by clearing
    // that bit and sending value 0, so the rest stays in plain.
    return expect_message(c, s, wire::request(0x01000003, 1), "security request") &&
           s.check(c.send(answer(0x00000003, 1, 0)), "security answer");
}

// The id is the one the server is expected to use, 2 after a security request with id 1. Value 1
// marks the request as answered.
bool credentials(Conn& c, Script& s, uint32_t id, const char* user = "user",
                 const char* password = "secret") {
    return expect_message(c, s, wire::request(0x01000001, id), "credentials request") &&
           s.check(c.send(answer(0x01000001, id, 1, {wire::text_part(user), wire::text_part(password)})),
                   "credentials answer");
}

bool expect_done(Conn& c, Script& s, uint32_t version) {
    auto m = c.receive();
    // The message is tested before its parts are counted, so neither an empty result nor an empty
    // part list is accessed here or below.
    if (!s.check(m && m->type == wire::DONE && m->parts.size() == 1, "done: " + c.last_error())) return false;
    // The size is checked before get32 reads the first four bytes. The other four, the connection
    // id, are chosen by the server and not compared.
    return s.check(m->parts[0].kind == 76 && m->parts[0].data.size() == 8 &&
                       wire::get32(m->parts[0].data.data()) == version,
                   "done record " + wire::hex(wire::encode(*m)));
}

// A refusal is a request with word 0x04020002 that takes the next free id. The hint tells the
// reasons apart: the rows expect 15 for a denied login and 17 for security.
void expect_refusal(Conn& c, Script& s, uint32_t id, uint32_t hint) {
    expect_message(c, s, wire::request(0x04020002, id, hint), "refusal");
    s.check(c.expect_closed(), "closed after the refusal");
}

// Grants the login "user"/"secret" and denies everything else.
void grant_user(iQELVars* parts) {
    // Other answers keep the value they came with; only a credentials answer gets a verdict here.
    if (fixture::u32_at(parts, 0) != 0x01000001) return;
    bool ok = fixture::text_at(parts, 3) == "user" && fixture::text_at(parts, 4) == "secret";
    // Value 1 grants and 10 denies. It overwrites the client's own value in part 2, which is where
    // the socket looks for the verdict.
    fixture::set_u32(parts, 2, ok ? 1 : 10);
}

// Both handlers may be empty. Without on_request the stages run with their defaults; without
// on_response a login is denied, since nobody grants it.
struct Row {
    const char* name;
    std::function<void(Conn&, Script&)> client;
    std::function<void(iQELVars*)> on_request;
    std::function<void(iQELVars*)> on_response;
    QELResult result;
    uint32_t flags;
};

} // namespace

namespace {
// Lets gtest show the row's name in messages; it is looked up in the namespace of Row.
void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}
} // namespace

class ServerNegotiation : public ::testing::TestWithParam<Row> {};

TEST_P(ServerNegotiation, Outcome) {
    const Row& row = GetParam();
    // The pair is connected already, so Accept has only the negotiation to do.
    auto pair = rawpeer::tcp_pair();
    ASSERT_GE(pair.server, 0);
    Script script([&](Script& s) {
        Conn c(pair.client);
        row.client(c, s);
        // Holds the client's end until the server side closes, after the row's own steps are done.
        c.expect_closed();
    });
    QELSocket* socket = new QELSocket();
    {
        Recorder events(socket);
        // Both handlers must be in place before Accept, which runs the whole negotiation before it
        // returns.
        events.on_request = row.on_request;
        events.on_response = row.on_response;
        QELResult result = socket->Accept(pair.server);
        uint32_t flags = 0;
        // Taken before Close, so that a successful row can still show QEL_SOCKET_ESTABLISHED.
        socket->GetFlags(&flags);
        socket->Close();
        script.join();
        EXPECT_EQ(result, row.result);
        EXPECT_EQ(flags, row.flags);
        EXPECT_EQ(events.count(QEL_SOCKET_EVENT_CLOSED), 1) << events.sequence();
        // A failed negotiation must not announce an accepted connection.
        EXPECT_EQ(events.count(QEL_SOCKET_EVENT_ACCEPTED), row.result == 0 ? 1 : 0);
        if (row.result != 0) {
            // At least one error is required and each must carry the result. The number is left
            // open, unlike on the connecting side, where it is exactly one.
            ASSERT_FALSE(events.errors().empty()) << events.sequence();
            for (auto& e : events.errors())
                EXPECT_EQ(e.error, row.result);
        }
    }
    for (auto& f : script.failures())
        ADD_FAILURE() << f;
    socket->Release();
}

// Answer and verdict values used below: 1 accepts, 3 refuses, 4 asks again, 5 skips a stage, 10
// denies and 11 cancels. A 7 stands for a value the server does not know.
static const Row kRows[] = {
    {"LoginGranted",
     [](Conn& c, Script& s) {
         if (hello(c, s) && plain_security(c, s) && credentials(c, s, 2)) expect_done(c, s, 0x00070000);
     },
     nullptr, grant_user, 0, QEL_SOCKET_ESTABLISHED},
    {"LoginWithoutVerdictHandlerIsDenied",
     [](Conn& c, Script& s) {
         // The client answers correctly, yet no handler grants the login. The refusal takes id 3,
         // after 1 for security and 2 for credentials.
         if (hello(c, s) && plain_security(c, s) && credentials(c, s, 2)) expect_refusal(c, s, 3, 15);
     },
     nullptr, nullptr, QEL_E_ACCESS, 0},
    {"WrongPasswordIsDenied",
     [](Conn& c, Script& s) {
         // The password "guess" makes grant_user set 10, which ends in the same refusal as having
         // no handler.
         if (hello(c, s) && plain_security(c, s) && credentials(c, s, 2, "user", "guess"))
             expect_refusal(c, s, 3, 15);
     },
     nullptr, grant_user, QEL_E_ACCESS, 0},
    {"AskAgainUsesTheNextId",
     [](Conn& c, Script& s) {
         // Verdict 4 repeats the credentials request, with id 3 and not with 2 again; the second
         // answer is then granted.
         if (hello(c, s) && plain_security(c, s) && credentials(c, s, 2, "user", "guess") &&
             credentials(c, s, 3))
             expect_done(c, s, 0x00070000);
     },
     nullptr,
     [](iQELVars* parts) {
         if (fixture::u32_at(parts, 0) == 0x01000001)
             fixture::set_u32(parts, 2, fixture::text_at(parts, 4) == "secret" ? 1 : 4);
     },
     0, QEL_SOCKET_ESTABLISHED},
    {"VerdictCancels",
     [](Conn& c, Script& s) {
         // Nothing is expected after the answer: a cancelled login ends without a refusal message.
         if (hello(c, s) && plain_security(c, s)) credentials(c, s, 2);
     },
     nullptr,
     [](iQELVars* parts) {
         // The value 11 itself is what Accept returns.
         if (fixture::u32_at(parts, 0) == 0x01000001) fixture::set_u32(parts, 2, 11);
     },
     11, 0},
    {"UnknownVerdictFails",
     [](Conn& c, Script& s) {
         if (hello(c, s) && plain_security(c, s)) credentials(c, s, 2);
     },
     nullptr,
     [](iQELVars* parts) {
         // An unknown verdict must not let the client in; it fails with QEL_E_AUTH.
         if (fixture::u32_at(parts, 0) == 0x01000001) fixture::set_u32(parts, 2, 7);
     },
     QEL_E_AUTH, 0},
    {"NewerMajorVersionIsRefused",
     [](Conn& c, Script& s) {
         // The major version is the upper half of the word, here 8 against the server's 7.
         if (!hello(c, s, wire::version(0x00080000))) return;
         // The refusal has id 1 because no request has gone out yet. A failed message follows it,
         // so expect_refusal, which wants the close at once, does not fit.
         expect_message(c, s, wire::request(0x04020002, 1, 2), "refusal");
         expect_message(c, s, wire::message(wire::FAILED), "failed");
     },
     nullptr, nullptr, QEL_E_VERSION, 0},
    {"VersionWithoutPartsKeepsSeven",
     [](Conn& c, Script& s) {
         // Without a part there is no version to read, and the done record names the default
         // 0x00070000.
         if (hello(c, s, wire::message(wire::VERSION)) && plain_security(c, s) && credentials(c, s, 2))
             expect_done(c, s, 0x00070000);
     },
     nullptr, grant_user, 0, QEL_SOCKET_ESTABLISHED},
    {"ShortVersionKeepsSeven",
     [](Conn& c, Script& s) {
         // The part has 4 bytes where a full version value has 8, so its content is ignored. Were
         // it read, major version 9 would be refused like the 8 above.
         if (hello(c, s, wire::message(wire::VERSION, {wire::u32_part(0x00090000, 64)})) &&
             plain_security(c, s) && credentials(c, s, 2))
             expect_done(c, s, 0x00070000);
     },
     nullptr, grant_user, 0, QEL_SOCKET_ESTABLISHED},
    {"OlderMinorVersionIsEchoedInDone",
     [](Conn& c, Script& s) {
         // An older client is served, and the done record names its version, 0x00060005, not the
         // server's.
         if (hello(c, s, wire::version(0x00060005)) && plain_security(c, s) && credentials(c, s, 2))
             expect_done(c, s, 0x00060005);
     },
     nullptr, grant_user, 0, QEL_SOCKET_ESTABLISHED},
    {"HelloOfAnotherType", [](Conn& c, Script& s) { c.send(wire::message(wire::VERSION)); }, nullptr, nullptr,
     QEL_E_PROTOCOL, 0},
    {"VersionOfAnotherType", [](Conn& c, Script& s) { hello(c, s, wire::message(7)); }, nullptr, nullptr,
     QEL_E_PROTOCOL, 0},
    {"AnswerWithAnotherId",
     [](Conn& c, Script& s) {
         // The request had id 1 and the answer says 2, so it cannot belong to it.
         if (hello(c, s) && expect_message(c, s, wire::request(0x01000003, 1), "security request"))
             c.send(answer(0x00000003, 2, 0));
     },
     nullptr, nullptr, QEL_E_PROTOCOL, 0},
    {"AnswerOfAnotherType",
     [](Conn& c, Script& s) {
         if (hello(c, s) && expect_message(c, s, wire::request(0x01000003, 1), "security request"))
             c.send(wire::message(4, {wire::u32_part(3), wire::u32_part(1), wire::u32_part(0)}));
     },
     nullptr, nullptr, QEL_E_PROTOCOL, 0},
    {"AnswerWithTwoParts",
     [](Conn& c, Script& s) {
         if (hello(c, s) && expect_message(c, s, wire::request(0x01000003, 1), "security request"))
             c.send(wire::message(wire::ANSWER, {wire::u32_part(3), wire::u32_part(1)}));
     },
     nullptr, nullptr, QEL_E_PROTOCOL, 0},
    {"UnknownEncryptionFlagsAreRefused",
     [](Conn& c, Script& s) {
         // 0x02000000 was not in the offer 0x01000003, so accepting with it is refused even though
         // the value is 1.
         if (hello(c, s) && expect_message(c, s, wire::request(0x01000003, 1), "security request") &&
             c.send(answer(0x02000003, 1, 1)))
             expect_refusal(c, s, 2, 17);
     },
     nullptr, nullptr, QEL_E_SECURITY, 0},
    {"RefusedSecurityAnswer",
     [](Conn& c, Script& s) {
         // The word declines encryption properly, but 7 is no valid answer value. The refusal
         // takes id 2, the one after the security request.
         if (hello(c, s) && expect_message(c, s, wire::request(0x01000003, 1), "security request") &&
             c.send(answer(0x00000003, 1, 7)))
             expect_refusal(c, s, 2, 17);
     },
     nullptr, nullptr, QEL_E_SECURITY, 0},
    {"ClientCancelsSecurity",
     [](Conn& c, Script& s) {
         // A cancelling client gets no refusal, and its value 11 becomes the result.
         if (hello(c, s) && expect_message(c, s, wire::request(0x01000003, 1), "security request"))
             c.send(answer(0x00000003, 1, 11));
     },
     nullptr, nullptr, 11, 0},
    {"ApplicationRefusesSecurityStage", [](Conn& c, Script& s) { hello(c, s); },
     [](iQELVars* parts) { fixture::set_u32(parts, 2, 3); }, nullptr, QEL_E_SECURITY, 0},
    {"ApplicationFailsCredentialsStage", [](Conn& c, Script& s) { hello(c, s); },
     [](iQELVars* parts) {
         // The security stage comes first and is skipped with 5, so that the credentials stage is
         // reached; the 3 there fails it. Neither request is sent, which is why the client's part
         // ends with hello.
         if (fixture::u32_at(parts, 0) == 0x01000001)
             fixture::set_u32(parts, 2, 3);
         else if (fixture::u32_at(parts, 0) == 0x01000003)
             fixture::set_u32(parts, 2, 5);
     },
     nullptr, QEL_E_AUTH, 0},
    {"ApplicationSkipsEveryStage",
     [](Conn& c, Script& s) {
         // With both stages skipped the done record directly follows the version, and no login has
         // taken place.
         if (hello(c, s)) expect_done(c, s, 0x00070000);
     },
     [](iQELVars* parts) { fixture::set_u32(parts, 2, 5); }, nullptr, 0, QEL_SOCKET_ESTABLISHED},
    {"ApplicationSetsTheSecurityId",
     [](Conn& c, Script& s) {
         // The id set by the application goes out with the security request, and the count
         // continues from it: credentials use 41.
         if (hello(c, s) && expect_message(c, s, wire::request(0x01000003, 40), "security request") &&
             c.send(answer(0x00000003, 40, 0)) && credentials(c, s, 41))
             expect_done(c, s, 0x00070000);
     },
     [](iQELVars* parts) {
         if (fixture::u32_at(parts, 0) == 0x01000003) fixture::set_u32(parts, 1, 40);
     },
     grant_user, 0, QEL_SOCKET_ESTABLISHED},
    {"NoticesWhenTheApplicationAsks",
     [](Conn& c, Script& s) {
         // The notices come after the login has been granted, so their ids start at 3.
         if (!(hello(c, s) && plain_security(c, s) && credentials(c, s, 2))) return;
         // One notice awaiting no answer, one awaiting an answer, then the done message.
         auto n1 = wire::message(wire::REQUEST, {wire::u32_part(0x00020002), wire::u32_part(3),
                                                 wire::u32_part(0), wire::text_part("hint")});
         if (!expect_message(c, s, n1, "first notice")) return;
         if (!expect_message(c, s, wire::request(0x00000002, 4), "second notice")) return;
         // The second word lacks 0x00020000, so the server waits for this answer before it goes on
         // to the done record.
         c.send(answer(0x00000002, 4, 0));
         expect_done(c, s, 0x00070000);
     },
     [](iQELVars* parts) {
         // The handler is also called for the security and credentials requests, whose low halves
         // are 3 and 1; those pass unchanged.
         if ((fixture::u32_at(parts, 0) & 0xFFFF) != 2) return;
         // The id tells the calls apart. For any other id the handler changes nothing, so no third
         // notice goes out and the done record follows.
         if (fixture::u32_at(parts, 1) == 3) {
             fixture::set_u32(parts, 0, 0x00020002);
             fixture::append_text(parts, "hint");
         } else if (fixture::u32_at(parts, 1) == 4) {
             fixture::set_u32(parts, 0, 0x00000002);
         }
     },
     grant_user, 0, QEL_SOCKET_ESTABLISHED},
    {"EncryptedLogin",
     [](Conn& c, Script& s) {
         // Echoing the offered word with value 1 accepts the offer. The answer is the last plain
         // message; the client then starts the handshake.
         if (!(hello(c, s) && expect_message(c, s, wire::request(0x01000003, 1), "security request") &&
               c.send(answer(0x01000003, 1, 1))))
             return;
         if (!s.check(c.tls_connect(), c.last_error())) return;
         // Credentials and done record travel inside TLS, and the ids continue from the plain
         // part.
         if (credentials(c, s, 2)) expect_done(c, s, 0x00070000);
     },
     nullptr, grant_user, 0, QEL_SOCKET_ESTABLISHED | QEL_SOCKET_TLS},
    {"ClientLeavesDuringCredentials",
     [](Conn& c, Script& s) {
         if (hello(c, s) && plain_security(c, s))
             expect_message(c, s, wire::request(0x01000001, 2), "credentials request");
         // Closes with the request read but unanswered, so the server loses the connection while
         // it waits.
         c.close();
     },
     nullptr, nullptr, QEL_E_CONNECT, 0},
};

// Names each test after its row; two rows with one name would make gtest reject the suite.
INSTANTIATE_TEST_SUITE_P(Rows, ServerNegotiation, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ServerAccept, VersionRefusalIsLogged) {
    // Set up before Accept, so that it catches the lines written during the negotiation.
    fixture::LogCapture log;
    auto pair = rawpeer::tcp_pair();
    Script script([&](Script& s) {
        Conn c(pair.client);
        hello(c, s, wire::version(0x00080000));
        c.expect_closed();
    });
    QELSocket* socket = new QELSocket();
    EXPECT_EQ(socket->Accept(pair.server), QEL_E_VERSION);
    script.join();
    // The log shows only the major version, 8 from 0x00080000.
    EXPECT_TRUE(log.contains("34 2 -38 Client protocol is unsupported, version=8"));
    // The accepted descriptor is part of the line, and the test knows it from the pair.
    EXPECT_TRUE(log.contains("35 2 -38 QELSocket(" + std::to_string(pair.server) +
                             "): Protocol error: Unsupported version."));
    socket->Release();
}

TEST(ServerAccept, AdoptingFails) {
    QELSocket* socket = new QELSocket();
    {
        Recorder events(socket);
        // The descriptor is rejected before it is taken over, so there is no error or closing
        // event, unlike for a negotiation that fails.
        EXPECT_EQ(socket->Accept(-1), QEL_E_SOCKET);
        EXPECT_EQ(events.sequence(), "");
    }
    socket->Release();
}
