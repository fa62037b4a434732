// The clipboard channel through the session's dispatcher: the handshake, the client's format
// list, requests in both directions with their conversions, chunking and malformed messages.

#include <gtest/gtest.h>

#include <cstring>

#include "net/rdp/channels/rdp_channel_client.h"

namespace {

using namespace rdptest;

// Builds one clipboard message: type, flags and a 32-bit length, then the data. The length counts
// the data alone, so the four zero bytes of the trailer stay outside it and a full message is 12
// bytes longer than its data. Some tests leave the trailer out, since the channel has to accept
// both shapes.
Bytes clip(uint16_t type, uint16_t flags, const Bytes& data, bool trailer = true) {
    Bytes b;
    le16(b, type), le16(b, flags), le32(b, uint32_t(data.size()));
    add(b, data);
    if (trailer) le32(b, 0);
    return b;
}

// One 36-byte entry of a format list: the id and a fixed 32-byte UTF-16LE name. A name of 16
// characters, such as "Rich Text Format", fills the field and leaves no room for a terminating
// null; anything longer is cut.
Bytes entry(uint32_t id, const std::u16string& name = u"") {
    Bytes b;
    le32(b, id);
    Bytes n(32, 0);
    for (size_t i = 0; i < name.size() && i < 16; ++i)
        n[2 * i] = uint8_t(name[i]), n[2 * i + 1] = uint8_t(name[i] >> 8);
    add(b, n);
    return b;
}

// The size comes from the string, so the record holds the UTF-8 bytes without a terminating null.
Bytes text_record(uint16_t id, const std::string& s) {
    return RdpClipRecord(id, reinterpret_cast<const uint8_t*>(s.data()), uint32_t(s.size()));
}

class Clipboard : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(c.ok);
        ASSERT_EQ(c.channels.clipboard.Start(), 0);
        // Both handshake messages are taken off the queue here; left there, they would be read as
        // the first replies in every test.
        caps = c.next();
        ready = c.next();
    }
    // The client offers these formats; the server answers with a Format List Response.
    void offer(const Bytes& entries) {
        ASSERT_EQ(c.deliver(ChannelClient::kClip, clip(2, 0, entries)), 0);
        ServerPdu r = c.next();
        ASSERT_EQ(r.body, clip(3, 1, {}));
    }
    ChannelClient c;
    ServerPdu caps, ready;
};

TEST_F(Clipboard, StartSendsCapabilitiesAndMonitorReadyOnce) {
    EXPECT_EQ(caps.channel, ChannelClient::kClip);
    EXPECT_EQ(caps.flags, 3u);
    // The 12 inside the data is the capability set's own length: two 16-bit fields and two 32-bit
    // ones. This message carries no trailer, unlike the monitor ready that follows.
    EXPECT_EQ(caps.body, clip(7, 0, {1, 0, 0, 0, 1, 0, 12, 0, 2, 0, 0, 0, 8, 0, 0, 0}, false));
    EXPECT_EQ(ready.body, clip(1, 0, {}));
    // A second start succeeds but sends nothing, so the client never sees the handshake twice.
    EXPECT_EQ(c.channels.clipboard.Start(), 0);
    EXPECT_TRUE(c.quiet());
}

// Ids 1, 13 and 8 become kinds 1, 2 and 4. Rich text is recognised by its name, whatever its case,
// because its id is the client's choice. An entry with id 0 ends the list, so the 13 behind it in
// the HTML case yields no kind.
TEST_F(Clipboard, ClientFormatsMapToNativeKinds) {
    struct Case {
        Bytes entries;
        std::vector<uint32_t> kinds;
        uint32_t textFormat; // what a request for kind 1 asks the client for
    } cases[] = {
        {[] {
             Bytes b = entry(1);
             add(b, entry(13)), add(b, entry(8));
             return b;
         }(),
         {1, 2, 4},
         13},
        {entry(1), {1}, 1},
        {entry(0xC0A1, u"rich text format"), {3}, 0},
        {[] {
             Bytes b = entry(0xC0B0, u"HTML Format");
             add(b, entry(0)), add(b, entry(13));
             return b;
         }(),
         {},
         0},
        {{1, 0, 0}, {}, 0}, // an id cut short ends the list
    };
    for (const Case& k : cases) {
        offer(k.entries);
        // Even a list without a usable format reaches the sink, as an empty set of kinds.
        ASSERT_FALSE(c.sink.formats.empty());
        EXPECT_EQ(c.sink.formats.back(), k.kinds);
        EXPECT_EQ(c.channels.clipboard.ClientFormat(1), k.textFormat);
    }
    // The last case offered nothing, and each list replaces the one before it, so the rich text id
    // from the third case must be gone.
    EXPECT_EQ(c.channels.clipboard.ClientFormat(3), 0u);
    offer(entry(0xC0A1, u"rich text format"));
    EXPECT_EQ(c.channels.clipboard.ClientFormat(3), 0xC0A1u);
}

