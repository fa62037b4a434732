#pragma once

// The launch record (value kind 80): one application that the client asks the server to start
// with the system object's 'socm' operation. Little-endian:
//   +0 u16 2, +2 u16 launch flags, +4 u16 2, +6 u16 0, +8 u32 n, +12 u32 n,
//   +16 n bytes: the path, UTF-8, zero-terminated (n counts the zero).

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "framework/qel_session_msgs.h"

struct QELLaunchRecord {
    static constexpr uint32_t KIND = 80;
    static constexpr uint32_t HEAD = 16;
    // Longest path accepted from either side; a record is never larger than HEAD + this + 1.
    static constexpr uint32_t MAX_PATH_BYTES = 4096;

    uint16_t flags = 0;
    std::string path;

    // The flags from an entry's "mode", "quit", "hide" and "show" integers.
    static uint16_t Flags(int64_t mode, int64_t quit, int64_t hide, int64_t show) {
        uint16_t f = 0;
        if (mode == 2) f |= 0x1;
        if (quit == 2)
            f |= 0x20;
        else if (quit != 0)
            f |= 0x10;
        if (hide == 2)
            f |= 0x4;
        else if (hide == 3)
            f |= 0x6;
        else if (hide != 0)
            f |= 0x2;
        if (show != 0) f |= 0x8;
        return f;
    }

    uint32_t Size() const { return HEAD + uint32_t(path.size()) + 1; }

    // Writes Size() bytes; false (nothing written) for an empty or over-long path or one that
    // holds a zero byte.
    bool Encode(uint8_t* out) const {
        if (path.empty() || path.size() > MAX_PATH_BYTES || path.find('\0') != std::string::npos)
            return false;
        const uint32_t n = uint32_t(path.size()) + 1;
        qel_wire::PutU16(out, 2);
        qel_wire::PutU16(out + 2, flags);
        qel_wire::PutU16(out + 4, 2);
        qel_wire::PutU16(out + 6, 0);
        qel_wire::PutU32(out + 8, n);
        qel_wire::PutU32(out + 12, n);
        std::memcpy(out + HEAD, path.c_str(), n);
        return true;
    }

    // Refuses a record whose two lengths differ, do not fit in the bytes, exceed the path bound,
    // or whose path is empty or not terminated at its last byte.
    bool Decode(const void* data, size_t size) {
        if (!data || size < HEAD) return false;
        const auto* p = static_cast<const uint8_t*>(data);
        const uint32_t n = qel_wire::GetU32(p + 8);
        if (n != qel_wire::GetU32(p + 12) || n < 2 || n > MAX_PATH_BYTES + 1 || n > size - HEAD) return false;
        const char* text = reinterpret_cast<const char*>(p + HEAD);
        if (text[n - 1] != '\0' || std::memchr(text, '\0', n - 1)) return false;
        flags = qel_wire::GetU16(p + 2);
        path.assign(text, n - 1);
        return true;
    }
};
