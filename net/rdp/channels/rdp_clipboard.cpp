/*
 * Exchanges clipboard contents with the client, translating between native records and the
 * client's formats. Start sends the greeting and moves the state to 2, which offering and
 * requesting data both need. Outgoing, SetLocalFormats stores records and announces them through
 * SendFormatList, and SendDataResponse later serves the one the client asks for. Incoming,
 * ReceiveFormats notes what the client offers, RequestData asks for one kind at a time, and
 * ReceiveData converts the answer and passes it to the sink.
 */
#include <strings.h>

#include <cstring>

#include "framework/qel_session_msgs.h"
#include "net/rdp/channels/rdp_channels.h"
#include "net/rdp/rdp_text.h"

namespace {

// A record the server can offer: header complete, uncompressed, data size non-zero and within
// the record.
bool usable(const RdpBytes& r) {
    if (r.size() < kRdpClipHeader || qel_wire::GetU16(r.data() + 2) != 0) return false;
    uint32_t size = qel_wire::GetU32(r.data() + 4);
    return size != 0 && size <= r.size() - kRdpClipHeader;
}

// Maps a native kind to the id used towards the client: 13 is Windows' Unicode text and 8 its DIB.
// Rich text has no standard id, so 0xC141 is announced together with a name. 0 means the record
// cannot be offered.
uint32_t client_format_of(uint16_t nativeId) {
    switch (nativeId) {
    case 1:
        return 1;
    case 2:
        return 13;
    case 3:
        return 0xC141;
    case 4:
        return 8;
    default:
        return 0;
    }
}

// Line ends to CR LF: a CR LF pair stays, a lone CR or LF becomes one. A trailing zero unit (a
// terminator an earlier conversion added) is dropped first, so converting twice changes nothing.
template <typename Unit> std::vector<Unit> crlf(const Unit* text, size_t n) {
    while (n > 0 && text[n - 1] == 0)
        --n;
    std::vector<Unit> out;
    out.reserve(n + n / 8 + 2);
    for (size_t i = 0; i < n; ++i) {
        Unit c = text[i];
        if (c == '\r' || c == '\n') {
            out.push_back('\r');
            out.push_back('\n');
            if (c == '\r' && i + 1 < n && text[i + 1] == '\n') ++i;
        } else {
            out.push_back(c);
        }
    }
    // Text that was empty or all zeros still yields this one unit, so the converted size is never
    // 0 and the record stays usable.
    out.push_back(0);
    return out;
}

// Rewrites a text record with CR LF line ends and a terminating zero unit.
void convert_text(RdpBytes& r, bool wide) {
    uint32_t size = qel_wire::GetU32(r.data() + 4);
    const uint8_t* data = r.data() + kRdpClipHeader;
    RdpBytes text;
    if (wide) {
        std::vector<uint16_t> units(size / 2);
        for (size_t i = 0; i < units.size(); ++i)
            units[i] = qel_wire::GetU16(data + 2 * i);
        std::vector<uint16_t> out = crlf(units.data(), units.size());
        text.resize(out.size() * 2);
        for (size_t i = 0; i < out.size(); ++i)
            text[2 * i] = uint8_t(out[i]), text[2 * i + 1] = uint8_t(out[i] >> 8);
    } else {
        std::vector<uint8_t> out = crlf(data, size);
        text.assign(out.begin(), out.end());
    }
    // The data pointer leads into r and a resize may move the buffer, so the converted text must
    // be complete before this. Bytes beyond the declared size are dropped here too.
    r.resize(kRdpClipHeader + text.size());
    std::memcpy(r.data() + kRdpClipHeader, text.data(), text.size());
    qel_wire::PutU32(r.data() + 4, uint32_t(text.size()));
    qel_wire::PutU32(r.data() + 8, uint32_t(text.size()));
}

// A DIB (BITMAPINFOHEADER or later, then the colour table and pixels) as a whole BMP file; empty
// when the DIB is short, compressed or its pixel data would start beyond its end.
RdpBytes dib_to_bmp(const uint8_t* dib, uint32_t n) {
    if (n < 40) return {};
    uint32_t headerSize = qel_wire::GetU32(dib);
    uint16_t bitCount = qel_wire::GetU16(dib + 14);
    uint32_t compression = qel_wire::GetU32(dib + 16);
    uint32_t colorsUsed = qel_wire::GetU32(dib + 32);
    if (headerSize < 40 || (compression != 0 && compression != 3)) return {};
    // Palette images carry 4 bytes per colour, and a count of 0 means the full palette: 8 bits
    // gives 256 colours and 1024 bytes. A plain 40-byte header with compression 3 is followed by
    // three 4-byte masks; longer headers hold the masks themselves.
    uint64_t table = 0;
    if (bitCount <= 8)
        table = 4 * uint64_t(colorsUsed ? colorsUsed : 1u << bitCount);
    else if (compression == 3 && headerSize == 40)
        table = 12;
    // The 14 is the BMP file header put in front: a 24-bit DIB with a 40-byte header and no colour
    // table starts its pixels at 54. The 64-bit sum keeps a huge header size or colour count from
    // wrapping past the check below.
    uint64_t offset = 14 + uint64_t(headerSize) + table;
    uint64_t fileSize = uint64_t(n) + 14;
    if (offset >= fileSize) return {};
    RdpBytes bmp(fileSize, 0);
    bmp[0] = 'B', bmp[1] = 'M';
    qel_wire::PutU32(bmp.data() + 2, uint32_t(fileSize));
    qel_wire::PutU32(bmp.data() + 10, uint32_t(offset));
    std::memcpy(bmp.data() + 14, dib, n);
    // Sets the fourth byte of each 32-bit pixel, so that a DIB with that byte left at zero does
    // not come out transparent.
    if (bitCount == 32)
        for (uint64_t i = offset + 3; i < fileSize; i += 4)
            bmp[i] = 0xFF;
    return bmp;
}

} // namespace

