// QELSocket's framing over real loopback TCP, judged by the independent codec of the raw peer.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <unistd.h>

#include "framework/qel_var_impl.h"
#include "net/transport/native_message_io.h"
#include "net/transport/native_negotiation.h"
#include "net/transport/xtl_socket.h"
#include "socket_fixture.h"
#include "sys/util/qel_image.h"
#include "support/native_wire.h"
#include "support/raw_peer.h"

using namespace std::chrono_literals;
using fixture::Recorder;

// A socket reads every message that carries the largest image the image layer accepts.
static_assert(uint64_t(QELSocket::MAX_MESSAGE_BYTES) > kQELMaxImagePixels * 4,
              "the message cap is below the largest image record");

namespace {

// A QELSocket established on one end of a loopback connection, the raw peer on the other.
struct Link {
    std::unique_ptr<QELSocket> socket{new QELSocket()};
    std::unique_ptr<rawpeer::Conn> peer;
    std::unique_ptr<Recorder> events;

    // ASSERT macros cannot be used in a constructor, so a failed attach is recorded and the test
    // body still runs. The recorder is built last, which means its record starts with a socket
    // that is already attached.
    Link() {
        auto pair = rawpeer::tcp_pair();
        peer = std::make_unique<rawpeer::Conn>(pair.server);
        EXPECT_TRUE(fixture::attach_established(*socket, pair.client));
        events = std::make_unique<Recorder>(socket.get());
    }
    ~Link() {
        // The recorder was built on the raw socket pointer, so it goes while the socket still
        // exists. The socket is reference counted: release() takes it away from unique_ptr, which
        // would otherwise delete it, and Release() drops the reference held here.
        events.reset();
        socket.release()->Release();
    }
    uint32_t flags() {
        uint32_t f = 0;
        socket->GetFlags(&f);
        return f;
    }
};

// A message built from the codec's description, so that both ends start from the same parts.
iQELMsg* product_message(const wire::Message& m, uint32_t type_override = 0xFFFFFFFF) {
    // 0xFFFFFFFF means that no override was given and the type in m applies. The parameter is 32
    // bits wide so that it can hold types which do not fit the wire's 16-bit field. The caller
    // owns the returned message and has to release it.
    iQELMsg* msg = native::new_message(type_override == 0xFFFFFFFF ? m.type : type_override);
    iQELVars* parts = native::parts_of(msg);
    for (const auto& p : m.parts)
        parts->Append(new QELVarImpl<iQELVar>(p.kind, uint32_t(p.data.size()), p.data.data()));
    return msg;
}

// The reverse of product_message: it copies everything out, so the result stays valid after the
// message is released. Type and kinds are narrowed to 16 bits, the width they have on the wire.
// The message's reference count is left to the caller.
wire::Message from_product(iQELMsg* msg) {
    wire::Message m;
    uint32_t type = 0;
    msg->GetType(&type);
    m.type = uint16_t(type);
    iQELVars* parts = native::parts_of(msg);
    for (uint32_t i = 0; i < QELGetListCount(parts); ++i) {
        iQELVar* v = QELGetListVar(parts, i);
        uint32_t kind = 0, size = 0;
        v->GetKind(&kind);
        v->GetSize(&size);
        auto* data = static_cast<const uint8_t*>(QELGetVarData(v));
        wire::Part p;
        p.kind = uint16_t(kind);
        // An empty part may come with a null data pointer, so its bytes stay an empty vector and
        // the pointer is not touched.
        if (size) p.data.assign(data, data + size);
        m.parts.push_back(std::move(p));
    }
    return m;
}

// The step 31 is odd, so the values repeat only after 256 bytes: 7, 38, 69 and so on, with index 8
// giving 255 and index 9 wrapping to 30. Data that is shifted by a few bytes or has a piece
// missing therefore compares unequal, which a constant fill would not show.
wire::Bytes pattern(size_t n) {
    wire::Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = uint8_t(i * 31 + 7);
    return b;
}

// A value whose bytes cannot be read: it reports a size but no data.
class UnreadableVar : public QELObjImpl<iQELVar> {
public:
    QELResult CopyFrom(iQELVar*) override { return -1; }
    QELResult Clone(iQELVar**) override { return -1; }
    // The comma operator stores the value first and then returns 0, so the call counts as a
    // success. The two getters below work the same way.
    QELResult GetKind(uint32_t* out) override { return *out = 64, 0; }
    QELResult GetSize(uint32_t* out) override { return *out = 5, 0; }
    // Success together with a null pointer: a sender that looked only at the result would go on to
    // copy 5 bytes from null.
    QELResult GetData(void** out) override { return *out = nullptr, 0; }
    QELResult AttachData(uint32_t, uint32_t, void*) override { return -1; }
    QELResult SetData(uint32_t, uint32_t, const void*) override { return -1; }
    QELResult CopyData(uint32_t*, void*) override { return -1; }
    QELResult Resize(uint32_t) override { return -1; }
};

} // namespace

