#pragma once

// A small native server for trying the client out: it listens on loopback, checks one login,
// and serves a desktop with one application whose windows show moving content, each window in
// another pixel format. It accepts the client's clipboard. Each connection is a session of its
// own on a thread of its own, up to kMaxSessions at once, so that a client that stays idle keeps
// no other one out.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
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
    // A full session instead of the application's windows: one desktop window (flag 0x40) the
    // size of the monitor, announced with the full-session server flag.
    bool desktop = false;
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
    bool desktop = false;     // the session's desktop window (flag 0x40)
};

class DemoServer {
public:
    // Sessions served at once; a connection beyond them is closed at once.
    static constexpr size_t kMaxSessions = 16;

    explicit DemoServer(Options options);
    ~DemoServer();
    DemoServer(const DemoServer&) = delete;
    DemoServer& operator=(const DemoServer&) = delete;

    // Loads libqelnet from `libraryDir` through the core, binds the loopback listener and starts
    // serving. False, with the reason, when any of that fails.
    bool Start(const std::string& libraryDir, std::string* error);
    // Ends every session and the listener; returns within about a second whatever the clients do.
    void Stop();
    uint16_t Port() const { return m_port; }

    int LoginsAccepted() const { return m_loginsAccepted.load(); }
    int LoginsRefused() const { return m_loginsRefused.load(); }
    int ImagesSent() const { return m_imagesSent.load(); }
    // Sessions whose client is connected now.
    int Sessions();
    // The clipboard records (kind 74) that a client sent last.
    std::vector<std::vector<uint8_t>> Clipboard();

    // Plays client messages into a fresh session on a server that was never started: nothing is
    // sent, and what the messages leave behind (the clipboard) can be read afterwards. Windows,
    // when given, stand in for the session's own, and a launched window copies the first of them
    // (small ones keep a fuzzer's image requests cheap).
    void Replay(const std::vector<Message>& messages, const std::vector<Window>& windows = {});

    // The image record of a window's rectangle (window coordinates) at a frame; empty when the
    // rectangle is not inside the window.
    static std::vector<uint8_t> ImageRecord(const Window& window, int16_t left, int16_t top, int16_t right,
                                            int16_t bottom, uint32_t frame);
    static std::vector<Window> DefaultWindows();
    // The one window that RDP clients see: the adapter draws uncompressed RGBA images only.
    static std::vector<Window> RdpWindows();
    // The desktop window of a full session, width x height.
    static std::vector<Window> DesktopWindows(int16_t width, int16_t height);
    // The windows that a session of these options starts with.
    static std::vector<Window> WindowsFor(const Options& options);

private:
    class Session;
    friend class Session;

    void Accept();
    // Joins and removes the sessions that have ended (all of them with `all`).
    void Reap(bool all);

    Options m_options;
    int m_listener = -1;
    uint16_t m_port = 0;
    std::thread m_acceptor;
    std::atomic<bool> m_stop{false};

    std::mutex m_sessionsMutex;
    std::vector<std::unique_ptr<Session>> m_sessions;

    std::mutex m_mutex;
    std::vector<std::vector<uint8_t>> m_clipboard;

    std::atomic<int> m_loginsAccepted{0};
    std::atomic<int> m_loginsRefused{0};
    std::atomic<int> m_imagesSent{0};
};

} // namespace qel_demo
