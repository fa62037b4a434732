/*
 * Builds outgoing packets in one heap block and parses incoming ones through a cursor over a
 * packet the reader owns. Payload is appended behind an origin offset and headers are put in front
 * of it; the fixed-width writers all end in PutBytes or PrependBytes, which make room before they
 * write, so a failed call leaves the content as it was. On the reading side ReceivePdu fills the
 * packet from the socket, AppendChannelChunk copies its unread rest into a per-channel block, and
 * TakeChannelData later installs that block as the packet. Both kinds of block come from the
 * malloc family, so ownership passes by pointer.
 */
#include "net/rdp/rdp_stream.h"

#include "net/rdp/rdp_security.h"

#include <cstdlib>
#include <cstring>

uint32_t RdpRound64(uint64_t n) {
    if (n < 64) return 64;
    uint64_t r = (n + 63) & ~uint64_t(63);
    // 0xFFFFFFC0 is the largest multiple of 64 that 32 bits hold; beyond it the result is 0, which
    // the growing methods take as failure. 65 gives 128, while 64 stays 64.
    return r > 0xFFFFFFC0u ? 0 : uint32_t(r);
}

// Both parts are rounded separately: a body of 100 and head room of 10 give 128 + 64 = 192 bytes
// with all three offsets at 64. Head room of 0 still leaves 64 bytes in front.
int RdpStream::Init(uint32_t bodySize, uint32_t headRoom) {
    Free();
    uint32_t head = RdpRound64(headRoom);
    uint64_t capacity = uint64_t(RdpRound64(bodySize)) + head;
    if (capacity > 0xFFFFFFC0u) return 1;
    m_buffer = static_cast<uint8_t*>(std::malloc(capacity));
    if (!m_buffer) return 1;
    m_capacity = uint32_t(capacity);
    m_origin = m_begin = m_end = head;
    return 0;
}

void RdpStream::Free() {
    std::free(m_buffer);
    m_buffer = nullptr;
    m_capacity = m_origin = m_begin = m_end = 0;
}

// Never grows the buffer, and writes nothing: bytes newly covered hold whatever was there, so the
// caller fills them through Data(). The sum is taken in 64 bits so that a large n cannot wrap past
// the check.
int RdpStream::SetBodyLength(uint32_t n) {
    if (uint64_t(m_origin) + n > m_capacity) return 1;
    m_end = m_origin + n;
    return 0;
}

int RdpStream::GrowEnd(uint32_t n) {
    // Since end never exceeds capacity, this subtraction cannot wrap, whereas m_end + n could.
    if (m_capacity - m_end >= n) return 0;
    uint32_t capacity = RdpRound64(uint64_t(m_capacity) + n);
    if (capacity == 0) return 1;
    // The result goes to its own pointer because a failed realloc leaves the old block alive and
    // still owned by m_buffer.
    auto* grown = static_cast<uint8_t*>(std::realloc(m_buffer, capacity));
    if (!grown) return 1;
    m_buffer = grown;
    m_capacity = capacity;
    return 0;
}

// With capacity 128, begin 10 and n 20, the new capacity is 192 and the offsets move up by 64, so
// begin becomes 74. Pointers taken from Data() earlier are invalid afterwards.
int RdpStream::GrowFront(uint32_t n) {
    if (m_begin >= n) return 0;
    uint32_t capacity = RdpRound64(uint64_t(m_capacity) + n);
    if (capacity == 0) return 1;
    auto* grown = static_cast<uint8_t*>(std::realloc(m_buffer, capacity));
    if (!grown) return 1;
    uint32_t delta = capacity - m_capacity;
    // Old and new place overlap whenever the delta is smaller than the old capacity, hence
    // memmove.
    std::memmove(grown + delta, grown, m_capacity);
    m_buffer = grown;
    m_capacity = capacity;
    m_origin += delta;
    m_begin += delta;
    m_end += delta;
    return 0;
}