// One request is on the wire at a time, with a single waiting place behind it: request 9 takes
// that place from request 8, which is never sent.
TEST_F(Clipboard, OnlyTheLastQueuedRequestFollowsTheOneInFlight) {
    Bytes e = entry(1);
    add(e, entry(13)), add(e, entry(8));
    offer(e);
    EXPECT_EQ(c.channels.clipboard.RequestData(7, 1), 0);
    EXPECT_EQ(c.next().body, clip(4, 0, {13, 0, 0, 0}));
    EXPECT_EQ(c.channels.clipboard.RequestData(8, 2), 0);
    EXPECT_EQ(c.channels.clipboard.RequestData(9, 4), 0);
    EXPECT_TRUE(c.quiet());
    EXPECT_EQ(c.channels.clipboard.RequestData(10, 3), 1); // the client has no rich text
    // Request id 0 is refused. Neither refusal may disturb the waiting request 9, which the end of
    // the test still expects.
    EXPECT_EQ(c.channels.clipboard.RequestData(0, 1), 1);

    // The answer completes request 7 and loses its terminating null on the way to UTF-8. Only then
    // does request 9 go out, asking for client format 8, the bitmap.
    ASSERT_EQ(c.deliver(ChannelClient::kClip, clip(5, 1, {'h', 0, 'i', 0, 0, 0})), 0);
    ASSERT_EQ(c.sink.data.size(), 1u);
    EXPECT_EQ(c.sink.data[0].first, 7u);
    EXPECT_EQ(c.sink.data[0].second, text_record(1, "hi"));
    EXPECT_EQ(c.next().body, clip(4, 0, {8, 0, 0, 0}));
    EXPECT_TRUE(c.quiet());
}

// A 2 by 2 bitmap header followed by filler. The fields written take 40 bytes; a larger headerSize
// is padded with zeros. The pixels argument counts everything after the header, so it includes any
// colour table or masks.
Bytes dib(uint32_t headerSize, uint16_t bits, uint32_t compression, uint32_t colorsUsed, size_t pixels) {
    Bytes b;
    le32(b, headerSize), le32(b, 2), le32(b, 2), le16(b, 1), le16(b, bits), le32(b, compression);
    le32(b, 0), le32(b, 0), le32(b, 0), le32(b, colorsUsed), le32(b, 0);
    b.resize(headerSize, 0);
    b.resize(b.size() + pixels, 0x11);
    return b;
}

