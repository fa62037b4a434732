/*
 * Finds servers on the local network over UDP and keeps a list of them. The receive loop opens a
 * socket, broadcasts kWhoHere and reads the answers, which pass through HandleDatagram and
 * TakeAnswer into m_servers and out to callbacks as events. A second thread ages the list through
 * Maintain; a refresh sets m_refresh and wakes the receive loop, which starts a new session on a
 * fresh socket. mutex() guards the socket, ports and address, m_serversLock guards the list, and
 * m_operation orders Start and Stop. The plain functions at the end forward to one shared
 * instance.
 */
#include "client/windows/discovery/nb_client.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "framework/qel_obj.h"

using namespace qelnb;

namespace {

// Copies of each question, as the protocol has them.
constexpr int kQuestionCopies = 3;

} // namespace

// m_control only stores the pointer here, so it may be given the client before its other members
// exist; no thread runs until Start.
QELNBClient::QELNBClient() : m_control(this) {}

QELNBClient::~QELNBClient() {
    Stop();
    join();
}

QELNBClient& QELNBClient::Instance() {
    // The socket library's set-up comes first: a send never ends the process with SIGPIPE.
    static const bool sockets_ready = (std::signal(SIGPIPE, SIG_IGN), true);
    (void)sockets_ready;
    static QELNBClient client;
    return client;
}

// Tells Start and Stop that they were called from a callback on one of the client's own threads,
// where waiting for m_operation or joining could mean waiting for themselves.
bool QELNBClient::OnOwnThread() {
    const pthread_t self = pthread_self();
    return pthread_equal(self, m_receiveThread.load()) || pthread_equal(self, m_controlThread.load());
}

// Returns 1 when the receive thread was started, and 0 when it was already running, could not
// start, or the call came from a callback. The socket is opened later by run(), so a port that
// cannot be bound shows up as a kClientError event and not in this result.
int QELNBClient::Start(const char* address, uint32_t firstPort, uint32_t lastPort, uint32_t serverPort) {
    if (OnOwnThread()) return 0;
    std::lock_guard<std::mutex> operation(m_operation);
    if (is_running()) return 0;
    if (firstPort == 0) firstPort = kFirstClientPort;
    // Without a last port, a first port of 7000 (if that is not the default) means 7000 alone,
    // while the default first port brings the whole default range.
    if (lastPort == 0) lastPort = firstPort == kFirstClientPort ? kLastClientPort : firstPort;
    if (firstPort > lastPort) std::swap(firstPort, lastPort);
    {
        QELLockGuard guard(&mutex());
        m_firstPort = firstPort;
        m_lastPort = lastPort;
        m_port = firstPort;
        m_serverPort = serverPort ? serverPort : kServerPort;
        m_address = address && *address ? address : "0.0.0.0";
    }
    // An earlier Stop leaves the flag and the waker as they were; both are reset before the thread
    // starts, so that an old wake does not cut the new run's first wait short.
    m_refresh = 0;
    m_waker.Clear();
    if (!start()) return 0;
    m_control.waker.Clear();
    m_control.start();
    return 1;
}

void QELNBClient::Stop() {
    if (OnOwnThread()) {
        // A callback cannot wait for its own thread: the threads end once the callback returns.
        m_control.request_stop();
        m_control.waker.Wake();
        request_stop();
        m_waker.Wake();
        return;
    }
    // The control thread is ended first, so that no Maintain pass or tick comes after the
    // kClientStopped that run() fires. The caller must not hold the list from LockServers: run()
    // needs m_serversLock before it can end, and the join would never return.
    std::lock_guard<std::mutex> operation(m_operation);
    m_control.request_stop();
    m_control.waker.Wake();
    m_control.join();
    request_stop();
    m_waker.Wake();
    // The loop sees the stop at its next step; it is waited for to its end, so that neither a
    // second Start nor the object's destruction can meet a thread that still runs.
    join();
    QELLockGuard guard(&m_serversLock);
    m_servers.clear();
}

int QELNBClient::RefreshList(int clear) {
    if (!is_running()) return 0;
    if (clear) {
        QELLockGuard guard(&m_serversLock);
        m_servers.clear();
    }
    // With expire false, servers that are still awaiting an answer are kept, so repeated refreshes
    // by hand do not mark them lost.
    Refresh(false);
    return 1;
}

