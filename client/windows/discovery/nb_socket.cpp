/*
 * Carries the datagrams and wakes the threads that wait for them. A thread blocks in
 * ReceiveDatagram on the socket and an eventfd together, so Wake from elsewhere ends the wait
 * without touching the socket. WaitUnless uses the same eventfd for timed pauses. CallbackList
 * hands events to registered functions on the thread that fires them, under its lock.
 */
#include "client/windows/discovery/nb_socket.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "framework/qel_obj.h"
#include "framework/xtl_thread.h"

namespace qelnb {

Waker::Waker() : m_fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

Waker::~Waker() {
    if (m_fd >= 0) ::close(m_fd);
}

void Waker::Wake() {
    const uint64_t one = 1;
    // A full counter already wakes the waiter; nothing else can fail here.
    [[maybe_unused]] ssize_t n = ::write(m_fd, &one, sizeof one);
}

// One read takes the whole count, so several wakes merge into one; with none pending the
// non-blocking descriptor returns at once.
void Waker::Clear() {
    uint64_t count;
    [[maybe_unused]] ssize_t n = ::read(m_fd, &count, sizeof count);
}

bool Waker::Wait(uint32_t ms) {
    pollfd p{m_fd, POLLIN, 0};
    int r;
    do
        r = ::poll(&p, 1, ms > 0x7FFFFFFFu ? 0x7FFFFFFF : int(ms));
    while (r < 0 && errno == EINTR);
    if (r > 0) {
        Clear();
        return true;
    }
    return false;
}

ReadResult ReceiveDatagram(int fd, Waker& waker, uint8_t& type, _HQEL_NBINF& info, sockaddr_in& from) {
    if (fd < 0) return ReadResult::Failed;
    pollfd p[2] = {{waker.fd(), POLLIN, 0}, {fd, POLLIN, 0}};
    for (;;) {
        const int r = ::poll(p, 2, -1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return ReadResult::Failed;
        break;
    }
    // The waker goes first, so steady traffic can't hold up a stop; a waiting datagram stays
    // queued.
    if (p[0].revents) {
        waker.Clear();
        return ReadResult::Woken;
    }
    if (p[1].revents & (POLLERR | POLLNVAL)) return ReadResult::Failed;
    uint8_t buffer[kDatagramSize];
    socklen_t length = sizeof from;
    std::memset(&from, 0, sizeof from);
    // poll may report a datagram that the kernel then drops, for example for a bad checksum; a
    // blocking read would then wait where the waker can't reach it.
    const ssize_t n =
        ::recvfrom(fd, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? ReadResult::Rejected
                                                                         : ReadResult::Failed;
    if (from.sin_family != AF_INET) return ReadResult::Rejected;
    return ParseDatagram(buffer, size_t(n), type, info) ? ReadResult::Datagram : ReadResult::Rejected;
}

bool SendCopies(int fd, const Datagram datagram, const sockaddr_in& to, int copies) {
    if (fd < 0) return false;
    if (copies <= 0) copies = 1;
    bool sent = false;
    for (int i = 0; i < copies; ++i) {
        if (i > 0) xtl::msleep(1);
        const ssize_t n = ::sendto(fd, datagram, kDatagramSize, MSG_NOSIGNAL,
                                   reinterpret_cast<const sockaddr*>(&to), sizeof to);
        // One whole copy is enough: of three sends, two may fail and the result is still true.
        if (n == ssize_t(kDatagramSize)) sent = true;
    }
    return sent;
}

void WaitUnless(Waker& waker, uint32_t ms, const std::function<bool()>& interrupted) {
    using Clock = std::chrono::steady_clock;
    // A fixed end keeps wakes from stretching the wait: after a wake at 5,000 of 14,900 ms, 9,900
    // remain.
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (!interrupted()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) break;
        waker.Wait(uint32_t(left));
    }
}

int CallbackList::Add(QELNBCallback fn, void* context) {
    if (!fn) return 0;
    QELLockGuard guard(&m_lock);
    for (const Entry& e : m_entries)
        if (e.fn == fn && e.context == context) return 1;
    m_entries.push_back({fn, context});
    return 1;
}

int CallbackList::Remove(QELNBCallback fn, void* context) {
    if (!fn) return 0;
    QELLockGuard guard(&m_lock);
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
        if (it->fn == fn && it->context == context) {
            m_entries.erase(it);
            break;
        }
    }
    return 1;
}

int CallbackList::Fire(uint32_t event, void* data) {
    QELLockGuard guard(&m_lock);
    int result = 0;
    // By index, on a copy of each entry: a callback may change the list.
    for (size_t i = 0; i < m_entries.size(); ++i) {
        const Entry e = m_entries[i];
        // OR-ed without short-circuit, so a non-zero answer doesn't keep later callbacks from
        // running. One added meanwhile is reached in this same round, as the size is read again.
        result |= e.fn(event, data, e.context);
    }
    return result;
}

sockaddr_in BroadcastAddress(uint32_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    a.sin_port = htons(uint16_t(port));
    return a;
}

} // namespace qelnb
