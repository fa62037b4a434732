#pragma once

#include <netinet/in.h>
#include <pthread.h>

#include <atomic>
#include <functional>
#include <vector>

#include <cstdint>

#include "client/windows/discovery/nb_protocol.h"
#include "framework/xtl_mutex.h"

// A discovery event callback: (event, data, context); the answers are OR-ed together.
typedef int (*QELNBCallback)(uint32_t event, void* data, void* context);

namespace qelnb {

// Wakes a discovery thread that waits in Wait or ReceiveDatagram, from any other thread. The
// receiving thread alone closes its socket, so a descriptor is never closed under a read that
// another thread is blocked in (close() would not even end that read on Linux).
class Waker {
public:
    Waker();
    ~Waker();
    Waker(const Waker&) = delete;
    Waker& operator=(const Waker&) = delete;

    void Wake();
    // Waits up to ms milliseconds; true (and the wake taken) when woken before that.
    bool Wait(uint32_t ms);
    int fd() const { return m_fd; }
    void Clear();

private:
    int m_fd;
};

enum class ReadResult {
    Datagram, // a valid datagram: type, info and sender set
    Rejected, // something arrived that is not a discovery datagram; it has been dropped
    Woken,    // the waker fired; nothing was read
    Failed,   // the socket itself failed
};

// Waits for one datagram on the socket or for the waker. Reads at most one datagram's size.
ReadResult ReceiveDatagram(int fd, Waker& waker, uint8_t& type, _HQEL_NBINF& info, sockaddr_in& from);

// Sends the datagram copies times (at least once) to the destination, 1 ms apart. True when at
// least one copy went out whole.
bool SendCopies(int fd, const Datagram datagram, const sockaddr_in& to, int copies);

// Publishes the calling thread as a discovery thread for as long as it runs, so that an operation
// called from one of its callbacks does not wait for that very thread.
class ThreadMark {
public:
    explicit ThreadMark(std::atomic<pthread_t>& slot) : m_slot(slot) { m_slot = pthread_self(); }
    ~ThreadMark() { m_slot = 0; }
    ThreadMark(const ThreadMark&) = delete;
    ThreadMark& operator=(const ThreadMark&) = delete;

private:
    std::atomic<pthread_t>& m_slot;
};

// Waits on the waker until ms milliseconds have passed or interrupted() holds.
void WaitUnless(Waker& waker, uint32_t ms, const std::function<bool()>& interrupted);

// Registered {function, context} pairs, called in registration order. The lock is recursive and
// held while they run, so a callback may add or remove callbacks from the firing thread.
class CallbackList {
public:
    // 0 for a NULL function; 1 when the pair was appended or is registered already.
    int Add(QELNBCallback fn, void* context);
    // 0 for a NULL function; else removes the first equal pair, if any, and answers 1.
    int Remove(QELNBCallback fn, void* context);
    int Fire(uint32_t event, void* data);

private:
    struct Entry {
        QELNBCallback fn;
        void* context;
    };
    xtl::mutex_impl<int> m_lock;
    std::vector<Entry> m_entries;
};

// 255.255.255.255 at the port.
sockaddr_in BroadcastAddress(uint32_t port);

} // namespace qelnb
