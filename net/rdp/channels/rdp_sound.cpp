/*
 * Runs the server side of the sound channel: it agrees on a format with the client and then
 * streams PCM data as pairs of WaveInfo and Wave PDUs. Start offers the format, the client's own
 * list triggers a training message, and the answer to that moves the state from 1 to 2. Until then
 * SendSound drops data and reports success. Native records pass from PlayNativeSound through
 * SendSoundData, which splits them into blocks, to SendWave. The lock covers the fields but not a
 * whole block on the wire, so calls that send sound must not overlap.
 */
#include <cstring>

#include "net/rdp/channels/rdp_channels.h"
#include "net/rdp/rdp_text.h"
#include "plugins/sound/snd_util.h"

// Resets the block numbers and the failure count as well, which Stop leaves as they are.
void RdpSound::Init(RdpSession* session, RdpChannelSink* sink) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_session = session;
    m_sink = sink;
    m_state = m_flags = m_volume = m_pitch = m_failures = 0;
    m_version = m_udpPort = m_formatNo = 0;
    m_confirmedBlock = m_blockNo = 0;
    m_formats.clear();
    m_unknownLogged = false;
}

uint32_t RdpSound::State() const {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_state;
}
uint32_t RdpSound::SendFailures() const {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_failures;
}
size_t RdpSound::FormatCount() const {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_formats.size();
}
uint8_t RdpSound::LastConfirmedBlock() const {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_confirmedBlock;
}

int RdpSound::Start() {
    if (!Joined()) return 1;
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        if (m_state != 0) return 0;
        // Set before the formats go out, so a second Start sends nothing and the training answer
        // finds state 1, the only one it can advance.
        m_state = 1;
    }
    SendFormats();
    return 0;
}

void RdpSound::Stop() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    // The sink hears false only if it was told true before, since state 2 is entered right after
    // that call.
    if (m_state == 2 && m_sink) m_sink->OnSoundState(false);
    m_formats.clear();
    m_state = 0;
}

// Writes the 4-byte header that starts each PDU except the Wave. bodySize leaves out these 4
// bytes.
int RdpSound::Put(RdpStream& s, uint8_t type, uint16_t bodySize) {
    return s.PutU8(type) || s.PutU8(0) || s.PutU16LE(bodySize);
}

int RdpSound::SendFormats() {
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        m_formatNo = 0;
    }
    RdpStream s(72, 64);
    // The body size of 38 is 20 bytes of fixed fields plus 18 for the one format below. Offering
    // another format means raising both this size and the count of 1.
    if (Put(s, 7, 38) || s.PutU32LE(0) || s.PutU32LE(0) || s.PutU32LE(0) || s.PutU16LE(0) || s.PutU16LE(1) ||
        s.PutU8(0) || s.PutU16LE(5) || s.PutU8(0))
        return 1;
    // WAVE_FORMAT_PCM, 2 channels, 44100 Hz, 176400 bytes/s, block align 4, 16 bits, no extra.
    if (s.PutU16LE(1) || s.PutU16LE(2) || s.PutU32LE(44100) || s.PutU32LE(176400) || s.PutU16LE(4) ||
        s.PutU16LE(16) || s.PutU16LE(0))
        return 1;
    return m_session->sender().SendChannelPdu(s, uint16_t(m_session->soundChannel), true, true, 0);
}

int RdpSound::SendTraining(uint16_t timeStamp, const uint8_t* data, uint16_t size) {
    if (!data) size = 0;
    // Keeps size + 8 within 16 bits. For 1024 bytes of data the body size is 1028, with the two
    // 16-bit fields, and the pack size is 1032, the whole PDU. Without data the pack size is sent
    // as 0.
    if (size > 0xFFFF - 8) return 1;
    RdpStream s(size + 8u, 64);
    if (Put(s, 6, uint16_t(size + 4)) || s.PutU16LE(timeStamp) || s.PutU16LE(size ? uint16_t(size + 8) : 0) ||
        s.PutBytes(data, size))
        return 1;
    return m_session->sender().SendChannelPdu(s, uint16_t(m_session->soundChannel), true, true, 0);
}