// Each response answers a fresh request; the record the requester gets, or none.
TEST_F(Clipboard, DataResponsesBecomeNativeRecords) {
    // The refused bitmaps fail for different reasons: 39 bytes cannot hold the 40-byte header, and
    // run-length data is not converted. An 8-bit image with a colour count of 0 means 256 entries,
    // 1024 bytes where only 16 follow. With 0xFFFFFFFF colours, four bytes each wrap in 32 bits to
    // 0xFFFFFFFC, and adding 54 gives 50, which would look like a valid offset.
    struct Case {
        const char* what;
        uint32_t clientFormat; // offered for the requested kind
        uint32_t kind;
        uint16_t flags;
        Bytes data;
        bool trailer;
        Bytes expect; // whole record; empty: none
    } cases[] = {
        {"unicode text",
         13,
         2,
         1,
         {'a', 0, '\r', 0, '\n', 0},
         true,
         RdpClipRecord(2, Bytes{'a', 0, '\r', 0, '\n', 0}.data(), 6)},
        {"unicode as text", 13, 1, 1, {0xE9, 0, 'x', 0, 0, 0}, true, text_record(1, "\xC3\xA9x")},
        {"no trailer still answers", 13, 1, 1, {'o', 0, 'k', 0}, false, text_record(1, "ok")},
        {"latin-1 text", 1, 1, 1, {0xE9, 0x80, 0}, true, text_record(1, "\xC3\xA9\xE2\x82\xAC")},
        // Each of these takes three bytes in UTF-8: more than twice the text's own size.
        {"latin-1 euro signs",
         1,
         1,
         1,
         {0x80, 0x80, 0x80, 0},
         true,
         text_record(1, "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC")},
        {"empty text", 1, 1, 1, {0}, true, {}},
        {"failed", 13, 1, 2, {}, true, {}},
        {"rich text as sent", 0xC0A1, 3, 1, {'{', '}'}, true, RdpClipRecord(3, Bytes{'{', '}'}.data(), 2)},
        {"short dib", 8, 4, 1, Bytes(39, 0), true, {}},
        {"run-length dib", 8, 4, 1, dib(40, 8, 1, 0, 8), true, {}},
        {"colour table past the end", 8, 4, 1, dib(40, 8, 0, 0, 16), true, {}},
        {"huge colour count", 8, 4, 1, dib(40, 8, 0, 0xFFFFFFFF, 16), true, {}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Bytes e = k.kind == 3 ? entry(k.clientFormat, u"Rich Text Format") : entry(k.clientFormat);
        if (k.kind == 1 && k.clientFormat == 13) add(e, entry(1)); // text is then fetched as Unicode
        offer(e);
        ASSERT_EQ(c.channels.clipboard.RequestData(5, k.kind), 0);
        // The request must carry the client's own format id, not the native kind that was asked
        // for.
        ASSERT_EQ(c.next().body, clip(4, 0, [&] {
                      Bytes b;
                      le32(b, k.clientFormat);
                      return b;
                  }()));
        c.sink.data.clear();
        ASSERT_EQ(c.deliver(ChannelClient::kClip, clip(5, k.flags, k.data, k.trailer)), 0);
        // A failed or unusable response still calls the requester back once, with an empty record,
        // so it is not left waiting.
        ASSERT_EQ(c.sink.data.size(), 1u);
        EXPECT_EQ(c.sink.data[0].first, 5u);
        EXPECT_EQ(c.sink.data[0].second, k.expect);
    }
}

TEST_F(Clipboard, DibBecomesBmpWithPixelOffsetAndOpaqueAlpha) {
    struct Case {
        Bytes dib;
        // Where the pixels start in the BMP file: 14 bytes of file header, the bitmap header, then
        // the table. That gives 14 + 40 = 54 alone, 1024 more for 256 colours, 8 for two colours,
        // and 12 for three separate masks. The 124-byte header holds its masks itself, so nothing
        // is added.
        uint32_t offset;
    } cases[] = {{dib(40, 32, 0, 0, 16), 54},
                 {dib(40, 8, 0, 0, 1024 + 4), 54 + 1024},
                 {dib(40, 8, 0, 2, 8 + 4), 54 + 8},
                 {dib(40, 16, 3, 0, 12 + 8), 54 + 12},
                 {dib(124, 32, 3, 0, 16), 14 + 124}};
    offer(entry(8));
    for (const Case& k : cases) {
        c.channels.clipboard.RequestData(3, 4);
        c.next();
        c.sink.data.clear();
        ASSERT_EQ(c.deliver(ChannelClient::kClip, clip(5, 1, k.dib)), 0);
        ASSERT_EQ(c.sink.data.size(), 1u);
        const Bytes& r = c.sink.data[0].second;
        // The record is its own 12-byte header, the 14-byte BMP file header and the bitmap as
        // received. The length stored at offset 4 leaves out the first 12.
        ASSERT_EQ(r.size(), 12 + 14 + k.dib.size());
        EXPECT_EQ(rd16(r, 0), 4u);
        EXPECT_EQ(rd32(r, 4), 14 + k.dib.size());
        EXPECT_EQ(r[12], 'B');
        EXPECT_EQ(r[13], 'M');
        EXPECT_EQ(rd32(r, 12 + 2), 14 + k.dib.size());
        EXPECT_EQ(rd32(r, 12 + 10), k.offset);
        uint16_t bits = rd16(k.dib, 14);
        // Here i counts from the start of the BMP file, so the same byte lies at i - 14 in the
        // bitmap and at 12 + i in the record. In 32-bit images the fourth byte of each pixel must
        // come out as 0xFF; with pixels at 54, that is first byte 57.
        for (size_t i = k.offset; i < 14 + k.dib.size(); ++i) {
            uint8_t want = bits == 32 && (i - k.offset) % 4 == 3 ? 0xFF : k.dib[i - 14];
            ASSERT_EQ(r[12 + i], want) << i;
        }
    }
}

TEST_F(Clipboard, FormatListConvertsTextOnceAndSkipsUnannounced) {
    Bytes url = text_record(5, "http://x");
    // No records at all is an error, while a record of a kind the client is not told about is
    // accepted and announces an empty list.
    EXPECT_EQ(c.channels.clipboard.SetLocalFormats({}), 1);
    ASSERT_EQ(c.channels.clipboard.SetLocalFormats({url}), 0);
    EXPECT_EQ(c.next().body, clip(2, 0, {}));

    Bytes wide = RdpClipRecord(2, Bytes{'a', 0, '\n', 0, 'b', 0}.data(), 6);
    Bytes compressed = text_record(1, "zz");
    // A nonzero byte at offset 2 marks the record as compressed, and it must not replace or repeat
    // the plain text already given.
    compressed[2] = 1;
    // The second round feeds the stored records back in. Conversion has to leave them as they are:
    // no \r\r\n and no second terminating null.
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(c.channels.clipboard.SetLocalFormats(
                      round == 0
                          ? std::vector<Bytes>{text_record(1, "a\nb"), wide, compressed, text_record(3, "{}"),
                                               RdpClipRecord(4, Bytes(20, 1).data(), 20)}
                          : c.channels.clipboard.Records()),
                  0);
        Bytes e = entry(1);
        add(e, entry(13)), add(e, entry(0xC141, u"Rich Text Format")), add(e, entry(8));
        EXPECT_EQ(c.next().body, clip(2, 0, e));
        std::vector<Bytes> records = c.channels.clipboard.Records();
        // Five bytes: the line feed gained a carriage return and the terminating null is counted.
        // The wide record grows the same way, from 6 bytes to 10.
        EXPECT_EQ(records[0], RdpClipRecord(1, reinterpret_cast<const uint8_t*>("a\r\nb"), 5));
        EXPECT_EQ(records[1], RdpClipRecord(2, Bytes{'a', 0, '\r', 0, '\n', 0, 'b', 0, 0, 0}.data(), 10));
    }
}

