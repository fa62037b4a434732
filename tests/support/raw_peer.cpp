/*
 * Plays one end of a TCP connection by hand, in clear or over TLS, for tests that need control of
 * the bytes. A Listener or connect_to yields a descriptor, a Conn takes ownership of it, and its
 * reads pass through read_some, which hides whether OpenSSL or the kernel delivers the data. Its
 * small negative codes let the callers tell a time-out from an error or a retry, and the callers
 * turn them into a bool and, in read_exact, a text in m_error. The TLS contexts are made on first
 * use and share one certificate. A Script runs such a peer on a second thread and gathers its
 * failures under a lock.
 */
#include "support/raw_peer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace rawpeer {

namespace {

// One throw-away EC P-256 key and self-signed certificate per process, shared by both roles.
struct Identity {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;

    Identity() {
        key = EVP_EC_gen("P-256");
        cert = X509_new();
        // X.509 versions count from zero, so 2 means version 3.
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        // The validity starts an hour back, which absorbs small clock differences, and ends a day
        // ahead.
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("raw peer"), -1, -1, 0);
        // Issuer equal to subject makes the certificate self-signed. The signature covers the
        // fields above, so signing has to come last.
        X509_set_issuer_name(cert, name);
        X509_sign(cert, key, EVP_sha256());
    }
};

Identity& identity() {
    // A function-local static is built once even when two threads arrive together, as the test and
    // its script may.
    static Identity id;
    return id;
}

int accept_any(int, X509_STORE_CTX*) {
    // Returning 1 overrides OpenSSL's own verdict, so a self-signed certificate does not end the
    // handshake.
    return 1;
}

SSL_CTX* make_context(bool server) {
    SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_use_certificate(ctx, identity().cert);
    SSL_CTX_use_PrivateKey(ctx, identity().key);
    // On the server side this flag is what makes it ask for a client certificate; a client that
    // sends none is still let in.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, accept_any);
    return ctx;
}

std::string ssl_errors() {
    std::string s;
    char buf[256];
    // ERR_get_error removes each entry, so the calling thread's queue is empty afterwards and old
    // errors do not show up in the next report.
    while (unsigned long e = ERR_get_error()) {
        ERR_error_string_n(e, buf, sizeof buf);
        if (!s.empty()) s += "; ";
        s += buf;
    }
    return s;
}

} // namespace

