#pragma once

#include <sys/uio.h>

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "framework/xtl_mutex.h"

namespace xtl {

// Address families, with the system's numbers.
enum : int { socket_family_local = 1, socket_family_ipv4 = 2 };

// A blocking TCP (or local stream) socket: connect with name lookup, accept, whole-buffer reads
// and writes, tuned options, cached peer information and receive statistics.
//
// There is no time-out in this layer. One reader and one writer may use a socket at the same
// time: write_all holds only the send lock and read_all only the receive lock. close() from any
// thread makes a blocked read_all or write_all fail promptly (the connection is shut down before
// the descriptor is closed, and the descriptor number is released only once they have left).
// Sends never raise SIGPIPE.
template <typename T = int> class socket_impl {
public:
    socket_impl();
    socket_impl(const socket_impl&) = delete;
    socket_impl& operator=(const socket_impl&) = delete;

    // Slots 0 to 5, in this order.
    // Gives up the descriptor without closing it (-1 when none).
    virtual int detach();
    // Shuts the connection down in both directions, then closes it.
    virtual void shutdown();
    // Forgets and closes the descriptor.
    virtual void close();
    // Waits for a connection on the listening descriptor: a new socket owned by the caller, or NULL.
    // The layer has no bind or listen: a listening descriptor is made by its owner and adopted
    // with attach. A close from another thread ends the wait.
    virtual socket_impl* accept();
    // One system send: the count sent, or -1.
    virtual long send(const void* buffer, size_t length);
    // One system send of the pieces in order (count at least 1): the count sent, or -1.
    virtual long sendv(const iovec* pieces, int count);
    // One system receive: the count read, 0 when the peer closed, or -1.
    virtual long recv(void* buffer, size_t length);
    virtual ~socket_impl();

    // Closes any open descriptor, then opens a stream socket of that family and protocol.
    bool create(int family, int protocol);
    // IPv4: host is a dotted number or a name (resolved for IPv4); local: host is the socket path.
    bool connect(const char* host, int port);
    // Adopts an open descriptor when none is held; does not mark the socket connected.
    bool attach(int descriptor, int family, int protocol, bool keep_alive);
    // false on a connected socket shuts it down; true on an open one marks it connected.
    bool set_connected(bool flag);

    bool write_all(const void* buffer, size_t length);
    // Writes the pieces in order as write_all would their concatenation, with as few system sends
    // as the socket takes (one, as a rule). Advances the pieces it has written.
    bool write_all_v(iovec* pieces, int count);
    bool read_all(void* buffer, size_t length);
    // One system receive of at most length bytes, retried while nothing came: the count read
    // (above 0), or 0 when the peer closed, the read failed or the socket was closed meanwhile.
    // Counted in the statistics as read_all counts.
    size_t read_some(void* buffer, size_t length);

    int handle(int* family = nullptr, int* protocol = nullptr) const;
    bool is_open() const { return m_fd.load(std::memory_order_acquire) != -1; }
    bool is_connected() const { return is_open() && m_connected.load(std::memory_order_acquire); }

    uint32_t send_buffer_size();
    uint32_t port() const { return m_port.load(std::memory_order_relaxed); }
    // The peer's host name (reverse lookup) or a local peer's socket path; "<unknown>" when none.
    // The text stays valid until the connection changes.
    const char* host_name();
    // The peer's address in dotted form; "<unknown>" when there is none.
    const char* address_text();

    // Bits per millisecond received inside read_all; 0x7FFFFFFF when no time was counted.
    int32_t receive_rate() const;
    uint32_t bytes_received() const { return m_bytes_received.load(std::memory_order_relaxed); }
    uint32_t bytes_sent() const { return m_bytes_sent.load(std::memory_order_relaxed); }
    void stats_start();
    void stats_stop() { m_stats_on.store(false, std::memory_order_relaxed); }
    void stats_reset();

    // A whole number of segments no larger than 65535 (see the .cpp), or size unchanged.
    static int tune_buffer_size(int segment, int size);

protected:
    enum : uint8_t { stale_address = 1, stale_host = 2, stale_sizes = 4, stale_all = 7 };

    // Counts a pass without progress; every 101st pass sleeps 1 ms.
    void spin_wait();
    void apply_options(bool keep_alive);
    void refresh(uint8_t mask);
    // Under the state lock (or before the socket is shared).
    void set_stale() {
        m_stale.store(stale_all, std::memory_order_relaxed);
        ++m_generation;
    }
    // The peer's name for host_name(), looked up outside the state lock.
    void resolve_host();
    // Under the send lock: connect() on the descriptor that the socket holds at that moment.
    // Virtual for a connection that is not the system's (a fuzz harness's stream in memory).
    virtual int connect_descriptor(const sockaddr* addr, socklen_t len);
    // Takes over another socket's descriptor, connected flag, statistics and spin count;
    // the other socket gives the descriptor up.
    void take_over(socket_impl& other);
    // Takes the descriptor out under the state lock, shuts the connection down, waits for the
    // current reader and writer to leave, then closes it. Calls dropped() with both I/O locks held.
    void close_descriptor();
    virtual void dropped() {}

    // Lock order: send, then receive, then state.
    mutex_impl<int> m_send_lock;
    mutex_impl<int> m_recv_lock;
    mutex_impl<int> m_state_lock;
    std::atomic<int> m_fd{-1};
    std::atomic<uint32_t> m_port{0};
    std::atomic<uint32_t> m_spin_count{0};
    // Whether the last receive found its bytes within the receive spin (see recv).
    std::atomic<bool> m_recv_recent{false};
    std::atomic<uint32_t> m_receive_time{5};
    std::atomic<uint32_t> m_bytes_received{0};
    std::atomic<uint32_t> m_bytes_sent{0};
    int m_family = socket_family_ipv4;
    int m_protocol = 0;
    uint32_t m_send_buffer_size = 8760;
    uint32_t m_recv_buffer_size = 8760;
    uint32_t m_segment_size = 1460;
    std::atomic<bool> m_stats_on{false};
    std::atomic<bool> m_connected{false};
    char m_address_text[17] = {};
    char m_host_name[257] = {};
    std::atomic<uint8_t> m_stale{stale_all};
    // Counts set_stale(): a lookup started before a new connection does not store its name.
    std::atomic<uint32_t> m_generation{0};

private:
    void overflow_guard();
    static uint32_t add_capped(std::atomic<uint32_t>& counter, uint64_t amount, uint32_t cap);
};

extern template class socket_impl<int>;

} // namespace xtl
