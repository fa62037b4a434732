/*
 * Serves the server's print requests: it announces the local printers and feeds incoming print
 * records to m_job, one job at a time. ProcessPeerEvent does the work under m_work, which guards
 * the job, the record queue and the outbox; replies are only collected by Post and are fired once
 * the lock is released. A job starts with a first chunk, takes further chunks with the same job
 * id, and ends with a last chunk or a cancel, after which cleanup makes room for the next.
 */
#include "plugins/print/cln_print.h"

#include <syslog.h>

QELClnPrint::QELClnPrint() : QELClnPrint(std::shared_ptr<qelp::print::PrintSystem>()) {}

QELClnPrint::QELClnPrint(unsigned id, unsigned, _HQEL_MPRINT, unsigned) : QELClnPrint() {
    SetId(id);
}

// A null system selects CUPS. m_job is given the member, since the parameter may have been moved
// from; this needs m_system to be declared before m_job.
QELClnPrint::QELClnPrint(std::shared_ptr<qelp::print::PrintSystem> system)
    : m_system(system ? std::move(system) : qelp::print::CreateCupsPrintSystem()), m_job(m_system) {}

// A job still in progress when the session goes is cancelled: its document is deleted.
QELClnPrint::~QELClnPrint() {
    std::lock_guard<std::mutex> lock(m_work);
    m_job.cancelJob();
    for (Outgoing& event : m_outbox)
        event.list->Release();
}

std::string QELClnPrint::DocumentPath() {
    std::lock_guard<std::mutex> lock(m_work);
    return m_job.DocumentPath();
}

QELResult QELClnPrint::ProcessPeerEvent(uint32_t code, iQELVars* args) {
    if (!args) return QEL_E_ARG;
    std::vector<Outgoing> outbox;
    {
        std::lock_guard<std::mutex> lock(m_work);
        if (code == QEL_PRINT_EVENT_CREATE) {
            announce_printing_devices();
        } else if (code == QEL_PRINT_EVENT_PRINT) {
            m_queue.AppendCopies(args, 0, QEL_LIST_ALL, 0);
            processPrintingEvents();
        }
        // Taken under the same lock as the work, so that a call on another thread cannot pick up
        // these replies.
        outbox.swap(m_outbox);
    }
    // The replies go out with the work's lock let go: a subscriber may wait for another thread
    // that calls this component, or call it itself. They keep their order.
    for (Outgoing& event : outbox) {
        FireEvent(event.code, event.list);
        event.list->Release();
    }
    return QEL_OK;
}

// Takes over the caller's reference to the list, also on failure: when the outbox cannot grow, the
// reply is dropped and the list released here.
void QELClnPrint::Post(uint32_t code, QELVarsImpl<iQELVars>* list) {
    try {
        m_outbox.push_back({code, list});
    } catch (...) {
        list->Release();
    }
}

void QELClnPrint::announce_printing_devices() {
    std::vector<qelp::print::Printer> printers;
    qelp::print::PrintError error;
    // Without memory for the reply the queues are still taken: a job may name them.
    auto* list = new (std::nothrow) QELVarsImpl<iQELVars>(0);
    std::vector<std::string> queues;
    if (m_system->ListPrinters(&printers, &error)) {
        queues.reserve(printers.size());
        for (uint32_t i = 0; i < printers.size(); ++i) {
            // Each queue is stored, even when its printer is left out of the reply below, so that
            // the index i in a record stays the position in this list. With three printers of
            // which the second is left out, the records carry 0 and 2 and the list has three
            // entries.
            queues.push_back(printers[i].queue);
            if (!list || IsServerPrinterName(printers[i].name) || IsServerPrinterName(printers[i].queue))
                continue;
            const std::vector<uint8_t> record = PrinterAnnounceRecord(i, printers[i].name);
            if (auto* value = new (std::nothrow)
                    QELVarImpl<iQELVar>(QEL_KIND_PRINTER_ANNOUNCE, uint32_t(record.size()), record.data()))
                list->Append(value);
        }
    } else {
        syslog(LOG_ERR, "Got an error from PMServerCreatePrinterList (%d)", error.code);
    }
    // After a failed listing this passes an empty list, and the reply still goes out, without
    // records.
    m_job.SetAnnouncedQueues(std::move(queues));
    if (list) Post(QEL_PRINT_EVENT_DEVICES, list);
}

