// The magic packet, the probe's host and its ping (a stand-in on PATH that records its arguments),
// the neighbour dump's parsing and the wake cycle's end. Nothing here sends a datagram.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "client/core/host_lookup.h"
#include "client/core/wake_on_lan.h"

namespace {

using namespace qelwol;
using qelc::QELCWakeCycle;

// The result is in network byte order, the form in which the tests hand addresses to the code and
// compare them.
std::uint32_t ip(const char* text) {
    return inet_addr(text);
}

TEST(WakeOnLAN, MagicPacketIsSixFFsAndSixteenAddresses) {
    const HardwareAddress mac{0x02, 0x1a, 0x2b, 0x3c, 0x4d, 0xff};
    const auto packet = MagicPacket(mac);
    // Six bytes of 0xFF and sixteen copies of a six-byte address: 6 + 16 * 6 = 102.
    ASSERT_EQ(packet.size(), 102u);
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(packet[i], 0xFF) << i;
    }
    for (std::size_t i = 6; i < 102; ++i) {
        // Offset 6 maps to the address's first byte and offset 101 to its last, since 95 % 6 is 5.
        EXPECT_EQ(packet[i], mac[(i - 6) % 6]) << i;
    }
}

TEST(WakeOnLAN, DestinationIsTheSlash24Broadcast) {
    const struct {
        const char *server, *broadcast;
    } cases[] = {{"192.168.5.17", "192.168.5.255"},
                 {"10.0.0.0", "10.0.0.255"},
                 {"10.213.7.255", "10.213.7.255"},
                 {"172.16.200.1", "172.16.200.255"}};
    // The last octet becomes 255 whatever it was, so an address that already ends in 255 maps to
    // itself.
    for (const auto& c : cases) {
        EXPECT_EQ(DirectedBroadcast(ip(c.server)), ip(c.broadcast)) << c.server;
    }
    // No address (a name that did not resolve) sends nothing, never to 255.255.255.255.
    EXPECT_FALSE(SendMagicPacket(0, HardwareAddress{1, 2, 3, 4, 5, 6}));
}

TEST(WakeOnLAN, ProbeHostIsANameOrAddressWithoutItsPort) {
    const struct {
        const char* address;
        // ":4000" has nothing before its port, and a leading dash could be read by ping as an
        // option, so both give null.
        const char* host; // null: nothing is probed
    } cases[] = {
        {"192.168.5.17:3389", "192.168.5.17"},
        {"server.example:4000", "server.example"},
        {"office-pc", "office-pc"},
        {"10.1.2.3", "10.1.2.3"},
        {"", nullptr},
        {":4000", nullptr},
        {"-f", nullptr},
        {"-c100:1", nullptr},
        {"a b;c", nullptr},
        {"$(reboot)", nullptr},
        {"host\nname", nullptr},
        {"x`id`", nullptr},
    };
    for (const auto& c : cases) {
        const auto host = ProbeHost(c.address);
        if (c.host) {
            EXPECT_EQ(host, std::optional<std::string>(c.host)) << c.address;
        } else {
            EXPECT_EQ(host, std::nullopt) << c.address;
        }
    }
    // The letters themselves are allowed, so the length alone refuses this name; a DNS name has at
    // most 253 characters.
    EXPECT_EQ(ProbeHost(std::string(254, 'a')), std::nullopt);
}

// A directory whose `ping` prints a given output and records its arguments one per line; it is
// put first on PATH while the fixture lives.
class FakePing : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name into this array, so it cannot be a literal.
        char pattern[] = "/tmp/qel-wol-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_dir = pattern;
        const char* path = std::getenv("PATH");
        // Copied before setenv runs, because the pointer from getenv may no longer hold once the
        // variable changes. An unset PATH is kept as an empty string.
        m_path = path ? path : "";
        ::setenv("PATH", (m_dir + ":" + m_path).c_str(), 1);
    }
    void TearDown() override {
        ::setenv("PATH", m_path.c_str(), 1);
        std::filesystem::remove_all(m_dir);
    }
    // The script records its arguments before it runs the body, so they are there even when the
    // body never returns. Each run overwrites the record, and installing again replaces the
    // script.
    void install(const std::string& body) {
        const std::string file = m_dir + "/ping";
        std::ofstream(file) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << m_dir
                            << "/args'\n"
                            << body << "\n";
        ::chmod(file.c_str(), 0755);
    }
    // A file that does not exist yet reads as an empty list, which lets tests poll this to learn
    // when ping has started.
    std::vector<std::string> arguments() {
        std::ifstream in(m_dir + "/args");
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) {
            out.push_back(line);
        }
        return out;
    }
    std::string m_dir, m_path;
};

