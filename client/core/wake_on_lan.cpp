/*
 * Wakes a sleeping host and finds out whether it answers. The lower half works on plain addresses:
 * it broadcasts magic packets, runs ping as a child process and reads hardware addresses from the
 * kernel's neighbour table. The upper half connects this to the connection options, where the
 * hardware address is kept as six raw bytes. QELCWakeCycle repeats packet and probe on its own
 * thread, and its ProbeCanceller is what links that thread, the running ping and the caller who
 * wants to stop. IPv4 addresses are in network byte order throughout, with 0 meaning unknown.
 */
#include "client/core/wake_on_lan.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "client/core/connection_options.h"
#include "client/core/host_lookup.h"
#include "client/core/object.h"
#include "framework/qel_core.h"
#include "platform/base/dispatch.h"

extern char** environ;

namespace qelwol {

namespace {

template <typename... Args> void logError(int error, const char* format, Args... args) {
    if (auto log = QELCoreLogFn()) {
        log(QEL_LOG_LEVEL_DEFAULT, QEL_LOG_ERROR, error, format, args...);
    }
}

// Owns one descriptor and closes it on destruction or when reset replaces it; a negative value
// means none is held. Copying is deleted because two owners would close the same number twice.
class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }
    void reset(int fd = -1) {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        m_fd = fd;
    }

private:
    int m_fd;
};

} // namespace

// Six 0xFF bytes, then the hardware address 16 times: 6 + 16 * 6 = 102 bytes. The array starts
// uninitialized, so these writes have to cover it completely.
std::array<std::uint8_t, kMagicPacketSize> MagicPacket(const HardwareAddress& mac) {
    std::array<std::uint8_t, kMagicPacketSize> packet;
    std::memset(packet.data(), 0xFF, 6);
    for (std::size_t i = 0; i < 16; ++i) {
        std::memcpy(packet.data() + 6 + i * mac.size(), mac.data(), mac.size());
    }
    return packet;
}

std::uint32_t DirectedBroadcast(std::uint32_t address) {
    return htonl(ntohl(address) | 0xFFu);
}

// True means that the socket was ready and a send was tried, not that a packet went out or a host
// woke.
bool SendMagicPacket(std::uint32_t address, const HardwareAddress& mac) {
    if (address == 0) {
        return false;
    }
    Fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (sock.get() < 0) {
        logError(errno, "QELCln: Wake-on-LAN socket: %s", std::strerror(errno));
        return false;
    }
    // Without this option the kernel refuses a datagram to a broadcast address.
    const int on = 1;
    if (::setsockopt(sock.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
        logError(errno, "QELCln: setsockopt (SO_BROADCAST): %s", std::strerror(errno));
        return false;
    }
    // Any local address and port will do. A failed bind does not matter, as sendto picks a port
    // itself.
    sockaddr_in any{};
    any.sin_family = AF_INET;
    (void)::bind(sock.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kWakePort);
    to.sin_addr.s_addr = DirectedBroadcast(address);
    const auto packet = MagicPacket(mac);
    // Lost packets are not detected: the next attempt sends another.
    (void)::sendto(sock.get(), packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                   sizeof to);
    return true;
}

// Cuts the address at the first colon, so "pc.local:5900" gives "pc.local".
std::optional<std::string> ProbeHost(std::string_view connectionAddress) {
    const std::string_view host = connectionAddress.substr(0, connectionAddress.find(':'));
    // Host names and dotted addresses only: a leading '-' would make ping read the host as an
    // option, and nothing else can be part of a name that ping resolves.
    if (host.empty() || host.size() > 253 || host.front() == '-') {
        return std::nullopt;
    }
    for (const char c : host) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '-' || c == '.';
        if (!ok) {
            return std::nullopt;
        }
    }
    return std::string(host);
}

// The flag, the process id and the signal share one lock with started and ended, so a cancel falls
// wholly before or after each of them. The flag is never cleared here, which makes a canceller
// good for one run of probes.
void ProbeCanceller::cancel() {
    std::lock_guard lock(m_mutex);
    m_cancelled = true;
    // An id of 0 means no child, and kill(0) would signal this process's whole group.
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
    }
    m_wake.notify_all();
}

// Sleeps for the span but returns true as soon as a cancel arrives, at once if it came earlier.
bool ProbeCanceller::waitFor(std::chrono::milliseconds span) {
    std::unique_lock lock(m_mutex);
    return m_wake.wait_for(lock, span, [this] { return m_cancelled.load(); });
}

bool ProbeCanceller::started(pid_t pid) {
    std::lock_guard lock(m_mutex);
    m_pid = pid;
    // A cancel that came after the spawn but before this call found no id to signal, so the child
    // is stopped here.
    if (m_cancelled) {
        ::kill(pid, SIGTERM);
        return false;
    }
    return true;
}

