// Reads arbitrary bytes as the clipboard records that QELSysMonPutPasteboardData is given, through
// the same preparation it does before anything reaches the clipboard: the first byte says how
// many records the rest is cut into (each but the last u16 length-prefixed).

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "framework/qel_list_impl.h"
#include "framework/qel_var_impl.h"
#include "sys/monitor/monitor_records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t records = 1 + data[0] % 4;
    size_t pos = 1;
    QELVarsImpl<iQELVars> items(0);
    for (size_t i = 0; i < records && pos < size; ++i) {
        size_t length = size - pos;
        if (i + 1 < records && length >= 2) {
            length = std::min<size_t>(size - pos - 2, size_t(data[pos] | (data[pos + 1] << 8)));
            pos += 2;
        }
        // Every other record under another kind, which must be skipped.
        const uint32_t kind = (i == 2) ? 3 : 74;
        items.Append(new QELVarImpl<iQELVar>(kind, uint32_t(length), data + pos));
        pos += length;
    }
    for (const QELClipboardItem& item : QELSysMonClipboardItems(&items)) {
        // Nothing grows beyond its record's raw size and the two zero bytes of texts.
        if (item.data.size() > kClipboardMaxRawSize + 2 || item.format < 1 || item.format > 6)
            __builtin_trap();
        if (item.format <= 2 && item.data.empty()) __builtin_trap();
    }
    return 0;
}
