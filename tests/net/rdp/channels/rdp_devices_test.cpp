// Device redirection through the session's dispatcher: the core dialogue, printer announcements
// and removals, and print jobs written to the client's printer with its I/O completions.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "net/rdp/channels/rdp_channel_client.h"

namespace {

using namespace rdptest;

Bytes dr(uint16_t packet, const Bytes& body, uint16_t component = 0x4472) {
    Bytes b;
    le16(b, component), le16(b, packet);
    add(b, body);
    return b;
}

Bytes device(uint32_t type, uint32_t id, const Bytes& data, const char* dos = "PRN1") {
    Bytes b;
    le32(b, type), le32(b, id);
    Bytes name(8, 0);
    std::memcpy(name.data(), dos, std::strlen(dos));
    add(b, name);
    le32(b, uint32_t(data.size()));
    add(b, data);
    return b;
}

Bytes printer_data(uint32_t flags, size_t size = 40) {
    Bytes d;
    le32(d, flags);
    d.resize(size, 0x33);
    return d;
}

Bytes device_list(const std::vector<Bytes>& devices) {
    Bytes b;
    le32(b, uint32_t(devices.size()));
    for (const Bytes& d : devices)
        add(b, d);
    return dr(0x4441, b);
}

Bytes reply(uint32_t id, uint32_t result) {
    Bytes b;
    le32(b, id), le32(b, result);
    return dr(0x6472, b);
}

// A print event chunk; the first chunk of a job carries the 852-byte job header naming the
// printer at offset 8.
Bytes chunk(uint32_t job, uint32_t seq, uint16_t flags, const Bytes& data, uint32_t printer = 0) {
    Bytes payload;
    if (flags & 0x0001) {
        payload.resize(852, 0);
        std::memcpy(payload.data() + 8, &printer, 4);
    }
    add(payload, data);
    Bytes b;
    le32(b, job), le32(b, seq), le16(b, flags), le16(b, 0), le32(b, 0), le32(b, uint32_t(payload.size()));
    add(b, payload);
    return b;
}

Bytes pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = uint8_t(seed + i * 13);
    return b;
}

class Devices : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(c.ok); }

    // Start, client id confirm and one printer with id 7: the channel is ready.
    void announcePrinter() {
        ASSERT_EQ(c.channels.devices.Start(), 0);
        c.next();
        ASSERT_EQ(c.deliver(ChannelClient::kDevice, device_list({device(4, 7, printer_data(0))})), 0);
        ASSERT_EQ(c.next().body, reply(7, 0));
    }

    // One IRP the server sent, answered as a client does.
    struct Irp {
        uint32_t major = 0xFF, completion = 0, fileId = 0, length = 0, offset = 0;
        Bytes data;
    };
    Irp take() {
        Irp irp;
        ServerPdu p = c.next();
        if (p.body.size() < 24 || rd16(p.body, 2) != 0x4952) return irp;
        irp.fileId = rd32(p.body, 8);
        irp.completion = rd32(p.body, 12);
        irp.major = rd32(p.body, 16);
        if (irp.major == 4) {
            irp.length = rd32(p.body, 24);
            irp.offset = rd32(p.body, 28);
            irp.data.assign(p.body.begin() + 56, p.body.end());
            EXPECT_EQ(irp.data.size(), irp.length);
        }
        return irp;
    }
    int complete(const Irp& irp, uint32_t status = 0, uint32_t fourth = 0, uint32_t deviceId = 7) {
        Bytes b;
        le32(b, deviceId), le32(b, irp.completion), le32(b, status), le32(b, fourth);
        return c.deliver(ChannelClient::kDevice, dr(0x4943, b));
    }
    // Answers create, writes and close until the job is closed; the bytes written.
    Bytes serveJob(uint32_t fileId) {
        Bytes written;
        Irp create = take();
        EXPECT_EQ(create.major, 0u);
        EXPECT_EQ(complete(create, 0, fileId), 0);
        for (;;) {
            Irp irp = take();
            if (irp.major != 4) {
                EXPECT_EQ(irp.major, 2u);
                EXPECT_EQ(irp.fileId, fileId);
                // Nothing more goes to the client before it has answered the close.
                EXPECT_TRUE(c.quiet());
                EXPECT_EQ(complete(irp), 0);
                return written;
            }
            EXPECT_EQ(irp.fileId, fileId);
            EXPECT_EQ(irp.offset, written.size());
            add(written, irp.data);
            EXPECT_EQ(complete(irp, 0, irp.length), 0);
        }
    }
    ChannelClient c;
};