int RdpSound::SendSound(uint16_t timeStamp, const uint8_t* data, uint32_t size) {
    if (State() != 2) return 0;
    return SendWave(timeStamp, data, size);
}

int RdpSound::SendWave(uint16_t t, const uint8_t* data, uint32_t n) {
    // The WaveInfo has to carry 4 bytes of sound, so a shorter block is dropped and counts as
    // success. This comes before the null test, so an empty call with a null pointer is no error
    // either.
    if (n < 4) return 0;
    if (!data || n > kMaxBlock) return 1;
    uint16_t formatNo;
    uint8_t block;
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        formatNo = m_formatNo;
        // The number is 8 bits wide and wraps from 255 to 0.
        block = ++m_blockNo;
    }
    uint16_t channel = uint16_t(m_session->soundChannel);
    RdpSender& sender = m_session->sender();
    RdpStream info(1600, 64);
    // The size covers the Wave PDU too: 12 bytes of body here plus the n - 4 still to come make n
    // + 8. It must fit in 16 bits, so kMaxBlock cannot exceed 65527.
    if (Put(info, 2, uint16_t(n + 8)) || info.PutU16LE(t) || info.PutU16LE(formatNo) || info.PutU8(block) ||
        info.PutFill(0, 3) || info.PutBytes(data, 4) || sender.SendChannelPdu(info, channel, true, true, 0))
        return 1;
    // The Wave PDU always follows its WaveInfo, even for a block of only 4 bytes: a client takes
    // the next message on the channel as the wave body, so leaving it out would make it read
    // every later sound PDU as data. Its first 4 bytes stand in for the 4 the WaveInfo carried.
    if (n <= kWaveChunk) {
        RdpStream s(n, 64);
        if (s.PutFill(0, 4) || s.PutBytes(data + 4, n - 4)) return 1;
        return sender.SendChannelPdu(s, channel, true, true, 0);
    }
    // The fragments add up to n: 4 filler bytes plus the n - 4 bytes after the ones already sent.
    // For n = kWaveChunk + 1 the loop runs once with k = kWaveChunk - 3, and that PDU is both
    // first and last. The filler is why the stream has 4 bytes more than kWaveChunk.
    for (uint32_t done = 4; done < n;) {
        bool first = done == 4;
        uint32_t k = n - done < kWaveChunk ? n - done : kWaveChunk;
        bool last = done + k == n;
        RdpStream s(kWaveChunk + 4, 64);
        if ((first && s.PutFill(0, 4)) || s.PutBytes(data + done, k)) return 1;
        if (sender.SendChannelPdu(s, channel, first, last, n)) return 1;
        done += k;
    }
    return 0;
}

int RdpSound::SendSoundData(uint16_t timeStamp, const uint8_t* data, uint32_t size) {
    int result = 0;
    for (uint32_t done = 0; done < size && result == 0;) {
        uint32_t n = size - done < kMaxBlock ? size - done : kMaxBlock;
        // A null pointer is passed on as null instead of being offset, so SendWave can still
        // recognise it. All blocks of one call share the same time stamp.
        result = SendSound(timeStamp, data ? data + done : nullptr, n);
        done += n;
    }
    if (size == 0) result = SendSound(timeStamp, data, 0);
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    // Counts failed calls in a row. A single success sets it back to 0, and so does sound dropped
    // before state 2.
    m_failures = result ? m_failures + 1 : 0;
    return result;
}

int RdpSound::PlayNativeSound(const uint8_t* record, uint32_t size) {
    // The record header is 20 bytes: a double time stamp at 0, the form at 10 and the byte count
    // at 16, with the samples after it. This test also keeps size - 20 below from wrapping; a
    // record of 120 bytes may claim at most 100.
    if (!record || size < 20) {
        RdpLog(0x4, 0, "Invalid sound data, NULL");
        return 1;
    }
    double stamp;
    uint64_t bits = 0;
    // Builds the value from the highest byte down, so the little-endian record is read the same on
    // any host. The memcpy then reinterprets the bits as a double without breaking aliasing rules.
    for (int i = 7; i >= 0; --i)
        bits = bits << 8 | record[i];
    std::memcpy(&stamp, &bits, 8);
    uint16_t form = uint16_t(record[10] | record[11] << 8);
    uint32_t count = uint32_t(record[16]) | uint32_t(record[17]) << 8 | uint32_t(record[18]) << 16 |
                     uint32_t(record[19]) << 24;
    // The byte count comes with the record: it must lie within it.
    if (form != 0 || count == 0 || count > size - 20) {
        RdpLog(0x4, 0, "Invalid sound: form=%d, timestamp=%.4f size=%u", form, stamp, count);
        return 1;
    }
    return SendSoundData(SndWaveTimeStampToWin(stamp), record + 20, count);
}

