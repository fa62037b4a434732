#pragma once

// Scripted raw peers of the native protocol over plain POSIX sockets on 127.0.0.1, independent of
// the product: a listener for playing the accepting side, a connector for playing the connecting
// side, and a connection that reads and writes framed messages with the codec of native_wire.h,
// switches to TLS on demand with OpenSSL on the same descriptor, and records every byte it
// receives. Every read has a deadline, and every descriptor also carries kernel send and receive
// time-outs, so no test can hang on a peer that stops talking.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/native_wire.h"

typedef struct ssl_st SSL;

namespace rawpeer {

using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;

constexpr ms kWait = 30000ms;

class Conn {
public:
    explicit Conn(int fd);
    ~Conn();
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    int fd() const { return m_fd; }
    bool tls() const { return m_ssl != nullptr; }

    bool send_bytes(const wire::Bytes& bytes);
    bool send(const wire::Message& m) { return send_bytes(wire::encode(m)); }

    // Reads exactly n bytes before the deadline; false on time-out, end of stream or error.
    bool read_exact(uint8_t* out, size_t n, ms timeout = kWait);
    // One whole message, or nothing (the reason is in last_error()).
    std::optional<wire::Message> receive(ms timeout = kWait);
    // True when the peer ends the stream (or resets it) before the deadline; bytes that arrive
    // first are recorded and skipped.
    bool expect_closed(ms timeout = kWait);
    // True when no byte arrives within the time.
    bool quiet_for(ms time);

    // Switch the connection to TLS on the same descriptor; both sides present a throw-away EC
    // certificate and accept any certificate of the other.
    bool tls_accept();
    bool tls_connect();

    void shutdown_write();
    void close();

    const wire::Bytes& received() const { return m_received; }
    const std::string& last_error() const { return m_error; }

private:
    int read_some(uint8_t* out, size_t n, ms timeout);
    bool write_raw(const uint8_t* p, size_t n);

    int m_fd;
    SSL* m_ssl = nullptr;
    wire::Bytes m_received;
    std::string m_error;
};

class Listener {
public:
    Listener();
    ~Listener();
    uint16_t port() const { return m_port; }
    // The descriptor of an accepted connection, or -1 on time-out.
    int accept_fd(ms timeout = kWait);
    std::unique_ptr<Conn> accept(ms timeout = kWait);

private:
    int m_fd = -1;
    uint16_t m_port = 0;
};

// A connected pair of loopback TCP descriptors: [0] the connecting end, [1] the accepted end.
struct TcpPair {
    int client = -1;
    int server = -1;
};
TcpPair tcp_pair();

std::unique_ptr<Conn> connect_to(uint16_t port);

// A loopback port on which nothing listens (bound once, then closed).
uint16_t closed_port();

// Runs a script on its own thread. Failures are collected with fail() and read by the test after
// join(); the destructor joins.
class Script {
public:
    Script() = default;
    explicit Script(std::function<void(Script&)> body) { start(std::move(body)); }
    ~Script() { join(); }

    void start(std::function<void(Script&)> body);
    void join();
    void fail(const std::string& what);
    // True while no failure was recorded; records what when the check fails.
    bool check(bool ok, const std::string& what);
    std::vector<std::string> failures();

private:
    std::thread m_thread;
    std::mutex m_lock;
    std::vector<std::string> m_failures;
};

// Sets kernel send and receive time-outs on a descriptor as a last-resort watchdog.
void set_timeouts(int fd, ms timeout);

} // namespace rawpeer
