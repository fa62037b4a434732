// The connecting side against the accepting side in one process: plain, and with TLS and a login
// that is asked for twice.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "framework/qel_var_impl.h"
#include "net/transport/native_negotiation.h"
#include "socket_fixture.h"
#include "support/raw_peer.h"

using fixture::Recorder;

namespace {

// Both results start at -1, so a side that never got as far as its call (no descriptor accepted,
// for instance) fails the later check against 0.
struct Result {
    QELResult client = -1, server = -1;
    uint32_t client_flags = 0, server_flags = 0;
};

// Sends a message with a u32 and a text each way and checks what arrives.
void exchange(QELSocket& from, QELSocket& to, uint32_t type) {
    // The number sent is derived from the type, 8 giving 24 and 5 giving 15, so a message left
    // over from another exchange would not match. A failed ASSERT leaves only this helper; the
    // test itself goes on.
    iQELMsg* m = native::new_message(type);
    native::parts_of(m)->Append(new QELVarImpl<iQELVar>(uint32_t(type * 3)));
    fixture::append_text(native::parts_of(m), "payload");
    ASSERT_EQ(fixture::within(from, [&] { return from.SendMessage(m, 1); }), 0);
    // SendMessage leaves the sender's reference in place, so it is dropped here, as the received
    // message's is at the end.
    m->Release();
    iQELMsg* in = nullptr;
    ASSERT_EQ(fixture::within(to, [&] { return to.ReceiveMessage(&in); }), 0);
    uint32_t t = 0;
    in->GetType(&t);
    EXPECT_EQ(t, type);
    EXPECT_EQ(fixture::u32_at(native::parts_of(in), 0), type * 3);
    EXPECT_EQ(fixture::text_at(native::parts_of(in), 1), "payload");
    in->Release();
}

} // namespace

TEST(NativeBothSides, PlainAndEncryptedWithCredentials) {
    struct Case {
        const char* name;
        bool tls;
        uint32_t flags;
    } cases[] = {{"plain", false, QEL_SOCKET_ESTABLISHED},
                 {"tls", true, QEL_SOCKET_ESTABLISHED | QEL_SOCKET_TLS}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rawpeer::Listener listener;
        QELSocket* server = new QELSocket();
        QELSocket* client = new QELSocket();
        {
            // The recorders live in this inner block, so they are gone before the sockets they
            // were built on are released.
            Recorder server_events(server);
            Recorder client_events(client);
            int logins = 0;
            server_events.on_response = [&](iQELVars* parts) {
                if (fixture::u32_at(parts, 0) != 0x01000001) return;
                ++logins;
                // The client appends its two texts behind parts 0 to 2, which puts them at 3 and
                // 4. Good logins are answered with 4 the first time and 1 the second, which ends
                // the count at 2; a wrong text gets 10.
                bool ok = fixture::text_at(parts, 3) == "user" && fixture::text_at(parts, 4) == "secret";
                // The first good login is asked for again, to go through the repeat.
                fixture::set_u32(parts, 2, !ok ? 10 : logins == 1 ? 4 : 1);
            };
            client_events.on_request = [&](iQELVars* parts) {
                uint32_t word = fixture::u32_at(parts, 0);
                // Only the low 16 bits are compared, so the login word 0x01000001, whose low half
                // is 1, does not match. In the plain case the part stays as it came.
                if ((word & 0xFFFF) == 3 && c.tls) fixture::set_u32(parts, 2, 1);
                if (word == 0x01000001) {
                    fixture::set_u32(parts, 2, 1);
                    fixture::append_text(parts, "user");
                    fixture::append_text(parts, "secret");
                }
            };
            Result r;
            // Accept has to be under way while this thread connects, since each side's handshake
            // needs answers from the other.
            const auto accept_one = [&] {
                int fd = listener.accept_fd();
                if (fd >= 0) {
                    rawpeer::set_timeouts(fd, std::chrono::milliseconds(10000));
                    r.server = server->Accept(fd);
                    server->GetFlags(&r.server_flags);
                }
                return true;
            };
            bounded::Pending<bool> accepting([&] { server->Close(); }, accept_one);
            const auto connect = [&] { return client->Connect("127.0.0.1", listener.port()); };
            // A connect that yields no result in time counts as -1.
            r.client = fixture::within(*client, connect).value_or(-1);
            client->GetFlags(&r.client_flags);
            // The accepting lambda writes r.server, the server flags and logins by reference, so
            // they are read only after this returns.
            accepting.get();

            EXPECT_EQ(r.client, 0);
            EXPECT_EQ(r.server, 0);
            EXPECT_EQ(r.client_flags, c.flags);
            EXPECT_EQ(r.server_flags, c.flags);
            EXPECT_EQ(logins, 2);
            // The plain case expects the same three requests: the security question is raised
            // there too, just not answered with 1.
            EXPECT_EQ(client_events.sequence(), "oecn oerq oerq oerq oecn") << "security, credentials twice";
            EXPECT_EQ(server_events.count(QEL_SOCKET_EVENT_ACCEPTED), 1);
            if (r.client == 0 && r.server == 0) {
                exchange(*client, *server, 8);
                exchange(*server, *client, 0x8009);
                // An encrypted connection stays with its socket: its keys cannot travel with the
                // descriptor. A plain one can be handed over.
                int32_t fd = -1;
                EXPECT_EQ(client->Detach(&fd, nullptr), c.tls ? QEL_E_STATE : QEL_OK);
                if (!c.tls) {
                    // The plain client gave up its descriptor, so it takes it back with a record
                    // of its state before any further traffic.
                    auto record = fixture::state_record(c.flags, 1, QEL_NATIVE_PROTOCOL_TAG, 0x00070000, 0);
                    QELVarImpl<iQELVar> back(64, 20, record.data());
                    ASSERT_EQ(client->Attach(fd, &back), QEL_OK);
                }
                // The session start refreshes the keys of an encrypted link; messages still flow.
                EXPECT_EQ(fixture::within(*client, [&] { return client->Renegotiate(0); }), 0);
                EXPECT_EQ(fixture::within(*server, [&] { return server->Renegotiate(0); }), 0);
                exchange(*client, *server, 5);
                exchange(*server, *client, 0x8006);
                uint32_t flags = 0;
                client->GetFlags(&flags);
                EXPECT_EQ(flags, c.flags | QEL_SOCKET_STARTED);
                EXPECT_EQ(client_events.count(QEL_SOCKET_EVENT_STARTED), 1);
            }
            client->Close();
            // The server notices the end of the stream on its next read.
            iQELMsg* none = nullptr;
            EXPECT_NE(fixture::within(*server, [&] { return server->ReceiveMessage(&none); }), 0);
            server->Close();
            // The second Close of the client must raise no further event: the count below stays at
            // 1.
            client->Close();
            EXPECT_EQ(client_events.count(QEL_SOCKET_EVENT_CLOSED), 1);
            EXPECT_EQ(server_events.count(QEL_SOCKET_EVENT_CLOSED), 1);
            EXPECT_TRUE(client_events.errors().empty());
            EXPECT_TRUE(server_events.errors().empty());
        }
        client->Release();
        server->Release();
    }
}
