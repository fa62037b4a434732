/*
 * Carries a blocking stream connection, TCP over IPv4 or a local socket path, on one system
 * descriptor. A descriptor comes from create, attach, accept or another socket's take_over. The
 * whole-buffer calls then loop over the single-call virtual methods send, sendv and recv, so a
 * derived class that replaces those keeps the looping, locking and counting. Closing swaps the
 * descriptor for -1 under the state lock, wakes blocked threads with a shutdown, and releases the
 * number once both I/O locks are free. Peer details and buffer sizes are cached behind stale bits,
 * which each change of connection sets again.
 */
#include "net/transport/xtl_socket.h"

#include "framework/qel_obj.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cerrno>
#include <cstring>

namespace xtl {

namespace {

// Byte counters stop at this value, and overflow_guard() divides a counter that has reached it by
// four.
constexpr uint32_t kBytesCap = 0x0FFFFFFF;
constexpr uint32_t kTimeCap = 0x7FFFFFFF;
constexpr char kUnknown[] = "<unknown>";

// The monotonic clock is unaffected by changes to the wall clock, so the difference of two
// readings cannot be negative.
uint64_t now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
}

// These errors mean that the call moved no bytes and may be repeated as it was. errno has to be
// tested before another call can change it.
bool retryable(int err) {
    return err == EAGAIN || err == EWOULDBLOCK || err == EINTR;
}

// On failure the value stays 0 and ok is false. Callers test both ok and a size above 0 before
// they use the result.
int get_int_option(int fd, int level, int name, bool* ok) {
    int value = 0;
    socklen_t len = sizeof(value);
    *ok = getsockopt(fd, level, name, &value, &len) == 0;
    return value;
}

// The result is ignored on purpose of use: an option that the system refuses leaves its old
// setting, and the connection works without it.
void set_int_option(int fd, int level, int name, int value) {
    setsockopt(fd, level, name, &value, sizeof(value));
}

// Cuts the text to size - 1 bytes and terminates it. size must be at least 1, since 0 - 1 would
// wrap to a huge length.
void copy_text(char* out, size_t size, const char* text) {
    const size_t len = std::min(std::strlen(text), size - 1);
    std::memcpy(out, text, len);
    out[len] = '\0';
}

} // namespace

template <typename T> socket_impl<T>::socket_impl() = default;

// Virtual calls made during destruction stop at this class, so the dropped() reached from here is
// the empty one. A derived class that needs its own dropped() has to close in its own destructor.
template <typename T> socket_impl<T>::~socket_impl() {
    socket_impl<T>::close();
}

// Rounds down to whole segments: segment 1460 and size 87380 give 65535 / 1460 = 44 segments,
// 64240 bytes. The floor of six segments comes after the 65535 limit and can exceed it: segment
// 16384 and size 200000 give 49152 at first, then 98304. The result is never larger than size.
template <typename T> int socket_impl<T>::tune_buffer_size(int segment, int size) {
    if (segment < 486 || size < 2920 || size / segment < 4) return size;
    int t = (std::min(size, 65535) / segment) * segment;
    if (t < 6 * segment) t = std::min(size, 6 * segment);
    return t;
}

// The old descriptor is closed first, so a failure here leaves the socket closed rather than on
// its former connection. close() takes the state lock itself and therefore runs before the guard
// below.
template <typename T> bool socket_impl<T>::create(int family, int protocol) {
    close();
    // Close-on-exec: a program that the process starts (a print filter, ping) never inherits it.
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, protocol);
    if (fd == -1) return false;
    QELLockGuard guard(&m_state_lock);
    m_fd.store(fd, std::memory_order_release);
    m_family = family;
    m_protocol = protocol;
    set_stale();
    return true;
}

template <typename T> int socket_impl<T>::connect_descriptor(const sockaddr* addr, socklen_t len) {
    // Under the send lock, with the descriptor read again under it: a close from another thread
    // waits for the call to leave (its shutdown ends a connect still under way), so the number
    // cannot be released and reused by another connection meanwhile.
    QELLockGuard guard(&m_send_lock);
    const int fd = m_fd.load(std::memory_order_acquire);
    // No errno is set here; connect() looks only at whether the result is zero.
    if (fd == -1) return -1;
    return ::connect(fd, addr, len);
}

