#pragma once

// A relay on loopback between a client and a server that can slow the server-to-client direction
// to a rate: one connection behind a slow link. The client connects to Port(); the relay connects
// to the server's port. Every wait is bounded, and the relay's thread ends with the object.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

namespace session_test {

class SlowLink {
public:
    SlowLink() = default;
    SlowLink(const SlowLink&) = delete;
    SlowLink& operator=(const SlowLink&) = delete;
    ~SlowLink() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        for (const int fd : {m_listener, m_client, m_server})
            if (fd >= 0) ::close(fd);
    }

    // Listens on a free loopback port and relays the one connection it accepts to the server's.
    bool Start(uint16_t serverPort, std::string* error) {
        m_serverPort = serverPort;
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = Loopback(0);
        socklen_t length = sizeof(address);
        if (m_listener < 0 ||
            ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::listen(m_listener, 1) != 0 ||
            ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            *error = std::string("no relay listener: ") + std::strerror(errno);
            return false;
        }
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { Run(); });
        return true;
    }
    uint16_t Port() const { return m_port; }

    // Bytes per second from the server to the client from now on; 0 for no limit.
    void SetRate(uint32_t bytesPerSecond) { m_rate = bytesPerSecond; }
    // The bytes relayed from the server to the client so far.
    uint64_t ToClient() const { return m_toClient.load(); }

private:
    static sockaddr_in Loopback(uint16_t port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        return address;
    }
    bool WriteAll(int fd, const uint8_t* data, size_t size) {
        while (size > 0 && !m_stop) {
            const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            data += n;
            size -= size_t(n);
        }
        return size == 0;
    }
    // Moves what one side has (at most limit bytes) to the other; false when the side has ended.
    bool Move(int from, int to, size_t limit, bool toClient) {
        uint8_t buffer[64 << 10];
        const ssize_t n = ::recv(from, buffer, std::min(limit, sizeof(buffer)), MSG_DONTWAIT);
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        if (n == 0 || !WriteAll(to, buffer, size_t(n))) return false;
        if (toClient) m_toClient += uint64_t(n);
        return true;
    }
    void Run() {
        pollfd ready{m_listener, POLLIN, 0};
        if (::poll(&ready, 1, 30000) != 1) return;
        m_client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        m_server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = Loopback(m_serverPort);
        if (m_client < 0 || m_server < 0 ||
            ::connect(m_server, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
            return;
        const int on = 1;
        ::setsockopt(m_client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        ::setsockopt(m_server, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        using clock = std::chrono::steady_clock;
        double allowance = 0;
        clock::time_point last = clock::now();
        while (!m_stop) {
            const uint32_t rate = m_rate.load();
            const clock::time_point now = clock::now();
            // At most a tenth of a second's bytes are saved up while the server is quiet.
            allowance = std::min(allowance + rate * std::chrono::duration<double>(now - last).count(),
                                 std::max(rate / 10.0, 1.0));
            last = now;
            const bool mayRead = rate == 0 || allowance >= 1;
            pollfd fds[2] = {{m_client, POLLIN, 0}, {m_server, short(mayRead ? POLLIN : 0), 0}};
            if (::poll(fds, 2, 5) < 0 && errno != EINTR) break;
            if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) && !Move(m_client, m_server, SIZE_MAX, false))
                break;
            if (mayRead && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
                const size_t limit = rate == 0 ? SIZE_MAX : size_t(allowance);
                const uint64_t before = m_toClient.load();
                if (!Move(m_server, m_client, limit, true)) break;
                if (rate != 0) allowance -= double(m_toClient.load() - before);
            }
        }
        // Either side's end ends the other's.
        ::shutdown(m_client, SHUT_RDWR);
        ::shutdown(m_server, SHUT_RDWR);
    }

    std::atomic<bool> m_stop{false};
    std::atomic<uint32_t> m_rate{0};
    std::atomic<uint64_t> m_toClient{0};
    uint16_t m_serverPort = 0;
    uint16_t m_port = 0;
    int m_listener = -1;
    int m_client = -1;
    int m_server = -1;
    std::thread m_thread;
};

} // namespace session_test