void RdpClipboard::Init(RdpSession* session, RdpChannelSink* sink) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_session = session;
    m_sink = sink;
    m_state = 0;
    m_records.clear();
    std::memset(m_clientFormats, 0, sizeof m_clientFormats);
    m_pendingKind = m_pendingFormat = m_pendingRequester = m_queuedKind = m_queuedRequester = 0;
}

int RdpClipboard::Start() {
    if (!Joined()) return 1;
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        if (m_state != 0) return 0;
        m_state = 2;
    }
    SendCapabilities();
    SendMonitorReady();
    return 0;
}

void RdpClipboard::Reset() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_state = 0;
}

std::vector<RdpBytes> RdpClipboard::Records() const {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_records;
}

int RdpClipboard::SetLocalFormats(const std::vector<RdpBytes>& records) {
    if (!Joined() || records.empty()) return 1;
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        if (m_state != 2) return 1;
        m_records = records;
    }
    return SendFormatList();
}

// Frames one whole message as a single chunk: type, flags, body size, body. The trailer's 4 zero
// bytes are not counted in the size field.
int RdpClipboard::Send(const uint8_t* body, uint32_t size, uint16_t type, uint16_t flags, bool trailer) {
    RdpStream s(size + 16, 64);
    if (s.PutU16LE(type) || s.PutU16LE(flags) || s.PutU32LE(size) || s.PutBytes(body, size) ||
        (trailer && s.PutU32LE(0)))
        return 1;
    return m_session->sender().SendChannelPdu(s, uint16_t(m_session->clipboardChannel), true, true, 0);
}

int RdpClipboard::SendCapabilities() {
    static const uint8_t caps[16] = {1, 0, 0, 0, 1, 0, 12, 0, 2, 0, 0, 0, 8, 0, 0, 0};
    return Send(caps, sizeof caps, 7, 0, false);
}

int RdpClipboard::SendMonitorReady() {
    return Send(nullptr, 0, 1, 0, true);
}

int RdpClipboard::SendFormatListResponse() {
    return Send(nullptr, 0, 3, 1, true);
}

int RdpClipboard::SendDataRequest(uint32_t formatId) {
    uint8_t body[4];
    qel_wire::PutU32(body, formatId);
    return Send(body, 4, 4, 0, true);
}

int RdpClipboard::SendFormatList() {
    static const char16_t rtf[] = u"Rich Text Format";
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (m_records.empty()) return 1;
    RdpBytes entries;
    // Text records are rewritten in place, so a later SendDataResponse sends the CR LF form.
    // Records that are unusable or have no client format are left out; if none remains, an empty
    // list is still sent.
    for (RdpBytes& r : m_records) {
        if (!usable(r)) continue;
        uint16_t id = qel_wire::GetU16(r.data());
        if (id == 1 || id == 2) convert_text(r, id == 2);
        uint32_t format = client_format_of(id);
        if (!format) continue;
        uint8_t entry[36] = {};
        qel_wire::PutU32(entry, format);
        // The 16 letters as UTF-16LE fill the 32-byte name field exactly, leaving no terminator.
        // Other formats keep an all-zero name because their id is enough.
        if (id == 3)
            for (int i = 0; i < 16; ++i)
                entry[4 + 2 * i] = uint8_t(rtf[i]);
        entries.insert(entries.end(), entry, entry + 36);
    }
    return Send(entries.data(), uint32_t(entries.size()), 2, 0, true);
}

