#pragma once

#include <cstdint>

#include "net/rdp/rdp_bitmap.h"
#include "net/rdp/rdp_pointer.h"
#include "net/rdp/rdp_stream.h"

class RdpSession;

// The sending half of a session: builds the server's PDUs and frames them for the slow path
// (TPKT, X.224 data, MCS Send Data Indication, basic security header, then a Share Control or
// channel header). Results are 0 on success and 1 on failure.
//
// No lock: every builder here makes its packet in a stream of its own and writes it with one
// RdpReader::Send, whose socket write lock keeps whole packets apart. The output stream and the
// palette flag belong to the bitmap path and must stay on one thread.
class RdpSender {
public:
    static constexpr uint16_t kIoChannel = 1003;

    void Init(RdpSession* session, RdpReader* reader);
    void Free();

    int SendData(const RdpStream& stream);

    int PutMcsSendDataIndication(RdpStream& stream, uint16_t channelId);
    int PutSecurityHeader(RdpStream& stream);
    int PutShareControlHeader(RdpStream& stream, uint16_t pduType);
    int PutShareDataHeader(RdpStream& stream, uint8_t pduType2);
    int PutChannelHeader(RdpStream& stream, bool first, bool last, uint32_t totalLength);

    int FrameShareControl(RdpStream& stream, uint16_t channelId, uint16_t pduType);
    int SendShareControl(RdpStream& stream, uint16_t channelId, uint16_t pduType);
    int FrameShareData(RdpStream& stream, uint8_t pduType2);
    int SendShareData(RdpStream& stream, uint8_t pduType2);
    int FrameChannelPdu(RdpStream& stream, uint16_t channelId, bool first, bool last, uint32_t totalLength);
    int SendChannelPdu(RdpStream& stream, uint16_t channelId, bool first, bool last, uint32_t totalLength);

    int SendConnectionConfirm();
    int SendConnectResponse();
    int SendAttachUserConfirm();
    int SendChannelJoinConfirm(uint16_t channelId);
    int SendLicenseValidClient();
    int SendSetErrorInfo(uint32_t errorCode);
    int SendDisconnectUltimatum(bool userRequested);
    int SendDemandActive();
    int SendDeactivateAll();

    // Appends the server security data (SC_SECURITY body) with its proprietary certificate.
    int PutServerSecurityData(RdpStream& stream);

    // Sends the picture with its top-left screen corner at (x, y) as bitmap updates in the
    // session's colour depth: bands of about 8 KiB of raw rows, and column strips of at most
    // kMaxStripWidth pixels so that no band's PDU outgrows the two-byte PER length. The PDUs
    // collect in the output stream until the flush threshold, or until `flush` asks.
    int SendBitmap(const RdpPixels& pixels, uint16_t x, uint16_t y, bool flush);
    int SendPalette();
    int Flush();
    int SendPointer(uint16_t cacheIndex, const RdpPointerImage& pointer);

    bool PaletteSent() const { return m_paletteSent; }
    uint32_t Pending() const { return m_output.Length(); }

    static constexpr uint32_t kMaxStripWidth = 2048;
    // The largest MCS payload that the two-byte PER length form describes.
    static constexpr uint32_t kMaxMcsPayload = 0x3FFF;

private:
    // TPKT and X.224 data headers.
    int PutTpktX224(RdpStream& stream);
    int SendStrip(const RdpPixels& pixels, uint16_t x, uint16_t y, RdpStream& band);

    RdpSession* m_session = nullptr;
    RdpReader* m_reader = nullptr;
    RdpStream m_output;
    uint32_t m_flushThreshold = 0;
    bool m_paletteSent = false;
};

// The signed part of the proprietary certificate (108 bytes) for a public key.
int RdpPutCertificateSignedPart(RdpStream& stream, uint32_t publicExponent, const uint8_t modulus[64]);
