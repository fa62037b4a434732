#pragma once

// Runs a session's channel dispatcher over fuzzer bytes, in memory on the fuzzing thread. The
// input is a list of channel chunks, each [u8 flags][u16 declared total][u16 length][length
// bytes], sent on one channel as the client would send them; what the server answers is dropped.
// With channel 0, bits 2-3 of each chunk's flags pick its channel among the clipboard's, the
// sound's, the devices' and audio input's, so that the chunks of several channels interleave.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/support/memory_socket.h"
#include "net/rdp/channels/rdp_channels.h"

namespace rdpfuzz {

// Making an RSA key per input would dominate the run: every session starts from a saved one.
struct Template {
    uint8_t* state = nullptr;
    uint32_t size = 0;
    Template() {
        RdpSession s;
        if (s.Init(nullptr, nullptr) == 0) {
            s.SetSecurityLevel(0);
            size = s.SaveState(0, &state);
        }
    }
};

// One chunk as the client sends it, in out (its capacity kept from one chunk to the next): TPKT,
// X.224 data, an MCS send data request on the channel with a two-byte PER length, then four zero
// bytes, the channel PDU header (declared total, flags) and the chunk's bytes.
inline void frame(std::vector<uint8_t>& out, uint16_t channel, uint32_t flags, uint32_t total,
                  const uint8_t* p, size_t n) {
    const size_t body = 12 + n, size = 15 + body;
    out.resize(size);
    uint8_t* o = out.data();
    const uint8_t head[15] = {3,
                              0,
                              uint8_t(size >> 8),
                              uint8_t(size),
                              2,
                              0xF0,
                              0x80,
                              0x64,
                              0,
                              1,
                              uint8_t(channel >> 8),
                              uint8_t(channel),
                              0x70,
                              uint8_t(0x80 | body >> 8),
                              uint8_t(body)};
    std::memcpy(o, head, 15);
    o += 15;
    o[0] = o[1] = o[2] = o[3] = 0;
    for (int i = 0; i < 4; ++i) {
        o[4 + i] = uint8_t(total >> (8 * i));
        o[8 + i] = uint8_t(flags >> (8 * i));
    }
    if (n) std::memcpy(o + 12, p, n);
}

// The connection and the session live as long as the process: each input starts from the saved
// session again (which drops the security state and every partial channel message) with channels
// made fresh, as a new connection would, without opening a descriptor and making the ciphers'
// contexts each time. Whatever the input made is released before it returns (the channels, the
// session's packet, partial messages and output buffer), so that the fuzzer's leak check sees as
// many frees as allocations; the two buffers below only grow beyond the room made here when an
// input needs more.
struct Harness {
    MemorySocket socket;
    RdpSession session;
    std::vector<uint8_t> packet;
    Harness() {
        packet.reserve(70000);
        socket.Feed(std::vector<uint8_t>(1u << 20));
        Drain();
    }
    void Drain() {
        uint8_t rest[4096];
        while (socket.recv(rest, sizeof rest) > 0) {
        }
    }
};

// prepare runs once the channels are set up, before the first chunk; after runs after each
// chunk the session handled.
template <typename Prepare, typename After>
int Run(uint16_t channel, const uint8_t* data, size_t size, Prepare prepare, After after) {
    static Template base;
    static Harness h;
    if (!base.state || size > 60000) return 0;
    MemorySocket& socket = h.socket;
    RdpSession& session = h.session;
    if (session.RestoreState(base.state, base.size, &socket, nullptr) == 0) {
        session.SetSecurityLevel(0);
        session.userId = 1;
        session.userChannelId = 1002;
        session.clipboardChannel = 1004;
        session.soundChannel = 1005;
        session.deviceChannel = 1006;
        session.audioInputChannel = 1007;
        // Channel messages are taken only once the user is logged in.
        session.SetLoggedIn(true);
        RdpChannels channels;
        channels.Init(&session, nullptr);
        prepare(channels);
        for (size_t at = 0; at + 5 <= size;) {
            uint32_t flags = data[at];
            uint32_t total = uint32_t(data[at + 1] | data[at + 2] << 8);
            size_t n = size_t(data[at + 3] | data[at + 4] << 8);
            at += 5;
            if (n > size - at) n = size - at;
            const uint16_t to = channel ? channel : uint16_t(1004 + ((flags >> 2) & 3));
            frame(h.packet, to, flags & 3, total, data + at, n);
            at += n;
            socket.Feed(h.packet);
            if (session.ProcessPdu()) break;
            after(channels);
        }
    }
    // What a failed chunk left unread must not reach the next input.
    h.Drain();
    session.Free();
    return 0;
}

template <typename Prepare> int Run(uint16_t channel, const uint8_t* data, size_t size, Prepare prepare) {
    return Run(channel, data, size, prepare, [](RdpChannels&) {});
}

} // namespace rdpfuzz
