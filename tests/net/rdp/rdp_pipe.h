#pragma once

// A connected local socket pair for the RDP tests: the server side is an xtl socket that the
// code under test reads and writes, the client side a plain descriptor that the test drives.
// Reads on the client side are bounded, so a server that stops answering fails a test instead
// of hanging it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "net/transport/xtl_socket.h"

namespace rdptest {

class Pipe {
public:
    Pipe() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
            server.attach(fds[0], xtl::socket_family_local, 0, false);
            server.set_connected(true);
            m_client = fds[1];
        }
    }
    // A loopback TCP connection instead: the accepted end is left to the code under test as a
    // bare descriptor (serverFd), the server socket stays empty.
    struct Tcp {};
    explicit Pipe(Tcp) {
        int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listener, 1) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            if (listener >= 0) ::close(listener);
            return;
        }
        m_client = ::socket(AF_INET, SOCK_STREAM, 0);
        if (m_client >= 0 && ::connect(m_client, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
            serverFd = ::accept(listener, nullptr, nullptr);
        ::close(listener);
    }
    ~Pipe() {
        closeClient();
        server.close();
    }

    bool write(const std::vector<uint8_t>& bytes) const {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::send(m_client, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += size_t(n);
        }
        return true;
    }

    // Exactly n bytes within the deadline, or fewer when the time ran out or the peer closed.
    std::vector<uint8_t> read(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
        std::vector<uint8_t> out;
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (out.size() < n) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{m_client, POLLIN, 0};
            if (::poll(&p, 1, int(left.count())) != 1) break;
            uint8_t buf[4096];
            size_t want = n - out.size() < sizeof buf ? n - out.size() : sizeof buf;
            ssize_t got = ::recv(m_client, buf, want, 0);
            if (got <= 0) break;
            out.insert(out.end(), buf, buf + got);
        }
        return out;
    }

    // One whole TPKT packet, or an empty vector.
    std::vector<uint8_t> readPacket(std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
        std::vector<uint8_t> head = read(4, limit);
        if (head.size() != 4) return {};
        size_t length = size_t(head[2]) << 8 | head[3];
        if (length < 4) return {};
        std::vector<uint8_t> rest = read(length - 4);
        if (rest.size() != length - 4) return {};
        head.insert(head.end(), rest.begin(), rest.end());
        return head;
    }

    void closeClient() {
        if (m_client != -1) ::close(m_client);
        m_client = -1;
    }
    int client() const { return m_client; }

    xtl::socket_impl<int> server;
    int serverFd = -1;

private:
    int m_client = -1;
};

} // namespace rdptest
