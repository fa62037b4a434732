// Header coding and the write buffer's rules. Byte-exact framing over real sockets is checked in
// socket_framing_test.cpp against the independent codec.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/transport/native_framing.h"

namespace {

// Records what reaches the socket, one entry per write_all. The write buffer's batching cannot be
// seen on a TCP stream, so it is checked here.
struct RecordingSocket {
    bool connected = true;
    bool fail_writes = false;
    uint32_t sndbuf = 8760;
    std::vector<std::vector<uint8_t>> writes;

    bool is_connected() const { return connected; }
    uint32_t send_buffer_size() const { return sndbuf; }
    bool write_all(const void* p, size_t n) {
        if (fail_writes) return false;
        auto* b = static_cast<const uint8_t*>(p);
        writes.emplace_back(b, b + n);
        return true;
    }
};

std::vector<uint8_t> bytes(size_t n, uint8_t seed = 0) {
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = uint8_t(seed + i * 7);
    return b;
}

} // namespace

TEST(NativeFraming, HeadersAreLittleEndianAndChecked) {
    uint8_t b[8];
    native::encode_msghdr(b, {0xFFFD, 0x7FFE});
    EXPECT_EQ(std::vector<uint8_t>(b, b + 4), (std::vector<uint8_t>{0xFD, 0xFF, 0xFE, 0x7F}));
    native::encode_parthdr(b, {0x12340040, 0x7FFFFFFE});
    EXPECT_EQ(std::vector<uint8_t>(b, b + 8),
              (std::vector<uint8_t>{0x40, 0x00, 0x00, 0x00, 0xFE, 0xFF, 0xFF, 0x7F}));
    auto ph = native::decode_parthdr(b);
    EXPECT_EQ(ph.kind, 0x40u);
    EXPECT_EQ(ph.size, 0x7FFFFFFEu);

    struct {
        uint32_t type, count;
        bool valid;
    } limits[] = {
        {0xFFFD, 0x7FFE, true}, {0xFFFE, 0, false},  {0, 0x7FFF, false},
        {0x10002, 0, false},    {0, 0x10001, false}, {0, 0, true},
    };
    for (auto& c : limits)
        EXPECT_EQ(native::msghdr_valid({c.type, c.count}), c.valid) << std::hex << c.type << " " << c.count;
}

TEST(NativeFraming, CapacityFollowsTheSendBufferSize) {
    struct {
        uint32_t sndbuf, capacity;
    } cases[] = {
        {0, 280320}, // 8760 doubled five times
        {8760, 280320},
        {16384, 262144},
        {131072, 262144},
        {200000, 400000},
        {524288, 1048576},
        {600000, 600000},
        {0x7FFFFFFF, 0xFFFFFFFEu >> 12}, // halved until at most 1 MiB
    };
    for (auto& c : cases)
        EXPECT_EQ(native::write_buffer<RecordingSocket>::capacity_for(c.sndbuf), c.capacity) << c.sndbuf;
}

TEST(NativeFraming, WriteBufferFlushesWhenFullAndBypassesLargeValues) {
    RecordingSocket s;
    native::write_buffer<RecordingSocket> w(s);
    EXPECT_TRUE(w.append(nullptr, 0));
    EXPECT_FALSE(w.append(nullptr, 3));
    EXPECT_EQ(w.capacity(), 0u) << "no storage before the first real append";

    auto first = bytes(100, 1);
    ASSERT_TRUE(w.append(first.data(), 100));
    const uint32_t cap = w.capacity();
    ASSERT_EQ(cap, 280320u);
    EXPECT_TRUE(s.writes.empty()) << "held until full or flushed";

    // Exactly the remaining room: the buffer is full and goes out at once.
    auto fill = bytes(cap - 100, 2);
    ASSERT_TRUE(w.append(fill.data(), uint32_t(fill.size())));
    ASSERT_EQ(s.writes.size(), 1u);
    EXPECT_EQ(s.writes[0].size(), cap);
    EXPECT_EQ(w.used(), 0u);

    // A value larger than the whole buffer: the filled buffer, then the rest directly.
    auto head = bytes(10, 3);
    ASSERT_TRUE(w.append(head.data(), 10));
    auto big = bytes(2 << 20, 4);
    ASSERT_TRUE(w.append(big.data(), uint32_t(big.size())));
    ASSERT_EQ(s.writes.size(), 3u);
    EXPECT_EQ(s.writes[1].size(), cap);
    EXPECT_EQ(s.writes[2].size(), big.size() - (cap - 10));
    std::vector<uint8_t> joined(s.writes[1]);
    joined.insert(joined.end(), s.writes[2].begin(), s.writes[2].end());
    std::vector<uint8_t> expected(head);
    expected.insert(expected.end(), big.begin(), big.end());
    EXPECT_EQ(joined, expected);
    EXPECT_EQ(w.used(), 0u);

    // A rest that fits is kept for the next flush.
    auto more = bytes(cap + 5, 5);
    ASSERT_TRUE(w.append(more.data(), uint32_t(more.size())));
    EXPECT_EQ(s.writes.size(), 4u);
    EXPECT_EQ(w.used(), 5u);
    ASSERT_TRUE(w.flush());
    EXPECT_EQ(s.writes.back(), std::vector<uint8_t>(more.end() - 5, more.end()));
}

