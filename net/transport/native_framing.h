#pragma once

// The native protocol's framing: a message header, then one part header and the part's bytes per
// part, every field little-endian.
//
//   message header (4 bytes)  u16 type (< 0xFFFE), u16 part count (< 0x7FFF)
//   part header (8 bytes)     u16 kind, u16 reserved (written 0, never read), u32 size (< 0x7FFFFFFF)
//
// Headers are written and read field by field, never by copying a struct.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include <sys/uio.h>

#include "framework/qel_limits.h"
#include "framework/qel_var.h"

namespace native {

constexpr uint32_t MSGHDR_SIZE = 4;
constexpr uint32_t PARTHDR_SIZE = 8;

// Exclusive limits of the header fields, applied to full 32-bit values.
constexpr uint32_t TYPE_LIMIT = 0xFFFE;
constexpr uint32_t COUNT_LIMIT = 0x7FFF;
constexpr uint32_t SIZE_LIMIT = 0x7FFFFFFF;

// A peer may declare up to 32,766 parts of almost 2 GiB each, and the reader allocates a part's
// storage before its bytes arrive; so the reader also refuses a message whose declared part sizes
// add up to more than this, before allocating the part that would pass it. It holds the largest
// image record that the image layer accepts (framework/qel_limits.h).
constexpr uint32_t MAX_MESSAGE_BYTES = QEL_MAX_MESSAGE_BYTES;

struct msghdr {
    uint32_t type = 0;
    uint32_t count = 0;
};

struct parthdr {
    uint32_t kind = 0; // low 16 bits of the value kind
    uint32_t size = 0;
};

inline void put_u16(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

inline void put_u32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

inline uint32_t get_u16(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8);
}

inline uint32_t get_u32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

inline bool msghdr_valid(const msghdr& h) {
    return h.type < TYPE_LIMIT && h.count < COUNT_LIMIT;
}

// The caller has checked the header with msghdr_valid.
inline void encode_msghdr(uint8_t out[MSGHDR_SIZE], const msghdr& h) {
    put_u16(out, h.type);
    put_u16(out + 2, h.count);
}

inline msghdr decode_msghdr(const uint8_t in[MSGHDR_SIZE]) {
    return {get_u16(in), get_u16(in + 2)};
}

inline void encode_parthdr(uint8_t out[PARTHDR_SIZE], const parthdr& h) {
    put_u16(out, h.kind & 0xFFFF);
    put_u16(out + 2, 0);
    put_u32(out + 4, h.size);
}

inline parthdr decode_parthdr(const uint8_t in[PARTHDR_SIZE]) {
    return {get_u16(in), get_u32(in + 4)};
}

// The socket's write buffer: collects framed bytes until they are flushed to the socket. Socket
// provides is_connected(), write_all(const void*, length) and send_buffer_size(). One writer at a
// time; no lock of its own.
template <typename Socket> class write_buffer {
public:
    explicit write_buffer(Socket& socket) : m_socket(socket) {}
    write_buffer(const write_buffer&) = delete;
    write_buffer& operator=(const write_buffer&) = delete;

    // The capacity fixed at the first append after a reset: from the larger of 8760 and twice the
    // socket's send-buffer size, doubled while below 256 KiB, then halved while above 1 MiB.
    static uint32_t capacity_for(uint32_t send_buffer_size) {
        uint64_t c = std::max<uint64_t>(8760, uint64_t(send_buffer_size) * 2);
        while (c < 0x40000)
            c *= 2;
        while (c > 0x100000)
            c /= 2;
        return uint32_t(c);
    }

    bool append(const void* bytes, uint32_t length) {
        if (!bytes || length == 0) return length == 0;
        if (m_capacity == 0) {
            uint32_t capacity = capacity_for(uint32_t(m_socket.send_buffer_size()));
            // The storage of the connection before serves again when it has that size.
            if (capacity != m_storage_size) {
                m_storage.reset();
                m_storage_size = 0;
                m_storage.reset(new (std::nothrow) uint8_t[capacity]);
                if (!m_storage) return false;
                m_storage_size = capacity;
            }
            m_capacity = capacity;
            m_used = 0;
        }
        const uint8_t* p = static_cast<const uint8_t*>(bytes);
        uint32_t room = m_capacity - m_used;
        if (room > length) {
            std::memcpy(m_storage.get() + m_used, p, length);
            m_used += length;
            return true;
        }
        // A buffer that becomes exactly full is flushed at once.
        std::memcpy(m_storage.get() + m_used, p, room);
        m_used = m_capacity;
        if (!flush()) return false;
        p += room;
        uint32_t rest = length - room;
        if (rest > m_capacity) return m_socket.is_connected() && m_socket.write_all(p, rest);
        if (rest == 0) return true;
        std::memcpy(m_storage.get(), p, rest);
        m_used = rest;
        return true;
    }

    // Large values are written from their own storage, not copied: at and above this size.
    static constexpr uint32_t DIRECT_BYTES = 64 * 1024;

    // Writes what is held and then `bytes`, as flush and a write of them would, in one system
    // write where the socket takes it and without copying them. The buffer is emptied whatever the
    // outcome.
    bool write_through(const void* bytes, uint32_t length) {
        if (!bytes || length == 0) return length == 0 && flush();
        iovec pieces[2] = {{m_storage.get(), m_used}, {const_cast<void*>(bytes), length}};
        const uint32_t held = m_used;
        m_used = 0;
        if (!m_socket.is_connected()) return false;
        if constexpr (requires { m_socket.write_all_v(pieces, 2); }) {
            return held ? m_socket.write_all_v(pieces, 2) : m_socket.write_all_v(pieces + 1, 1);
        } else {
            return (held == 0 || m_socket.write_all(pieces[0].iov_base, held)) &&
                   m_socket.write_all(bytes, length);
        }
    }

    // Writes what is held; the buffer is emptied whatever the outcome, so bytes that could not be
    // written are dropped.
    bool flush() {
        if (m_used == 0) return true;
        bool ok = m_socket.is_connected() && m_socket.write_all(m_storage.get(), m_used);
        m_used = 0;
        return ok;
    }

    // Empties the buffer for a new connection, whose first append fixes the capacity again. The
    // storage is kept for it.
    void reset() {
        m_used = 0;
        m_capacity = 0;
    }

    uint32_t used() const { return m_used; }
    uint32_t capacity() const { return m_capacity; }

private:
    Socket& m_socket;
    std::unique_ptr<uint8_t[]> m_storage;
    uint32_t m_storage_size = 0;
    uint32_t m_used = 0;
    uint32_t m_capacity = 0;
};

// The socket's read buffer, for an established connection: small reads (headers, small parts)
// are served from bytes taken off the socket in one system receive, so that a stream of small
// messages costs one receive for many of them instead of three for each. A read of DIRECT_BYTES
// or more goes straight into its destination once the bytes held are used up. Socket provides
// is_open(), is_connected(), read_all() and read_some(). One reader at a time; held() may be
// read by any thread.
template <typename Socket> class read_buffer {
public:
    explicit read_buffer(Socket& socket) : m_socket(socket) {}
    read_buffer(const read_buffer&) = delete;
    read_buffer& operator=(const read_buffer&) = delete;

    static constexpr uint32_t CAPACITY = 64 * 1024;
    static constexpr uint32_t DIRECT_BYTES = 16 * 1024;

    bool is_connected() const { return m_socket.is_connected(); }

    // As the socket's read_all: true when out was filled and the socket is still open.
    bool read_all(void* out, size_t length) {
        if (!m_socket.is_open()) return false;
        if (!out || length == 0) return length == 0;
        auto* p = static_cast<uint8_t*>(out);
        const size_t take = std::min<size_t>(m_end - m_begin, length);
        if (take) {
            std::memcpy(p, m_storage.get() + m_begin, take);
            m_begin += uint32_t(take);
            p += take;
            length -= take;
            m_held.store(m_end - m_begin, std::memory_order_release);
        }
        while (length > 0) {
            // Here nothing is held any more.
            if (length >= DIRECT_BYTES) return m_socket.read_all(p, length);
            if (!m_storage) {
                m_storage.reset(new (std::nothrow) uint8_t[CAPACITY]);
                if (!m_storage) return m_socket.read_all(p, length);
            }
            const size_t n = std::min<size_t>(m_socket.read_some(m_storage.get(), CAPACITY), CAPACITY);
            if (n == 0) return false;
            const size_t used = std::min(n, length);
            std::memcpy(p, m_storage.get(), used);
            p += used;
            length -= used;
            m_begin = uint32_t(used);
            m_end = uint32_t(n);
            m_held.store(m_end - m_begin, std::memory_order_release);
        }
        return m_socket.is_open();
    }

    // Bytes taken off the socket and not yet read.
    uint32_t held() const { return m_held.load(std::memory_order_acquire); }

    // Forgets what is held; only while nobody reads (a new connection, the socket's end).
    void reset() {
        m_storage.reset();
        m_begin = m_end = 0;
        m_held.store(0, std::memory_order_release);
    }

private:
    Socket& m_socket;
    std::unique_ptr<uint8_t[]> m_storage;
    uint32_t m_begin = 0;
    uint32_t m_end = 0;
    std::atomic<uint32_t> m_held{0};
};

} // namespace native
