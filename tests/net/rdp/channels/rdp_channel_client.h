#pragma once

// The client end of a session whose connection sequence is taken as done: channel packets are
// framed as a client sends them (security level 0, so unencrypted), the session's dispatcher
// handles each one, and the server's channel PDUs are read back with their channel headers.

#include <cstdint>
#include <string>
#include <vector>

#include "net/rdp/channels/rdp_channels.h"
#include "net/rdp/rdp_pipe.h"

namespace rdptest {

using Bytes = std::vector<uint8_t>;

inline void le16(Bytes& b, uint16_t v) {
    b.push_back(uint8_t(v)), b.push_back(uint8_t(v >> 8));
}
inline void le32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b.push_back(uint8_t(v >> (8 * i)));
}
inline void add(Bytes& b, const Bytes& more) {
    b.insert(b.end(), more.begin(), more.end());
}
inline uint16_t rd16(const Bytes& b, size_t at) {
    return uint16_t(b.at(at) | b.at(at + 1) << 8);
}
inline uint32_t rd32(const Bytes& b, size_t at) {
    return uint32_t(rd16(b, at)) | uint32_t(rd16(b, at + 2)) << 16;
}

// Every hook call, in order.
struct Recorder : RdpChannelSink {
    std::vector<std::vector<uint32_t>> formats;
    std::vector<std::pair<uint32_t, Bytes>> data; // empty bytes: no record
    std::vector<bool> sound, printer;
    std::vector<uint16_t> waves;
    std::vector<uint32_t> announced;
    std::vector<std::string> print; // "received J S", "completed J", "failed J"

    void OnClipboardFormats(const std::vector<uint32_t>& kinds) override { formats.push_back(kinds); }
    void OnClipboardData(uint32_t requester, const Bytes* record) override {
        data.emplace_back(requester, record ? *record : Bytes());
    }
    void OnSoundState(bool playing) override { sound.push_back(playing); }
    void OnWaveConfirmed(uint16_t t) override { waves.push_back(t); }
    void OnPrinterState(bool available) override { printer.push_back(available); }
    void OnDevicesAnnounced(uint32_t mask) override { announced.push_back(mask); }
    void OnPrintJobReceived(uint32_t j, uint32_t s) override {
        print.push_back("received " + std::to_string(j) + " " + std::to_string(s));
    }
    void OnPrintJobCompleted(uint32_t j) override { print.push_back("completed " + std::to_string(j)); }
    void OnPrintJobFailed(uint32_t j) override { print.push_back("failed " + std::to_string(j)); }
};

struct ServerPdu {
    uint16_t channel = 0;
    uint32_t total = 0;
    uint32_t flags = 0;
    Bytes body; // after the channel header
};

class ChannelClient {
public:
    static constexpr uint16_t kClip = 1004, kSound = 1005, kDevice = 1006, kAudioIn = 1007;

    ChannelClient() {
        ok = session.Init(&pipe.server, nullptr) == 0;
        session.SetSecurityLevel(0);
        session.userId = 1;
        session.userChannelId = 1002;
        session.clipboardChannel = kClip;
        session.soundChannel = kSound;
        session.deviceChannel = kDevice;
        session.audioInputChannel = kAudioIn;
        channels.Init(&session, &sink);
        session.SetLoggedIn(true);
    }

    // One channel chunk as the client sends it.
    bool sendChunk(uint16_t channel, const Bytes& payload, uint32_t flags = 3, uint32_t total = 0) {
        Bytes data;
        le32(data, 0); // basic security header
        le32(data, total ? total : uint32_t(payload.size()));
        le32(data, flags);
        add(data, payload);
        Bytes mcs = {0x64,
                     0x00,
                     0x01,
                     uint8_t(channel >> 8),
                     uint8_t(channel),
                     0x70,
                     uint8_t(0x80 | data.size() >> 8),
                     uint8_t(data.size())};
        add(mcs, data);
        Bytes x224 = {2, 0xF0, 0x80};
        add(x224, mcs);
        Bytes p = {3, 0, uint8_t((x224.size() + 4) >> 8), uint8_t(x224.size() + 4)};
        add(p, x224);
        return pipe.write(p);
    }
    // Sends and lets the session handle the packet; the dispatcher's result.
    int deliver(uint16_t channel, const Bytes& payload, uint32_t flags = 3, uint32_t total = 0) {
        if (!sendChunk(channel, payload, flags, total)) return -2;
        return session.ProcessPdu();
    }

    ServerPdu next(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        ServerPdu pdu;
        Bytes head = pipe.read(4, limit);
        if (head.size() != 4) return pdu;
        size_t length = size_t(head[2]) << 8 | head[3];
        Bytes p = pipe.read(length - 4, limit);
        // X.224 (3), MCS indication (8), security header (4), channel header (8).
        if (p.size() < 23) return pdu;
        pdu.channel = uint16_t(p[6] << 8 | p[7]);
        pdu.total = rd32(p, 15);
        pdu.flags = rd32(p, 19);
        pdu.body.assign(p.begin() + 23, p.end());
        return pdu;
    }
    // True when the server sent nothing more within a short wait (used only after the session
    // has handled everything it was given, so nothing can still be on its way). The wait is
    // longer than a millisecond: the pipe's read rounds what is left of it down and would give up
    // before looking.
    bool quiet() { return pipe.read(1, std::chrono::milliseconds(20)).empty(); }

    Pipe pipe;
    RdpSession session;
    Recorder sink;
    RdpChannels channels;
    bool ok = false;
};

} // namespace rdptest
