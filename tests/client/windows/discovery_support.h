#pragma once

// Helpers of the discovery tests: an event recorder for the client's and the responder's callbacks,
// plain UDP sockets for the test's side of the conversation, and the namespace pair that
// tests/support/scripts/netns_pair.sh makes.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <linux/net_tstamp.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/windows/discovery/nb_client.h"
#include "client/windows/discovery/nb_protocol.h"

namespace discovery_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr auto kDeadline = 30s;

// One callback call, with copies of what its data pointed to.
struct Event {
    uint32_t id = 0;
    bool hasData = false;
    std::string text;                  // the error events
    std::optional<_HQEL_NBSITEM> item; // the client's item events
    QELNBServerList list;              // the client's list event
};

class Recorder {
public:
    // Record every event with a copy of its data; the responder's asks the description first.
    static int ClientCallback(uint32_t event, void* data, void* context) {
        static_cast<Recorder*>(context)->Add(event, data, true);
        return 1;
    }
    static int ServerCallback(uint32_t event, void* data, void* context) {
        auto* self = static_cast<Recorder*>(context);
        if (event == 4 && data) {
            std::function<void(_HQEL_NBINF&)> describe;
            {
                std::lock_guard<std::mutex> lock(self->m_mutex);
                describe = self->m_describe;
            }
            if (!describe) return 0;
            describe(*static_cast<_HQEL_NBINF*>(data));
        }
        self->Add(event, data, false);
        return 1;
    }

    void SetDescription(std::function<void(_HQEL_NBINF&)> describe) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_describe = std::move(describe);
    }

    // Waits until an event recorded after index `from` matches; its index, or nothing at the deadline.
    std::optional<size_t> WaitFor(const std::function<bool(const Event&)>& match, size_t from = 0,
                                  std::chrono::milliseconds limit = kDeadline) {
        std::unique_lock<std::mutex> lock(m_mutex);
        const auto end = Clock::now() + limit;
        for (;;) {
            for (size_t i = from; i < m_events.size(); ++i)
                if (match(m_events[i])) return i;
            if (m_changed.wait_until(lock, end) == std::cv_status::timeout) {
                for (size_t i = from; i < m_events.size(); ++i)
                    if (match(m_events[i])) return i;
                return std::nullopt;
            }
        }
    }
    std::optional<size_t> WaitForId(uint32_t id, size_t from = 0) {
        return WaitFor([id](const Event& e) { return e.id == id; }, from);
    }
    std::optional<size_t> WaitForError(const std::string& text, size_t from = 0) {
        return WaitFor([&](const Event& e) { return e.hasData && e.text == text; }, from);
    }

    std::vector<Event> Events() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }
    size_t Count() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events.size();
    }
    std::vector<uint32_t> Ids(size_t from = 0) {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<uint32_t> ids;
        for (size_t i = from; i < m_events.size(); ++i)
            ids.push_back(m_events[i].id);
        return ids;
    }

private:
    void Add(uint32_t event, void* data, bool client) {
        Event e;
        e.id = event;
        e.hasData = data != nullptr;
        if (data) {
            const bool errorEvent = client ? event == 9 : event == 5;
            if (errorEvent)
                e.text = static_cast<const char*>(data);
            else if (client && event == 5)
                e.list = *static_cast<const QELNBServerList*>(data);
            else if (client && event >= 6 && event <= 8)
                e.item = *static_cast<const _HQEL_NBSITEM*>(data);
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back(std::move(e));
        m_changed.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Event> m_events;
    std::function<void(_HQEL_NBINF&)> m_describe;
};

inline sockaddr_in Address(const std::string& text, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, text.c_str(), &a.sin_addr);
    return a;
}

// A datagram as the test's socket received it.
struct Received {
    std::vector<uint8_t> bytes;
    sockaddr_in from{};
    std::chrono::nanoseconds kernelTime{}; // the kernel's receive time stamp
};

// A plain UDP socket of the namespace in which it is made.
class UdpSocket {
public:
    UdpSocket() : m_fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        const int one = 1;
        setsockopt(m_fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
    }
    ~UdpSocket() {
        if (m_fd >= 0) ::close(m_fd);
    }
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    // Binds any address at the port, without port sharing.
    bool Bind(uint16_t port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        return ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    uint16_t Port() const {
        sockaddr_in a{};
        socklen_t n = sizeof a;
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &n);
        return ntohs(a.sin_port);
    }
    bool SendTo(const sockaddr_in& to, const void* data, size_t size) {
        return ::sendto(m_fd, data, size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
               ssize_t(size);
    }
    // The next datagram (up to 2048 bytes), or nothing within the limit.
    std::optional<Received> Receive(std::chrono::milliseconds limit = kDeadline) {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, int(limit.count())) <= 0) return std::nullopt;
        Received r;
        r.bytes.resize(2048);
        iovec io{r.bytes.data(), r.bytes.size()};
        alignas(cmsghdr) char control[256];
        msghdr m{};
        m.msg_name = &r.from;
        m.msg_namelen = sizeof r.from;
        m.msg_iov = &io;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(m_fd, &m, 0);
        if (n < 0) return std::nullopt;
        r.bytes.resize(size_t(n));
        for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                timespec ts;
                std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
                r.kernelTime = std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
            }
        return r;
    }
    int fd() const { return m_fd; }

private:
    int m_fd;
};

// The namespace pair this test program runs in: it runs inside `self`; `peer` is the other end
// of the veth pair.
struct NetnsPair {
    std::string self, peer, selfAddr, peerAddr;
};

// The pair, or the reason why there is none (the program was not started by netns_pair.sh).
inline std::optional<NetnsPair> CurrentPair(std::string& why) {
    const char* unavailable = std::getenv("QEL_NETNS_UNAVAILABLE");
    const char* self = std::getenv("QEL_NETNS_SELF");
    const char* peer = std::getenv("QEL_NETNS_PEER");
    const char* selfAddr = std::getenv("QEL_NETNS_SELF_ADDR");
    const char* peerAddr = std::getenv("QEL_NETNS_PEER_ADDR");
    if (unavailable) {
        why = std::string("no test network namespaces: ") + unavailable;
        return std::nullopt;
    }
    if (!self || !peer || !selfAddr || !peerAddr) {
        why = "not started inside a namespace pair (tests/support/scripts/netns_pair.sh run)";
        return std::nullopt;
    }
    return NetnsPair{self, peer, selfAddr, peerAddr};
}

// Runs fn on a thread that has entered the named namespace: sockets it opens and threads it starts
// belong to that namespace. False when the namespace could not be entered.
template <typename Fn> bool InNamespace(const std::string& name, Fn fn) {
    bool entered = false;
    std::thread t([&] {
        const int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        entered = ::setns(fd, CLONE_NEWNET) == 0;
        ::close(fd);
        if (entered) fn();
    });
    t.join();
    return entered;
}

} // namespace discovery_test
