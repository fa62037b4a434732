#pragma once

// An independent byte-level codec of the native framing, for tests. It is written from the wire
// layout alone and shares no code with the product, so that a fault in the product's framing
// cannot be hidden by the same fault on the other end.
//
// Layout, every field little-endian:
//   message header  u16 type, u16 part count
//   part header     u16 kind, u16 reserved, u32 size, then size data bytes

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace wire {

using Bytes = std::vector<uint8_t>;

struct Part {
    uint16_t kind = 0;
    uint16_t reserved = 0;
    Bytes data;

    bool operator==(const Part&) const = default;
};

struct Message {
    uint16_t type = 0;
    std::vector<Part> parts;

    bool operator==(const Message&) const = default;
};

void put16(Bytes& out, uint16_t v);
void put32(Bytes& out, uint32_t v);
uint16_t get16(const uint8_t* p);
uint32_t get32(const uint8_t* p);

// Raw headers, for crafting messages that break the rules.
Bytes header(uint16_t type, uint16_t count);
Bytes part_header(uint16_t kind, uint32_t size, uint16_t reserved = 0);

Bytes encode(const Message& m);

// Decodes one message from the front of bytes. Returns the number of bytes it took, or nothing
// when the bytes hold no whole message yet.
std::optional<size_t> decode(const uint8_t* bytes, size_t length, Message& out);
inline std::optional<size_t> decode(const Bytes& bytes, Message& out) {
    return decode(bytes.data(), bytes.size(), out);
}

// Part builders.
Part u32_part(uint32_t v, uint16_t kind = 3);
Part i32_part(int32_t v);
Part text_part(const std::string& s);                         // kind 66, NUL included
Part record_part(uint32_t a, uint32_t b, uint16_t kind = 64); // two u32, 8 bytes
Part bytes_part(uint16_t kind, Bytes data);

// A part read as u32: its value when it holds 1 to 4 bytes, else 0.
uint32_t part_u32(const Message& m, size_t index);
std::string part_text(const Message& m, size_t index);

// Negotiation messages.
enum : uint16_t {
    HELLO = 0x3FFE,
    HELLO_REPLY = 0xBFFE,
    VERSION = 2,
    ANSWER = 3,
    REQUEST = 0x8002,
    DONE = 0x8003,
    FAILED = 0x8004,
};

Message message(uint16_t type, std::vector<Part> parts = {});
// A request: word, id, answer 0, and the hint as part 3 when given.
Message request(uint32_t word, uint32_t id, std::optional<uint32_t> hint = std::nullopt);
Message version(uint32_t word, uint32_t connection_id = 0);
Message done(uint32_t word, uint32_t connection_id);

std::string hex(const Bytes& b);

} // namespace wire
