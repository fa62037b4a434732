#include "net/transport/xtl_ssl.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/bounded.h"
#include "net/transport/loopback.h"
#include "net/transport/openssl_process.h"

namespace {

using namespace std::chrono_literals;
using TlsSocket = xtl::ssl_socket_impl<int>;
using Context = xtl::ssl3_context_impl<int>;

// The process's certificate and key, also written as PEM files for the openssl peers.
class Credentials {
public:
    Credentials() {
        EXPECT_TRUE(xtl::make_certificate(&cert, &key, true, nullptr, 512, 0));
        char tmpl[] = "/tmp/qel-tls-XXXXXX";
        dir = mkdtemp(tmpl);
        cert_path = dir + "/cert.pem";
        key_path = dir + "/key.pem";
        FILE* f = std::fopen(cert_path.c_str(), "w");
        PEM_write_X509(f, cert);
        std::fclose(f);
        f = std::fopen(key_path.c_str(), "w");
        PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
        std::fclose(f);
    }
    ~Credentials() {
        ::unlink(cert_path.c_str());
        ::unlink(key_path.c_str());
        ::rmdir(dir.c_str());
        X509_free(cert);
        EVP_PKEY_free(key);
    }

    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;
    std::string dir, cert_path, key_path;
};

Credentials& credentials() {
    static Credentials c;
    return c;
}

std::string read_text(TlsSocket& s, size_t n) {
    std::string text(n, '\0');
    return s.read_all(text.data(), n) ? text : std::string("<read failed>");
}

bool write_text(TlsSocket& s, const std::string& text) { return s.write_all(text.data(), text.size()); }

// read_text with a bounded wait: "<timed out>" (and the socket closed) when the text does not come.
std::string read_within(TlsSocket& s, size_t n) {
    return bounded::run(s, [&] { return read_text(s, n); }).value_or("<timed out>");
}

// A call that waits for the peer (a handshake, a renegotiation), with a bounded wait: false when
// it fails or does not end in time.
template <typename Op>
bool done_within(TlsSocket& s, Op op) {
    return bounded::run(s, std::move(op)).value_or(false);
}

TEST(MakeCertificate, SelfSignedVersion3WithProcessKey) {
    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;
    ASSERT_TRUE(xtl::make_certificate(&cert, &key, true, nullptr, 512, 0));
    EXPECT_EQ(X509_get_version(cert), 2);
    EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(cert)), 0);
    EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(cert)), 0);
    EXPECT_EQ(X509_NAME_entry_count(X509_get_issuer_name(cert)), 0);
    EXPECT_EQ(X509_get_signature_nid(cert), NID_sha256WithRSAEncryption);
    EXPECT_EQ(EVP_PKEY_get_base_id(key), EVP_PKEY_RSA);
    EXPECT_GE(EVP_PKEY_get_bits(key), 2048);
    EXPECT_EQ(X509_verify(cert, key), 1);
    // Days 0 still gives a certificate that is valid now.
    EXPECT_LT(X509_cmp_current_time(X509_get0_notBefore(cert)), 0);
    EXPECT_GT(X509_cmp_current_time(X509_get0_notAfter(cert)), 0);

    X509* other = nullptr;
    EVP_PKEY* same_key = nullptr;
    xtl::certificate_names names{};
    std::snprintf(names.subject.commonName, sizeof(names.subject.commonName), "client");
    std::snprintf(names.issuer.organizationName, sizeof(names.issuer.organizationName), "issuer org");
    std::snprintf(names.subject.countryName, sizeof(names.subject.countryName), "XY");
    ASSERT_TRUE(xtl::make_certificate(&other, &same_key, false, &names, 2048, 30));
    EXPECT_EQ(EVP_PKEY_eq(key, same_key), 1) << "one key per process";
    char text[256];
    X509_NAME_oneline(X509_get_subject_name(other), text, sizeof(text));
    EXPECT_STREQ(text, "/C=XY/CN=client");
    X509_NAME_oneline(X509_get_issuer_name(other), text, sizeof(text));
    EXPECT_STREQ(text, "/O=issuer org");
    EXPECT_EQ(X509_get_signature_nid(other), NID_undef) << "not signed when sign is clear";

    X509_free(cert);
    X509_free(other);
    EVP_PKEY_free(key);
    EVP_PKEY_free(same_key);
    EXPECT_FALSE(xtl::make_certificate(nullptr, &key, true, nullptr, 512, 0));
    EXPECT_FALSE(xtl::make_certificate(&cert, nullptr, true, nullptr, 512, 0));
}

