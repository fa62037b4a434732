// The sound channel through the session's dispatcher: formats, training, the wave PDUs and
// their chunking, confirmations and malformed client messages.

#include <gtest/gtest.h>

#include <cstring>

#include "net/rdp/channels/rdp_channel_client.h"

namespace {

using namespace rdptest;

// The length field counts the body alone, not the four header bytes: snd(6, {1, 0, 0, 0}) gives 6
// 0 4 0 1 0 0 0.
Bytes snd(uint8_t type, const Bytes& body) {
    Bytes b = {type, 0};
    le16(b, uint16_t(body.size()));
    add(b, body);
    return b;
}

// The count is written as given, whatever the vector holds, so a test can announce more formats
// than follow. The fixed part is 20 bytes long, and the formats come right after it.
Bytes client_formats(uint32_t flags, uint16_t count, const std::vector<Bytes>& formats) {
    Bytes b;
    le32(b, flags), le32(b, 0xFFFF), le32(b, 0);
    b.push_back(0x12), b.push_back(0x34); // UDP port, big-endian
    le16(b, count);
    b.push_back(0);
    le16(b, 6);
    b.push_back(0);
    for (const Bytes& f : formats)
        add(b, f);
    return snd(7, b);
}

// 18 bytes come before the extra data: 44100 samples of 2 channels at 16 bits make 4 bytes a frame
// and 176400 bytes a second. The last 16-bit field, at offset 16, tells a parser how many extra
// bytes to step over.
Bytes pcm_format(uint16_t extra = 0) {
    Bytes f;
    le16(f, 1), le16(f, 2), le32(f, 44100), le32(f, 176400), le16(f, 4), le16(f, 16), le16(f, extra);
    f.resize(f.size() + extra, 0xEE);
    return f;
}

class Sound : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(c.ok); }
    // Start, the client's formats, training and its confirmation: the channel is ready.
    void activate() {
        ASSERT_EQ(c.channels.sound.Start(), 0);
        ServerPdu formats = c.next();
        // 4 header bytes, 20 fixed bytes and one 18-byte format.
        ASSERT_EQ(formats.body.size(), 42u);
        ASSERT_EQ(c.deliver(ChannelClient::kSound, client_formats(1, 1, {pcm_format()})), 0);
        ServerPdu training = c.next();
        ASSERT_EQ(training.body.size(), 8u);
        EXPECT_EQ(training.body[0], 6);
        EXPECT_EQ(rd16(training.body, 2), 4u);
        EXPECT_EQ(rd16(training.body, 6), 0u);
        Bytes confirm;
        // The confirmation echoes the value the training carried at offset 4.
        le16(confirm, rd16(training.body, 4)), le16(confirm, 0);
        ASSERT_EQ(c.deliver(ChannelClient::kSound, snd(6, confirm)), 0);
        ASSERT_EQ(c.channels.sound.State(), 2u);
    }
    ChannelClient c;
};

TEST_F(Sound, FormatsTrainingAndConfirmations) {
    ASSERT_EQ(c.channels.sound.Start(), 0);
    ServerPdu formats = c.next();
    Bytes expect = {7, 0, 38, 0};
    // The same layout as client_formats: the 14 zeros cover its flags, two 32-bit fields and port,
    // then come the count of one and the remaining fixed bytes.
    expect.resize(4 + 14, 0);
    le16(expect, 1), expect.push_back(0), le16(expect, 5), expect.push_back(0);
    add(expect, pcm_format());
    EXPECT_EQ(formats.body, expect);
    // Start on a started channel succeeds but must not send the formats again.
    EXPECT_EQ(c.channels.sound.Start(), 0);
    EXPECT_TRUE(c.quiet());

    Bytes pcm(64, 7);
    EXPECT_EQ(c.channels.sound.SendSoundData(1, pcm.data(), 64), 0); // not ready: nothing sent
    EXPECT_TRUE(c.quiet());

    // The formats differ in length, 18 and 24 bytes, so the second one is bounded by its own
    // extra-length field.
    ASSERT_EQ(c.deliver(ChannelClient::kSound, client_formats(1, 2, {pcm_format(), pcm_format(6)})), 0);
    EXPECT_EQ(c.channels.sound.FormatCount(), 2u);
    ServerPdu training = c.next();
    EXPECT_EQ(training.body[0], 6);
    // The sink hears that sound is on after the training is confirmed, not when the formats are
    // agreed.
    EXPECT_TRUE(c.sink.sound.empty());
    ASSERT_EQ(c.deliver(ChannelClient::kSound, snd(6, {1, 0, 0, 0})), 0);
    EXPECT_EQ(c.sink.sound, std::vector<bool>{true});
    ASSERT_EQ(c.deliver(ChannelClient::kSound, snd(6, {1, 0, 0, 0})), 0); // a second one changes nothing
    EXPECT_EQ(c.sink.sound, std::vector<bool>{true});

    // The body is a little-endian timestamp, the block number and a pad byte. The sink gets the
    // timestamp, while the block number is kept by the channel.
    ASSERT_EQ(c.deliver(ChannelClient::kSound, snd(5, {0x34, 0x12, 9, 0})), 0);
    EXPECT_EQ(c.sink.waves, std::vector<uint16_t>{0x1234});
    EXPECT_EQ(c.channels.sound.LastConfirmedBlock(), 9);
    ASSERT_EQ(c.deliver(ChannelClient::kSound, snd(12, {1, 0, 0, 0})), 0);
    ASSERT_EQ(c.deliver(ChannelClient::kSound, snd(9, {1, 2, 3})), 0); // unknown: logged, skipped

    c.channels.sound.Stop();
    EXPECT_EQ(c.sink.sound, (std::vector<bool>{true, false}));
    EXPECT_EQ(c.channels.sound.FormatCount(), 0u);
}