TEST_F(FakePing, AwakeWhenALineSaysBytesFrom) {
    const struct {
        const char* output;
        bool awake;
    } cases[] = {
        {"PING h (10.0.0.2) 56(84) bytes of data.\n64 bytes from 10.0.0.2: icmp_seq=1 ttl=64\n", true},
        {"PING h (10.0.0.2) 56(84) bytes of data.\nFrom 10.0.0.1 icmp_seq=1 Destination Host "
         "Unreachable\n",
         false},
        {"", false},
        // The last line needs no newline; a line longer than one read still counts.
        {"64 bytes from 10.0.0.2", true},
        {"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
         "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx 64 bytes from h\n",
         true},
        // "bytes" and "from" on different lines are no answer.
        {"64 bytes\nfrom h\n", false},
    };
    for (const auto& c : cases) {
        // The output becomes the format of a printf inside single quotes, with newlines written as
        // \n so that the script stays on one line. A case must therefore contain no single quote,
        // percent sign or backslash.
        std::string escaped;
        for (const char ch : std::string(c.output)) {
            escaped += ch == '\n' ? std::string("\\n") : std::string(1, ch);
        }
        install("printf '" + escaped + "'");
        EXPECT_EQ(ProbeReachable("h"), c.awake) << c.output;
    }
}

TEST_F(FakePing, HostIsOneArgumentAfterTheOptions) {
    // The answer is the same for each host, so the recorded arguments are what tell the cases
    // apart.
    install("echo '64 bytes from x'");
    // Even a host the options' side would refuse goes to ping as data, never through a shell.
    for (const char* host : {"10.0.0.2", "a b;c", "-f", "$(touch pwned)"}) {
        EXPECT_TRUE(ProbeReachable(host)) << host;
        // "--" ends ping's options, so "-f" after it is taken as a host. "a b;c" must stay one
        // line of the record, which shows that it was not split.
        EXPECT_EQ(arguments(), (std::vector<std::string>{"-c", "1", "--", host})) << host;
    }
    // A shell that expanded the last host would have created this file in the working directory.
    EXPECT_FALSE(std::filesystem::exists("pwned"));
}

TEST_F(FakePing, MissingPingIsNotAwake) {
    ::setenv("PATH", m_dir.c_str(), 1); // no ping installed here
    // PATH now holds nothing but the empty directory, so the system's own ping cannot be found
    // either, and failing to start it counts as no answer.
    EXPECT_FALSE(ProbeReachable("10.0.0.2"));
}

TEST_F(FakePing, CancelEndsARunningProbe) {
    // exec puts the sleep in the shell's own process, so there is one process to end and not a
    // shell with a child. Its one line of output is not an answer, so the probe keeps reading.
    install("echo started; exec sleep 600");
    ProbeCanceller canceller;
    const auto began = std::chrono::steady_clock::now();
    std::thread probe([&] { EXPECT_FALSE(ProbeReachable("h", &canceller)); });
    // The probe is under way once ping has written its arguments.
    while (arguments().empty() && std::chrono::steady_clock::now() - began < std::chrono::seconds(30)) {
        std::this_thread::yield();
    }
    canceller.cancel();
    probe.join();
    // Well below the 600 seconds of the sleep, so ending in time shows that the cancel worked and
    // not that ping finished.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(60));
}

// Collects what the cycle's callback reports. The callback changes the fields under the mutex, and
// the waiter tests the count there too, so a call made before the wait begins is still seen.
struct Outcome {
    std::mutex mutex;
    std::condition_variable changed;
    int calls = 0;
    bool awake = false;
    bool waitForCall(std::chrono::seconds bound) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, bound, [&] { return calls > 0; });
    }
};

