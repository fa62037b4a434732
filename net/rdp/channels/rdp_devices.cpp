/*
 * Runs the server side of the device redirection channel, limited to printers, and feeds queued
 * print data to the client as create, write and close requests. Start announces the server,
 * Receive dispatches the client's answers, and the first device list moves the state from 1 to 2.
 * Print data enters through QueuePrintChunk; from there PumpPrintJobs is the engine, run again by
 * each new chunk and by completions for the current device, with one request awaiting its answer
 * at a time. The device lock guards the state, client id and printer records, while the queue lock
 * guards the job and its chunks.
 */
#include <algorithm>
#include <atomic>
#include <cstring>

#include "framework/qel_session_msgs.h"
#include "net/rdp/channels/rdp_channels.h"

namespace {

constexpr uint16_t kCore = 0x4472;
constexpr uint16_t kPrinterComponent = 0x5052;
constexpr uint32_t kPrinterType = 4;
// NTSTATUS codes for SendDeviceReply: the first refuses a device that is not a printer, the second
// a printer whose data is 24 bytes or shorter.
constexpr uint32_t kNotSupported = 0xC00000BB;
constexpr uint32_t kInvalidParameter = 0xC000000D;

// Chunk flags of a print event.
constexpr uint16_t kData = 0x1000, kFirst = 0x0001, kLast = 0x0002, kTracked = 0x0004, kEngine = 0x0008,
                   kCancel = 0x2000;

// Shared by all instances in the process and not reset by Init. It is incremented before use, so
// the first id handed out is 1.
std::atomic<uint32_t> g_clientIds{0};

// These four accessors read the fixed chunk header: job id at byte 0, sequence at 4, flags at 8
// and payload size at 16. They check no bounds, so a chunk must have passed the size test in
// QueuePrintChunk first.
uint32_t job_of(const RdpBytes& c) {
    return qel_wire::GetU32(c.data());
}
uint32_t sequence_of(const RdpBytes& c) {
    return qel_wire::GetU32(c.data() + 4);
}
uint16_t flags_of(const RdpBytes& c) {
    return uint16_t(c[8] | c[9] << 8);
}
uint32_t payload_of(const RdpBytes& c) {
    return qel_wire::GetU32(c.data() + 16);
}

} // namespace

// Takes both locks so that no other thread sees a half-reset object. Code that needs both must
// keep this order, device lock first, or two threads can deadlock.
void RdpDevices::Init(RdpSession* session, RdpChannelSink* sink) {
    std::lock_guard<std::recursive_mutex> a(m_deviceLock);
    std::lock_guard<std::recursive_mutex> b(m_queueLock);
    m_session = session;
    m_sink = sink;
    m_state = 0;
    m_clientId = 0;
    m_devices.clear();
    m_job = Job();
    m_queue.clear();
}

// The state is 0 before Start and after Stop, 1 while the client's device list is awaited, and 2
// once a list has been processed.
uint32_t RdpDevices::State() const {
    std::lock_guard<std::recursive_mutex> lock(m_deviceLock);
    return m_state;
}
RdpDevices::Job RdpDevices::JobSnapshot() const {
    std::lock_guard<std::recursive_mutex> lock(m_queueLock);
    return m_job;
}
size_t RdpDevices::QueuedChunks() const {
    std::lock_guard<std::recursive_mutex> lock(m_queueLock);
    return m_queue.size();
}

// Returns 1 if the channel is not joined and 0 if it was already started, in which case nothing is
// sent again. The state becomes 1 before the announcement goes out, because ReceiveDeviceList
// ignores a list that arrives in state 0.
int RdpDevices::Start() {
    if (!Joined()) return 1;
    {
        std::lock_guard<std::recursive_mutex> lock(m_deviceLock);
        if (m_state != 0) return 0;
        m_state = 1;
        m_clientId = ++g_clientIds;
    }
    SendAnnounce();
    return 0;
}

bool RdpDevices::HasDevices(uint32_t mask) const {
    // An all-ones mask asks about the channel itself, so it can be true with no printer announced.
    // Other masks are matched against the device type in the first four bytes of each record.
    if (mask == 0xFFFFFFFFu) return Joined();
    std::lock_guard<std::recursive_mutex> lock(m_deviceLock);
    for (const RdpBytes& d : m_devices)
        if (qel_wire::GetU32(d.data()) & mask) return true;
    return false;
}

