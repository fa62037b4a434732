#pragma once

// The session protocol between the client's session peer and the server: message types, the
// records that head routed messages, the option records of the ready answer, and the events that
// the peer raises on itself. Every record is little-endian on the wire and is written and read
// field by field; a record is read only from a value that holds at least its size.

#include <cstdint>
#include <cstring>

#include "framework/iqel_socket.h"
#include "framework/qel_result.h"

// Message types the server sends after those of the negotiation (framework/iqel_socket.h).
enum : uint32_t {
    QELMSG_SERVER_OPTIONS = 0x8005,
    QELMSG_SESSION_RESTART = 0x8006,
    QELMSG_SERVER_READY = 0x8007,
    QELMSG_REMOTE_OPERATION = 0x8008,
    QELMSG_OPERATION_REPLY = 0x8009,
    QELMSG_SERVER_EVENT = 0x800A,
};

// Message types the client sends.
enum : uint32_t {
    QELMSG_READY_ANSWER = 4,
    QELMSG_SESSION_START = 5,
    QELMSG_APP_REGISTERED = 6,
    QELMSG_OPERATION_REQUEST = 8,
    QELMSG_OPERATION_RESULT = 9,
    QELMSG_MODULE_EVENT = 10,
};

// Value kinds of the session's records.
enum : uint32_t {
    QEL_KIND_ROUTE = 64, // _HQEL_ROUTE and _HQEL_MEVENT
    QEL_KIND_SYSOPTS = 75,
    QEL_KIND_SNDOPTS = 90,
    QEL_KIND_PRNOPTS = 96,
};

// Events the peer raises on itself.
constexpr uint32_t QEL_PEER_EVENT_STARTING = QELCC("pest"); // Connect entered the handshake
constexpr uint32_t QEL_PEER_EVENT_STOPPED = QELCC("pesp");  // Disconnect has finished
constexpr uint32_t QEL_PEER_EVENT_READY = QELCC("pesr");    // the server's ready message applied
constexpr uint32_t QEL_PEER_EVENT_OPTIONS = QELCC("peso");  // fill the ready answer's records
constexpr uint32_t QEL_PEER_EVENT_STARTED = QELCC("pess");  // the server's options started the system
constexpr uint32_t QEL_PEER_EVENT_RESTART = QELCC("pesl");  // the server restarts the handshake

namespace qel_wire {

inline void PutU16(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void PutU32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}
inline uint16_t GetU16(const uint8_t* p) {
    return uint16_t(p[0] | (p[1] << 8));
}
inline uint32_t GetU32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline void PutF64(uint8_t* p, double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof(bits));
    PutU32(p, uint32_t(bits));
    PutU32(p + 4, uint32_t(bits >> 32));
}
inline double GetF64(const uint8_t* p) {
    const uint64_t bits = uint64_t(GetU32(p)) | (uint64_t(GetU32(p + 4)) << 32);
    double v;
    std::memcpy(&v, &bits, sizeof(v));
    return v;
}

} // namespace qel_wire

// Heads the routed messages (QELMSG_REMOTE_OPERATION, QELMSG_OPERATION_REPLY,
// QELMSG_SERVER_EVENT, QELMSG_OPERATION_REQUEST, QELMSG_OPERATION_RESULT).
struct _HQEL_ROUTE {
    static constexpr uint32_t SIZE = 20;
    static constexpr uint32_t RESULT_OFFSET = 16;

    uint16_t module = 0; // module code of the addressed bundle's interface
    uint16_t reserved = 0;
    uint32_t bundleId = 0;
    uint32_t id = 0; // request id; the event code in QELMSG_SERVER_EVENT
    uint32_t operation = 0;
    int32_t result = 0; // a request: 4 asks for a reply; a reply: the operation's result

    void Encode(uint8_t out[SIZE]) const {
        qel_wire::PutU16(out, module);
        qel_wire::PutU16(out + 2, reserved);
        qel_wire::PutU32(out + 4, bundleId);
        qel_wire::PutU32(out + 8, id);
        qel_wire::PutU32(out + 12, operation);
        qel_wire::PutU32(out + 16, uint32_t(result));
    }
    // False, with the record untouched, when fewer than SIZE bytes are given.
    bool Decode(const void* data, uint32_t size) {
        if (!data || size < SIZE) return false;
        const auto* p = static_cast<const uint8_t*>(data);
        module = qel_wire::GetU16(p);
        reserved = qel_wire::GetU16(p + 2);
        bundleId = qel_wire::GetU32(p + 4);
        id = qel_wire::GetU32(p + 8);
        operation = qel_wire::GetU32(p + 12);
        result = int32_t(qel_wire::GetU32(p + 16));
        return true;
    }
};