TEST_F(FakePing, WakeCycleEndsWhenTheServerAnswersOrAttemptsRunOut) {
    // In the first case the first probe is answered and the other four attempts go unused. In the
    // second no probe is answered, so both attempts are spent before false is reported.
    const struct {
        const char* script;
        int attempts;
        bool awake;
        int probes;
    } cases[] = {
        {"echo '64 bytes from h'", 5, true, 1},
        {"echo 'Destination Host Unreachable'", 2, false, 2},
    };
    for (const auto& c : cases) {
        // The runs file is appended to, unlike the argument record, so lines left from the case
        // before would be counted again.
        std::filesystem::remove(m_dir + "/runs");
        // The count is written before the scripted answer, so each start of ping leaves one line
        // whatever it then prints.
        install("echo x >> '" + m_dir + "/runs'; " + c.script);
        Outcome outcome;
        {
            // Address 0: no packet leaves this namespace.
            QELCWakeCycle cycle(
                "h:4000", HardwareAddress{2, 0, 0, 0, 0, 1}, 0,
                [&](bool awake) {
                    std::lock_guard lock(outcome.mutex);
                    ++outcome.calls;
                    outcome.awake = awake;
                    outcome.changed.notify_all();
                },
                c.attempts);
            ASSERT_TRUE(outcome.waitForCall(std::chrono::seconds(60)));
        }
        // The cycle has been destroyed by now and its thread joined, so the fields can be read
        // without the lock, and a second callback would have been counted.
        EXPECT_EQ(outcome.calls, 1);
        EXPECT_EQ(outcome.awake, c.awake);
        std::ifstream runs(m_dir + "/runs");
        int lines = 0;
        for (std::string line; std::getline(runs, line);) {
            // The comparison adds one for each line that is exactly "x", giving the number of
            // times ping ran.
            lines += line == "x";
        }
        EXPECT_EQ(lines, c.probes);
    }
}

TEST_F(FakePing, CancelledCycleEndsWithoutCallingBack) {
    // A ping that prints nothing and does not end holds the cycle in its first probe.
    install("exec sleep 600");
    // A plain bool is enough, because it is read after the destructor has joined the thread that
    // could set it.
    bool called = false;
    const auto began = std::chrono::steady_clock::now();
    {
        QELCWakeCycle cycle("h", std::nullopt, 0, [&](bool) { called = true; });
        // Waits until ping is running, so that the cancellation meets a probe in progress and not
        // a cycle that has yet to start one.
        while (arguments().empty() && std::chrono::steady_clock::now() - began < std::chrono::seconds(30)) {
            std::this_thread::yield();
        }
    } // the destructor cancels and joins
    EXPECT_FALSE(called);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(60));
}

// Netlink messages as the kernel writes them.
struct Dump {
    // Messages one after another, as a single read from a netlink socket would deliver them.
    std::vector<std::uint8_t> bytes;
    void add(const void* data, std::size_t size) {
        const auto* p = static_cast<const std::uint8_t*>(data);
        bytes.insert(bytes.end(), p, p + size);
        // Each netlink header must start at a multiple of four, so the end is padded with zeros.
        bytes.resize(NLMSG_ALIGN(bytes.size()));
    }
    // Builds one table entry: header, ndmsg, then the attributes. With an IPv4 destination and a
    // six-byte link address that is 16 + 12 + 8 + 12 = 48 bytes. An absent destination or an empty
    // link address leaves its attribute out altogether.
    void neighbour(std::uint8_t family, std::uint16_t state, std::optional<std::uint32_t> dst,
                   std::vector<std::uint8_t> lladdr) {
        std::vector<std::uint8_t> m(NLMSG_SPACE(sizeof(ndmsg)));
        ndmsg body{};
        body.ndm_family = family;
        body.ndm_state = state;
        std::memcpy(m.data() + NLMSG_HDRLEN, &body, sizeof body);
        auto attribute = [&](std::uint16_t type, const void* data, std::size_t size) {
            // The recorded length leaves out the padding while the space taken includes it: a
            // six-byte address has length 10 but takes 12 bytes.
            rtattr a{static_cast<unsigned short>(RTA_LENGTH(size)), type};
            // An offset is kept and not a pointer, because the resize may move the buffer.
            const std::size_t at = m.size();
            m.resize(at + RTA_SPACE(size));
            std::memcpy(m.data() + at, &a, sizeof a);
            std::memcpy(m.data() + at + RTA_LENGTH(0), data, size);
        };
        if (dst) attribute(NDA_DST, &*dst, 4);
        if (!lladdr.empty()) attribute(NDA_LLADDR, lladdr.data(), lladdr.size());
        // The header is filled in last, when the size with all attributes is known. NLM_F_MULTI
        // marks one part of a longer answer.
        nlmsghdr header{static_cast<std::uint32_t>(m.size()), RTM_NEWNEIGH, NLM_F_MULTI, 1, 0};
        std::memcpy(m.data(), &header, sizeof header);
        add(m.data(), m.size());
    }
    // A message with one zeroed int as its body, used both for the end of a dump and for an error
    // answer.
    void control(std::uint16_t type) {
        std::vector<std::uint8_t> m(NLMSG_SPACE(sizeof(int)));
        nlmsghdr header{static_cast<std::uint32_t>(m.size()), type, NLM_F_MULTI, 1, 0};
        std::memcpy(m.data(), &header, sizeof header);
        add(m.data(), m.size());
    }
};

