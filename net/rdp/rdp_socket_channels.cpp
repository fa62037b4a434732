// The socket adapter's side of the virtual channels: the native server's clipboard, sound and
// print traffic to the client's channels, and what the channels report back as native messages.

#include <cstring>
#include <new>

#include "framework/iqel_print.h"
#include "framework/iqel_sound.h"
#include "framework/iqel_sys.h"
#include "framework/qel_core.h"
#include "framework/qel_msg_impl.h"
#include "net/rdp/rdp_socket.h"
#include "net/rdp/rdp_socket_values.h"

using namespace rdp_values;

namespace {

// Clipboard and print kinds are used both ways: as a filter on values from the server and as the
// tag on values posted to it. Sound is only a filter; the others only tag.
constexpr uint32_t kKindU32 = 3, kKindPlayed = 38, kKindClipboard = 74, kKindSound = 89, kKindDevice = 91,
                   kKindPrint = 94;
// One operation code serves both directions: the read this adapter asks of the server, the
// server's read of the client, and the reply to the latter.
constexpr uint32_t kOperClipboard = QELCC("socb");
// A clipboard read refused by the client or the channel.
constexpr int32_t kReplyNegative = 1;
// No sound output bundle, no printer bundle announced by the server.
constexpr QELResult kNoSoundBundle = -46, kNoPrinterBundle = -47;

} // namespace

// The route's id is handed to the clipboard channel as the requester and returns through
// OnClipboardData, which is how a late answer finds its request. Anything that does not decode as
// a route, or names another operation, is ignored with QEL_OK.
QELResult RDPSocket::HandleRemoteOperation(iQELVars* parts) {
    _HQEL_ROUTE route;
    uint32_t size = 0;
    const uint8_t* d = ValueData(parts, 0, 0, &size);
    if (!d || !route.Decode(d, size) || route.operation != kOperClipboard) return QEL_OK;
    // The first input is the native clipboard kind; the client's data comes back later.
    if (m_channels.clipboard.RequestData(route.id, ValueU32(parts, 1)) != 0)
        return ReplyClipboardRead(route.id, nullptr);
    return QEL_OK;
}

QELResult RDPSocket::HandleChannelEvent(const _HQEL_MEVENT& head, iQELVars* parts) {
    // The count includes the head at index 0, so the payload loops below start at 1 and do nothing
    // when it is 0 or 1.
    const uint32_t count = [&] {
        uint32_t n = 0;
        parts->GetCount(&n);
        return n;
    }();
    if (head.module == QEL_MODULE_SYS && (head.event == QELCC("sens") || head.event == QELCC("senp"))) {
        // The flag bits choose which field takes the id, and a clear bit leaves the earlier id
        // standing. For "sens", flags 0x6 store the same id as both sound output and sound input.
        const uint32_t id = ValueU32(parts, 1), flags = ValueU32(parts, 2);
        QELLockGuard guard(&m_lock);
        if (head.event == QELCC("senp")) {
            if (flags & 0x1) m_printer = id;
        } else {
            if (flags & 0x2) m_soundOutput = id;
            if (flags & 0x4) m_soundInput = id;
        }
        return QEL_OK;
    }
    if (head.module == QEL_MODULE_SYS && head.event == QELCC("secb")) {
        // The server's clipboard changed: it is asked for, and its records then go to the client.
        auto* m = new (std::nothrow) QELMsgImpl<iQELMsg>(QELMSG_OPERATION_REQUEST, 0);
        if (!m) return QEL_E_CRITICAL;
        iQELVars* out = nullptr;
        m->GetVars(&out);
        _HQEL_ROUTE route;
        route.module = head.module, route.bundleId = head.bundleId, route.id = NewRequestId();
        route.operation = kOperClipboard, route.result = 4;
        uint8_t bytes[_HQEL_ROUTE::SIZE];
        route.Encode(bytes);
        auto* v = new (std::nothrow) QELVarImpl<iQELVar>(QEL_KIND_ROUTE, _HQEL_ROUTE::SIZE, bytes);
        // A value that could not be appended still belongs to this function, so it is released
        // separately from the message.
        if (!v || out->Append(v) != QEL_OK) {
            if (v) v->Release();
            m->Release();
            return QEL_E_CRITICAL;
        }
        // The test also protects the unsigned subtraction: with a count of 0, count - 1 would wrap
        // to 4294967295.
        if (count > 1) out->AppendCopies(parts, 1, count - 1, 1);
        return PostClientMessage(m);
    }
    if (head.module == QEL_MODULE_SOUND && head.event == QELCC("veou")) {
        // Zero needs its own test because m_soundOutput starts at 0, so an event for bundle 0
        // would otherwise match before the server had announced one. The field is read without
        // m_lock, which must not be held when PlaySound enters the channel.
        if (head.bundleId == 0 || head.bundleId != m_soundOutput) return QEL_OK;
        for (uint32_t i = 1; i < count; ++i)
            PlaySound(At(parts, i));
        return QEL_OK;
    }
    if (head.module == QEL_MODULE_PRINT && head.event == QELCC("PePr")) {
        if (head.bundleId == 0 || head.bundleId != m_printer) return QEL_OK;
        for (uint32_t i = 1; i < count; ++i)
            PrintChunk(At(parts, i));
        return QEL_OK;
    }
    return QEL_OK;
}