// Returns copies, so the caller can go on using them after the lock is released and the client has
// removed the device.
std::vector<RdpBytes> RdpDevices::CollectDevices(uint32_t mask) const {
    std::lock_guard<std::recursive_mutex> lock(m_deviceLock);
    std::vector<RdpBytes> out;
    for (const RdpBytes& d : m_devices)
        if (qel_wire::GetU32(d.data()) & mask) out.push_back(d);
    return out;
}

void RdpDevices::Ready() {
    std::lock_guard<std::recursive_mutex> lock(m_deviceLock);
    // Acts only on the step from 1 to 2. Together with the test in Stop this pairs each
    // OnPrinterState(true) with at most one false. The sink is called before the state changes and
    // with the lock held, so a callback that asks State() on this thread still gets 1.
    if (m_state != 1) return;
    if (m_sink) m_sink->OnPrinterState(true);
    m_state = 2;
}

// Drops the printer records but leaves the print queue and current job as they are; only Init
// clears those. A later Start draws a new client id.
void RdpDevices::Stop() {
    std::lock_guard<std::recursive_mutex> lock(m_deviceLock);
    if (m_state == 2 && m_sink) m_sink->OnPrinterState(false);
    m_devices.clear();
    m_state = 0;
}

void RdpDevices::DevicesAnnounced(uint32_t mask) {
    if (m_sink) m_sink->OnDevicesAnnounced(mask);
}

int RdpDevices::SendIo(RdpStream& s) {
    // The two true arguments mark the PDU as both first and last fragment, so each message must
    // fit in one PDU.
    return m_session->sender().SendChannelPdu(s, uint16_t(m_session->deviceChannel), true, true, 0);
}

int RdpDevices::SendAnnounce() {
    RdpStream s(64, 64);
    // Each Put returns nonzero on failure and the chain stops there, so SendIo, placed last, never
    // sends a partly built message. The result is 1 for a failure and 0 for success, as in the
    // other Send methods.
    return s.PutU16LE(kCore) || s.PutU16LE(0x496E) || s.PutU16LE(1) || s.PutU16LE(6) ||
           s.PutU32LE(m_clientId) || SendIo(s);
}

int RdpDevices::SendCapabilities() {
    RdpStream s(64, 64);
    // The third value is the number of sets that follow. Each set's length counts its own type and
    // length fields: the general set is 4 + 12 + 4 + 24 = 44 bytes, the second one 2 + 2 + 4 = 8.
    // Adding a field or a set means changing these numbers too.
    if (s.PutU16LE(kCore) || s.PutU16LE(0x5350) || s.PutU16LE(2) || s.PutU16LE(0)) return 1;
    // General set: version 2, protocol 1.10, every I/O code, the remove / display name / user
    // logged on PDUs.
    if (s.PutU16LE(1) || s.PutU16LE(44) || s.PutU32LE(2) || s.PutU32LE(2) || s.PutU32LE(0) || s.PutU16LE(1) ||
        s.PutU16LE(10) || s.PutU32LE(0xFFFF) || s.PutU32LE(0) || s.PutU32LE(7) || s.PutU32LE(0) ||
        s.PutU32LE(0) || s.PutU32LE(0))
        return 1;
    if (s.PutU16LE(2) || s.PutU16LE(8) || s.PutU32LE(1)) return 1;
    return SendIo(s);
}

int RdpDevices::SendClientIdConfirm() {
    RdpStream s(64, 64);
    return s.PutU16LE(kCore) || s.PutU16LE(0x4343) || s.PutU16LE(1) || s.PutU16LE(10) ||
           s.PutU32LE(m_clientId) || SendIo(s);
}

int RdpDevices::SendUserLoggedOn() {
    RdpStream s(64, 64);
    return s.PutU16LE(kCore) || s.PutU16LE(0x554C) || SendIo(s);
}

// A result of 0 accepts the device; other values are the status codes defined at the top.
int RdpDevices::SendDeviceReply(uint32_t deviceId, uint32_t result) {
    RdpStream s(64, 64);
    return s.PutU16LE(kCore) || s.PutU16LE(0x6472) || s.PutU32LE(deviceId) || s.PutU32LE(result) || SendIo(s);
}

int RdpDevices::SendPrinterUsingXps(uint32_t printerId) {
    RdpStream s(64, 64);
    return s.PutU16LE(kPrinterComponent) || s.PutU16LE(0x5543) || s.PutU32LE(printerId) || s.PutU32LE(0) ||
           SendIo(s);
}

