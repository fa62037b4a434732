#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

#include "net/transport/xtl_socket.h"

class RdpSecurity;

// The byte stream in which every RDP packet is built and the reader that takes the client's
// socket one TPKT packet at a time. Writing operations return 0 on success and 1 on failure.

// A request below 64 gives 64, any other value the next multiple of 64.
uint32_t RdpRound64(uint64_t n);

// A growable buffer with head room: a layer builds its payload, then the layers below prepend
// their headers (innermost first, each one last field first) without moving the payload.
// Invariant: begin <= origin <= end <= capacity.
class RdpStream {
public:
    RdpStream() = default;
    RdpStream(uint32_t bodySize, uint32_t headRoom) { Init(bodySize, headRoom); }
    ~RdpStream() { Free(); }
    RdpStream(const RdpStream&) = delete;
    RdpStream& operator=(const RdpStream&) = delete;

    int Init(uint32_t bodySize, uint32_t headRoom);
    void Free();
    void Reset() { m_begin = m_end = m_origin; }

    uint32_t Length() const { return m_end - m_begin; }
    const uint8_t* Data() const { return m_buffer ? m_buffer + m_begin : nullptr; }
    uint8_t* Data() { return m_buffer ? m_buffer + m_begin : nullptr; }
    uint32_t BodyLength() const { return m_end - m_origin; }
    int SetBodyLength(uint32_t n);
    uint32_t Capacity() const { return m_capacity; }
    uint32_t HeadRoom() const { return m_begin; }

    int PutU8(uint8_t v) { return PutBytes(&v, 1); }
    int PutU16LE(uint16_t v);
    int PutU16BE(uint16_t v);
    int PutU32LE(uint32_t v);
    int PutU32BE(uint32_t v);
    int PutBytes(const void* data, uint32_t n);
    int PutFill(uint8_t value, uint32_t n);
    int PutStream(const RdpStream& other) { return PutBytes(other.Data(), other.Length()); }

    int PrependU8(uint8_t v) { return PrependBytes(&v, 1); }
    int PrependU16LE(uint16_t v);
    int PrependU16BE(uint16_t v);
    int PrependU32LE(uint32_t v);
    int PrependU32BE(uint32_t v);
    int PrependBytes(const void* data, uint32_t n);

private:
    // Room for n more bytes at the end; data offsets stay.
    int GrowEnd(uint32_t n);
    // Room for n more bytes in front: the whole old buffer moves up by the capacity delta.
    int GrowFront(uint32_t n);

    uint8_t* m_buffer = nullptr;
    uint32_t m_capacity = 0;
    uint32_t m_origin = 0;
    uint32_t m_end = 0;
    uint32_t m_begin = 0;
};

// Reads the client's packets. The current packet is either the last TPKT packet received or a
// reassembled channel message; every read is bounded by it and fails, copying nothing, when
// fewer bytes remain than asked for.
class RdpReader {
public:
    using Socket = xtl::socket_impl<int>;

    // A channel message is never collected beyond this, whatever its header declares.
    static constexpr uint32_t kMaxChannelMessage = 16u << 20;

    RdpReader() = default;
    ~RdpReader() { Free(); }
    RdpReader(const RdpReader&) = delete;
    RdpReader& operator=(const RdpReader&) = delete;

    void Init(Socket* socket);
    void Free();

    uint32_t Remaining() const;
    void Rewind();
    int NextPdu();
    int ReceivePdu();

    int Read(void* destination, uint32_t n);
    int ReadU8(uint8_t* out);
    int ReadU16BE(uint16_t* out);
    int ReadU16LE(uint16_t* out);
    int ReadU32BE(uint32_t* out);
    int ReadU32LE(uint32_t* out);
    int Skip(uint32_t n);
    int SkipRest() { return Skip(Remaining()); }

    // The unread rest of the packet, for in-place decryption; nullptr when nothing is left.
    uint8_t* Position() { return m_packet ? m_position : nullptr; }
    // Decrypts the unread rest of the packet in place with the session's receive key.
    void DecryptRemaining(RdpSecurity& security);

    int Send(const void* data, uint32_t n);
    uint32_t SendBufferSize();

    // Adds the unread rest of the packet to the channel's message. declaredTotal is the length
    // the chunk header announces: the message may never grow beyond it (or kMaxChannelMessage),
    // so a client cannot make the server collect without bound. 1, and the message dropped, when
    // it would.
    int AppendChannelChunk(uint32_t channelId, uint32_t declaredTotal);
    // Makes the channel's collected message the current packet; its size, 0 when none.
    uint32_t TakeChannelData(uint32_t channelId);
    // Drops what was collected of the channel's message.
    void DropChannelData(uint32_t channelId);

    Socket* socket() const { return m_socket; }

private:
    struct Chunk {
        uint32_t length = 0;
        uint8_t* data = nullptr;
    };

    void DropPacket();

    Socket* m_socket = nullptr;
    uint8_t* m_packet = nullptr;
    uint8_t* m_position = nullptr;
    uint32_t m_size = 0;
    std::map<uint32_t, Chunk> m_channels;
    bool m_reread = false;
};