void RDPSocket::PlaySound(iQELVar* value) {
    uint32_t kind = 0, size = 0;
    if (!value || value->GetKind(&kind) != QEL_OK || kind != kKindSound) return;
    // The channel checks the record's form and byte count against its size, and logs a bad one.
    const uint8_t* record = Data(value, 0, &size);
    if (m_channels.sound.PlayNativeSound(record, record ? size : 0) == 0) return;
    // Failures are looked at only after a failed play, and the channel is stopped once more than
    // 10 are counted, so 10 are still tolerated.
    if (m_channels.sound.SendFailures() > 10) m_channels.sound.Stop();
}

void RDPSocket::PrintChunk(iQELVar* value) {
    uint32_t kind = 0, size = 0;
    if (!value || value->GetKind(&kind) != QEL_OK || kind != kKindPrint) return;
    const uint8_t* record = Data(value, 0, &size);
    // The form is a 16-bit field at offset 10, so bytes 10 and 11 must exist; a record of exactly
    // 12 bytes passes.
    if (!record || size < 12) {
        RdpLog(QEL_LOG_WARNING, 0, "Invalid print data, NULL");
        return;
    }
    const uint16_t form = qel_wire::GetU16(record + 10);
    if (form != 0) {
        RdpLog(QEL_LOG_WARNING, 0, "Invalid print data format: form=%d", int(form));
        return;
    }
    // The whole record is copied, header included, so the queued chunk does not depend on the
    // lifetime of the message's value.
    m_channels.devices.QueuePrintChunk(RdpBytes(record, record + size));
}

void RDPSocket::SetClientClipboard(iQELVars* parts) {
    std::vector<RdpBytes> records;
    uint32_t count = 0;
    parts->GetCount(&count);
    for (uint32_t i = 1; i < count; ++i) {
        uint32_t size = 0, kind = 0;
        const uint8_t* d = Data(At(parts, i), 1, &size, &kind);
        if (d && kind == kKindClipboard) records.emplace_back(d, d + size);
    }
    // The list is handed over in one call, even when no value was of the clipboard kind and it is
    // empty.
    m_channels.clipboard.SetLocalFormats(records);
}

QELResult RDPSocket::ReplyClipboardRead(uint32_t requester, const std::vector<uint8_t>* record) {
    QELVarImpl<iQELVar>* v = nullptr;
    if (record) {
        v = new (std::nothrow) QELVarImpl<iQELVar>(kKindClipboard, uint32_t(record->size()), record->data());
        // Without memory for the value the reply turns negative, so the result never claims
        // success with no data. An empty but non-null record still counts as success, with result
        // 0.
        if (!v) record = nullptr;
    }
    return PostOperation(QEL_MODULE_SYS, 0, requester, kOperClipboard, record ? 0 : kReplyNegative, v,
                         QELMSG_OPERATION_RESULT);
}

// Builds the head as value 0 followed by one value per entry; an empty list gives an event with
// the head alone. It takes no m_lock itself, and callers reach it both with and without that lock.
QELResult RDPSocket::PostEvent(uint16_t module, uint32_t bundle, uint32_t event, uint32_t kind,
                               const std::vector<RdpBytes>& values) {
    auto* m = new (std::nothrow) QELMsgImpl<iQELMsg>(QELMSG_MODULE_EVENT, 0);
    if (!m) return QEL_E_CRITICAL;
    iQELVars* parts = nullptr;
    m->GetVars(&parts);
    _HQEL_MEVENT head;
    head.module = module, head.bundleId = bundle, head.event = event;
    uint8_t headBytes[_HQEL_MEVENT::SIZE];
    head.Encode(headBytes);
    bool ok = true;
    auto append = [&](uint32_t k, uint32_t size, const uint8_t* bytes) {
        auto* v = new (std::nothrow) QELVarImpl<iQELVar>(k, size, bytes);
        if (!v || parts->Append(v) != QEL_OK) {
            if (v) v->Release();
            ok = false;
        }
    };
    append(QEL_KIND_ROUTE, _HQEL_MEVENT::SIZE, headBytes);
    for (const RdpBytes& b : values)
        if (ok) append(kind, uint32_t(b.size()), b.data());
    if (!ok) {
        m->Release();
        return QEL_E_CRITICAL;
    }
    // The queue takes the reference even when it refuses the message, so nothing is released here
    // afterwards.
    return PostClientMessage(m);
}

