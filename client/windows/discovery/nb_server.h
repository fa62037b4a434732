#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "client/windows/discovery/nb_client.h"
#include "client/windows/discovery/nb_protocol.h"
#include "client/windows/discovery/nb_socket.h"
#include "framework/xtl_mutex.h"
#include "framework/xtl_thread.h"

namespace qelnb {

enum ServerEvent : uint32_t {
    kServerStarted = 1,
    kServerStopped = 2,
    kServerRestarted = 3,
    kDescribeServer = 4, // data: the _HQEL_NBINF to fill (zeroed); a callback that fills it answers non-zero
    kServerError = 5,    // data: the text
};

} // namespace qelnb

// The process-wide discovery responder: answers WHOHERE and GETINFO for the server its owner
// describes, announces itself when its socket opens and says goodbye when it stops. Operated
// through the QELNBServer* functions below.
class QELNBServer : public xtl::thread_impl<int> {
public:
    QELNBServer() = default;
    ~QELNBServer() override;

    static QELNBServer& Instance();

    int Start(const char* address, uint32_t port);
    void Stop();
    bool IsStarted() { return is_running(); }
    uint32_t GetPort();
    const char* GetAddress();
    int AddCallback(QELNBCallback fn, void* context);
    int RemoveCallback(QELNBCallback fn, void* context);
    void SetInterval(uint32_t seconds);
    uint32_t GetInterval() const { return m_interval; }

    void run() override;

private:
    bool OpenSocket();
    void CloseSocket();
    bool GetServerInfo(_HQEL_NBINF& info);
    // A null destination is the broadcast address at the responder's port.
    bool Send(uint8_t type, const sockaddr_in* to, int copies, const char* error);
    int FireEvent(uint32_t event, void* data) { return m_callbacks.Fire(event, data); }
    void FireError(const char* text) { FireEvent(qelnb::kServerError, const_cast<char*>(text)); }
    void WaitRestart(uint32_t countdown_ms);

    uint32_t m_port = 0;
    std::string m_address;
    int m_socket = -1;               // opened, used and closed by the responder's thread only
    qelnb::CallbackList m_callbacks; // its lock is held while callbacks run
    std::atomic<uint32_t> m_interval{15};
    qelnb::Waker m_waker;
    std::mutex m_operation; // serialises Start and Stop
    std::atomic<pthread_t> m_thread{0};
};

int QELNBServerStart(const char* address, uint32_t port);
void QELNBServerStop();
bool QELNBServerIsStarted();
uint32_t QELNBServerGetPort();
const char* QELNBServerGetAddress();
int QELNBServerAddCallback(QELNBCallback fn, void* context);
int QELNBServerRemoveCallback(QELNBCallback fn, void* context);
void QELNBServerSetInterval(uint32_t seconds);
uint32_t QELNBServerGetInterval();