int QELNBClient::GetInfo(const char* address, uint32_t port) {
    if (!is_running()) return 0;
    in_addr to_addr{};
    const AddressKind kind = ParseAddress(address, to_addr);
    int sent = 0;
    // An address that doesn't parse is refused: it must not turn into a broadcast.
    if (kind != AddressKind::Invalid) {
        uint32_t server_port;
        {
            // The port is copied in a scope of its own, so the lock is left before SendTo takes it
            // and before an error event runs callbacks.
            QELLockGuard guard(&mutex());
            server_port = m_serverPort;
        }
        sockaddr_in to = BroadcastAddress(port ? port : server_port);
        if (kind == AddressKind::Given) to.sin_addr = to_addr;
        sent = SendTo(to, kGetInfo, kQuestionCopies);
        // A closed socket, as between two sessions, gives 0 without an error event; a refused
        // address or a failed send does fire one.
        if (sent < 0) return 0;
    }
    if (sent == 0) FireError("Could not send GETINFO");
    return sent;
}

int QELNBClient::AddCallback(QELNBCallback fn, void* context) {
    return m_callbacks.Add(fn, context);
}

int QELNBClient::RemoveCallback(QELNBCallback fn, void* context) {
    return m_callbacks.Remove(fn, context);
}

// The lock stays held after the return, and both threads wait for it as soon as they touch the
// list. Each call needs an UnlockServers with the returned pointer; another pointer releases
// nothing.
QELNBServerList* QELNBClient::LockServers() {
    m_serversLock.lock();
    return &m_servers;
}

void QELNBClient::UnlockServers(QELNBServerList* list) {
    if (list == &m_servers) m_serversLock.unlock();
}

uint32_t QELNBClient::GetPort() {
    QELLockGuard guard(&mutex());
    return m_port;
}
uint32_t QELNBClient::GetFirstPort() {
    QELLockGuard guard(&mutex());
    return m_firstPort;
}
uint32_t QELNBClient::GetLastPort() {
    QELLockGuard guard(&mutex());
    return m_lastPort;
}
uint32_t QELNBClient::GetServerPort() {
    QELLockGuard guard(&mutex());
    return m_serverPort;
}
// The pointer leads into m_address and outlives the lock, so it is good only until a later Start
// assigns a new address.
const char* QELNBClient::GetAddress() {
    QELLockGuard guard(&mutex());
    return m_address.c_str();
}

void QELNBClient::SetRestartInterval(uint32_t seconds) {
    // The lower limit of 1 matters to run(), which takes a countdown of zero to mean the first
    // start.
    m_restartInterval = seconds < 1 ? 1 : seconds > kMaxInterval ? kMaxInterval : seconds;
}

// Binds to the first free port from m_firstPort to m_lastPort and leaves it in m_port. On failure
// m_socket stays -1 and run() tries again after the restart interval.
bool QELNBClient::OpenSocket() {
    const char* error = nullptr;
    {
        QELLockGuard guard(&mutex());
        CloseSocketLocked();
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        const int one = 1;
        if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0) {
            ::close(fd);
            error = "Could not create socket";
        } else {
            // Port sharing is best effort: a port held by another sharing socket is shared, not skipped.
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
            sockaddr_in local{};
            local.sin_family = AF_INET;
            bool bound = false;
            if (ParseAddress(m_address.c_str(), local.sin_addr) != AddressKind::Invalid) {
                // The counter is 64 bits wide, so that the loop also ends when m_lastPort is the
                // largest 32-bit value, where a 32-bit counter would wrap to 0.
                for (uint64_t port = m_firstPort; port <= m_lastPort; ++port) {
                    m_port = uint32_t(port);
                    local.sin_port = htons(uint16_t(port));
                    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0) {
                        bound = true;
                        break;
                    }
                    // Only a port in use is a reason to try the next one; other errors end the
                    // search.
                    if (errno != EADDRINUSE) break;
                }
            }
            if (bound) {
                m_socket = fd;
            } else {
                ::close(fd);
                // GetPort should not go on reporting the last port that was tried in vain.
                m_port = m_firstPort;
                error = "Could not bind socket";
            }
        }
    }
    // Events go out after the socket's lock is left: a callback may read the port.
    if (error) FireError(error);
    return error == nullptr;
}