TEST(TlsContext, InitRules) {
    Credentials& c = credentials();
    Context ctx;
    EXPECT_FALSE(ctx.init(0, c.cert, c.key, true, 0));
    EXPECT_FALSE(ctx.init(3, c.cert, c.key, true, 0));
    EXPECT_FALSE(ctx.is_ready());
    EXPECT_EQ(ctx.new_session(), nullptr);
    EXPECT_EQ(ctx.mode_bits(), 0);
    ASSERT_TRUE(ctx.init(xtl::ssl_role_client, c.cert, c.key, true, SSL_MODE_ENABLE_PARTIAL_WRITE));
    EXPECT_TRUE(ctx.is_ready());
    EXPECT_EQ(ctx.role(), uint32_t(xtl::ssl_role_client));
    EXPECT_TRUE(ctx.mode_bits() & SSL_MODE_ENABLE_PARTIAL_WRITE);
    EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx.native_context()), TLS1_2_VERSION);
    EXPECT_FALSE(ctx.init(xtl::ssl_role_client, c.cert, c.key, true, 0)) << "prepared once";

    // A key that does not belong to the certificate is refused and leaves no context.
    EVP_PKEY* stranger = EVP_RSA_gen(2048);
    Context mismatch;
    EXPECT_FALSE(mismatch.init(xtl::ssl_role_server, c.cert, stranger, false, 0));
    EXPECT_FALSE(mismatch.is_ready());
    EVP_PKEY_free(stranger);
}

struct ProtocolCase {
    const char* name;
    const char* option; // extra openssl option, or nullptr
    const char* version;
};

void PrintTo(const ProtocolCase& c, std::ostream* os) { *os << c.name; }

class TlsAgainstOpenssl : public ::testing::TestWithParam<ProtocolCase> {
protected:
    void SetUp() override {
        if (!OpensslProcess::available())
            GTEST_SKIP() << "no openssl command on PATH: the real TLS peers cannot run";
    }
};

// Connecting side: our socket against openssl s_server, which sends every line back reversed.
TEST_P(TlsAgainstOpenssl, ConnectingSide) {
    Credentials& c = credentials();
    std::vector<std::string> args = {"s_server", "-accept", "127.0.0.1:0", "-cert", c.cert_path,
                                     "-key",     c.key_path, "-rev", "-naccept", "1"};
    if (GetParam().option)
        args.push_back(GetParam().option);
    OpensslProcess server(args);
    ASSERT_TRUE(server.started());
    const int port = server.accept_port();
    ASSERT_GT(port, 0) << server.output();

    Context ctx;
    ASSERT_TRUE(ctx.init(xtl::ssl_role_client, c.cert, c.key, true, 0));
    TlsSocket s;
    ASSERT_TRUE(s.create(xtl::socket_family_ipv4, 0));
    ASSERT_TRUE(s.connect("127.0.0.1", port));
    ASSERT_TRUE(done_within(s, [&] { return s.start_tls(&ctx, true); })) << server.output();
    EXPECT_EQ(s.role(), uint32_t(xtl::ssl_role_client));
    ASSERT_TRUE(write_text(s, "hello\n"));
    EXPECT_EQ(read_within(s, 6), "olleh\n");
    EXPECT_TRUE(server.wait_for(std::string("Protocol version: ") + GetParam().version)) << server.output();
    if (std::string(GetParam().version) == "TLSv1.3") {
        // The key update takes the place of the renegotiation; the session goes on.
        EXPECT_TRUE(done_within(s, [&] { return s.renegotiate(); }));
        ASSERT_TRUE(write_text(s, "again\n"));
        EXPECT_EQ(read_within(s, 6), "niaga\n");
    }
    s.shutdown();
    EXPECT_FALSE(s.is_open());
    EXPECT_FALSE(s.has_session());
}

