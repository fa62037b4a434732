// The system object's half of the clipboard bridge: offers of the local clipboard, the server's
// requests for its data, and the server's data written to the local clipboard. Every exchange
// needs the system started with clipboard sharing (flag 0x2) on.

#include <pthread.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "framework/qel_core.h"
#include "sys/objects/clipboard_records.h"
#include "sys/objects/cln_sys.h"
#include "sys/objects/sys_codes.h"
#include "sys/objects/sys_host.h"

namespace {

bool SharingOn(QELClnSys* sys) {
    uint32_t flags = 0;
    sys->GetFlags(&flags);
    return (flags & kSysFlagStarted) && (flags & kSysFlagClipboard);
}

} // namespace

void QELClnSys::PasteboardChanged() {
    uint32_t flags = 0;
    GetFlags(&flags);
    if (flags & kSysFlagClipboard) OfferClipboard();
}

void QELClnSys::OfferClipboard() {
    if (!IsStarted()) return;
    QELVarsImpl<iQELVars> offer(0);
    if (ReadClipboardOffer(&offer) > 0) FireEvent(QEL_SYS_EVENT_CLIPBOARD, &offer);
}

uint32_t QELClnSys::ReadClipboardOffer(iQELVars* list) {
    for (uint32_t id : QELGetSysHost()->ClipboardOffer())
        if (id) list->Append(new QELVarImpl<iQELVar>(id));
    return QELGetListCount(list);
}

uint32_t QELClnSys::ReadClipboardData(iQELVars* input, iQELVars* output) {
    // The server may read the user's clipboard only while the user shares it.
    if (!output || !SharingOn(this)) return 0;
    QELSysHost* host = QELGetSysHost();
    const uint32_t count = QELGetListCount(input);
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t format = qel_values::U32(input, i);
        if (format < kClipUtf8 || format > kClipBmp) continue;
        std::vector<uint8_t> data;
        if (!host->ReadClipboard(format, &data) || data.empty()) continue;
        const std::vector<uint8_t> record = BuildClipboardRecord(format, data.data(), data.size());
        if (record.empty()) continue;
        auto* value = new QELVarImpl<iQELVar>(kClipboardRecordKind, uint32_t(record.size()), record.data());
        if (QELGetVarKind(value) != kClipboardRecordKind) {
            value->Release();
            continue;
        }
        output->Append(value);
    }
    return QELGetListCount(output);
}

uint32_t QELClnSys::WriteClipboard(iQELVars* records) {
    if (!SharingOn(this)) return 0;
    std::vector<QELClipboardItem> items;
    const uint32_t count = QELGetListCount(records);
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* data = nullptr;
        uint32_t size = 0, kind = 0;
        if (!qel_values::Bytes(records, i, &data, &size, &kind) || kind != kClipboardRecordKind || !data)
            continue;
        QELClipboardItem item;
        if (!DecodeClipboardRecord(data, size, &item)) {
            QELCoreLogFn()(35, QEL_LOG_WARNING, QEL_E_SIZE, "Clipboard record skipped: %u bytes", size);
            continue;
        }
        items.push_back(std::move(item));
    }
    if (items.empty() || !QELGetSysHost()->WriteClipboard(items)) return 0;
    return uint32_t(items.size());
}

QELResult QELClnSys::ServerClipboard(iQELVars* args) {
    if (!SharingOn(this)) return QEL_OK;
    // Records the server sends along are written at once; bare format ids are asked for.
    const uint32_t count = QELGetListCount(args);
    for (uint32_t i = 0; i < count; ++i) {
        if (QELGetVarKind(QELGetListVar(args, i)) == kClipboardRecordKind) {
            WriteClipboard(args);
            return QEL_OK;
        }
    }
    // The peer puts the request's id into the results before it sends the request. A later
    // request supersedes this one: the reply of an older one is not written over the newer.
    QELVarsImpl<iQELVars> results(0);
    m_clipboardSender = uint64_t(pthread_self());
    const QELResult result = RaiseOperation(kSysOperClipboard, args, &results);
    m_clipboardRequest = QELGetListCount(&results) ? qel_values::U32(&results, 0) : 0;
    m_clipboardSender = 0;
    return result;
}

bool QELClnSys::TakeClipboardReply(uint32_t id) {
    if (id == 0) return false;
    const uint64_t self = uint64_t(pthread_self());
    if (id != m_clipboardRequest.load() && m_clipboardSender.load() != 0 &&
        m_clipboardSender.load() != self) {
        // The reply overtook the store of its id, which follows at once.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (m_clipboardSender.load() != 0 && std::chrono::steady_clock::now() < end)
            std::this_thread::yield();
    }
    uint32_t expected = id;
    return m_clipboardRequest.compare_exchange_strong(expected, 0);
}
