#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>

#include <memory>

#include "framework/iqel_socket.h"
#include "framework/qel_bundle_simple.h"
#include "framework/qel_classes.h"
#include "framework/qel_var_impl.h"
#include "framework/xtl_mutex.h"
#include "net/transport/native_framing.h"
#include "framework/iqel_socket.h"
#include "net/transport/xtl_ssl.h"

// The session state that travels between socket objects with Detach and Attach: 20 bytes,
// little-endian, in this order.
struct native_sockstate {
    uint32_t flags = 0;
    uint32_t side = 0;
    uint32_t tag = QEL_NATIVE_PROTOCOL_TAG;
    uint32_t version = 0;
    uint32_t connection_id = 0;

    static constexpr uint32_t SIZE = 20;
    void encode(uint8_t out[SIZE]) const;
    static native_sockstate decode(const uint8_t in[SIZE]);
};

// The native-protocol socket: connects and negotiates as the connecting side, accepts and
// negotiates as the accepting side, frames messages, hands a negotiated plain connection over to
// another socket object, starts the session and reports errors as 'oeer' and a log line.
class QELSocket : public QELBundleSimpleImpl<iQELSocket, QELSocket_Info<>> {
public:
    QELSocket();
    // A socket whose connection is the given one (which it owns): one that is not the system's,
    // as a fuzz harness's is.
    explicit QELSocket(std::unique_ptr<xtl::ssl_socket_impl<int>> connection);
    ~QELSocket() override;

    QELResult GetParam(iQELVar** out, uint32_t code) override;

    QELResult Connect(const char* host, uint32_t port) override;
    QELResult Accept(int32_t descriptor) override;
    QELResult Detach(int32_t* outDescriptor, iQELVar* outState) override;
    QELResult Attach(int32_t descriptor, iQELVar* state) override;
    QELResult Renegotiate(uint32_t unused) override;
    QELResult Close() override;
    QELResult Shutdown() override;
    QELResult SendMessage(iQELMsg* message, uint32_t flush) override;
    QELResult ReceiveMessage(iQELMsg** out) override;
    QELResult GetFlags(uint32_t* out) override;
    QELResult EnableStatistics(uint32_t enable, uint32_t reset) override;

    // The write buffer's capacity as fixed at its first append (0 before); for tests, since it
    // depends on the system's send-buffer size.
    uint32_t write_buffer_capacity() const { return m_buffer.capacity(); }

    // The largest message a peer may announce (sum of its part sizes).
    static constexpr uint32_t MAX_MESSAGE_BYTES = native::MAX_MESSAGE_BYTES;

private:
    using socket_type = xtl::ssl_socket_impl<int>;

    QELResult NegotiateAsClient();
    QELResult NegotiateAsServer();
    QELResult HandleRequest(iQELMsg* request, iQELMsg* out);
    // Sends a refusal with the hint; its result is not looked at.
    void SendRefusal(iQELMsg* out, uint32_t id, uint32_t hint);
    // Receives the answer to the request with that id: type 3, at least 3 parts, part 1 the id.
    QELResult ReceiveAnswer(uint32_t id, iQELMsg** answer);

    // Side 1 or 2; false when the socket is already active.
    bool Activate(uint32_t side);
    // True when the socket had been active.
    bool Deactivate();
    QELResult CloseWithReport(QELResult code, const char* format, ...);
    QELResult ShutdownWithReport(QELResult code, const char* format, ...);
    QELResult End(bool shut_down, QELResult code, const char* format, va_list args);
    QELResult Report(QELResult code, const char* format, va_list args);

    // Sends with flush; the negotiations' send.
    QELResult SendNow(iQELMsg* message) { return SendMessage(message, 1); }
    QELResult Receive(iQELMsg** out) { return ReceiveMessage(out); }

    bool context_ready() const { return m_context && m_context->is_ready(); }
    uint32_t flags() const { return m_flags.load(std::memory_order_acquire); }
    void set_flags(uint32_t f) { m_flags.store(f, std::memory_order_release); }
    void add_flags(uint32_t f) { m_flags.fetch_or(f, std::memory_order_acq_rel); }
    void clear_flags(uint32_t f) { m_flags.fetch_and(~f, std::memory_order_acq_rel); }

    std::unique_ptr<socket_type> m_connection;
    socket_type& m_socket;
    // Made afresh at an activation in another role: a prepared context keeps its role.
    std::unique_ptr<xtl::ssl3_context_impl<int>> m_context;
    QELVarImpl<iQELVar> m_params[QEL_SOCKET_PARAM_COUNT];
    native::write_buffer<socket_type> m_buffer;
    // Used once the connection is established; the negotiation reads the socket unbuffered, so
    // that nothing it does not read (a TLS handshake after it) is taken off the socket.
    native::read_buffer<socket_type> m_reader;
    // The session state; flags are read without the lock by other threads.
    std::atomic<uint32_t> m_flags{0};
    uint32_t m_side = 0;
    uint32_t m_tag = QEL_NATIVE_PROTOCOL_TAG;
    uint32_t m_version = 0;
    uint32_t m_connection_id = 0;
    xtl::mutex_impl<int> m_state_lock;
};