int RdpDevices::SendPrintCreate() {
    std::lock_guard<std::recursive_mutex> lock(m_queueLock);
    RdpStream s(64, 64);
    // Each request takes a new completion id, which lets ReceiveCompletion tell the answer to the
    // latest request from an older one.
    ++m_job.completionId;
    if (s.PutU16LE(kCore) || s.PutU16LE(0x4952) || s.PutU32LE(m_job.deviceId) || s.PutU32LE(m_job.fileId) ||
        s.PutU32LE(m_job.completionId) || s.PutU32LE(0) || s.PutU32LE(0) || s.PutU32LE(0) ||
        s.PutFill(0, 8) || s.PutU32LE(0) || s.PutU32LE(0) || s.PutU32LE(0) || s.PutU32LE(0) || s.PutU32LE(0))
        return 1;
    // Set before sending, and the queue lock is held throughout, so the completion cannot be
    // handled while the state still shows the previous step. If the send fails, PumpPrintJobs puts
    // the state back to kIdle.
    m_job.state = kCreateSent;
    return SendIo(s);
}

int RdpDevices::SendPrintWrite() {
    std::lock_guard<std::recursive_mutex> lock(m_queueLock);
    // Writes need a current chunk, which is the head of the queue, with bytes left in it. The
    // chunk stays queued until all its bytes are written, because the data is read from there.
    if (!m_job.current || m_queue.empty() || m_job.chunkOffset >= m_job.chunkEnd) return 1;
    const RdpBytes& chunk = m_queue.front();
    // The chunk's end was checked against its bytes when it became current.
    uint32_t n = m_job.chunkEnd - m_job.chunkOffset;
    // A long chunk goes out over several calls: with kWriteChunk + 5 bytes left, this call sends
    // kWriteChunk and the call after the next completion sends 5.
    if (n > kWriteChunk) n = kWriteChunk;
    m_job.state = kWriteSent;
    RdpStream s(1600, 64);
    if (s.PutU16LE(kCore) || s.PutU16LE(0x4952) || s.PutU32LE(m_job.deviceId) || s.PutU32LE(m_job.fileId) ||
        s.PutU32LE(++m_job.completionId) || s.PutU32LE(4) || s.PutU32LE(0) || s.PutU32LE(n) ||
        s.PutU32LE(m_job.fileOffset) || s.PutU32LE(0) || s.PutFill(0, 20) ||
        s.PutBytes(chunk.data() + m_job.chunkOffset, n))
        return 1;
    // Both offsets move on before the send, so a failed send must end the job rather than be
    // repeated; PumpPrintJobs does that. chunkOffset restarts with each chunk, while fileOffset
    // runs on through the whole document.
    m_job.chunkOffset += n;
    m_job.fileOffset += n;
    return SendIo(s);
}

int RdpDevices::SendPrintClose() {
    std::lock_guard<std::recursive_mutex> lock(m_queueLock);
    RdpStream s(64, 64);
    if (s.PutU16LE(kCore) || s.PutU16LE(0x4952) || s.PutU32LE(m_job.deviceId) || s.PutU32LE(m_job.fileId) ||
        s.PutU32LE(++m_job.completionId) || s.PutU32LE(2) || s.PutU32LE(0) || s.PutFill(0, 32))
        return 1;
    m_job.state = kCloseSent;
    return SendIo(s);
}

// Returns 1 when the chunk was accepted and 0 when it was refused, the reverse of the Send
// methods. A refused chunk is dropped and the queue is left alone.
int RdpDevices::QueuePrintChunk(RdpBytes chunk) {
    // The chunk comes from the native side; its header and payload size are still checked, since
    // the pump reads the payload by that size.
    if (chunk.size() < kChunkHeader || payload_of(chunk) > chunk.size() - kChunkHeader) {
        RdpLog(0x4, 0, "Invalid print data: %zu bytes", chunk.size());
        return 0;
    }
    std::lock_guard<std::recursive_mutex> lock(m_queueLock);
    m_queue.push_back(std::move(chunk));
    // Starts the job at once if the printer side is idle. If a request is still unanswered the
    // pump returns and the chunk waits for the completion.
    PumpPrintJobs();
    return 1;
}

