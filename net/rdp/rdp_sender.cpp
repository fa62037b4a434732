/*
 * Builds the server's packets and hands them to the reader for sending. A body is written first
 * and its headers are then prepended from the inside out: share data, share control, security,
 * MCS, X.224 and TPKT, so each length field can be measured from what already stands behind it.
 * Steps return 0 on success and are joined with ||, which stops at the first failure. Bitmap bands
 * collect in m_output until a threshold or Flush sends them; other packets go out directly, ahead
 * of bands still queued. Init has to come first.
 */
#include "net/rdp/rdp_sender.h"

#include <algorithm>

#include "net/rdp/rdp_session.h"

// A threshold of 0 means not yet worked out; SendBitmap does that on its first non-empty image.
// Free releases m_output and leaves both pointers alone.
void RdpSender::Init(RdpSession* session, RdpReader* reader) {
    m_session = session;
    m_reader = reader;
    m_output.Init(64, 64);
    m_flushThreshold = 0;
    m_paletteSent = false;
}

void RdpSender::Free() {
    m_output.Free();
}

int RdpSender::SendData(const RdpStream& stream) {
    return m_reader->Send(stream.Data(), stream.Length());
}

// Prepending runs backwards, so the packet starts 03 00, length, 02 F0 80. The length counts the
// TPKT header's own 4 bytes: a 2-byte body becomes 5 with X.224 and is announced as 9.
int RdpSender::PutTpktX224(RdpStream& stream) {
    if (stream.PrependU8(0x80) || stream.PrependU8(0xF0) || stream.PrependU8(2)) return 1;
    uint32_t length = stream.Length() + 4;
    if (length > 0xFFFF) return 1;
    return stream.PrependU16BE(uint16_t(length)) || stream.PrependU8(0) || stream.PrependU8(3);
}

int RdpSender::PutMcsSendDataIndication(RdpStream& stream, uint16_t channelId) {
    // The two-byte PER length form is always used: 0x80 in the high byte marks it, and the 14
    // bits left hold at most 0x3FFF.
    uint32_t payload = stream.Length();
    if (payload > kMaxMcsPayload) return 1;
    if (stream.PrependU16BE(uint16_t(payload | 0x8000)) || stream.PrependU8(0x70) ||
        stream.PrependU16BE(channelId) || stream.PrependU16BE(m_session->userId) || stream.PrependU8(0x68))
        return 1;
    return PutTpktX224(stream);
}

// Flags of zero tell the client that the payload behind them is not encrypted.
int RdpSender::PutSecurityHeader(RdpStream& stream) {
    return stream.PrependU32LE(0);
}

int RdpSender::PutShareControlHeader(RdpStream& stream, uint16_t pduType) {
    uint32_t total = stream.Length() + 6;
    if (total > 0xFFFF) return 1;
    return stream.PrependU16LE(m_session->userChannelId) || stream.PrependU16LE(uint16_t(pduType | 0x10)) ||
           stream.PrependU16LE(uint16_t(total));
}

// The added 4 counts the type, compression type and compressed length fields, not the whole
// 12-byte header. A 4-byte body announces 8 here, while the share control header in front
// announces 4 + 12 + 6 = 22.
int RdpSender::PutShareDataHeader(RdpStream& stream, uint8_t pduType2) {
    uint32_t uncompressed = stream.Length() + 4;
    if (uncompressed > 0xFFFF) return 1;
    if (stream.PrependU16LE(0) || stream.PrependU8(0) || stream.PrependU8(pduType2) ||
        stream.PrependU16LE(uint16_t(uncompressed)) || stream.PrependU8(1) || stream.PrependU8(0) ||
        stream.PrependU32LE(m_session->shareId))
        return 1;
    return PutShareControlHeader(stream, 7);
}

// A message in one chunk gets flags 0x03; a split one gets 0x11, 0x10 and 0x12 for first, middle
// and last. When splitting, the caller must pass the whole message's length, since 0 falls back to
// the size of this chunk.
int RdpSender::PutChannelHeader(RdpStream& stream, bool first, bool last, uint32_t totalLength) {
    uint32_t flags = (first ? 0x01u : 0) | (last ? 0x02u : 0);
    if (!(first && last)) flags |= 0x10;
    // A single chunk's total is its payload, measured before the header goes in front of it.
    uint32_t total = totalLength ? totalLength : stream.Length();
    return stream.PrependU32LE(flags) || stream.PrependU32LE(total);
}

