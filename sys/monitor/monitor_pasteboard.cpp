#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <string>

#include "framework/qel_core.h"
#include "framework/qel_list_impl.h"
#include "framework/qel_session_msgs.h"
#include "framework/qel_var_impl.h"
#include "platform/gui/pasteboard.h"
#include "sys/monitor/monitor_impl.h"
#include "sys/objects/clipboard_records.h"
#include "sys/objects/cln_sys.h"
#include "sys/plugin/gui_host.h"
#include "sys/util/qel_text.h"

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

// Format 3: an RTF text whose last characters read "\par\pard}" ends its document there, in place.
void FixRtfTail(std::vector<uint8_t>& data, size_t rawSize) {
    static const char kTail[] = "\\par\\pard}";
    constexpr size_t kTailLength = sizeof kTail - 1;
    if (rawSize <= 11) return;
    size_t end = data.size();
    while (end > 0 && data[end - 1] == 0)
        --end;
    if (end < kTailLength + 1) return;
    const size_t start = end - kTailLength;
    for (size_t i = 0; i < kTailLength; ++i)
        if (std::tolower(data[start + i]) != std::tolower(uint8_t(kTail[i]))) return;
    data[start] = '}';
    data[start + 1] = 0;
}

// The text of format 1 or 2 with its line ends turned into CR; false for an empty text.
bool ToCarriageReturns(QELClipboardItem& item) {
    if (item.format == kClipUtf8) {
        std::string out;
        ConvertLineEndsA(out,
                         std::string_view(reinterpret_cast<const char*>(item.data.data()), item.data.size()),
                         "\r", 1);
        item.data.assign(out.begin(), out.end());
        return !item.data.empty();
    }
    // Whole units only, up to the first zero unit.
    std::u16string text(item.data.size() / 2, u'\0');
    std::memcpy(text.data(), item.data.data(), text.size() * 2);
    text.resize(std::min(text.size(), text.find(u'\0')));
    if (text.empty()) return false;
    char16_t cr = 0, lf = 0;
    GetLineEndCodes(text, &cr, &lf);
    std::u16string out;
    ConvertLineEndsW(out, text, &cr, 1);
    item.data.resize(out.size() * 2);
    std::memcpy(item.data.data(), out.data(), item.data.size());
    return true;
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
        std::vector<QELClipboardItem> out;
        const uint32_t count = QELGetListCount(items);
        for (uint32_t i = 0; i < count; ++i) {
            const uint8_t* value = nullptr;
            uint32_t size = 0, kind = 0;
            if (!qel_values::Bytes(items, i, &value, &size, &kind) || kind != kClipboardRecordKind) continue;
            QELClipboardItem item;
            // Refuses headers that claim more than the value holds or a raw size beyond the limit.
            if (!DecodeClipboardRecord(value, size, &item)) {
                QELCoreLogFn()(35, QEL_LOG_WARNING, 0, "Clipboard record skipped: %u bytes", size);
                continue;
            }
            if ((item.format == kClipUtf8 || item.format == kClipUtf16) && !ToCarriageReturns(item)) continue;
            if (item.format == kClipRtf) FixRtfTail(item.data, qel_wire::GetU32(value + 4));
            out.push_back(std::move(item));
        }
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