// Looks for the first chunk of the next job at the head of the queue and sends its create.
// false when there is nothing to start.
bool RdpDevices::StartNextJob() {
    while (!m_queue.empty()) {
        const RdpBytes& head = m_queue.front();
        // Copied out of the chunk because pop_front destroys what head refers to, while job is
        // still needed for the log and the sink.
        uint32_t job = job_of(head);
        uint16_t flags = flags_of(head);
        // Skips leftovers of the job handled last, such as the remaining chunks of a failed or
        // canceled one, and chunks without data, such as a cancel for a job that never started.
        if (job == m_job.jobId || !(flags & kData)) {
            m_queue.pop_front();
            continue;
        }
        // Recorded before the checks below, so a job refused here is reported once. If job 7
        // arrives without its first chunk, that chunk is logged and the following chunks of job 7
        // are dropped silently by the test above.
        m_job.jobId = job;
        if (!(flags & kFirst)) {
            RdpLog(0x2, -1, "The first print-job chunk expected, job_id=%d", int(job));
            m_queue.pop_front();
            continue;
        }
        if (payload_of(head) < kJobHeader) {
            RdpLog(0x2, -1, "Print-job header too short, job_id=%d", int(job));
            m_queue.pop_front();
            if (m_sink) m_sink->OnPrintJobFailed(job);
            continue;
        }
        m_job.current = true;
        m_job.chunkEnd = payload_of(head) + kChunkHeader;
        // The first chunk carries a job header ahead of the document, and it must not reach the
        // printer. If the payload is just that header, the offset equals the end and no write is
        // sent for this chunk.
        m_job.chunkOffset = kChunkHeader + kJobHeader;
        m_job.fileId = m_job.fileOffset = 0;
        // The target printer is named at byte 8 of the job header. Later chunks carry no such
        // header, so this id serves the whole job.
        m_job.deviceId = qel_wire::GetU32(head.data() + kChunkHeader + 8);
        return true;
    }
    return false;
}

// Sends the close of the job's file. A client may take a printer's requests out of order and
// refuses a create while the previous document on that printer is still open, so the next
// request waits for the close's completion: true while it is awaited.
bool RdpDevices::CloseJobFile() {
    if (SendPrintClose() == 0) return true;
    RdpLog(0x2, -1, "Could not send IOClose for print-job, job_id=%d", int(m_job.jobId));
    m_job.state = kIdle;
    return false;
}

void RdpDevices::PumpPrintJobs() {
    std::lock_guard<std::recursive_mutex> lock(m_queueLock);
    // Each turn either sends a request and returns to await its completion, or changes the job or
    // queue and looks again. A send that fails has no completion to wait for, so those paths go on
    // in the loop.
    for (;;) {
        if (m_queue.empty()) return;
        // The failed job's chunks are still queued here. Once the close is answered, StartNextJob
        // drops those at the head because they carry the last job's id. If the close cannot be
        // sent, the state is already kIdle and the next job starts in this same turn.
        if (m_job.state == kFailed) {
            if (m_sink) m_sink->OnPrintJobFailed(m_job.jobId);
            m_job.current = false;
            if (CloseJobFile()) return;
        }
        if (m_job.state == kIdle) {
            m_job.current = false;
            if (!StartNextJob()) return;
            if (SendPrintCreate() == 0) return;
            RdpLog(0x2, -1, "Could not send IOCreate for print-job, job_id=%d", int(m_job.jobId));
            // The create may have set kCreateSent before its send failed. Without this reset the
            // pump would wait for an answer that never comes.
            m_job.state = kIdle;
            if (m_sink) m_sink->OnPrintJobFailed(m_job.jobId);
            continue;
        }
        // What remains besides kOpen is a create, write or close that is still unanswered.
        if (m_job.state != kOpen) return;
        if (m_job.current && m_job.chunkOffset < m_job.chunkEnd) {
            if (SendPrintWrite() == 0) return;
            RdpLog(0x2, -1, "Could not send IOWrite for print-job, job_id=%d", int(m_job.jobId));
            m_job.state = kIdle;
            if (m_sink) m_sink->OnPrintJobFailed(m_job.jobId);
            continue;
        }
        // Reached when the current chunk has no bytes left and its last write was answered with
        // success. Only now is a tracked chunk reported as received, with its job id and sequence.
        // The flags are copied first because the pop destroys the chunk.
        if (m_job.current) {
            const RdpBytes& done = m_queue.front();
            uint16_t flags = flags_of(done);
            if ((flags & kTracked) && m_sink) m_sink->OnPrintJobReceived(job_of(done), sequence_of(done));
            m_queue.pop_front();
            m_job.current = false;
            if (flags & kLast) {
                if (m_sink) m_sink->OnPrintJobCompleted(m_job.jobId);
                // The next job starts from the queue as it stands, once the close is answered:
                // its chunks were kept.
                if (CloseJobFile()) return;
                continue;
            }
        }
        // The next chunk of this job, wherever it waits: chunks of other jobs that arrived
        // meanwhile keep their place for later; stray chunks of this job without data are dropped.
        auto next = m_queue.end();
        // With job 7 open and queued chunks of jobs 8, 7 and 8, the middle one is taken and both
        // chunks of job 8 stay for StartNextJob.
        for (auto it = m_queue.begin(); it != m_queue.end();) {
            if (job_of(*it) != m_job.jobId) {
                ++it;
            } else if (flags_of(*it) & (kData | kCancel)) {
                next = it;
                break;
            } else {
                it = m_queue.erase(it);
            }
        }
        // The job stays in kOpen with its file open; the next QueuePrintChunk resumes here.
        if (next == m_queue.end()) return;
        RdpBytes chunk = std::move(*next);
        m_queue.erase(next);
        uint16_t flags = flags_of(chunk);
        // Cancel is tested before data, so a chunk with both flags is not printed.
        if (!(flags & kCancel)) {
            m_job.chunkEnd = payload_of(chunk) + kChunkHeader;
            m_job.chunkOffset = kChunkHeader;
            m_job.current = true;
            // Goes back in at the front because SendPrintWrite and the step that finishes a chunk
            // both work on the head of the queue.
            m_queue.push_front(std::move(chunk));
            continue;
        }
        // A cancel with either flag closes the file, and the sink gets no completed or failed call
        // for it. A cancel with neither flag is dropped and the search for the job's next chunk
        // goes on.
        if (flags & (kTracked | kEngine)) {
            RdpLog(0x4, 0, "Job canceled by engine, job_id=%d", int(job_of(chunk)));
            if (CloseJobFile()) return;
        }
    }
}

