#pragma once

// A connection in memory for the RDP targets, used on the fuzzing thread alone: the session reads
// the bytes the target fed it, then an end of stream; what it sends is counted and dropped. It
// holds a descriptor of /dev/null so that it counts as open and connected (the socket options
// set on it fail, as they may on any descriptor).
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "net/transport/xtl_socket.h"

class MemorySocket : public xtl::socket_impl<int> {
public:
    MemorySocket() {
        // Opened once for the process: a copy of the descriptor is cheaper than a path look-up
        // per input.
        static const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        const int fd = devNull >= 0 ? ::fcntl(devNull, F_DUPFD_CLOEXEC, 0) : -1;
        if (fd >= 0 && attach(fd, xtl::socket_family_local, 0, false)) set_connected(true);
    }
    ~MemorySocket() override { close(); }

    // Bytes for the session to read after those fed before.
    void Feed(const uint8_t* data, size_t n) {
        if (m_at == m_in.size()) m_in.clear(), m_at = 0;
        m_in.insert(m_in.end(), data, data + n);
    }
    void Feed(const std::vector<uint8_t>& bytes) { Feed(bytes.data(), bytes.size()); }
    size_t Unread() const { return m_in.size() - m_at; }
    size_t sent = 0;

    long recv(void* buffer, size_t length) override {
        const size_t n = std::min(length, Unread());
        if (n == 0) return 0;
        std::memcpy(buffer, m_in.data() + m_at, n);
        m_at += n;
        return long(n);
    }
    long send(const void*, size_t length) override {
        sent += length;
        return long(length);
    }
    long sendv(const iovec* pieces, int count) override {
        size_t n = 0;
        for (int i = 0; i < count; ++i)
            n += pieces[i].iov_len;
        sent += n;
        return long(n);
    }
    // No other thread uses the connection: the pause the base's close makes for one to leave is
    // not needed.
    void close() override {
        const int fd = m_fd.exchange(-1);
        m_connected.store(false);
        if (fd != -1) ::close(fd);
    }

private:
    std::vector<uint8_t> m_in;
    size_t m_at = 0;
};
