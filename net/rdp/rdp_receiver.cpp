/*
 * Parses what the client sends, from the connection request to the share data PDUs, and stores the
 * results in the RdpSession. ReadTpktHeader and ReadDataHead open a new packet and strip its outer
 * headers. ReceiveClientInfo, ReceiveConfirmActive and ReceiveShareData instead go on reading
 * inside a packet already opened, which ReceiveSendData has checked and, if needed, decrypted.
 * Zero means success and other values mean failure or, in a few methods, a special case the caller
 * must tell apart.
 */
#include "net/rdp/rdp_receiver.h"

#include <cstring>

#include <openssl/crypto.h>

#include "net/rdp/rdp_session.h"
#include "net/rdp/rdp_text.h"

namespace {

enum : uint8_t {
    kMcsErectDomain = 1,
    kMcsDisconnectUltimatum = 8,
    kMcsAttachUser = 10,
    kMcsChannelJoin = 14,
    kMcsSendData = 25,
};

enum : uint32_t {
    kSecExchange = 0x0001,
    kSecEncrypt = 0x0008,
    kSecInfo = 0x0040,
    kSecSecureChecksum = 0x0800,
};

// Both limits size stack buffers, so lengths sent by the client are checked against them before
// reading.
constexpr uint32_t kStringBuffer = 1024;
constexpr uint32_t kClientRandomBuffer = 4096;

} // namespace

// Reads the length byte and the value, whose tag the caller has already taken: 02 01 00 gives 256.
// A length of 0 gives 0, and of more than four bytes only the low 32 bits remain.
int RdpReceiver::ReadBerInteger(uint32_t* out) {
    uint8_t n;
    if (ReadU8(&n)) return 1;
    *out = 0;
    for (uint32_t i = 0; i < n; ++i) {
        uint8_t b;
        if (ReadU8(&b)) return 1;
        *out = *out << 8 | b;
    }
    return 0;
}

// Lengths below 0x80 are the byte itself; otherwise its low seven bits count the big-endian bytes
// that follow, so 82 01 2C gives 300.
int RdpReceiver::ReadBerLength(uint32_t* out) {
    uint8_t b;
    if (ReadU8(&b)) return 1;
    if (b < 0x80) {
        *out = b;
        return 0;
    }
    uint32_t n = b & 0x7F;
    // Four bytes hold every length a 16-bit TPKT packet can carry.
    if (n == 0 || n > 4) return 1;
    uint32_t value = 0;
    for (uint32_t i = 0; i < n; ++i) {
        if (ReadU8(&b)) return 1;
        value = value << 8 | b;
    }
    *out = value;
    return 0;
}

// Returns -2 when not even the first byte can be read, and 1 for other failures. ReadDataHead and
// ReceiveSendData pass the difference on to their callers.
int RdpReceiver::ReadTpktHeader() {
    if (m_reader->NextPdu()) return 1;
    uint8_t version;
    uint16_t length;
    if (ReadU8(&version)) return -2;
    if (version != 3 || Skip(1) || ReadU16BE(&length)) return 1;
    return 0;
}

int RdpReceiver::ReadX224Header(uint8_t* lengthIndicator, uint8_t* code) {
    return ReadU8(lengthIndicator) || ReadU8(code);
}

int RdpReceiver::ReadDataHead(uint8_t* mcsType) {
    uint8_t li, code, mcs;
    int r = ReadTpktHeader();
    if (r) return r;
    // 0xF0 is the X.224 data TPDU, and the skipped byte is its end-of-data mark. The MCS type is
    // in the upper six bits of the next byte: 0x64 >> 2 = 25, send data.
    if (ReadX224Header(&li, &code) || code != 0xF0 || Skip(1) || ReadU8(&mcs)) return 1;
    *mcsType = mcs >> 2;
    return 0;
}

// Values below 128 take one byte; a set top bit means 15 bits over two bytes, so 81 2C gives 300.
int RdpReceiver::ReadPerLength(uint16_t* out) {
    uint8_t a, b;
    if (ReadU8(&a)) return 1;
    if (!(a & 0x80)) {
        *out = a;
        return 0;
    }
    if (ReadU8(&b)) return 1;
    *out = uint16_t((a & 0x7F) << 8 | b);
    return 0;
}

