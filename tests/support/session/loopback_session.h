#pragma once

// A whole session on loopback for tests: the client's real channel and socket made by class id,
// the peer loaded through the core with a system object stand-in, against the scripted server on
// the project's own accepting side, with TLS and a login.

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "framework/iqel_channel.h"
#include "framework/iqel_peer.h"
#include "framework/iqel_socket.h"
#include "framework/qel_bundle_event.h"
#include "framework/qel_classes.h"
#include "framework/qel_core.h"
#include "framework/qel_session_msgs.h"
#include "tests/support/session/peer_support.h"
#include "tests/support/session/scripted_server.h"
#include "tests/support/session/session_doubles.h"

namespace session_test {

constexpr auto kLoopbackWait = std::chrono::milliseconds(10000);
constexpr uint32_t kCredentialsWord = 0x01000001;
constexpr uint32_t kSecurityCode = 3;

template <typename Pred> inline bool WaitUntil(Pred pred, std::chrono::milliseconds timeout = kLoopbackWait) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

inline void SetAnswer(iQELVars* parts, uint32_t value) {
    QELGetListVar(parts, 2)->SetData(3, sizeof(value), &value);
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
    // Once the network plug-in is loaded.
    void Create() {
        void* out = nullptr;
        if (QELCoreCreateBundle(QELChannel_Info<>::ClassId(), QEL_IID_CHANNEL, &out) != 0) return;
        channel = static_cast<iQELChannel*>(out);
        if (QELCoreCreateBundle(QELSocket_Info<>::ClassId(), QEL_IID_SOCKET, &out) != 0) return;
        auto* socket = static_cast<iQELSocket*>(out);
        channel->AddEvent(this, nullptr, 0);
        channel->SetSocket(socket);
        socket->Release();
    }
    ~ClientEnd() override {
        if (!channel) return;
        channel->Close();
        channel->RemoveEvent(this);
        channel->Release();
    }
    QELResult OnEvent(iQELBundle*, uint32_t code, iQELVars* parts) override {
        if (code != QEL_SOCKET_EVENT_REQUEST || QELGetListCount(parts) < 3) return QEL_OK;
        const uint32_t word = QELGetVarU32(QELGetListVar(parts, 0));
        if ((word & 0xFFFF) == kSecurityCode) SetAnswer(parts, 1);
        if (word == kCredentialsWord) {
            SetAnswer(parts, 1);
            parts->Append(new QELVarImpl<iQELVar>(m_user.c_str()));
            parts->Append(new QELVarImpl<iQELVar>(m_password.c_str()));
        }
        return QEL_OK;
    }
    uint32_t Status() {
        uint32_t status = 0;
        channel->GetStatus(&status);
        return status;
    }

    iQELChannel* channel = nullptr;

private:
    std::string m_user;
    std::string m_password;
};

// The server's end, the client's end and the peer with its system object, connected and
// negotiated; the peer is in the handshake state.
struct LoopbackSession {
    ScriptedServer server{"alice", "pw-7"};
    ClientEnd client{"alice", "pw-7"};
    iQELPeer* peer = nullptr;
    TestSys* sys = new TestSys();
    Recorder events;
    std::string error;

    bool Open() {
        if (!server.Start(&error)) return false;
        client.Create();
        peer = CreatePeer(&error);
        if (!peer || !client.channel) return error += " (no peer or no client channel)", false;
        if (client.channel->Connect("127.0.0.1", server.Port(), 1) != QEL_OK)
            return error = "the client channel did not start", false;
        if (!server.WaitAccepted(kLoopbackWait) || !WaitUntil([&] { return (client.Status() & 0x2) != 0; }))
            return error = "the negotiation did not finish", false;
        peer->AddEvent(&events, nullptr, 0);
        if (peer->SetSys(sys) != QEL_OK || peer->SetChannel(client.channel) != QEL_OK ||
            peer->Connect() != QEL_OK)
            return error = "the peer did not start", false;
        return true;
    }
    ~LoopbackSession() {
        if (peer) {
            peer->Disconnect(0x2, 0, nullptr);
            peer->RemoveEvent(&events);
            peer->Release();
        }
        sys->Release();
    }
    uint32_t State() {
        uint32_t state = 99;
        peer->GetState(&state);
        return state;
    }
};

inline std::vector<Part> ReadyParts() {
    return {Part::U32(0x51), Part::U32(7),   Part::Text("alice"), Part::U32(QEL_SYS_FLAG_CLIENT),
            Part::U32(9),    Part::U32(0x11)};
}

} // namespace session_test