// Accepting side: openssl s_client connects with its certificate (the context asks for one).
TEST_P(TlsAgainstOpenssl, AcceptingSide) {
    Credentials& c = credentials();
    loopback::Listener listener;
    const int port = listener.port();
    TlsSocket listening;
    ASSERT_TRUE(listening.attach(listener.release(), xtl::socket_family_ipv4, 0, false));
    std::vector<std::string> args = {"s_client", "-connect", "127.0.0.1:" + std::to_string(port),
                                     "-cert",    c.cert_path, "-key", c.key_path, "-quiet"};
    if (GetParam().option)
        args.push_back(GetParam().option);
    OpensslProcess client(args);
    ASSERT_TRUE(client.started());

    std::unique_ptr<TlsSocket> s(
        static_cast<TlsSocket*>(bounded::run(listening, [&] { return listening.accept(); }).value_or(nullptr)));
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(s->is_connected());

    Context ctx;
    ASSERT_TRUE(ctx.init(xtl::ssl_role_server, c.cert, c.key, true, 0));
    ASSERT_TRUE(done_within(*s, [&] { return s->start_tls(&ctx, true); })) << client.output();
    EXPECT_EQ(s->role(), uint32_t(xtl::ssl_role_server));
    ASSERT_TRUE(client.write("ping\n"));
    EXPECT_EQ(read_within(*s, 5), "ping\n");
    ASSERT_TRUE(write_text(*s, "pong\n"));
    EXPECT_TRUE(client.wait_for("pong\n")) << client.output();

    // s_client reads all the time, so it answers a renegotiation or key update at once. Under
    // TLS 1.2 the new handshake is over when renegotiate() returns; were it left to the next
    // read, s_client could finish it inside a read of its own and then wait there for data
    // while the line below sits unread on its input.
    EXPECT_TRUE(done_within(*s, [&] { return s->renegotiate(); }));
    if (std::string(GetParam().version) == "TLSv1.2") {
        EXPECT_EQ(SSL_CTX_sess_accept_good(ctx.native_context()), 2) << "first handshake and renegotiation";
    }
    ASSERT_TRUE(write_text(*s, "after\n"));
    EXPECT_TRUE(client.wait_for("after\n")) << client.output();
    ASSERT_TRUE(client.write("more\n"));
    EXPECT_EQ(read_within(*s, 5), "more\n") << client.output();
}

