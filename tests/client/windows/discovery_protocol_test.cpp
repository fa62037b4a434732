/*
 * Checks the discovery datagram format, the address conversion and the settings calls of the
 * client and the server, with no start call on either side. The datagram tests build a message
 * from one sample description, then read it back through raw offsets or the parser, or damage it
 * first and expect a refusal. The settings live in the process rather than in an object, so what
 * the last test sets stays set after it.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <vector>

#include "client/windows/discovery/nb_client.h"
#include "client/windows/discovery/nb_protocol.h"
#include "client/windows/discovery/nb_server.h"

namespace {

// A description whose every field has a value of its own.
_HQEL_NBINF Sample() {
    // Zeroing first gives the bytes behind the short strings a known value, which the whole-struct
    // memcmp of the round trip relies on.
    _HQEL_NBINF d{};
    d.type = 1;
    d.reserved0 = 0x5A;
    d.cmax = 0x1234;
    std::strcpy(d.name, "srv");
    std::strcpy(d.desc, "desc");
    d.sver[0] = 0x0102, d.sver[1] = 0x0304, d.sver[2] = 0x0506, d.sver[3] = 0x0708;
    d._qel = {0x00070002, 0x11223344, 0xAABB, 0x0001};
    d._rdp = {0x00050001, 0x55667788, 0xCCDD, 0x8001};
    for (int i = 0; i < 16; ++i)
        d.reserved[i] = uint8_t(0xF0 + i);
    return d;
}

// Starts at the highest byte and shifts down to the lowest, so the result does not depend on the
// host's byte order: 73 72 76 00 gives 0x00767273. The width may be at most 8, and the caller must
// have that many bytes at p.
uint64_t ReadLE(const uint8_t* p, int width) {
    uint64_t v = 0;
    for (int i = width - 1; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

TEST(DiscoveryDatagram, FieldsAtTheirOffsetsLittleEndian) {
    std::vector<uint8_t> d(qelnb::kDatagramSize);
    const _HQEL_NBINF info = Sample();
    qelnb::BuildDatagram(qelnb::kIAmHere, &info, d.data());
    EXPECT_EQ(std::memcmp(d.data(), "TalvoSB", 7), 0);
    EXPECT_EQ(d[7], 2);
    // The offset counts from the start of the description, which follows 8 header bytes: seven of
    // magic and one of type.
    struct Field {
        size_t offset;
        int width;
        uint64_t value;
    };
    // The offsets follow from the field sizes: name fills 4 to 67, desc 68 to 323, and the 16
    // reserved bytes 356 to 371. The last row reads reserved[12] to reserved[15], FC FD FE FF, and
    // ends at datagram byte 380.
    const Field fields[] = {
        {0, 1, 1},           {1, 1, 0x5A},         {2, 2, 0x1234},       {4, 4, 0x00767273 /* "srv\0" */},
        {68, 4, 0x63736564}, {324, 2, 0x0102},     {326, 2, 0x0304},     {328, 2, 0x0506},
        {330, 2, 0x0708},    {332, 4, 0x00070002}, {336, 4, 0x11223344}, {340, 2, 0xAABB},
        {342, 2, 0x0001},    {344, 4, 0x00050001}, {348, 4, 0x55667788}, {352, 2, 0xCCDD},
        {354, 2, 0x8001},    {356, 4, 0xF3F2F1F0}, {368, 4, 0xFFFEFDFC},
    };
    for (const Field& f : fields)
        EXPECT_EQ(ReadLE(d.data() + 8 + f.offset, f.width), f.value) << "offset " << f.offset;

    uint8_t type = 0;
    // Left uninitialised on purpose of the comparison below: the parser has to fill the whole
    // struct for memcmp to match.
    _HQEL_NBINF back;
    ASSERT_TRUE(qelnb::ParseDatagram(d.data(), d.size(), type, back));
    EXPECT_EQ(type, 2);
    EXPECT_EQ(std::memcmp(&back, &info, sizeof info), 0) << "every field, the reserved bytes too";
}

