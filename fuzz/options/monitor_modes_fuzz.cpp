// Monitor values as the server sent them, straight to the options sheet's mode reader, without the
// system object's own checks in front: the reader must stay within each value whatever its count
// says, and never list a size twice.
#include <cstddef>
#include <cstdint>

#include "client/windows/options/resolutions.h"
#include "framework/qel_list_impl.h"
#include "framework/qel_var_impl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto* monitors = new QELVarsImpl<iQELVars>(0);
    // Each value: a u16 length, then that many bytes (fewer at the end of the input).
    size_t at = 0;
    while (at + 2 <= size) {
        const size_t length = data[at] | data[at + 1] << 8;
        at += 2;
        const size_t take = length < size - at ? length : size - at;
        auto* value = new QELVarImpl<iQELVar>();
        value->SetData(72, static_cast<uint32_t>(take), data + at);
        monitors->Append(value);
        at += take;
    }
    qelc::options::ResolutionList list;
    const size_t offered = qelc::options::addServerModes(list, static_cast<iQELList*>(monitors));
    if (list.sizes().size() > offered) __builtin_trap();
    for (size_t i = 0; i < list.sizes().size(); ++i) {
        if (list.indexOf(list.at(i)) != i) __builtin_trap();
    }
    monitors->Release();
    return 0;
}
