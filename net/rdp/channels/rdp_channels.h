#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "net/rdp/channels/rdp_channel_sink.h"
#include "net/rdp/rdp_session.h"

// The server's side of the static virtual channels "cliprdr", "rdpsnd", "audio_input" and
// "rdpdr". Every length and count a client sends is checked against the bytes of its message
// before use; channel messages are reassembled in the reader, which caps them.
//
// Operations return 0 on success and 1 on failure. The receiving handlers run on the packet
// thread; the other operations may run on any thread. Each channel's state is guarded by its own
// recursive lock, and PDUs are sent after that lock is released (print IRPs excepted: the print
// pump sends while holding the queue's lock, so only one pump runs at a time).

using RdpBytes = std::vector<uint8_t>;

// A native clipboard record: u16 format id (1 UTF-8 text, 2 UTF-16LE text, 3 rich text, 4 BMP
// file, 5 URL, 6 file URL), u16 compression (0), u32 data size, u32 stored size, then the data.
constexpr uint32_t kRdpClipHeader = 12;
RdpBytes RdpClipRecord(uint16_t formatId, const uint8_t* data, uint32_t size);

// The played-sound value (kind 38) of a 'vetr' event: the wave time stamp as a little-endian f64.
RdpBytes RdpSoundPlayedValue(uint16_t winTimeStamp);
// A print reply record (kind 94, 20 bytes): job id, sequence id, flags, zeros.
RdpBytes RdpPrintReplyRecord(uint32_t jobId, uint32_t sequenceId, uint16_t flags);

// Channel PDU header and reassembly: *complete is set when a whole message is the current packet.
int RdpReadChannelHeader(RdpReader& reader, uint32_t channelId, bool* complete);

class RdpClipboard {
public:
    static constexpr uint32_t kDataChunk = 1588;

    void Init(RdpSession* session, RdpChannelSink* sink);
    bool Joined() const { return m_session && m_session->clipboardChannel != 0; }
    int Start();
    // Replaces the records offered to the client and announces them.
    int SetLocalFormats(const std::vector<RdpBytes>& records);
    // Asks the client for its data of a native kind; the answer comes through OnClipboardData.
    int RequestData(uint32_t requester, uint32_t kind);
    void Reset();
    // One complete "cliprdr" message in the reader.
    int Receive();

    int SendCapabilities();
    int SendMonitorReady();
    int SendFormatList();
    int SendFormatListResponse();
    int SendDataRequest(uint32_t formatId);
    int SendDataResponse(uint32_t formatId);

    uint32_t ClientFormat(uint32_t kind) const { return kind < 8 ? m_clientFormats[kind] : 0; }
    std::vector<RdpBytes> Records() const;

private:
    int ReceiveFormats(uint32_t dataLength);
    int ReceiveData(bool ok, uint32_t dataLength);
    int Send(const uint8_t* body, uint32_t size, uint16_t type, uint16_t flags, bool trailer);

    RdpSession* m_session = nullptr;
    RdpChannelSink* m_sink = nullptr;
    mutable std::recursive_mutex m_lock;
    uint32_t m_state = 0;
    std::vector<RdpBytes> m_records;
    uint32_t m_clientFormats[8] = {};
    uint32_t m_pendingKind = 0, m_pendingFormat = 0, m_pendingRequester = 0;
    uint32_t m_queuedKind = 0, m_queuedRequester = 0;
};

class RdpSound {
public:
    // The largest block one WaveInfo can describe (its BodySize is the block's size + 8), kept a
    // multiple of the 4-byte sample frame.
    static constexpr uint32_t kMaxBlock = 65524;
    static constexpr uint32_t kWaveChunk = 1600;

    void Init(RdpSession* session, RdpChannelSink* sink);
    bool Joined() const { return m_session && m_session->soundChannel != 0; }
    int Start();
    int StartAudioInput() { return 0; }
    // Plays PCM (16-bit stereo, 44.1 kHz) once the client confirmed training; longer data goes in
    // several blocks with the same time stamp.
    int SendSoundData(uint16_t timeStamp, const uint8_t* data, uint32_t size);
    // A native sound data record (kind 89): f64 time stamp @0, u16 form @10, u32 byte count @16,
    // PCM from @20. 0 when it was sent; 1 when the record is malformed or the send failed.
    int PlayNativeSound(const uint8_t* record, uint32_t size);
    void Stop();
    int Receive();