INSTANTIATE_TEST_SUITE_P(Protocols, TlsAgainstOpenssl,
                         ::testing::Values(ProtocolCase{"Tls13", nullptr, "TLSv1.3"},
                                           ProtocolCase{"Tls12", "-tls1_2", "TLSv1.2"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The accepting side asks for a certificate and refuses a client that has none.
TEST(TlsSocket, AcceptingSideRefusesClientWithoutCertificate) {
    if (!OpensslProcess::available())
        GTEST_SKIP() << "no openssl command on PATH: the real TLS peer cannot run";
    Credentials& c = credentials();
    loopback::Listener listener;
    OpensslProcess client({"s_client", "-connect", "127.0.0.1:" + std::to_string(listener.port()), "-quiet"});
    const int fd = listener.accept();
    ASSERT_NE(fd, -1);
    TlsSocket s;
    ASSERT_TRUE(s.attach(fd, xtl::socket_family_ipv4, 0, true));
    ASSERT_TRUE(s.set_connected(true));
    Context ctx;
    ASSERT_TRUE(ctx.init(xtl::ssl_role_server, c.cert, c.key, true, 0));
    EXPECT_EQ(bounded::run(s, [&] { return s.start_tls(&ctx, true); }), false);
    EXPECT_FALSE(s.is_open());
}

// A peer that answers the handshake with something else: the handshake fails and the socket is
// closed; it must never count as done.
TEST(TlsSocket, HandshakeWithNonTlsPeerFails) {
    Credentials& c = credentials();
    loopback::Listener listener;
    Context ctx;
    ASSERT_TRUE(ctx.init(xtl::ssl_role_client, c.cert, c.key, true, 0));
    TlsSocket s;
    ASSERT_TRUE(s.create(xtl::socket_family_ipv4, 0));
    ASSERT_TRUE(s.connect("127.0.0.1", listener.port()));
    const int fd = listener.accept();
    ASSERT_NE(fd, -1);
    const timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    auto peer = std::async(std::launch::async, [fd] {
        char buf[512];
        ::recv(fd, buf, sizeof(buf), 0);
        const char reply[] = "HTTP/1.0 400 Bad Request\r\n\r\n";
        ::send(fd, reply, sizeof(reply) - 1, MSG_NOSIGNAL);
        ::close(fd);
    });
    EXPECT_EQ(bounded::run(s, [&] { return s.start_tls(&ctx, true); }), false);
    EXPECT_FALSE(s.is_open());
    peer.wait();
}

TEST(TlsSocket, StartTlsRefusals) {
    Credentials& c = credentials();
    Context ctx;
    ASSERT_TRUE(ctx.init(xtl::ssl_role_client, c.cert, c.key, false, 0));
    loopback::Listener listener;
    TlsSocket s;
    EXPECT_FALSE(s.start_tls(&ctx, false)) << "not connected";
    ASSERT_TRUE(s.create(xtl::socket_family_ipv4, 0));
    ASSERT_TRUE(s.connect("127.0.0.1", listener.port()));
    EXPECT_FALSE(s.start_tls(nullptr, false));
    EXPECT_TRUE(s.is_connected()) << "a missing context changes nothing";
    EXPECT_FALSE(s.handshake()) << "no session";
    EXPECT_FALSE(s.renegotiate()) << "no session";
    ASSERT_TRUE(s.start_tls(&ctx, false));
    EXPECT_TRUE(s.has_session());
    EXPECT_FALSE(s.start_tls(&ctx, false)) << "a session is already there";
    EXPECT_FALSE(s.is_open());
    EXPECT_FALSE(s.has_session());
}

// Both ends ours, over one loopback connection.
class TlsPair {
public:
    explicit TlsPair(int max_version = 0, uint64_t client_options = 0) {
        Credentials& c = credentials();
        EXPECT_TRUE(server_ctx.init(xtl::ssl_role_server, c.cert, c.key, true, 0));
        EXPECT_TRUE(client_ctx.init(xtl::ssl_role_client, c.cert, c.key, true, 0));
        if (max_version)
            SSL_CTX_set_max_proto_version(client_ctx.native_context(), max_version);
        if (client_options)
            SSL_CTX_set_options(client_ctx.native_context(), client_options);
        loopback::Listener listener;
        EXPECT_TRUE(client.create(xtl::socket_family_ipv4, 0));
        EXPECT_TRUE(client.connect("127.0.0.1", listener.port()));
        EXPECT_TRUE(server.attach(listener.accept(), xtl::socket_family_ipv4, 0, true));
        EXPECT_TRUE(server.set_connected(true));
        auto accepting = bounded::start(server, [&] { return server.start_tls(&server_ctx, true); });
        EXPECT_TRUE(done_within(client, [&] { return client.start_tls(&client_ctx, true); }));
        EXPECT_EQ(accepting.get(), true);
    }

    Context server_ctx, client_ctx;
    TlsSocket client, server;
};

// The switch in the middle of a plain exchange: the connecting side's last plain bytes and its
// first handshake record arrive back to back, and the accepting side, which reads exactly the
// plain bytes, must find the handshake intact behind them.
TEST(TlsSocket, SwitchRightAfterPlainBytes) {
    Credentials& c = credentials();
    Context server_ctx, client_ctx;
    ASSERT_TRUE(server_ctx.init(xtl::ssl_role_server, c.cert, c.key, true, 0));
    ASSERT_TRUE(client_ctx.init(xtl::ssl_role_client, c.cert, c.key, true, 0));
    loopback::Listener listener;
    TlsSocket client, server;
    ASSERT_TRUE(client.create(xtl::socket_family_ipv4, 0));
    ASSERT_TRUE(client.connect("127.0.0.1", listener.port()));
    ASSERT_TRUE(server.attach(listener.accept(), xtl::socket_family_ipv4, 0, true));
    ASSERT_TRUE(server.set_connected(true));

    auto accepting = bounded::start(server, [&] {
        std::string plain(7, '\0');
        if (!server.read_all(plain.data(), plain.size()) || plain != "answer!")
            return std::string("plain part lost");
        if (!server.start_tls(&server_ctx, true))
            return std::string("handshake failed");
        return read_text(server, 6);
    });
    ASSERT_TRUE(client.write_all("answer!", 7));
    ASSERT_TRUE(done_within(client, [&] { return client.start_tls(&client_ctx, true); }));
    ASSERT_TRUE(write_text(client, "secret"));
    EXPECT_EQ(accepting.get(), std::string("secret"));
}

// One reader and one writer on each end at the same time: the session is shared by two threads.
TEST(TlsSocket, FullDuplexTransfersOnOneSession) {
    TlsPair p;
    std::vector<uint8_t> up(4 << 20), down(3 << 20);
    for (size_t i = 0; i < up.size(); ++i)
        up[i] = uint8_t(i * 7);
    for (size_t i = 0; i < down.size(); ++i)
        down[i] = uint8_t(i * 13 + 1);
    std::vector<uint8_t> got_up(up.size()), got_down(down.size());
    auto w1 = bounded::start(p.client, [&] { return p.client.write_all(up.data(), up.size()); });
    auto w2 = bounded::start(p.server, [&] { return p.server.write_all(down.data(), down.size()); });
    auto r1 = bounded::start(p.server, [&] { return p.server.read_all(got_up.data(), got_up.size()); });
    auto r2 = bounded::start(p.client, [&] { return p.client.read_all(got_down.data(), got_down.size()); });
    for (auto* f : {&w1, &w2, &r1, &r2})
        EXPECT_EQ(f->get(60s), true);
    EXPECT_EQ(got_up, up);
    EXPECT_EQ(got_down, down);
}

// The renegotiation step while the other end is blocked reading, under TLS 1.3 (key update) and
// TLS 1.2 (a real renegotiation, which the accepting side allows).
TEST(TlsSocket, RenegotiationStepWhilePeerReads) {
    for (int max_version : {0, TLS1_2_VERSION}) {
        TlsPair p(max_version);
        auto reader = bounded::start(p.server, [&] { return read_text(p.server, 4); });
        EXPECT_TRUE(done_within(p.client, [&] { return p.client.renegotiate(); })) << max_version;
        ASSERT_TRUE(write_text(p.client, "data"));
        EXPECT_EQ(reader.get(), std::string("data"));
        auto back = bounded::start(p.client, [&] { return read_text(p.client, 4); });
        ASSERT_TRUE(write_text(p.server, "back"));
        EXPECT_EQ(back.get(), std::string("back"));
    }
}

// The accepting side under TLS 1.2 can only ask for a new handshake; renegotiate() waits for the
// peer's answer, so that true means renegotiated (the server context then counts a second
// completed handshake) and a refusal is reported by the call itself. A peer that lets the
// request pass unanswered does not stop the accepting side for good: after its wait the call
// goes on, and the handshake completes once both ends read again.
TEST(TlsSocket, AcceptingSideRenegotiationWaitsForThePeer) {
    struct Case {
        const char* name;
        uint64_t client_options;
        bool peer_reads;
        bool renegotiated; // renegotiate()'s result
        long handshakes;   // completed on the accepting side when renegotiate() returns
    } cases[] = {
        {"answered", 0, true, true, 2},
        {"refused", SSL_OP_NO_RENEGOTIATION, true, false, 1},
        {"not answered", 0, false, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TlsPair p(TLS1_2_VERSION, c.client_options);
        SSL_CTX* server_ctx = p.server_ctx.native_context();
        ASSERT_EQ(SSL_CTX_sess_accept_good(server_ctx), 1);
        std::optional<bounded::Pending<std::string>> reader;
        if (c.peer_reads)
            reader.emplace([&] { p.client.close(); }, [&] { return read_text(p.client, 4); });
        EXPECT_EQ(done_within(p.server, [&] { return p.server.renegotiate(); }), c.renegotiated);
        EXPECT_EQ(SSL_CTX_sess_accept_good(server_ctx), c.handshakes);
        if (!c.renegotiated) {
            // The refusal ends the session; the peer's read fails rather than waiting.
            EXPECT_EQ(reader->get(), std::string("<read failed>"));
            continue;
        }
        ASSERT_TRUE(write_text(p.server, "data"));
        EXPECT_EQ(reader ? reader->get() : std::optional<std::string>(read_within(p.client, 4)), std::string("data"));
        auto back = bounded::start(p.server, [&] { return read_text(p.server, 4); });
        ASSERT_TRUE(write_text(p.client, "back"));
        EXPECT_EQ(back.get(), std::string("back"));
        EXPECT_EQ(SSL_CTX_sess_accept_good(server_ctx), 2);
    }
}

// Both ends renegotiate right after the handshake, each on its own thread, as two channels do
// when both ask for it: the requests cross and both calls succeed.
TEST(TlsSocket, BothEndsRenegotiateAtOnce) {
    for (int max_version : {0, TLS1_2_VERSION}) {
        SCOPED_TRACE(max_version);
        TlsPair p(max_version);
        auto accepting = bounded::start(p.server, [&] { return p.server.renegotiate(); });
        EXPECT_TRUE(done_within(p.client, [&] { return p.client.renegotiate(); }));
        EXPECT_EQ(accepting.get(), true);
        auto reader = bounded::start(p.server, [&] { return read_text(p.server, 4); });
        ASSERT_TRUE(write_text(p.client, "data"));
        EXPECT_EQ(reader.get(), std::string("data"));
        auto back = bounded::start(p.client, [&] { return read_text(p.client, 4); });
        ASSERT_TRUE(write_text(p.server, "back"));
        EXPECT_EQ(back.get(), std::string("back"));
    }
}

TEST(TlsSocket, CloseFromAnotherThreadEndsBlockedRead) {
    TlsPair p;
    auto reader = bounded::start(p.client, [&] { return read_text(p.client, 8); });
    EXPECT_EQ(reader.wait_for(200ms), std::future_status::timeout);
    p.client.close();
    EXPECT_EQ(reader.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(reader.get(), std::string("<read failed>"));
    EXPECT_FALSE(p.client.has_session());
}

// An orderly shutdown ends the peer's blocked read and returns as soon as the peer, like the
// channel, closes its end.
TEST(TlsSocket, ShutdownEndsPeerRead) {
    TlsPair p;
    auto reader = bounded::start(p.server, [&] {
        std::string text = read_text(p.server, 8);
        p.server.close();
        return text;
    });
    EXPECT_EQ(reader.wait_for(100ms), std::future_status::timeout);
    const auto t0 = std::chrono::steady_clock::now();
    p.client.shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_EQ(reader.get(5s), std::string("<read failed>"));
    EXPECT_FALSE(p.client.is_open());
}

// Detach gives the descriptor back in blocking mode, without the session.
TEST(TlsSocket, DetachDropsSession) {
    TlsPair p;
    const int fd = p.client.detach();
    ASSERT_NE(fd, -1);
    EXPECT_FALSE(p.client.has_session());
    EXPECT_FALSE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    ::close(fd);
}

} // namespace