TEST_F(Devices, CoreDialogue) {
    ASSERT_EQ(c.channels.devices.Start(), 0);
    ServerPdu announce = c.next();
    uint32_t id = c.channels.devices.ClientId();
    Bytes expect = dr(0x496E, {1, 0, 6, 0});
    le32(expect, id);
    EXPECT_EQ(announce.body, expect);
    EXPECT_EQ(c.channels.devices.Start(), 0);
    EXPECT_TRUE(c.quiet());

    // Every session of the process takes the next client id.
    ChannelClient other;
    ASSERT_EQ(other.channels.devices.Start(), 0);
    EXPECT_EQ(other.channels.devices.ClientId(), id + 1);

    ASSERT_EQ(c.deliver(ChannelClient::kDevice, dr(0x4343, {1, 0, 12, 0, 0x55, 0, 0, 0})), 0);
    EXPECT_EQ(c.channels.devices.ClientId(), 0x55u);

    for (uint32_t length : {0u, 1u, 12u, 1023u, 1024u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(length);
        Bytes body;
        le32(body, 1), le32(body, 0), le32(body, length);
        body.resize(body.size() + (length <= 1024 ? length : 8), 'n');
        ASSERT_EQ(c.deliver(ChannelClient::kDevice, dr(0x434E, body)), 0);
        ServerPdu caps = c.next();
        EXPECT_EQ(rd16(caps.body, 2), 0x5350);
        EXPECT_EQ(caps.body.size(), 4u + 4 + 44 + 8);
        EXPECT_EQ(rd32(caps.body, 8 + 28), 7u); // extended PDUs
        Bytes confirm = dr(0x4343, {1, 0, 10, 0, 0x55, 0, 0, 0});
        EXPECT_EQ(c.next().body, confirm);
    }
    ASSERT_EQ(c.deliver(ChannelClient::kDevice, dr(0x4350, Bytes(20, 0))), 0);
    EXPECT_EQ(c.next().body, dr(0x554C, {}));
    ASSERT_EQ(c.deliver(ChannelClient::kDevice, dr(0x1234, Bytes(3, 0))), 0);
    EXPECT_TRUE(c.quiet());
}

TEST_F(Devices, OnlyPrintersWithTheirDataAreTaken) {
    ASSERT_EQ(c.channels.devices.Start(), 0);
    c.next();
    Bytes drive = device(8, 3, Bytes(16, 'd'), "C:");
    Bytes xps = printer_data(0x10 | 0x02000000);
    ASSERT_EQ(c.deliver(ChannelClient::kDevice,
                        device_list({drive, device(4, 7, xps), device(4, 8, printer_data(0, 24))})),
              0);
    EXPECT_EQ(c.next().body, reply(3, 0xC00000BB));
    EXPECT_EQ(c.next().body, reply(7, 0));
    Bytes using_xps;
    le32(using_xps, 7), le32(using_xps, 0);
    EXPECT_EQ(c.next().body, dr(0x5543, using_xps, 0x5052));
    EXPECT_EQ(c.next().body, reply(8, 0xC000000D));
    EXPECT_EQ(c.sink.printer, std::vector<bool>{true});
    EXPECT_EQ(c.sink.announced, std::vector<uint32_t>{4});

    std::vector<Bytes> printers = c.channels.devices.CollectDevices(4);
    ASSERT_EQ(printers.size(), 1u);
    const Bytes& r = printers[0];
    ASSERT_EQ(r.size(), 28u + xps.size());
    EXPECT_EQ(rd32(r, 0), 4u);
    EXPECT_EQ(rd32(r, 4), 7u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.data() + 8)), "PRN1");
    EXPECT_EQ(rd32(r, 24), xps.size());
    EXPECT_EQ(rd32(r, 28), 0x10u); // the high byte of the flags is cleared
    EXPECT_TRUE(c.channels.devices.HasDevices(4));
    EXPECT_FALSE(c.channels.devices.HasDevices(8));
    EXPECT_TRUE(c.channels.devices.HasDevices(0xFFFFFFFF));

    Bytes remove;
    le32(remove, 2), le32(remove, 9), le32(remove, 7);
    ASSERT_EQ(c.deliver(ChannelClient::kDevice, dr(0x444D, remove)), 0);
    EXPECT_EQ(c.sink.announced, (std::vector<uint32_t>{4, 4}));
    EXPECT_FALSE(c.channels.devices.HasDevices(4));
    c.channels.devices.Stop();
    EXPECT_EQ(c.sink.printer, (std::vector<bool>{true, false}));
}