TEST_F(Sound, FormatsWithoutAliveOrWithNoneStopSound) {
    // Both messages are well formed, so deliver returns 0, yet the channel falls back to state 0
    // and sends no training. The Stop at the top of the round matters because Start sends nothing
    // on a channel that is already started.
    for (Bytes pdu : {client_formats(0, 1, {pcm_format()}), client_formats(1, 0, {})}) {
        c.channels.sound.Stop();
        ASSERT_EQ(c.channels.sound.Start(), 0);
        c.next();
        ASSERT_EQ(c.deliver(ChannelClient::kSound, pdu), 0);
        EXPECT_EQ(c.channels.sound.State(), 0u);
        EXPECT_EQ(c.channels.sound.FormatCount(), 0u);
        EXPECT_TRUE(c.quiet());
    }
}

TEST_F(Sound, BlocksGoAsWaveInfoAndWaveChunks) {
    activate();
    struct Case {
        uint32_t size;
        // The first chunk holds four pad bytes and up to 1600 bytes of sound. For 4000 bytes, four
        // travel in the WaveInfo and 3996 remain: 4 + 1600, 1600 and 796. For 1601 the rest is
        // 1597, which still fits one chunk.
        std::vector<uint32_t> chunks; // Wave chunk lengths after the WaveInfo; none for no PDU
        bool sent;
    } cases[] = {
        {3, {}, false}, {4, {4}, true}, // the WaveInfo is never sent without its Wave
        {5, {5}, true}, {1600, {1600}, true}, {1601, {1601}, true}, {4000, {1604, 1600, 796}, true},
    };
    uint8_t block = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.size);
        Bytes pcm(k.size);
        // Neighbouring bytes differ and the pattern repeats after 256, so swapped or shifted
        // chunks show up in the comparison.
        for (uint32_t i = 0; i < k.size; ++i)
            pcm[i] = uint8_t(i * 7 + 1);
        ASSERT_EQ(c.channels.sound.SendSoundData(0x0102, pcm.data(), k.size), 0);
        if (!k.sent) {
            EXPECT_TRUE(c.quiet());
            continue;
        }
        ServerPdu info = c.next();
        ASSERT_EQ(info.body.size(), 16u);
        EXPECT_EQ(info.body[0], 2);
        // The length spans both PDUs: 12 bytes of the WaveInfo after its header, plus the size - 4
        // bytes of sound left for the Wave.
        EXPECT_EQ(rd16(info.body, 2), k.size + 8);
        EXPECT_EQ(rd16(info.body, 4), 0x0102u);
        EXPECT_EQ(rd16(info.body, 6), 0u);
        // The block that was too short skipped this line, so it must not have used up a number.
        EXPECT_EQ(info.body[8], ++block);
        EXPECT_EQ(Bytes(info.body.begin() + 12, info.body.end()), Bytes(pcm.begin(), pcm.begin() + 4));
        Bytes wave;
        for (size_t i = 0; i < k.chunks.size(); ++i) {
            ServerPdu w = c.next();
            EXPECT_EQ(w.body.size(), k.chunks[i]);
            EXPECT_EQ(w.total, k.size);
            // Bit 1 marks the first chunk and bit 2 the last; a Wave that fits one chunk carries
            // both.
            EXPECT_EQ(w.flags & 3, (i == 0 ? 1u : 0u) | (i + 1 == k.chunks.size() ? 2u : 0u));
            add(wave, w.body);
        }
        // The Wave opens with four zeros in place of the sound bytes that the WaveInfo already
        // carried.
        Bytes expect(4, 0);
        expect.insert(expect.end(), pcm.begin() + 4, pcm.end());
        EXPECT_EQ(wave, expect);
    }
    EXPECT_TRUE(c.quiet());
}