int RdpClipboard::SendDataResponse(uint32_t formatId) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    const RdpBytes* found = nullptr;
    // The first matching record wins. The test for 0 keeps a request for format 0 from matching
    // records whose kind has no client format.
    for (const RdpBytes& r : m_records)
        if (usable(r) && client_format_of(qel_wire::GetU16(r.data())) == formatId && formatId != 0) {
            found = &r;
            break;
        }
    const uint8_t* data = found ? found->data() + kRdpClipHeader : nullptr;
    uint32_t size = found ? qel_wire::GetU32(found->data() + 4) : 0;
    RdpBytes narrow;
    if (found && formatId == 1) {
        // CF_TEXT is the client's ANSI code page: the UTF-8 record goes as Windows-1252, '?'
        // for what it cannot hold. Never longer than the UTF-8 it comes from.
        narrow.resize(size);
        narrow.resize(ConvertUtf8ToCp1252(data, size, narrow.data(), size));
        data = narrow.data(), size = uint32_t(narrow.size());
    }
    if (found && formatId == 8) {
        // The client takes a DIB: the BMP file header is left out.
        if (size <= 14) found = nullptr;
        data += 14, size -= 14;
    }
    if (!found) {
        // A request for format 1 that cannot be met gets an empty string marked as success; other
        // formats get the failure flag 2.
        static const uint8_t empty[2] = {};
        return formatId == 1 ? Send(empty, 2, 5, 1, true) : Send(nullptr, 0, 5, 2, true);
    }
    if (size <= kDataChunk) return Send(data, size, 5, 1, true);
    uint16_t channel = uint16_t(m_session->clipboardChannel);
    // The total adds the 8-byte header and 4-byte trailer, which travel only in the first and last
    // chunk. A size of 4000 gives a total of 4012 and data pieces of 1588, 1588 and 824; the first
    // PDU, with its header, is 1596 bytes.
    uint32_t total = size + 12;
    for (uint32_t done = 0; done < size;) {
        uint32_t n = size - done < kDataChunk ? size - done : kDataChunk;
        bool first = done == 0, last = done + n == size;
        RdpStream s(1600, 64);
        if ((first && (s.PutU16LE(5) || s.PutU16LE(1) || s.PutU32LE(size))) || s.PutBytes(data + done, n) ||
            (last && s.PutU32LE(0)))
            return 1;
        if (m_session->sender().SendChannelPdu(s, channel, first, last, total)) return 1;
        done += n;
    }
    return 0;
}

int RdpClipboard::RequestData(uint32_t requester, uint32_t kind) {
    if (requester == 0 || kind == 0 || kind >= 8 || !Joined()) return 1;
    uint32_t format;
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        if (m_state != 2 || !(format = m_clientFormats[kind])) return 1;
        // One request is outstanding at a time, as a response does not say which request it
        // answers. This one waits until ReceiveData sends it.
        if (m_pendingRequester) {
            m_queuedKind = kind;
            m_queuedRequester = requester;
            return 0;
        }
        m_pendingKind = kind;
        m_pendingFormat = format;
        m_pendingRequester = requester;
        m_queuedKind = m_queuedRequester = 0;
    }
    // The pending fields are set before the request goes out, so an answer handled at once on the
    // packet thread finds them.
    return SendDataRequest(format);
}

int RdpClipboard::Receive() {
    RdpReader& in = m_session->reader();
    uint16_t type, flags;
    uint32_t dataLength;
    if (in.ReadU16LE(&type) || in.ReadU16LE(&flags) || in.ReadU32LE(&dataLength)) return 1;
    // Data responses go ahead of the length check because ReceiveData must answer the waiting
    // requester even when the declared length is too large.
    if (type == 5) return ReceiveData(flags == 1, dataLength);
    if (dataLength > in.Remaining()) {
        RdpLog(0x2, -1, "RDP: clipboard %s (%u) declares %u bytes, its message holds %u",
               RdpClipboardMessageName(type), type, dataLength, in.Remaining());
        return 1;
    }
    if (type == 2) return ReceiveFormats(dataLength);
    if (type == 4) {
        uint32_t format;
        if (in.ReadU32LE(&format)) return 1;
        SendDataResponse(format);
    }
    return in.SkipRest();
}