void QELNBClient::CloseSocketLocked() {
    if (m_socket >= 0) {
        ::shutdown(m_socket, SHUT_RDWR);
        ::close(m_socket);
        m_socket = -1;
    }
}

void QELNBClient::CloseSocket() {
    QELLockGuard guard(&mutex());
    CloseSocketLocked();
}

int QELNBClient::SendTo(const sockaddr_in& to, uint8_t type, int copies) {
    // The lock is held for the whole send, so that the receive thread cannot close the descriptor
    // while another thread's GetInfo is using it.
    QELLockGuard guard(&mutex());
    if (m_socket < 0) return -1;
    Datagram datagram;
    BuildDatagram(type, nullptr, datagram);
    return SendCopies(m_socket, datagram, to, copies) ? 1 : 0;
}

bool QELNBClient::SendWhoHere() {
    // GetServerPort has released the lock again by the time SendTo takes it.
    const int sent = SendTo(BroadcastAddress(GetServerPort()), kWhoHere, kQuestionCopies);
    if (sent == 0) FireError("Could not send WHOHERE");
    return sent > 0;
}

// With the default interval of 15 seconds the countdown is 15000 ms and the wait 14900 ms.
void QELNBClient::WaitRestart(uint32_t countdown_ms) {
    // The countdown ends 100 ms early, as the loop's 100 ms sleep steps always had it.
    WaitUnless(m_waker, countdown_ms > 100 ? countdown_ms - 100 : 0,
               [this] { return stop_requested() || m_refresh.load() != 0; });
}

// Each turn of the outer loop is one session: an event that says why it begins, a new socket, the
// question, then reading until a stop, a refresh or a failed read. Failures return to the top and
// wait out the countdown, while a refresh skips it.
void QELNBClient::run() {
    const ThreadMark mark(m_receiveThread);
    uint32_t countdown_ms = 0;
    for (;;) {
        if (stop_requested()) break;
        // The exchange takes the request and clears it in one step, so a refresh that arrives
        // afterwards is kept for the next turn.
        if (m_refresh.exchange(0)) {
            FireEvent(kClientRefresh, nullptr);
        } else if (countdown_ms) {
            WaitRestart(countdown_ms);
            FireEvent(m_refresh.exchange(0) ? kClientRefresh : kClientRestarted, nullptr);
        } else {
            FireEvent(kClientStarted, nullptr);
        }
        countdown_ms = m_restartInterval * 1000u;
        // The callbacks of the event above may have called Stop, so the flag is looked at again
        // before a socket is opened.
        if (stop_requested()) continue;
        if (!OpenSocket()) continue;
        if (!SendWhoHere()) {
            CloseSocket();
            continue;
        }
        for (;;) {
            if (stop_requested()) break;
            uint8_t type = 0;
            _HQEL_NBINF info;
            sockaddr_in from;
            const ReadResult r = ReceiveDatagram(m_socket, m_waker, type, info, from);
            if (r == ReadResult::Woken) {
                // The flag is only read here; the outer loop takes it and fires kClientRefresh. A
                // wake without it is most likely a stop, which the check at the loop's top
                // handles.
                if (m_refresh.load()) break;
                continue;
            }
            if (r == ReadResult::Failed) break;
            // Anything that is not a discovery datagram is dropped; discovery goes on.
            if (r == ReadResult::Rejected) continue;
            HandleDatagram(type, info, from);
        }
        CloseSocket();
    }
    CloseSocket();
    {
        // The list is emptied before the last event, so a callback for kClientStopped finds no
        // servers in it.
        QELLockGuard guard(&m_serversLock);
        m_servers.clear();
    }
    FireEvent(kClientStopped, nullptr);
}