void QELClnPrint::processPrintingEvents() {
    while (QELGetListCount(&m_queue) != 0) {
        iQELVar* value = QELGetListVar(&m_queue, 0);
        uint32_t size = 0;
        _HQEL_EPRINT record;
        // Records shorter than their header or their announced payload are dropped unread.
        if (value && value->GetSize(&size) == QEL_OK && record.Decode(QELGetVarData(value), size)) {
            // Kept for sendReceived, which returns it to the server.
            m_sequenceId = record.sequenceId;
            const uint16_t flags = record.flags;
            if (flags & QEL_EPRINT_DATA) {
                // The order of the tests matters: a first chunk is handled as such whatever its
                // other flags, and the last flag is looked at only on a tracked chunk.
                if (flags & QEL_EPRINT_FIRST) {
                    processFirstChunk(record);
                } else if (flags & QEL_EPRINT_TRACKED) {
                    processTrackChunk(record);
                    if (flags & QEL_EPRINT_LAST) processLastChunk(record);
                } else {
                    processRegularChunk(record);
                }
            } else if ((flags & QEL_EPRINT_CANCEL) == QEL_EPRINT_CANCEL) {
                m_job.cancelJob();
                cleanup();
            }
        }
        // Deleted last, because the record was decoded from this entry's bytes. Dropped records go
        // too, or the loop would never end.
        m_queue.DeleteAt(0);
    }
}

bool QELClnPrint::processFirstChunk(const _HQEL_EPRINT& record) {
    _HQEL_JPRINT header;
    // A first chunk during a job is ignored, so it cannot replace that job. The size test must
    // come before the subtraction below, which is unsigned; a payload of exactly the header's size
    // leaves 0 bytes of document.
    if (m_job.InProgress() || record.payloadSize < _HQEL_JPRINT::SIZE ||
        !header.Decode(record.payload, record.payloadSize))
        return false;
    m_jobId = record.jobId;
    m_job.didReceiveJobHeader(header);
    m_job.didReceiveFirstChunk(record.payload + _HQEL_JPRINT::SIZE, record.payloadSize - _HQEL_JPRINT::SIZE);
    return true;
}

bool QELClnPrint::processRegularChunk(const _HQEL_EPRINT& record) {
    // The id alone is not enough: cleanup sets m_jobId to 0, which a record with job id 0 would
    // match.
    if (!m_job.InProgress() || record.jobId != m_jobId) return false;
    m_job.didReceiveChunk(record.payload, record.payloadSize);
    return true;
}

bool QELClnPrint::processTrackChunk(const _HQEL_EPRINT& record) {
    // Queued before the chunk is processed, so for a last chunk this reply precedes the completed
    // or failed one.
    sendReceived();
    return processRegularChunk(record);
}

// Only the job in progress ends here: a last chunk of another job was dropped as such, and
// finishing the current one with it would print that one incomplete.
bool QELClnPrint::processLastChunk(const _HQEL_EPRINT& record) {
    if (!m_job.InProgress() || record.jobId != m_jobId) return false;
    if (m_job.didReceiveLastChunk())
        sendCompleted();
    else
        sendFailed();
    // Must follow the reply, which takes its job id from m_jobId.
    cleanup();
    return true;
}

void QELClnPrint::sendReceived() {
    _HQEL_EPRINT reply;
    reply.jobId = m_jobId;
    reply.sequenceId = m_sequenceId;
    reply.flags = QEL_EPRINT_RECEIVED;
    risePrintEvent(reply);
}

void QELClnPrint::sendCompleted() {
    _HQEL_EPRINT reply;
    // The sequence id keeps its default here and in sendFailed: the reply concerns the job, not
    // one record.
    reply.jobId = m_jobId;
    reply.flags = QEL_EPRINT_COMPLETED;
    risePrintEvent(reply);
}

void QELClnPrint::sendFailed() {
    _HQEL_EPRINT reply;
    reply.jobId = m_jobId;
    reply.flags = QEL_EPRINT_FAILED;
    risePrintEvent(reply);
}

// Encodes the reply and queues it; nothing is fired here, as m_work is still held. Without memory
// for the list the reply is dropped.
void QELClnPrint::risePrintEvent(const _HQEL_EPRINT& reply) {
    const std::vector<uint8_t> bytes = reply.EncodeReply();
    auto* list = new (std::nothrow) QELVarsImpl<iQELVars>(0);
    if (!list) return;
    if (auto* value =
            new (std::nothrow) QELVarImpl<iQELVar>(QEL_KIND_EPRINT, uint32_t(bytes.size()), bytes.data()))
        list->Append(value);
    Post(QEL_PRINT_EVENT_PRINT, list);
}

void QELClnPrint::cleanup() {
    m_jobId = 0;
    m_job.cleanup();
}