TEST_F(Clipboard, DataRequestsAnsweredFromTheNativeRecords) {
    Bytes image(1000, 0x5A);
    ASSERT_EQ(c.channels.clipboard.SetLocalFormats({RdpClipRecord(4, image.data(), 1000)}), 0);
    c.next();
    // With only an image stored, format 1 still succeeds with empty text, while 13 and rich text
    // fail with flag 2. The bitmap goes out without its 14-byte file header, so 1000 bytes become
    // 986.
    struct Case {
        uint32_t format;
        Bytes expect;
    } cases[] = {{1, clip(5, 1, {0, 0})},
                 {13, clip(5, 2, {})},
                 {0xC141, clip(5, 2, {})},
                 {8, clip(5, 1, Bytes(986, 0x5A))}};
    for (const Case& k : cases) {
        Bytes req;
        le32(req, k.format);
        ASSERT_EQ(c.deliver(ChannelClient::kClip, clip(4, 0, req)), 0);
        ServerPdu r = c.next();
        EXPECT_EQ(r.flags, 3u);
        EXPECT_EQ(r.body, k.expect) << k.format;
    }
}

// CF_TEXT is the client's ANSI code page: UTF-8 text goes as Windows-1252.
TEST_F(Clipboard, TextGoesAsWindows1252) {
    ASSERT_EQ(c.channels.clipboard.SetLocalFormats({text_record(1, "caf\xC3\xA9 \xE2\x82\xAC\xE4\xB8\xAD")}),
              0);
    c.next();
    Bytes req;
    le32(req, 1);
    ASSERT_EQ(c.deliver(ChannelClient::kClip, clip(4, 0, req)), 0);
    // The two-byte é becomes 0xE9, the three-byte euro sign 0x80, and the Chinese character, which
    // the code page lacks, a question mark. A terminating null is added.
    EXPECT_EQ(c.next().body, clip(5, 1, {'c', 'a', 'f', 0xE9, ' ', 0x80, '?', 0}));
}

