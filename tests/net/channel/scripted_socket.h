#pragma once

// A socket double for the channel: it records every write with its flush flag, hands out the
// messages a test puts in its inbox, and connects, refuses or holds a connect as told. Only the
// behaviour that a real connection cannot show (batch boundaries, flush flags, a write that
// stalls) is tested with it.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "framework/iqel_socket.h"
#include "framework/qel_bundle_simple.h"
#include "framework/qel_list_impl.h"
#include "framework/qel_var_impl.h"
#include "framework/qel_msg_impl.h"
#include "tests/net/channel/channel_support.h"

namespace channel_support {

template <typename = int> struct ScriptedSocket_Info {
    static constexpr const char* ClassId() { return "6B1D0E52-94C3-4F0A-8E27-3D5A6C7B8E91"; }
    static constexpr const char* ClassName() { return "ScriptedSocket"; }
    static constexpr const char* InterfaceId() { return "9C6BE62C-B5C8-47B9-9BFA-8591A3E81AC9"; }
    static constexpr const char* InterfaceName() { return "iQELSocket"; }
};

class ScriptedSocket : public QELBundleSimpleImpl<iQELSocket, ScriptedSocket_Info<>> {
public:
    struct Write {
        uint32_t type;
        uint32_t value;
        uint32_t flush;
    };

    // Connect: refuse it (after 'oeer' -35), or hold it until connectGate opens.
    bool refuse = false;
    Gate connectGate;
    // While closed, every write waits for it (bounded by the test's own time limits).
    Gate writeGate;
    bool holdWrites = false;

    QELResult Connect(const char* host, uint32_t port) override {
        {
            std::lock_guard<std::mutex> g(m_lock);
            connectHost = host ? host : "<null>";
            connectPort = port;
            m_flags = 0x1;
        }
        if (refuse) {
            QELVarsImpl<iQELVars> args(0);
            args.Append(new QELVarImpl<iQELVar>(int32_t(-35)));
            args.Append(new QELVarImpl<iQELVar>("Could not connect"));
            FireEvent(kOeer, &args);
            CloseConnection();
            return -35;
        }
        // A Close while connecting ends the wait, as a real socket's shutdown would.
        while (!connectGate.Wait(10)) {
            std::lock_guard<std::mutex> g(m_lock);
            if (m_closed) return -35;
        }
        std::lock_guard<std::mutex> g(m_lock);
        if (m_closed) return -35;
        m_flags = 0x2;
        return 0;
    }
    QELResult Accept(int32_t) override { return -34; }
    QELResult Detach(int32_t*, iQELVar*) override { return -32; }
    QELResult Attach(int32_t, iQELVar*) override { return -43; }
    QELResult Renegotiate(uint32_t) override {
        ++renegotiations;
        return 0;
    }
    QELResult Close() override {
        {
            std::lock_guard<std::mutex> g(m_lock);
            ++closes;
        }
        CloseConnection();
        return 0;
    }
    QELResult Shutdown() override {
        {
            std::lock_guard<std::mutex> g(m_lock);
            ++shutdowns;
            shutdownAfterWrites = writes.size();
        }
        CloseConnection();
        return 0;
    }
    QELResult SendMessage(iQELMsg* message, uint32_t flush) override {
        if (holdWrites) writeGate.Wait(10000);
        std::lock_guard<std::mutex> g(m_lock);
        if (m_closed) return -36;
        writes.push_back({TypeOf(message), ValueOf(message), flush});
        return 0;
    }
    QELResult ReceiveMessage(iQELMsg** out) override {
        std::unique_lock<std::mutex> g(m_lock);
        ++reads;
        m_cv.wait(g, [this] { return m_closed || !m_inbox.empty(); });
        if (m_inbox.empty()) return -37;
        *out = m_inbox.front();
        m_inbox.pop_front();
        return 0;
    }
    QELResult GetFlags(uint32_t* out) override {
        std::lock_guard<std::mutex> g(m_lock);
        *out = m_flags;
        return 0;
    }
    QELResult EnableStatistics(uint32_t, uint32_t) override { return 0; }

    // The peer ends the connection: reads fail once the inbox is empty.
    void EndOfStream() { CloseConnection(); }
    // A connection opened elsewhere, as after Attach.
    void MarkEstablished() {
        std::lock_guard<std::mutex> g(m_lock);
        m_flags = 0x2;
    }
    // Messages the channel will read, in order.
    void Deliver(uint32_t type, uint32_t value) {
        std::lock_guard<std::mutex> g(m_lock);
        m_inbox.push_back(NewMsg(type, value));
        m_cv.notify_all();
    }
    std::vector<Write> Writes() {
        std::lock_guard<std::mutex> g(m_lock);
        return writes;
    }
    int Reads() {
        std::lock_guard<std::mutex> g(m_lock);
        return reads;
    }
    int Closes() {
        std::lock_guard<std::mutex> g(m_lock);
        return closes;
    }
    int Shutdowns() {
        std::lock_guard<std::mutex> g(m_lock);
        return shutdowns;
    }
    size_t ShutdownAfterWrites() {
        std::lock_guard<std::mutex> g(m_lock);
        return shutdownAfterWrites;
    }
    std::string Host() {
        std::lock_guard<std::mutex> g(m_lock);
        return connectHost;
    }

    ~ScriptedSocket() override {
        for (iQELMsg* m : m_inbox)
            m->Release();
    }

private:
    // 'oecl' once, when the connection had been opened or was being opened.
    void CloseConnection() {
        bool wasOpen;
        {
            std::lock_guard<std::mutex> g(m_lock);
            wasOpen = !m_closed && m_flags != 0;
            m_closed = true;
            m_flags = 0;
            m_cv.notify_all();
        }
        if (wasOpen) FireEvent(kOecl, nullptr);
    }

    std::mutex m_lock;
    std::condition_variable m_cv;
    std::deque<iQELMsg*> m_inbox;
    std::vector<Write> writes;
    std::string connectHost;
    uint32_t connectPort = 0;
    uint32_t m_flags = 0;
    bool m_closed = false;
    int reads = 0;
    int closes = 0;
    int shutdowns = 0;
    size_t shutdownAfterWrites = 0;

public:
    std::atomic<int> renegotiations{0};
};

} // namespace channel_support
