#pragma once

#include <atomic>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "client/windows/discovery/nb_protocol.h"
#include "client/windows/discovery/nb_socket.h"
#include "framework/xtl_mutex.h"
#include "framework/xtl_thread.h"

// One server of the client's list.
struct _HQEL_NBSITEM {
    _HQEL_NBINF info{};
    std::string addr; // sender address, dotted
    std::string id;   // addr ":" qel_port as a signed decimal
    uint32_t state = 0;
    time_t time = 0; // of the last datagram or refresh that touched the item
    uint64_t answered = 0; // the client's count of datagrams when the server last sent one
};

using QELNBServerList = std::vector<_HQEL_NBSITEM>;

namespace qelnb {

// The most servers the list holds (a LAN's answers are anyone's to send).
constexpr size_t kMaxServers = 256;

enum ItemState : uint32_t { kAwaiting = 0, kNew = 1, kSame = 2, kLost = 3 };

enum ClientEvent : uint32_t {
    kClientStarted = 1,
    kClientStopped = 2,
    kClientRestarted = 3,
    kClientRefresh = 4,
    kListChanged = 5,     // data: the QELNBServerList, its lock held
    kRetInfoReceived = 6, // data: the _HQEL_NBSITEM
    kIAmHereReceived = 7,
    kIAmLostReceived = 8,
    kClientError = 9, // data: the text
    kPeriodTick = 10,
};

} // namespace qelnb

namespace qelnb {
// Takes a server's datagram (its type, and the item made from it: info, addr, id) into the list:
// a known server is updated or marked lost, a new one added, the longest silent one going when
// the list holds `bound`. datagrams counts every datagram taken; local becomes the list's item.
void TakeAnswer(QELNBServerList& servers, uint64_t& datagrams, uint8_t type, time_t now, _HQEL_NBSITEM& local,
                size_t bound = kMaxServers);
} // namespace qelnb

// The process-wide discovery client: its own thread is the receive loop, m_control the thread that
// ages the list and ticks. Operated through the QELNBClient* functions below.
class QELNBClient : public xtl::thread_impl<int> {
public:
    QELNBClient();
    ~QELNBClient() override;

    static QELNBClient& Instance();

    int Start(const char* address, uint32_t firstPort, uint32_t lastPort, uint32_t serverPort);
    void Stop();
    bool IsStarted() { return is_running(); }
    int RefreshList(int clear);
    int GetInfo(const char* address, uint32_t port);
    int AddCallback(QELNBCallback fn, void* context);
    int RemoveCallback(QELNBCallback fn, void* context);
    QELNBServerList* LockServers();
    void UnlockServers(QELNBServerList* list);

    uint32_t GetPort();
    uint32_t GetFirstPort();
    uint32_t GetLastPort();
    uint32_t GetServerPort();
    const char* GetAddress();
    void SetRestartInterval(uint32_t seconds);
    uint32_t GetRestartInterval() const { return m_restartInterval; }
    void SetStaleTimeout(uint32_t seconds) { m_staleTimeout = seconds; }
    uint32_t GetStaleTimeout() const { return m_staleTimeout; }
    void SetPeriod(uint32_t seconds) { m_period = seconds; }
    uint32_t GetPeriod() const { return m_period; }

    void run() override;

private:
    class control_t : public xtl::thread_impl<int> {
    public:
        explicit control_t(QELNBClient* owner) : m_owner(owner) {}
        ~control_t() override { join(); }
        void run() override;
        qelnb::Waker waker;

    private:
        QELNBClient* m_owner;
    };

    bool OpenSocket();
    void CloseSocket();
    void CloseSocketLocked();
    // Waits out the restart countdown; ends early on a stop or a refresh.
    void WaitRestart(uint32_t countdown_ms);
    // 1 when a copy went out, 0 when none did, -1 at once when the socket is closed.
    int SendTo(const sockaddr_in& to, uint8_t type, int copies);
    bool SendWhoHere();
    int FireEvent(uint32_t event, void* data) { return m_callbacks.Fire(event, data); }
    void FireError(const char* text) { FireEvent(qelnb::kClientError, const_cast<char*>(text)); }
    void Maintain();
    void Refresh(bool expire);
    void HandleDatagram(uint8_t type, const _HQEL_NBINF& info, const sockaddr_in& from);
    bool OnOwnThread();

    QELNBServerList m_servers;
    uint64_t m_datagrams = 0; // under m_serversLock
    xtl::mutex_impl<int> m_serversLock;
    qelnb::CallbackList m_callbacks; // its lock is held while callbacks run
    control_t m_control;
    std::atomic<uint32_t> m_restartInterval{15};
    std::atomic<uint32_t> m_staleTimeout{300};
    std::atomic<uint32_t> m_period{0};
    int m_socket = -1; // opened and closed by the receive thread only, under mutex()
    uint32_t m_port = 0;
    uint32_t m_firstPort = 0, m_lastPort = 0;
    uint32_t m_serverPort = 0;
    std::string m_address;
    std::atomic<uint32_t> m_refresh{0};
    qelnb::Waker m_waker;
    // Serialises Start and Stop, so that a second Stop returns only once the threads are gone.
    std::mutex m_operation;
    std::atomic<pthread_t> m_receiveThread{0};
    std::atomic<pthread_t> m_controlThread{0};
};

int QELNBClientStart(const char* address, uint32_t firstPort, uint32_t lastPort, uint32_t serverPort);
void QELNBClientStop();
bool QELNBClientIsStarted();
int QELNBClientRefresh(int clear);
int QELNBClientGetInfo(const char* address, uint32_t port);
int QELNBClientAddCallback(QELNBCallback fn, void* context);
int QELNBClientRemoveCallback(QELNBCallback fn, void* context);
QELNBServerList* QELNBClientLockServers();
void QELNBClientUnlockServers(QELNBServerList* list);
uint32_t QELNBClientGetPort();
uint32_t QELNBClientGetFirstPort();
uint32_t QELNBClientGetLastPort();
uint32_t QELNBClientGetServerPort();
const char* QELNBClientGetAddress();
void QELNBClientSetRestartInterval(uint32_t seconds);
uint32_t QELNBClientGetRestartInterval();
void QELNBClientSetStaleTimeout(uint32_t seconds);
uint32_t QELNBClientGetStaleTimeout();
void QELNBClientSetPeriod(uint32_t seconds);
uint32_t QELNBClientGetPeriod();
