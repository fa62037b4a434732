/*
 * Runs a UDP responder on one thread: it binds a socket, broadcasts IAMHERE, answers WHOHERE with
 * IAMHERE and GETINFO with RETINFO, and broadcasts IAMLOST on the way out. The server description
 * isn't kept here; for each send the callbacks are asked to fill one, and if none answers non-zero
 * nothing goes out. A failed open, send or receive leads back to the outer loop of run, which
 * waits nearly one interval and opens a new socket. The object's mutex guards address and port,
 * while m_operation keeps Start and Stop apart.
 */
#include "client/windows/discovery/nb_server.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#include "framework/qel_obj.h"

using namespace qelnb;

namespace {

constexpr int kBroadcastCopies = 3;

} // namespace

QELNBServer::~QELNBServer() {
    Stop();
    join();
}

QELNBServer& QELNBServer::Instance() {
    static const bool sockets_ready = (std::signal(SIGPIPE, SIG_IGN), true);
    (void)sockets_ready;
    static QELNBServer server;
    return server;
}

int QELNBServer::Start(const char* address, uint32_t port) {
    // A callback on the responder's own thread must turn back before m_operation: another thread
    // may hold it in Stop while joining this one, and both would wait for ever.
    if (pthread_equal(pthread_self(), m_thread.load())) return 0;
    std::lock_guard<std::mutex> operation(m_operation);
    if (is_running()) return 0;
    {
        QELLockGuard guard(&mutex());
        m_port = port ? port : kServerPort;
        m_address = address && *address ? address : "0.0.0.0";
    }
    // An earlier Stop may have left its wake unread; the new thread must not take it for its own.
    m_waker.Clear();
    return start() ? 1 : 0;
}

void QELNBServer::Stop() {
    // Flag first, then wake: the other way round the thread could take the wake, see no stop
    // request and block in poll again.
    request_stop();
    m_waker.Wake();
    if (pthread_equal(pthread_self(), m_thread.load())) return;
    std::lock_guard<std::mutex> operation(m_operation);
    // The goodbye is part of the thread's run: Stop returns once it has been said, so the object
    // is never destroyed under a thread that is still broadcasting.
    join();
}

uint32_t QELNBServer::GetPort() {
    QELLockGuard guard(&mutex());
    return m_port;
}

const char* QELNBServer::GetAddress() {
    QELLockGuard guard(&mutex());
    return m_address.c_str();
}

int QELNBServer::AddCallback(QELNBCallback fn, void* context) {
    return m_callbacks.Add(fn, context);
}

int QELNBServer::RemoveCallback(QELNBCallback fn, void* context) {
    return m_callbacks.Remove(fn, context);
}

void QELNBServer::SetInterval(uint32_t seconds) {
    // The upper bound gives 4,294,967,000 ms, just under 2^32, so the multiplication in run can't
    // wrap. Zero becomes 1 because run reads a countdown of 0 as the first start.
    m_interval = seconds < 1 ? 1 : seconds > kMaxInterval ? kMaxInterval : seconds;
}

bool QELNBServer::OpenSocket() {
    const char* error = nullptr;
    {
        QELLockGuard guard(&mutex());
        // The socket of the last pass still holds the port, so it has to go before bind is tried
        // again.
        if (m_socket >= 0) {
            ::close(m_socket);
            m_socket = -1;
        }
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        const int one = 1;
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(uint16_t(m_port));
        if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0)
            error = "Could not create socket";
        // No address reuse: a second responder on the same port fails here.
        else if (ParseAddress(m_address.c_str(), local.sin_addr) == AddressKind::Invalid ||
                 ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
            error = "Could not bind socket";
        if (error)
            ::close(fd);
        else
            m_socket = fd;
    }
    // Reported outside the scope above, so callbacks run without the object's mutex held.
    if (error) FireError(error);
    return error == nullptr;
}