int RdpReceiver::ReceiveConnectionRequest() {
    uint8_t li, code, cls;
    uint16_t dst, src;
    if (ReadTpktHeader()) return 1;
    // 0xE0 is the X.224 connection request.
    if (ReadX224Header(&li, &code) || code != 0xE0) return 1;
    if (ReadU16BE(&dst) || ReadU16BE(&src) || ReadU8(&cls)) return 1;
    // The negotiation request is optional: a client may end its packet after the class byte. Bytes
    // left over after it are refused.
    if (m_reader->Remaining() && ReadNegotiationRequest()) return 1;
    return m_reader->Remaining() ? 1 : 0;
}

int RdpReceiver::ReadNegotiationRequest() {
    uint8_t type, flags, protocols;
    uint16_t length;
    if (ReadU8(&type)) return 1;
    // A cookie or routing token: the rest of the packet goes with it.
    if (type != 1) return m_reader->SkipRest();
    // Only the lowest byte of the 32-bit little-endian protocol mask is kept; the other three are
    // skipped.
    if (ReadU8(&flags) || ReadU16LE(&length) || length != 8 || ReadU8(&protocols) || Skip(3)) return 1;
    m_session->requestedProtocols = protocols;
    return 0;
}

// The values are read only to step over them: a sequence tag, a length and eight integers. The
// sequence's length is not compared with what they take up.
int RdpReceiver::ReadDomainParameters() {
    uint8_t tag, length;
    if (ReadU8(&tag) || tag != 0x30 || ReadU8(&length)) return 1;
    for (int i = 0; i < 8; ++i) {
        uint32_t value;
        if (ReadU8(&tag) || tag != 0x02 || ReadBerInteger(&value)) return 1;
    }
    return 0;
}

// Returns -1 when no packet could be fetched, and 1 when the packet is malformed.
int RdpReceiver::ReceiveConnectInitial() {
    if (m_reader->NextPdu()) return -1;
    // Puts the packet back, because ReadTpktHeader fetches one itself and has to start at this
    // one.
    m_reader->Rewind();
    if (ReadTpktHeader()) return 1;
    uint8_t li, code, b;
    uint16_t tag;
    uint32_t length;
    if (ReadX224Header(&li, &code) || code != 0xF0 || Skip(1)) return 1;
    // 0x7F65 is the two-byte BER tag of the MCS Connect-Initial.
    if (ReadU16BE(&tag) || tag != 0x7F65 || ReadBerLength(&length)) return 1;
    // callingDomainSelector 04 01 01, calledDomainSelector 04 01 x, upwardFlag 01 01 FF.
    if (ReadU8(&b) || b != 0x04 || ReadU8(&b) || b != 1 || ReadU8(&b) || b != 1) return 1;
    if (ReadU8(&b) || b != 0x04 || ReadU8(&b) || b != 1 || ReadU8(&b)) return 1;
    if (ReadU8(&b) || b != 0x01 || ReadU8(&b) || b != 1 || ReadU8(&b) || b != 0xFF) return 1;
    // The target, minimum and maximum parameters follow each other in the same form.
    for (int i = 0; i < 3; ++i)
        if (ReadDomainParameters()) return 1;
    if (ReadU8(&b) || b != 0x04 || ReadBerLength(&length)) return 1;
    // The user data holds the conference request header and the client data blocks, and the
    // packet must end with them.
    if (length < 23 || length != m_reader->Remaining() || Skip(23)) return 1;
    if (ReadClientData(length - 23)) return 1;
    return m_reader->Remaining() ? 1 : 0;
}