TEST(NeighbourDump, FindsTheServersUsableEntry) {
    // Two different link addresses, so that taking the wrong entry's address shows as a mismatch
    // and not as a pass.
    const std::vector<std::uint8_t> mac{0x02, 0, 0, 0, 0, 0x01}, other{0x02, 0, 0, 0, 0, 0x02};
    const HardwareAddress expected{0x02, 0, 0, 0, 0, 0x01};
    const std::uint32_t server = ip("10.213.7.50");
    // Cases that find nothing mostly differ from a good entry in one respect. "failed" and "other
    // family" still carry the server's address and a full link address, so the state or the family
    // has to rule them out.
    const struct {
        const char* what;
        std::function<void(Dump&)> fill;
        std::optional<HardwareAddress> found;
    } cases[] = {
        {"entry", [&](Dump& d) { d.neighbour(AF_INET, NUD_PERMANENT, server, mac); }, expected},
        {"after others",
         [&](Dump& d) {
             d.neighbour(AF_INET, NUD_REACHABLE, ip("10.213.7.2"), other);
             // A stale entry still holds a link address, just not a recently confirmed one, so it
             // counts as usable. It comes second, which makes the parser step over a whole message
             // first.
             d.neighbour(AF_INET, NUD_STALE, server, mac);
         },
         expected},
        {"other address", [&](Dump& d) { d.neighbour(AF_INET, NUD_REACHABLE, ip("10.213.7.2"), mac); },
         std::nullopt},
        {"still resolving", [&](Dump& d) { d.neighbour(AF_INET, NUD_INCOMPLETE, server, {}); }, std::nullopt},
        {"failed", [&](Dump& d) { d.neighbour(AF_INET, NUD_FAILED, server, mac); }, std::nullopt},
        {"no link address", [&](Dump& d) { d.neighbour(AF_INET, NUD_PERMANENT, server, {}); }, std::nullopt},
        {"short link address",
         [&](Dump& d) {
             // Three bytes cannot fill a hardware address, and copying six would run past the
             // attribute.
             d.neighbour(AF_INET, NUD_PERMANENT, server, {2, 0, 0});
         },
         std::nullopt},
        {"other family", [&](Dump& d) { d.neighbour(AF_INET6, NUD_PERMANENT, server, mac); }, std::nullopt},
        {"no destination", [&](Dump& d) { d.neighbour(AF_INET, NUD_PERMANENT, std::nullopt, mac); },
         std::nullopt},
    };
    for (const auto& c : cases) {
        Dump dump;
        c.fill(dump);
        // The end marker follows in each case, so done must be set whether or not an entry was
        // found.
        dump.control(NLMSG_DONE);
        NeighbourScan scan;
        ParseNeighbourReply(dump.bytes.data(), dump.bytes.size(), server, scan);
        EXPECT_TRUE(scan.done) << c.what;
        EXPECT_FALSE(scan.error) << c.what;
        EXPECT_EQ(scan.found, c.found) << c.what;
    }
}