// A null data pointer appends n zero bytes. Data must not point into this stream's own buffer,
// since growing may free the block it points to. Without a buffer even n = 0 fails.
int RdpStream::PutBytes(const void* data, uint32_t n) {
    if (!m_buffer || GrowEnd(n)) return 1;
    if (n == 0) return 0;
    if (data)
        std::memcpy(m_buffer + m_end, data, n);
    else
        std::memset(m_buffer + m_end, 0, n);
    m_end += n;
    return 0;
}

int RdpStream::PutFill(uint8_t value, uint32_t n) {
    if (!m_buffer || GrowEnd(n)) return 1;
    std::memset(m_buffer + m_end, value, n);
    m_end += n;
    return 0;
}

int RdpStream::PutU16LE(uint16_t v) {
    uint8_t b[2] = {uint8_t(v), uint8_t(v >> 8)};
    return PutBytes(b, 2);
}
int RdpStream::PutU16BE(uint16_t v) {
    uint8_t b[2] = {uint8_t(v >> 8), uint8_t(v)};
    return PutBytes(b, 2);
}
int RdpStream::PutU32LE(uint32_t v) {
    uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    return PutBytes(b, 4);
}
int RdpStream::PutU32BE(uint32_t v) {
    uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    return PutBytes(b, 4);
}

int RdpStream::PrependBytes(const void* data, uint32_t n) {
    if (!m_buffer || GrowFront(n)) return 1;
    if (n == 0) return 0;
    // The origin stays where it is, so BodyLength() leaves prepended headers out while Length()
    // counts them.
    m_begin -= n;
    if (data)
        std::memcpy(m_buffer + m_begin, data, n);
    else
        std::memset(m_buffer + m_begin, 0, n);
    return 0;
}

int RdpStream::PrependU16LE(uint16_t v) {
    uint8_t b[2] = {uint8_t(v), uint8_t(v >> 8)};
    return PrependBytes(b, 2);
}
int RdpStream::PrependU16BE(uint16_t v) {
    uint8_t b[2] = {uint8_t(v >> 8), uint8_t(v)};
    return PrependBytes(b, 2);
}
int RdpStream::PrependU32LE(uint32_t v) {
    uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    return PrependBytes(b, 4);
}
int RdpStream::PrependU32BE(uint32_t v) {
    uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    return PrependBytes(b, 4);
}

void RdpReader::Init(Socket* socket) {
    Free();
    m_socket = socket;
}

void RdpReader::DropPacket() {
    std::free(m_packet);
    m_packet = m_position = nullptr;
    m_size = 0;
}

// The socket pointer is kept and the socket is not closed: the reader only borrows it and can go
// on receiving.
void RdpReader::Free() {
    DropPacket();
    for (auto& [id, chunk] : m_channels)
        std::free(chunk.data);
    m_channels.clear();
    m_reread = false;
}

uint32_t RdpReader::Remaining() const {
    if (!m_packet) return 0;
    return m_size - uint32_t(m_position - m_packet);
}

// Makes the next NextPdu hand out the same packet again from its first byte, without touching the
// socket.
void RdpReader::Rewind() {
    m_position = m_packet;
    m_reread = true;
}

int RdpReader::NextPdu() {
    if (m_reread) {
        m_reread = false;
        return 0;
    }
    // Unread bytes are an error here, while ReceivePdu called directly treats them as success and
    // keeps the packet.
    if (Remaining() != 0) return 1;
    return ReceivePdu();
}

int RdpReader::ReceivePdu() {
    if (Remaining() != 0) return 0;
    if (!m_socket) return 1;
    uint8_t header[4];
    if (!m_socket->read_all(header, 4)) return 1;
    // Slow path only: a fast-path packet starts with something other than the TPKT version.
    if (header[0] != 3) return 1;
    // Big-endian: 03 00 00 13 announces 19 bytes, 15 of them still to be read. Two bytes cap the
    // allocation below at 65535.
    uint32_t length = uint32_t(header[2]) << 8 | header[3];
    // The length counts the header itself; anything shorter cannot be a packet.
    if (length < 4) return 1;
    DropPacket();
    m_packet = static_cast<uint8_t*>(std::malloc(length));
    if (!m_packet) return 1;
    std::memcpy(m_packet, header, 4);
    // The cursor starts at the TPKT header, which callers therefore have to read or skip first.
    m_position = m_packet;
    m_size = 4;
    if (length > 4 && !m_socket->read_all(m_packet + 4, length - 4)) {
        DropPacket();
        return 1;
    }
    m_size = length;
    return 0;
}

