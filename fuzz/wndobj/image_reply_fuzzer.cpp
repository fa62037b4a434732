// Reads arbitrary bytes as the server's image replies to a window, on the fuzzing thread: the
// window's queues run their blocks on the caller. The input is a window size and flags, then
// replies: a byte whose bits 0-1 give the record count less one, bits 2-3 the status (final,
// partial, an error, final) and bit 4 an id other than the pending one; then the records, each
// u16 length-prefixed (a length past the end takes the rest). The window is asked for its
// off-screen image afterwards.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "framework/qel_list_impl.h"
#include "framework/qel_var_impl.h"
#include "fuzz/support/fuzz_reader.h"
#include "platform/base/dispatch.h"
#include "sys/objects/cln_wnd.h"

namespace {

// A queue that runs sync blocks at once and async ones when the fuzzer drains it.
class InlineQueue : public qelp::Queue {
public:
    InlineQueue() : Queue("fuzz", std::make_shared<qelp::RunLoop>()) {}
    ~InlineQueue() override { m_loop->processPending(); }
    bool isCurrent() const override { return true; }
};

// A visible local window that checks what the window tells it.
class CheckingLocal : public QELWndLocal {
public:
    int32_t width, height;
    CheckingLocal(int32_t w, int32_t h) : width(w), height(h) {}
    bool IsVisible() override { return true; }
    void SetVisible(bool) override {}
    void SetFrame(const RECT&) override {}
    void SetTitle(const std::string&) override {}
    void InvalidateRect(const RECT& r) override {
        if (r.left >= r.right || r.top >= r.bottom) __builtin_trap();
    }
    // A changed rectangle lies inside the image.
    void ImageChanged(const RECT& r) override {
        if (r.left < 0 || r.top < 0 || r.right > width || r.bottom > height || r.left >= r.right ||
            r.top >= r.bottom)
            __builtin_trap();
    }
};

// The values a reply is made of, made once: each reply sets them afresh and lends them to one
// list, which the window only reads within the event (allocations were most of the time a run
// took).
struct ReplyParts {
    QELVarImpl<iQELVar>* head[3];
    QELVarImpl<iQELVar>* records[4];
    ReplyParts() {
        for (auto*& v : head)
            v = new QELVarImpl<iQELVar>(uint32_t(0));
        for (auto*& v : records)
            v = new QELVarImpl<iQELVar>();
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzReader in(data, size);
    QELWindowInit init;
    init.id = 0x10002;
    init.state = 0x21;
    const int16_t width = int16_t(in.U8() + 1), height = int16_t(in.U8() + 1);
    init.bounds = {0, 0, width, height};
    init.flags = in.U8() & 0x41;
    std::vector<InlineQueue*> queues;
    auto* wnd = new QELClnWnd(nullptr, init, [&](const char*) {
        auto q = std::make_unique<InlineQueue>();
        queues.push_back(q.get());
        return std::unique_ptr<qelp::Queue>(std::move(q));
    });
    wnd->AttachLocal(std::make_shared<CheckingLocal>(width, height));
    static const uint32_t statuses[] = {0, 8, uint32_t(-4), 0};
    static ReplyParts parts;
    QELVarsImpl<iQELVars> reply(0);
    while (in.Left()) {
        const uint32_t head = in.U8();
        const size_t records = 1 + (head & 3);
        const int64_t pending = wnd->PendingRequest();
        const uint32_t id = uint32_t(pending > 0 ? pending : 0) + ((head & 0x10) ? 1 : 0);
        const uint32_t words[] = {QEL_WND_OPER_IMAGE, id, statuses[(head >> 2) & 3]};
        reply.RemoveAll();
        for (size_t i = 0; i < 3; ++i) {
            parts.head[i]->SetData(3, sizeof words[i], &words[i]);
            reply.Append(parts.head[i]);
        }
        for (size_t i = 0; i < records && in.Left(); ++i) {
            size_t got = 0;
            const uint8_t* record = in.Take(in.U16(), &got);
            if (parts.records[i]->SetData(71, uint32_t(got), record) == QEL_OK)
                reply.Append(parts.records[i]);
        }
        wnd->ProcessPeerEvent(QEL_BUNDLE_PEER_REPLY, &reply);
        for (InlineQueue* q : queues)
            q->runLoop().processPending();
    }
    // The parts stay the harness's.
    reply.RemoveAll();
    std::vector<uint8_t> pixels;
    int32_t w = 0, h = 0;
    if (wnd->CopyOffscreen(&pixels, &w, &h) &&
        (w != width || h != height || pixels.size() != size_t(w) * h * 4))
        __builtin_trap();
    wnd->Release();
    return 0;
}