TEST_F(Devices, MalformedMessagesAreRefused) {
    ASSERT_EQ(c.channels.devices.Start(), 0);
    c.next();
    const Bytes cases[] = {
        {0x72, 0x44, 0x41},
        dr(0x4441, {2, 0, 0, 0}),
        [] {
            Bytes b = device_list({device(4, 7, printer_data(0))});
            b[24] = 0xFF;
            return b;
        }(),
        [] {
            Bytes b = device_list({device(4, 7, printer_data(0))});
            b[4] = 2;
            return b;
        }(),
        dr(0x444D, {3, 0, 0, 0, 1, 0, 0, 0}),
        dr(0x4943, Bytes(12, 0)),
        dr(0x434E, {0, 0, 0, 0, 0, 0, 0, 0, 10, 0, 0, 0, 'a'}),
        dr(0x4343, {1, 0}),
    };
    for (const Bytes& p : cases)
        EXPECT_EQ(c.deliver(ChannelClient::kDevice, p), 1);
    // Only the whole printer in front of the missing second device was taken.
    EXPECT_EQ(c.channels.devices.CollectDevices(4).size(), 1u);
}

// What a client can make the server keep: nothing before the server's announcement, one record
// per device id, a bounded number of printers and of device data each.
TEST_F(Devices, DeviceListIsBounded) {
    const Bytes one = device_list({device(4, 7, printer_data(0))});
    ASSERT_EQ(c.deliver(ChannelClient::kDevice, one), 0);
    EXPECT_TRUE(c.quiet()) << "a device list before the announcement was answered";
    EXPECT_FALSE(c.channels.devices.HasDevices(4));

    ASSERT_EQ(c.channels.devices.Start(), 0);
    c.next();
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(c.deliver(ChannelClient::kDevice, device_list({device(4, 7, printer_data(0, 40 + i))})), 0);
        c.next();
    }
    std::vector<Bytes> kept = c.channels.devices.CollectDevices(4);
    ASSERT_EQ(kept.size(), 1u) << "the same device was kept more than once";
    EXPECT_EQ(rd32(kept[0], 24), 42u) << "the last announcement replaces the earlier ones";

    std::vector<Bytes> many;
    for (uint32_t id = 100; id < 100 + RdpDevices::kMaxDevices - 1; ++id)
        many.push_back(device(4, id, printer_data(0)));
    ASSERT_EQ(c.deliver(ChannelClient::kDevice, device_list(many)), 0);
    EXPECT_EQ(c.channels.devices.CollectDevices(4).size(), size_t(RdpDevices::kMaxDevices));
    EXPECT_EQ(c.deliver(ChannelClient::kDevice, device_list({device(4, 999, printer_data(0))})), 1)
        << "one printer more than the bound";

    // Device data over the bound, in a message of several chunks.
    ChannelClient other;
    ASSERT_EQ(other.channels.devices.Start(), 0);
    other.next();
    const Bytes big = device_list({device(4, 7, printer_data(0, RdpDevices::kMaxDeviceData + 1))});
    const size_t piece = 16000;
    int result = 0;
    for (size_t at = 0; at < big.size() && result == 0; at += piece) {
        const Bytes part(big.begin() + long(at), big.begin() + long(std::min(big.size(), at + piece)));
        const uint32_t flags = (at == 0 ? 1 : 0) | (at + piece >= big.size() ? 2 : 0);
        result = other.deliver(ChannelClient::kDevice, part, flags, uint32_t(big.size()));
    }
    EXPECT_EQ(result, 1);
    EXPECT_FALSE(other.channels.devices.HasDevices(4));
}

TEST_F(Devices, OneChunkJobIsWrittenInPiecesAndCompleted) {
    announcePrinter();
    Bytes data = pattern(3000, 1);
    ASSERT_EQ(c.channels.devices.QueuePrintChunk(chunk(11, 1, 0x1000 | 0x1 | 0x2 | 0x4, data, 7)), 1);
    Irp create = take();
    EXPECT_EQ(create.major, 0u);
    ASSERT_EQ(complete(create, 0, 42), 0);
    Irp w1 = take();
    EXPECT_EQ(w1.major, 4u);
    EXPECT_EQ(w1.length, 1544u);
    EXPECT_EQ(w1.fileId, 42u);
    EXPECT_TRUE(c.quiet());
    // A completion for another device or an old request moves nothing.
    EXPECT_EQ(complete(w1, 0, 0, 8), 0);
    EXPECT_EQ(complete(create), 0);
    EXPECT_TRUE(c.quiet());
    ASSERT_EQ(complete(w1, 0, 1544), 0);
    Irp w2 = take();
    EXPECT_EQ(w2.length, 1456u);
    EXPECT_EQ(w2.offset, 1544u);
    ASSERT_EQ(complete(w2, 0, 1456), 0);
    Irp close = take();
    EXPECT_EQ(close.major, 2u);
    EXPECT_EQ(c.sink.print, (std::vector<std::string>{"received 11 1", "completed 11"}));
    Bytes written = w1.data;
    add(written, w2.data);
    EXPECT_EQ(written, data);
    EXPECT_EQ(c.channels.devices.SendPrintWrite(), 1); // nothing left to write
}

