#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

// The LAN discovery datagram: 7 bytes of magic, a message type and a 372-byte server description,
// 380 bytes in all. Multi-byte fields are little-endian; nothing is in network byte order.

// One service of a server: its protocol version (high 16 bits major, low 16 bits minor), TCP port,
// a count reported by the server and a status word whose bit 0 means "available".
struct _HQEL_NBSERVICE {
    uint32_t pver;
    uint32_t port;
    uint16_t ccnt;
    uint16_t stat;
};

// The server description as the program holds it. The wire form is written and read field by
// field (EncodeNBInfo, DecodeNBInfo), never copied as memory.
struct _HQEL_NBINF {
    uint8_t type; // 1: cmax, the counters and the RDP part are meaningful
    uint8_t reserved0;
    uint16_t cmax;
    char name[64];  // UTF-8, NUL-terminated within the field
    char desc[256]; // UTF-8, NUL-terminated within the field
    uint16_t sver[4];
    _HQEL_NBSERVICE _qel;
    _HQEL_NBSERVICE _rdp;
    uint8_t reserved[16]; // carried unchanged, never interpreted
};

namespace qelnb {

constexpr size_t kInfoSize = 372;
constexpr size_t kHeadSize = 8;
constexpr size_t kDatagramSize = kHeadSize + kInfoSize;
constexpr char kMagic[7] = {'T', 'a', 'l', 'v', 'o', 'S', 'B'};

enum MessageType : uint8_t {
    kWhoHere = 1,
    kIAmHere = 2,
    kIAmLost = 3,
    kGetInfo = 4,
    kRetInfo = 5,
};

constexpr uint32_t kServerPort = 4073;
constexpr uint32_t kFirstClientPort = 4074;
constexpr uint32_t kLastClientPort = 4084;
// Seconds; the largest interval whose milliseconds fit 32 bits.
constexpr uint32_t kMaxInterval = 4294967;

// Field offsets inside the 372-byte description.
namespace off {
constexpr size_t type = 0, cmax = 2, name = 4, desc = 68, sver = 324;
constexpr size_t qel = 332, rdp = 344, reserved = 356;
// Inside a service part.
constexpr size_t pver = 0, port = 4, ccnt = 8, stat = 10;
} // namespace off

using Datagram = uint8_t[kDatagramSize];

void EncodeNBInfo(const _HQEL_NBINF& info, uint8_t out[kInfoSize]);
// Reads exactly kInfoSize bytes. A name or description without a NUL inside its field gets one in
// the field's last byte, so that the record's strings are always terminated.
void DecodeNBInfo(const uint8_t in[kInfoSize], _HQEL_NBINF& info);

// Builds a datagram: the magic, the type and, for IAMHERE, IAMLOST and RETINFO, the description
// (zeros for WHOHERE and GETINFO, or when info is null).
void BuildDatagram(uint8_t type, const _HQEL_NBINF* info, Datagram out);

// Checks a received datagram: exactly kDatagramSize bytes (a receiver reads at most that many, so a
// longer datagram arrives cut to its head and passes), the magic and a type of 1 to 5. On success
// the type and, for types 2, 3 and 5, the decoded description (else zeros) are stored.
bool ParseDatagram(const uint8_t* data, size_t size, uint8_t& type, _HQEL_NBINF& info);

// The dotted IPv4 text of a socket address; "0.0.0.0" when it can't be formed.
void AddressText(const sockaddr_in& address, char out[16]);

enum class AddressKind { Any, Given, Invalid };
// Parses a local or destination address: empty text and "0.0.0.0" are Any; a dotted IPv4 address
// is Given, stored in out in network byte order; anything else is Invalid.
AddressKind ParseAddress(const char* text, in_addr& out);

} // namespace qelnb