// Needs a descriptor from create() or attach(), whose family decides how host is read. A failed
// attempt leaves that descriptor open but not connected.
template <typename T> bool socket_impl<T>::connect(const char* host, int port) {
    if (m_fd.load(std::memory_order_acquire) == -1 || host == nullptr || host[0] == '\0') return false;
    int rc;
    uint32_t stored_port = 0;
    if (m_family == socket_family_ipv4) {
        // Checked before the look-up: a port out of range is refused, never taken modulo 65536
        // (70000 would reach port 4464).
        if (port < 1 || port > 65535) return false;
        // Restricting the look-up to IPv4 stream addresses is what allows the first result to be
        // copied into a sockaddr_in. No service is passed, so the port is filled in afterwards.
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) return false;
        sockaddr_in addr{};
        std::memcpy(&addr, found->ai_addr, std::min<size_t>(sizeof(addr), found->ai_addrlen));
        freeaddrinfo(found);
        addr.sin_family = AF_INET;
        addr.sin_port = htons(uint16_t(port));
        rc = connect_descriptor(reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        stored_port = uint32_t(port);
    } else if (m_family == socket_family_local) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const size_t len = std::strlen(host);
        // A path as long as the array is refused too, because one zero byte must remain as the
        // terminator. The zeroed structure supplies it.
        if (len >= sizeof(addr.sun_path)) return false;
        std::memcpy(addr.sun_path, host, len);
        rc = connect_descriptor(reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    } else {
        return false;
    }
    // A blocking connect either completes or fails; EAGAIN means no local port was free.
    if (rc != 0) {
        m_connected.store(false, std::memory_order_release);
        return false;
    }
    m_port.store(stored_port, std::memory_order_relaxed);
    set_stale();
    // Options are set before the connected flag is published, so a thread that sees the flag finds
    // the socket already tuned.
    apply_options(true);
    m_connected.store(true, std::memory_order_release);
    return true;
}

// On false the descriptor still belongs to the caller. On true this socket owns it and will close
// it; set_connected(true) is the separate step that marks it connected.
template <typename T> bool socket_impl<T>::attach(int descriptor, int family, int protocol, bool keep_alive) {
    {
        QELLockGuard guard(&m_state_lock);
        if (descriptor == -1 || m_fd.load(std::memory_order_acquire) != -1) return false;
        m_fd.store(descriptor, std::memory_order_release);
        m_family = family;
        m_protocol = protocol;
        set_stale();
    }
    apply_options(keep_alive);
    return true;
}

// Returns whether the wanted state now holds. Passing true on a closed socket gives false; passing
// false on an open but unconnected one gives true and leaves the descriptor open.
template <typename T> bool socket_impl<T>::set_connected(bool flag) {
    if (!flag && is_connected())
        shutdown();
    else if (flag && is_open())
        m_connected.store(true, std::memory_order_release);
    return is_connected() == flag;
}

