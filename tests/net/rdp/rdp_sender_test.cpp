/*
 * Makes a session send its PDUs into a pipe and compares the packets read at the other end with
 * bytes built by hand. The fixture replaces the values that Init generates with fixed ones, and
 * small helpers append integers in either byte order to a vector. Expected frames are built from
 * the innermost part outwards, because an outer header holds the length of what it wraps. Packets
 * are read one at a time, so the order of the checks is also the order of sending.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "net/rdp/rdp_session.h"
#include "rdp_pipe.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The RDP structures use the little-endian helpers, while the TPKT, MCS, GCC and BER lengths
// around them go through be16.
void le16(Bytes& b, uint16_t v) {
    b.push_back(uint8_t(v)), b.push_back(uint8_t(v >> 8));
}
void le32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b.push_back(uint8_t(v >> (8 * i)));
}
void be16(Bytes& b, uint16_t v) {
    b.push_back(uint8_t(v >> 8)), b.push_back(uint8_t(v));
}
void add(Bytes& b, const Bytes& more) {
    b.insert(b.end(), more.begin(), more.end());
}

// A session whose values are fixed, so that its PDUs can be compared byte for byte.
struct SenderFixture : ::testing::Test {
    // Members are destroyed in reverse order, so the session goes before the pipe whose server end
    // it was given.
    rdptest::Pipe pipe;
    RdpSession session;
    void SetUp() override {
        // Init has to run before the assignments below, since it makes a new random and key pair
        // that would overwrite them.
        ASSERT_EQ(session.Init(&pipe.server, nullptr), 0);
        session.userId = 1;
        session.userChannelId = 1002;
        session.colorDepth = 16;
        session.desktopWidth = 1280;
        session.desktopHeight = 800;
        for (int i = 0; i < 32; ++i)
            session.security().serverRandom[i] = uint8_t(0x40 + i);
        for (int i = 0; i < 64; ++i)
            session.modulus[i] = uint8_t(i * 3);
        // This signature does not belong to the modulus above. That does not matter here, because
        // the sender copies the stored bytes as they are.
        for (int i = 0; i < 64; ++i)
            session.signature[i] = uint8_t(0xC0 ^ i);
    }
    RdpSender& sender() { return session.sender(); }
};

// The slow-path frame of a share data PDU, from the outside in.
Bytes shareDataFrame(uint8_t pduType2, const Bytes& payload) {
    Bytes sd;
    le32(sd, 0x103EA);
    sd.push_back(0), sd.push_back(1);
    // Counts the payload and the 4 header bytes that follow this field: 10 payload bytes give 14.
    le16(sd, uint16_t(payload.size() + 4));
    sd.push_back(pduType2), sd.push_back(0);
    le16(sd, 0);
    add(sd, payload);
    Bytes sc;
    // The total includes its own 6-byte header: 6 + 12 + 10 = 28 for a payload of 10.
    le16(sc, uint16_t(sd.size() + 6));
    le16(sc, 0x17);
    le16(sc, 1002);
    add(sc, sd);
    Bytes mcs = {0x68};
    be16(mcs, 1);
    be16(mcs, 1003);
    mcs.push_back(0x70);
    // The top bit marks the two-byte PER form. The 4 extra bytes are the zero security header
    // written next, so 28 + 4 = 32 goes out as 0x8020.
    be16(mcs, uint16_t((sc.size() + 4) | 0x8000));
    le32(mcs, 0);
    add(mcs, sc);
    Bytes packet = {3, 0};
    // The 7 bytes are the 4-byte TPKT header, whose length field counts itself, and the 3-byte
    // X.224 header: 40 + 7 = 47.
    be16(packet, uint16_t(mcs.size() + 7));
    add(packet, {2, 0xF0, 0x80});
    add(packet, mcs);
    return packet;
}

TEST_F(SenderFixture, ShareDataFramingWorkedExample) {
    Bytes payload = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    RdpStream s(64, 64);
    ASSERT_EQ(s.PutBytes(payload.data(), 10), 0);
    ASSERT_EQ(sender().SendShareData(s, 2), 0);
    Bytes got = pipe.readPacket();
    ASSERT_EQ(got.size(), 47u);
    EXPECT_EQ(got, shareDataFrame(2, payload));
    EXPECT_EQ(got[13] << 8 | got[14], 0x8020);
    EXPECT_EQ(got[19] | got[20] << 8, 28) << "totalLength";
    EXPECT_EQ(got[31] | got[32] << 8, 14) << "uncompressedLength";
}

// The two-byte PER length holds 14 bits: a larger payload is refused, not framed wrongly.
TEST_F(SenderFixture, McsPayloadWithinTheTwoByteLength) {
    // 0x7FFF would still fit beside the top bit, but PER gives the next bit a meaning of its own,
    // so it is refused just like 0x4000.
    struct Case {
        uint32_t payload;
        int result;
    } cases[] = {{0x3FFF, 0}, {0x4000, 1}, {0x7FFF, 1}};
    for (const Case& c : cases) {
        RdpStream s(64, 64);
        ASSERT_EQ(s.PutFill(0xAB, c.payload), 0);
        EXPECT_EQ(sender().PutMcsSendDataIndication(s, 1003), c.result) << c.payload;
        if (c.result == 0) {
            // The headers are put in front of the payload already in the stream, so Data() now
            // starts at the TPKT header and the length is at 13 and 14. For 0x3FFF these bytes are
            // 0xBF and 0xFF.
            EXPECT_EQ(s.Data()[13], uint8_t(0x80 | c.payload >> 8));
            EXPECT_EQ(s.Data()[14], uint8_t(c.payload));
        }
    }
}

TEST_F(SenderFixture, ChannelChunkHeaders) {
    // The first chunk adds 0x01 and the last adds 0x02. A chunk that is not the whole message also
    // adds 0x10, so a middle chunk has 0x10 alone.
    struct Case {
        bool first, last;
        uint32_t total, flags;
    } cases[] = {{true, true, 100, 0x03},
                 {true, false, 3000, 0x11},
                 {false, false, 3000, 0x10},
                 {false, true, 3000, 0x12}};
    for (const Case& c : cases) {
        RdpStream s(64, 64);
        ASSERT_EQ(s.PutFill(0xAB, 100), 0);
        ASSERT_EQ(sender().SendChannelPdu(s, 1004, c.first, c.last, c.total), 0);
        Bytes got = pipe.readPacket();
        // TPKT and X.224 take 7 bytes, MCS 8, the security header 4 and the channel header 8,
        // which puts the channel header at offset 19.
        ASSERT_EQ(got.size(), 7u + 8 + 4 + 8 + 100);
        EXPECT_EQ(got[10] << 8 | got[11], 1004);
        const uint8_t* h = got.data() + 19;
        // A chunk states the length of the whole message, 3000, and not its own 100 bytes.
        EXPECT_EQ(uint32_t(h[0] | h[1] << 8 | h[2] << 16), c.total);
        EXPECT_EQ(uint32_t(h[4]), c.flags);
    }
    RdpStream whole(64, 64);
    ASSERT_EQ(whole.PutFill(0xAB, 100), 0);
    ASSERT_EQ(sender().SendChannelPdu(whole, 1004, true, true, 0), 0);
    Bytes got = pipe.readPacket();
    ASSERT_EQ(got.size(), 7u + 8 + 4 + 8 + 100);
    EXPECT_EQ(got[19] | got[20] << 8, 100) << "a single chunk's total is its payload";
    RdpStream s(64, 64);
    ASSERT_EQ(s.PutU8(1), 0);
    // Channel 0 is no error for the caller. Silence can be seen only as a read that times out, so
    // earlier packets must have been drained first.
    EXPECT_EQ(sender().SendChannelPdu(s, 0, true, true, 0), 0);
    EXPECT_TRUE(pipe.read(1, std::chrono::milliseconds(100)).empty()) << "channel 0 sends nothing";
}

TEST_F(SenderFixture, ShortConnectionResponses) {
    // The ultimatum's three reason bits straddle two bytes: 0x21 0x80 holds 011 for the user, 0x20
    // 0x80 holds 001 for the provider. In the license packet 0x80 0x14 is a length of 20, a 4-byte
    // security header and 16 bytes of message, whose own size field is 0x10.
    struct Case {
        const char* name;
        // A plain function pointer accepts only lambdas without captures, so the session's sender
        // is passed in as an argument.
        int (*send)(RdpSender&);
        Bytes want;
    } cases[] = {
        {"connection confirm",
         [](RdpSender& s) { return s.SendConnectionConfirm(); },
         {0x03, 0x00, 0x00, 0x0B, 0x06, 0xD0, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {"attach user confirm",
         [](RdpSender& s) { return s.SendAttachUserConfirm(); },
         {3, 0, 0, 11, 2, 0xF0, 0x80, 0x2E, 0x00, 0x00, 0x01}},
        {"channel join confirm",
         [](RdpSender& s) { return s.SendChannelJoinConfirm(2000); },
         {3, 0, 0, 15, 2, 0xF0, 0x80, 0x3E, 0x00, 0x00, 0x01, 0x07, 0xD0, 0x07, 0xD0}},
        {"ultimatum, user requested",
         [](RdpSender& s) { return s.SendDisconnectUltimatum(true); },
         {3, 0, 0, 9, 2, 0xF0, 0x80, 0x21, 0x80}},
        {"ultimatum, provider",
         [](RdpSender& s) { return s.SendDisconnectUltimatum(false); },
         {3, 0, 0, 9, 2, 0xF0, 0x80, 0x20, 0x80}},
        {"license valid client",
         [](RdpSender& s) { return s.SendLicenseValidClient(); },
         {3,    0,    0,    35,   2,    0xF0, 0x80, 0x68, 0x00, 0x01, 0x03, 0xEB,
          0x70, 0x80, 0x14, 0x80, 0x00, 0x00, 0x00, 0xFF, 0x03, 0x10, 0x00, 0x07,
          0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00}},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(c.send(sender()), 0) << c.name;
        EXPECT_EQ(pipe.readPacket(), c.want) << c.name;
    }
    Bytes info;
    le32(info, 0x10D3);
    ASSERT_EQ(sender().SendSetErrorInfo(0x10D3), 0);
    EXPECT_EQ(pipe.readPacket(), shareDataFrame(47, info));
}

// Builds the security block without its 4-byte header: 16 bytes of fields, the 32-byte random and
// a 184-byte certificate. The certificate is 16 bytes of fields, a 92-byte key part and a 76-byte
// signature part; its first 16 + 92 = 108 bytes match the length of the signed part.
Bytes serverSecurityData(const RdpSession& s) {
    Bytes b;
    le32(b, 1), le32(b, 1), le32(b, 32), le32(b, 184);
    b.insert(b.end(), s.security().serverRandom, s.security().serverRandom + 32);
    le32(b, 1), le32(b, 1), le32(b, 1), le16(b, 6), le16(b, 92);
    // Five 4-byte fields, the 64-byte modulus and 8 zero bytes make the 92. The 72 is the modulus
    // with its zero bytes, 512 its bits, and 63 its length less one.
    le32(b, 0x31415352), le32(b, 72), le32(b, 512), le32(b, 63), le32(b, 65537);
    b.insert(b.end(), s.modulus, s.modulus + 64);
    b.insert(b.end(), 8, 0);
    le16(b, 8), le16(b, 72);
    b.insert(b.end(), s.signature, s.signature + 64);
    b.insert(b.end(), 8, 0);
    return b;
}

TEST_F(SenderFixture, ConnectResponse) {
    // Four channels, one without the initialised option: ids stay positional.
    const uint32_t options[] = {0x80000000, 0x80000000, 0, 0xC0000000};
    session.channelCount = 4;
    for (int i = 0; i < 4; ++i)
        session.channels[i].options = options[i];
    ASSERT_EQ(sender().SendConnectResponse(), 0);
    Bytes got = pipe.readPacket();

    Bytes user;
    le16(user, 0x0C01), le16(user, 8), le32(user, 0x00080004);
    // The block is 8 bytes up to the ids plus four ids of 2 bytes. 1003 has a field of its own and
    // is not counted among the 4.
    le16(user, 0x0C03), le16(user, 16), le16(user, 1003), le16(user, 4);
    for (uint16_t id : {1004, 1005, 1006, 1007})
        le16(user, id);
    le16(user, 0x0C02), le16(user, 236);
    Bytes sec = serverSecurityData(session);
    ASSERT_EQ(sec.size(), 232u);
    ASSERT_EQ(sec.size() - 16 - 32, 184u) << "certificate size";
    add(user, sec);
    Bytes gcc = {0x00, 0x05, 0x00, 0x14, 0x7C, 0x00, 0x01, 0x2A, 0x14, 0x76, 0x0A,
                 0x01, 0x01, 0x00, 0x01, 0xC0, 0x00, 0x4D, 0x63, 0x44, 0x6E};
    // The three blocks make 8 + 16 + 236 = 260 bytes, sent in the two-byte PER form as 0x8104.
    be16(gcc, uint16_t(user.size() | 0x8000));
    add(gcc, user);
    Bytes body = {0x0A, 0x01, 0x00, 0x02, 0x01, 0x00, 0x30, 0x1A, 0x02, 0x01, 0x16, 0x02,
                  0x01, 0x03, 0x02, 0x01, 0x00, 0x02, 0x01, 0x01, 0x02, 0x01, 0x00, 0x02,
                  0x01, 0x01, 0x02, 0x03, 0x00, 0xFF, 0xF8, 0x02, 0x01, 0x02, 0x04, 0x82};
    // This length is BER, not PER: the 0x82 before it already says that two length bytes follow,
    // so no top bit is set.
    be16(body, uint16_t(gcc.size()));
    add(body, gcc);
    Bytes want = {3, 0};
    // The 12 bytes are TPKT with 4, X.224 with 3, and the tag 0x7F 0x66 with its three length
    // bytes.
    be16(want, uint16_t(body.size() + 12));
    add(want, {2, 0xF0, 0x80, 0x7F, 0x66, 0x82});
    be16(want, uint16_t(body.size()));
    add(want, body);
    EXPECT_EQ(got, want);

    // SC_NET array sizes: 0 channels take 0 bytes, 1-4 take 8, 5 take 16.
    for (uint32_t count : {0u, 3u, 5u}) {
        session.channelCount = count;
        ASSERT_EQ(sender().SendConnectResponse(), 0);
        Bytes p = pipe.readPacket();
        ASSERT_GT(p.size(), 7u + 12 + 8 + 8 + 8);
        // The security block comes last with 236 bytes, so the network block is found from the
        // end. For 5 channels the ids take (10 + 7) / 8 * 8 = 16 bytes and the block 24, so it
        // starts 260 bytes before the end.
        const uint8_t* net = p.data() + p.size() - 236 - (8 + (2 * count + 7) / 8 * 8);
        EXPECT_EQ(net[0] | net[1] << 8, 0x0C03) << count;
        EXPECT_EQ(uint32_t(net[2] | net[3] << 8), 8 + (2 * count + 7) / 8 * 8) << count;
    }
}

TEST_F(SenderFixture, DemandActiveAndDeactivateAll) {
    ASSERT_EQ(sender().SendDemandActive(), 0);
    Bytes got = pipe.readPacket();
    Bytes b;
    // 258 is the count and padding before the capability sets, 4 bytes, plus the seven sets: 8 +
    // 24 + 28 + 88 + 8 + 10 + 88 = 254. Adding or resizing a set changes this number, the total of
    // 280 below and perhaps the count of 7.
    le32(b, 0x103EA), le16(b, 4), le16(b, 258);
    add(b, {'R', 'D', 'P', 0});
    le16(b, 7), le16(b, 0);
    le16(b, 9), le16(b, 8), le16(b, 1), add(b, {0xB5, 0xE2});
    le16(b, 1), le16(b, 24);
    for (uint16_t v : {3, 6, 0x0200, 0, 0, 0x0400, 0, 0, 0})
        le16(b, v);
    add(b, {1, 1});
    le16(b, 2), le16(b, 28);
    // The depth of 16, the width and the height are the fixture's session values.
    for (uint16_t v : {16, 1, 1, 1, 1280, 800, 0, 1, 1})
        le16(b, v);
    add(b, {0, 0});
    le16(b, 1), le16(b, 0);
    le16(b, 3), le16(b, 88);
    b.insert(b.end(), 20, 0);
    for (uint16_t v : {1, 20, 0, 1, 0, 0})
        le16(b, v);
    b.insert(b.end(), 32, 0);
    le16(b, 0), le16(b, 0), le32(b, 0), le32(b, 230400);
    b.insert(b.end(), 8, 0);
    le16(b, 10), le16(b, 8), le16(b, 6), le16(b, 0);
    le16(b, 8), le16(b, 10), le16(b, 1), le16(b, 25), le16(b, 25);
    le16(b, 13), le16(b, 88), le16(b, 1);
    b.insert(b.end(), 82, 0);
    le32(b, 0);
    // Checks the hand-built bytes themselves: 16 before the sets, 254 of sets and 4 after them.
    ASSERT_EQ(b.size(), 274u);
    Bytes sc;
    le16(sc, 280), le16(sc, 0x11), le16(sc, 1002);
    add(sc, b);
    // Must be a fatal check, because begin() + 19 on a shorter packet would be past its end.
    ASSERT_GE(got.size(), 19u);
    EXPECT_EQ(Bytes(got.begin() + 19, got.end()), sc);
    EXPECT_EQ(got.size(), 19u + 280);
    EXPECT_FALSE(sender().PaletteSent());

    ASSERT_EQ(sender().SendDeactivateAll(), 0);
    got = pipe.readPacket();
    Bytes deactivate;
    le16(deactivate, 14), le16(deactivate, 0x16), le16(deactivate, 1002);
    le32(deactivate, 0x103EA), le16(deactivate, 2), le16(deactivate, 0);
    ASSERT_EQ(got.size(), 19u + 14);
    EXPECT_EQ(Bytes(got.begin() + 19, got.end()), deactivate);
}

TEST_F(SenderFixture, DisconnectSendsErrorInfoOnlyWithACode) {
    ASSERT_EQ(session.Disconnect(0), 0);
    Bytes first = pipe.readPacket();
    EXPECT_EQ(first.size(), 19u + 14) << "Deactivate All first";
    EXPECT_EQ(pipe.readPacket(), (Bytes{3, 0, 0, 9, 2, 0xF0, 0x80, 0x21, 0x80}));
    // A nonzero code changes two things: the error info goes out ahead of Deactivate All, and the
    // ultimatum carries the provider's reason, 0x20 instead of 0x21.
    ASSERT_EQ(session.Disconnect(7), 0);
    Bytes info;
    le32(info, 7);
    EXPECT_EQ(pipe.readPacket(), shareDataFrame(47, info));
    EXPECT_EQ(pipe.readPacket().size(), 19u + 14);
    EXPECT_EQ(pipe.readPacket(), (Bytes{3, 0, 0, 9, 2, 0xF0, 0x80, 0x20, 0x80}));
}

} // namespace

namespace {

TEST_F(SenderFixture, ResizeRefusedWithoutTheClientsResizeFlag) {
    session.desktopResizeFlag = 0;
    // The refusal has to come before the session takes the new size or writes to the pipe, so both
    // the old width and the silence are checked.
    EXPECT_EQ(session.ResizeDesktop(1024, 768), 1);
    EXPECT_EQ(session.DesktopWidth(), 1280);
    EXPECT_TRUE(pipe.read(1, std::chrono::milliseconds(200)).empty()) << "nothing may be sent";
}

} // namespace
