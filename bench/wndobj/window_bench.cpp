// A full 1920 x 1080 screen update of a window, from the received reply to the off-screen image,
// beside the graphics library's decode alone of the same record, in rounds of one each. Ends with
// `ratio window_update_vs_decode V` (lower is better) and the decode's own speed. Beyond the
// decode, an update pays only for the hand-off to the window's off-draw queue and back (tens of
// microseconds): the decoder itself says whether every pixel is opaque, so that the picture
// replaces the old one without a second read of the decoded 8 MB.

#include <benchmark/benchmark.h>

#include "tests/support/bench_ratio.h"
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "framework/qel_list_impl.h"
#include "framework/qel_var_impl.h"
#include "sys/objects/cln_wnd.h"
#include "sys/util/qel_image.h"
#include "sys/util/qel_image_record.h"
#include "tests/support/image_records.h"

namespace {

constexpr int kW = 1920, kH = 1080;

// A desktop-like frame: a gradient with flat panels and text-like stripes, as planar 4:2:0 with
// zlib, the usual full update.
std::vector<uint8_t> FullUpdateRecord() {
    std::vector<uint8_t> rgba(size_t(kW) * kH * 4);
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            uint8_t* p = &rgba[(size_t(y) * kW + x) * 4];
            const bool panel = (x / 480 + y / 270) % 2 == 0;
            const bool ink = panel && (y % 18) < 12 && ((x * 7 + y * 3) % 23) < 9;
            p[0] = ink ? 20 : panel ? 240 : uint8_t(30 + y * 60 / kH);
            p[1] = ink ? 20 : panel ? 240 : uint8_t(60 + x * 80 / kW);
            p[2] = ink ? 30 : panel ? 235 : uint8_t(120 + (x + y) * 100 / (kW + kH));
            p[3] = 255;
        }
    QELImageDesc src{rgba.data(), kW, kH, 32, kQELLayoutRGBATopDown};
    std::vector<uint8_t> planar(MaxPlanarByteSize(kW, kH, 0));
    QELPlanarDesc p{planar.data(), kW, kH, 0, 0, planar.size()};
    planar.resize(ImageToPlanar32(&src, &p, 255));
    return qeltest::ImageRecord(kW, kH, kQELImagePlanar420, true, planar);
}

const std::vector<uint8_t>& Record() {
    static const std::vector<uint8_t> record = FullUpdateRecord();
    return record;
}

// Numbers the window's image requests as the peer does.
class Numberer : public QELBundleEventImpl<iQELBundleEvent> {
public:
    QELResult OnEvent(iQELBundle*, uint32_t code, iQELVars* args) override {
        if (code != QEL_BUNDLE_EVENT_DOOPER || QELGetListCount(args) < 3) return QEL_OK;
        auto* out = static_cast<iQELVars*>(QELGetVarAddress(QELGetListVar(args, 2)));
        if (out) out->Append(new QELVarImpl<iQELVar>(++id));
        return QEL_OK;
    }
    uint32_t id = 0;
};

// A visible local window that draws nothing.
class ShownWindow : public QELWndLocal {
public:
    bool IsVisible() override { return true; }
    void SetVisible(bool) override {}
    void SetFrame(const RECT&) override {}
    void SetTitle(const std::string&) override {}
    void InvalidateRect(const RECT&) override {}
};

// A window taking one full update per run: announced, asked for, replied.
class WindowUpdate {
public:
    WindowUpdate() {
        QELWindowInit init;
        init.id = 0x10001;
        init.state = 0x21;
        init.flags = 0x41;
        init.bounds = {0, 0, kW, kH};
        wnd_ = new QELClnWnd(nullptr, init);
        QELVarImpl<iQELVar> noGap(int32_t(1));
        wnd_->SetParam(QELCC("cwpr"), &noGap);
        wnd_->AttachLocal(std::make_shared<ShownWindow>());
        wnd_->AddEvent(&numberer_, nullptr, 0);
        wnd_->RequestImage();
    }
    ~WindowUpdate() {
        wnd_->RemoveEvent(&numberer_);
        wnd_->Release();
    }
    void operator()() {
        if (wnd_->PendingRequest() < 0) {
            // The server announces the change; the window asks for it at once.
            wnd_->ProcessPeerEvent(QELCC("weup"), nullptr);
        }
        const uint32_t id = uint32_t(wnd_->PendingRequest());
        // As the peer delivers it: three leading values of its own, the record borrowed.
        QELVarsImpl<iQELVars> reply(0);
        for (uint32_t word : {QEL_WND_OPER_IMAGE, id, 0u})
            reply.Append(new QELVarImpl<iQELVar>(word));
        const std::vector<uint8_t>& record = Record();
        reply.Append(new QELVarImpl<iQELVar>(71, uint32_t(record.size()), record.data()));
        wnd_->ProcessPeerEvent(QEL_BUNDLE_PEER_REPLY, &reply);
        benchmark::ClobberMemory();
        ++runs_;
    }
    bool AllTaken() const { return numberer_.id >= runs_; }

private:
    QELClnWnd* wnd_;
    Numberer numberer_;
    uint64_t runs_ = 0;
};

struct DecodeOnly {
    std::vector<uint8_t> out = std::vector<uint8_t>(size_t(kW) * kH * 4);
    void operator()() {
        const std::vector<uint8_t>& record = Record();
        QELImageDesc dst{out.data(), kW, kH, 32, kQELLayoutRGBATopDown};
        DecodeImageRecord(record.data(), record.size(), &dst);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
};

} // namespace

int main(int argc, char** argv) {
    Record();
    auto window = std::make_shared<WindowUpdate>();
    auto decode = std::make_shared<DecodeOnly>();
    benchsupport::RunFastest(
        argc, argv,
        {benchsupport::RegisterPaired(
             "window_update_fmt5_zlib", [window] { (*window)(); }, [decode] { (*decode)(); })
             ->Unit(benchmark::kMillisecond)},
        3);
    if (!window->AllTaken()) {
        std::fprintf(stderr, "replies were not taken\n");
        return 1;
    }
    benchsupport::PrintPairedRatio("window_update_vs_decode", "window_update_fmt5_zlib", double(kW) * kH * 4,
                                   "GB/s (decode, out)", 1e-9);
    return 0;
}
