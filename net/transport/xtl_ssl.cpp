#include "net/transport/xtl_ssl.h"

#include "framework/qel_core.h"
#include "framework/qel_obj.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <mutex>

namespace xtl {

namespace {

constexpr int kShutdownAttempts = 300;
constexpr int kShutdownStepMs = 50;
// A reader re-checks its session this often even without a wake-up, in case the data it waits
// for was taken into the session's buffer by another call.
constexpr int kReadySliceMs = 100;
// How long the accepting side's renegotiation under TLS 1.2 waits for the peer's new handshake.
// A peer may ignore the request; past this the request stays open and the call goes on.
constexpr int kPeerHandshakeWaitMs = 5000;

void set_nonblocking(int fd, bool on) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags == -1)
        return;
    fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK));
}

} // namespace

// ---- context

template <typename T>
ssl3_context_impl<T>::~ssl3_context_impl() {
    SSL_CTX_free(m_ctx);
}

template <typename T>
bool ssl3_context_impl<T>::init(uint32_t role, X509* certificate, EVP_PKEY* key, bool verify_peer,
                                long mode_bits) {
    if (m_ctx != nullptr || (role != ssl_role_server && role != ssl_role_client))
        return false;
    m_role = role;
    SSL_CTX* ctx = SSL_CTX_new(role == ssl_role_server ? TLS_server_method() : TLS_client_method());
    if (ctx == nullptr)
        return false;
    auto fail = [&] {
        SSL_CTX_free(ctx);
        return false;
    };
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1)
        return fail();
    if (role == ssl_role_server) {
        // Under TLS 1.2 the connecting side renegotiates as its last negotiation step.
        SSL_CTX_set_options(ctx, SSL_OP_ALLOW_CLIENT_RENEGOTIATION);
        // A client that offers its session again (in a renegotiation) needs the context's id
        // whenever peer certificates are asked for.
        static const unsigned char session_context[] = "qel";
        SSL_CTX_set_session_id_context(ctx, session_context, sizeof(session_context) - 1);
    }
    if (certificate != nullptr && SSL_CTX_use_certificate(ctx, certificate) < 1)
        return fail();
    if (key != nullptr && (SSL_CTX_use_PrivateKey(ctx, key) < 1 || SSL_CTX_check_private_key(ctx) == 0))
        return fail();
    SSL_CTX_ctrl(ctx, SSL_CTRL_MODE, mode_bits, nullptr);
    if (verify_peer)
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT | SSL_VERIFY_CLIENT_ONCE, nullptr);
    else
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, &ssl3_context_impl<T>::verify_certificate, this);
    m_ctx = ctx;
    return true;
}

template <typename T>
int ssl3_context_impl<T>::verify_certificate(X509_STORE_CTX* store, void* arg) {
    // Each end makes a fresh self-signed certificate for its connection, so there is nothing to
    // verify it against or to pin: the certificate is accepted as it is. The connection is
    // encrypted but the peer is not authenticated; what may be sent over it is decided above.
    QELCoreLogFn()(QEL_LOG_LEVEL_DEFAULT, QEL_LOG_WARNING, 0, "%s",
                   "TLS peer certificate accepted without verification: the link is encrypted, the peer "
                   "is not authenticated");
    return 1;
}

template <typename T>
long ssl3_context_impl<T>::mode_bits() {
    return m_ctx ? SSL_CTX_ctrl(m_ctx, SSL_CTRL_MODE, 0, nullptr) : 0;
}

template <typename T>
SSL* ssl3_context_impl<T>::new_session() {
    return m_ctx ? SSL_new(m_ctx) : nullptr;
}

template <typename T>
void ssl3_context_impl<T>::free_session(SSL* session) {
    if (session)
        SSL_free(session);
}

template class ssl3_context_impl<int>;

// ---- socket

template <typename T>
ssl_socket_impl<T>::~ssl_socket_impl() {
    ssl_socket_impl<T>::close();
}

template <typename T>
bool ssl_socket_impl<T>::has_session() {
    QELLockGuard guard(&m_session_lock);
    return m_session != nullptr;
}

template <typename T>
void ssl_socket_impl<T>::drop_session() {
    QELLockGuard guard(&m_session_lock);
    if (m_session) {
        // The session holds its own reference to its context, which may already be gone.
        SSL_free(m_session);
        m_session = nullptr;
    }
    m_role = ssl_role_none;
}

template <typename T>
void ssl_socket_impl<T>::dropped() {
    drop_session();
}

template <typename T>
int ssl_socket_impl<T>::detach() {
    bool had_session;
    {
        QELLockGuard send_guard(&this->m_send_lock);
        QELLockGuard recv_guard(&this->m_recv_lock);
        had_session = has_session();
        drop_session();
    }
    const int fd = socket_impl<T>::detach();
    if (had_session && fd != -1)
        set_nonblocking(fd, false);
    return fd;
}

