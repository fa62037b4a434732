/*
 * Converts between the discovery protocol's fixed-size datagrams and _HQEL_NBINF, and between IPv4
 * addresses and text. BuildDatagram and ParseDatagram handle the magic, the type byte and the
 * length, and leave the description to EncodeNBInfo and DecodeNBInfo, which place each field at
 * its wire offset through the small byte helpers. Nothing here holds state.
 */
#include "client/windows/discovery/nb_protocol.h"

#include <arpa/inet.h>

#include <cstring>

// A field added or moved in the structure without the same change to the wire offsets stops the
// build here.
static_assert(sizeof(_HQEL_NBINF) == qelnb::kInfoSize, "the description keeps the wire's field offsets");
static_assert(offsetof(_HQEL_NBINF, name) == qelnb::off::name &&
              offsetof(_HQEL_NBINF, desc) == qelnb::off::desc &&
              offsetof(_HQEL_NBINF, sver) == qelnb::off::sver &&
              offsetof(_HQEL_NBINF, _qel) == qelnb::off::qel &&
              offsetof(_HQEL_NBINF, _rdp) == qelnb::off::rdp &&
              offsetof(_HQEL_NBINF, reserved) == qelnb::off::reserved);

namespace qelnb {

namespace {

// Numbers are stored low byte first whatever the host's order: 0x1234 becomes 34 12.
void Put16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}
uint16_t Get16(const uint8_t* p) {
    return uint16_t(p[0] | (p[1] << 8));
}
uint32_t Get32(const uint8_t* p) {
    // Each byte is widened before its shift; as a plain int, a high byte of 0x80 or more would be
    // shifted into the sign bit.
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

void PutService(uint8_t* p, const _HQEL_NBSERVICE& s) {
    Put32(p + off::pver, s.pver);
    Put32(p + off::port, s.port);
    Put16(p + off::ccnt, s.ccnt);
    Put16(p + off::stat, s.stat);
}
void GetService(const uint8_t* p, _HQEL_NBSERVICE& s) {
    s.pver = Get32(p + off::pver);
    s.port = Get32(p + off::port);
    s.ccnt = Get16(p + off::ccnt);
    s.stat = Get16(p + off::stat);
}

// A field that arrives without its NUL is cut to its width minus one.
template <size_t N> void Terminate(char (&field)[N]) {
    if (!std::memchr(field, 0, N)) field[N - 1] = 0;
}

} // namespace

void EncodeNBInfo(const _HQEL_NBINF& info, uint8_t out[kInfoSize]) {
    out[off::type] = info.type;
    out[1] = info.reserved0;
    Put16(out + off::cmax, info.cmax);
    std::memcpy(out + off::name, info.name, sizeof info.name);
    std::memcpy(out + off::desc, info.desc, sizeof info.desc);
    for (int i = 0; i < 4; ++i)
        Put16(out + off::sver + 2 * i, info.sver[i]);
    PutService(out + off::qel, info._qel);
    PutService(out + off::rdp, info._rdp);
    std::memcpy(out + off::reserved, info.reserved, sizeof info.reserved);
}

void DecodeNBInfo(const uint8_t in[kInfoSize], _HQEL_NBINF& info) {
    info.type = in[off::type];
    info.reserved0 = in[1];
    info.cmax = Get16(in + off::cmax);
    std::memcpy(info.name, in + off::name, sizeof info.name);
    std::memcpy(info.desc, in + off::desc, sizeof info.desc);
    // The text comes from the network and is later used as a C string, so it must end inside its
    // field.
    Terminate(info.name);
    Terminate(info.desc);
    for (int i = 0; i < 4; ++i)
        info.sver[i] = Get16(in + off::sver + 2 * i);
    GetService(in + off::qel, info._qel);
    GetService(in + off::rdp, info._rdp);
    std::memcpy(info.reserved, in + off::reserved, sizeof info.reserved);
}

void BuildDatagram(uint8_t type, const _HQEL_NBINF* info, Datagram out) {
    // Clearing the buffer first makes the description all zeros for questions and for a null info,
    // so no stale memory is sent.
    std::memset(out, 0, kDatagramSize);
    std::memcpy(out, kMagic, sizeof kMagic);
    out[7] = type;
    if (info && (type == kIAmHere || type == kIAmLost || type == kRetInfo))
        EncodeNBInfo(*info, out + kHeadSize);
}

// Accepts only datagrams of exactly kDatagramSize bytes with the right magic and a known type. On
// false, type and info are left as they were.
bool ParseDatagram(const uint8_t* data, size_t size, uint8_t& type, _HQEL_NBINF& info) {
    if (!data || size != kDatagramSize || std::memcmp(data, kMagic, sizeof kMagic) != 0) return false;
    // The range test relies on the type values being consecutive from kWhoHere to kRetInfo.
    if (data[7] < kWhoHere || data[7] > kRetInfo) return false;
    type = data[7];
    if (type == kIAmHere || type == kIAmLost || type == kRetInfo)
        DecodeNBInfo(data + kHeadSize, info);
    else
        std::memset(&info, 0, sizeof info);
    return true;
}

void AddressText(const sockaddr_in& address, char out[16]) {
    if (!inet_ntop(AF_INET, &address.sin_addr, out, 16) || !out[0]) std::strcpy(out, "0.0.0.0");
}

AddressKind ParseAddress(const char* text, in_addr& out) {
    if (!text || !*text || std::strcmp(text, "0.0.0.0") == 0) {
        out.s_addr = htonl(INADDR_ANY);
        return AddressKind::Any;
    }
    // Only dotted addresses parse; a host name such as "server1" is Invalid and is not looked up,
    // and out must not be used then.
    return inet_pton(AF_INET, text, &out) == 1 ? AddressKind::Given : AddressKind::Invalid;
}

} // namespace qelnb
