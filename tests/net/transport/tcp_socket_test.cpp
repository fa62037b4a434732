/*
 * Drives the socket class over real loopback and local connections, mostly with the peer as a raw
 * descriptor so that the class is checked against the plain system calls. Transfers and accepts
 * that could block run on helper threads with a time limit, and the main thread plays the peer,
 * closes the socket or collects the result. The tests cover connecting, whole-buffer transfers,
 * closing from another thread, handing descriptors over, and the counters. A socket has to be
 * created or attached before use, and its statistics have to be started before they count.
 */
#include "net/transport/xtl_socket.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/bounded.h"
#include "net/transport/loopback.h"
#include <sys/un.h>
#include <algorithm>

namespace {

using namespace std::chrono_literals;
using Socket = xtl::socket_impl<int>;

// A connected pair: our client socket and the server's end as a raw descriptor, whose reads and
// writes give up after 10 s.
struct Pair {
    loopback::Listener listener;
    Socket client;
    int server = -1;

    Pair() {
        EXPECT_TRUE(client.create(xtl::socket_family_ipv4, 0));
        // Connecting before accepting works on one thread because the kernel completes the
        // connection into the listener's backlog.
        EXPECT_TRUE(client.connect("127.0.0.1", listener.port()));
        server = listener.accept();
        // EXPECT and not ASSERT, since the fatal form contains a return that a constructor does
        // not allow.
        EXPECT_NE(server, -1);
        const timeval limit{10, 0};
        ::setsockopt(server, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        ::setsockopt(server, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    }
    // A test that closes the server end itself must set it to -1; otherwise the number is closed
    // again here and may by then belong to another descriptor.
    ~Pair() {
        if (server != -1) ::close(server);
    }
};

// The factor 131 alone repeats after 256 bytes, so the shifted index adds 1 for each further 2048:
// byte 0 is 0 and byte 2048 is 1. Blocks that arrive in the wrong place therefore differ.
std::vector<uint8_t> pattern(size_t size) {
    std::vector<uint8_t> data(size);
    for (size_t i = 0; i < size; ++i)
        data[i] = uint8_t(i * 131 + (i >> 11));
    return data;
}

TEST(TcpSocket, ConnectByNumberAndReportPeer) {
    Pair p;
    EXPECT_TRUE(p.client.is_connected());
    EXPECT_EQ(p.client.port(), p.listener.port());
    EXPECT_STREQ(p.client.address_text(), "127.0.0.1");
    // The name is looked up on a worker thread; the main thread never waits for the resolver.
    EXPECT_STREQ(p.client.host_name(), "<unknown>");
    std::string name;
    // The join comes before name is read, so the two threads do not race for it.
    std::thread([&] { name = p.client.host_name(); }).join();
    EXPECT_EQ(name, "localhost");
    EXPECT_STREQ(p.client.host_name(), "localhost") << "the worker's answer is kept";
    EXPECT_GT(p.client.send_buffer_size(), 0u);
    // Both start at values other than the expected ones, so the checks below prove that handle()
    // filled them in.
    int family = 0, protocol = -1;
    EXPECT_NE(p.client.handle(&family, &protocol), -1);
    EXPECT_EQ(family, xtl::socket_family_ipv4);
    EXPECT_EQ(protocol, 0);
}

TEST(TcpSocket, ConnectRefusals) {
    // A port that is bound but not listening refuses the connection.
    loopback::Listener closed(false);
    Socket s;
    ASSERT_TRUE(s.create(xtl::socket_family_ipv4, 0));
    EXPECT_FALSE(s.connect("127.0.0.1", closed.port()));
    EXPECT_FALSE(s.is_connected());

    Socket t;
    EXPECT_FALSE(t.connect("127.0.0.1", closed.port())) << "not open";
    ASSERT_TRUE(t.create(xtl::socket_family_ipv4, 0));
    // Remembered to show that a refused address neither closes nor replaces the descriptor.
    const int fd = t.handle();
    EXPECT_FALSE(t.connect(nullptr, 1));
    EXPECT_FALSE(t.connect("", 1));
    EXPECT_EQ(t.handle(), fd) << "the descriptor is left alone";
}

// A port outside 1..65535 is refused, never reduced to 16 bits: each of these would otherwise
// reach the listener.
TEST(TcpSocket, PortsOutOfRangeAreRefused) {
    loopback::Listener listener;
    const int port = listener.port();
    // The first three have the listener's port in their low 16 bits: for port 40000 they are
    // 105536, -25536 and 302144. 0 and -1 lie just below the valid range.
    for (const int wrong : {port + 65536, port - 65536, port + 4 * 65536, 0, -1}) {
        SCOPED_TRACE(wrong);
        Socket s;
        ASSERT_TRUE(s.create(xtl::socket_family_ipv4, 0));
        EXPECT_FALSE(s.connect("127.0.0.1", wrong));
        EXPECT_FALSE(s.is_connected());
    }
    Socket s;
    ASSERT_TRUE(s.create(xtl::socket_family_ipv4, 0));
    EXPECT_TRUE(s.connect("127.0.0.1", port)) << "the port itself is reached";
}

// Large transfers in both directions at once move through many partial sends and receives.
TEST(TcpSocket, WholeBufferTransfersBothWaysAtOnce) {
    loopback::Listener listener;
    Socket client;
    ASSERT_TRUE(client.create(xtl::socket_family_ipv4, 0));
    ASSERT_TRUE(client.connect("127.0.0.1", listener.port()));
    Socket server;
    ASSERT_TRUE(server.attach(listener.accept(), xtl::socket_family_ipv4, 0, true));
    // Needed because attach leaves the socket marked as not connected.
    ASSERT_TRUE(server.set_connected(true));

    const auto up = pattern(8 << 20);
    auto down = pattern(6 << 20);
    // Reversed so that the two directions carry different bytes and data sent back by mistake is
    // noticed.
    std::reverse(down.begin(), down.end());
    client.stats_start();
    // Both writers and both readers have to run together: 8 MiB and 6 MiB are meant to exceed what
    // the kernel buffers, so a writer without a reader would stall.
    auto writer_up = bounded::start(client, [&] { return client.write_all(up.data(), up.size()); });
    auto writer_down = bounded::start(server, [&] { return server.write_all(down.data(), down.size()); });
    std::vector<uint8_t> got_up(up.size()), got_down(down.size());
    auto reader_down = bounded::start(client, [&] {
        // Odd chunk sizes, so that reads end inside the peer's sends.
        size_t at = 0;
        while (at < got_down.size()) {
            // 6 MiB in chunks of 100003 makes 62 full reads and a last one of 91270 bytes.
            const size_t n = std::min<size_t>(got_down.size() - at, 100003);
            if (!client.read_all(got_down.data() + at, n)) return false;
            at += n;
        }
        return true;
    });
    EXPECT_EQ(bounded::run(
                  server, [&] { return server.read_all(got_up.data(), got_up.size()); }, 30s),
              true);
    EXPECT_EQ(reader_down.get(30s), true);
    EXPECT_EQ(writer_up.get(30s), true);
    EXPECT_EQ(writer_down.get(30s), true);
    EXPECT_EQ(got_up, up);
    EXPECT_EQ(got_down, down);
    EXPECT_EQ(client.bytes_received(), down.size());
    EXPECT_EQ(client.bytes_sent(), up.size());
    EXPECT_EQ(server.bytes_received(), 0u) << "statistics are off by default";
}

// Pieces written with one call arrive as their concatenation, whatever the sends take of them:
// empty pieces, pieces split across sends (a send buffer far below the total) and many pieces.
TEST(TcpSocket, PiecesArriveInOrderAsOneStream) {
    struct Case {
        const char* name;
        std::vector<size_t> sizes;
    } cases[] = {
        {"header and a large part", {12, 3 << 20}},
        {"empty pieces among them", {0, 4, 0, 100000, 0}},
        {"more pieces than one send takes", std::vector<size_t>(3000, 37)},
        {"only empty pieces", {0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pair p;
        // Set before anything is written, so that even the large part has to go out in many sends.
        const int small = 4096;
        ::setsockopt(p.client.handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
        std::vector<std::vector<uint8_t>> pieces;
        std::vector<uint8_t> expected;
        for (size_t i = 0; i < c.sizes.size(); ++i) {
            std::vector<uint8_t> piece = pattern(c.sizes[i]);
            // Adds the piece's index, because pieces of equal size would otherwise be identical
            // and a swap of neighbours would pass: piece 0 starts with 0, piece 1 with 1.
            for (auto& b : piece)
                b = uint8_t(b + i);
            expected.insert(expected.end(), piece.begin(), piece.end());
            pieces.push_back(std::move(piece));
        }
        std::vector<iovec> iov;
        // Built only once pieces is complete; the entries point into its buffers, which must stay
        // unchanged until the writer is done.
        for (auto& piece : pieces)
            iov.push_back({piece.data(), piece.size()});
        p.client.stats_start();
        auto writer =
            bounded::start(p.client, [&] { return p.client.write_all_v(iov.data(), int(iov.size())); });
        std::vector<uint8_t> got(expected.size());
        size_t at = 0;
        // With only empty pieces this loop does not run, and the case checks that the write
        // succeeds and counts 0 bytes.
        while (at < got.size()) {
            const ssize_t n = ::recv(p.server, got.data() + at, got.size() - at, 0);
            // 0 means that the client closed early, -1 an error or that nothing came within the
            // pair's 10 s limit.
            ASSERT_GT(n, 0);
            at += size_t(n);
        }
        EXPECT_EQ(writer.get(30s), true);
        EXPECT_EQ(got, expected);
        EXPECT_EQ(p.client.bytes_sent(), expected.size());
    }
}

TEST(TcpSocket, ReadFailsWhenPeerClosesHalfway) {
    Pair p;
    const char half[] = "12345";
    ASSERT_EQ(::send(p.server, half, 5, 0), 5);
    ::close(p.server);
    p.server = -1;
    char buf[10];
    // Five of the ten bytes do arrive, but a whole-buffer read reports failure when the stream
    // ends before the rest.
    EXPECT_EQ(bounded::run(p.client, [&] { return p.client.read_all(buf, sizeof(buf)); }), false);
}

TEST(TcpSocket, WriteToClosedPeerFailsWithoutSignal) {
    Pair p;
    ::close(p.server);
    p.server = -1;
    const auto data = pattern(1 << 20);
    // The first writes may still be accepted locally; a reset connection must fail, not kill us.
    const auto ok = bounded::run(p.client, [&] {
        bool written = true;
        // Stops at the first failed write; 50 rounds of 1 MiB bound the attempt if none fails.
        for (int i = 0; i < 50 && written; ++i)
            written = p.client.write_all(data.data(), data.size());
        return written;
    });
    EXPECT_EQ(ok, false);
}

TEST(TcpSocket, ZeroLengthTransfers) {
    struct Case {
        bool open;
        bool expected;
    };
    // A transfer of zero bytes succeeds exactly when the socket is open, even with a null pointer.
    // A null pointer with a length of 1 is refused in both states.
    for (const Case c : {Case{true, true}, Case{false, false}}) {
        Pair p;
        if (!c.open) p.client.close();
        char byte = 0;
        EXPECT_EQ(p.client.write_all(&byte, 0), c.expected) << c.open;
        EXPECT_EQ(p.client.read_all(&byte, 0), c.expected) << c.open;
        EXPECT_EQ(p.client.write_all(nullptr, 0), c.expected) << c.open;
        EXPECT_FALSE(p.client.write_all(nullptr, 1));
        EXPECT_FALSE(p.client.read_all(nullptr, 1));
    }
}

// close() from another thread must end a read that is blocked in the kernel.
TEST(TcpSocket, CloseFromAnotherThreadEndsBlockedRead) {
    Pair p;
    auto reader = bounded::start(p.client, [&] {
        char buf[16];
        return p.client.read_all(buf, sizeof(buf));
    });
    // Still pending after 200 ms, so the read is most likely waiting in the kernel when close() is
    // called and not merely about to start.
    EXPECT_EQ(reader.wait_for(200ms), std::future_status::timeout);
    const auto t0 = std::chrono::steady_clock::now();
    p.client.close();
    EXPECT_EQ(reader.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(reader.get(), false);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    EXPECT_FALSE(p.client.is_open());
    EXPECT_EQ(p.client.port(), 0u);
    // The peer sees the end of the connection.
    char byte;
    // 0 is an orderly end; a connection left open would give -1 after the pair's 10 s limit.
    EXPECT_EQ(::recv(p.server, &byte, 1, 0), 0);
}

TEST(TcpSocket, ShutdownFromAnotherThreadEndsBlockedRead) {
    Pair p;
    auto reader = bounded::start(p.client, [&] {
        char buf[16];
        return p.client.read_all(buf, sizeof(buf));
    });
    EXPECT_EQ(reader.wait_for(100ms), std::future_status::timeout);
    // Clearing the connected state is enough to end the read, and the socket is no longer open
    // afterwards.
    EXPECT_TRUE(p.client.set_connected(false));
    EXPECT_EQ(reader.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(reader.get(), false);
    EXPECT_FALSE(p.client.is_open());
}

TEST(TcpSocket, AttachDetachAndAccept) {
    Pair p;
    const int held = p.client.handle();
    // A socket that already holds a descriptor refuses another and keeps its own, so p.server
    // still belongs to the pair.
    EXPECT_FALSE(p.client.attach(p.server, xtl::socket_family_ipv4, 0, true));
    EXPECT_EQ(p.client.handle(), held);

    Socket empty;
    EXPECT_FALSE(empty.attach(-1, xtl::socket_family_ipv4, 0, false));
    EXPECT_EQ(empty.detach(), -1);

    // detach hands the descriptor over without closing it: the "ping" below travels over the same
    // connection through another object.
    const int fd = p.client.detach();
    EXPECT_EQ(fd, held);
    EXPECT_FALSE(p.client.is_open());
    Socket adopted;
    ASSERT_TRUE(adopted.attach(fd, xtl::socket_family_ipv4, 0, true));
    EXPECT_FALSE(adopted.is_connected()) << "attach does not mark the socket connected";
    EXPECT_TRUE(adopted.set_connected(true));
    ASSERT_TRUE(adopted.write_all("ping", 4));
    char buf[4];
    ASSERT_EQ(::recv(p.server, buf, 4, MSG_WAITALL), 4);
    EXPECT_EQ(std::string(buf, 4), "ping");

    // A listening socket object accepts into a new, connected socket owned by the caller.
    loopback::Listener listener;
    Socket listening;
    // The listener gives up its descriptor, so only the socket object closes it. Its port() stays
    // usable because the number was stored at construction.
    ASSERT_TRUE(listening.attach(listener.release(), xtl::socket_family_ipv4, 0, false));
    Socket client;
    ASSERT_TRUE(client.create(xtl::socket_family_ipv4, 0));
    // accept blocks until the connect below, hence the thread. The shared_ptr takes over the raw
    // pointer, so the new socket is deleted however the test ends.
    auto accepted = bounded::start(listening, [&] { return std::shared_ptr<Socket>(listening.accept()); });
    ASSERT_TRUE(client.connect("127.0.0.1", listener.port()));
    // An empty result becomes nullptr, so the next check reports it and the test does not go on to
    // use a missing socket.
    auto server = accepted.get(5s).value_or(nullptr);
    ASSERT_NE(server, nullptr);
    EXPECT_TRUE(server->is_connected());
    ASSERT_TRUE(client.write_all("abc", 3));
    ASSERT_EQ(bounded::run(*server, [&] { return server->read_all(buf, 3); }), true);
    EXPECT_EQ(std::string(buf, 3), "abc");

    Socket none;
    EXPECT_EQ(none.accept(), nullptr);
}

// The descriptors that the layer opens itself are not inherited by programs the process starts.
TEST(TcpSocket, OwnDescriptorsAreCloseOnExec) {
    // The test for fd >= 0 has to come first: fcntl returns -1 for an invalid descriptor, and -1
    // has the FD_CLOEXEC bit set, so the failure would look like success.
    auto closeOnExec = [](int fd) { return fd >= 0 && (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; };
    loopback::Listener listener;
    Socket listening;
    ASSERT_TRUE(listening.attach(listener.release(), xtl::socket_family_ipv4, 0, false));
    Socket client;
    ASSERT_TRUE(client.create(xtl::socket_family_ipv4, 0));
    EXPECT_TRUE(closeOnExec(client.handle())) << "created";
    auto accepted = bounded::start(listening, [&] { return std::shared_ptr<Socket>(listening.accept()); });
    ASSERT_TRUE(client.connect("127.0.0.1", listener.port()));
    auto server = accepted.get(5s).value_or(nullptr);
    ASSERT_NE(server, nullptr);
    // On Linux an accepted descriptor does not inherit this flag from the listening one, so it has
    // to be set for each accepted socket.
    EXPECT_TRUE(closeOnExec(server->handle())) << "accepted";
}

// A close from another thread also ends an accept that is waiting for a connection.
TEST(TcpSocket, CloseFromAnotherThreadEndsBlockedAccept) {
    loopback::Listener listener;
    Socket listening;
    ASSERT_TRUE(listening.attach(listener.release(), xtl::socket_family_ipv4, 0, false));
    auto accepted = bounded::start(listening, [&] { return std::shared_ptr<Socket>(listening.accept()); });
    // Makes sure that accept is waiting before the close starts; a close that came first would
    // test something else.
    EXPECT_EQ(accepted.wait_for(200ms), std::future_status::timeout);
    // Nothing else can end a close that hangs: past its limit the program stops with a message.
    bounded::Pending<bool> closing([] {},
                                   [&] {
                                       listening.close();
                                       return true;
                                   });
    EXPECT_EQ(accepted.wait_for(2s), std::future_status::ready);
    // The interrupted accept yields a null pointer, the same answer as on a socket that was not
    // opened.
    EXPECT_EQ(accepted.get(), nullptr);
    EXPECT_EQ(closing.wait_for(2s), std::future_status::ready);
    EXPECT_FALSE(listening.is_open());
}

TEST(TcpSocket, ClosedSocketTexts) {
    Socket s;
    EXPECT_STREQ(s.address_text(), "<unknown>");
    EXPECT_STREQ(s.host_name(), "<unknown>");
    // Without a descriptor to ask, the size is a fixed fallback and not 0.
    EXPECT_EQ(s.send_buffer_size(), 8760u);
}

TEST(TcpSocket, LocalFamily) {
    char dir[] = "/tmp/qel-sock-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    // The name is 22 characters long and fits the 108 bytes that Linux gives sun_path, which the
    // strcpy below relies on.
    const std::string path = std::string(dir) + "/s";
    Socket listening;
    ASSERT_TRUE(listening.create(xtl::socket_family_local, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(::bind(listening.handle(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(::listen(listening.handle(), 1), 0);
    Socket client;
    ASSERT_TRUE(client.create(xtl::socket_family_local, 0));
    EXPECT_FALSE(client.connect(std::string(200, 'x').c_str(), 0)) << "path too long";
    // The local family has no ports: the 99 is ignored and port() reports 0.
    ASSERT_TRUE(client.connect(path.c_str(), 99));
    EXPECT_EQ(client.port(), 0u);
    EXPECT_EQ(std::string(client.address_text()), path);
    // Does not block, because the connect above has already been queued in the backlog.
    std::unique_ptr<Socket> server(listening.accept());
    ASSERT_NE(server, nullptr);
    ASSERT_TRUE(client.write_all("x", 1));
    char c;
    ASSERT_TRUE(server->read_all(&c, 1));
    // Closing does not remove the socket's name from the file system, so it is unlinked next, and
    // only then is the directory empty enough for rmdir.
    listening.close();
    ::unlink(path.c_str());
    ::rmdir(dir);
}

TEST(TcpSocket, TuneBufferSize) {
    struct Case {
        int segment, size, expected;
    };
    // Two sizes change, both down to whole segments: 131072 becomes 45 * 1448 = 65160 and 20000
    // becomes 13 * 1460 = 18980. The other six come back unchanged, although none of them is a
    // multiple of its segment.
    const Case cases[] = {
        {1448, 131072, 65160}, {1460, 8192, 8192}, {485, 65536, 65536},   {1460, 5000, 5000},
        {1460, 20000, 18980},  {1460, 2919, 2919}, {20000, 90000, 90000}, {16000, 70000, 70000},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Socket::tune_buffer_size(c.segment, c.size), c.expected) << c.segment << "/" << c.size;
}

TEST(TcpSocket, ReceiveRateAndReset) {
    Socket fresh;
    EXPECT_EQ(fresh.receive_rate(), 0) << "5 ms counted, nothing received";
    // A reset does not restore the state of a new socket: the rate goes from 0 to the largest
    // 32-bit signed number.
    fresh.stats_reset();
    EXPECT_EQ(fresh.receive_rate(), 0x7FFFFFFF);
    EXPECT_EQ(fresh.bytes_received(), 0u);
    EXPECT_EQ(fresh.bytes_sent(), 0u);
}

// Reading 256 MiB brings the count past its cap: it stops at 0x0FFFFFFF and is then divided by
// four together with the receive time.
TEST(TcpSocket, ReceiveCounterCapAndOverflowGuard) {
    Pair p;
    p.client.stats_reset();
    p.client.stats_start();
    // 16 MiB, so 16 chunks make 0x10000000 bytes, one more than the cap.
    const size_t chunk = 16 << 20;
    std::vector<uint8_t> buf(chunk);
    // The raw sends give up by themselves (the pair's send time-out).
    bounded::Pending<bool> writer([] {},
                                  [&] {
                                      std::vector<uint8_t> data(chunk, 0x5A);
                                      for (int i = 0; i < 16; ++i)
                                          if (::send(p.server, data.data(), data.size(),
                                                     MSG_NOSIGNAL | MSG_WAITALL) != ssize_t(data.size()))
                                              return false;
                                      return true;
                                  });
    // Reads whole chunks under a 30 s limit; a run without a result counts as a failure.
    const auto read_chunks = [&](int count) {
        return bounded::run(
                   p.client,
                   [&] {
                       for (int i = 0; i < count; ++i)
                           if (!p.client.read_all(buf.data(), chunk)) return false;
                       return true;
                   },
                   30s)
            .value_or(false);
    };
    // 15 chunks are 0x0F000000 bytes, still below the cap, so the count is exact here.
    ASSERT_TRUE(read_chunks(15));
    EXPECT_EQ(p.client.bytes_received(), 15u * chunk);
    ASSERT_TRUE(read_chunks(1));
    // The last chunk would give 0x10000000; the count is held at 0x0FFFFFFF, and a quarter of
    // that, rounded down, is 0x03FFFFFF.
    EXPECT_EQ(p.client.bytes_received(), 0x0FFFFFFFu / 4);
    EXPECT_EQ(writer.get(30s), true);
}

} // namespace