template <typename T>
void ssl_socket_impl<T>::shutdown() {
    {
        QELLockGuard send_guard(&this->m_send_lock);
        for (int attempt = 0; attempt < kShutdownAttempts && this->is_connected(); ++attempt) {
            int result, error;
            {
                QELLockGuard guard(&m_session_lock);
                if (!m_session)
                    break;
                ERR_clear_error();
                result = SSL_shutdown(m_session);
                error = SSL_get_error(m_session, result);
            }
            if (result == 1)
                break;
            // 0: our close notification is out, the peer's has not come yet.
            if (result == 0 || error == SSL_ERROR_WANT_READ) {
                wait_ready(false, kShutdownStepMs);
            } else if (error == SSL_ERROR_WANT_WRITE) {
                wait_ready(true, kShutdownStepMs);
            } else {
                break;
            }
        }
    }
    socket_impl<T>::shutdown();
}

template <typename T>
void ssl_socket_impl<T>::close() {
    socket_impl<T>::close();
    // Also without a descriptor, a session never outlives close().
    drop_session();
}

template <typename T>
socket_impl<T>* ssl_socket_impl<T>::accept() {
    socket_impl<T>* plain = socket_impl<T>::accept();
    if (plain == nullptr)
        return nullptr;
    auto* secure = new ssl_socket_impl<T>();
    secure->take_over(*plain);
    delete plain;
    return secure;
}

template <typename T>
bool ssl_socket_impl<T>::wait_ready(bool for_write, int slice_ms) {
    const int fd = this->m_fd.load(std::memory_order_acquire);
    if (fd == -1)
        return false;
    pollfd p{fd, short(for_write ? POLLOUT : POLLIN), 0};
    ::poll(&p, 1, slice_ms);
    return this->is_open();
}

template <typename T>
template <typename Call>
long ssl_socket_impl<T>::session_call(Call call, bool* peer_closed) {
    for (;;) {
        int result, error;
        {
            QELLockGuard guard(&m_session_lock);
            if (!m_session) {
                errno = ENOTCONN;
                return -1;
            }
            ERR_clear_error();
            errno = 0;
            result = call(m_session);
            if (result > 0)
                return result;
            error = SSL_get_error(m_session, result);
        }
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            if (!wait_ready(error == SSL_ERROR_WANT_WRITE, kReadySliceMs)) {
                errno = EBADF;
                return -1;
            }
            continue;
        }
        if (peer_closed && (error == SSL_ERROR_ZERO_RETURN || (error == SSL_ERROR_SYSCALL && errno == 0))) {
            *peer_closed = true;
            return 0;
        }
        // The callers retry EAGAIN and EINTR; a failed session must end their loop.
        if (errno == 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            errno = EIO;
        return -1;
    }
}

template <typename T>
long ssl_socket_impl<T>::send(const void* buffer, size_t length) {
    if (!has_session())
        return socket_impl<T>::send(buffer, length);
    const int n = int(std::min<size_t>(length, INT_MAX));
    return session_call([&](SSL* s) { return SSL_write(s, buffer, n); }, nullptr);
}

template <typename T> long ssl_socket_impl<T>::sendv(const iovec* pieces, int count) {
    if (!has_session()) return socket_impl<T>::sendv(pieces, count);
    return send(pieces[0].iov_base, pieces[0].iov_len);
}

template <typename T>
long ssl_socket_impl<T>::recv(void* buffer, size_t length) {
    if (!has_session())
        return socket_impl<T>::recv(buffer, length);
    const int n = int(std::min<size_t>(length, INT_MAX));
    bool closed = false;
    return session_call([&](SSL* s) { return SSL_read(s, buffer, n); }, &closed);
}

template <typename T>
bool ssl_socket_impl<T>::start_tls(ssl_context_base<T>* context, bool run_handshake) {
    if (context == nullptr)
        return false;
    bool bound = false;
    {
        QELLockGuard send_guard(&this->m_send_lock);
        QELLockGuard recv_guard(&this->m_recv_lock);
        const int fd = this->m_fd.load(std::memory_order_acquire);
        if (this->is_connected() && !has_session()) {
            SSL* session = context->new_session();
            if (session != nullptr && bind_session(session, fd)) {
                set_nonblocking(fd, true);
                QELLockGuard guard(&m_session_lock);
                m_session = session;
                m_role = context->role();
                bound = true;
            } else if (session != nullptr) {
                context->free_session(session);
            }
        }
        if (bound && run_handshake)
            bound = handshake();
        if (!bound)
            close();
    }
    return bound;
}

template <typename T> bool ssl_socket_impl<T>::bind_session(SSL* session, int fd) {
    return SSL_set_fd(session, fd) == 1;
}

template <typename T>
bool ssl_socket_impl<T>::handshake() {
    QELLockGuard send_guard(&this->m_send_lock);
    QELLockGuard recv_guard(&this->m_recv_lock);
    const bool accepting = m_role == ssl_role_server;
    return session_call([&](SSL* s) { return accepting ? SSL_accept(s) : SSL_connect(s); }, nullptr) == 1;
}