namespace qelnb {

void TakeAnswer(QELNBServerList& servers, uint64_t& datagrams, uint8_t type, time_t now, _HQEL_NBSITEM& local,
                size_t bound) {
    // A count and not a time, so that answers arriving within the same second still have an order
    // when the oldest is looked for.
    local.answered = ++datagrams;
    _HQEL_NBSITEM* stored = nullptr;
    for (_HQEL_NBSITEM& item : servers)
        if (item.id == local.id) {
            stored = &item;
            break;
        }
    // A farewell keeps the stored name and description. It clears only the lowest status bit of
    // both services, so 0x0003 becomes 0x0002, and sets their counts to 0; local then takes the
    // merged item for the event.
    if (stored && type == kIAmLost) {
        stored->state = kLost;
        stored->info._qel.stat &= uint16_t(~1u);
        stored->info._rdp.stat &= uint16_t(~1u);
        stored->info._qel.ccnt = 0;
        stored->info._rdp.ccnt = 0;
        stored->answered = local.answered;
        local = *stored;
    } else if (stored) {
        local.time = now;
        const bool same_name = std::strncmp(local.info.name, stored->info.name, sizeof local.info.name) == 0;
        // A known server stays kSame only under the same name. One that was lost or has changed
        // its name is kNew again, and one still kNew remains so until Maintain has passed over it.
        local.state = same_name && (stored->state == kAwaiting || stored->state == kSame) ? kSame : kNew;
        *stored = local;
    } else {
        // Anyone on the LAN can answer, from as many ports as it likes: the list keeps its bound
        // by letting the server that answered longest ago go.
        if (!servers.empty() && servers.size() >= bound) {
            // With counts of 7, 3 and 9 the item with 3 goes. The emptiness test above matters for
            // a bound of 0, where there would be no element to erase.
            auto oldest = std::min_element(servers.begin(), servers.end(),
                                           [](const _HQEL_NBSITEM& a, const _HQEL_NBSITEM& b) {
                                               return a.answered < b.answered;
                                           });
            servers.erase(oldest);
        }
        local.state = kNew;
        local.time = now;
        servers.push_back(local);
    }
}

} // namespace qelnb

// Questions from other clients also arrive on a shared port and are dropped here; only the three
// kinds of answer reach the list.
void QELNBClient::HandleDatagram(uint8_t type, const _HQEL_NBINF& info, const sockaddr_in& from) {
    if (type != kIAmHere && type != kIAmLost && type != kRetInfo) return;
    _HQEL_NBSITEM local;
    local.info = info;
    char addr[16];
    AddressText(from, addr);
    local.addr = addr;
    // The port is part of the id, so two servers at one address are two items. It is written as
    // signed: 0xFFFFFFFF ends the id with ":-1".
    local.id = local.addr + ":" + std::to_string(int32_t(info._qel.port));
    const time_t now = ::time(nullptr);
    {
        QELLockGuard guard(&m_serversLock);
        qelnb::TakeAnswer(m_servers, m_datagrams, type, now, local);
    }
    const uint32_t event = type == kIAmHere   ? kIAmHereReceived
                           : type == kIAmLost ? kIAmLostReceived
                                              : kRetInfoReceived;
    // The event carries the local copy after the list's lock is left, so changes to the list
    // cannot touch it. The pointer is good only during the callback.
    FireEvent(event, &local);
}

// Moves the states on: lost items are removed and new ones become kSame, so both remain visible
// until the next pass. One stale item is enough to refresh the whole list.
void QELNBClient::Maintain() {
    const time_t now = ::time(nullptr);
    bool stale = false;
    {
        QELLockGuard guard(&m_serversLock);
        bool changed = false;
        const uint32_t stale_timeout = m_staleTimeout;
        for (size_t i = 0; i < m_servers.size();) {
            _HQEL_NBSITEM& item = m_servers[i];
            if (item.state == kLost) {
                // The next item moves into this index, so i is not advanced.
                m_servers.erase(m_servers.begin() + ptrdiff_t(i));
                changed = true;
                continue;
            }
            if (item.state == kNew) {
                item.state = kSame;
                changed = true;
            }
            // Unsigned: a time in the future counts as stale, as a clock set back would have it.
            if (!stale && stale_timeout && uint64_t(now - item.time) > stale_timeout) stale = true;
            ++i;
        }
        if (changed) FireEvent(kListChanged, &m_servers);
    }
    // Refresh locks the list itself, so it is called after the scope above has released it.
    if (stale) Refresh(true);
}