// Each case gets a new connection and crosses it in both directions. On the way out the peer's
// decoded message is compared and then the raw bytes, since a decoder could accept two encodings
// of the same message. On the way back the message is rebuilt with from_product and compared with
// the same description.
TEST(NativeSocketFraming, MessagesTravelBothWaysByteForByte) {
    struct Case {
        const char* name;
        wire::Message m;
    } cases[] = {
        {"no parts", wire::message(0x3FFE)},
        {"u32 and text", wire::message(8, {wire::u32_part(0xDEADBEEF), wire::text_part("host name")})},
        {"empty kind-0 part", wire::message(9, {wire::bytes_part(0, {})})},
        {"fixed-size records",
         wire::message(0x8005, {wire::bytes_part(75, pattern(24)), wire::bytes_part(76, pattern(8))})},
        {"longer than the kind's minimum", wire::message(4, {wire::bytes_part(3, pattern(9))})},
        {"unknown kind", wire::message(0xFFFD, {wire::bytes_part(0x1234, pattern(100))})},
        {"2 MiB part bypasses the buffer",
         wire::message(6, {wire::bytes_part(64, pattern(2 << 20)), wire::u32_part(1)})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Link link;
        // Product to peer; the peer reads on its own thread, since a large message does not fit
        // the socket buffers.
        std::optional<wire::Message> got;
        std::thread reader([&] { got = link.peer->receive(5000ms); });
        iQELMsg* out = product_message(c.m);
        EXPECT_EQ(fixture::within(*link.socket, [&] { return link.socket->SendMessage(out, 1); }), 0);
        out->Release();
        // The join comes before any look at got, which the reader thread writes, and before the
        // ASSERT below, because returning with a joinable std::thread would end the whole program.
        reader.join();
        ASSERT_TRUE(got) << link.peer->last_error();
        EXPECT_TRUE(*got == c.m);
        EXPECT_EQ(link.peer->received(), wire::encode(c.m));
        // Peer to product.
        std::thread writer([&] { EXPECT_TRUE(link.peer->send(c.m)); });
        iQELMsg* in = nullptr;
        EXPECT_EQ(fixture::within(*link.socket, [&] { return link.socket->ReceiveMessage(&in); }), 0);
        writer.join();
        ASSERT_NE(in, nullptr);
        EXPECT_TRUE(from_product(in) == c.m);
        in->Release();
        EXPECT_EQ(link.events->count(QEL_SOCKET_EVENT_CLOSED), 0);
    }
}

// An established socket reads through its read buffer: messages that arrive back to back come
// out one by one as the peer wrote them, small ones from one receive for many, large parts
// straight into their storage, and parts across the buffer's edges. The negotiation's unbuffered
// reads are the reference: the same bytes read before the connection is established.
TEST(NativeSocketFraming, MessagesBackToBackAreReadOneByOne) {
    using reader = native::read_buffer<xtl::socket_impl<int>>;
    // Small messages in three shapes: a bare 4-byte header for multiples of 7, two parts for the
    // remaining multiples of 5, and one u32 part otherwise. The test for 7 comes first, so 35 is a
    // bare header. The varying lengths keep message starts from falling at regular places in the
    // read buffer.
    std::vector<wire::Message> stream;
    for (uint32_t i = 0; i < 300; ++i) {
        if (i % 7 == 0)
            stream.push_back(wire::message(i));
        else if (i % 5 == 0)
            stream.push_back(wire::message(i, {wire::text_part("two"), wire::bytes_part(64, pattern(i))}));
        else
            stream.push_back(wire::message(i, {wire::u32_part(i)}));
    }
    // Part sizes just below and exactly at the direct-read threshold, just below and just above
    // the buffer's capacity, and 2 MiB. A short message follows each large one, so a read that
    // took too many or too few bytes for the part shows up at the next header.
    const size_t sizes[] = {reader::DIRECT_BYTES - 1, reader::DIRECT_BYTES, reader::CAPACITY - 5,
                            reader::CAPACITY + 3, 2u << 20};
    for (size_t n : sizes) {
        stream.push_back(wire::message(6, {wire::bytes_part(64, pattern(n)), wire::u32_part(uint32_t(n))}));
        stream.push_back(wire::message(7, {wire::u32_part(1)}));
    }
    // The whole stream is joined into one byte string and sent with one call, so the sends give no
    // hint of where a message ends; the reader has only the headers to go by.
    wire::Bytes bytes;
    for (const auto& m : stream) {
        const wire::Bytes b = wire::encode(m);
        bytes.insert(bytes.end(), b.begin(), b.end());
    }
    Link link;
    std::thread writer([&] { EXPECT_TRUE(link.peer->send_bytes(bytes)); });
    for (size_t i = 0; i < stream.size(); ++i) {
        SCOPED_TRACE(i);
        iQELMsg* in = nullptr;
        ASSERT_EQ(fixture::within(*link.socket, [&] { return link.socket->ReceiveMessage(&in); }), 0);
        EXPECT_TRUE(from_product(in) == stream[i]);
        in->Release();
    }
    writer.join();
    EXPECT_EQ(link.events->count(QEL_SOCKET_EVENT_CLOSED), 0);

    // The same bytes read the unbuffered way, as a connection in its negotiation reads them.
    for (const auto& m : {stream.front(), stream[1], stream.back()}) {
        auto pair = rawpeer::tcp_pair();
        rawpeer::Conn peer(pair.server);
        xtl::socket_impl<int> raw;
        ASSERT_TRUE(raw.attach(pair.client, xtl::socket_family_ipv4, 0, true));
        ASSERT_TRUE(raw.set_connected(true));
        EXPECT_TRUE(peer.send(m));
        iQELMsg* in = nullptr;
        ASSERT_EQ(native::receive_message(raw, &in), QEL_OK);
        EXPECT_TRUE(from_product(in) == m);
        in->Release();
    }
}

// Bytes that the read buffer has taken off the connection cannot travel with its descriptor: the
// hand-over is refused until they have been read.
TEST(NativeSocketFraming, HeldBytesKeepTheConnectionFromBeingHandedOver) {
    Link link;
    const wire::Message a = wire::message(8, {wire::u32_part(1)}), b = wire::message(9, {wire::u32_part(2)});
    // Two 16-byte messages go out in one send of 32 bytes, so that the receive for the first one
    // also pulls the second into the read buffer.
    wire::Bytes both = wire::encode(a);
    const wire::Bytes second = wire::encode(b);
    both.insert(both.end(), second.begin(), second.end());
    ASSERT_TRUE(link.peer->send_bytes(both));
    iQELMsg* in = nullptr;
    ASSERT_EQ(fixture::within(*link.socket, [&] { return link.socket->ReceiveMessage(&in); }), 0);
    EXPECT_TRUE(from_product(in) == a);
    in->Release();
    int32_t fd = -1;
    // Message b is now in the read buffer and no longer in the kernel. A new owner of the
    // descriptor would never see it, hence the state error. The refusal must leave the socket
    // usable, which the next receive proves.
    EXPECT_EQ(link.socket->Detach(&fd, nullptr), QEL_E_STATE);
    ASSERT_EQ(fixture::within(*link.socket, [&] { return link.socket->ReceiveMessage(&in); }), 0);
    EXPECT_TRUE(from_product(in) == b);
    in->Release();
    EXPECT_EQ(link.socket->Detach(&fd, nullptr), QEL_OK);
    EXPECT_GE(fd, 0);
    // After a successful hand-over the descriptor belongs to the test, which has to close it.
    if (fd >= 0) ::close(fd);
}

TEST(NativeSocketFraming, VersionRecordIsTheLiteralBytes) {
    Link link;
    iQELMsg* m = native::new_message();
    // A record of type 2 with one part of kind 64 that holds two little-endian u32 values. That
    // makes 4 + 8 + 8 = 20 bytes, and 0x00070000 appears as 00 00 07 00. The comparison uses
    // literal text, so it does not depend on the codec's encoder.
    native::build_record(m, 2, 64, 0x00070000, 0);
    ASSERT_EQ(link.socket->SendMessage(m, 1), 0);
    m->Release();
    wire::Bytes b(20);
    ASSERT_TRUE(link.peer->read_exact(b.data(), 20));
    EXPECT_EQ(wire::hex(b), "02 00 01 00 40 00 00 00 08 00 00 00 00 00 07 00 00 00 00 00");
}

TEST(NativeSocketFraming, HighKindBitsAndUnreadableOrAddressPartsAreNotSent) {
    Link link;
    iQELMsg* m = native::new_message(5);
    iQELVars* parts = native::parts_of(m);
    // Only the low 16 bits of a kind fit the wire, so 0x10040 arrives as 0x40. The unreadable part
    // and the address part (kind 68) are each replaced by an empty part of kind 0 instead of being
    // dropped: the count stays 4 and the last value keeps its index 3.
    parts->Append(new QELVarImpl<iQELVar>(0x10040, 3, "abc"));
    parts->Append(new UnreadableVar());
    void* address = m;
    parts->Append(new QELVarImpl<iQELVar>(68, sizeof address, &address));
    parts->Append(new QELVarImpl<iQELVar>(uint32_t(7)));
    ASSERT_EQ(link.socket->SendMessage(m, 1), 0);
    m->Release();
    auto got = link.peer->receive();
    ASSERT_TRUE(got) << link.peer->last_error();
    wire::Message expected =
        wire::message(5, {wire::bytes_part(0x40, {'a', 'b', 'c'}), wire::bytes_part(0, {}),
                          wire::bytes_part(0, {}), wire::u32_part(7)});
    EXPECT_TRUE(*got == expected) << wire::hex(link.peer->received());
}

TEST(NativeSocketFraming, UnflushedBytesWaitForTheNextFlush) {
    Link link;
    iQELMsg* a = product_message(wire::message(1, {wire::u32_part(1)}));
    iQELMsg* b = product_message(wire::message(2, {wire::u32_part(2)}));
    // The second argument asks for a flush. With 0 the message stays in the write buffer and the
    // peer sees nothing; the send of b with 1 then pushes out both, in the order in which they
    // were queued.
    ASSERT_EQ(link.socket->SendMessage(a, 0), 0);
    EXPECT_TRUE(link.peer->quiet_for(100ms));
    ASSERT_EQ(link.socket->SendMessage(b, 1), 0);
    auto first = link.peer->receive();
    auto second = link.peer->receive();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->type, 1);
    EXPECT_EQ(second->type, 2);
    // The buffer has to lie between 128 KiB and 1 MiB, although the two messages need only 32
    // bytes.
    EXPECT_GE(link.socket->write_buffer_capacity(), 0x20000u);
    EXPECT_LE(link.socket->write_buffer_capacity(), 0x100000u);
    a->Release();
    b->Release();
}