QELResult RDPSocket::SoundOperation(bool start) {
    // The lock is held from the checks through the post, so HandleChannelEvent cannot replace the
    // bundle id in between.
    QELLockGuard guard(&m_lock);
    if (m_state.type == 0) return QEL_E_STATE;
    if (!m_soundOutput) return kNoSoundBundle;
    return PostOperation(QEL_MODULE_SOUND, m_soundOutput, NewRequestId(),
                         start ? QELCC("vosa") : QELCC("voso"), 0, nullptr);
}

QELResult RDPSocket::PrinterOperation(bool start) {
    QELLockGuard guard(&m_lock);
    if (m_state.type == 0) return QEL_E_STATE;
    if (!m_printer) return kNoPrinterBundle;
    return PostOperation(QEL_MODULE_PRINT, m_printer, NewRequestId(), start ? QELCC("PoSa") : QELCC("PoSo"),
                         0, nullptr);
}

void RDPSocket::OnClipboardFormats(const std::vector<uint32_t>& kinds) {
    std::vector<RdpBytes> values;
    for (uint32_t k : kinds)
        values.push_back({uint8_t(k), uint8_t(k >> 8), uint8_t(k >> 16), uint8_t(k >> 24)});
    // Only the kinds are announced; the data is fetched when the server's request reaches
    // HandleRemoteOperation.
    PostEvent(QEL_MODULE_SYS, 0, QELCC("secb"), kKindU32, values);
}

void RDPSocket::OnClipboardData(uint32_t requester, const std::vector<uint8_t>* record) {
    ReplyClipboardRead(requester, record);
}

void RDPSocket::OnSoundState(bool playing) {
    // The result is dropped: with no sound output bundle announced, the change is simply not
    // reported.
    SoundOperation(playing);
}

void RDPSocket::OnWaveConfirmed(uint16_t timeStamp) {
    QELLockGuard guard(&m_lock);
    if (m_state.type == 0 || !m_soundOutput) return;
    PostEvent(QEL_MODULE_SOUND, m_soundOutput, QELCC("vetr"), kKindPlayed, {RdpSoundPlayedValue(timeStamp)});
}

void RDPSocket::OnPrinterState(bool available) {
    PrinterOperation(available);
}

void RDPSocket::OnDevicesAnnounced(uint32_t typeMask) {
    // Bit 0x4 selects printers: a mask of 0x5 goes on, while 0x3 returns here.
    if (!(typeMask & 0x4)) return;
    // Collected before the adapter's lock is taken: the device list has a lock of its own.
    std::vector<RdpBytes> printers = m_channels.devices.CollectDevices(0x4);
    QELLockGuard guard(&m_lock);
    if (m_state.type == 0 || !m_printer) return;
    PostEvent(QEL_MODULE_PRINT, m_printer, QELCC("PeDv"), kKindDevice, printers);
}

// The three print job hooks take no m_lock and rely on m_printer being atomic. Only this one
// passes on a sequence id; the other two send 0, and the last argument tells the outcomes apart.
void RDPSocket::OnPrintJobReceived(uint32_t jobId, uint32_t sequenceId) {
    PostEvent(QEL_MODULE_PRINT, m_printer, QELCC("PePr"), kKindPrint,
              {RdpPrintReplyRecord(jobId, sequenceId, 0x2001)});
}

void RDPSocket::OnPrintJobCompleted(uint32_t jobId) {
    PostEvent(QEL_MODULE_PRINT, m_printer, QELCC("PePr"), kKindPrint,
              {RdpPrintReplyRecord(jobId, 0, 0x2002)});
}

void RDPSocket::OnPrintJobFailed(uint32_t jobId) {
    PostEvent(QEL_MODULE_PRINT, m_printer, QELCC("PePr"), kKindPrint,
              {RdpPrintReplyRecord(jobId, 0, 0x2008)});
}