TEST(NeighbourDump, MalformedRepliesAreRefused) {
    const std::uint32_t server = ip("10.213.7.50");
    const std::vector<std::uint8_t> mac{2, 0, 0, 0, 0, 1};
    Dump good;
    good.neighbour(AF_INET, NUD_PERMANENT, server, mac);

    // Every cut of a message either stops the scan with an error or leaves nothing found.
    for (std::size_t size = 0; size < good.bytes.size(); ++size) {
        NeighbourScan scan;
        ParseNeighbourReply(good.bytes.data(), size, server, scan);
        EXPECT_FALSE(scan.found) << size;
        EXPECT_FALSE(scan.done) << size;
    }

    // A message length beyond the datagram, or below its header.
    for (std::uint32_t length : {std::uint32_t(good.bytes.size() + 4), std::uint32_t(8), 0xFFFFFFFFu}) {
        auto bytes = good.bytes;
        // The length is the first field of the header. The three values are 52 for a message of
        // 48, 8 where the header alone takes 16, and one that wraps to 0 when rounded up to four
        // in 32 bits.
        std::memcpy(bytes.data(), &length, 4);
        NeighbourScan scan;
        ParseNeighbourReply(bytes.data(), bytes.size(), server, scan);
        EXPECT_TRUE(scan.error) << length;
        EXPECT_FALSE(scan.found) << length;
    }

    // An attribute that claims more than its message holds ends the walk of that message.
    {
        auto bytes = good.bytes;
        const unsigned short huge = 0xFFFF;
        // The first attribute begins after 16 + 12 = 28 bytes with its two-byte length. Only 20
        // bytes remain there, so the walk stops before it has a destination or a link address.
        std::memcpy(bytes.data() + NLMSG_SPACE(sizeof(ndmsg)), &huge, 2);
        NeighbourScan scan;
        ParseNeighbourReply(bytes.data(), bytes.size(), server, scan);
        EXPECT_FALSE(scan.found);
    }

    // The kernel's error answer.
    Dump error;
    // The body is just a zeroed int, and the scan still has to report an error for it.
    error.control(NLMSG_ERROR);
    NeighbourScan scan;
    ParseNeighbourReply(error.bytes.data(), error.bytes.size(), server, scan);
    EXPECT_TRUE(scan.error);
}

} // namespace

// The read of a dump ends at its own bounds: a peer that keeps sending (a neighbour table without
// end) at the byte bound, one that falls silent at the time bound.
TEST(NeighbourDump, ReadingEndsAtItsByteAndTimeBounds) {
    const std::uint32_t server = ip("10.213.7.50");
    const std::vector<std::uint8_t> mac{2, 0, 0, 0, 0, 1};
    Dump other;
    // A hundred entries of 48 bytes make 4800 bytes a send, none of them for the server, so
    // reading goes on until a bound ends it.
    for (int i = 0; i < 100; ++i) {
        other.neighbour(AF_INET, NUD_REACHABLE, ip("10.213.7.2"), mac);
    }
    Dump complete;
    complete.neighbour(AF_INET, NUD_PERMANENT, server, mac);
    complete.control(NLMSG_DONE);
    const struct {
        const char* what;
        const Dump* first;
        // True makes the writer repeat the dump until it is stopped; false sends it once and then
        // stays quiet.
        bool endless;
        std::optional<HardwareAddress> found;
    } cases[] = {
        {"a whole dump", &complete, false, HardwareAddress{2, 0, 0, 0, 0, 1}},
        {"no end", &other, true, std::nullopt},
        {"silence", &other, false, std::nullopt},
    };
    // 262144 bytes, which 55 sends of 4800 are enough to pass.
    constexpr std::size_t kBytes = 256 * 1024;
    constexpr auto kTime = std::chrono::milliseconds(2000);
    for (const auto& c : cases) {
        int pair[2];
        // SOCK_SEQPACKET keeps message boundaries, so each send arrives as a unit, as a netlink
        // datagram does.
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
        std::atomic<bool> stop{false};
        std::atomic<std::size_t> sent{0};
        std::thread writer([&] {
            do {
                // Once the other end is shut down the send fails, and MSG_NOSIGNAL keeps that from
                // raising SIGPIPE and ending the test program.
                const ssize_t n = ::send(pair[1], c.first->bytes.data(), c.first->bytes.size(), MSG_NOSIGNAL);
                if (n <= 0) {
                    break;
                }
                sent += std::size_t(n);
            } while (c.endless && !stop);
        });
        const auto began = std::chrono::steady_clock::now();
        EXPECT_EQ(
            ReadNeighbourDump(pair[0], server, c.endless ? std::chrono::milliseconds(120000) : kTime, kBytes),
            c.found)
            << c.what;
        const auto took = std::chrono::steady_clock::now() - began;
        // The flag stops the loop, and the shutdown after it frees a writer blocked on a full
        // buffer. The sockets are closed only after the join, so the writer never uses a
        // descriptor that has been closed.
        stop = true;
        ::shutdown(pair[0], SHUT_RDWR);
        writer.join();
        ::close(pair[0]);
        ::close(pair[1]);
        EXPECT_LT(took, std::chrono::seconds(60)) << c.what;
        if (c.endless) {
            EXPECT_GT(sent.load(), kBytes) << "the reader stopped at its byte bound";
        } else if (!c.found) {
            // With no end marker the reader must wait out its whole two seconds; a shorter time
            // would mean that it gave up early.
            EXPECT_GE(took, kTime) << c.what;
        }
    }
}

