#include "sys/monitor/monitor_records.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

#include "framework/qel_core.h"
#include "framework/qel_session_msgs.h"
#include "sys/objects/cln_sys.h"
#include "sys/util/qel_text.h"

namespace {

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

// The record's bytes, checked and inflated. URLs (formats 5 and 6) keep their bytes as they are,
// as images do, so they are read under the image's format and given their own back.
bool Decode(const uint8_t* value, uint32_t size, QELClipboardItem* item) {
    if (size < kClipboardHeaderSize) return false;
    const uint32_t format = qel_wire::GetU16(value);
    if (format != kClipUrl && format != kClipFileUrl) return DecodeClipboardRecord(value, size, item);
    std::vector<uint8_t> asImage(value, value + size);
    qel_wire::PutU16(asImage.data(), uint16_t(kClipBmp));
    if (!DecodeClipboardRecord(asImage.data(), size, item)) return false;
    item->format = format;
    return true;
}

} // namespace

std::vector<QELClipboardItem> QELSysMonClipboardItems(iQELVars* records) {
    std::vector<QELClipboardItem> out;
    const uint32_t count = QELGetListCount(records);
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* value = nullptr;
        uint32_t size = 0, kind = 0;
        if (!qel_values::Bytes(records, i, &value, &size, &kind) || kind != kClipboardRecordKind) continue;
        QELClipboardItem item;
        if (!Decode(value, size, &item)) {
            QELCoreLogFn()(35, QEL_LOG_WARNING, 0, "Clipboard record skipped: %u bytes", size);
            continue;
        }
        if ((item.format == kClipUtf8 || item.format == kClipUtf16) && !ToCarriageReturns(item)) continue;
        if (item.format == kClipRtf) FixRtfTail(item.data, qel_wire::GetU32(value + 4));
        out.push_back(std::move(item));
    }
    return out;
}
