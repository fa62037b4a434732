#pragma once

// A small native server for trying the client out: it listens on loopback, checks one login,
// and serves a desktop with one application whose windows show moving content, each window in
// another pixel format. It accepts the client's clipboard. One session at a time; the next
// connection is accepted when the current one has closed.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/iqel_channel.h"
#include "framework/qel_bundle_event.h"

namespace qel_demo {

struct Options {
    std::string user;
    std::string password;
    uint16_t port = 0; // 0: an ephemeral port, read back with Port()
    int framesPerSecond = 10;
    // RDP clients instead, through the RDP socket adapter, with a window that it can draw.
    bool rdp = false;
};

// A value of a received message, copied out of the channel's pool.
struct Value {
    uint32_t kind = 0;
    std::vector<uint8_t> bytes;
};

struct Message {
    uint32_t type = 0;
    std::vector<Value> parts;
};

// One of the application's windows.
struct Window {
    uint32_t id = 0;
    const char* title = "";
    int16_t left = 0, top = 0, width = 0, height = 0;
    uint16_t format = 0;      // image record pixel format
    uint16_t compression = 0; // 0 raw, 1 zlib
    bool asked = true;        // a request came since the last change notice
};

class DemoServer {
public:
    explicit DemoServer(Options options);
    ~DemoServer();
    DemoServer(const DemoServer&) = delete;
    DemoServer& operator=(const DemoServer&) = delete;

    // Loads libqelnet from `libraryDir` through the core, binds the loopback listener and starts
    // serving. False, with the reason, when any of that fails.
    bool Start(const std::string& libraryDir, std::string* error);
    void Stop();
    uint16_t Port() const { return m_port; }

    int LoginsAccepted() const { return m_loginsAccepted.load(); }
    int LoginsRefused() const { return m_loginsRefused.load(); }
    int ImagesSent() const { return m_imagesSent.load(); }
    // The clipboard records (kind 74) that the client sent last.
    std::vector<std::vector<uint8_t>> Clipboard();

    // Plays client messages into a fresh session on a server that was never started: nothing is
    // sent, and what the messages leave behind (the clipboard) can be read afterwards.
    void Replay(const std::vector<Message>& messages);

    // The image record of a window's rectangle (window coordinates) at a frame; empty when the
    // rectangle is not inside the window.
    static std::vector<uint8_t> ImageRecord(const Window& window, int16_t left, int16_t top, int16_t right,
                                            int16_t bottom, uint32_t frame);
    static std::vector<Window> DefaultWindows();
    // The one window that RDP clients see: the adapter draws uncompressed RGBA images only.
    static std::vector<Window> RdpWindows();

private:
    class Events : public QELBundleEventImpl<iQELBundleEvent> {
    public:
        QELResult OnEvent(iQELBundle* sender, uint32_t code, iQELVars* args) override;
        DemoServer* m_owner = nullptr;
    };

    void OnChannelEvent(uint32_t code, iQELVars* args);
    void Run();
    bool OpenChannel();
    void CloseChannel();
    void AcceptNext();
    void Handle(const Message& message);
    void StartSession();
    void AnswerImage(const Message& message);
    // A display-mode change: applied when the mode is one the monitor offers; the answer
    // ('semm') says which, and an applied mode is announced in a new monitor list.
    bool AnswerMonitorMode(const Message& message);
    void SendMonitors();
    void AnnounceWindow(const Window& w);
    // A launch request ('socm'): each whole launch record starts one more window, up to a bound.
    bool AnswerLaunch(const Message& message);
    void ClipboardOffered(const Message& message);
    void ClipboardArrived(const Message& message);
    void Tick();
    QELResult Send(uint32_t type, const std::vector<Value>& parts);

    Options m_options;
    Events m_events;
    int m_listener = -1;
    uint16_t m_port = 0;
    std::thread m_worker;
    std::atomic<bool> m_stop{false};

    // Owned by the worker thread.
    iQELChannel* m_channel = nullptr;
    bool m_started = false;
    uint16_t m_modeWidth = 1024, m_modeHeight = 768;
    uint32_t m_frame = 0;
    uint32_t m_nextRequest = 1;
    uint32_t m_clipboardRequest = 0;
    std::vector<Window> m_windows;
    size_t m_launched = 0;

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Message> m_inbox;
    bool m_accepted = false;
    bool m_closed = false;
    std::vector<std::vector<uint8_t>> m_clipboard;

    std::atomic<int> m_loginsAccepted{0};
    std::atomic<int> m_loginsRefused{0};
    std::atomic<int> m_imagesSent{0};
};

} // namespace qel_demo
