/*
 * Builds little-endian native records for clipboard, sound and print events, and routes channel
 * packets from the session to the clipboard, sound or device handler. ReceiveChannel is the entry
 * point for a packet: it picks out the known channels, has RdpReadChannelHeader collect the chunks
 * in the reader, and calls a handler only once a whole message is there. Init must come before any
 * packet, because ReceiveChannel uses the stored session without a check.
 */
#include "net/rdp/channels/rdp_channels.h"

#include <cstring>

#include "plugins/sound/snd_util.h"

RdpBytes RdpClipRecord(uint16_t formatId, const uint8_t* data, uint32_t size) {
    RdpBytes r(kRdpClipHeader + size_t(size));
    r[0] = uint8_t(formatId), r[1] = uint8_t(formatId >> 8);
    // Both size fields get the same value, since the data is stored uncompressed.
    for (int i = 0; i < 4; ++i)
        r[4 + i] = r[8 + i] = uint8_t(size >> (8 * i));
    if (size) std::memcpy(r.data() + kRdpClipHeader, data, size);
    return r;
}

RdpBytes RdpSoundPlayedValue(uint16_t winTimeStamp) {
    double stamp = SndWaveTimeStampFromWin(winTimeStamp);
    uint64_t bits;
    std::memcpy(&bits, &stamp, 8);
    RdpBytes r(8);
    for (int i = 0; i < 8; ++i)
        r[i] = uint8_t(bits >> (8 * i));
    return r;
}

RdpBytes RdpPrintReplyRecord(uint32_t jobId, uint32_t sequenceId, uint16_t flags) {
    RdpBytes r(20, 0);
    for (int i = 0; i < 4; ++i) {
        r[i] = uint8_t(jobId >> (8 * i));
        r[4 + i] = uint8_t(sequenceId >> (8 * i));
    }
    r[8] = uint8_t(flags), r[9] = uint8_t(flags >> 8);
    return r;
}

int RdpReadChannelHeader(RdpReader& reader, uint32_t channelId, bool* complete) {
    uint32_t length, flags;
    *complete = false;
    if (reader.ReadU32LE(&length) || reader.ReadU32LE(&flags)) return 1;
    // Bit 0 marks the first chunk and bit 1 the last, so flags 1, 0, 2 on three chunks complete
    // the message at the third.
    if ((flags & 3) == 3) {
        // A whole message in one chunk; what was collected of an earlier one is dropped.
        reader.DropChannelData(channelId);
        *complete = true;
        return 0;
    }
    // A first chunk starts a new message: a partial one before it was never finished.
    if (flags & 1) reader.DropChannelData(channelId);
    if (reader.AppendChannelChunk(channelId, length)) {
        RdpLog(0x2, -1, "RDP: channel %u message exceeds its declared length %u", channelId, length);
        return 1;
    }
    if (flags & 2) {
        reader.TakeChannelData(channelId);
        *complete = true;
    }
    return 0;
}

void RdpChannels::Init(RdpSession* session, RdpChannelSink* sink) {
    Free();
    m_session = session;
    clipboard.Init(session, sink);
    sound.Init(session, sink);
    devices.Init(session, sink);
    session->SetChannelHandler(this);
}

void RdpChannels::Free() {
    // A second call, such as the destructor's after an explicit Free, finds no session and
    // returns.
    if (!m_session) return;
    clipboard.Reset();
    sound.Stop();
    devices.Stop();
    m_session->SetChannelHandler(nullptr);
    m_session = nullptr;
}

int RdpChannels::ReceiveChannel(uint16_t channelId) {
    RdpSession& s = *m_session;
    bool complete = false;
    // An unjoined channel has id 0, so without this check a packet on channel 0 would match one of
    // them.
    if (channelId == 0) return 0;
    bool known = channelId == s.clipboardChannel || channelId == s.soundChannel ||
                 channelId == s.audioInputChannel || channelId == s.deviceChannel;
    if (!known) return 0;
    if (RdpReadChannelHeader(s.reader(), channelId, &complete)) return 1;
    if (!complete) return 0;
    if (channelId == s.clipboardChannel) return clipboard.Receive();
    if (channelId == s.soundChannel) return sound.Receive();
    if (channelId == s.deviceChannel) return devices.Receive();
    return 0; // audio input: taken in and dropped
}