int RdpReader::Read(void* destination, uint32_t n) {
    if (Remaining() < n) return 1;
    // With no packet the position is null, which must not reach memcpy even for zero bytes.
    if (n == 0) return 0;
    std::memcpy(destination, m_position, n);
    m_position += n;
    return 0;
}

int RdpReader::ReadU8(uint8_t* out) {
    return Read(out, 1);
}

int RdpReader::ReadU16BE(uint16_t* out) {
    uint8_t b[2];
    if (Read(b, 2)) return 1;
    *out = uint16_t(b[0] << 8 | b[1]);
    return 0;
}
int RdpReader::ReadU16LE(uint16_t* out) {
    uint8_t b[2];
    if (Read(b, 2)) return 1;
    *out = uint16_t(b[1] << 8 | b[0]);
    return 0;
}
int RdpReader::ReadU32BE(uint32_t* out) {
    uint8_t b[4];
    if (Read(b, 4)) return 1;
    *out = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
    return 0;
}
int RdpReader::ReadU32LE(uint32_t* out) {
    uint8_t b[4];
    if (Read(b, 4)) return 1;
    *out = uint32_t(b[3]) << 24 | uint32_t(b[2]) << 16 | uint32_t(b[1]) << 8 | b[0];
    return 0;
}

int RdpReader::Skip(uint32_t n) {
    if (n == 0) return 0;
    if (Remaining() < n) return 1;
    m_position += n;
    return 0;
}

void RdpReader::DecryptRemaining(RdpSecurity& security) {
    // The cursor does not move, so the reads that follow get the decrypted bytes.
    security.Decrypt(Position(), Remaining());
}

int RdpReader::Send(const void* data, uint32_t n) {
    if (!m_socket) return 1;
    return m_socket->write_all(data, n) ? 0 : 1;
}

uint32_t RdpReader::SendBufferSize() {
    return m_socket ? m_socket->send_buffer_size() : 8760;
}

int RdpReader::AppendChannelChunk(uint32_t channelId, uint32_t declaredTotal) {
    // The first chunk of a channel creates its empty entry here.
    Chunk& chunk = m_channels[channelId];
    uint32_t r = Remaining();
    uint32_t limit = declaredTotal < kMaxChannelMessage ? declaredTotal : kMaxChannelMessage;
    if (uint64_t(chunk.length) + r > limit) {
        std::free(chunk.data);
        chunk = Chunk();
        // The refused bytes are consumed too, otherwise the next NextPdu would fail on them.
        Skip(r);
        return 1;
    }
    // Leaving early also keeps realloc from being asked for a size of 0 on an empty message.
    if (r == 0) return 0;
    auto* grown = static_cast<uint8_t*>(std::realloc(chunk.data, chunk.length + r));
    if (!grown) return 1;
    chunk.data = grown;
    Read(chunk.data + chunk.length, r);
    chunk.length += r;
    return 0;
}

void RdpReader::DropChannelData(uint32_t channelId) {
    auto it = m_channels.find(channelId);
    if (it == m_channels.end()) return;
    std::free(it->second.data);
    m_channels.erase(it);
}

// An unknown channel leaves the current packet alone; for a known one the packet is dropped along
// with its unread bytes, even when nothing was collected.
uint32_t RdpReader::TakeChannelData(uint32_t channelId) {
    auto it = m_channels.find(channelId);
    if (it == m_channels.end()) return 0;
    DropPacket();
    m_packet = m_position = it->second.data;
    m_size = it->second.length;
    // The block now belongs to m_packet. Clearing the entry keeps Free from releasing it twice and
    // lets the next message start empty.
    it->second = Chunk();
    return m_size;
}