// With expire, a silent server goes from kSame to kAwaiting at one refresh and to kLost at the
// next, and Maintain then removes it. An answer in between makes it kSame again.
void QELNBClient::Refresh(bool expire) {
    if (!is_running()) return;
    {
        const time_t now = ::time(nullptr);
        QELLockGuard guard(&m_serversLock);
        for (_HQEL_NBSITEM& item : m_servers) {
            // Restarting every item's clock keeps Maintain from asking for another refresh on its
            // next pass; with a timeout of 300 the next comes after more than 300 seconds.
            item.time = now;
            if (item.state == kAwaiting && expire)
                item.state = kLost;
            else if (item.state == kSame)
                item.state = kAwaiting;
        }
    }
    // The flag is set before the wake, or the receive thread could wake, find no request and go
    // back to reading.
    m_refresh = 1;
    // The receive thread closes its own socket and opens a new one.
    m_waker.Wake();
}

void QELNBClient::control_t::run() {
    const ThreadMark mark(m_owner->m_controlThread);
    unsigned pass = 0;
    bool tick_armed = false;
    time_t next_tick = 0;
    while (!stop_requested()) {
        waker.Wait(250);
        if (stop_requested()) break;
        // Waits of 250 ms make this about every half second.
        if (++pass % 2 == 0) m_owner->Maintain();
        const uint32_t period = m_owner->m_period;
        if (!period) {
            // Disarming makes a period that is set later count from the pass that first sees it:
            // 10 seconds seen at 1000 gives a first tick at 1010.
            tick_armed = false;
            continue;
        }
        const time_t now = ::time(nullptr);
        if (!tick_armed) {
            next_tick = now + period;
            tick_armed = true;
        } else if (now >= next_tick) {
            m_owner->FireEvent(kPeriodTick, nullptr);
            // Counted from now and not from the missed time, so a long delay brings one tick and
            // not a burst. A changed period applies only after the tick already planned.
            next_tick = now + period;
        }
    }
}

int QELNBClientStart(const char* address, uint32_t firstPort, uint32_t lastPort, uint32_t serverPort) {
    return QELNBClient::Instance().Start(address, firstPort, lastPort, serverPort);
}
void QELNBClientStop() {
    QELNBClient::Instance().Stop();
}
bool QELNBClientIsStarted() {
    return QELNBClient::Instance().IsStarted();
}
int QELNBClientRefresh(int clear) {
    return QELNBClient::Instance().RefreshList(clear);
}
int QELNBClientGetInfo(const char* address, uint32_t port) {
    return QELNBClient::Instance().GetInfo(address, port);
}
int QELNBClientAddCallback(QELNBCallback fn, void* context) {
    return QELNBClient::Instance().AddCallback(fn, context);
}
int QELNBClientRemoveCallback(QELNBCallback fn, void* context) {
    return QELNBClient::Instance().RemoveCallback(fn, context);
}
QELNBServerList* QELNBClientLockServers() {
    return QELNBClient::Instance().LockServers();
}
void QELNBClientUnlockServers(QELNBServerList* list) {
    QELNBClient::Instance().UnlockServers(list);
}
uint32_t QELNBClientGetPort() {
    return QELNBClient::Instance().GetPort();
}
uint32_t QELNBClientGetFirstPort() {
    return QELNBClient::Instance().GetFirstPort();
}
uint32_t QELNBClientGetLastPort() {
    return QELNBClient::Instance().GetLastPort();
}
uint32_t QELNBClientGetServerPort() {
    return QELNBClient::Instance().GetServerPort();
}
const char* QELNBClientGetAddress() {
    return QELNBClient::Instance().GetAddress();
}
void QELNBClientSetRestartInterval(uint32_t seconds) {
    QELNBClient::Instance().SetRestartInterval(seconds);
}
uint32_t QELNBClientGetRestartInterval() {
    return QELNBClient::Instance().GetRestartInterval();
}
// 0 turns the refresh of stale servers off.
void QELNBClientSetStaleTimeout(uint32_t seconds) {
    QELNBClient::Instance().SetStaleTimeout(seconds);
}
uint32_t QELNBClientGetStaleTimeout() {
    return QELNBClient::Instance().GetStaleTimeout();
}
// 0 turns the kPeriodTick events off.
void QELNBClientSetPeriod(uint32_t seconds) {
    QELNBClient::Instance().SetPeriod(seconds);
}
uint32_t QELNBClientGetPeriod() {
    return QELNBClient::Instance().GetPeriod();
}