// The first case sits exactly on both limits and must arrive whole; type 0xFFFE and 0x7FFF parts
// are each one step beyond. 0x10002 and 0x10001 would turn into 2 and 1 if cut to 16 bits, so they
// show that the check is made on the full 32-bit value.
TEST(NativeSocketFraming, SendLimitsRefuseAndClose) {
    struct Case {
        const char* name;
        uint32_t type;
        uint32_t parts;
        QELResult result;
    } cases[] = {
        {"largest type and count", 0xFFFD, 0x7FFE, 0}, {"type 0xFFFE", 0xFFFE, 0, QEL_E_PROTOCOL},
        {"type 0x10002", 0x10002, 0, QEL_E_PROTOCOL},  {"0x7FFF parts", 1, 0x7FFF, QEL_E_PROTOCOL},
        {"0x10001 parts", 1, 0x10001, QEL_E_PROTOCOL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Link link;
        iQELMsg* m = native::new_message(c.type);
        for (uint32_t i = 0; i < c.parts; ++i)
            native::parts_of(m)->Append(new QELVarImpl<iQELVar>());
        EXPECT_EQ(link.socket->SendMessage(m, 1), c.result);
        m->Release();
        if (c.result == 0) {
            auto got = link.peer->receive();
            ASSERT_TRUE(got) << link.peer->last_error();
            EXPECT_EQ(got->type, c.type);
            EXPECT_EQ(got->parts.size(), c.parts);
            EXPECT_EQ(link.events->count(QEL_SOCKET_EVENT_CLOSED), 0);
        } else {
            EXPECT_TRUE(link.peer->expect_closed(2000ms)) << "closed";
            // Nothing at all reached the peer, so the refusal came before the first byte of the
            // header was sent, and the close did not flush a partial message.
            EXPECT_TRUE(link.peer->received().empty()) << wire::hex(link.peer->received());
            EXPECT_EQ(link.events->sequence(), "oecl");
            EXPECT_EQ(link.flags(), 0u);
        }
    }
}

// The expected results fall into three groups: QEL_E_PROTOCOL for a type, count or size beyond the
// limits, QEL_E_VAR for a part whose kind or length is not accepted, and QEL_E_RECEIVE for a
// stream that ends too early. Each of them closes the connection and leaves the caller's pointer
// alone.
TEST(NativeSocketFraming, ReceiveChecksEverythingBeforeUse) {
    auto join = [](std::initializer_list<wire::Bytes> parts) {
        wire::Bytes b;
        for (auto& p : parts)
            b.insert(b.end(), p.begin(), p.end());
        return b;
    };
    // In the case of two parts over the cap, the first brings 40 MiB and the second announces the
    // rest of the cap plus one byte. Its data is never sent, so QEL_E_PROTOCOL rather than
    // QEL_E_RECEIVE shows that the sum is checked on the part header. The short parts of kinds 3
    // and 76 contrast with the 9 and 8 bytes accepted in the first test.
    struct Case {
        const char* name;
        wire::Bytes bytes;
        QELResult result;
    } cases[] = {
        {"type 0xFFFE", wire::header(0xFFFE, 0), QEL_E_PROTOCOL},
        {"0x7FFF parts", wire::header(1, 0x7FFF), QEL_E_PROTOCOL},
        {"part size 0x7FFFFFFF", join({wire::header(1, 1), wire::part_header(64, 0x7FFFFFFF)}),
         QEL_E_PROTOCOL},
        {"part size 0x7FFFFFFE is over the cap",
         join({wire::header(1, 1), wire::part_header(64, 0x7FFFFFFE)}), QEL_E_PROTOCOL},
        {"parts together over the cap",
         join({wire::header(1, 2), wire::part_header(64, 40u << 20), wire::Bytes(40u << 20, 7),
               wire::part_header(64, QELSocket::MAX_MESSAGE_BYTES - (40u << 20) + 1)}),
         QEL_E_PROTOCOL},
        {"kind 3 with 2 bytes", join({wire::header(1, 1), wire::part_header(3, 2), {1, 2}}), QEL_E_VAR},
        {"kind 76 with 4 bytes", join({wire::header(1, 1), wire::part_header(76, 4), {1, 2, 3, 4}}),
         QEL_E_VAR},
        {"message reference from the peer",
         join({wire::header(1, 1), wire::part_header(84, 8), wire::Bytes(8, 0x41)}), QEL_E_VAR},
        {"list reference from the peer",
         join({wire::header(8, 1), wire::part_header(86, 8), wire::Bytes(8, 0x41)}), QEL_E_VAR},
        {"nothing, then the end", {}, QEL_E_RECEIVE},
        {"half a header", {0x02, 0x00}, QEL_E_RECEIVE},
        {"half a part header", join({wire::header(1, 1), {0x40, 0}}), QEL_E_RECEIVE},
        {"truncated part", join({wire::header(1, 1), wire::part_header(64, 100), wire::Bytes(60, 1)}),
         QEL_E_RECEIVE},
        {"missing second part", join({wire::header(1, 2), wire::part_header(3, 4), {1, 0, 0, 0}}),
         QEL_E_RECEIVE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Link link;
        // Shutting down the write side turns missing bytes into an end of stream; without it the
        // truncated cases would wait for more data. The send's result is not checked, since the
        // socket may close before it has taken everything.
        std::thread writer([&] {
            link.peer->send_bytes(c.bytes);
            link.peer->shutdown_write();
        });
        iQELMsg* in = reinterpret_cast<iQELMsg*>(uintptr_t(1)); // must stay untouched
        EXPECT_EQ(fixture::within(*link.socket, [&] { return link.socket->ReceiveMessage(&in); }), c.result);
        writer.join();
        EXPECT_EQ(in, reinterpret_cast<iQELMsg*>(uintptr_t(1)));
        // A large part that takes its time reports its progress ('oepg') before the close.
        std::string sequence = link.events->sequence();
        // The events are separated by spaces, so "oepg oepg oecl" shrinks to "oecl". How many
        // progress reports come depends on timing, so any number is accepted.
        for (size_t at; (at = sequence.find("oepg ")) != std::string::npos;)
            sequence.erase(at, 5);
        EXPECT_EQ(sequence, "oecl");
        EXPECT_EQ(link.flags(), 0u);
        EXPECT_TRUE(link.peer->expect_closed(2000ms));
    }
}

// A message that takes its time is reported on its way, on the reading thread: its type, the
// part bytes received so far, and its first part once that is whole. The message itself is read
// as ever.
TEST(NativeSocketFraming, AMessageThatTakesItsTimeReportsItsProgress) {
    Link link;
    struct Report {
        uint32_t type, bytes;
        wire::Bytes first;
    };
    std::mutex lock;
    std::vector<Report> reports;
    // The hook is set before the writer starts, so no report can be missed. Its arguments are the
    // type, the byte count and, once it is complete, the first part; without that part, first
    // stays empty.
    link.events->on_progress = [&](iQELVars* args) {
        Report r{QELGetVarU32(QELGetListVar(args, 0)), QELGetVarU32(QELGetListVar(args, 1)), {}};
        if (iQELVar* first = QELGetListVar(args, 2)) {
            void* data = nullptr;
            uint32_t size = 0;
            first->GetData(&data);
            first->GetSize(&size);
            if (data) r.first.assign(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
        }
        std::lock_guard<std::mutex> g(lock);
        reports.push_back(r);
    };
    const wire::Bytes route(20, 0x33);
    // 16 pieces of 16 KiB make a part of 262144 bytes, and 16 pauses of 60 ms add up to 960 ms.
    constexpr uint32_t kPieces = 16, kPiece = 16u << 10;
    std::thread writer([&] {
        // Both part headers and the whole first part leave in one 40-byte send before the first
        // pause. This is why every report can be expected to carry the first part.
        wire::Bytes head = wire::header(0x8009, 2);
        for (const wire::Bytes& b :
             {wire::part_header(64, 20), route, wire::part_header(64, kPieces * kPiece)})
            head.insert(head.end(), b.begin(), b.end());
        link.peer->send_bytes(head);
        for (uint32_t i = 0; i < kPieces; ++i) {
            // The slow link: about a second for the whole part.
            std::this_thread::sleep_for(60ms);
            link.peer->send_bytes(wire::Bytes(kPiece, uint8_t(i)));
        }
    });
    iQELMsg* in = nullptr;
    EXPECT_EQ(fixture::within(*link.socket, [&] { return link.socket->ReceiveMessage(&in); }), QEL_OK);
    writer.join();
    ASSERT_NE(in, nullptr);
    iQELVars* parts = nullptr;
    in->GetVars(&parts);
    uint32_t size = 0;
    QELGetListVar(parts, 1)->GetSize(&size);
    EXPECT_EQ(size, kPieces * kPiece);
    in->Release();

    std::lock_guard<std::mutex> g(lock);
    ASSERT_FALSE(reports.empty()) << "a message that took a second was not reported";
    uint32_t last = 0;
    for (const Report& r : reports) {
        EXPECT_EQ(r.type, 0x8009u);
        EXPECT_EQ(r.first, route);
        EXPECT_GT(r.bytes, last) << "the bytes so far grow";
        // The count covers part data without headers, so its end value would be 20 + 262144 =
        // 262164. A report has to stay below that and above the one before it.
        EXPECT_LT(r.bytes, 20 + kPieces * kPiece) << "reported while still arriving";
        last = r.bytes;
    }
    EXPECT_EQ(link.events->sequence().find("oecl"), std::string::npos);
}

TEST(NativeSocketFraming, NullAndUnconnectedArguments) {
    Link link;
    // A null argument is the caller's mistake and says nothing about the stream, so unlike the
    // protocol errors above it leaves the connection established.
    EXPECT_EQ(link.socket->SendMessage(nullptr, 1), QEL_E_ARG);
    EXPECT_EQ(link.socket->ReceiveMessage(nullptr), QEL_E_ARG);
    EXPECT_EQ(link.events->count(QEL_SOCKET_EVENT_CLOSED), 0) << "-8 closes nothing";
    EXPECT_EQ(link.flags(), uint32_t(QEL_SOCKET_ESTABLISHED));

    // A socket that was never attached fails with the send and receive errors, and the output
    // pointer stays null. No Link owns it, so the test releases it itself.
    QELSocket* idle = new QELSocket();
    iQELMsg* m = native::new_message(1);
    iQELMsg* in = nullptr;
    EXPECT_EQ(idle->SendMessage(m, 1), QEL_E_SEND);
    EXPECT_EQ(idle->ReceiveMessage(&in), QEL_E_RECEIVE);
    EXPECT_EQ(in, nullptr);
    m->Release();
    idle->Release();
}