void set_timeouts(int fd, ms timeout) {
    timeval tv{};
    // Splits milliseconds into seconds and microseconds: 1500 ms gives 1 s and 500000 us.
    tv.tv_sec = timeout.count() / 1000;
    tv.tv_usec = (timeout.count() % 1000) * 1000;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

Conn::Conn(int fd) : m_fd(fd) {
    if (m_fd >= 0) {
        // Twice the default wait of 30 s, so with default arguments the poll deadline normally
        // fires first and these only back it up.
        set_timeouts(m_fd, 60000ms);
        int one = 1;
        // Turns off Nagle's delay, so small messages leave at once instead of waiting for
        // acknowledgements.
        setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
}

Conn::~Conn() {
    close();
}

void Conn::close() {
    // May be called repeatedly, as the destructor does after an explicit close: both members are
    // reset once released. The SSL object does not own the descriptor set with SSL_set_fd, so that
    // is closed separately. No TLS close alert is sent.
    if (m_ssl) {
        SSL_free(m_ssl);
        m_ssl = nullptr;
    }
    if (m_fd >= 0) {
        ::shutdown(m_fd, SHUT_RDWR);
        ::close(m_fd);
        m_fd = -1;
    }
}

void Conn::shutdown_write() {
    if (m_fd >= 0) ::shutdown(m_fd, SHUT_WR);
}

bool Conn::write_raw(const uint8_t* p, size_t n) {
    // One call may take only part of the data, so the pointer and the count move on until nothing
    // is left.
    while (n > 0) {
        ssize_t w;
        if (m_ssl) {
            int r = SSL_write(m_ssl, p, int(n));
            if (r <= 0) {
                m_error = "TLS write failed: " + ssl_errors();
                return false;
            }
            w = r;
        } else {
            // Without MSG_NOSIGNAL a peer that has gone away would raise SIGPIPE and end the test
            // process; this way it is an ordinary error.
            w = ::send(m_fd, p, n, MSG_NOSIGNAL);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                m_error = std::string("send failed: ") + std::strerror(errno);
                return false;
            }
        }
        p += w;
        n -= size_t(w);
    }
    return true;
}

bool Conn::send_bytes(const wire::Bytes& bytes) {
    if (m_fd < 0) {
        m_error = "send on a closed connection";
        return false;
    }
    // Empty input succeeds without a write.
    return bytes.empty() || write_raw(bytes.data(), bytes.size());
}

// -1 error, 0 end of stream, -2 time-out, else the count read.
int Conn::read_some(uint8_t* out, size_t n, ms timeout) {
    if (m_fd < 0) return -1;
    // Bytes OpenSSL has already decrypted are invisible to poll. If they were not checked first, a
    // poll could run into its time-out with data at hand.
    if (!(m_ssl && SSL_pending(m_ssl) > 0)) {
        pollfd p{m_fd, POLLIN, 0};
        int r;
        do {
            r = ::poll(&p, 1, int(timeout.count()));
        } while (r < 0 && errno == EINTR);
        if (r == 0) return -2;
        if (r < 0) return -1;
    }
    if (m_ssl) {
        int r = SSL_read(m_ssl, out, int(n));
        if (r > 0) return r;
        int e = SSL_get_error(m_ssl, r);
        if (e == SSL_ERROR_ZERO_RETURN) return 0;
        if (e == SSL_ERROR_WANT_READ)
            return -3; // a record not yet whole, or a post-handshake message: try again
        // A stream cut without a close alert, with nothing in the error queue, counts as end of
        // stream just like a clean close.
        return e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 ? 0 : -1;
    }
    ssize_t r;
    do {
        r = ::recv(m_fd, out, n, 0);
    } while (r < 0 && errno == EINTR);
    // A reset is reported as end of stream too, so expect_closed accepts either way of closing.
    if (r < 0) return errno == ECONNRESET ? 0 : -1;
    return int(r);
}

bool Conn::read_exact(uint8_t* out, size_t n, ms timeout) {
    // The deadline is fixed once, so a peer that trickles single bytes cannot stretch the wait:
    // each pass polls only for the time left.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    size_t got = 0;
    while (got < n) {
        auto left = std::chrono::duration_cast<ms>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            m_error = "timed out after " + std::to_string(got) + " of " + std::to_string(n) + " bytes";
            return false;
        }
        int r = read_some(out + got, n - got, left);
        if (r == -3) continue;
        if (r == -2) {
            m_error = "timed out after " + std::to_string(got) + " of " + std::to_string(n) + " bytes";
            return false;
        }
        if (r <= 0) {
            m_error = r == 0 ? "end of stream" : "read error";
            return false;
        }
        // Recorded per chunk, so received() also holds the start of a read that later fails. For
        // TLS these are the decrypted bytes.
        m_received.insert(m_received.end(), out + got, out + got + r);
        got += size_t(r);
    }
    return true;
}

std::optional<wire::Message> Conn::receive(ms timeout) {
    // The header and all parts share this one deadline. Only the bytes of this message are
    // consumed, so whatever follows, such as the first TLS record, stays in the kernel for the
    // next reader.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    auto left = [&] {
        auto l = std::chrono::duration_cast<ms>(deadline - std::chrono::steady_clock::now());
        return l.count() > 0 ? l : ms(1);
    };
    uint8_t h[8];
    if (!read_exact(h, 4, left())) return std::nullopt;
    wire::Message m;
    m.type = wire::get16(h);
    size_t count = wire::get16(h + 2);
    for (size_t i = 0; i < count; ++i) {
        if (!read_exact(h, 8, left())) return std::nullopt;
        wire::Part p;
        p.kind = wire::get16(h);
        p.reserved = wire::get16(h + 2);
        size_t size = wire::get32(h + 4);
        // Checked before the resize, so a wild size field does not cause a huge allocation. The
        // limit is 64 MiB, 67108864 bytes, and that exact size still passes.
        if (size > (64u << 20)) {
            m_error = "part too large for a test: " + std::to_string(size);
            return std::nullopt;
        }
        p.data.resize(size);
        if (size && !read_exact(p.data.data(), size, left())) return std::nullopt;
        m.parts.push_back(std::move(p));
    }
    return m;
}