// keep_alive governs more than its option: without it the buffer sizes and TCP_NODELAY are left
// alone as well. Local sockets stop before the TCP options.
template <typename T> void socket_impl<T>::apply_options(bool keep_alive) {
    const int fd = m_fd.load(std::memory_order_acquire);
    if (fd == -1) return;
    set_int_option(fd, SOL_SOCKET, SO_REUSEADDR, 1);
    // Linux has no per-socket no-SIGPIPE option: every send passes MSG_NOSIGNAL instead.
    if (!keep_alive) return;
    set_int_option(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
    if (m_family != socket_family_ipv4) return;
    bool ok;
    const int segment = get_int_option(fd, IPPROTO_TCP, TCP_MAXSEG, &ok);
    if (ok && segment > 0) {
        for (int name : {SO_SNDBUF, SO_RCVBUF}) {
            const int size = get_int_option(fd, SOL_SOCKET, name, &ok);
            if (ok && size > 0) set_int_option(fd, SOL_SOCKET, name, tune_buffer_size(segment, size));
        }
    }
    // Small writes go out at once instead of waiting for the peer to acknowledge earlier data.
    set_int_option(fd, IPPROTO_TCP, TCP_NODELAY, 1);
}

template <typename T> int socket_impl<T>::detach() {
    QELLockGuard guard(&m_state_lock);
    // The exchange hands the number to exactly one caller, who then owns it; a second call gets
    // -1.
    const int fd = m_fd.exchange(-1, std::memory_order_acq_rel);
    m_connected.store(false, std::memory_order_release);
    set_stale();
    return fd;
}

template <typename T> void socket_impl<T>::shutdown() {
    {
        // Read and used under the state lock, under which a close gives the number up: it cannot
        // name another connection here.
        QELLockGuard guard(&m_state_lock);
        const int fd = m_fd.load(std::memory_order_acquire);
        if (fd == -1) return;
        ::shutdown(fd, SHUT_RDWR);
        m_connected.store(false, std::memory_order_release);
    }
    // Called after the guard has ended: closing takes the I/O locks, and the lock order puts those
    // before the state lock.
    close();
}

template <typename T> void socket_impl<T>::close() {
    close_descriptor();
}

template <typename T> void socket_impl<T>::close_descriptor() {
    int fd;
    {
        QELLockGuard guard(&m_state_lock);
        // Of several threads closing at once, one receives the number and does the work. The
        // others see -1 and return, possibly before the descriptor is really closed.
        fd = m_fd.exchange(-1, std::memory_order_acq_rel);
        if (fd == -1) return;
        m_connected.store(false, std::memory_order_release);
        m_port.store(0, std::memory_order_relaxed);
        set_stale();
    }
    // close() alone does not wake a thread blocked on the descriptor; shutting the connection down
    // does. The number is released only after the reader and the writer have left, so that they
    // can never reach a connection that reuses it.
    ::shutdown(fd, SHUT_RDWR);
    {
        QELLockGuard send_guard(&m_send_lock);
        QELLockGuard recv_guard(&m_recv_lock);
        // Both I/O locks are held, so a derived class can discard its per-connection state here
        // while no whole-buffer read or write is running.
        dropped();
        ::close(fd);
    }
    // The pause comes after the I/O locks are released, so it delays this caller and not threads
    // waiting for them.
    sleep_ms(1);
}

template <typename T> socket_impl<T>* socket_impl<T>::accept() {
    int fd = m_fd.load(std::memory_order_acquire);
    if (fd == -1) return nullptr;
    int accepted;
    {
        // Held so that close() from another thread waits for this call to leave the descriptor.
        QELLockGuard guard(&m_recv_lock);
        accepted = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    }
    // Any failure ends the wait with null, an interrupted call included; there is no retry here.
    if (accepted == -1) return nullptr;
    auto* socket = new socket_impl<T>();
    // No lock is needed, as no other thread knows the new object yet. Its stale bits are all set
    // from construction, so the peer details are looked up on first request.
    socket->m_fd.store(accepted, std::memory_order_release);
    socket->m_family = m_family;
    socket->m_protocol = m_protocol;
    socket->m_connected.store(true, std::memory_order_release);
    socket->apply_options(true);
    return socket;
}

// Takes no lock itself; write_all() holds the send lock around it. EBADF is not a retryable error,
// so the caller's loop ends on a closed socket instead of spinning.
template <typename T> long socket_impl<T>::send(const void* buffer, size_t length) {
    const int fd = m_fd.load(std::memory_order_acquire);
    if (fd == -1) {
        errno = EBADF;
        return -1;
    }
    return ::send(fd, buffer, length, MSG_NOSIGNAL);
}

template <typename T> long socket_impl<T>::sendv(const iovec* pieces, int count) {
    const int fd = m_fd.load(std::memory_order_acquire);
    if (fd == -1) {
        errno = EBADF;
        return -1;
    }
    // sendmsg is used because writev has no flags argument and so could not carry MSG_NOSIGNAL.
    // The call does not modify the pieces, which makes the const_cast below harmless.
    msghdr message{};
    message.msg_iov = const_cast<iovec*>(pieces);
    message.msg_iovlen = size_t(count);
    return ::sendmsg(fd, &message, MSG_NOSIGNAL);
}

template <typename T> long socket_impl<T>::recv(void* buffer, size_t length) {
    const int fd = m_fd.load(std::memory_order_acquire);
    if (fd == -1) {
        errno = EBADF;
        return -1;
    }
    // A peer that answers within a round trip: looking again for a while, giving up the processor
    // between looks, saves the sleep and the wake-up, which on a busy machine take longer than the
    // answer. Only while the bytes have been coming that soon, so an idle connection costs nothing.
    constexpr auto kSpin = std::chrono::microseconds(300);
    const bool recent = m_recv_recent.load(std::memory_order_relaxed);
    const auto start = std::chrono::steady_clock::now();
    // One look without blocking is made even when the last receive was slow; only the repeated
    // looks depend on recent.
    long n = ::recv(fd, buffer, length, MSG_DONTWAIT);
    while (n < 0 && recent && (errno == EAGAIN || errno == EWOULDBLOCK) &&
           std::chrono::steady_clock::now() - start < kSpin) {
        sched_yield();
        n = ::recv(fd, buffer, length, MSG_DONTWAIT);
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) n = ::recv(fd, buffer, length, 0);
    // The time covers the blocking receive too. Bytes that arrive after 200 microseconds let the
    // next call spin, while bytes after 5 milliseconds, an end of stream or an error make it block
    // after a single look.
    m_recv_recent.store(n > 0 && std::chrono::steady_clock::now() - start < kSpin, std::memory_order_relaxed);
    return n;
}

template <typename T> bool socket_impl<T>::write_all(const void* buffer, size_t length) {
    if (!is_open()) return false;
    // A zero length succeeds even with a null buffer, while a null buffer with a length fails.
    if (buffer == nullptr || length == 0) return length == 0;
    // Held for the whole buffer, so the bytes of two writers cannot be mixed within it.
    QELLockGuard guard(&m_send_lock);
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    size_t done = 0;
    while (done < length) {
        if (!is_open()) return false;
        const long n = send(bytes + done, length - done);
        if (n < 1) {
            if (n == 0 || !retryable(errno)) return false;
            spin_wait();
            continue;
        }
        done += size_t(n);
    }
    if (m_stats_on.load(std::memory_order_relaxed)) {
        add_capped(m_bytes_sent, length, kBytesCap);
        overflow_guard();
    }
    // A close during the write gives false even if the system had accepted every byte.
    return is_open();
}

// The array is used up as work space: bases and lengths change, so a caller cannot send the same
// array again without refilling it.
template <typename T> bool socket_impl<T>::write_all_v(iovec* pieces, int count) {
    if (!is_open()) return false;
    if (!pieces || count < 0) return false;
    QELLockGuard guard(&m_send_lock);
    size_t total = 0;
    for (;;) {
        // Empty pieces are dropped first. A send made up of nothing but empty pieces would return
        // 0, which the check below takes as failure.
        while (count > 0 && pieces->iov_len == 0)
            ++pieces, --count;
        if (count == 0) break;
        if (!is_open()) return false;
        // The system refuses more than IOV_MAX pieces in one call; the remainder goes out in later
        // passes.
        const long n = sendv(pieces, std::min(count, IOV_MAX));
        if (n < 1) {
            if (n == 0 || !retryable(errno)) return false;
            spin_wait();
            continue;
        }
        total += size_t(n);
        // Walks the sent count through the pieces. With pieces of 20 and 100 bytes and 50 sent,
        // the first step empties the 20, and the second takes 30 and leaves 70 for the next send.
        for (size_t left = size_t(n); left > 0;) {
            const size_t step = std::min(left, pieces->iov_len);
            pieces->iov_base = static_cast<uint8_t*>(pieces->iov_base) + step;
            pieces->iov_len -= step;
            left -= step;
            if (pieces->iov_len == 0 && left > 0) ++pieces, --count;
        }
    }
    if (m_stats_on.load(std::memory_order_relaxed)) {
        add_capped(m_bytes_sent, total, kBytesCap);
        overflow_guard();
    }
    return is_open();
}

// On false the buffer may be partly filled, and those bytes are gone from the stream, so the
// caller cannot simply repeat the read.
template <typename T> bool socket_impl<T>::read_all(void* buffer, size_t length) {
    if (!is_open()) return false;
    if (buffer == nullptr || length == 0) return length == 0;
    QELLockGuard guard(&m_recv_lock);
    // Read once, so that switching statistics on during the read cannot count a time that has no
    // start.
    const bool stats = m_stats_on.load(std::memory_order_relaxed);
    const uint64_t started = stats ? now_ms() : 0;
    auto* bytes = static_cast<uint8_t*>(buffer);
    size_t done = 0;
    while (done < length) {
        if (!is_open()) return false;
        const long n = recv(bytes + done, length - done);
        if (n == 0) return false;
        if (n < 0) {
            if (!retryable(errno)) return false;
            spin_wait();
            continue;
        }
        done += size_t(n);
    }
    if (stats) {
        add_capped(m_receive_time, now_ms() - started, kTimeCap);
        add_capped(m_bytes_received, length, kBytesCap);
        overflow_guard();
    }
    return is_open();
}

template <typename T> size_t socket_impl<T>::read_some(void* buffer, size_t length) {
    if (!is_open() || buffer == nullptr || length == 0) return 0;
    QELLockGuard guard(&m_recv_lock);
    const bool stats = m_stats_on.load(std::memory_order_relaxed);
    const uint64_t started = stats ? now_ms() : 0;
    long n;
    for (;;) {
        if (!is_open()) return 0;
        n = recv(buffer, length);
        if (n > 0) break;
        // End of stream, a failed read and a closed socket all yield 0; a caller cannot tell them
        // apart by the result.
        if (n == 0 || !retryable(errno)) return 0;
        spin_wait();
    }
    // The bytes of a message arrive together, so a reader that took several receives for each
    // always found the next one quick and spun before its next wait. One receive takes many
    // messages at once, however long it waited for them: the next wait spins all the same.
    m_recv_recent.store(true, std::memory_order_relaxed);
    if (stats) {
        add_capped(m_receive_time, now_ms() - started, kTimeCap);
        add_capped(m_bytes_received, uint64_t(n), kBytesCap);
        overflow_guard();
    }
    // When the socket was closed during the receive, the bytes are reported as 0 although they
    // were counted above.
    return is_open() ? size_t(n) : 0;
}

// The sum is formed in 64 bits so that it cannot wrap before the comparison: 0x0FFFFFF0 plus 0x20
// is 0x10000010, which is stored as the cap 0x0FFFFFFF.
template <typename T>
uint32_t socket_impl<T>::add_capped(std::atomic<uint32_t>& counter, uint64_t amount, uint32_t cap) {
    const uint64_t sum = uint64_t(counter.load(std::memory_order_relaxed)) + amount;
    const uint32_t value = sum > cap ? cap : uint32_t(sum);
    counter.store(value, std::memory_order_relaxed);
    return value;
}

// With 268435455 bytes in 1000000 ms, both drop to a quarter, 67108863 and 250000, and the rate
// stays about 2147. The sent count has no time beside it and is reduced alone. The counters are
// therefore not exact totals on a long connection.
template <typename T> void socket_impl<T>::overflow_guard() {
    // Dividing both by the same factor keeps the rate.
    if (m_bytes_received.load(std::memory_order_relaxed) > kBytesCap - 1 ||
        m_receive_time.load(std::memory_order_relaxed) > kTimeCap - 1) {
        m_bytes_received.store(m_bytes_received.load(std::memory_order_relaxed) / 4,
                               std::memory_order_relaxed);
        m_receive_time.store(m_receive_time.load(std::memory_order_relaxed) / 4, std::memory_order_relaxed);
    }
    if (m_bytes_sent.load(std::memory_order_relaxed) > kBytesCap - 1)
        m_bytes_sent.store(m_bytes_sent.load(std::memory_order_relaxed) / 4, std::memory_order_relaxed);
}

// Reader and writer share this count, and progress does not reset it, so a sleep can follow passes
// from separate calls.
template <typename T> void socket_impl<T>::spin_wait() {
    if (m_spin_count.fetch_add(1, std::memory_order_relaxed) + 1 > 100) {
        m_spin_count.store(0, std::memory_order_relaxed);
        sleep_ms(1);
    }
}

// The socket keeps ownership of the returned descriptor. Family and protocol keep their last
// values after a close.
template <typename T> int socket_impl<T>::handle(int* family, int* protocol) const {
    if (family) *family = m_family;
    if (protocol) *protocol = m_protocol;
    return m_fd.load(std::memory_order_acquire);
}

template <typename T> void socket_impl<T>::refresh(uint8_t mask) {
    QELLockGuard guard(&m_state_lock);
    uint8_t bits = mask & m_stale.load(std::memory_order_relaxed);
    if (bits == 0) return;
    // Cleared before the queries, so a failed query is cached as well: its default or unknown text
    // stands until set_stale() runs again.
    m_stale.fetch_and(uint8_t(~bits), std::memory_order_relaxed);
    const int fd = m_fd.load(std::memory_order_acquire);
    bool ok;
    if (bits & stale_sizes) {
        m_segment_size = 1460;
        if (m_family == socket_family_ipv4) {
            const int segment = get_int_option(fd, IPPROTO_TCP, TCP_MAXSEG, &ok);
            if (ok && segment > 0) m_segment_size = uint32_t(segment);
        }
        int size = get_int_option(fd, SOL_SOCKET, SO_RCVBUF, &ok);
        m_recv_buffer_size = ok && size > 0 ? uint32_t(size) : 8760;
        size = get_int_option(fd, SOL_SOCKET, SO_SNDBUF, &ok);
        m_send_buffer_size = ok && size > 0 ? uint32_t(size) : 8760;
    }
    if (!(bits & (stale_address | stale_host))) return;
    const char* address = kUnknown;
    const char* host = kUnknown;
    char address_buf[INET_ADDRSTRLEN] = {};
    char host_buf[sizeof(m_host_name)] = {};
    if (fd != -1 && m_family == socket_family_ipv4) {
        sockaddr_in peer{};
        socklen_t len = sizeof(peer);
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 && peer.sin_family == AF_INET) {
            if ((bits & stale_address) &&
                inet_ntop(AF_INET, &peer.sin_addr, address_buf, sizeof(address_buf)))
                address = address_buf;
            if (bits & stale_host) {
                // Left stale: host_name() looks the name up without this lock.
                m_stale.fetch_or(stale_host, std::memory_order_relaxed);
                // Dropped from the local mask too, or the copy at the end would overwrite the host
                // name with the unknown text.
                bits &= uint8_t(~stale_host);
            }
        }
    } else if (fd != -1 && m_family == socket_family_local) {
        sockaddr_un peer{};
        socklen_t len = sizeof(peer);
        // An unnamed local peer returns just the family field, so there is no path to copy and the
        // name stays unknown.
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 && len > sizeof(sa_family_t)) {
            const size_t path_len = std::min<size_t>(len - sizeof(sa_family_t), sizeof(peer.sun_path));
            std::memcpy(host_buf, peer.sun_path, std::min(path_len, sizeof(host_buf) - 1));
            host = host_buf;
        }
    }
    if (bits & stale_address) copy_text(m_address_text, sizeof(m_address_text), address);
    if (bits & stale_host) copy_text(m_host_name, sizeof(m_host_name), host);
}

