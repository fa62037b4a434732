// Waking a server before connecting: the magic packet to the server's /24 directed broadcast
// address, one reachability probe with the system's ping, and the server's hardware address from
// the kernel's neighbour table. Everything here blocks but QELCLookUpPhysicalAddress; the workspace
// runs the rest through QELCWakeCycle, off the main thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>

namespace qelc {
class QELCConnectionOptions;
}

namespace qelwol {

using HardwareAddress = std::array<std::uint8_t, 6>;

constexpr std::size_t kMagicPacketSize = 102;
constexpr std::uint16_t kWakePort = 9;

// 6 x 0xFF, then the hardware address 16 times.
std::array<std::uint8_t, kMagicPacketSize> MagicPacket(const HardwareAddress& mac);

// The address with its last octet 255; both in network byte order.
std::uint32_t DirectedBroadcast(std::uint32_t address);

// One datagram to UDP port 9 of the directed broadcast of `address` (network byte order). No
// packet for the address 0 (no address, or a name that did not resolve). False, with the reason
// logged, when the socket cannot be made or configured for broadcast.
bool SendMagicPacket(std::uint32_t address, const HardwareAddress& mac);

// The host part of a connection address (the text before its first ':'), when it is a host name or
// a dotted IPv4 address that ping can only read as its destination.
std::optional<std::string> ProbeHost(std::string_view connectionAddress);

// Cancels a probe from another thread: the running ping is ended.
class ProbeCanceller {
public:
    void cancel();
    bool cancelled() const { return m_cancelled.load(); }
    // Waits for `span` or until cancel(); true when cancelled.
    bool waitFor(std::chrono::milliseconds span);

private:
    friend bool ProbeReachable(const std::string&, ProbeCanceller*);
    bool started(pid_t pid);
    void ended();

    std::mutex m_mutex;
    std::condition_variable m_wake;
    pid_t m_pid = 0;
    std::atomic<bool> m_cancelled{false};
};

// One `ping -c 1 -- host`, started without a shell; true when a line of its output contains
// "bytes from". Waits until ping has ended (its own time-out bounds it).
bool ProbeReachable(const std::string& host, ProbeCanceller* canceller = nullptr);

// The neighbour dump's answer, read message by message from the kernel's replies.
struct NeighbourScan {
    std::optional<HardwareAddress> found;
    bool done = false;  // NLMSG_DONE seen
    bool error = false; // NLMSG_ERROR, or a message that does not fit its datagram
};

// Folds one datagram of an RTM_GETNEIGH dump into `scan`, looking for `address` (network byte
// order). Every length is checked against the datagram before it is read.
void ParseNeighbourReply(const std::uint8_t* data, std::size_t size, std::uint32_t address,
                         NeighbourScan& scan);

// The whole dump that one read may take, in time and in bytes: a table that does not end within
// them is given up.
constexpr std::chrono::milliseconds kNeighbourDumpTime{5000};
constexpr std::size_t kNeighbourDumpMaxBytes = 4 << 20;

// Reads the replies of an RTM_GETNEIGH dump already requested on `fd` until NLMSG_DONE, an
// error, `limit` or `maxBytes`, whichever comes first.
std::optional<HardwareAddress> ReadNeighbourDump(int fd, std::uint32_t address,
                                                 std::chrono::milliseconds limit, std::size_t maxBytes);

// The IPv4 neighbour table's hardware address for `address` (network byte order).
std::optional<HardwareAddress> LookupNeighbour(std::uint32_t address);

} // namespace qelwol

namespace qelc {

// The connection options' side: "physaddr" and the server's address of section "host".
void QELCWakeOnLAN(QELCConnectionOptions& options);
bool QELCIsAwake(QELCConnectionOptions& options, qelwol::ProbeCanceller* canceller = nullptr);
// Blocks on the resolver and the neighbour table: not for the main thread.
void QELCUpdatePhysicalAddress(QELCConnectionOptions& options);
// The server's hardware address without holding the caller: the host part of the address is
// resolved and the neighbour table read on a thread of their own; `found` then runs on the main
// queue with the address found (not at all without one).
void QELCSetPhysicalAddress(QELCConnectionOptions& options, const qelwol::HardwareAddress& mac);
void QELCLookUpPhysicalAddress(const std::string& connectionAddress,
                               std::function<void(const qelwol::HardwareAddress&)> found);

// The wake cycle on a thread of its own: a packet, then a probe, until a probe answers or the
// attempts run out; attempts start at least two seconds apart. `done` runs once on that thread
// (true when the server answered), never after cancel(); the caller moves it to its own thread.
// Without `ipAddress` the cycle's thread resolves the address's host itself, waiting for the
// resolver at most kLookupWait. The destructor cancels and joins; it never waits for a resolver.
class QELCWakeCycle {
public:
    static constexpr int kDefaultAttempts = 12;
    static constexpr std::chrono::milliseconds kLookupWait{20000};

    QELCWakeCycle(std::string address, std::optional<qelwol::HardwareAddress> mac,
                  std::optional<std::uint32_t> ipAddress, std::function<void(bool awake)> done,
                  int attempts = kDefaultAttempts);
    // From the options' current values.
    static std::unique_ptr<QELCWakeCycle> start(QELCConnectionOptions& options,
                                                std::function<void(bool awake)> done,
                                                int attempts = kDefaultAttempts);
    ~QELCWakeCycle();
    QELCWakeCycle(const QELCWakeCycle&) = delete;
    QELCWakeCycle& operator=(const QELCWakeCycle&) = delete;

    void cancel();

private:
    qelwol::ProbeCanceller m_canceller;
    std::thread m_thread;
};

} // namespace qelc
