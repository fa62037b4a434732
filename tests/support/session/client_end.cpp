/*
 * Stands in for the application on the client side of a connection. Create makes a channel,
 * registers this object as its listener and gives it a socket. The channel then reports the
 * negotiation's requests to OnEvent, which answers by changing the request's own part list in
 * place. Create has to succeed before Status is called, since that uses the channel without a
 * check.
 */
#include "tests/support/session/client_end.h"

#include "framework/iqel_socket.h"
#include "framework/qel_classes.h"
#include "framework/qel_core.h"
#include "framework/qel_var_impl.h"

namespace session_test {

namespace {

constexpr uint32_t kCredentialsWord = 0x01000001;
constexpr uint32_t kSecurityCode = 3;

void SetAnswer(iQELVars* parts, uint32_t value) {
    QELGetListVar(parts, 2)->SetData(3, sizeof(value), &value);
}

} // namespace

ClientEnd::ClientEnd(std::string user, std::string password)
    : m_user(std::move(user)), m_password(std::move(password)) {}

void ClientEnd::Create() {
    void* out = nullptr;
    // An early return here leaves channel null, which the destructor accepts.
    if (QELCoreCreateBundle(QELChannel_Info<>::ClassId(), QEL_IID_CHANNEL, &out) != 0) return;
    channel = static_cast<iQELChannel*>(out);
    if (QELCoreCreateBundle(QELSocket_Info<>::ClassId(), QEL_IID_SOCKET, &out) != 0) return;
    auto* socket = static_cast<iQELSocket*>(out);
    channel->AddEvent(this, nullptr, 0);
    channel->SetSocket(socket);
    socket->Release();
}

ClientEnd::~ClientEnd() {
    if (!channel) return;
    channel->Close();
    // Unregistered before the release, so the channel does not keep a pointer to a destroyed
    // listener if others still hold it.
    channel->RemoveEvent(this);
    channel->Release();
}

QELResult ClientEnd::OnEvent(iQELBundle*, uint32_t code, iQELVars* parts) {
    if (code != QEL_SOCKET_EVENT_REQUEST || QELGetListCount(parts) < 3) return QEL_OK;
    const uint32_t word = QELGetVarU32(QELGetListVar(parts, 0));
    // Only the low 16 bits are compared: 0x00010003 would match, while the credentials word ends
    // in 1 and does not.
    if ((word & 0xFFFF) == kSecurityCode) SetAnswer(parts, 1);
    if (word == kCredentialsWord) {
        SetAnswer(parts, 1);
        // The order matters: user name first, then password, after the parts already there.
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

} // namespace session_test