template <typename T> uint32_t socket_impl<T>::send_buffer_size() {
    refresh(stale_sizes);
    return m_send_buffer_size;
}

// refresh() settles local paths and unreachable peers; a reachable IPv4 peer is left for
// resolve_host(). The pointer refers to the member buffer, not to a copy.
template <typename T> const char* socket_impl<T>::host_name() {
    refresh(stale_host);
    if (m_family == socket_family_ipv4) resolve_host();
    return m_host_name;
}

template <typename T> void socket_impl<T>::resolve_host() {
    // The resolver may take its whole time-out: the lookup runs under no lock of this socket and
    // never on the main thread, where the host reads as unknown until a worker has asked.
    if (gettid() == getpid()) {
        QELLockGuard guard(&m_state_lock);
        if (m_stale.load(std::memory_order_relaxed) & stale_host)
            copy_text(m_host_name, sizeof(m_host_name), kUnknown);
        return;
    }
    sockaddr_in peer{};
    socklen_t len = sizeof(peer);
    uint32_t generation;
    {
        QELLockGuard guard(&m_state_lock);
        if (!(m_stale.load(std::memory_order_relaxed) & stale_host)) return;
        // Remembered before the lock is released, to detect a change of connection during the
        // look-up.
        generation = m_generation;
        const int fd = m_fd.load(std::memory_order_acquire);
        if (fd == -1 || getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 ||
            peer.sin_family != AF_INET) {
            copy_text(m_host_name, sizeof(m_host_name), kUnknown);
            m_stale.fetch_and(uint8_t(~stale_host), std::memory_order_relaxed);
            return;
        }
    }
    char host_buf[sizeof(m_host_name)] = {};
    // NI_NAMEREQD makes the call fail when the address has no name, instead of returning the
    // dotted number as if it were one.
    const bool named = getnameinfo(reinterpret_cast<sockaddr*>(&peer), len, host_buf, sizeof(host_buf),
                                   nullptr, 0, NI_NAMEREQD) == 0;
    QELLockGuard guard(&m_state_lock);
    // A connection that took over the socket meanwhile has a lookup of its own to come.
    if (generation != m_generation) return;
    copy_text(m_host_name, sizeof(m_host_name), named ? host_buf : kUnknown);
    // Cleared after a failed look-up too, so an address without a name costs one resolver wait per
    // connection and not one per call.
    m_stale.fetch_and(uint8_t(~stale_host), std::memory_order_relaxed);
}