int RdpClipboard::ReceiveFormats(uint32_t dataLength) {
    RdpReader& in = m_session->reader();
    std::vector<uint32_t> kinds;
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        std::memset(m_clientFormats, 0, sizeof m_clientFormats);
        // Short format names: u32 id and a 32-byte name each, within dataLength.
        for (uint32_t left = dataLength; left >= 4; left -= 36) {
            uint32_t id;
            uint8_t raw[32];
            // An entry is 36 bytes, so a dataLength of 72 gives two. The check on left also keeps
            // the loop's subtraction from wrapping below zero.
            if (in.ReadU32LE(&id) || id == 0 || left < 36 || in.Read(raw, 32)) break;
            uint8_t name[32] = {};
            uint32_t n = ConvertUtf16ToUtf8(raw, 32, name, 31);
            if (n == 0) RdpNarrowUtf16(raw, 32, reinterpret_cast<char*>(name), 32);
            name[31] = 0;
            // Standard formats are told by id. Rich text is known only by name, because each
            // client may use its own id, which is stored for the later request.
            uint32_t kind = 0;
            if (id == 13)
                kind = 2;
            else if (id == 8)
                kind = 4;
            else if (id == 1)
                kind = 1;
            else if (strcasecmp(reinterpret_cast<char*>(name), "Rich Text Format") == 0)
                kind = 3;
            if (kind) m_clientFormats[kind] = id;
        }
        // With both texts on offer, plain text is fetched as format 13 too, and ReceiveData
        // converts it from UTF-16 instead of from the single-byte form.
        if (m_clientFormats[1] && m_clientFormats[2]) m_clientFormats[1] = 13;
        for (uint32_t k = 1; k < 8; ++k)
            if (m_clientFormats[k]) kinds.push_back(k);
    }
    if (m_sink) m_sink->OnClipboardFormats(kinds);
    SendFormatListResponse();
    return in.SkipRest();
}

int RdpClipboard::ReceiveData(bool ok, uint32_t n) {
    RdpReader& in = m_session->reader();
    uint32_t kind, format, requester, queuedKind, queuedRequester;
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        // The request is taken and cleared in one step, so a second response cannot answer it
        // again. A response nobody asked for finds kind and requester 0, builds no record and
        // calls no hook.
        kind = m_pendingKind, format = m_pendingFormat, requester = m_pendingRequester;
        queuedKind = m_queuedKind, queuedRequester = m_queuedRequester;
        m_pendingKind = m_pendingFormat = m_pendingRequester = m_queuedKind = m_queuedRequester = 0;
    }
    // A response whose data runs past the message still answers the requester (with nothing),
    // so that no request is left waiting; the message itself is refused.
    bool whole = n <= in.Remaining();
    RdpBytes record;
    if (whole && ok && n > 0) {
        const uint8_t* data = in.Position();
        if (kind == 1) {
            // Room for the worst case: a UTF-16 unit takes at most 3 bytes (2 per input byte),
            // a Windows Latin-1 byte such as 0x80 (the euro sign) 3.
            const uint64_t room = uint64_t(n) * (format == 13 ? 2 : 3);
            RdpBytes text(size_t(room) + 1);
            uint32_t m = format == 13 ? ConvertUtf16ToUtf8(data, n, text.data(), uint32_t(room))
                                      : ConvertLatin1ToUtf8(data, n, text.data(), uint32_t(room));
            // Clipboard text ends at its terminating zero.
            uint32_t len = 0;
            while (len < m && text[len])
                ++len;
            if (len) record = RdpClipRecord(1, text.data(), len);
        } else if (kind == 2 || kind == 3) {
            record = RdpClipRecord(uint16_t(kind), data, n);
        } else if (kind == 4) {
            RdpBytes bmp = dib_to_bmp(data, n);
            if (!bmp.empty()) record = RdpClipRecord(4, bmp.data(), uint32_t(bmp.size()));
        }
    }
    if (whole) in.Skip(n);
    // Clients differ on the 4 trailing pad bytes: some send them, some end the message with the
    // data. Both are accepted.
    if (in.Remaining() >= 4) in.Skip(4);
    if (requester && m_sink) m_sink->OnClipboardData(requester, record.empty() ? nullptr : &record);
    // The pending fields were cleared above, so this call sends the waiting request instead of
    // parking it again.
    if (queuedRequester) RequestData(queuedRequester, queuedKind);
    if (!whole) return 1;
    return in.SkipRest();
}
