#pragma once

// A connection in memory for the native-protocol targets, used on the fuzzing thread alone: the
// negotiation reads the bytes the target fed it, then an end of stream; what it sends is counted
// and dropped. A connect succeeds without the network. Once a TLS session is bound, the session
// reads and writes the same stream (so the bytes after an accepted offer of encryption reach the
// handshake), and it sees the end of stream as the peer's close.
//
// The socket holds a real descriptor (/dev/null for an accept, an unconnected TCP socket after a
// connect) so that it counts as open; the socket options set on it fail or do nothing.
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "net/transport/xtl_ssl.h"

class MemoryTlsSocket : public xtl::ssl_socket_impl<int> {
public:
    ~MemoryTlsSocket() override { close(); }

    // The bytes the next connection reads, in place of any unread ones. The data must stay valid
    // until the connection has ended.
    void Feed(const uint8_t* data, size_t n) {
        m_in = data;
        m_size = n;
        m_at = 0;
    }
    size_t sent = 0;

    long recv(void* buffer, size_t length) override {
        if (has_session()) return ssl_socket_impl::recv(buffer, length);
        return take(buffer, length);
    }
    long send(const void* buffer, size_t length) override {
        if (has_session()) return ssl_socket_impl::send(buffer, length);
        sent += length;
        return long(length);
    }
    long sendv(const iovec* pieces, int count) override {
        if (has_session()) return ssl_socket_impl::sendv(pieces, count);
        size_t n = 0;
        for (int i = 0; i < count; ++i)
            n += pieces[i].iov_len;
        sent += n;
        return long(n);
    }
    // No other thread uses the connection: the pause the base's close makes for one to leave is
    // not needed. The base then finds no descriptor and only drops the session.
    void close() override {
        const int fd = m_fd.exchange(-1);
        m_connected.store(false);
        if (fd != -1) ::close(fd);
        ssl_socket_impl::close();
    }

protected:
    int connect_descriptor(const sockaddr*, socklen_t) override { return 0; }
    bool bind_session(SSL* session, int) override {
        BIO* bio = BIO_new(method());
        if (!bio) return false;
        BIO_set_data(bio, this);
        BIO_set_init(bio, 1);
        SSL_set_bio(session, bio, bio);
        return true;
    }

private:
    long take(void* buffer, size_t length) {
        const size_t n = std::min(length, m_size - m_at);
        if (n) std::memcpy(buffer, m_in + m_at, n);
        m_at += n;
        return long(n);
    }

    // The session's reads and writes, without retry flags: the end of the input is the end of
    // the stream, never a wait.
    static BIO_METHOD* method() {
        static BIO_METHOD* m = [] {
            BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "fuzz memory");
            BIO_meth_set_read(made, [](BIO* b, char* out, int n) -> int {
                auto* self = static_cast<MemoryTlsSocket*>(BIO_get_data(b));
                return n > 0 ? int(self->take(out, size_t(n))) : 0;
            });
            BIO_meth_set_write(made, [](BIO* b, const char*, int n) -> int {
                static_cast<MemoryTlsSocket*>(BIO_get_data(b))->sent += size_t(std::max(n, 0));
                return n;
            });
            BIO_meth_set_ctrl(
                made, [](BIO*, int cmd, long, void*) -> long { return cmd == BIO_CTRL_FLUSH ? 1 : 0; });
            return made;
        }();
        return m;
    }

    const uint8_t* m_in = nullptr;
    size_t m_size = 0;
    size_t m_at = 0;
};
