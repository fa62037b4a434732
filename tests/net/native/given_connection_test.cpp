// A socket over a connection that is not the system's (as a fuzz harness gives it): both sides
// negotiate through that connection's connect, reads and writes, and a TLS session is bound
// through it, without the network.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "net/transport/native_negotiation.h"
#include "socket_fixture.h"
#include "support/native_wire.h"

namespace {

// Reads the scripted bytes, then an end of stream; records what is written and whether the
// socket connected or bound a session through it.
class ScriptedConnection : public xtl::ssl_socket_impl<int> {
public:
    wire::Bytes in, out;
    size_t at = 0;
    int connects = 0;
    int sessions = 0;

    long recv(void* buffer, size_t length) override {
        const size_t n = std::min(length, in.size() - at);
        std::memcpy(buffer, in.data() + at, n);
        at += n;
        return long(n);
    }
    long send(const void* buffer, size_t length) override {
        auto* b = static_cast<const uint8_t*>(buffer);
        out.insert(out.end(), b, b + length);
        return long(length);
    }
    long sendv(const iovec* pieces, int count) override {
        long n = 0;
        for (int i = 0; i < count; ++i)
            n += send(pieces[i].iov_base, pieces[i].iov_len);
        return n;
    }

protected:
    int connect_descriptor(const sockaddr*, socklen_t) override { return ++connects, 0; }
    // Refused: the socket must then fail the negotiation as a failed handshake.
    bool bind_session(SSL*, int) override { return ++sessions, false; }
};

wire::Bytes script(std::initializer_list<wire::Message> messages) {
    wire::Bytes b;
    for (auto& m : messages) {
        auto e = wire::encode(m);
        b.insert(b.end(), e.begin(), e.end());
    }
    return b;
}

struct Given {
    ScriptedConnection* connection;
    QELSocket* socket;
    Given() {
        auto owned = std::make_unique<ScriptedConnection>();
        connection = owned.get();
        socket = new QELSocket(std::move(owned));
    }
    ~Given() { socket->Release(); }
    uint32_t flags() {
        uint32_t f = 0;
        socket->GetFlags(&f);
        return f;
    }
};

} // namespace

TEST(NativeGivenConnection, ConnectingSideNegotiatesThroughIt) {
    Given g;
    g.connection->in = script({wire::message(wire::HELLO_REPLY), wire::done(0x00070000, 42)});
    {
        fixture::Recorder events(g.socket);
        // Nothing listens on port 1: only the given connection's connect can succeed.
        EXPECT_EQ(g.socket->Connect("127.0.0.1", 1), QEL_OK);
        EXPECT_EQ(g.connection->connects, 1);
        EXPECT_TRUE(g.flags() & QEL_SOCKET_ESTABLISHED);
        ASSERT_GE(g.connection->out.size(), 24u);
        EXPECT_EQ(wire::hex(wire::Bytes(g.connection->out.begin(), g.connection->out.begin() + 4)),
                  "FE 3F 00 00");
        g.socket->Close();
    }
}

TEST(NativeGivenConnection, AcceptingSideNegotiatesThroughIt) {
    Given g;
    g.connection->in = script({wire::message(wire::HELLO), wire::version(0x00070000)});
    fixture::Recorder events(g.socket);
    events.on_request = [](iQELVars* parts) {
        const uint32_t code = fixture::u32_at(parts, 0) & 0xFFFF;
        if (code == native::REQUEST_SECURITY || code == native::REQUEST_CREDENTIALS)
            fixture::set_u32(parts, 2, native::ANSWER_SKIP);
    };
    const int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(g.socket->Accept(fd), QEL_OK);
    EXPECT_TRUE(g.flags() & QEL_SOCKET_ESTABLISHED);
    // The hello reply, then the done record.
    wire::Message first, last;
    auto n = wire::decode(g.connection->out, first);
    ASSERT_TRUE(n);
    EXPECT_EQ(first.type, wire::HELLO_REPLY);
    ASSERT_TRUE(wire::decode(g.connection->out.data() + *n, g.connection->out.size() - *n, last));
    EXPECT_EQ(last.type, wire::DONE);
    g.socket->Close();
}

// An accepted offer of encryption binds the TLS session through the connection; a refused bind
// fails the negotiation and leaves the socket closed.
TEST(NativeGivenConnection, TlsSessionIsBoundThroughIt) {
    Given g;
    g.connection->in =
        script({wire::message(wire::HELLO_REPLY), wire::request(native::WORD_SECURITY_TLS, 1)});
    fixture::Recorder events(g.socket);
    events.on_request = [](iQELVars* parts) { fixture::set_u32(parts, 2, native::ANSWER_ACCEPT); };
    EXPECT_EQ(g.socket->Connect("127.0.0.1", 1), QEL_E_SECURITY);
    EXPECT_EQ(g.connection->sessions, 1);
    EXPECT_FALSE(g.flags() & (QEL_SOCKET_ESTABLISHED | QEL_SOCKET_TLS));
}
