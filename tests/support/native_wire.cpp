/*
 * Builds and reads the framing as plain byte vectors, with shifts instead of struct copies, so the
 * result does not depend on the host's byte order or padding. The put and get helpers sit at the
 * bottom, the header functions and encode use them to write, and decode walks the same layout
 * back. The part builders and readers convert between values and part data, and the negotiation
 * messages are put together from those builders. All functions are free of shared state.
 */
#include "support/native_wire.h"

#include <cstdio>

namespace wire {

void put16(Bytes& out, uint16_t v) {
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}

void put32(Bytes& out, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(uint8_t(v >> (8 * i)));
}

uint16_t get16(const uint8_t* p) {
    return uint16_t(p[0] | (p[1] << 8));
}

uint32_t get32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

Bytes header(uint16_t type, uint16_t count) {
    Bytes b;
    put16(b, type);
    put16(b, count);
    return b;
}

Bytes part_header(uint16_t kind, uint32_t size, uint16_t reserved) {
    Bytes b;
    put16(b, kind);
    put16(b, reserved);
    put32(b, size);
    return b;
}

Bytes encode(const Message& m) {
    Bytes b = header(m.type, uint16_t(m.parts.size()));
    for (const Part& p : m.parts) {
        Bytes h = part_header(p.kind, uint32_t(p.data.size()), p.reserved);
        b.insert(b.end(), h.begin(), h.end());
        b.insert(b.end(), p.data.begin(), p.data.end());
    }
    return b;
}

std::optional<size_t> decode(const uint8_t* bytes, size_t length, Message& out) {
    // A return of nothing leaves out untouched, because the message is built in a local and moved
    // out only at the end.
    if (length < 4) return std::nullopt;
    Message m;
    m.type = get16(bytes);
    size_t count = get16(bytes + 2);
    size_t at = 4;
    for (size_t i = 0; i < count; ++i) {
        // at stays at or below length, so this subtraction cannot wrap. With length 11 and a count
        // of 1, 11 - 4 leaves 7, too few for a part header, and the caller must bring more bytes.
        if (length - at < 8) return std::nullopt;
        Part p;
        p.kind = get16(bytes + at);
        p.reserved = get16(bytes + at + 2);
        size_t size = get32(bytes + at + 4);
        at += 8;
        // Comparing with what is left, rather than adding size to at, keeps a huge declared size
        // from overflowing the sum.
        if (length - at < size) return std::nullopt;
        p.data.assign(bytes + at, bytes + at + size);
        at += size;
        m.parts.push_back(std::move(p));
    }
    out = std::move(m);
    return at;
}

Part u32_part(uint32_t v, uint16_t kind) {
    Part p;
    p.kind = kind;
    put32(p.data, v);
    return p;
}

Part i32_part(int32_t v) {
    // The cast keeps the two's complement bits, so -1 goes out as FF FF FF FF.
    return u32_part(uint32_t(v), 34);
}

Part text_part(const std::string& s) {
    Part p;
    p.kind = 66;
    p.data.assign(s.begin(), s.end());
    p.data.push_back(0);
    return p;
}

Part record_part(uint32_t a, uint32_t b, uint16_t kind) {
    Part p;
    p.kind = kind;
    put32(p.data, a);
    put32(p.data, b);
    return p;
}

Part bytes_part(uint16_t kind, Bytes data) {
    Part p;
    p.kind = kind;
    p.data = std::move(data);
    return p;
}

uint32_t part_u32(const Message& m, size_t index) {
    if (index >= m.parts.size()) return 0;
    const Bytes& d = m.parts[index].data;
    if (d.empty() || d.size() > 4) return 0;
    uint32_t v = 0;
    // Shorter data is widened with zero high bytes: 34 12 reads as 0x1234.
    for (size_t i = 0; i < d.size(); ++i)
        v |= uint32_t(d[i]) << (8 * i);
    return v;
}

std::string part_text(const Message& m, size_t index) {
    if (index >= m.parts.size()) return {};
    const Bytes& d = m.parts[index].data;
    std::string s(d.begin(), d.end());
    // Drops one trailing NUL at most, the one text_part adds; NULs further inside stay in the
    // string.
    if (!s.empty() && s.back() == '\0') s.pop_back();
    return s;
}

Message message(uint16_t type, std::vector<Part> parts) {
    Message m;
    m.type = type;
    m.parts = std::move(parts);
    return m;
}

Message request(uint32_t word, uint32_t id, std::optional<uint32_t> hint) {
    Message m = message(REQUEST, {u32_part(word), u32_part(id), u32_part(0)});
    if (hint) m.parts.push_back(u32_part(*hint));
    return m;
}

Message version(uint32_t word, uint32_t connection_id) {
    return message(VERSION, {record_part(word, connection_id, 64)});
}

Message done(uint32_t word, uint32_t connection_id) {
    return message(DONE, {record_part(word, connection_id, 76)});
}

std::string hex(const Bytes& b) {
    std::string s;
    char buf[4];
    for (size_t i = 0; i < b.size(); ++i) {
        // Four bytes hold a space, two digits and the terminator; the first byte has no leading
        // space, so 0A FF comes out as "0A FF".
        std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", b[i]);
        s += buf;
    }
    return s;
}

} // namespace wire