TEST(DiscoveryDatagram, QuestionsCarryZeros) {
    const _HQEL_NBINF info = Sample();
    for (uint8_t type : {qelnb::kWhoHere, qelnb::kGetInfo}) {
        // The 0xEE fill shows that the builder writes the zeros itself, even though it is handed a
        // filled description.
        std::vector<uint8_t> d(qelnb::kDatagramSize, 0xEE);
        qelnb::BuildDatagram(type, &info, d.data());
        EXPECT_EQ(d[7], type);
        EXPECT_EQ(std::vector<uint8_t>(d.begin() + 8, d.end()), std::vector<uint8_t>(qelnb::kInfoSize, 0));
    }
}

TEST(DiscoveryDatagram, OnlyWellFormedDatagramsAreAccepted) {
    const _HQEL_NBINF info = Sample();
    std::vector<uint8_t> good(qelnb::kDatagramSize);
    qelnb::BuildDatagram(qelnb::kRetInfo, &info, good.data());
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        bool accepted;
    };
    // Size must match exactly: one byte less or more than 380 is refused, even with a good header.
    std::vector<Case> cases = {
        {"whole", good, true},
        {"empty", {}, false},
        {"head only", std::vector<uint8_t>(good.begin(), good.begin() + 8), false},
        {"379 bytes", std::vector<uint8_t>(good.begin(), good.end() - 1), false},
        {"381 bytes",
         [&] {
             auto v = good;
             v.push_back(0);
             return v;
         }(),
         false},
    };
    for (size_t at = 0; at < 7; ++at) {
        auto v = good;
        // No magic byte is a lowercase s, so each replacement is a real change; at index 5 it
        // differs from the S only in case.
        v[at] = 's';
        cases.push_back({"magic", v, false});
    }
    // 0 and 6 lie just outside the accepted range 1 to 5, and 0x81 is type 1 with the high bit
    // set, which must not be masked away.
    for (int type : {0, 1, 2, 3, 4, 5, 6, 0x81, 255}) {
        auto v = good;
        v[7] = uint8_t(type);
        cases.push_back({"type", v, type >= 1 && type <= 5});
    }
    for (const Case& c : cases) {
        uint8_t type = 0;
        _HQEL_NBINF out;
        EXPECT_EQ(qelnb::ParseDatagram(c.bytes.data(), c.bytes.size(), type, out), c.accepted)
            << c.what << " " << (c.bytes.size() > 7 ? int(c.bytes[7]) : -1);
    }
}

TEST(DiscoveryDatagram, StringFieldsAreTerminatedOnReceipt) {
    std::vector<uint8_t> d(qelnb::kDatagramSize);
    _HQEL_NBINF info = Sample();
    // Fills all 64 bytes and leaves no NUL, so the parser has to give up the last character: 63
    // remain, and 255 of the 256 in desc.
    std::memset(info.name, 'n', sizeof info.name);
    std::memset(info.desc, 'd', sizeof info.desc);
    qelnb::BuildDatagram(qelnb::kIAmHere, &info, d.data());
    uint8_t type;
    _HQEL_NBINF out;
    ASSERT_TRUE(qelnb::ParseDatagram(d.data(), d.size(), type, out));
    EXPECT_EQ(std::string(out.name), std::string(63, 'n'));
    EXPECT_EQ(std::string(out.desc), std::string(255, 'd'));

    // A field that has its NUL keeps every byte, the ones after the NUL too.
    std::memset(info.name, 'x', sizeof info.name);
    // With a NUL at index 3 the last byte must stay x; a terminator written unconditionally would
    // fail the memcmp.
    info.name[3] = 0;
    qelnb::BuildDatagram(qelnb::kIAmHere, &info, d.data());
    ASSERT_TRUE(qelnb::ParseDatagram(d.data(), d.size(), type, out));
    EXPECT_EQ(std::memcmp(out.name, info.name, sizeof info.name), 0);
}

