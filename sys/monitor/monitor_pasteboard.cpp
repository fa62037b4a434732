#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>

#include "framework/qel_core.h"
#include "framework/qel_list_impl.h"
#include "framework/qel_session_msgs.h"
#include "framework/qel_var_impl.h"
#include "platform/base/dispatch.h"
#include "platform/base/run_loop.h"
#include "platform/gui/image.h"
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

// The types that each format is put and promised under, by id - 1. Plain "text/plain" is what
// the toolkit offers X clients as UTF8_STRING and STRING. Images have no PICT form here. The
// toolkit answers X clients' text/x-moz-url requests only from a URI list (converted into that
// type's UTF-16 form), so a URL goes on the clipboard as a URI list of one line.
const std::vector<std::string> kPutTypes[] = {
    {"text/plain;charset=utf-8", "text/plain"},
    {"text/plain;charset=utf-16"},
    {"text/rtf"},
    {"image/png"},
    {"text/uri-list"},
    {"text/uri-list"},
};

// How long a request for promised data waits for its answer, once per format and offer. The
// other client waits with it, and the main thread runs only the toolkit's events but user input
// meanwhile, so it is kept short.
constexpr auto kRequestWait = std::chrono::seconds(5);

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

// The clipboard lives on the main thread: work from other threads is done there, and no lock is
// held while waiting for it, so that the main thread never waits for a thread that waits for it.
uint32_t OnMainThread(const std::function<uint32_t()>& work) {
    if (qelp::isMainThread()) return work();
    uint32_t result = 0;
    return qelp::performOnMainAndWait([&] { result = work(); }) ? result : 0;
}

// The platform's items for the records' items: one per type of each item's format; an image
// that does not decode is left out.
std::vector<qelp::Pasteboard::Item> PlatformItems(const std::vector<QELClipboardItem>& items) {
    std::vector<qelp::Pasteboard::Item> out;
    for (const QELClipboardItem& item : items) {
        if (item.format < kClipUtf8 || item.format > kClipFileUrl) continue;
        if (item.format == kClipBmp) {
            if (qelp::Bitmap::fromData(item.data.data(), item.data.size()))
                out.push_back({"image/bmp", item.data});
            continue;
        }
        for (const std::string& type : kPutTypes[item.format - 1])
            out.push_back({type, item.data});
    }
    return out;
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
    if (m_offer) qelp::Pasteboard::general().dropPromiseProvider();
    m_offer = 0;
    if (!m_pasteboard) return;
    qelp::Pasteboard::general().removeChangeObserver(m_changeObserver);
    m_pasteboard = false;
}

uint32_t QELSysMonitor::SetPasteboardWatch(uint32_t on) {
    {
        std::lock_guard<std::recursive_mutex> lock(m_pasteboardLock);
        m_pasteboardWatch = on;
    }
    if (!on) ReleasePasteboard();
    return 1;
}

uint32_t QELSysMonitor::GetPasteboardFormats(iQELVars* formats) {
    if (!formats) return 0;
    return OnMainThread([&]() -> uint32_t {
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
    });
}

uint32_t QELSysMonitor::GetPasteboardData(iQELVars* formats, iQELVars* out, uint16_t compress) {
    if (!formats || !out) return 0;
    return OnMainThread([&]() -> uint32_t {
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
            out->Append(
                new QELVarImpl<iQELVar>(kClipboardRecordKind, uint32_t(record.size()), record.data()));
        }
        return QELGetListCount(out) > 0;
    });
}

uint32_t QELSysMonitor::OfferPasteboardFormats(iQELVars* formats) {
    return OnMainThread([&]() -> uint32_t {
        std::lock_guard<std::recursive_mutex> lock(m_pasteboardLock);
        EndRequest(-1);
        if (!formats || !m_pasteboardWatch || !m_pasteboard) return 0;
        std::vector<std::string> types;
        std::vector<uint32_t> offered;
        const uint32_t count = QELGetListCount(formats);
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t format = qel_values::U32(formats, i);
            if (format < kClipUtf8 || format > kClipFileUrl) continue;
            offered.push_back(format);
            for (const std::string& type : kPutTypes[format - 1])
                if (std::find(types.begin(), types.end(), type) == types.end()) types.push_back(type);
        }
        const uint64_t offer = ++m_offers;
        m_unanswered = 0;
        const bool written =
            qelp::Pasteboard::general().promiseTypes(types, [this, offer, offered](const std::string& type) {
                // The first offered format put under the type: URLs and file URLs share theirs.
                for (uint32_t format : offered) {
                    const std::vector<std::string>& t = kPutTypes[format - 1];
                    if (std::find(t.begin(), t.end(), type) != t.end()) return KeepPromise(offer, format);
                }
            });
        m_offer = written ? offer : 0;
        return written && !types.empty();
    });
}

void QELSysMonitor::KeepPromise(uint64_t offer, uint32_t format) {
    int32_t slot = int32_t(format);
    {
        std::lock_guard<std::recursive_mutex> lock(m_pasteboardLock);
        if (!m_pasteboard || offer != m_offer || (m_unanswered & (1u << format))) return;
        EndRequest(0);
        m_requestSlot = &slot;
        // A listener on this thread may put the data at once.
        Notify(QELSM_EV_PASTEBOARD_REQUEST, &slot);
        if (slot == 0 || slot == -1) {
            if (m_requestSlot == &slot) m_requestSlot = nullptr;
            return;
        }
    }
    // The toolkit's events run meanwhile (not user input), so that puts from other threads, which
    // are done on this one, can answer. The slot is read and written under the lock only.
    const auto answered = [&] {
        std::lock_guard<std::recursive_mutex> lock(m_pasteboardLock);
        return slot == 0 || slot == -1;
    };
    qelp::Pasteboard::waitWhileKeeping(answered,
                                       std::chrono::duration_cast<std::chrono::milliseconds>(kRequestWait));
    std::lock_guard<std::recursive_mutex> lock(m_pasteboardLock);
    if (m_requestSlot == &slot) {
        m_requestSlot = nullptr;
        if (offer == m_offer) m_unanswered |= 1u << format;
    }
}

uint32_t QELSysMonitor::PutPasteboardData(uint32_t format, iQELVars* items) {
    const uint32_t put = OnMainThread([&]() -> uint32_t {
        std::lock_guard<std::recursive_mutex> lock(m_pasteboardLock);
        if (!items || !PasteboardPresent()) {
            if (m_requestSlot && uint32_t(*m_requestSlot) == format) EndRequest(-1);
            return 0;
        }
        const std::vector<qelp::Pasteboard::Item> out = PlatformItems(QELSysMonClipboardItems(items));
        qelp::Pasteboard& board = qelp::Pasteboard::general();
        // Data for our own offer keep its promises; otherwise they replace the clipboard's contents.
        const bool put = !out.empty() && (board.keepPromises(out) || board.writeItems(out));
        if (m_requestSlot && uint32_t(*m_requestSlot) == format) EndRequest(put ? 0 : -1);
        return put;
    });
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