// Returns 1 when a message is cut short or its handler fails. Unknown packets and unread trailing
// bytes are skipped, so they do not count as errors.
int RdpDevices::Receive() {
    RdpReader& in = m_session->reader();
    uint16_t component, packet;
    if (in.ReadU16LE(&component) || in.ReadU16LE(&packet)) return 1;
    switch (packet) {
    case 0x4343: {
        uint16_t major, minor;
        uint32_t id;
        if (in.ReadU16LE(&major) || in.ReadU16LE(&minor) || in.ReadU32LE(&id)) return 1;
        SetClientId(id);
        break;
    }
    case 0x434E: {
        uint32_t unicode, codePage, length;
        if (in.ReadU32LE(&unicode) || in.ReadU32LE(&codePage) || in.ReadU32LE(&length)) return 1;
        // The name is read only to move past it, and the limit keeps the read inside the 1024-byte
        // buffer. Other lengths, zero included, skip the rest of the message, and the two replies
        // below still go out.
        if (length >= 1 && length <= 1023) {
            uint8_t name[1024];
            if (in.Read(name, length)) return 1;
        } else {
            RdpLog(0x4, 0, "RDPDev: Too long client name, size=%d", int(length));
            in.SkipRest();
        }
        SendCapabilities();
        SendClientIdConfirm();
        break;
    }
    case 0x4350:
        SendUserLoggedOn();
        break;
    case 0x4441:
        if (ReceiveDeviceList()) return 1;
        break;
    case 0x444D:
        if (ReceiveDeviceRemove()) return 1;
        break;
    case 0x4943:
        if (ReceiveCompletion()) return 1;
        break;
    default:
        break;
    }
    return in.SkipRest();
}