void ProbeCanceller::ended() {
    std::lock_guard lock(m_mutex);
    m_pid = 0;
}

bool ProbeReachable(const std::string& host, ProbeCanceller* canceller) {
    int out[2];
    // Close-on-exec keeps both pipe ends out of other programs started meanwhile; the copy made by
    // dup2 does not inherit it, so ping keeps its standard output.
    if (::pipe2(out, O_CLOEXEC) != 0) {
        logError(errno, "QELCln: ping pipe: %s", std::strerror(errno));
        return false;
    }
    Fd readEnd(out[0]), writeEnd(out[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // The host is one argument after "--": no shell sees it and ping cannot take it as an option.
    const char* argv[] = {"ping", "-c", "1", "--", host.c_str(), nullptr};
    pid_t pid = 0;
    const int spawned =
        ::posix_spawnp(&pid, "ping", &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end must be closed before reading, or the loop below would never see the
    // end of the output.
    writeEnd.reset();
    // posix_spawnp returns the error number, so errno is not consulted.
    if (spawned != 0) {
        logError(spawned, "QELCln: ping could not be started: %s", std::strerror(spawned));
        return false;
    }
    if (canceller) {
        // The result is not needed: a child already signalled closes its output, and the code
        // below still has to reap it.
        canceller->started(pid);
    }
    bool answered = false;
    std::string line;
    char buffer[256];
    // Reads to the end even after an answer, so that ping can finish writing. Lines are put
    // together across reads, because "bytes from" may be split between two buffers, and are cut at
    // 4096 characters to bound the memory.
    for (;;) {
        const ssize_t n = ::read(readEnd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        for (ssize_t i = 0; i < n; ++i) {
            if (buffer[i] == '\n') {
                answered = answered || line.find("bytes from") != std::string::npos;
                line.clear();
            } else if (line.size() < 4096) {
                line.push_back(buffer[i]);
            }
        }
    }
    // Covers a last line without a newline.
    answered = answered || line.find("bytes from") != std::string::npos;
    // The child is reaped only after the canceller has forgotten it, so that a cancel never
    // signals a process that reused its id.
    siginfo_t info{};
    // WNOWAIT waits for the exit but leaves the child unreaped, which keeps its id reserved until
    // waitpid below.
    while (::waitid(P_PID, pid, &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    if (canceller) {
        canceller->ended();
    }
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return answered && !(canceller && canceller->cancelled());
}

// Walks the netlink messages of one datagram and adds to the scan, which the caller carries from
// datagram to datagram. Structures are copied out with memcpy because the bytes need not be
// aligned for them. If several entries match, the last one wins.
void ParseNeighbourReply(const std::uint8_t* data, std::size_t size, std::uint32_t address,
                         NeighbourScan& scan) {
    std::size_t offset = 0;
    // The offset never passes size, or this unsigned subtraction would wrap; the step check at the
    // end of the loop ensures it.
    while (size - offset >= sizeof(nlmsghdr)) {
        nlmsghdr header;
        std::memcpy(&header, data + offset, sizeof header);
        // A length shorter than the header could stop the walk from advancing, and one beyond the
        // data would read past its end.
        if (header.nlmsg_len < sizeof header || header.nlmsg_len > size - offset) {
            scan.error = true;
            return;
        }
        const std::uint8_t* message = data + offset;
        const std::size_t length = header.nlmsg_len;
        if (header.nlmsg_type == NLMSG_DONE) {
            scan.done = true;
            return;
        }
        if (header.nlmsg_type == NLMSG_ERROR) {
            scan.error = true;
            return;
        }
        if (header.nlmsg_type == RTM_NEWNEIGH && length >= NLMSG_LENGTH(sizeof(ndmsg))) {
            ndmsg neighbour;
            std::memcpy(&neighbour, message + NLMSG_HDRLEN, sizeof neighbour);
            std::optional<std::uint32_t> destination;
            std::optional<HardwareAddress> link;
            std::size_t at = NLMSG_SPACE(sizeof(ndmsg));
            // Aligning can carry the position past the message end, so the order is tested before
            // the unsigned subtraction. A hardware address has rta_len 4 + 6 = 10 and advances by
            // 12.
            while (at < length && length - at >= sizeof(rtattr)) {
                rtattr attribute;
                std::memcpy(&attribute, message + at, sizeof attribute);
                // A malformed attribute ends this entry's list; what was read before it is still
                // used.
                if (attribute.rta_len < sizeof attribute || attribute.rta_len > length - at) {
                    break;
                }
                const std::size_t payload = attribute.rta_len - RTA_LENGTH(0);
                const std::uint8_t* value = message + at + RTA_LENGTH(0);
                // The payload sizes admit IPv4 destinations and six-byte link addresses; other
                // sizes are passed over.
                if (attribute.rta_type == NDA_DST && payload == 4) {
                    std::uint32_t dst;
                    std::memcpy(&dst, value, 4);
                    destination = dst;
                } else if (attribute.rta_type == NDA_LLADDR && payload == 6) {
                    HardwareAddress mac;
                    std::memcpy(mac.data(), value, 6);
                    link = mac;
                }
                at += RTA_ALIGN(attribute.rta_len);
            }
            // Entries still being resolved, or whose resolution failed, hold no current address.
            const bool usable = !(neighbour.ndm_state & (NUD_INCOMPLETE | NUD_FAILED));
            // An entry without a destination leaves the optional empty, which compares unequal to
            // any address.
            if (neighbour.ndm_family == AF_INET && usable && destination == address && link) {
                scan.found = link;
            }
        }
        const std::size_t step = NLMSG_ALIGN(length);
        if (step > size - offset) {
            return;
        }
        offset += step;
    }
}

// Collects datagrams until the kernel marks the end of the dump. The time limit covers the whole
// dump, not each read, and a match is returned only after the end marker; a timeout, an error or
// too much data gives nothing.
std::optional<HardwareAddress> ReadNeighbourDump(int fd, std::uint32_t address,
                                                 std::chrono::milliseconds limit, std::size_t maxBytes) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    NeighbourScan scan;
    std::size_t total = 0;
    std::array<std::uint8_t, 32768> buffer;
    while (!scan.done && !scan.error) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd ready{fd, POLLIN, 0};
        // The cast drops fractions of a millisecond, so one is added to keep poll from returning
        // just short of the deadline.
        const int polled = left.count() > 0 ? ::poll(&ready, 1, int(left.count()) + 1) : 0;
        if (polled < 0 && errno == EINTR) {
            continue;
        }
        if (polled <= 0) {
            logError(polled < 0 ? errno : 0, "QELCln: the neighbour table did not answer in time");
            return std::nullopt;
        }
        // MSG_TRUNC returns the datagram's real length, so a value above the buffer size reveals a
        // cut message. MSG_DONTWAIT keeps a false wake-up from blocking past the deadline.
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_TRUNC | MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (n <= 0 || static_cast<std::size_t>(n) > buffer.size()) {
            logError(n < 0 ? errno : 0, "QELCln: neighbour table could not be read");
            return std::nullopt;
        }
        total += static_cast<std::size_t>(n);
        if (total > maxBytes) {
            logError(0, "QELCln: the neighbour table is larger than %zu bytes; not read", maxBytes);
            return std::nullopt;
        }
        ParseNeighbourReply(buffer.data(), static_cast<std::size_t>(n), address, scan);
    }
    return scan.error ? std::nullopt : scan.found;
}

// Asks for the whole IPv4 table and leaves the search for the address to the parser. The table
// describes hosts on directly attached networks, so a host behind a router is not found.
std::optional<HardwareAddress> LookupNeighbour(std::uint32_t address) {
    Fd sock(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (sock.get() < 0) {
        logError(errno, "QELCln: neighbour table socket: %s", std::strerror(errno));
        return std::nullopt;
    }
    struct {
        nlmsghdr header;
        ndmsg body;
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(ndmsg));
    request.header.nlmsg_type = RTM_GETNEIGH;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    request.body.ndm_family = AF_INET;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(sock.get(), &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) < 0) {
        logError(errno, "QELCln: neighbour table request: %s", std::strerror(errno));
        return std::nullopt;
    }
    return ReadNeighbourDump(sock.get(), address, kNeighbourDumpTime, kNeighbourDumpMaxBytes);
}

} // namespace qelwol

namespace qelc {

namespace {

// Anything but data of exactly six bytes counts as no address, which keeps the copy below within
// bounds.
std::optional<qelwol::HardwareAddress> storedAddress(QELCConnectionOptions& options) {
    const Ref stored = options.connectionPhysicalAddress();
    if (!stored || !stored->isData() || stored->text().size() != 6) {
        return std::nullopt;
    }
    qelwol::HardwareAddress mac;
    std::memcpy(mac.data(), stored->text().data(), 6);
    return mac;
}

} // namespace

void QELCWakeOnLAN(QELCConnectionOptions& options) {
    if (const auto mac = storedAddress(options)) {
        qelwol::SendMagicPacket(options.connectionIPAddress(), *mac);
    }
}

// Blocks until ping exits or the canceller stops it; an address that ProbeHost rejects counts as
// not awake.
bool QELCIsAwake(QELCConnectionOptions& options, qelwol::ProbeCanceller* canceller) {
    const auto host = qelwol::ProbeHost(options.connectionAddress().value_or(""));
    return host && qelwol::ProbeReachable(*host, canceller);
}

void QELCUpdatePhysicalAddress(QELCConnectionOptions& options) {
    const std::uint32_t address = options.connectionIPAddress();
    if (address == 0) {
        return;
    }
    // A failed lookup leaves the stored address alone, so it survives while the host sleeps and
    // has dropped out of the table.
    if (const auto mac = qelwol::LookupNeighbour(address)) {
        QELCSetPhysicalAddress(options, *mac);
    }
}

// The size is passed explicitly because a hardware address may contain zero bytes. storedAddress
// reads this same six-byte form back.
void QELCSetPhysicalAddress(QELCConnectionOptions& options, const qelwol::HardwareAddress& mac) {
    options.setConnectionPhysicalAddress(
        Object::data(std::string(reinterpret_cast<const char*>(mac.data()), mac.size())));
}

// Reports success alone: when the name or the neighbour entry is not found, the callback is not
// called. It runs on the main queue, not on the lookup's thread.
void QELCLookUpPhysicalAddress(const std::string& connectionAddress,
                               std::function<void(const qelwol::HardwareAddress&)> found) {
    // On the lookup's thread, which the neighbour dump's own bounds free again.
    HostLookup::start(connectionHost(connectionAddress), [found = std::move(found)](std::uint32_t address) {
        if (address == 0 || !found) {
            return;
        }
        if (const auto mac = qelwol::LookupNeighbour(address)) {
            qelp::mainQueue().async([found, mac = *mac] { found(mac); });
        }
    });
}

// The thread starts in the body, after the members are constructed, because it uses m_canceller at
// once. It calls done itself, so done must not destroy the cycle: the destructor joins this very
// thread.
QELCWakeCycle::QELCWakeCycle(std::string address, std::optional<qelwol::HardwareAddress> mac,
                             std::optional<std::uint32_t> knownAddress, std::function<void(bool awake)> done,
                             int attempts) {
    m_thread = std::thread(
        [this, address = std::move(address), mac, knownAddress, done = std::move(done), attempts] {
            const auto host = qelwol::ProbeHost(address);
            if (!host) {
                qelwol::logError(0, "QELCln: Wake-on-LAN: not a host name or address: %s", address.c_str());
            }
            // The packet's address; a resolver that does not answer in time leaves it 0, and the
            // probes go on without packets.
            std::uint32_t ipAddress = knownAddress.value_or(0);
            // The IP address serves the packets alone, so without a hardware address no lookup is
            // made; ping resolves the name itself.
            if (host && mac && !knownAddress) {
                const auto lookup = HostLookup::start(*host);
                const auto giveUp = std::chrono::steady_clock::now() + kLookupWait;
                std::optional<std::uint32_t> answer;
                // Waits in slices of 50 ms so that a cancel is noticed soon, and gives up after
                // kLookupWait.
                while (!(answer = lookup->waitFor(std::chrono::milliseconds(50))) &&
                       !m_canceller.cancelled() && std::chrono::steady_clock::now() < giveUp) {
                }
                ipAddress = answer.value_or(0);
            }
            bool awake = false;
            // A rejected host skips the loop and reports false through done.
            for (int attempt = 0; host && attempt < attempts && !awake; ++attempt) {
                const auto began = std::chrono::steady_clock::now();
                if (mac) {
                    qelwol::SendMagicPacket(ipAddress, *mac);
                }
                awake = qelwol::ProbeReachable(*host, &m_canceller);
                if (!awake && attempt + 1 < attempts) {
                    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - began);
                    // Attempts start at least 2000 ms apart: a probe that took 700 ms is followed
                    // by a pause of 1300, one that took 3000 by none. No pause follows the last
                    // attempt.
                    if (m_canceller.waitFor(std::max(std::chrono::milliseconds(0),
                                                     std::chrono::milliseconds(2000) - spent))) {
                        break;
                    }
                }
                if (m_canceller.cancelled()) {
                    break;
                }
            }
            // A cancel before this test suppresses done; one that comes just after it does not, so
            // a caller of cancel() may still see the call.
            if (!m_canceller.cancelled() && done) {
                done(awake);
            }
        });
}

// Reads the options here, on the caller's thread, so the cycle's thread works on copies and the
// options need not outlive this call.
std::unique_ptr<QELCWakeCycle> QELCWakeCycle::start(QELCConnectionOptions& options,
                                                    std::function<void(bool awake)> done, int attempts) {
    return std::make_unique<QELCWakeCycle>(options.connectionAddress().value_or(""), storedAddress(options),
                                           std::nullopt, std::move(done), attempts);
}

// Cancelling first ends a running ping or pause, so the join does not wait for the remaining
// attempts. After the join the thread no longer uses this object.
QELCWakeCycle::~QELCWakeCycle() {
    cancel();
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

void QELCWakeCycle::cancel() {
    m_canceller.cancel();
}

} // namespace qelc