// Walks the blocks, each with a type and a length that includes those four bytes. Refusing lengths
// below 4 keeps body from wrapping and makes every round use up some of left; the check against
// left keeps a block inside the user data.
int RdpReceiver::ReadClientData(uint32_t left) {
    while (left > 0) {
        uint16_t type, length;
        if (left < 4 || ReadU16LE(&type) || ReadU16LE(&length)) return 1;
        if (length < 4 || length > left) return 1;
        left -= length;
        uint32_t body = length - 4u;
        switch (type) {
        case 0xC001:
            if (ReadClientCore(body)) return 1;
            break;
        case 0xC002: {
            uint32_t methods, extMethods;
            if (length != 12 || ReadU32LE(&methods) || ReadU32LE(&extMethods)) return 1;
            // The server answers with its own method only (0x1, 40-bit keys, at the low level):
            // a client that did not offer it would be answered with a method it cannot take.
            // A French client offers its methods in the second word.
            const uint32_t own = m_session->security().method;
            if (m_session->security().level != 0 && !((methods | extMethods) & own)) {
                RdpLog(
                    0x2, -1,
                    "RDP: the client offers encryption methods 0x%X (0x%X), not the server's 0x%X (40-bit); "
                    "the connection ends",
                    methods, extMethods, own);
                return 1;
            }
            break;
        }
        case 0xC003:
            if (ReadClientNetwork(body)) return 1;
            break;
        // Block types not handled here are skipped, so a client may send more of them.
        default:
            if (Skip(body)) return 1;
            break;
        }
    }
    return 0;
}

int RdpReceiver::ReadClientCore(uint32_t left) {
    RdpSession& s = *m_session;
    // Everything up to imeFileName is mandatory; the fields after it are optional.
    if (left < 128) return 1;
    uint16_t w, h;
    // These reads take exactly the 128 bytes checked above: 4 + 2 + 2 + 4 + 4 + 4 + 32 + 4 + 4 +
    // 68. A change to one of them must keep the sum equal to what is taken off left.
    if (ReadU32LE(&s.clientVersion) || ReadU16LE(&w) || ReadU16LE(&h) || Skip(4) ||
        ReadU32LE(&s.keyboardLayout) || Skip(4) || Read(s.clientName, 32) || ReadU32LE(&s.keyboardType) ||
        ReadU32LE(&s.keyboardSubType) || Skip(4 + 64))
        return 1;
    s.desktopWidth = w;
    s.desktopHeight = h;
    left -= 128;
    s.supportedColorDepths = 0;
    // Without highColorDepth, the depth comes from postBeta2ColorDepth.
    uint16_t post = 0;
    s.colorDepth = 8;
    if (left >= 2) {
        if (ReadU16LE(&post)) return 1;
        left -= 2;
        // Only these three codes raise the depth; any other value means 8 bits.
        s.colorDepth = post == 0xCA02 ? 15 : post == 0xCA03 ? 16 : post == 0xCA04 ? 24 : 8;
    }
    if (left >= 2) {
        if (Skip(2)) return 1;
        left -= 2;
    }
    if (left >= 4) {
        if (Skip(4)) return 1;
        left -= 4;
    }
    // The optional fields have a fixed order, so this one is reached only when the earlier ones
    // were present. Its value replaces the depth found above.
    if (left >= 2) {
        uint16_t high;
        if (ReadU16LE(&high)) return 1;
        left -= 2;
        if (high != 8 && high != 15 && high != 16 && high != 24 && high != 32) return 1;
        s.colorDepth = high;
        if (left >= 2) {
            if (ReadU16LE(&s.supportedColorDepths)) return 1;
            left -= 2;
        }
        // A client asking for 15 bits gets 16 if it also supports that, and one asking for 32 gets
        // 24 under the same condition. Otherwise the requested depth stays.
        if (s.colorDepth == 15 && (s.supportedColorDepths & 0x0002)) s.colorDepth = 16;
        if (s.colorDepth == 32 && (s.supportedColorDepths & 0x0001)) s.colorDepth = 24;
    }
    return Skip(left);
}

