// Presenting a remote desktop's update in its session window, on Qt's offscreen platform with the
// picture scaled to fit the screen: from the window object's off-screen image to the painted
// widget. A 64 x 64 update of a 1920 x 1080 desktop against the whole picture, in paired rounds.
// Ends with `ratio present_small_vs_whole V` (lower is better) and the whole picture's rate.

#include <benchmark/benchmark.h>

#include "tests/support/bench_ratio.h"

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/gui/application.h"
#include "sys/objects/cln_app.h"
#include "sys/objects/cln_sys.h"
#include "sys/objects/cln_wnd.h"
#include "sys/objects/sys_codes.h"
#include "sys/plugin/gui_host.h"
#include "sys/session/session_window.h"
#include "sys/util/qel_image_record.h"
#include "sys/winlayer/ns_window.h"

namespace {

constexpr int kW = 1920, kH = 1080, kSmall = 64;

// A raw record of format 2 (BGRA, top row first) over the whole desktop: a gradient.
std::vector<uint8_t> WholeRecord() {
    std::vector<uint8_t> data(size_t(kW) * kH * 4);
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            uint8_t* p = &data[(size_t(y) * kW + x) * 4];
            p[0] = uint8_t(x * 255 / kW);
            p[1] = uint8_t(y * 255 / kH);
            p[2] = uint8_t((x + y) & 0xFF);
            p[3] = 255;
        }
    const QELImageRecordHeader h{0, 0, kW, kH, 2, 0, uint32_t(data.size()), uint32_t(data.size())};
    std::vector<uint8_t> out(kQELImageRecordHeaderSize);
    WriteImageRecordHeader(h, out.data());
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// Runs the main loop until the condition holds or 10 s have passed.
bool RunUntil(const std::function<bool()>& done) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > 10000) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    new qelp::Application(argc, argv);
    static QELGuiSysHost host;
    QELSetSysHost(&host);
    QELCSessionWindowRegisterClass();

    auto* sys = new QELClnSys();
    sys->Start(nullptr);
    sys->SetFlags(kSysFlagWorldScaling);
    auto* app = new QELClnApp(sys, 5, 1, "app", "exe", 0, 0);
    QELWindowInit init;
    init.id = 0x50021;
    init.flags = 0x41; // a desktop window: its session window scales the picture
    init.state = 0x21;
    init.bounds = {0, 0, kW, kH};
    init.title = "desk";
    auto* wnd = new QELClnWnd(app, init);
    host.CreateLocalWindow(wnd);
    const HWND hwnd = wnd->LocalWindow();
    const auto session = std::dynamic_pointer_cast<QELCSessionWindow>(NSWindow::fromHandle(hwnd));
    const std::vector<uint8_t> record = WholeRecord();
    if (!session || !wnd->QueueImageRecord(record.data(), record.size()) ||
        !RunUntil([&] { return session->isVisible() && session->imageSize() == QSize(kW, kH); })) {
        std::fprintf(stderr, "the session window did not show the picture\n");
        return 1;
    }
    std::fprintf(stderr, "picture shown at %.0f %%\n", double(session->frameScale()) * 100);

    const RECT small{kW / 2, kH / 2, kW / 2 + kSmall, kH / 2 + kSmall};
    benchsupport::RunFastest(argc, argv,
                             {benchsupport::RegisterPaired(
                                  "present_64x64_of_1920x1080",
                                  [&] {
                                      QELPresentImage(hwnd, &small, 1);
                                      QCoreApplication::processEvents();
                                  },
                                  [&] {
                                      QELPresentImage(hwnd, nullptr, 0);
                                      QCoreApplication::processEvents();
                                  })
                                  ->Unit(benchmark::kMicrosecond)},
                             3);
    benchsupport::PrintPairedRatio("present_small_vs_whole", "present_64x64_of_1920x1080", 1,
                                   "whole pictures/s (reference)");
    wnd->Release();
    app->Release();
    sys->Release();
    return 0;
}