void QELNBServer::CloseSocket() {
    QELLockGuard guard(&mutex());
    if (m_socket >= 0) {
        ::shutdown(m_socket, SHUT_RDWR);
        ::close(m_socket);
        m_socket = -1;
    }
}

bool QELNBServer::GetServerInfo(_HQEL_NBINF& info) {
    std::memset(&info, 0, sizeof info);
    if (FireEvent(kDescribeServer, &info) != 0) return true;
    FireError("Could not get server info");
    return false;
}

bool QELNBServer::Send(uint8_t type, const sockaddr_in* to, int copies, const char* error) {
    if (m_socket < 0) return false;
    _HQEL_NBINF info;
    bool sent = false;
    if (GetServerInfo(info)) {
        Datagram datagram;
        BuildDatagram(type, &info, datagram);
        sent = SendCopies(m_socket, datagram, to ? *to : BroadcastAddress(GetPort()), copies);
    }
    if (!sent) FireError(error);
    return sent;
}

void QELNBServer::WaitRestart(uint32_t countdown_ms) {
    // With the default 15 s this waits 14,900 ms. Wakes without a stop request don't shorten it.
    WaitUnless(m_waker, countdown_ms > 100 ? countdown_ms - 100 : 0, [this] { return stop_requested(); });
}

void QELNBServer::run() {
    const ThreadMark mark(m_thread);
    uint32_t countdown_ms = 0;
    while (!stop_requested()) {
        if (countdown_ms) {
            WaitRestart(countdown_ms);
            FireEvent(kServerRestarted, nullptr);
        } else {
            FireEvent(kServerStarted, nullptr);
        }
        // Set before anything can fail, so that each later pass waits and reports a restart
        // instead of a start.
        countdown_ms = m_interval * 1000u;
        // The callback just fired may have called Stop.
        if (stop_requested()) continue;
        if (!OpenSocket() || !Send(kIAmHere, nullptr, kBroadcastCopies, "Could not send IAMHERE")) continue;
        while (!stop_requested()) {
            uint8_t type = 0;
            _HQEL_NBINF info;
            sockaddr_in from;
            const ReadResult r = ReceiveDatagram(m_socket, m_waker, type, info, from);
            if (r == ReadResult::Failed) break;
            // Wakes come from Stop; anything that is not a discovery datagram is dropped.
            if (r != ReadResult::Datagram) continue;
            // The other types, which can include this responder's own broadcasts, need no reply
            // and count as answered.
            bool answered = true;
            if (type == kWhoHere)
                answered = Send(kIAmHere, &from, 1, "Could not send IAMHERE");
            else if (type == kGetInfo)
                answered = Send(kRetInfo, &from, 1, "Could not send RETINFO");
            if (!answered) break;
        }
    }
    // Goodbye, once; failures here are not retried.
    if (OpenSocket()) Send(kIAmLost, nullptr, kBroadcastCopies, "Could not send IAMLOST");
    // Closed before the last event, so a callback that hears it finds the socket already gone.
    CloseSocket();
    FireEvent(kServerStopped, nullptr);
}

int QELNBServerStart(const char* address, uint32_t port) {
    return QELNBServer::Instance().Start(address, port);
}
void QELNBServerStop() {
    QELNBServer::Instance().Stop();
}
bool QELNBServerIsStarted() {
    return QELNBServer::Instance().IsStarted();
}
uint32_t QELNBServerGetPort() {
    return QELNBServer::Instance().GetPort();
}
const char* QELNBServerGetAddress() {
    return QELNBServer::Instance().GetAddress();
}
int QELNBServerAddCallback(QELNBCallback fn, void* context) {
    return QELNBServer::Instance().AddCallback(fn, context);
}
int QELNBServerRemoveCallback(QELNBCallback fn, void* context) {
    return QELNBServer::Instance().RemoveCallback(fn, context);
}
void QELNBServerSetInterval(uint32_t seconds) {
    QELNBServer::Instance().SetInterval(seconds);
}
uint32_t QELNBServerGetInterval() {
    return QELNBServer::Instance().GetInterval();
}
