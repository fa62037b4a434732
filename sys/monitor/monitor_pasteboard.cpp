#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

#include "framework/qel_core.h"
#include "framework/qel_list_impl.h"
#include "framework/qel_session_msgs.h"
#include "framework/qel_var_impl.h"
#include "platform/gui/pasteboard.h"
#include "sys/monitor/monitor_impl.h"
#include "sys/monitor/monitor_records.h"
#include "sys/objects/clipboard_records.h"
#include "sys/objects/cln_sys.h"
#include "sys/plugin/gui_host.h"

namespace {

// The clipboard's type of each clipboard format id, by id - 1.
constexpr const char* kFlavors[] = {
    "text/plain;charset=utf-8",
    "text/plain;charset=utf-16",
    "text/rtf",
    "image/png",
    "text/x-moz-url",
    "text/uri-list",
};

QELGuiSysHost& Host() {
    static QELGuiSysHost host;
    return host;
}

// The clipboard's types when it holds anything that this process did not write.
bool ForeignTypes(std::vector<std::string>* types) {
    *types = qelp::Pasteboard::general().types();
    if (types->empty()) return false;
    return std::find(types->begin(), types->end(), qelp::Pasteboard::kOwnMarkerType) == types->end();
}

} // namespace

void QELSysMonitor::EndRequest(int32_t value) {
    if (!m_requestSlot) return;
    *m_requestSlot = value;
    m_requestSlot = nullptr;
}

bool QELSysMonitor::PasteboardPresent() {
    std::lock_guard<std::recursive_mutex> lock(m_pasteboardLock);
    if (!m_pasteboardWatch) return false;
    if (!m_pasteboard) {
        EndRequest(-1);
        auto changes = m_changes;
        m_changeObserver = qelp::Pasteboard::general().addChangeObserver([changes] { ++*changes; });
        m_changesSeen = changes->load();
        m_pasteboard = true;
    }
    return true;
}

bool QELSysMonitor::PasteboardChanged() {
    std::lock_guard<std::recursive_mutex> lock(m_pasteboardLock);
    if (!PasteboardPresent()) return false;
    const uint64_t now = m_changes->load();
    if (now == m_changesSeen) return false;
    m_changesSeen = now;
    return true;
}

void QELSysMonitor::ReleasePasteboard() {
    std::lock_guard<std::recursive_mutex> lock(m_pasteboardLock);
    EndRequest(-1);
    if (!m_pasteboard) return;
    qelp::Pasteboard::general().removeChangeObserver(m_changeObserver);
    m_pasteboard = false;
}

uint32_t QELSysMonitor::SetPasteboardWatch(uint32_t on) {
    std::lock_guard<std::recursive_mutex> lock(m_pasteboardLock);
    m_pasteboardWatch = on;
    if (!on) ReleasePasteboard();
    return 1;
}

uint32_t QELSysMonitor::GetPasteboardFormats(iQELVars* formats) {
    if (!formats) return 0;
    std::lock_guard<std::recursive_mutex> lock(m_pasteboardLock);
    std::vector<std::string> types;
    if (!PasteboardPresent() || !ForeignTypes(&types)) return 0;
    bool present[kClipFileUrl + 1] = {};
    for (const std::string& type : types)
        present[QELClipboardFormatOfType(type)] = true;
    if (present[kClipBmp] && present[kClipUrl] && !present[kClipRtf] && !present[kClipFileUrl]) {
        formats->Append(new QELVarImpl<iQELVar>(uint32_t(kClipBmp)));
    } else {
        for (uint32_t id : {kClipBmp, kClipRtf, kClipUtf16, kClipUtf8})
            if (present[id]) formats->Append(new QELVarImpl<iQELVar>(id));
    }
    return QELGetListCount(formats) > 0;
}

uint32_t QELSysMonitor::GetPasteboardData(iQELVars* formats, iQELVars* out, uint16_t compress) {
    if (!formats || !out) return 0;
    std::lock_guard<std::recursive_mutex> lock(m_pasteboardLock);
    std::vector<std::string> types;
    const uint32_t count = QELGetListCount(formats);
    if (!PasteboardPresent() || count == 0 || !ForeignTypes(&types)) return 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t format = qel_values::U32(formats, i);
        std::vector<uint8_t> data;
        if (!Host().ReadClipboard(format, &data) || data.empty() || data.size() > kClipboardMaxRawSize)
            continue;
        std::vector<uint8_t> record;
        if (compress == 1) {
            record = BuildClipboardRecord(format, data.data(), data.size());
        } else {
            record.resize(kClipboardHeaderSize + data.size());
            qel_wire::PutU16(record.data(), uint16_t(format));
            qel_wire::PutU16(record.data() + 2, 0);
            qel_wire::PutU32(record.data() + 4, uint32_t(data.size()));
            qel_wire::PutU32(record.data() + 8, uint32_t(data.size()));
            std::memcpy(record.data() + kClipboardHeaderSize, data.data(), data.size());
        }
        if (record.empty()) continue;
        out->Append(new QELVarImpl<iQELVar>(kClipboardRecordKind, uint32_t(record.size()), record.data()));
    }
    return QELGetListCount(out) > 0;
}

uint32_t QELSysMonitor::OfferPasteboardFormats(iQELVars* formats) {
    std::lock_guard<std::recursive_mutex> lock(m_pasteboardLock);
    EndRequest(-1);
    if (!formats || !m_pasteboardWatch || !m_pasteboard) return 0;
    // The platform's pasteboard writes data at once and keeps no promises to fill in later.
    QELCoreLogFn()(35, QEL_LOG_WARNING, 0, "Clipboard formats cannot be offered without their data");
    return 0;
}

uint32_t QELSysMonitor::PutPasteboardData(uint32_t format, iQELVars* items) {
    bool put = false;
    {
        std::lock_guard<std::recursive_mutex> lock(m_pasteboardLock);
        if (!items || !PasteboardPresent()) {
            if (m_requestSlot && uint32_t(*m_requestSlot) == format) EndRequest(-1);
            return 0;
        }
        const std::vector<QELClipboardItem> out = QELSysMonClipboardItems(items);
        put = !out.empty() && Host().WriteClipboard(out);
        if (m_requestSlot && uint32_t(*m_requestSlot) == format) EndRequest(put ? 0 : -1);
    }
    if (put) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return put;
}

uint32_t QELSysMonSetPasteboardWatch(uint32_t on) {
    return QELSysMonitor::Instance().SetPasteboardWatch(on);
}
uint32_t QELSysMonGetPasteboardFormats(iQELVars* formats) {
    return QELSysMonitor::Instance().GetPasteboardFormats(formats);
}
uint32_t QELSysMonGetPasteboardData(iQELVars* formats, iQELVars* out, uint16_t compress) {
    return QELSysMonitor::Instance().GetPasteboardData(formats, out, compress);
}
uint32_t QELSysMonOfferPasteboardFormats(iQELVars* formats) {
    return QELSysMonitor::Instance().OfferPasteboardFormats(formats);
}
uint32_t QELSysMonPutPasteboardData(uint32_t format, iQELVars* items) {
    return QELSysMonitor::Instance().PutPasteboardData(format, items);
}

const char* QELSysMonFormatFlavor(uint32_t format) {
    return format >= kClipUtf8 && format <= kClipFileUrl ? kFlavors[format - 1] : nullptr;
}

uint32_t QELSysMonFlavorFormat(const char* flavor) {
    return flavor ? QELClipboardFormatOfType(flavor) : 0;
}