// The Frame methods leave a finished packet in the stream without sending it, so that it can be
// queued. Framing the same stream twice would stack a second set of headers.
int RdpSender::FrameShareControl(RdpStream& stream, uint16_t channelId, uint16_t pduType) {
    return PutShareControlHeader(stream, pduType) || PutSecurityHeader(stream) ||
           PutMcsSendDataIndication(stream, channelId);
}

int RdpSender::SendShareControl(RdpStream& stream, uint16_t channelId, uint16_t pduType) {
    return FrameShareControl(stream, channelId, pduType) || SendData(stream);
}

int RdpSender::FrameShareData(RdpStream& stream, uint8_t pduType2) {
    return PutShareDataHeader(stream, pduType2) || PutSecurityHeader(stream) ||
           PutMcsSendDataIndication(stream, kIoChannel);
}

int RdpSender::SendShareData(RdpStream& stream, uint8_t pduType2) {
    return FrameShareData(stream, pduType2) || SendData(stream);
}

int RdpSender::FrameChannelPdu(RdpStream& stream, uint16_t channelId, bool first, bool last,
                               uint32_t totalLength) {
    return PutChannelHeader(stream, first, last, totalLength) || PutSecurityHeader(stream) ||
           PutMcsSendDataIndication(stream, channelId);
}

// Channel id 0 stands for no channel: nothing is sent and the call succeeds.
int RdpSender::SendChannelPdu(RdpStream& stream, uint16_t channelId, bool first, bool last,
                              uint32_t totalLength) {
    if (channelId == 0) return 0;
    return FrameChannelPdu(stream, channelId, first, last, totalLength) || SendData(stream);
}

int RdpSender::SendConnectionConfirm() {
    static const uint8_t confirm[11] = {0x03, 0x00, 0x00, 0x0B, 0x06, 0xD0, 0x00, 0x00, 0x00, 0x00, 0x00};
    return m_reader->Send(confirm, sizeof confirm);
}

// The bytes signed and the bytes sent must be identical, or the client's check of the signature
// fails. The part is 108 bytes: 16 of header, then a 92-byte key blob of 20 bytes of fields, the
// 64-byte modulus and 8 zeros.
int RdpPutCertificateSignedPart(RdpStream& s, uint32_t publicExponent, const uint8_t modulus[64]) {
    return s.PutU32LE(1) || s.PutU32LE(1) || s.PutU32LE(1) || s.PutU16LE(6) || s.PutU16LE(92) ||
           s.PutU32LE(0x31415352) || s.PutU32LE(72) || s.PutU32LE(512) || s.PutU32LE(63) ||
           s.PutU32LE(publicExponent) || s.PutBytes(modulus, 64) || s.PutFill(0, 8);
}

// 184 is the certificate's size: 108 signed bytes, 4 bytes of signature header, and 72 for the
// signature with its padding. With the 52 bytes around it this makes the block's 236.
int RdpSender::PutServerSecurityData(RdpStream& s) {
    const RdpSecurity& sec = m_session->security();
    return s.PutU32LE(sec.method) || s.PutU32LE(sec.level) || s.PutU32LE(32) || s.PutU32LE(184) ||
           s.PutBytes(sec.serverRandom, 32) ||
           RdpPutCertificateSignedPart(s, m_session->publicExponent, m_session->modulus) || s.PutU16LE(8) ||
           s.PutU16LE(72) || s.PutBytes(m_session->signature, 64) || s.PutFill(0, 8);
}