// A reset starts a new connection: nothing held survives it, and the first append fixes the
// capacity again from that connection's send-buffer size (the storage is reused only when the
// size comes out the same).
TEST(NativeFraming, ResetDropsHeldBytesAndFixesTheCapacityAgain) {
    RecordingSocket s;
    native::write_buffer<RecordingSocket> w(s);
    auto first = bytes(100, 1);
    ASSERT_TRUE(w.append(first.data(), 100));
    ASSERT_EQ(w.capacity(), 280320u);

    const struct {
        uint32_t sndbuf, capacity;
    } connections[] = {{8760, 280320}, {200000, 400000}, {200000, 400000}, {16384, 262144}};
    uint8_t seed = 2;
    for (auto& c : connections) {
        w.reset();
        EXPECT_EQ(w.capacity(), 0u);
        EXPECT_EQ(w.used(), 0u);
        s.sndbuf = c.sndbuf;
        s.writes.clear();
        auto next = bytes(10, seed++);
        ASSERT_TRUE(w.append(next.data(), 10));
        EXPECT_EQ(w.capacity(), c.capacity) << c.sndbuf;
        ASSERT_TRUE(w.flush());
        ASSERT_EQ(s.writes.size(), 1u);
        EXPECT_EQ(s.writes[0], next) << "only the new connection's bytes";
        // Filling the whole capacity writes it at once: the storage holds all of it.
        auto fill = bytes(c.capacity, seed++);
        ASSERT_TRUE(w.append(fill.data(), uint32_t(fill.size())));
        ASSERT_EQ(s.writes.size(), 2u);
        EXPECT_EQ(s.writes[1], fill);
    }
}

// A socket that also takes pieces in one write, and records them with their addresses.
struct GatheringSocket : RecordingSocket {
    std::vector<std::vector<const void*>> gathered;
    bool write_all_v(iovec* pieces, int count) {
        if (fail_writes) return false;
        std::vector<uint8_t> joined;
        std::vector<const void*> bases;
        for (int i = 0; i < count; ++i) {
            auto* b = static_cast<const uint8_t*>(pieces[i].iov_base);
            joined.insert(joined.end(), b, b + pieces[i].iov_len);
            bases.push_back(b);
        }
        writes.push_back(std::move(joined));
        gathered.push_back(std::move(bases));
        return true;
    }
};

// A large value is written from its own storage behind the held bytes, in one write; a socket
// without gathered writes gets the same bytes in two. The buffer is empty afterwards either way.
TEST(NativeFraming, LargeValuesAreWrittenFromTheirOwnStorage) {
    const auto held = bytes(12, 1);
    const auto big = bytes(native::write_buffer<GatheringSocket>::DIRECT_BYTES, 2);
    std::vector<uint8_t> joined = held;
    joined.insert(joined.end(), big.begin(), big.end());
    {
        GatheringSocket s;
        native::write_buffer<GatheringSocket> w(s);
        ASSERT_TRUE(w.append(held.data(), uint32_t(held.size())));
        ASSERT_TRUE(w.write_through(big.data(), uint32_t(big.size())));
        ASSERT_EQ(s.writes.size(), 1u);
        EXPECT_EQ(s.writes[0], joined);
        ASSERT_EQ(s.gathered[0].size(), 2u);
        EXPECT_EQ(s.gathered[0][1], big.data()) << "the value is not copied";
        EXPECT_EQ(w.used(), 0u);
        // Nothing held: the value alone.
        ASSERT_TRUE(w.write_through(big.data(), uint32_t(big.size())));
        ASSERT_EQ(s.gathered.size(), 2u);
        EXPECT_EQ(s.gathered[1], std::vector<const void*>{big.data()});
        s.fail_writes = true;
        ASSERT_TRUE(w.append(held.data(), uint32_t(held.size())));
        EXPECT_FALSE(w.write_through(big.data(), uint32_t(big.size())));
        EXPECT_EQ(w.used(), 0u) << "a failed write drops the held bytes";
    }
    {
        RecordingSocket s;
        native::write_buffer<RecordingSocket> w(s);
        ASSERT_TRUE(w.append(held.data(), uint32_t(held.size())));
        ASSERT_TRUE(w.write_through(big.data(), uint32_t(big.size())));
        ASSERT_EQ(s.writes.size(), 2u);
        EXPECT_EQ(s.writes[0], held);
        EXPECT_EQ(s.writes[1], big);
        EXPECT_EQ(w.used(), 0u);
        s.connected = false;
        EXPECT_FALSE(w.write_through(big.data(), uint32_t(big.size())));
    }
}

TEST(NativeFraming, FailedFlushDropsTheBytes) {
    RecordingSocket s;
    native::write_buffer<RecordingSocket> w(s);
    auto b = bytes(64);
    ASSERT_TRUE(w.append(b.data(), 64));
    s.connected = false;
    EXPECT_FALSE(w.flush());
    EXPECT_EQ(w.used(), 0u);
    s.connected = true;
    EXPECT_TRUE(w.flush());
    EXPECT_TRUE(s.writes.empty());

    // Reset frees the storage; the capacity is fixed again from the new send-buffer size.
    ASSERT_TRUE(w.append(b.data(), 64));
    w.reset();
    EXPECT_EQ(w.capacity(), 0u);
    EXPECT_EQ(w.used(), 0u);
    s.sndbuf = 300000;
    ASSERT_TRUE(w.append(b.data(), 64));
    EXPECT_EQ(w.capacity(), 600000u);

    // A bypass write on a socket that is not connected fails the append.
    auto big = bytes(2 << 20);
    s.connected = false;
    EXPECT_FALSE(w.append(big.data(), uint32_t(big.size())));
}