TEST_F(Clipboard, LongDataGoesInChunksOfTheStream) {
    // Sizes around the chunk limit: 1588 bytes plus 12 of header and trailer fill one chunk of
    // 1600 exactly, and 1589 needs a second.
    for (uint32_t size : {1588u, 1589u, 3176u, 4000u}) {
        Bytes text(size);
        for (uint32_t i = 0; i < size; ++i)
            text[i] = uint8_t('a' + i % 26);
        ASSERT_EQ(c.channels.clipboard.SetLocalFormats({RdpClipRecord(3, text.data(), size)}), 0);
        c.next();
        Bytes req;
        le32(req, 0xC141);
        ASSERT_EQ(c.deliver(ChannelClient::kClip, clip(4, 0, req)), 0);
        Bytes joined;
        uint32_t chunks = 0;
        for (bool last = false; !last;) {
            ServerPdu r = c.next();
            // The loop ends only at a chunk flagged as last, so an empty body has to stop the test
            // instead of letting it spin.
            ASSERT_FALSE(r.body.empty());
            ASSERT_LE(r.body.size(), 1600u);
            // Every chunk repeats the size of the whole message, not its own.
            EXPECT_EQ(r.total, size + 12);
            EXPECT_EQ(bool(r.flags & 1), chunks == 0);
            last = r.flags & 2;
            add(joined, r.body);
            ++chunks;
        }
        EXPECT_EQ(chunks, (size + 1587) / 1588) << size;
        EXPECT_EQ(joined, clip(5, 1, text));
    }
}

TEST_F(Clipboard, ChunkedMessageHandledOnceAfterTheLastChunk) {
    Bytes e = entry(1);
    add(e, entry(13)), add(e, entry(8));
    Bytes m = clip(2, 0, e);
    uint32_t total = uint32_t(m.size());
    // The 120-byte message is cut at 10 and 50, inside the first and second entries, so no piece
    // can be parsed by itself.
    Bytes a(m.begin(), m.begin() + 10), b(m.begin() + 10, m.begin() + 50), z(m.begin() + 50, m.end());
    // A message the client never finished: the next first chunk starts anew instead of joining it.
    ASSERT_EQ(c.deliver(ChannelClient::kClip, Bytes(30, 0xEE), 1, total), 0);
    ASSERT_EQ(c.deliver(ChannelClient::kClip, a, 1, total), 0);
    ASSERT_EQ(c.deliver(ChannelClient::kClip, b, 0, total), 0);
    EXPECT_TRUE(c.sink.formats.empty());
    EXPECT_TRUE(c.quiet());
    ASSERT_EQ(c.deliver(ChannelClient::kClip, z, 2, total), 0);
    ASSERT_EQ(c.sink.formats.size(), 1u);
    EXPECT_EQ(c.sink.formats[0], (std::vector<uint32_t>{1, 2, 4}));
    EXPECT_EQ(c.next().body, clip(3, 1, {}));
}

// Each of these ends the connection; a request in flight still gets its (empty) answer.
TEST_F(Clipboard, MalformedMessagesAreRefused) {
    // Request 4 stays unanswered while the malformed messages arrive, to show what becomes of it.
    offer(entry(13));
    ASSERT_EQ(c.channels.clipboard.RequestData(4, 2), 0);
    c.next();
    struct Case {
        const char* what;
        Bytes payload;
        uint32_t flags, total;
    } cases[] = {
        {"header cut short", {5, 0, 1}, 3, 0},
        {"response longer than the message",
         [] {
             Bytes b = clip(5, 1, {'a', 0});
             // Overwrites the low byte of the length field: the message claims 40 bytes of data
             // but holds 2 and the trailer.
             b[4] = 40;
             return b;
         }(),
         3, 0},
        {"list longer than the message",
         [] {
             Bytes b = clip(2, 0, entry(1));
             b[4] = 200;
             return b;
         }(),
         3, 0},
        {"request without its id", clip(4, 0, {1, 0}, false), 3, 0},
        {"chunk beyond the declared total", Bytes(40, 0), 1, 20},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(c.deliver(ChannelClient::kClip, k.payload, k.flags, k.total), 1);
    }
    // Five refusals give one answer: the request is completed once and not again by the later
    // ones.
    ASSERT_EQ(c.sink.data.size(), 1u);
    EXPECT_EQ(c.sink.data[0], (std::pair<uint32_t, Bytes>(4, {})));
}

} // namespace