TEST_F(Devices, BackToBackJobsBothComplete) {
    announcePrinter();
    Bytes a1 = pattern(2000, 3), a2 = pattern(100, 5), b1 = pattern(500, 9);
    // The second job's chunk arrives while the first is still being written.
    ASSERT_EQ(c.channels.devices.QueuePrintChunk(chunk(1, 1, 0x1000 | 0x1 | 0x4, a1, 7)), 1);
    ASSERT_EQ(c.channels.devices.QueuePrintChunk(chunk(2, 1, 0x1000 | 0x1 | 0x2 | 0x4, b1, 7)), 1);
    ASSERT_EQ(c.channels.devices.QueuePrintChunk(chunk(1, 2, 0x1000 | 0x2 | 0x4, a2, 7)), 1);
    Bytes first = serveJob(5);
    Bytes expect = a1;
    add(expect, a2);
    EXPECT_EQ(first, expect);
    EXPECT_EQ(serveJob(6), b1);
    EXPECT_EQ(c.sink.print, (std::vector<std::string>{"received 1 1", "received 1 2", "completed 1",
                                                      "received 2 1", "completed 2"}));
    EXPECT_EQ(c.channels.devices.QueuedChunks(), 0u);
}

TEST_F(Devices, FailuresCancelsAndStrayChunks) {
    announcePrinter();
    // A chunk that does not start a job is dropped.
    ASSERT_EQ(c.channels.devices.QueuePrintChunk(chunk(3, 1, 0x1000 | 0x4, pattern(10, 1))), 1);
    EXPECT_TRUE(c.quiet());
    EXPECT_EQ(c.channels.devices.QueuedChunks(), 0u);
    // A chunk whose payload size runs past its bytes is not taken.
    Bytes bad = chunk(4, 1, 0x1000 | 0x1, pattern(10, 1), 7);
    bad[16] = 0xFF;
    EXPECT_EQ(c.channels.devices.QueuePrintChunk(bad), 0);
    EXPECT_EQ(c.channels.devices.QueuePrintChunk(Bytes(19, 0)), 0);

    // The client fails a write: the job fails and its file is closed.
    ASSERT_EQ(c.channels.devices.QueuePrintChunk(chunk(5, 1, 0x1000 | 0x1 | 0x2, pattern(100, 1), 7)), 1);
    Irp create = take();
    ASSERT_EQ(complete(create, 0, 1), 0);
    Irp w = take();
    ASSERT_EQ(complete(w, 0xC0000001), 0);
    Irp close = take();
    EXPECT_EQ(close.major, 2u);
    EXPECT_EQ(c.sink.print, std::vector<std::string>{"failed 5"});
    // The next job waits for the close; a failed close reports nothing more.
    ASSERT_EQ(c.channels.devices.QueuePrintChunk(chunk(6, 1, 0x1000 | 0x1, pattern(100, 1), 7)), 1);
    EXPECT_TRUE(c.quiet());
    ASSERT_EQ(complete(close, 0xC0000001), 0);

    // The engine cancels after the first chunk was written: the file is closed.
    c.sink.print.clear();
    ASSERT_EQ(c.channels.devices.QueuePrintChunk(chunk(6, 2, 0x2000 | 0x4, {})), 1);
    create = take();
    ASSERT_EQ(complete(create, 0, 2), 0);
    w = take();
    ASSERT_EQ(complete(w, 0, 100), 0);
    close = take();
    EXPECT_EQ(close.major, 2u);
    ASSERT_EQ(complete(close), 0);
    EXPECT_TRUE(c.sink.print.empty());
    EXPECT_EQ(c.channels.devices.QueuedChunks(), 0u);

    // A first chunk too short for its job header fails that job only.
    ASSERT_EQ(c.channels.devices.QueuePrintChunk([] {
        Bytes b(20 + 100, 0);
        b[0] = 8;
        b[8] = 0x01;
        b[9] = 0x10;
        b[16] = 100;
        return b;
    }()),
              1);
    EXPECT_EQ(c.sink.print, std::vector<std::string>{"failed 8"});
    EXPECT_TRUE(c.quiet());
}

} // namespace