int RdpReceiver::ReadClientNetwork(uint32_t left) {
    RdpSession& s = *m_session;
    uint32_t count;
    if (left < 4 || ReadU32LE(&count)) return 1;
    left -= 4;
    // Each entry is 8 bytes of name and 4 of options. The limit on count protects the channels
    // array that the loop fills, and the second test makes sure the block really holds that many
    // entries.
    if (count > RdpSession::kMaxChannels || uint64_t(count) * 12 > left) return 1;
    for (uint32_t i = 0; i < count; ++i) {
        RdpSession::Channel& c = s.channels[i];
        std::memset(c.name, 0, sizeof c.name);
        if (Read(c.name, 8) || ReadU32LE(&c.options)) return 1;
    }
    left -= count * 12;
    // The count is stored only after every entry has been read, and before the lookups by name.
    s.channelCount = count;
    s.clipboardChannel = s.ChannelIdByName("cliprdr");
    s.soundChannel = s.ChannelIdByName("rdpsnd");
    s.audioInputChannel = s.ChannelIdByName("audio_input");
    s.deviceChannel = s.ChannelIdByName("rdpdr");
    return Skip(left);
}

int RdpReceiver::ReceiveErectDomain() {
    uint8_t type;
    if (ReadDataHead(&type) || type != kMcsErectDomain) return 1;
    return m_reader->SkipRest();
}

int RdpReceiver::ReceiveAttachUser() {
    uint8_t type;
    if (ReadDataHead(&type) || type != kMcsAttachUser) return 1;
    return m_reader->Remaining() ? 1 : 0;
}

// Returns 0 for a join request and 1 for an error. 25 means that the client has stopped joining
// and sent data: the packet is put back for the next receive method to read.
int RdpReceiver::ReceiveChannelJoin(uint16_t* initiator, uint16_t* channelId) {
    uint8_t type;
    if (ReadDataHead(&type)) return 1;
    if (type == kMcsSendData) {
        m_reader->Rewind();
        return 25;
    }
    if (type != kMcsChannelJoin) return 1;
    if (ReadU16BE(initiator) || ReadU16BE(channelId) || m_reader->Remaining()) return 1;
    return 0;
}

// Takes the client's random, encrypted with the server's public key, and derives the session keys
// from it. It must come before the first encrypted PDU, which ReceiveSendData could not decrypt
// otherwise.
int RdpReceiver::ReceiveSecurityExchange() {
    uint8_t type, priority;
    uint16_t initiator, channel, perLength, flags, flagsHi;
    uint32_t length;
    if (ReadDataHead(&type) || type != kMcsSendData) return 1;
    if (ReadU16BE(&initiator) || ReadU16BE(&channel) || ReadU8(&priority) || ReadPerLength(&perLength))
        return 1;
    if (ReadU16LE(&flags) || !(flags & kSecExchange) || ReadU16LE(&flagsHi) || ReadU32LE(&length)) return 1;
    // The first 64 bytes are the encrypted random; a shorter one cannot be decrypted.
    if (length < 64 || length > kClientRandomBuffer || length != m_reader->Remaining()) return 1;
    uint8_t random[kClientRandomBuffer];
    if (Read(random, length)) return 1;
    RdpSecurity& sec = m_session->security();
    int r = sec.DecryptClientRandom(random, length, m_session->modulus, m_session->privateExponent);
    // Wiped before the result is looked at, so that it also happens when decryption fails.
    OPENSSL_cleanse(random, length);
    if (r || sec.DeriveKeys()) return 1;
    return 0;
}

// Opens a data packet and leaves the reader at its plain payload. Returns 0 on success, -1 when
// the client disconnects, and 1 or the code of ReadDataHead on failure. At security level 0 the
// flags are still read, but nothing is decrypted or checked.
int RdpReceiver::ReceiveSendData(RdpSecurity& security, uint16_t* channelId, uint32_t* securityFlags) {
    uint8_t type, priority;
    uint16_t initiator, perLength;
    int r = ReadDataHead(&type);
    if (r) return r;
    if (type == kMcsDisconnectUltimatum) {
        m_reader->SkipRest();
        return -1;
    }
    if (type != kMcsSendData) return 1;
    if (ReadU16BE(&initiator) || ReadU16BE(channelId) || ReadU8(&priority) || ReadPerLength(&perLength))
        return 1;
    // The PER length counts all that follows it, including the security header, so it is compared
    // before the flags are read.
    if (perLength != m_reader->Remaining() || ReadU32LE(securityFlags)) return 1;
    if (security.level == 0) return 0;
    if (!(*securityFlags & kSecEncrypt)) {
        // Once keys are set up every client PDU is encrypted and signed: a plain one would let
        // anyone on the path inject input into the session.
        RdpLog(0x2, -1, "RDP: unencrypted PDU refused (flags 0x%X)", *securityFlags & 0xFFFF);
        return 1;
    }
    uint8_t mac[8], expected[8];
    if (Read(mac, 8)) return 1;
    // Size and position are taken after the signature and before decryption, because the signature
    // is computed over the decrypted payload without its own 8 bytes.
    uint32_t n = m_reader->Remaining();
    uint8_t* data = m_reader->Position();
    // The salted MAC counts the client's encrypted packets before this one.
    uint32_t count = security.decryptTotal;
    m_reader->DecryptRemaining(security);
    if (*securityFlags & kSecSecureChecksum)
        security.SaltedMacSignature(expected, data, n, count);
    else
        security.MacSignature(expected, data, n);
    // Compares in constant time, so the duration does not tell how many bytes matched.
    if (CRYPTO_memcmp(mac, expected, 8) != 0) {
        RdpLog(0x2, -1, "RDP: PDU signature mismatch");
        return 1;
    }
    return 0;
}