    int SendFormats();
    int SendTraining(uint16_t timeStamp, const uint8_t* data, uint16_t size);
    int SendSound(uint16_t timeStamp, const uint8_t* data, uint32_t size);
    int SendWave(uint16_t timeStamp, const uint8_t* data, uint32_t size);

    uint32_t State() const;
    uint32_t SendFailures() const;
    size_t FormatCount() const;
    uint8_t LastConfirmedBlock() const;

private:
    int Put(RdpStream& s, uint8_t type, uint16_t bodySize);

    RdpSession* m_session = nullptr;
    RdpChannelSink* m_sink = nullptr;
    mutable std::recursive_mutex m_lock;
    uint32_t m_state = 0;
    uint32_t m_flags = 0, m_volume = 0, m_pitch = 0;
    uint16_t m_version = 0, m_udpPort = 0;
    uint8_t m_confirmedBlock = 0;
    std::vector<RdpBytes> m_formats;
    uint32_t m_failures = 0;
    uint16_t m_formatNo = 0;
    uint8_t m_blockNo = 0;
    bool m_unknownLogged = false;
};

class RdpDevices {
public:
    static constexpr uint32_t kWriteChunk = 1544;
    static constexpr uint32_t kJobHeader = 852;
    static constexpr uint32_t kChunkHeader = 20;
    // What a client may announce: printers kept at once, and the device data of each.
    static constexpr uint32_t kMaxDevices = 32;
    static constexpr uint32_t kMaxDeviceData = 64u << 10;

    enum JobState : uint32_t {
        kIdle = 0,
        kOpen = 1,
        kFailed = 2,
        kCreateSent = 3,
        kWriteSent = 5,
        kCloseSent = 6
    };

    struct Job {
        uint32_t jobId = 0, deviceId = 0, completionId = 0, state = kIdle;
        uint32_t chunkEnd = 0, chunkOffset = 0, fileId = 0, fileOffset = 0;
        bool current = false; // the head of the queue is the chunk being written
    };

    void Init(RdpSession* session, RdpChannelSink* sink);
    bool Joined() const { return m_session && m_session->deviceChannel != 0; }
    int Start();
    bool HasDevices(uint32_t typeMask) const;
    // Copies of the announced device records whose type has a bit of the mask.
    std::vector<RdpBytes> CollectDevices(uint32_t typeMask) const;
    void Stop();
    // Queues a print event chunk (kind 94) and moves the print job on; 1 when it was taken.
    int QueuePrintChunk(RdpBytes chunk);
    void PumpPrintJobs();
    int Receive();

    uint32_t ClientId() const { return m_clientId; }
    void SetClientId(uint32_t id) { m_clientId = id; }
    uint32_t State() const;
    Job JobSnapshot() const;
    size_t QueuedChunks() const;

    int SendAnnounce();
    int SendCapabilities();
    int SendClientIdConfirm();
    int SendUserLoggedOn();
    int SendDeviceReply(uint32_t deviceId, uint32_t result);
    int SendPrinterUsingXps(uint32_t printerId);
    int SendPrintCreate();
    int SendPrintWrite();
    int SendPrintClose();

private:
    int ReceiveDeviceList();
    int ReceiveDeviceRemove();
    int ReceiveCompletion();
    void Ready();
    void DevicesAnnounced(uint32_t mask);
    bool StartNextJob();
    bool CloseJobFile();
    int SendIo(RdpStream& s);

    RdpSession* m_session = nullptr;
    RdpChannelSink* m_sink = nullptr;
    mutable std::recursive_mutex m_deviceLock;
    uint32_t m_state = 0;
    std::atomic<uint32_t> m_clientId{0}; // set by the packet thread, sent from the adapter's
    std::vector<RdpBytes> m_devices;
    mutable std::recursive_mutex m_queueLock;
    Job m_job;
    std::deque<RdpBytes> m_queue;
};

// The session's channel dispatcher: hands each packet on a known channel to its handler. The
// session must outlive it (Free unhooks it from the session).
class RdpChannels : public RdpChannelHandler {
public:
    RdpChannels() = default;
    RdpChannels(const RdpChannels&) = delete;
    RdpChannels& operator=(const RdpChannels&) = delete;
    ~RdpChannels() override { Free(); }

    // Hooks into the session's dispatch; sink may be null (nothing is reported then).
    void Init(RdpSession* session, RdpChannelSink* sink);
    // Stops every channel and unhooks from the session.
    void Free();
    int ReceiveChannel(uint16_t channelId) override;

    RdpClipboard clipboard;
    RdpSound sound;
    RdpDevices devices;

private:
    RdpSession* m_session = nullptr;
};
