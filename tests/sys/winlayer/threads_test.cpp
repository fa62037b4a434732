// Window words, messages and timers used from several threads at once while the main thread runs
// the windows: run under the thread sanitizer, which reports any state shared without order.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "sys/winlayer/ns_win_window.h"
#include "sys/winlayer/win_api.h"
#include "sys/winlayer/win_messages.h"
#include "tests/sys/winlayer/qt_app.h"
#include "tests/sys/winlayer/recorder.h"
#include "tests/sys/winlayer/test_window.h"

using namespace winlayer_test;

namespace {

// A private message number that no part of the layer sends.
constexpr UINT kTestMessage = 0x7F01;

std::atomic<int> g_otherCalls{0};

LRESULT countingProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == kTestMessage) ++g_otherCalls;
    return DefWindowProc(hwnd, msg, wParam, lParam);
}

TEST(WindowThreads, WordsMessagesAndTimersFromOtherThreads) {
    registerTestClass(recordingProc());
    HWND h =
        CreateWindowEx(0, kTestClass, "threads", 0, 100, 100, 200, 100, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(h, nullptr);
    constexpr int kThreads = 4, kRounds = 200;
    std::atomic<int> finished{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                SetWindowLongPtr(h, GWLP_USERDATA, LONG_PTR(t * kRounds + i));
                (void)GetWindowLongPtr(h, GWLP_USERDATA);
                // The procedure changes under messages that other threads send.
                WNDPROC proc = (i % 2) ? &countingProc : recordingProc();
                SetWindowLongPtr(h, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(proc));
                SendMessage(h, kTestMessage, WPARAM(t), LPARAM(i));
                if (i % 20 == 0) {
                    SetTimer(h, UINT_PTR(100 + t), 5, nullptr);
                    KillTimer(h, UINT_PTR(100 + t));
                }
            }
            ++finished;
        });
    }
    const bool done = waitFor([&] { return finished.load() == kThreads; }, 60000);
    for (auto& w : workers)
        w.join();
    ASSERT_TRUE(done);
    const LONG_PTR last = GetWindowLongPtr(h, GWLP_USERDATA);
    EXPECT_GE(last, 0);
    EXPECT_LT(last, LONG_PTR(kThreads * kRounds));
    const size_t recorded = Recorder::instance().of(h, kTestMessage).size();
    EXPECT_EQ(recorded + size_t(g_otherCalls.load()), size_t(kThreads * kRounds))
        << "every message reached one of the two procedures";
    DestroyWindow(h);
    pump(20);
}

} // namespace
