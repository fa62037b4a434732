/*
 * Logs window messages and then answers them through the test's function or the default procedure.
 * One mutex guards the log and the answer function, and readers get copies, so a test can inspect
 * the log while messages still arrive.
 */
#include "tests/sys/winlayer/recorder.h"

namespace winlayer_test {

Recorder& Recorder::instance() {
    static Recorder r;
    return r;
}

LRESULT Recorder::windowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    Recorder& r = instance();
    Answer answer;
    {
        std::lock_guard<std::mutex> lock(r.m_mutex);
        Received rec{hwnd, msg, wParam, lParam, {}, std::this_thread::get_id()};
        // The text is copied now because the pointer need not outlive the message.
        if (msg == WM_SETTEXT && lParam) rec.text = reinterpret_cast<const char*>(lParam);
        r.m_received.push_back(rec);
        answer = r.m_answer;
    }
    LRESULT result = 0;
    // Runs on a copy outside the lock: an answer that sends a message or calls the recorder would
    // otherwise deadlock.
    if (answer && answer(hwnd, msg, wParam, lParam, result)) return result;
    return DefWindowProc(hwnd, msg, wParam, lParam);
}

void Recorder::setAnswer(Answer a) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_answer = std::move(a);
}

void Recorder::clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_received.clear();
}

std::vector<Received> Recorder::all() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_received;
}

std::vector<Received> Recorder::of(HWND hwnd, UINT onlyMsg) const {
    std::vector<Received> out;
    // all() takes the lock, so it must not be held here.
    for (const Received& r : all())
        if (r.hwnd == hwnd && (onlyMsg == 0 || r.msg == onlyMsg)) out.push_back(r);
    return out;
}

std::vector<UINT> Recorder::numbers(HWND hwnd) const {
    std::vector<UINT> out;
    for (const Received& r : of(hwnd))
        out.push_back(r.msg);
    return out;
}

} // namespace winlayer_test