bool Conn::expect_closed(ms timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    uint8_t buf[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<ms>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        int r = read_some(buf, sizeof buf, left);
        if (r == -3) continue;
        if (r == -2) return false;
        // A read error and a Conn already closed on this side also land here and count as closed.
        if (r <= 0) return true;
        m_received.insert(m_received.end(), buf, buf + r);
    }
}

bool Conn::quiet_for(ms time) {
    if (m_fd < 0) return true;
    if (m_ssl && SSL_pending(m_ssl) > 0) return false;
    pollfd p{m_fd, POLLIN, 0};
    // Nothing is consumed. End of stream also makes the descriptor readable, so a peer that closes
    // is not quiet, and neither is one that sends a TLS record without application data.
    return ::poll(&p, 1, int(time.count())) == 0;
}

bool Conn::tls_accept() {
    static SSL_CTX* ctx = make_context(true);
    m_ssl = SSL_new(ctx);
    SSL_set_fd(m_ssl, m_fd);
    // Blocks until the handshake ends, so the other side must run its own half at the same time,
    // usually on another thread. On failure m_ssl goes back to null, and tls() reports false.
    if (SSL_accept(m_ssl) != 1) {
        m_error = "TLS accept failed: " + ssl_errors();
        SSL_free(m_ssl);
        m_ssl = nullptr;
        return false;
    }
    return true;
}

bool Conn::tls_connect() {
    static SSL_CTX* ctx = make_context(false);
    m_ssl = SSL_new(ctx);
    SSL_set_fd(m_ssl, m_fd);
    if (SSL_connect(m_ssl) != 1) {
        m_error = "TLS connect failed: " + ssl_errors();
        SSL_free(m_ssl);
        m_ssl = nullptr;
        return false;
    }
    return true;
}

Listener::Listener() {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port, which getsockname then reads back; parallel tests
    // so do not collide. If bind or listen fails, m_port stays 0.
    a.sin_port = 0;
    if (::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(m_fd, 16) == 0) {
        socklen_t len = sizeof a;
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
    }
}

Listener::~Listener() {
    if (m_fd >= 0) ::close(m_fd);
}

int Listener::accept_fd(ms timeout) {
    pollfd p{m_fd, POLLIN, 0};
    // Covers the time-out as well as a failed poll.
    if (::poll(&p, 1, int(timeout.count())) != 1) return -1;
    return ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
}

std::unique_ptr<Conn> Listener::accept(ms timeout) {
    int fd = accept_fd(timeout);
    if (fd < 0) return nullptr;
    return std::make_unique<Conn>(fd);
}

std::unique_ptr<Conn> connect_to(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<Conn>(fd);
}

TcpPair tcp_pair() {
    Listener l;
    TcpPair p;
    p.client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(l.port());
    // The kernel completes this connect from the listen backlog, so one thread can connect first
    // and accept afterwards. The caller owns both descriptors; either may be -1 on failure.
    if (::connect(p.client, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(p.client);
        p.client = -1;
        return p;
    }
    p.server = l.accept_fd();
    return p;
}

uint16_t closed_port() {
    Listener l;
    // The port is read before the listener's destructor closes the socket.
    return l.port();
}

void Script::start(std::function<void(Script&)> body) {
    // A script still running must be joined before another start, since assigning over a joinable
    // std::thread ends the process. The thread uses this object, and the join in the destructor
    // keeps it alive long enough.
    m_thread = std::thread([this, body = std::move(body)] { body(*this); });
}

void Script::join() {
    if (m_thread.joinable()) m_thread.join();
}

void Script::fail(const std::string& what) {
    std::lock_guard<std::mutex> g(m_lock);
    m_failures.push_back(what);
}

bool Script::check(bool ok, const std::string& what) {
    if (!ok) fail(what);
    // Hands back this check's own result, whatever failed earlier, so a script can stop at the
    // step that went wrong.
    return ok;
}

std::vector<std::string> Script::failures() {
    std::lock_guard<std::mutex> g(m_lock);
    // Copied under the lock, so the caller can walk the list while the script still adds to it.
    return m_failures;
}

} // namespace rawpeer
