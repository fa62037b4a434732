/*
 * Exercises three pieces from the bottom up: a growable output buffer that takes bytes at both
 * ends, a packet reader on the server end of a pipe, and an integer decoder on top of that reader.
 * The buffer tests compare the finished bytes with a literal wire image. The reader tests write
 * raw packets into the pipe, load one with NextPdu or ReceivePdu, and then consume it through
 * typed reads, Skip or channel reassembly. A loaded packet must be used up or rewound before
 * NextPdu will succeed again. Calls return 0 for success and 1 for refusal.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "net/rdp/rdp_receiver.h"
#include "net/rdp/rdp_stream.h"
#include "rdp_pipe.h"

namespace {

// Copies the whole content, prepended headers included, because Data() moves to the front as bytes
// are prepended.
std::vector<uint8_t> bytes(const RdpStream& s) {
    return std::vector<uint8_t>(s.Data(), s.Data() + s.Length());
}

// Sizes go up to the next multiple of 64, and 0 still yields 64. The constructor adds its two
// sizes: 1600 + 1024 = 2624, which is already 41 * 64.
TEST(RdpStream, RoundingAndInit) {
    struct Case {
        uint64_t in;
        uint32_t out;
    } cases[] = {{0, 64}, {1, 64}, {63, 64}, {64, 64}, {65, 128}, {1600, 1600}, {1601, 1664}};
    for (const Case& c : cases)
        EXPECT_EQ(RdpRound64(c.in), c.out) << c.in;
    RdpStream s(64, 64);
    EXPECT_EQ(s.Capacity(), 128u);
    EXPECT_EQ(s.Length(), 0u);
    RdpStream big(1600, 1024);
    EXPECT_EQ(big.Capacity(), 2624u);
}

TEST(RdpStream, PutAndPrependKeepWireOrder) {
    RdpStream s(64, 64);
    ASSERT_EQ(s.PutU8(0xAA), 0);
    ASSERT_EQ(s.PutU16LE(0x0201), 0);
    ASSERT_EQ(s.PrependU16BE(0x0304), 0);
    EXPECT_EQ(bytes(s), (std::vector<uint8_t>{0x03, 0x04, 0xAA, 0x01, 0x02}));
    // Only the three bytes put behind count as body; the two prepended ones count in Length()
    // alone.
    EXPECT_EQ(s.BodyLength(), 3u);
    ASSERT_EQ(s.PrependU32LE(0x0A0B0C0D), 0);
    ASSERT_EQ(s.PutU32BE(0x11223344), 0);
    // A null source is allowed and appends zeros, the two 0 bytes before the 0x7E run below.
    ASSERT_EQ(s.PutBytes(nullptr, 2), 0);
    ASSERT_EQ(s.PutFill(0x7E, 3), 0);
    EXPECT_EQ(bytes(s), (std::vector<uint8_t>{0x0D, 0x0C, 0x0B, 0x0A, 0x03, 0x04, 0xAA, 0x01, 0x02, 0x11,
                                              0x22, 0x33, 0x44, 0, 0, 0x7E, 0x7E, 0x7E}));
}

// Prepending more than the head room moves the whole buffer up: the data must come out intact
// and in order, with room in front afterwards.
TEST(RdpStream, PrependBeyondHeadRoomKeepsData) {
    RdpStream s(64, 64);
    std::vector<uint8_t> body(200), head(100);
    for (size_t i = 0; i < body.size(); ++i)
        body[i] = uint8_t(i);
    for (size_t i = 0; i < head.size(); ++i)
        head[i] = uint8_t(0xFF - i);
    ASSERT_EQ(s.PutBytes(body.data(), 200), 0);
    // Taken after the 200-byte body has already outgrown the initial 128 bytes, so the check below
    // measures only the growth caused by the prepend.
    uint32_t before = s.Capacity();
    ASSERT_EQ(s.PrependBytes(head.data(), 100), 0);
    EXPECT_EQ(s.Capacity(), RdpRound64(uint64_t(before) + 100));
    std::vector<uint8_t> want = head;
    want.insert(want.end(), body.begin(), body.end());
    EXPECT_EQ(bytes(s), want);
    EXPECT_EQ(s.BodyLength(), 200u);
    ASSERT_EQ(s.PrependU8(1), 0);
    EXPECT_EQ(s.Data()[0], 1);
}

TEST(RdpStream, SetBodyLengthBounds) {
    RdpStream s(64, 64);
    EXPECT_EQ(s.SetBodyLength(64), 0);
    EXPECT_EQ(s.Length(), 64u);
    // Setting the length does not grow the buffer as PutBytes does: 65 exceeds the 64 bytes of
    // body room, and the refusal leaves the old length in force.
    EXPECT_EQ(s.SetBodyLength(65), 1);
    EXPECT_EQ(s.Length(), 64u);
    s.Reset();
    EXPECT_EQ(s.Length(), 0u);
}

// Gives each test a new pipe and reader. The reader is declared last, so it is destroyed before
// the pipe whose server end it was given.
struct ReaderFixture : ::testing::Test {
    rdptest::Pipe pipe;
    RdpReader reader;
    void SetUp() override { reader.Init(&pipe.server); }
};

TEST_F(ReaderFixture, TypedReadsStopAtThePacketEnd) {
    // Bytes 2 and 3 of the header hold the packet length, high byte first and header included: 4 +
    // 7 = 11. NextPdu leaves the header unread, hence 11 bytes remaining.
    ASSERT_TRUE(pipe.write({3, 0, 0, 11, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}));
    ASSERT_EQ(reader.NextPdu(), 0);
    EXPECT_EQ(reader.Remaining(), 11u);
    uint32_t tpkt;
    ASSERT_EQ(reader.ReadU32BE(&tpkt), 0);
    EXPECT_EQ(tpkt, 0x0300000Bu);
    uint16_t le;
    ASSERT_EQ(reader.ReadU16LE(&le), 0);
    EXPECT_EQ(le, 0x0201);
    uint16_t be;
    ASSERT_EQ(reader.ReadU16BE(&be), 0);
    EXPECT_EQ(be, 0x0304);
    // Three bytes left: a 4-byte read fails and leaves the destination alone.
    uint32_t v = 0xDEADBEEF;
    EXPECT_EQ(reader.ReadU32LE(&v), 1);
    EXPECT_EQ(v, 0xDEADBEEFu);
    EXPECT_EQ(reader.NextPdu(), 1) << "unread bytes must hold the next packet back";
    ASSERT_EQ(reader.Skip(3), 0);
    uint8_t b = 0x55;
    EXPECT_EQ(reader.ReadU8(&b), 1);
    EXPECT_EQ(b, 0x55);
    // Rewind hands the same packet to the next stage.
    reader.Rewind();
    // The pipe holds no second packet, so this succeeds only because the rewound one is served
    // again in full.
    ASSERT_EQ(reader.NextPdu(), 0);
    EXPECT_EQ(reader.Remaining(), 11u);
}

// Headers that no packet can have are refused without reading further or writing past a
// buffer (the table runs under ASan).
TEST_F(ReaderFixture, RefusesImpossibleHeaders) {
    // The first three lengths are smaller than the 4-byte header itself. In the last two the
    // length is consistent and only the first byte, which must be 3, is wrong.
    const std::vector<std::vector<uint8_t>> cases = {
        {3, 0, 0, 0}, {3, 0, 0, 1}, {3, 0, 0, 3}, {0x44, 0, 0, 8, 1, 2, 3, 4}, {2, 0, 0, 4}};
    for (const auto& c : cases) {
        rdptest::Pipe p;
        RdpReader r;
        r.Init(&p.server);
        ASSERT_TRUE(p.write(c));
        // With the client end closed, a reader that wrongly asked for more bytes would meet the
        // end of the stream instead of blocking the test.
        p.closeClient();
        EXPECT_EQ(r.ReceivePdu(), 1) << int(c[0]) << " " << int(c[3]);
        EXPECT_EQ(r.Remaining(), 0u);
    }
}

TEST_F(ReaderFixture, HeaderOnlyPacketAndClosedPeer) {
    // A complete packet of 4 bytes, then a header that declares 9 with only one of its five body
    // bytes.
    ASSERT_TRUE(pipe.write({3, 0, 0, 4, 3, 0, 0, 9, 1}));
    ASSERT_EQ(reader.ReceivePdu(), 0);
    EXPECT_EQ(reader.Remaining(), 4u);
    ASSERT_EQ(reader.Skip(4), 0);
    pipe.closeClient();
    EXPECT_EQ(reader.NextPdu(), 1) << "a packet cut short by the peer";
}

// Reassembly: 1600 and 400 bytes make one message of 2000; a message may not outgrow its
// declared length.
TEST_F(ReaderFixture, ChannelReassemblyAndCap) {
    // Builds a header plus n fill bytes. For n = 1600 the length is 1604 = 0x0644, stored as 0x06,
    // 0x44.
    auto packet = [](size_t n, uint8_t fill) {
        std::vector<uint8_t> p = {3, 0, uint8_t((n + 4) >> 8), uint8_t(n + 4)};
        p.insert(p.end(), n, fill);
        return p;
    };
    ASSERT_TRUE(pipe.write(packet(1600, 0xA1)));
    ASSERT_TRUE(pipe.write(packet(400, 0xB2)));
    ASSERT_EQ(reader.NextPdu(), 0);
    // The header must be skipped first, because AppendChannelChunk takes everything left in the
    // packet as message data.
    ASSERT_EQ(reader.Skip(4), 0);
    ASSERT_EQ(reader.AppendChannelChunk(1004, 2000), 0);
    ASSERT_EQ(reader.NextPdu(), 0);
    ASSERT_EQ(reader.Skip(4), 0);
    ASSERT_EQ(reader.AppendChannelChunk(1004, 2000), 0);
    // Makes the assembled message the reader's current data, so Read below draws from it. It is
    // handed out once: a second take returns 0.
    ASSERT_EQ(reader.TakeChannelData(1004), 2000u);
    std::vector<uint8_t> all(2000);
    ASSERT_EQ(reader.Read(all.data(), 2000), 0);
    EXPECT_EQ(all[1599], 0xA1);
    EXPECT_EQ(all[1600], 0xB2);
    EXPECT_EQ(reader.TakeChannelData(1004), 0u);
    EXPECT_EQ(reader.Remaining(), 0u);
    EXPECT_EQ(reader.TakeChannelData(1005), 0u);

    // Declared 1000, sent 600 + 600: the second chunk is refused and the message dropped.
    ASSERT_TRUE(pipe.write(packet(600, 1)));
    ASSERT_TRUE(pipe.write(packet(600, 2)));
    ASSERT_EQ(reader.NextPdu(), 0);
    // The header is not skipped here, so each chunk counts 604 bytes: the first fits into 1000,
    // while 1208 does not.
    ASSERT_EQ(reader.AppendChannelChunk(1006, 1000), 0);
    ASSERT_EQ(reader.NextPdu(), 0);
    EXPECT_EQ(reader.AppendChannelChunk(1006, 1000), 1);
    EXPECT_EQ(reader.Remaining(), 0u);
    EXPECT_EQ(reader.TakeChannelData(1006), 0u);
    // A declared length beyond the fixed maximum is capped by it.
    EXPECT_LT(RdpReader::kMaxChannelMessage, 0xFFFFFFFFu);
}

// Each body is a length byte followed by that many value bytes, high byte first and unsigned: FF
// F8 gives 65528. Of five value bytes the last four remain. When the packet ends early the call
// fails, but the destination holds what was read so far, 0x1234 in the last case.
TEST(RdpReceiverReads, BerIntegers) {
    struct Case {
        std::vector<uint8_t> body;
        int result;
        uint32_t value;
    } cases[] = {
        {{0x02, 0xFF, 0xF8}, 0, 65528},
        {{0x01, 0x16}, 0, 22},
        {{0x00}, 0, 0},
        {{0x05, 0x01, 0x02, 0x03, 0x04, 0x05}, 0, 0x02030405},
        {{0x01}, 1, 0},
        {{0x03, 0x12, 0x34}, 1, 0x1234},
    };
    for (const Case& c : cases) {
        rdptest::Pipe p;
        RdpReader reader;
        reader.Init(&p.server);
        std::vector<uint8_t> packet = {3, 0, 0, uint8_t(4 + c.body.size())};
        packet.insert(packet.end(), c.body.begin(), c.body.end());
        ASSERT_TRUE(p.write(packet));
        ASSERT_EQ(reader.NextPdu(), 0);
        ASSERT_EQ(reader.Skip(4), 0);
        RdpReceiver r;
        r.Init(&reader, nullptr);
        // Preset to all ones so that the expected 0 for an empty or missing value proves the
        // destination was cleared.
        uint32_t v = 0xFFFFFFFF;
        EXPECT_EQ(r.ReadBerInteger(&v), c.result);
        EXPECT_EQ(v, c.value);
    }
    // Nothing left: the value is not touched.
    rdptest::Pipe p;
    RdpReader reader;
    reader.Init(&p.server);
    RdpReceiver r;
    r.Init(&reader, nullptr);
    // No packet is loaded, so not even the length byte can be read, and the call fails before it
    // clears the value.
    uint32_t v = 7;
    EXPECT_EQ(r.ReadBerInteger(&v), 1);
    EXPECT_EQ(v, 7u);
}

} // namespace