// Nested from the inside out: server data blocks, then the GCC response, then the MCS body,
// because each outer layer states the length of the one within.
int RdpSender::SendConnectResponse() {
    static const uint8_t gccPrefix[21] = {0x00, 0x05, 0x00, 0x14, 0x7C, 0x00, 0x01, 0x2A, 0x14, 0x76, 0x0A,
                                          0x01, 0x01, 0x00, 0x01, 0xC0, 0x00, 0x4D, 0x63, 0x44, 0x6E};
    // Server data blocks.
    RdpStream user(512, 64);
    uint32_t count = m_session->channelCount;
    // Two bytes per channel, rounded up to a multiple of 8: 3 channels need 6 and take 8, so two
    // zero bytes follow the ids.
    uint32_t arrayBytes = (2 * count + 7) / 8 * 8;
    if (user.PutU16LE(0x0C01) || user.PutU16LE(8) || user.PutU32LE(0x00080004)) return 1;
    if (user.PutU16LE(0x0C03) || user.PutU16LE(uint16_t(8 + arrayBytes)) || user.PutU16LE(kIoChannel) ||
        user.PutU16LE(uint16_t(count)))
        return 1;
    // The id array is positional and channel i is 1004 + i, the number the session serves it
    // under; leaving out a channel that lacks the initialised option would shift every later
    // channel onto the id of an earlier one.
    for (uint32_t i = 0; i < count; ++i)
        if (user.PutU16LE(uint16_t(1004 + i))) return 1;
    if (user.PutFill(0, arrayBytes - 2 * count)) return 1;
    if (user.PutU16LE(0x0C02) || user.PutU16LE(236) || PutServerSecurityData(user)) return 1;

    RdpStream gcc(64 + user.Length(), 64);
    if (gcc.PutBytes(gccPrefix, 21) || gcc.PutU16BE(uint16_t(user.Length() | 0x8000)) || gcc.PutStream(user))
        return 1;

    static const uint8_t bodyHead[] = {0x0A, 0x01, 0x00, 0x02, 0x01, 0x00, 0x30, 0x1A, 0x02, 0x01, 0x16, 0x02,
                                       0x01, 0x03, 0x02, 0x01, 0x00, 0x02, 0x01, 0x01, 0x02, 0x01, 0x00, 0x02,
                                       0x01, 0x01, 0x02, 0x03, 0x00, 0xFF, 0xF8, 0x02, 0x01, 0x02};
    RdpStream packet(64 + gcc.Length(), 64);
    if (packet.PutBytes(bodyHead, sizeof bodyHead) || packet.PutU8(0x04) || packet.PutU8(0x82) ||
        packet.PutU16BE(uint16_t(gcc.Length())) || packet.PutStream(gcc))
        return 1;
    uint32_t body = packet.Length();
    // 12 bytes are still to come: 5 for the MCS tag and length, 3 for X.224 and 4 for TPKT.
    if (body + 12 > 0xFFFF) return 1;
    if (packet.PrependU16BE(uint16_t(body)) || packet.PrependU8(0x82) || packet.PrependU16BE(0x7F66) ||
        PutTpktX224(packet))
        return 1;
    return SendData(packet);
}

int RdpSender::SendAttachUserConfirm() {
    RdpStream s(64, 64);
    return s.PutU8(0x2E) || s.PutU8(0x00) || s.PutU16BE(m_session->userId) || PutTpktX224(s) || SendData(s);
}

int RdpSender::SendChannelJoinConfirm(uint16_t channelId) {
    RdpStream s(64, 64);
    return s.PutU8(0x3E) || s.PutU8(0x00) || s.PutU16BE(m_session->userId) || s.PutU16BE(channelId) ||
           s.PutU16BE(channelId) || PutTpktX224(s) || SendData(s);
}

// Writes its own 4-byte security header, with flag 0x0080 marking a licensing packet, so
// PutSecurityHeader must not be added. The 16 counts the message from the 0xFF byte to the end.
int RdpSender::SendLicenseValidClient() {
    RdpStream s(64, 64);
    return s.PutU16LE(0x0080) || s.PutU16LE(0) || s.PutU8(0xFF) || s.PutU8(0x03) || s.PutU16LE(16) ||
           s.PutU32LE(7) || s.PutU32LE(2) || s.PutU16LE(4) || s.PutU16LE(0) ||
           PutMcsSendDataIndication(s, kIoChannel) || SendData(s);
}

int RdpSender::SendSetErrorInfo(uint32_t errorCode) {
    RdpStream s(64, 64);
    return s.PutU32LE(errorCode) || SendShareData(s, 47);
}

// The 3-bit reason straddles both bytes behind the 6-bit type 8: two bits end the first byte and
// one starts the second. User requested is 3, binary 011, giving 21 80; provider initiated is 1,
// giving 20 80.
int RdpSender::SendDisconnectUltimatum(bool userRequested) {
    RdpStream s(64, 64);
    return s.PutU8(userRequested ? 0x21 : 0x20) || s.PutU8(0x80) || PutTpktX224(s) || SendData(s);
}