// A resolver that does not answer until released; its state outlives the test's holder.
struct HeldResolver {
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        int asked = 0;
        bool released = false;
    };
    // The resolver holds its own copy of this pointer, so a lookup thread still inside it keeps a
    // valid mutex after the holder is gone.
    std::shared_ptr<State> state = std::make_shared<State>();
    HeldResolver() {
        qelc::setHostResolverForTesting([s = state](const std::string&) -> std::uint32_t {
            std::unique_lock lock(s->mutex);
            // Counted before the wait, so waitAsked sees a lookup as soon as it is inside the
            // resolver.
            ++s->asked;
            s->changed.notify_all();
            // Waiting gives up the lock, so several lookups can be held at once. The bound lets a
            // lookup go on even if nobody releases it.
            s->changed.wait_for(lock, std::chrono::seconds(60), [&] { return s->released; });
            return ip("10.9.9.9");
        });
    }
    // Waiting lookups are let go before the test resolver is taken out.
    ~HeldResolver() {
        release();
        qelc::setHostResolverForTesting(nullptr);
    }
    void release() {
        std::lock_guard lock(state->mutex);
        state->released = true;
        state->changed.notify_all();
    }
    bool waitAsked(int count) {
        std::unique_lock lock(state->mutex);
        return state->changed.wait_for(lock, std::chrono::seconds(60), [&] { return state->asked >= count; });
    }
};

TEST(HostLookup, ANameIsResolvedBesideTheCallerAndBounded) {
    HeldResolver resolver;
    // A dotted address never reaches the resolver.
    EXPECT_EQ(qelc::HostLookup::start("10.1.2.3")->waitFor(std::chrono::seconds(30)), ip("10.1.2.3"));
    // An empty name is settled at once with 0, the answer for a failed lookup.
    EXPECT_EQ(qelc::HostLookup::start("")->answer(), 0u);
    // Names wait for the resolver on their own threads; past the bound a lookup is refused.
    std::vector<std::shared_ptr<qelc::HostLookup>> held;
    // Takes up every running lookup that is allowed; keeping the pointers lets each be asked again
    // after the release.
    for (int i = 0; i < qelc::HostLookup::kMaxRunningLookups; ++i) {
        held.push_back(qelc::HostLookup::start("slow.example"));
    }
    ASSERT_TRUE(resolver.waitAsked(qelc::HostLookup::kMaxRunningLookups));
    for (const auto& lookup : held) {
        // Nothing means still undecided, unlike 0, which is a final failure.
        EXPECT_EQ(lookup->answer(), std::nullopt);
    }
    std::optional<std::uint32_t> refusedWith;
    // The refusal has to reach the callback before start returns, since the result is checked
    // right after with no wait.
    qelc::HostLookup::start("slow.example", [&](std::uint32_t a) { refusedWith = a; });
    EXPECT_EQ(refusedWith, 0u);
    resolver.release();
    for (const auto& lookup : held) {
        // All the held lookups finish with the resolver's address, so the refused one did not
        // disturb them.
        EXPECT_EQ(lookup->waitFor(std::chrono::seconds(60)), ip("10.9.9.9"));
    }
}

// The wake cycle resolves on its own thread; cancelling it while the resolver is silent ends it
// without waiting for the resolver.
TEST(HostLookup, AWakeCycleCancelledDuringItsLookupEndsAtOnce) {
    // Declared outside the block, so it is still unreleased while the cycle is being destroyed.
    HeldResolver resolver;
    bool called = false;
    const auto began = std::chrono::steady_clock::now();
    {
        // An absent server address makes the cycle look the name up itself; the earlier tests pass
        // 0 and so skip that step.
        QELCWakeCycle cycle("slow.example:4000", HardwareAddress{2, 0, 0, 0, 0, 1}, std::nullopt,
                            [&](bool) { called = true; });
        // Leaving the block earlier could cancel the cycle before its lookup had begun.
        ASSERT_TRUE(resolver.waitAsked(1));
    }
    EXPECT_FALSE(called);
    // The resolver would hold for 60 seconds, so ending within 30 shows that the destructor did
    // not wait for it.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));
}
