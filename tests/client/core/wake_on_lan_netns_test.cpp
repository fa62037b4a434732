// Wake-on-LAN across the veth pair of two network namespaces that netns_pair.sh made: the program
// runs in one, the sleeping server's receiver in the other. Nothing here runs in the machine's own
// namespace.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "client/core/connection_options.h"
#include "client/core/object.h"
#include "client/core/wake_on_lan.h"
#include "client/windows/discovery_support.h"

namespace {

using namespace qelwol;
using discovery_test::CurrentPair;
using discovery_test::InNamespace;
using discovery_test::NetnsPair;

// Standard output is joined from pieces of up to 255 characters, so long lines come back whole.
// The exit status is dropped, and a command that prints nothing gives an empty string.
std::string run(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, p)) {
            out += buffer;
        }
        ::pclose(p);
    }
    return out;
}

// %x stores an unsigned int, so the values pass through a wider array before being narrowed to
// bytes. A newline after the sixth value is ignored.
HardwareAddress parseMac(const std::string& text) {
    HardwareAddress mac{};
    unsigned v[6] = {};
    std::sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]);
    for (int i = 0; i < 6; ++i) {
        mac[i] = static_cast<std::uint8_t>(v[i]);
    }
    return mac;
}

// Sets the connection address alone; a test that needs a hardware address stores one itself.
std::shared_ptr<qelc::QELCConnectionOptions> optionsFor(const std::string& address) {
    auto options = qelc::QELCConnectionOptions::connectionWithValues(nullptr);
    options->setConnectionAddress(address);
    return options;
}

// A missing value, one that is not data and one of another size all read as nothing, so the copy
// below always has exactly six bytes to take.
std::optional<HardwareAddress> stored(qelc::QELCConnectionOptions& options) {
    const auto data = options.connectionPhysicalAddress();
    if (!data || !data->isData() || data->text().size() != 6) {
        return std::nullopt;
    }
    HardwareAddress mac;
    std::memcpy(mac.data(), data->text().data(), 6);
    return mac;
}

// The tests act from the current namespace while the receiving socket lives in the peer one, so a
// datagram has to cross the link to be seen.
class WakeNetns : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        auto found = CurrentPair(why);
        if (!found) {
            // Skipping in SetUp keeps the test body from running, so no test uses an empty pair.
            GTEST_SKIP() << why;
        }
        pair = *found;
    }
    // The server's port 9 in the peer namespace, with the destination address of what it gets.
    int openReceiver() {
        int fd = -1;
        // A socket stays in the namespace where it was created, so the descriptor can be read from
        // the test's own namespace once this returns.
        EXPECT_TRUE(InNamespace(pair.peer, [&] {
            fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            // With IP_PKTINFO the kernel attaches the destination address to each datagram; the
            // payload alone cannot tell a broadcast from a unicast.
            const int on = 1;
            ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
            sockaddr_in any{};
            // The address stays zero, meaning any. A socket bound to the server's own address
            // would not be given packets sent to the broadcast address.
            any.sin_family = AF_INET;
            any.sin_port = htons(kWakePort);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
                ::close(fd);
                fd = -1;
            }
        }));
        return fd;
    }
    struct Received {
        std::vector<std::uint8_t> bytes;
        // In network byte order, and zero if the datagram came without packet information.
        std::uint32_t destination = 0;
    };
    static std::optional<Received> receive(int fd, std::chrono::seconds bound) {
        pollfd p{fd, POLLIN, 0};
        // Both a timeout (0) and a failure (-1) end here, so an empty result means that nothing
        // could be read within the bound.
        if (::poll(&p, 1, static_cast<int>(bound.count() * 1000)) != 1) {
            return std::nullopt;
        }
        Received r;
        // Much more room than the packet needs, so an overlong datagram shows its real size
        // instead of being cut to one that matches.
        r.bytes.resize(2048);
        iovec io{r.bytes.data(), r.bytes.size()};
        // The CMSG macros read headers in place, so the buffer needs the alignment of cmsghdr.
        alignas(cmsghdr) char control[256];
        msghdr m{};
        m.msg_iov = &io;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(fd, &m, 0);
        if (n < 0) {
            return std::nullopt;
        }
        r.bytes.resize(static_cast<std::size_t>(n));
        for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                in_pktinfo info;
                std::memcpy(&info, CMSG_DATA(c), sizeof info);
                // ipi_addr is the destination from the packet's header, whereas ipi_spec_dst would
                // be a local address of the receiver.
                r.destination = info.ipi_addr.s_addr;
            }
        }
        return r;
    }
    NetnsPair pair;
};

