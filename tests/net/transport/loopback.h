#pragma once

// Loopback helpers for the socket tests: a listener on an ephemeral port of 127.0.0.1 and a
// bounded accept.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace loopback {

class Listener {
public:
    // listen_now false leaves the port bound but refusing connections.
    explicit Listener(bool listen_now = true) {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        if (listen_now)
            ::listen(m_fd, 8);
        socklen_t len = sizeof(addr);
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len);
        m_port = ntohs(addr.sin_port);
    }
    ~Listener() {
        if (m_fd != -1)
            ::close(m_fd);
    }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    int fd() const { return m_fd; }
    uint16_t port() const { return m_port; }
    // Gives the descriptor away (to a socket object that adopts it).
    int release() {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }

    // An accepted descriptor, or -1 when nobody connected within timeout_ms.
    int accept(int timeout_ms = 5000) const {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) != 1)
            return -1;
        return ::accept(m_fd, nullptr, nullptr);
    }

private:
    int m_fd = -1;
    uint16_t m_port = 0;
};

} // namespace loopback