namespace {

// One Client Info string: cb bytes and a terminator of one unit, converted to UTF-8.
int read_info_string(RdpReceiver& r, uint16_t cb, bool unicode, std::string& out) {
    // cb does not count the terminator, which must fit too: the largest cb is 1022 for UTF-16 and
    // 1023 for Latin-1.
    uint32_t unit = unicode ? 2 : 1;
    uint32_t total = uint32_t(cb) + unit;
    if (total > kStringBuffer) return 1;
    uint8_t raw[kStringBuffer];
    uint8_t text[kStringBuffer];
    if (r.Read(raw, total)) return 1;
    uint32_t n = unicode ? ConvertUtf16ToUtf8(raw, cb, text, kStringBuffer - 1)
                         : ConvertLatin1ToUtf8(raw, cb, text, kStringBuffer - 1);
    // Texts end at their first NUL, as the client meant them.
    uint32_t len = 0;
    while (len < n && text[len])
        ++len;
    // The old text is wiped first, because assigning may move the string to other memory or leave
    // the old tail in place. The same function reads the password.
    OPENSSL_cleanse(&out[0], out.size());
    out.assign(reinterpret_cast<char*>(text), len);
    OPENSSL_cleanse(raw, sizeof raw);
    OPENSSL_cleanse(text, sizeof text);
    return 0;
}

} // namespace

// All five lengths come first, then the strings in the same order. The last two are read only for
// their form and dropped, and whatever follows them is skipped.
int RdpReceiver::ReceiveClientInfo() {
    uint32_t codePage, flags;
    uint16_t cb[5];
    if (ReadU32LE(&codePage) || ReadU32LE(&flags)) return 1;
    for (uint16_t& c : cb)
        if (ReadU16LE(&c)) return 1;
    bool unicode = flags & 0x0010;
    std::string shell, dir;
    if (read_info_string(*this, cb[0], unicode, m_session->domain) ||
        read_info_string(*this, cb[1], unicode, m_session->userName) ||
        read_info_string(*this, cb[2], unicode, m_session->password) ||
        read_info_string(*this, cb[3], unicode, shell) || read_info_string(*this, cb[4], unicode, dir))
        return 1;
    return m_reader->SkipRest();
}

// Only the low four bits are the PDU type; the bits above carry the version, so 0x0017 gives 7, a
// data PDU.
int RdpReceiver::ReadShareControlHeader(uint16_t* pduType) {
    uint16_t total, type, source;
    if (ReadU16LE(&total) || ReadU16LE(&type) || ReadU16LE(&source)) return 1;
    *pduType = type & 0x0F;
    return 0;
}

