#pragma once

#include <openssl/types.h>

#include <cstdint>

#include "net/transport/xtl_socket.h"

namespace xtl {

// Context roles. (The socket's own role is the context's: 1 is the accepting side.)
enum : uint32_t { ssl_role_none = 0, ssl_role_server = 1, ssl_role_client = 2 };

template <typename T = int>
class ssl_context_base {
public:
    virtual SSL_CTX* native_context() = 0; // slot 0
    virtual uint32_t role() = 0;           // slot 1
    virtual long mode_bits() = 0;          // slot 2
    virtual SSL* new_session() = 0;        // slot 3
    virtual void free_session(SSL* session) = 0; // slot 4
    virtual ~ssl_context_base() = default;
};

// A TLS context (version 1.2 or later) for one role. A peer's certificate is accepted without
// verification: every end makes a throw-away certificate, so the link is encrypted but does not
// authenticate the peer (see verify_certificate).
template <typename T = int>
class ssl3_context_impl : public ssl_context_base<T> {
public:
    ssl3_context_impl() = default;
    ~ssl3_context_impl() override;
    ssl3_context_impl(const ssl3_context_impl&) = delete;
    ssl3_context_impl& operator=(const ssl3_context_impl&) = delete;

    // role: ssl_role_server or ssl_role_client. certificate and key may be NULL; the context
    // takes its own references. verify_peer asks the peer for a certificate (the accepting side
    // then refuses a client without one). False when a context exists, the role is invalid, or
    // OpenSSL refuses; a failed init leaves no context.
    bool init(uint32_t role, X509* certificate, EVP_PKEY* key, bool verify_peer, long mode_bits);
    bool is_ready() const { return m_ctx != nullptr; }

    SSL_CTX* native_context() override { return m_ctx; }
    uint32_t role() override { return m_role; }
    long mode_bits() override;
    SSL* new_session() override;
    void free_session(SSL* session) override;

    // The context's certificate check: the policy of accepting any peer certificate, in one place.
    static int verify_certificate(X509_STORE_CTX* store, void* arg);

private:
    uint32_t m_role = ssl_role_none;
    SSL_CTX* m_ctx = nullptr;
};

// A TCP socket that runs its connection through a TLS session once start_tls has bound one.
//
// One OpenSSL session is never used by two threads at once: every call into the session is made
// under one lock, the descriptor is non-blocking while a session is bound, and the waits for the
// descriptor's readiness happen outside that lock, so a blocked reader does not stop the writer.
template <typename T = int>
class ssl_socket_impl : public socket_impl<T> {
public:
    ssl_socket_impl() = default;
    ~ssl_socket_impl() override;

    int detach() override;
    void shutdown() override;
    void close() override;
    socket_impl<T>* accept() override;
    long send(const void* buffer, size_t length) override;
    // Encrypted, the first piece alone: records are written one buffer at a time.
    long sendv(const iovec* pieces, int count) override;
    long recv(void* buffer, size_t length) override;

    // Binds a new session of the context to the connected descriptor and, when asked, runs the
    // handshake. Any failure closes the socket and gives false.
    bool start_tls(ssl_context_base<T>* context, bool handshake);
    // The accepting (role 1) or connecting handshake; true only when OpenSSL reports it complete.
    bool handshake();
    // Refreshes the running session's keys: a key update (peer update requested) under TLS 1.3,
    // a renegotiation under TLS 1.2. Under TLS 1.2 the call returns once the new handshake is
    // complete; on the accepting side, which can only ask the peer for it, it also returns true
    // when application data from the peer is waiting ahead of the answer or when the peer has
    // not answered within a few seconds (the peer may ignore the request). False when the peer
    // refuses or the session fails.
    bool renegotiate();

    uint32_t role() const { return m_role; }
    bool has_session();

protected:
    void dropped() override;
    // Gives the new session its transport: the descriptor. Virtual for a connection that is not
    // the system's (a fuzz harness's stream in memory).
    virtual bool bind_session(SSL* session, int fd);

private:
    // One call into the session under the session lock; waits outside the lock for what it wants.
    template <typename Call>
    long session_call(Call call, bool* peer_closed);
    // Waits up to slice_ms for the descriptor to become readable (or writable); false once the
    // socket is closed.
    bool wait_ready(bool for_write, int slice_ms);
    void drop_session();

    uint32_t m_role = ssl_role_none;
    SSL* m_session = nullptr;
    mutex_impl<int> m_session_lock;
};

// Two name sets, the subject's then the issuer's; each text ends with a NUL at its last byte.
struct certificate_name_set {
    char commonName[64];
    char organizationName[64];
    char countryName[3];
    char stateOrProvinceName[128];
    char localityName[128];
    char emailAddress[128];
};
struct certificate_names {
    certificate_name_set subject;
    certificate_name_set issuer;
};

// Makes a self-signed X.509 version 3 certificate (SHA-256 when sign is set) for the process's
// key. The key is made once per process, on the first call: RSA of max(bits, 2048) bits, which
// later calls share whatever bits they ask for. The certificate is valid
// from an hour ago for max(days, 1) days. On success the caller owns one reference to each and
// frees them with X509_free and EVP_PKEY_free.
bool make_certificate(X509** out_certificate, EVP_PKEY** out_key, bool sign, certificate_names* names, int bits,
                      int days);

extern template class ssl3_context_impl<int>;
extern template class ssl_socket_impl<int>;

} // namespace xtl