// A new activation makes the next 8-bit bitmap send the palette again. The 258 covers the 4 bytes
// of set count and padding and seven capability sets: 4 + 8 + 24 + 28 + 88 + 8 + 10 + 88. Changing
// a set means adjusting its own length and this sum; the last four zero bytes lie outside it.
int RdpSender::SendDemandActive() {
    m_paletteSent = false;
    const RdpSession& ses = *m_session;
    RdpStream s(64, 64);
    bool bad = s.PutU32LE(ses.shareId) || s.PutU16LE(4) || s.PutU16LE(258) || s.PutBytes("RDP", 4) ||
               s.PutU16LE(7) || s.PutU16LE(0);
    // Share
    bad = bad || s.PutU16LE(9) || s.PutU16LE(8) || s.PutU16LE(ses.userId) || s.PutU8(0xB5) || s.PutU8(0xE2);
    // General: a Macintosh host, no compression header in bitmap data, refresh and suppress.
    bad = bad || s.PutU16LE(1) || s.PutU16LE(24) || s.PutU16LE(3) || s.PutU16LE(6) || s.PutU16LE(0x0200) ||
          s.PutU16LE(0) || s.PutU16LE(0) || s.PutU16LE(0x0400) || s.PutU16LE(0) || s.PutU16LE(0) ||
          s.PutU16LE(0) || s.PutU8(1) || s.PutU8(1);
    // Bitmap
    bad = bad || s.PutU16LE(2) || s.PutU16LE(28) || s.PutU16LE(ses.colorDepth) || s.PutU16LE(1) ||
          s.PutU16LE(1) || s.PutU16LE(1) || s.PutU16LE(ses.desktopWidth) || s.PutU16LE(ses.desktopHeight) ||
          s.PutU16LE(0) || s.PutU16LE(1) || s.PutU16LE(1) || s.PutU8(0) || s.PutU8(0) || s.PutU16LE(1) ||
          s.PutU16LE(0);
    // Order: no drawing orders.
    bad = bad || s.PutU16LE(3) || s.PutU16LE(88) || s.PutFill(0, 16) || s.PutU32LE(0) || s.PutU16LE(1) ||
          s.PutU16LE(20) || s.PutU16LE(0) || s.PutU16LE(1) || s.PutU16LE(0) || s.PutU16LE(0) ||
          s.PutFill(0, 32) || s.PutU16LE(0) || s.PutU16LE(0) || s.PutU32LE(0) || s.PutU32LE(230400) ||
          s.PutFill(0, 8);
    // Colour table cache, pointer, input (scan codes only).
    bad = bad || s.PutU16LE(10) || s.PutU16LE(8) || s.PutU16LE(6) || s.PutU16LE(0);
    bad = bad || s.PutU16LE(8) || s.PutU16LE(10) || s.PutU16LE(1) || s.PutU16LE(25) || s.PutU16LE(25);
    bad = bad || s.PutU16LE(13) || s.PutU16LE(88) || s.PutU16LE(1) || s.PutFill(0, 82);
    bad = bad || s.PutU32LE(0);
    return bad || SendShareControl(s, kIoChannel, 1);
}

int RdpSender::SendDeactivateAll() {
    RdpStream s(64, 64);
    return s.PutU32LE(m_session->shareId) || s.PutU16LE(2) || s.PutU16LE(0) ||
           SendShareControl(s, kIoChannel, 6);
}

// The queue is emptied even when the send fails, so its bands are not sent again.
int RdpSender::Flush() {
    if (m_output.Length() == 0) return 0;
    int result = m_reader->Send(m_output.Data(), m_output.Length());
    m_output.Reset();
    return result;
}

int RdpSender::SendPalette() {
    RdpStream s(1024, 64);
    return s.PutU16LE(2) || s.PutU16LE(0) || s.PutU32LE(256) || s.PutBytes(RdpPalette(), 768) ||
           SendShareData(s, 2);
}

int RdpSender::SendBitmap(const RdpPixels& pixels, uint16_t x, uint16_t y, bool flush) {
    if (!pixels.data || pixels.width == 0 || pixels.height == 0) return flush ? Flush() : 0;
    const uint16_t depth = m_session->colorDepth;
    if (depth != 8 && depth != 15 && depth != 16 && depth != 24 && depth != 32) return 1;
    // The last column and row must fit 16 bits, so x + width may reach 0x10000 but not pass it.
    // Source pixels take 4 bytes each, whatever the session's depth.
    if (uint32_t(x) + pixels.width > 0x10000 || uint32_t(y) + pixels.height > 0x10000 ||
        pixels.stride < pixels.width * 4u)
        return 1;
    // Twice the send buffer, doubled or halved into the range 0x40000 to 0x100000: a 64 KiB buffer
    // gives 128 KiB and ends at 256 KiB, a 4 MiB one gives 8 MiB and ends at 1 MiB.
    if (m_flushThreshold == 0) {
        uint64_t t = std::max<uint64_t>(8760, uint64_t(m_reader->SendBufferSize()) * 2);
        while (t < 0x40000)
            t *= 2;
        while (t > 0x100000)
            t /= 2;
        m_flushThreshold = uint32_t(t);
    }
    // 8-bit pixels are palette indexes, so the palette has to arrive before the first band. It is
    // sent at once, while bands wait in m_output.
    if (depth == 8 && !m_paletteSent) {
        m_paletteSent = true;
        if (SendPalette()) return 1;
    }
    RdpStream band;
    for (uint32_t left = 0; left < pixels.width; left += kMaxStripWidth) {
        uint32_t w = std::min(kMaxStripWidth, pixels.width - left);
        if (SendStrip(pixels.Columns(left, w), uint16_t(x + left), y, band)) return 1;
    }
    return flush ? Flush() : 0;
}