// Takes two values from the client's capabilities, answers with a Synchronize PDU (type 31) and
// then lets the session act on what it learned.
int RdpReceiver::ReceiveConfirmActive() {
    RdpSession& s = *m_session;
    uint32_t shareId;
    uint16_t originator, sourceLength, combinedLength, count;
    if (ReadU32LE(&shareId) || ReadU16LE(&originator) || ReadU16LE(&sourceLength) ||
        ReadU16LE(&combinedLength) || Skip(sourceLength) || ReadU16LE(&count) || Skip(2))
        return 1;
    for (uint32_t i = 0; i < count; ++i) {
        uint16_t type, length;
        if (ReadU16LE(&type) || ReadU16LE(&length)) return 1;
        // The length includes the four header bytes, so smaller values are refused before the
        // subtraction could wrap.
        if (length < 4 || length - 4u > m_reader->Remaining()) return 1;
        uint32_t body = length - 4u;
        // In the general set the extra flags are at offset 10 of the body, and in the bitmap set
        // below the resize flag is at offset 14. A set too short for its field is skipped and the
        // session keeps its earlier value.
        if (type == 1 && body >= 12) {
            if (Skip(10) || ReadU16LE(&s.generalExtraFlags) || Skip(body - 12)) return 1;
        } else if (type == 2 && body >= 16) {
            uint16_t resize;
            if (Skip(14) || ReadU16LE(&resize) || Skip(body - 16)) return 1;
            s.desktopResizeFlag = resize;
        } else if (Skip(body)) {
            return 1;
        }
    }
    m_reader->SkipRest();
    RdpStream sync(64, 64);
    if (sync.PutU16LE(1) || sync.PutU16LE(s.userChannelId) || s.sender().SendShareData(sync, 31)) return 1;
    s.ConfirmCapabilities();
    return 0;
}

// Handles one share data PDU by its second type. Types without a case are skipped and count as
// success, so an unknown PDU does not end the session.
int RdpReceiver::ReceiveShareData() {
    RdpSession& s = *m_session;
    uint32_t shareId;
    uint8_t pad, stream, pduType2, compressedType;
    uint16_t uncompressed, compressedLength;
    if (ReadU32LE(&shareId) || ReadU8(&pad) || ReadU8(&stream) || ReadU16LE(&uncompressed) ||
        ReadU8(&pduType2) || ReadU8(&compressedType))
        return 1;
    // Compressed payloads are not unpacked; the PDU is dropped without an error.
    if (compressedType & 0x20) return m_reader->SkipRest();
    if (ReadU16LE(&compressedLength)) return 1;
    int result = 0;
    switch (pduType2) {
    case 20: {
        uint16_t action, grantId;
        uint32_t controlId;
        if (ReadU16LE(&action) || ReadU16LE(&grantId) || ReadU32LE(&controlId)) return 1;
        // Cooperate (4) is answered with cooperate and zero ids. A request for control (1) is
        // answered with granted (2), the client's user channel and the server's id 1002.
        if (action == 4 || action == 1) {
            RdpStream answer(64, 64);
            bool cooperate = action == 4;
            result = answer.PutU16LE(cooperate ? 4 : 2) || answer.PutU16LE(cooperate ? 0 : s.userChannelId) ||
                     answer.PutU32LE(cooperate ? 0 : 1002) || s.sender().SendShareData(answer, 20);
        }
        break;
    }
    case 39: {
        uint16_t fonts, total, listFlags;
        if (ReadU16LE(&fonts) || ReadU16LE(&total) || ReadU16LE(&listFlags)) return 1;
        // The font map goes out only for the last font list of a series. It closes the connection
        // sequence, so the session is told only once it has been sent.
        if (listFlags & 0x0002) {
            RdpStream map(64, 64);
            result = map.PutU16LE(0) || map.PutU16LE(0) || map.PutU16LE(3) || map.PutU16LE(4) ||
                     s.sender().SendShareData(map, 40);
            if (!result) s.EndConnectionSequence();
        }
        break;
    }
    case 28:
        result = ReceiveInput();
        break;
    case 33:
        result = ReceiveRefreshRect();
        break;
    case 35:
        result = ReceiveSuppressOutput();
        break;
    case 36: {
        // Shutdown Request: denied; the client then asks its user.
        RdpStream denied(64, 64);
        result = s.sender().SendShareData(denied, 37);
        break;
    }
    default:
        break;
    }
    // Reached from every case that did not return early, also when the answer failed: unread bytes
    // of this PDU must not be taken for the next one.
    m_reader->SkipRest();
    return result;
}
