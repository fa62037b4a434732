#pragma once

#include <cstdint>

#include "net/rdp/rdp_stream.h"

class RdpSession;
class RdpSecurity;

// The receiving half of a session: parses each client packet of the connection sequence and
// afterwards. Reads are bounded by the current packet; a receive step returns 0 on success and
// 1 on failure (a few return -1 for a client that disconnected), and reads its packet to the end.
class RdpReceiver {
public:
    void Init(RdpReader* reader, RdpSession* session) {
        m_reader = reader;
        m_session = session;
    }

    int ReadU8(uint8_t* out) { return m_reader->ReadU8(out); }
    int ReadU16LE(uint16_t* out) { return m_reader->ReadU16LE(out); }
    int ReadU16BE(uint16_t* out) { return m_reader->ReadU16BE(out); }
    int ReadU32LE(uint32_t* out) { return m_reader->ReadU32LE(out); }
    int Read(void* out, uint32_t n) { return m_reader->Read(out, n); }
    int Skip(uint32_t n) { return m_reader->Skip(n); }
    // A BER INTEGER's length byte and value, big-endian; only the last four bytes are kept. On a
    // failed value byte *out holds the bytes read so far.
    int ReadBerInteger(uint32_t* out);
    // One byte below 0x80, else 0x80 + n and n bytes big-endian (n at most 4).
    int ReadBerLength(uint32_t* out);

    int ReadTpktHeader();
    int ReadX224Header(uint8_t* lengthIndicator, uint8_t* code);
    int ReceiveConnectionRequest();
    int ReadNegotiationRequest();
    int ReceiveConnectInitial();
    int ReadDomainParameters();
    int ReceiveErectDomain();
    int ReceiveAttachUser();
    // 0 for a join request, 25 when a Send Data Request came instead (the reader is rewound).
    int ReceiveChannelJoin(uint16_t* initiator, uint16_t* channelId);
    int ReceiveSecurityExchange();
    // -1 when the client sent a Disconnect Provider Ultimatum.
    int ReceiveSendData(RdpSecurity& security, uint16_t* channelId, uint32_t* securityFlags);
    int ReceiveClientInfo();
    int ReceiveConfirmActive();
    int ReadShareControlHeader(uint16_t* pduType);
    int ReceiveShareData();
    int ReceiveInput();
    int ReceiveRefreshRect();
    int ReceiveSuppressOutput();

private:
    // TPKT, X.224 data header and its EOT byte, and the MCS type (first byte >> 2).
    int ReadDataHead(uint8_t* mcsType);
    int ReadClientData(uint32_t length);
    int ReadClientCore(uint32_t length);
    int ReadClientNetwork(uint32_t length);
    int ReadPerLength(uint16_t* out);

    RdpReader* m_reader = nullptr;
    RdpSession* m_session = nullptr;
};
