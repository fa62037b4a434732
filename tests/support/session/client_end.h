#pragma once

// The application's part at the client's end of a loopback session: the channel with its
// socket, made by class id from libqelnet, and the negotiation's answers (TLS accepted, the login
// given).

#include <string>

#include "framework/iqel_channel.h"
#include "framework/qel_bundle_event.h"

namespace session_test {

class ClientEnd : public QELBundleEventImpl<iQELBundleEvent> {
public:
    ClientEnd(std::string user, std::string password);
    ~ClientEnd() override;
    ClientEnd(const ClientEnd&) = delete;
    ClientEnd& operator=(const ClientEnd&) = delete;

    // Makes the channel and its socket, once the network plug-in is loaded.
    void Create();
    QELResult OnEvent(iQELBundle* sender, uint32_t code, iQELVars* parts) override;
    uint32_t Status();

    iQELChannel* channel = nullptr;

private:
    std::string m_user;
    std::string m_password;
};

} // namespace session_test