TEST_F(WakeNetns, ServerGetsTheMagicPacketAtItsSubnetsBroadcast) {
    // The socket is bound before the wake call because a datagram that reaches a port without a
    // socket is lost. Once bound, the packet waits in its queue until it is read.
    const int fd = openReceiver();
    ASSERT_GE(fd, 0);
    const HardwareAddress mac{0x02, 0x00, 0x5e, 0x10, 0x20, 0x30};
    auto options = optionsFor(pair.peerAddr + ":3389");
    // The address is stored as six raw bytes, not as text with colons.
    options->setConnectionPhysicalAddress(qelc::Object::data(std::string(mac.begin(), mac.end())));
    qelc::QELCWakeOnLAN(*options);
    const auto got = receive(fd, std::chrono::seconds(30));
    ::close(fd);
    ASSERT_TRUE(got);
    const auto packet = MagicPacket(mac);
    EXPECT_EQ(got->bytes, std::vector<std::uint8_t>(packet.begin(), packet.end()));
    EXPECT_EQ(got->destination, DirectedBroadcast(inet_addr(pair.peerAddr.c_str())));
}

TEST_F(WakeNetns, NoStoredAddressSendsNothing) {
    const int fd = openReceiver();
    ASSERT_GE(fd, 0);
    auto options = optionsFor(pair.peerAddr);
    qelc::QELCWakeOnLAN(*options);
    // A packet of the probe's own kind proves the receiver would have seen one.
    const HardwareAddress marker{2, 0, 0, 0, 0, 9};
    // Sent after the wake call, so a packet wrongly sent for the options would be first in the
    // queue and be read in place of the marker.
    ASSERT_TRUE(SendMagicPacket(inet_addr(pair.peerAddr.c_str()), marker));
    const auto got = receive(fd, std::chrono::seconds(30));
    ::close(fd);
    ASSERT_TRUE(got);
    // The first copy of the address follows six 0xFF bytes, so its last byte, the marker's 9, is
    // at offset 11.
    EXPECT_EQ(got->bytes[6 + 5], 9) << "the first datagram came from the options without an address";
}

TEST_F(WakeNetns, ProbeAnswersForTheServerOnly) {
    EXPECT_TRUE(qelc::QELCIsAwake(*optionsFor(pair.peerAddr + ":3389")));
    EXPECT_TRUE(ProbeReachable("127.0.0.1"));
    // No one has this address on the link: ping reports it unreachable or times out.
    EXPECT_FALSE(ProbeReachable("10.213.7.99"));
}

TEST_F(WakeNetns, HardwareAddressComesFromTheNeighbourTable) {
    // A permanent entry is taken as it is.
    ASSERT_EQ(std::system("ip neigh replace 10.213.7.50 lladdr 02:00:00:00:00:01 nud permanent dev nb0"), 0);
    // The entry is keyed by the bare address, so the port has to be cut off before the table is
    // searched.
    auto permanent = optionsFor("10.213.7.50:3389");
    qelc::QELCUpdatePhysicalAddress(*permanent);
    EXPECT_EQ(stored(*permanent), (HardwareAddress{2, 0, 0, 0, 0, 1}));

    // The peer's real address, learnt by the kernel once a probe has reached it.
    ASSERT_TRUE(ProbeReachable(pair.peerAddr));
    // The link is listed inside the peer's namespace, and sed keeps just the address after
    // link/ether.
    const std::string peerMac =
        run("ip -n " + pair.peer + " -o link show nb1 | sed -n 's/.*link\\/ether \\([0-9a-f:]*\\).*/\\1/p'");
    // Six pairs of digits and five colons are 17 characters; the newline is the eighteenth.
    ASSERT_EQ(peerMac.size(), 18u) << peerMac;
    auto learnt = optionsFor(pair.peerAddr);
    qelc::QELCUpdatePhysicalAddress(*learnt);
    EXPECT_EQ(stored(*learnt), parseMac(peerMac));

    // No entry leaves what was stored.
    auto absent = optionsFor("10.213.7.51");
    // The length is given because the literal contains zero bytes; without it the string would end
    // after the first byte.
    absent->setConnectionPhysicalAddress(qelc::Object::data(std::string("\x02\x00\x00\x00\x00\x07", 6)));
    qelc::QELCUpdatePhysicalAddress(*absent);
    EXPECT_EQ(stored(*absent), (HardwareAddress{2, 0, 0, 0, 0, 7}));
}

TEST_F(WakeNetns, WakeCycleWakesAndProbesTheServer) {
    const int fd = openReceiver();
    ASSERT_GE(fd, 0);
    const HardwareAddress mac{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    auto options = optionsFor(pair.peerAddr + ":3389");
    options->setConnectionPhysicalAddress(qelc::Object::data(std::string(mac.begin(), mac.end())));
    // These are declared before the cycle so that they are destroyed after it, as its callback
    // uses them by reference.
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<bool> result;
    auto cycle = qelc::QELCWakeCycle::start(*options, [&](bool awake) {
        std::lock_guard lock(mutex);
        result = awake;
        changed.notify_all();
    });
    {
        std::unique_lock lock(mutex);
        // The predicate is checked under the lock before sleeping, so a callback that came early
        // is not missed.
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(90), [&] { return result.has_value(); }));
    }
    EXPECT_EQ(result, true);
    // The cycle has already reported, so the packet it sent is waiting in the socket's queue.
    const auto got = receive(fd, std::chrono::seconds(30));
    ::close(fd);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->bytes.size(), kMagicPacketSize);
}

} // namespace