// Encodes the strip in bands of rows, each a complete update packet. Space for the bitmap header
// is reserved first and filled in after encoding, when the row count and size are known. An
// oversized band is encoded again from the same row with half as many rows: 64, 32, 16 and so on.
int RdpSender::SendStrip(const RdpPixels& pixels, uint16_t x, uint16_t y, RdpStream& band) {
    RdpBitmapEncoder encoder;
    encoder.Init(pixels, m_session->colorDepth);
    if (!encoder.IsReady()) return 1;
    const bool noHeader = (m_session->generalExtraFlags & 0x0400) != 0;
    const uint16_t flags = noHeader ? 0x0401 : 0x0001;
    const uint32_t header = 2 + 20 + (noHeader ? 0 : 8);
    // The Share Control and Share Data headers (18) and the basic security header (4).
    const uint32_t maxBand = kMaxMcsPayload - 18 - 4;
    if (band.Init(encoder.BandBufferSize() + header, 64)) return 1;
    const int rowsPerBand = int(encoder.RowsPerBand());
    for (int row = 0; row < int(pixels.height);) {
        int want = rowsPerBand, n = 0;
        for (;;) {
            band.Reset();
            if (band.PutU16LE(1) || band.PutFill(0, header - 2)) return 1;
            n = encoder.EncodeRows(band, row, want);
            if (n <= 0) return 0;
            // A band that compresses badly is sent in fewer rows; one row always fits.
            if (band.BodyLength() <= maxBand || want == 1) break;
            want = std::max(1, n / 2);
        }
        // Counts the pixel data plus the 8-byte compression header if present: 1000 bytes of data
        // give 1000 without it and 1008 with it, and the size - 8 below is the data alone.
        const uint32_t size = band.BodyLength() - header + (noHeader ? 0 : 8);
        const uint32_t rowBytes = encoder.RowBytes();
        uint8_t* h = band.Data() + 2;
        auto put16 = [&h](uint32_t v) {
            h[0] = uint8_t(v);
            h[1] = uint8_t(v >> 8);
            h += 2;
        };
        put16(1);
        put16(x);
        put16(y + row);
        // Right and bottom edges are inclusive. They use the real width, while the aligned width
        // sent below may include padding columns that the client cuts off at this edge.
        put16(x + pixels.width - 1);
        put16(y + row + n - 1);
        put16(encoder.AlignedWidth());
        put16(uint32_t(n));
        put16(encoder.Bpp());
        put16(flags);
        put16(size);
        if (!noHeader) {
            put16(0);
            put16(size - 8);
            put16(rowBytes);
            put16(rowBytes * uint32_t(n));
        }
        // The header must be filled in before this, since framing puts bytes in front and moves
        // the start of the data.
        if (FrameShareData(band, 2) || m_output.PutStream(band)) return 1;
        if (m_output.Length() >= m_flushThreshold && Flush()) return 1;
        row += n;
    }
    return 0;
}

// A mask may be null when its length is 0. The AND length is written before the XOR length, but
// the XOR data comes first.
int RdpSender::SendPointer(uint16_t cacheIndex, const RdpPointerImage& p) {
    if ((p.andMaskLength && !p.andMask) || (p.xorMaskLength && !p.xorMask)) return 1;
    RdpStream s(uint32_t(p.xorMaskLength) + p.andMaskLength + 128, 64);
    return s.PutU16LE(6) || s.PutU16LE(0) || s.PutU16LE(cacheIndex) || s.PutU16LE(p.hotX) ||
           s.PutU16LE(p.hotY) || s.PutU16LE(p.width) || s.PutU16LE(p.height) || s.PutU16LE(p.andMaskLength) ||
           s.PutU16LE(p.xorMaskLength) || s.PutBytes(p.xorMask, p.xorMaskLength) ||
           s.PutBytes(p.andMask, p.andMaskLength) || s.PutU8(0) || SendShareData(s, 27);
}
