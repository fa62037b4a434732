#pragma once

// A whole session on loopback for the tests of the peer and of the components it serves: the
// scripted server, the client's real channel and socket made by class id, and the peer with a
// system object double, connected and negotiated over TLS with a login.

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "framework/iqel_channel.h"
#include "framework/iqel_peer.h"
#include "framework/qel_bundle_event.h"
#include "tests/support/session/scripted_server.h"
#include "tests/support/session/session_doubles.h"

namespace session_test {

constexpr auto kLoopbackWait = std::chrono::milliseconds(10000);

template <typename Pred> bool WaitUntil(Pred pred, std::chrono::milliseconds timeout = kLoopbackWait) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Records the events it hears.
class Recorder : public QELBundleEventImpl<iQELBundleEvent> {
public:
    CallLog log;
    QELResult OnEvent(iQELBundle*, uint32_t code, iQELVars* args) override {
        log.Add(code, args);
        return QEL_OK;
    }
};

// The application's part at the client's end: the channel with its socket, made by class id,
// and the negotiation's answers (TLS accepted, the login given).
class ClientEnd : public QELBundleEventImpl<iQELBundleEvent> {
public:
    ClientEnd(std::string user, std::string password)
        : m_user(std::move(user)), m_password(std::move(password)) {}
    ~ClientEnd() override;
    // Once the network plug-in is loaded.
    void Create();
    QELResult OnEvent(iQELBundle*, uint32_t code, iQELVars* parts) override;
    uint32_t Status();

    iQELChannel* channel = nullptr;

private:
    std::string m_user;
    std::string m_password;
};

// The server's end, the client's end and the peer with its system object, connected and
// negotiated; after Open the peer is in the handshake state.
struct LoopbackSession {
    ScriptedServer server{"alice", "pw-7"};
    ClientEnd client{"alice", "pw-7"};
    iQELPeer* peer = nullptr;
    TestSys* sys = new TestSys();
    Recorder events;
    std::string error;

    bool Open();
    // Open, then the server's ready message and options: the system object is started.
    bool OpenRunning();
    ~LoopbackSession();
    uint32_t State();
};

// The parts of the server's ready message.
std::vector<Part> ReadyParts();

} // namespace session_test