TEST(DiscoveryAddress, ParseAndText) {
    struct Case {
        const char* text;
        qelnb::AddressKind kind;
        const char* dotted;
    };
    const Case cases[] = {
        {nullptr, qelnb::AddressKind::Any, "0.0.0.0"},
        {"", qelnb::AddressKind::Any, "0.0.0.0"},
        {"0.0.0.0", qelnb::AddressKind::Any, "0.0.0.0"},
        {"10.1.2.3", qelnb::AddressKind::Given, "10.1.2.3"},
        {"255.255.255.255", qelnb::AddressKind::Given, "255.255.255.255"},
        // inet_addr's loose forms and its all-ones failure value are not addresses here.
        {"10.1", qelnb::AddressKind::Invalid, nullptr},
        {"0x7f.0.0.1", qelnb::AddressKind::Invalid, nullptr},
        {"host.example", qelnb::AddressKind::Invalid, nullptr},
        {"1.2.3.4 ", qelnb::AddressKind::Invalid, nullptr},
    };
    for (const Case& c : cases) {
        in_addr a{};
        EXPECT_EQ(qelnb::ParseAddress(c.text, a), c.kind) << (c.text ? c.text : "NULL");
        // Invalid texts have no dotted form, so only their kind is checked.
        if (c.dotted) {
            sockaddr_in s{};
            s.sin_addr = a;
            char text[16];
            qelnb::AddressText(s, text);
            EXPECT_STREQ(text, c.dotted);
        }
    }
}

TEST(DiscoverySettings, IntervalsClampAndCallbacksCheckTheirFunction) {
    struct Case {
        uint32_t set, get;
    };
    // Zero is raised to 1 and anything above 4294967 is lowered to it; values between pass
    // unchanged.
    for (const Case& c : {Case{0, 1}, Case{1, 1}, Case{15, 15}, Case{4294967, 4294967},
                          Case{5000000, 4294967}, Case{10000000, 4294967}, Case{0xFFFFFFFF, 4294967}}) {
        QELNBClientSetRestartInterval(c.set);
        EXPECT_EQ(QELNBClientGetRestartInterval(), c.get) << c.set;
        QELNBServerSetInterval(c.set);
        EXPECT_EQ(QELNBServerGetInterval(), c.get) << c.set;
    }
    // Unlike the intervals, the stale timeout keeps a zero.
    QELNBClientSetStaleTimeout(0);
    EXPECT_EQ(QELNBClientGetStaleTimeout(), 0u);
    QELNBClientSetPeriod(7);
    EXPECT_EQ(QELNBClientGetPeriod(), 7u);

    // Capturing nothing lets the lambda convert to the plain function pointer that the callback
    // calls take.
    auto cb = [](uint32_t, void*, void*) { return 0; };
    EXPECT_EQ(QELNBClientAddCallback(nullptr, nullptr), 0);
    EXPECT_EQ(QELNBClientRemoveCallback(nullptr, nullptr), 0);
    EXPECT_EQ(QELNBClientAddCallback(cb, nullptr), 1);
    EXPECT_EQ(QELNBClientAddCallback(cb, nullptr), 1);
    EXPECT_EQ(QELNBClientRemoveCallback(cb, nullptr), 1);
    EXPECT_EQ(QELNBClientRemoveCallback(cb, nullptr), 1) << "nothing left to remove is no failure";
    EXPECT_EQ(QELNBServerAddCallback(nullptr, nullptr), 0);
    EXPECT_EQ(QELNBServerAddCallback(cb, nullptr), 1);
    EXPECT_EQ(QELNBServerRemoveCallback(cb, nullptr), 1);

    // Nothing runs yet: the operations that need the thread refuse.
    EXPECT_FALSE(QELNBClientIsStarted());
    EXPECT_EQ(QELNBClientRefresh(1), 0);
    EXPECT_EQ(QELNBClientGetInfo("0.0.0.0", 0), 0);
    // Stopping what was never started has to return normally.
    QELNBClientStop();
    QELNBServerStop();
    EXPECT_FALSE(QELNBServerIsStarted());
}

} // namespace