template <typename T> const char* socket_impl<T>::address_text() {
    if (m_family == socket_family_local) return host_name();
    refresh(stale_address);
    return m_address_text;
}

template <typename T> int32_t socket_impl<T>::receive_rate() const {
    const uint32_t time = m_receive_time.load(std::memory_order_relaxed);
    if (time == 0) return 0x7FFFFFFF;
    // 1000000 bytes in 500 ms give 16000. Even a full byte counter over 1 ms gives 268435455 * 8 =
    // 2147483640, which still fits the result type.
    return int32_t(double(m_bytes_received.load(std::memory_order_relaxed)) * 8.0 / double(time));
}

// Counting continues from the values already held; stats_reset() is what starts from zero.
template <typename T> void socket_impl<T>::stats_start() {
    overflow_guard();
    m_stats_on.store(true, std::memory_order_relaxed);
}

template <typename T> void socket_impl<T>::stats_reset() {
    // With zero time, receive_rate() returns 0x7FFFFFFF until some time has been counted.
    m_receive_time.store(0, std::memory_order_relaxed);
    m_bytes_received.store(0, std::memory_order_relaxed);
    m_bytes_sent.store(0, std::memory_order_relaxed);
}

template <typename T> void socket_impl<T>::take_over(socket_impl& other) {
    close();
    m_stats_on.store(other.m_stats_on.load(std::memory_order_relaxed), std::memory_order_relaxed);
    m_receive_time.store(other.m_receive_time.load(std::memory_order_relaxed), std::memory_order_relaxed);
    m_bytes_received.store(other.m_bytes_received.load(std::memory_order_relaxed), std::memory_order_relaxed);
    m_bytes_sent.store(other.m_bytes_sent.load(std::memory_order_relaxed), std::memory_order_relaxed);
    m_spin_count.store(other.m_spin_count.load(std::memory_order_relaxed), std::memory_order_relaxed);
    // Read before detach(), which clears the other socket's flag.
    const bool connected = other.is_connected();
    const int fd = other.detach();
    // Taken after detach() has released the other socket's state lock, so the two state locks are
    // not held together here.
    QELLockGuard guard(&m_state_lock);
    m_fd.store(fd, std::memory_order_release);
    m_connected.store(connected && fd != -1, std::memory_order_release);
    m_family = socket_family_ipv4;
    m_protocol = 0;
    m_port.store(0, std::memory_order_relaxed);
    set_stale();
}

// The member definitions are visible in this source alone, so this instantiation provides the code
// that the header's extern template declaration refers to.
template class socket_impl<int>;

} // namespace xtl