// Heads QELMSG_MODULE_EVENT: the sender's module, its id and the event code.
struct _HQEL_MEVENT {
    static constexpr uint32_t SIZE = 12;

    uint16_t module = 0;
    uint16_t reserved = 0;
    uint32_t bundleId = 0;
    uint32_t event = 0;

    void Encode(uint8_t out[SIZE]) const {
        qel_wire::PutU16(out, module);
        qel_wire::PutU16(out + 2, reserved);
        qel_wire::PutU32(out + 4, bundleId);
        qel_wire::PutU32(out + 8, event);
    }
    bool Decode(const void* data, uint32_t size) {
        if (!data || size < SIZE) return false;
        const auto* p = static_cast<const uint8_t*>(data);
        module = qel_wire::GetU16(p);
        reserved = qel_wire::GetU16(p + 2);
        bundleId = qel_wire::GetU32(p + 4);
        event = qel_wire::GetU32(p + 8);
        return true;
    }
};

// The display mode inside _HQEL_SYSOPTS.
struct _HQEL_MMOD {
    uint16_t width = 0;
    uint16_t height = 0;
    uint16_t depth = 0;
    uint16_t mode = 0;
    double refresh = 0;
};

// The system options: the client's in the ready answer, the server's in QELMSG_SERVER_OPTIONS.
struct _HQEL_SYSOPTS {
    static constexpr uint32_t SIZE = 24;
    // The client's presets.
    static constexpr uint32_t PRESET_MODE = 0x2001ff00;
    static constexpr uint32_t PRESET_FLAGS = 6;

    uint32_t mode = 0;
    uint32_t flags = 0;
    _HQEL_MMOD display;

    void Encode(uint8_t out[SIZE]) const {
        qel_wire::PutU32(out, mode);
        qel_wire::PutU32(out + 4, flags);
        qel_wire::PutU16(out + 8, display.width);
        qel_wire::PutU16(out + 10, display.height);
        qel_wire::PutU16(out + 12, display.depth);
        qel_wire::PutU16(out + 14, display.mode);
        qel_wire::PutF64(out + 16, display.refresh);
    }
    bool Decode(const void* data, uint32_t size) {
        if (!data || size < SIZE) return false;
        const auto* p = static_cast<const uint8_t*>(data);
        mode = qel_wire::GetU32(p);
        flags = qel_wire::GetU32(p + 4);
        display.width = qel_wire::GetU16(p + 8);
        display.height = qel_wire::GetU16(p + 10);
        display.depth = qel_wire::GetU16(p + 12);
        display.mode = qel_wire::GetU16(p + 14);
        display.refresh = qel_wire::GetF64(p + 16);
        return true;
    }
};

// The print options of the ready answer: a word and the print mode.
struct _HQEL_PRNOPTS {
    static constexpr uint32_t SIZE = 8;

    uint32_t flags = 0;
    uint32_t print = 0;

    void Encode(uint8_t out[SIZE]) const {
        qel_wire::PutU32(out, flags);
        qel_wire::PutU32(out + 4, print);
    }
    bool Decode(const void* data, uint32_t size) {
        if (!data || size < SIZE) return false;
        const auto* p = static_cast<const uint8_t*>(data);
        flags = qel_wire::GetU32(p);
        print = qel_wire::GetU32(p + 4);
        return true;
    }
};

// The sound options of the ready answer: two pairs of a word and a sound mode.
struct _HQEL_SNDOPTS {
    static constexpr uint32_t SIZE = 16;
    static constexpr uint32_t PRESET_SECOND_FLAGS = 5;

    uint32_t flags0 = 0;
    uint32_t sound0 = 0;
    uint32_t flags1 = 0;
    uint32_t sound1 = 0;

    void Encode(uint8_t out[SIZE]) const {
        qel_wire::PutU32(out, flags0);
        qel_wire::PutU32(out + 4, sound0);
        qel_wire::PutU32(out + 8, flags1);
        qel_wire::PutU32(out + 12, sound1);
    }
    bool Decode(const void* data, uint32_t size) {
        if (!data || size < SIZE) return false;
        const auto* p = static_cast<const uint8_t*>(data);
        flags0 = qel_wire::GetU32(p);
        sound0 = qel_wire::GetU32(p + 4);
        flags1 = qel_wire::GetU32(p + 8);
        sound1 = qel_wire::GetU32(p + 12);
        return true;
    }
};