int RdpSound::Receive() {
    RdpReader& in = m_session->reader();
    uint8_t type, pad;
    uint16_t bodySize;
    if (in.ReadU8(&type) || in.ReadU8(&pad) || in.ReadU16LE(&bodySize)) return 1;
    if (type == 5) {
        uint16_t stamp;
        uint8_t block, p;
        if (in.ReadU16LE(&stamp) || in.ReadU8(&block) || in.ReadU8(&p)) return 1;
        {
            std::lock_guard<std::recursive_mutex> lock(m_lock);
            m_confirmedBlock = block;
        }
        // Called after the lock is released, with the client's time stamp rather than the block
        // number.
        if (m_sink) m_sink->OnWaveConfirmed(stamp);
    } else if (type == 6) {
        uint16_t stamp, packSize;
        if (in.ReadU16LE(&stamp) || in.ReadU16LE(&packSize)) return 1;
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        // Only the first answer after Start counts. The sink is called with the lock held and
        // before state 2, so sound sent from inside that callback would still be dropped.
        if (m_state == 1) {
            if (m_sink) m_sink->OnSoundState(true);
            m_state = 2;
        }
    } else if (type == 7) {
        uint32_t flags, volume, pitch;
        uint16_t port, count, version;
        uint8_t lastBlock, p;
        // The port is the one big-endian field in this message.
        if (in.ReadU32LE(&flags) || in.ReadU32LE(&volume) || in.ReadU32LE(&pitch) || in.ReadU16BE(&port) ||
            in.ReadU16LE(&count) || in.ReadU8(&lastBlock) || in.ReadU16LE(&version) || in.ReadU8(&p))
            return 1;
        size_t formats;
        {
            std::lock_guard<std::recursive_mutex> lock(m_lock);
            m_flags = flags, m_volume = volume, m_pitch = pitch, m_udpPort = port, m_version = version;
            m_formats.clear();
            // Each AUDIO_FORMAT is read before it is kept: the count alone allocates nothing.
            for (uint16_t i = 0; i < count; ++i) {
                uint8_t head[18];
                if (in.Read(head, 18)) return 1;
                uint16_t extra = uint16_t(head[16] | head[17] << 8);
                // Checked before the resize, so the format grows only by bytes that are really
                // there. If a later entry is cut short, those already read stay in m_formats.
                if (extra > in.Remaining()) return 1;
                RdpBytes format(head, head + 18);
                format.resize(18 + size_t(extra));
                if (in.Read(format.data() + 18, extra)) return 1;
                m_formats.push_back(std::move(format));
            }
            formats = m_formats.size();
        }
        // Bit 0 of the flags and at least one format are needed to go on; otherwise the channel
        // stops. The training carries no data, since only its answer matters. The count was copied
        // so that this runs without the lock.
        if ((flags & 1) && formats > 0)
            SendTraining(SndGetWinWaveTimeStamp(), nullptr, 0);
        else
            Stop();
    } else if (type == 12) {
        // The values are not used; reading them makes a truncated message fail.
        uint16_t mode, reserved;
        if (in.ReadU16LE(&mode) || in.ReadU16LE(&reserved)) return 1;
    } else {
        // One line for a session, not one a message.
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        if (!m_unknownLogged)
            RdpLog(0x4, 0, "Client Sound: Unknown message of type %u [%#x] %s", type, type,
                   RdpSoundMessageName(type));
        m_unknownLogged = true;
    }
    return in.SkipRest();
}
