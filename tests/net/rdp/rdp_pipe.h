#pragma once

// A connected local socket pair for the RDP tests: the server side is an xtl socket that the
// code under test reads and writes, the client side a plain descriptor that the test drives.
// Reads on the client side are bounded, so a server that stops answering fails a test instead
// of hanging it.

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

private:
    int m_client = -1;
};

} // namespace rdptest
