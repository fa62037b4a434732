#include "tests/support/session/loopback_session.h"

#include "framework/qel_classes.h"
#include "framework/qel_core.h"
#include "framework/qel_session_msgs.h"
#include "framework/iqel_socket.h"
#include "framework/iqel_sys.h"
#include "tests/support/session/peer_support.h"

namespace session_test {

namespace {

constexpr uint32_t kCredentialsWord = 0x01000001;
constexpr uint32_t kSecurityCode = 3;

void SetAnswer(iQELVars* parts, uint32_t value) {
    QELGetListVar(parts, 2)->SetData(3, sizeof(value), &value);
}

} // namespace

ClientEnd::~ClientEnd() {
    // Null when Create was not called or could not make the channel.
    if (!channel) return;
    channel->Close();
    channel->RemoveEvent(this);
    channel->Release();
}

void ClientEnd::Create() {
    void* out = nullptr;
    if (QELCoreCreateBundle(QELChannel_Info<>::ClassId(), QEL_IID_CHANNEL, &out) != 0) return;
    channel = static_cast<iQELChannel*>(out);
    if (QELCoreCreateBundle(QELSocket_Info<>::ClassId(), QEL_IID_SOCKET, &out) != 0) return;
    auto* socket = static_cast<iQELSocket*>(out);
    channel->AddEvent(this, nullptr, 0);
    channel->SetSocket(socket);
    socket->Release();
}

QELResult ClientEnd::OnEvent(iQELBundle*, uint32_t code, iQELVars* parts) {
    // The answer slot is part 2, so a request with fewer than three parts is left alone.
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

uint32_t ClientEnd::Status() {
    uint32_t status = 0;
    channel->GetStatus(&status);
    return status;
}

bool LoopbackSession::Open() {
    // The server goes first because the client needs its port below.
    if (!server.Start(&error)) return false;
    client.Create();
    peer = CreatePeer(&error);
    // Appends instead of assigning, to keep the reason CreatePeer may have written; the comma then
    // yields false.
    if (!peer || !client.channel) return error += " (no peer or no client channel)", false;
    if (client.channel->Connect("127.0.0.1", server.Port(), 1) != QEL_OK)
        return error = "the client channel did not start", false;
    // Both ends must agree: the server has accepted, and the client's status shows bit 0x2. Status
    // is polled every 5 ms, for up to 10 s.
    if (!server.WaitAccepted(kLoopbackWait) || !WaitUntil([&] { return (client.Status() & 0x2) != 0; }))
        return error = "the negotiation did not finish", false;
    // The recorder is attached before Connect, so events raised while the peer starts are logged
    // as well.
    peer->AddEvent(&events, nullptr, 0);
    if (peer->SetSys(sys) != QEL_OK || peer->SetChannel(client.channel) != QEL_OK ||
        peer->Connect() != QEL_OK)
        return error = "the peer did not start", false;
    return true;
}

bool LoopbackSession::OpenRunning() {
    if (!Open()) return false;
    std::string failure;
    // The server sends its ready message, waits for the answer and then sends the options.
    if (!server.Run({Step::Send(QELMSG_SERVER_READY, ReadyParts()), Step::Expect(QELMSG_READY_ANSWER),
                     Step::Send(QELMSG_SERVER_OPTIONS, {Part::SysOptions(0x1234)})},
                    &failure))
        return error = failure, false;
    // The script's end only proves the server's side; this event shows that the client has acted
    // on the options.
    if (!events.log.WaitFor(QEL_PEER_EVENT_STARTED, 1, kLoopbackWait))
        return error = "the system did not start", false;
    return true;
}

LoopbackSession::~LoopbackSession() {
    // This body runs before the members are destroyed, so the peer disconnects while the channel,
    // the server and the recorder still exist. peer is null when Open failed early.
    if (peer) {
        peer->Disconnect(0x2, 0, nullptr);
        peer->RemoveEvent(&events);
        peer->Release();
    }
    sys->Release();
}

uint32_t LoopbackSession::State() {
    // 99 is a preset that shows up if GetState writes nothing. The peer must exist, so call this
    // after a successful Open.
    uint32_t state = 99;
    peer->GetState(&state);
    return state;
}

std::vector<Part> ReadyParts() {
    return {Part::U32(0x51), Part::U32(7),   Part::Text("alice"), Part::U32(QEL_SYS_FLAG_CLIENT),
            Part::U32(9),    Part::U32(0x11)};
}

} // namespace session_test
