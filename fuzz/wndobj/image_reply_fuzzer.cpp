// Reads arbitrary bytes as the server's image replies to a window: a window size and flags, then
// records (each u16 length-prefixed, the last one taking the rest) delivered in one reply, and
// the window asked for its off-screen image afterwards.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "framework/qel_list_impl.h"
#include "framework/qel_var_impl.h"
#include "fuzz/support/fuzz_reader.h"
#include "sys/objects/cln_wnd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzReader in(data, size);
    QELWindowInit init;
    init.id = 0x10002;
    init.state = 0x21;
    const int16_t width = int16_t(in.U8() + 1), height = int16_t(in.U8() + 1);
    init.bounds = {0, 0, width, height};
    init.flags = in.U8() & 0x41;
    const size_t records = 1 + in.U8() % 4;
    QELVarsImpl<iQELVars> reply(0);
    for (uint32_t word : {QEL_WND_OPER_IMAGE, 0u, 0u})
        reply.Append(new QELVarImpl<iQELVar>(word));
    for (size_t i = 0; i < records && in.Left(); ++i) {
        size_t length = in.Left();
        if (i + 1 < records) length = std::min<size_t>(in.U16(), in.Left());
        size_t got = 0;
        const uint8_t* record = in.Take(length, &got);
        auto* value = new QELVarImpl<iQELVar>();
        if (value->SetData(71, uint32_t(got), record) != QEL_OK) {
            value->Release();
            continue;
        }
        reply.Append(value);
    }
    auto* wnd = new QELClnWnd(nullptr, init);
    wnd->ProcessPeerEvent(QEL_BUNDLE_PEER_REPLY, &reply);
    std::vector<uint8_t> pixels;
    int32_t w = 0, h = 0;
    if (wnd->CopyOffscreen(&pixels, &w, &h) &&
        (w != width || h != height || pixels.size() != size_t(w) * h * 4))
        __builtin_trap();
    wnd->Release();
    return 0;
}