TEST_F(Sound, BlockNumberWrapsAndLongDataIsSplit) {
    activate();
    Bytes pcm(8, 1);
    for (int i = 1; i <= 256; ++i) {
        ASSERT_EQ(c.channels.sound.SendSoundData(0, pcm.data(), 8), 0);
        ServerPdu info = c.next();
        // The 256th block is numbered 0, so the count goes from 255 to 0 and does not skip to 1.
        ASSERT_EQ(info.body[8], uint8_t(i));
        c.next();
    }
    // More than one WaveInfo can describe: two blocks, nothing lost.
    Bytes big(RdpSound::kMaxBlock + 8, 3);
    ASSERT_EQ(c.channels.sound.SendSoundData(5, big.data(), uint32_t(big.size())), 0);
    size_t waveBytes = 0;
    for (int block = 0; block < 2; ++block) {
        ServerPdu info = c.next();
        ASSERT_EQ(info.body[0], 2);
        // Taking off the 8 gives the sound size, which is also the Wave's size because its four
        // pad bytes replace four sound bytes.
        uint32_t n = rd16(info.body, 2) - 8;
        for (uint32_t got = 0; got < n;) {
            ServerPdu w = c.next();
            ASSERT_FALSE(w.body.empty());
            got += uint32_t(w.body.size());
        }
        waveBytes += n;
    }
    EXPECT_EQ(waveBytes, big.size());
}

TEST_F(Sound, NativeRecordsAreCheckedBeforeTheyPlay) {
    activate();
    // A 20-byte header, with a double at 0, the form at 10 and a little-endian byte count at 16,
    // then the sound. The count is independent of the bytes that follow.
    auto record = [](uint16_t form, uint32_t count, size_t pcm) {
        Bytes r(20, 0);
        double stamp = 1.5;
        std::memcpy(r.data(), &stamp, 8);
        r[10] = uint8_t(form);
        r[16] = uint8_t(count), r[17] = uint8_t(count >> 8), r[18] = uint8_t(count >> 16),
        r[19] = uint8_t(count >> 24);
        r.resize(20 + pcm, 0x42);
        return r;
    };
    // A count of 0xFFFFFFFF plus the 20 header bytes wraps to 19 in 32 bits, so a check that adds
    // them would let it pass. The last record is one byte short of a header.
    struct Case {
        Bytes r;
        int result;
    } cases[] = {{record(0, 8, 8), 0}, {record(1, 8, 8), 1},          {record(0, 0, 8), 1},
                 {record(0, 9, 8), 1}, {record(0, 0xFFFFFFFF, 8), 1}, {Bytes(19, 0), 1}};
    for (const Case& k : cases)
        EXPECT_EQ(c.channels.sound.PlayNativeSound(k.r.data(), uint32_t(k.r.size())), k.result);
    ServerPdu info = c.next();
    EXPECT_EQ(rd16(info.body, 2), 16u);
    c.next();
    EXPECT_TRUE(c.quiet());
}

TEST_F(Sound, MalformedMessagesAreRefused) {
    ASSERT_EQ(c.channels.sound.Start(), 0);
    c.next();
    const Bytes cases[] = {
        {7, 0},
        snd(5, {1, 0, 2}),
        snd(6, {1, 0}),
        client_formats(1, 2, {pcm_format()}),
        [] {
            Bytes f = pcm_format();
            // This raises the extra length to 40 with no extra bytes behind it, so the format runs
            // past the end of the message.
            f[16] = 40;
            return client_formats(1, 1, {f});
        }(),
        snd(12, {1}),
    };
    for (const Bytes& p : cases)
        EXPECT_EQ(c.deliver(ChannelClient::kSound, p), 1);
    EXPECT_TRUE(c.sink.sound.empty());
    EXPECT_TRUE(c.sink.waves.empty());
}

TEST_F(Sound, AudioInputIsTakenInAndDropped) {
    // Two chunks, flagged first and last, fill the announced total of 8. The 16-byte chunk below
    // exceeds its total and is refused.
    ASSERT_EQ(c.deliver(ChannelClient::kAudioIn, {1, 2, 3, 4}, 1, 8), 0);
    ASSERT_EQ(c.deliver(ChannelClient::kAudioIn, {5, 6, 7, 8}, 2, 8), 0);
    EXPECT_EQ(c.deliver(ChannelClient::kAudioIn, Bytes(16, 0), 1, 8), 1);
    EXPECT_TRUE(c.quiet());
}

} // namespace
