// Values built from peer bytes: text comparison and the monitor record must stay within the
// bytes they were given. The first byte picks the kind of both values, the second where the
// input splits into key and item.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "framework/qel_list_impl.h"
#include "framework/qel_var_impl.h"

namespace {

// A value that holds exactly these bytes, in a core buffer of exactly that size.
void Fill(QELVarImpl<>& v, uint32_t kind, const uint8_t* data, size_t size) {
    void* block = size ? QELCoreMalloc(size) : nullptr;
    if (size && !block)
        return;
    if (size)
        std::memcpy(block, data, size);
    if (v.AttachData(kind, uint32_t(size), block) != 0)
        QELCoreFree(block);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    const uint32_t kind = data[0] & 1 ? 66 : 64;
    const size_t rest = size - 2;
    const size_t split = rest ? data[1] % (rest + 1) : 0;
    const uint8_t* bytes = data + 2;

    QELVarImpl<> key, item;
    Fill(key, kind, bytes, split);
    Fill(item, kind, bytes + split, rest - split);
    QELCompareVarImpl<> cmp;
    int32_t r = 0;
    cmp.Compare(&r, static_cast<iQELVar*>(&key), &item);
    cmp.Compare(&r, static_cast<iQELVar*>(&item), &key);

    QELVarImpl<> monitor(QELMonitorSource{bytes, rest});
    uint32_t monitorSize = 0;
    monitor.GetSize(&monitorSize);
    if (monitorSize > rest)
        __builtin_trap();
    return 0;
}
