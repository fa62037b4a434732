#pragma once

// A window procedure that records every message it receives (on the window thread) and then
// answers as the test says, by default through the default window procedure.

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sys/winlayer/win_api.h"

namespace winlayer_test {

struct Received {
    HWND hwnd;
    UINT msg;
    WPARAM wParam;
    LPARAM lParam;
    std::string text; // the title of WM_SETTEXT
    std::thread::id thread;
};

class Recorder {
public:
    static Recorder& instance();
    static LRESULT windowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

    // Answers a message instead of the default procedure when the function returns true.
    using Answer = std::function<bool(HWND, UINT, WPARAM, LPARAM, LRESULT&)>;
    void setAnswer(Answer a);
    void clear();
    std::vector<Received> all() const;
    // The messages of one window, optionally only those with the given number.
    std::vector<Received> of(HWND hwnd, UINT onlyMsg = 0) const;
    std::vector<UINT> numbers(HWND hwnd) const;

private:
    mutable std::mutex m_mutex;
    std::vector<Received> m_received;
    Answer m_answer;
};

inline WNDPROC recordingProc() {
    return &Recorder::windowProc;
}

} // namespace winlayer_test
