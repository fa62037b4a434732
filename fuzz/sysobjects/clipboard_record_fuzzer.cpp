// Reads arbitrary bytes as the server's clipboard records: the first byte says how many records
// the rest is cut into (each u16 length-prefixed); every record goes through the decoder, and the
// whole set through the system object's write to the clipboard.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "framework/qel_list_impl.h"
#include "framework/qel_var_impl.h"
#include "sys/objects/clipboard_records.h"
#include "sys/objects/cln_sys.h"
#include "sys/objects/sys_codes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t records = 1 + data[0] % 4;
    size_t pos = 1;
    QELVarsImpl<iQELVars> values(0);
    for (size_t i = 0; i < records && pos < size; ++i) {
        size_t length = size - pos;
        if (i + 1 < records && length >= 2) {
            length = std::min<size_t>(size - pos - 2, size_t(data[pos] | (data[pos + 1] << 8)));
            pos += 2;
        }
        const uint8_t* record = data + pos;
        pos += length;
        QELClipboardItem item;
        if (DecodeClipboardRecord(record, length, &item) && item.data.size() > kClipboardMaxRawSize + 2)
            __builtin_trap();
        auto* value = new QELVarImpl<iQELVar>();
        if (value->SetData(kClipboardRecordKind, uint32_t(length), record) != QEL_OK) {
            value->Release();
            continue;
        }
        values.Append(value);
    }
    auto* sys = new QELClnSys();
    sys->SetFlags(kSysFlagClipboard);
    sys->Start(nullptr);
    QELVarsImpl<iQELVars> reply(0);
    const uint32_t header[] = {kSysOperClipboard, 1, 0};
    for (uint32_t word : header)
        reply.Append(new QELVarImpl<iQELVar>(word));
    reply.AppendFrom(&values, 0, QEL_LIST_ALL, 0);
    values.RemoveAll();
    sys->ProcessPeerEvent(QEL_BUNDLE_PEER_REPLY, &reply);
    sys->Release();
    return 0;
}