int RdpDevices::ReceiveDeviceList() {
    RdpReader& in = m_session->reader();
    uint32_t count, kinds = 0;
    if (in.ReadU32LE(&count)) return 1;
    // Devices are announced in answer to the server's announcement, never before it.
    if (State() == 0) return in.SkipRest();
    // The count allocates nothing: each device is read from the message before it is kept.
    for (uint32_t i = 0; i < count; ++i) {
        // The 20 bytes hold the type at 0, the id at 4, eight more bytes copied unread, and the
        // data length at 16.
        uint8_t head[20];
        if (in.Read(head, 20)) return 1;
        uint32_t type = qel_wire::GetU32(head), id = qel_wire::GetU32(head + 4),
                 length = qel_wire::GetU32(head + 16);
        // Tested before the record is allocated, so a false length cannot cause a large
        // allocation.
        if (length > in.Remaining()) return 1;
        uint32_t result = kNotSupported;
        if (type == kPrinterType && length > 24) {
            if (length > kMaxDeviceData) {
                RdpLog(0x2, -1,
                       "RDPDev: a printer with %u bytes of device data (at most %u); the connection ends",
                       length, kMaxDeviceData);
                return 1;
            }
            // The stored layout differs from the wire: the first 16 bytes are kept, 8 zero bytes
            // follow, the length moves to 24 and the data starts at 28. A printer with 100 bytes
            // of data gives a 128-byte record.
            RdpBytes record(28 + size_t(length), 0);
            std::memcpy(record.data(), head, 16);
            std::memcpy(record.data() + 24, head + 16, 4);
            in.Read(record.data() + 28, length);
            // Clears the top byte of the 32-bit flags at offset 28, before the flags are read, so
            // the record and printerFlags agree.
            record[31] = 0;
            uint32_t printerFlags = qel_wire::GetU32(record.data() + 28);
            {
                // A device announced again replaces its earlier record.
                std::lock_guard<std::recursive_mutex> lock(m_deviceLock);
                auto same = std::find_if(m_devices.begin(), m_devices.end(), [&](const RdpBytes& d) {
                    return qel_wire::GetU32(d.data() + 4) == id;
                });
                // Replacement is tried before the limit, so a known printer can be announced again
                // even when the list is full.
                if (same != m_devices.end()) {
                    *same = std::move(record);
                } else if (m_devices.size() >= kMaxDevices) {
                    RdpLog(0x2, -1, "RDPDev: more than %u printers announced; the connection ends",
                           kMaxDevices);
                    return 1;
                } else {
                    m_devices.push_back(std::move(record));
                }
            }
            kinds |= kPrinterType;
            SendDeviceReply(id, 0);
            if (printerFlags & 0x10) SendPrinterUsingXps(id);
            continue;
        }
        if (type == kPrinterType) result = kInvalidParameter;
        // The refused device's data must still be passed over, or the next turn would read it as a
        // device header.
        in.Skip(length);
        SendDeviceReply(id, result);
    }
    // Any list processed to its end makes the channel ready, even one with no usable printer.
    // DevicesAnnounced follows only if at least one printer was accepted.
    if (State() == 1) Ready();
    if (kinds) DevicesAnnounced(kinds);
    return 0;
}

int RdpDevices::ReceiveDeviceRemove() {
    RdpReader& in = m_session->reader();
    uint32_t count, kinds = 0;
    if (in.ReadU32LE(&count)) return 1;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t id;
        if (in.ReadU32LE(&id)) return 1;
        std::lock_guard<std::recursive_mutex> lock(m_deviceLock);
        for (auto it = m_devices.begin(); it != m_devices.end(); ++it)
            if (qel_wire::GetU32(it->data() + 4) == id) {
                // The types come from the stored records, so an unknown id is ignored and causes
                // no notice. The sink gets the same call as for an arrival: the mask tells which
                // types changed, not in which direction.
                kinds |= qel_wire::GetU32(it->data());
                m_devices.erase(it);
                break;
            }
    }
    if (kinds) DevicesAnnounced(kinds);
    return 0;
}

int RdpDevices::ReceiveCompletion() {
    RdpReader& in = m_session->reader();
    uint32_t deviceId, completionId, status, value;
    if (in.ReadU32LE(&deviceId) || in.ReadU32LE(&completionId) || in.ReadU32LE(&status) ||
        in.ReadU32LE(&value))
        return 1;
    std::lock_guard<std::recursive_mutex> lock(m_queueLock);
    if (deviceId != m_job.deviceId) return 0;
    // An answer to an older request changes nothing. A failed create or write leads to kFailed,
    // which the pump reports; a successful one leads to kOpen, and the create's value becomes the
    // file id for the writes and the close. In kIdle a repeated answer with an error must not turn
    // a finished job into a failed one.
    if (completionId == m_job.completionId) {
        // The close ends the job whatever its status: the job was already reported complete
        // or failed.
        if (m_job.state == kCloseSent)
            m_job.state = kIdle;
        else if (status != 0)
            m_job.state = m_job.state == kIdle ? kIdle : kFailed;
        else if (m_job.state == kCreateSent)
            m_job.state = kOpen, m_job.fileId = value;
        else if (m_job.state == kWriteSent)
            m_job.state = kOpen;
    }
    PumpPrintJobs();
    return 0;
}
