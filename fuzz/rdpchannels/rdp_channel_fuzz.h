#pragma once

// Runs a session's channel dispatcher over fuzzer bytes, in memory on the fuzzing thread. The
// input is a list of channel chunks, each [u8 flags][u16 declared total][u16 length][length
// bytes], sent on one channel as the client would send them; what the server answers is dropped.
// With channel 0, bits 2-3 of each chunk's flags pick its channel among the clipboard's, the
// sound's, the devices' and audio input's, so that the chunks of several channels interleave.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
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

inline std::vector<uint8_t> frame(uint16_t channel, uint32_t flags, uint32_t total, const uint8_t* p,
                                  size_t n) {
    std::vector<uint8_t> d = {0, 0, 0, 0};
    for (uint32_t v : {total, flags})
        for (int i = 0; i < 4; ++i)
            d.push_back(uint8_t(v >> (8 * i)));
    d.insert(d.end(), p, p + n);
    std::vector<uint8_t> out = {3,
                                0,
                                0,
                                0,
                                2,
                                0xF0,
                                0x80,
                                0x64,
                                0,
                                1,
                                uint8_t(channel >> 8),
                                uint8_t(channel),
                                0x70,
                                uint8_t(0x80 | d.size() >> 8),
                                uint8_t(d.size())};
    out.insert(out.end(), d.begin(), d.end());
    out[2] = uint8_t(out.size() >> 8), out[3] = uint8_t(out.size());
    return out;
}

// prepare runs once the channels are set up, before the first chunk; after runs after each
// chunk the session handled.
template <typename Prepare, typename After>
int Run(uint16_t channel, const uint8_t* data, size_t size, Prepare prepare, After after) {
    static Template base;
    if (!base.state || size > 60000) return 0;
    {
        MemorySocket socket;
        RdpSession session;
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
                std::vector<uint8_t> packet = frame(to, flags & 3, total, data + at, n);
                at += n;
                socket.Feed(packet);
                if (session.ProcessPdu()) break;
                after(channels);
            }
        }
    }
    return 0;
}

template <typename Prepare> int Run(uint16_t channel, const uint8_t* data, size_t size, Prepare prepare) {
    return Run(channel, data, size, prepare, [](RdpChannels&) {});
}

} // namespace rdpfuzz