template <typename T>
bool ssl_socket_impl<T>::renegotiate() {
    QELLockGuard send_guard(&this->m_send_lock);
    QELLockGuard recv_guard(&this->m_recv_lock);
    bool tls13;
    {
        QELLockGuard guard(&m_session_lock);
        if (!m_session)
            return false;
        tls13 = SSL_version(m_session) >= TLS1_3_VERSION;
        // TLS 1.3 has no renegotiation; updating both directions' keys takes its place.
        const int started = tls13 ? SSL_key_update(m_session, SSL_KEY_UPDATE_REQUESTED) : SSL_renegotiate(m_session);
        if (started != 1)
            return false;
    }
    // Sends the update (or runs the new handshake) now rather than with the next record.
    if (session_call([](SSL* s) { return SSL_do_handshake(s); }, nullptr) != 1)
        return false;
    if (tls13 || m_role != ssl_role_server)
        return true;
    // The accepting side's handshake call only sends the hello request; the new handshake is the
    // peer's answer, which OpenSSL runs inside a read. Run it here, so that true means the
    // session was renegotiated and a refusal fails here, not in some later read. Peeking keeps
    // any application data that the peer sent ahead of its answer for the reader; with such data
    // waiting, or when the peer does not answer in time, the request stays open and completes in
    // the reads that follow.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPeerHandshakeWaitMs);
    return session_call(
               [&](SSL* s) {
                   if (!SSL_renegotiate_pending(s))
                       return 1;
                   unsigned char byte;
                   const int result = SSL_peek(s, &byte, 1);
                   if (result > 0 || !SSL_renegotiate_pending(s))
                       return 1;
                   const int error = SSL_get_error(s, result);
                   const bool waiting = error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
                   return waiting && std::chrono::steady_clock::now() >= deadline ? 1 : result;
               },
               nullptr) == 1;
}

template class ssl_socket_impl<int>;

// ---- certificate

namespace {

EVP_PKEY* process_key(int bits) {
    // Freed when the module that made it is unloaded.
    static struct Holder {
        EVP_PKEY* key = nullptr;
        ~Holder() { EVP_PKEY_free(key); }
    } holder;
    static std::once_flag once;
    std::call_once(once, [bits] { holder.key = EVP_RSA_gen(unsigned(std::max(bits, 2048))); });
    return holder.key;
}

bool add_names(X509_NAME* name, certificate_name_set& set) {
    set.commonName[sizeof(set.commonName) - 1] = '\0';
    set.organizationName[sizeof(set.organizationName) - 1] = '\0';
    set.countryName[sizeof(set.countryName) - 1] = '\0';
    set.stateOrProvinceName[sizeof(set.stateOrProvinceName) - 1] = '\0';
    set.localityName[sizeof(set.localityName) - 1] = '\0';
    set.emailAddress[sizeof(set.emailAddress) - 1] = '\0';
    const std::pair<const char*, const char*> entries[] = {
        {"countryName", set.countryName},   {"stateOrProvinceName", set.stateOrProvinceName},
        {"localityName", set.localityName}, {"organizationName", set.organizationName},
        {"commonName", set.commonName},     {"emailAddress", set.emailAddress},
    };
    for (const auto& [field, text] : entries) {
        if (text[0] == '\0')
            continue;
        if (X509_NAME_add_entry_by_txt(name, field, MBSTRING_ASC, reinterpret_cast<const unsigned char*>(text), -1,
                                       -1, 0) != 1)
            return false;
    }
    return true;
}

} // namespace

bool make_certificate(X509** out_certificate, EVP_PKEY** out_key, bool sign, certificate_names* names, int bits,
                      int days) {
    if (out_certificate == nullptr || out_key == nullptr)
        return false;
    EVP_PKEY* key = process_key(bits);
    if (key == nullptr)
        return false;
    X509* cert = X509_new();
    if (cert == nullptr)
        return false;
    auto fail = [&] {
        X509_free(cert);
        return false;
    };
    if (X509_set_version(cert, 2) != 1 || ASN1_INTEGER_set(X509_get_serialNumber(cert), 0) != 1)
        return fail();
    // Valid from a little in the past, so that a peer whose clock is slightly behind accepts it.
    if (!X509_gmtime_adj(X509_getm_notBefore(cert), -3600) ||
        !X509_gmtime_adj(X509_getm_notAfter(cert), long(std::max(days, 1)) * 86400))
        return fail();
    if (X509_set_pubkey(cert, key) != 1)
        return fail();
    if (names != nullptr && (!add_names(X509_get_subject_name(cert), names->subject) ||
                             !add_names(X509_get_issuer_name(cert), names->issuer)))
        return fail();
    if (sign && X509_sign(cert, key, EVP_sha256()) == 0)
        return fail();
    if (EVP_PKEY_up_ref(key) != 1)
        return fail();
    *out_certificate = cert;
    *out_key = key;
    return true;
}

} // namespace xtl
