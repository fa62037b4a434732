/*
 * Implements the life of a native socket: connecting or accepting, negotiating, exchanging
 * messages, handing the descriptor over and closing. Activate gives the socket a side and a TLS
 * context, negotiation runs, and the established flag then moves reading from the raw socket to
 * the buffered reader. The failure and closing paths meet in End, which reports, closes the
 * transport and resets the state. Side, version and connection id change together under the state
 * lock, while events are fired after it is released. Detach and Attach move a plain established
 * connection between sockets by means of a small state record.
 */
#include "net/transport/native_socket.h"

#include <cstdio>
#include <cstring>

#include "framework/qel_core.h"
#include "net/transport/native_message_io.h"
#include "net/transport/native_negotiation.h"

namespace {

constexpr const char* UNKNOWN_ERROR_TEXT = "Unknown socket error.";
constexpr uint32_t NATIVE_VERSION = 0x00070000;

} // namespace

// The five words lie at offsets 0, 4, 8, 12 and 16, and decode must read them in the same order,
// as the record passes between sockets.
void native_sockstate::encode(uint8_t out[SIZE]) const {
    native::put_u32(out, flags);
    native::put_u32(out + 4, side);
    native::put_u32(out + 8, tag);
    native::put_u32(out + 12, version);
    native::put_u32(out + 16, connection_id);
}

native_sockstate native_sockstate::decode(const uint8_t in[SIZE]) {
    native_sockstate s;
    s.flags = native::get_u32(in);
    s.side = native::get_u32(in + 4);
    s.tag = native::get_u32(in + 8);
    s.version = native::get_u32(in + 12);
    s.connection_id = native::get_u32(in + 16);
    return s;
}

QELSocket::QELSocket() : QELSocket(std::make_unique<socket_type>()) {}

// The socket is a reference into the owned connection, and the buffer and reader are built on that
// reference. Members are initialised in the order of their declaration, so the connection has to
// be declared first.
QELSocket::QELSocket(std::unique_ptr<socket_type> connection)
    : m_connection(std::move(connection)), m_socket(*m_connection), m_buffer(m_socket), m_reader(m_socket) {}

QELSocket::~QELSocket() {
    // If the socket is still active, this fires the closed event; with QEL_OK no error is
    // reported.
    CloseWithReport(QEL_OK, nullptr);
    m_buffer.reset();
    m_reader.reset();
}

// ---- activation and closing -------------------------------------------------------------------

bool QELSocket::Activate(uint32_t side) {
    // Testing and setting the side under one lock lets a single caller win when two threads
    // activate at once.
    QELLockGuard guard(&m_state_lock);
    if (m_side != QEL_SOCKET_SIDE_NONE) return false;
    m_side = side;
    // The statistics choice outlives a connection. Everything else, such as the established,
    // started and TLS flags, is dropped so that it cannot leak into the new one.
    set_flags((flags() & QEL_SOCKET_STATISTICS) | QEL_SOCKET_NEGOTIATING);
    m_tag = QEL_NATIVE_PROTOCOL_TAG;
    m_version = NATIVE_VERSION;
    m_connection_id = 0;
    // The connecting side is the TLS client, the accepting side the TLS server. When no context can
    // be prepared, the connection simply cannot be encrypted.
    uint32_t role = side == QEL_SOCKET_SIDE_CONNECTING ? xtl::ssl_role_client : xtl::ssl_role_server;
    // A context already prepared for the same role is reused by later connections. The result of
    // preparing is not checked here: activation succeeds either way, and negotiation asks
    // context_ready before using TLS.
    if (!context_ready() || m_context->role() != role) {
        m_context = std::make_unique<xtl::ssl3_context_impl<int>>();
        native::prepare_context(*m_context, role);
    }
    return true;
}

// The result tells whether a side was set, which lets End fire the closed event once per
// activation. The tag is left as it was.
bool QELSocket::Deactivate() {
    QELLockGuard guard(&m_state_lock);
    bool was_active = m_side != QEL_SOCKET_SIDE_NONE;
    set_flags(flags() & QEL_SOCKET_STATISTICS);
    m_side = QEL_SOCKET_SIDE_NONE;
    m_version = 0;
    m_connection_id = 0;
    return was_active;
}

QELResult QELSocket::End(bool shut_down, QELResult code, const char* format, va_list args) {
    // The report comes first, so error subscribers are called while the side, flags and connection
    // are still in place, and before the closed event.
    if (code != QEL_OK) Report(code, format, args);
    if (m_socket.is_open()) {
        if (shut_down)
            m_socket.shutdown();
        else
            m_socket.close();
    }
    // A repeated close finds no side and stays silent, so callers may close again after a failure
    // that has already closed the socket.
    if (Deactivate()) FireEvent(QEL_SOCKET_EVENT_CLOSED, nullptr);
    return code;
}

// Returns the code it was given, which lets callers close and return in one statement. With a null
// format the text comes from the core and the variable arguments are not read.
QELResult QELSocket::CloseWithReport(QELResult code, const char* format, ...) {
    va_list args;
    va_start(args, format);
    QELResult r = End(false, code, format, args);
    va_end(args);
    return r;
}

// Differs from CloseWithReport in that End shuts the transport down instead of closing it.
QELResult QELSocket::ShutdownWithReport(QELResult code, const char* format, ...) {
    va_list args;
    va_start(args, format);
    QELResult r = End(true, code, format, args);
    va_end(args);
    return r;
}

QELResult QELSocket::Report(QELResult code, const char* format, va_list args) {
    char text[1024];
    if (!format) {
        // The core's text is data, never a format.
        std::snprintf(text, sizeof text, "%s", QELCoreErrToStr(code, UNKNOWN_ERROR_TEXT));
    } else {
        std::vsnprintf(text, sizeof text, format, args);
    }
    // Caps the text at 1022 characters: a message of 2000 is cut to 1023 by the formatting and
    // loses one more here. Shorter texts already end before this position.
    text[1022] = '\0';
    uint32_t id = 0;
    GetId(&id);
    QELCoreLogFn()(35, QEL_LOG_ERROR, code, "%s(%d): %s", QELSocket_Info<>::ClassName(), int(id), text);
    // Subscribers get the bare text, without the class name and id that go into the log line.
    native::fire_error(this, code, text);
    return code;
}

// ---- connecting and accepting -----------------------------------------------------------------

QELResult QELSocket::Connect(const char* host, uint32_t port) {
    if (!host || port == 0) return QEL_E_ARG;
    if (m_socket.is_connected()) {
        FireEvent(QEL_SOCKET_EVENT_CLOSED, nullptr);
        return QEL_E_STATE;
    }
    if (!m_socket.create(xtl::socket_family_ipv4, 0)) {
        FireEvent(QEL_SOCKET_EVENT_CLOSED, nullptr);
        return QEL_E_SOCKET;
    }
    // The descriptor serves as the socket's id, which Report prints in its log lines.
    SetId(uint32_t(m_socket.handle()));
    // Drops bytes left from an earlier connection, which would otherwise mix with the new stream.
    m_buffer.reset();
    m_reader.reset();
    if (!m_socket.connect(host, int(port))) {
        CloseWithReport(QEL_E_CONNECT, "Could not connect to %s:%d", host, int(port));
        FireEvent(QEL_SOCKET_EVENT_CLOSED, nullptr);
        return QEL_E_CONNECT;
    }
    // Fired when the transport is up and again after the negotiation; the established flag, set
    // before the second, tells the two apart.
    FireEvent(QEL_SOCKET_EVENT_CONNECTED, nullptr);
    QELResult r = NegotiateAsClient();
    if (r != QEL_OK) return CloseWithReport(r, nullptr);
    clear_flags(QEL_SOCKET_NEGOTIATING);
    // From here on ReceiveMessage reads through m_reader, and Detach and Renegotiate become
    // possible.
    add_flags(QEL_SOCKET_ESTABLISHED);
    FireEvent(QEL_SOCKET_EVENT_CONNECTED, nullptr);
    return QEL_OK;
}

// Takes a descriptor that is already connected and runs the accepting half of the negotiation on
// it. Its accepted event is fired once, after that negotiation has succeeded.
QELResult QELSocket::Accept(int32_t descriptor) {
    if (descriptor < 0 || !m_socket.attach(descriptor, xtl::socket_family_ipv4, 0, true) ||
        !m_socket.set_connected(true))
        return QEL_E_SOCKET;
    SetId(uint32_t(descriptor));
    m_buffer.reset();
    m_reader.reset();
    QELResult r = NegotiateAsServer();
    if (r != QEL_OK) return CloseWithReport(r, nullptr);
    clear_flags(QEL_SOCKET_NEGOTIATING);
    add_flags(QEL_SOCKET_ESTABLISHED);
    FireEvent(QEL_SOCKET_EVENT_ACCEPTED, nullptr);
    return QEL_OK;
}

// ---- hand-over -------------------------------------------------------------------------------

QELResult QELSocket::Detach(int32_t* outDescriptor, iQELVar* outState) {
    // The checks come before anything is changed, so a refusal with QEL_E_STATE leaves the
    // connection working as before.
    uint32_t f = flags();
    // An encrypted connection's keys live in this socket's TLS session and cannot travel with the
    // descriptor, so only a plain connection can be handed over.
    if (!m_socket.is_connected() || !(f & QEL_SOCKET_ESTABLISHED) || (f & QEL_SOCKET_STARTED) ||
        (f & QEL_SOCKET_TLS))
        return QEL_E_STATE;
    // Bytes already taken off the connection cannot travel with the descriptor.
    if (m_reader.held() != 0) return QEL_E_STATE;
    SetId(0);
    int fd = m_socket.detach();
    if (fd == -1) return QEL_E_SOCKET;
    if (outDescriptor) *outDescriptor = fd;
    if (outState) {
        native_sockstate s;
        {
            // The lock makes the five values one consistent snapshot. It must be taken before
            // Deactivate, which clears the side, version, connection id and most flags.
            QELLockGuard guard(&m_state_lock);
            s = {flags(), m_side, m_tag, m_version, m_connection_id};
        }
        uint8_t bytes[native_sockstate::SIZE];
        s.encode(bytes);
        outState->SetData(64, native_sockstate::SIZE, bytes);
    }
    // The return value is ignored on purpose of order: the connection lives on elsewhere, so
    // subscribers hear of a detach and not of a close.
    Deactivate();
    FireEvent(QEL_SOCKET_EVENT_DETACHED, nullptr);
    return QEL_OK;
}

QELResult QELSocket::Attach(int32_t descriptor, iQELVar* state) {
    if (descriptor < 0 || !m_socket.attach(descriptor, xtl::socket_family_ipv4, 0, true) ||
        !m_socket.set_connected(true))
        return QEL_E_SOCKET;
    SetId(uint32_t(descriptor));
    // The reader must start empty, as bytes held from an earlier connection do not belong to this
    // stream.
    m_reader.reset();

    QELResult r = QEL_OK;
    uint32_t size = 0;
    void* data = nullptr;
    native_sockstate s;
    // The size is checked before the bytes are decoded, because decode reads a full record without
    // any check of its own.
    if (!state || state->GetSize(&size) != QEL_OK || size != native_sockstate::SIZE ||
        state->GetData(&data) != QEL_OK || !data) {
        r = QEL_E_ARG;
    } else {
        s = native_sockstate::decode(static_cast<const uint8_t*>(data));
        // A record that says the connection was encrypted is refused: its TLS keys stayed with the
        // socket that detached it (which refuses to), and a session set up without them could
        // neither read nor write the stream.
        bool acceptable = (s.side == QEL_SOCKET_SIDE_CONNECTING || s.side == QEL_SOCKET_SIDE_ACCEPTING) &&
                          (s.flags & QEL_SOCKET_ESTABLISHED) && !(s.flags & QEL_SOCKET_STARTED) &&
                          !(s.flags & QEL_SOCKET_TLS) && s.tag == QEL_NATIVE_PROTOCOL_TAG;
        if (!acceptable || !Activate(s.side)) r = QEL_E_CONTEXT;
    }
    // Every failure after the descriptor was attached ends here. The descriptor is detached again
    // rather than closed, so it stays with the caller.
    if (r != QEL_OK) {
        SetId(0);
        m_socket.detach();
        Deactivate();
        return r;
    }
    {
        QELLockGuard guard(&m_state_lock);
        // Activate has just written the defaults for a fresh negotiation; the recorded values
        // replace them, since this connection finished negotiating before it was handed over.
        set_flags(s.flags & ~QEL_SOCKET_NEGOTIATING);
        m_side = s.side;
        m_tag = s.tag;
        m_version = s.version;
        m_connection_id = s.connection_id;
    }
    FireEvent(QEL_SOCKET_EVENT_ATTACHED, nullptr);
    return QEL_OK;
}

// ---- session ---------------------------------------------------------------------------------

QELResult QELSocket::Renegotiate(uint32_t) {
    bool failed = false;
    {
        QELLockGuard guard(&m_state_lock);
        uint32_t f = flags();
        if (!(f & QEL_SOCKET_ESTABLISHED)) return QEL_E_STATE;
        // A second call on a started session returns without firing the event again.
        if (f & QEL_SOCKET_STARTED) return QEL_NEGATIVE;
        // A plain connection has nothing to renegotiate and is just marked as started; an
        // encrypted one must succeed first. The started flag also rules out a later Detach.
        if ((f & QEL_SOCKET_TLS) && !m_socket.renegotiate())
            failed = true;
        else
            add_flags(QEL_SOCKET_STARTED);
    }
    // The events go out without the state lock: a subscriber may wait for a thread (the main one
    // among them) that closes or detaches this socket meanwhile.
    if (failed) return CloseWithReport(native::RESULT_CANCELLED, nullptr);
    FireEvent(QEL_SOCKET_EVENT_STARTED, nullptr);
    return QEL_OK;
}

QELResult QELSocket::Close() {
    CloseWithReport(QEL_OK, nullptr);
    return QEL_OK;
}

QELResult QELSocket::Shutdown() {
    ShutdownWithReport(QEL_OK, nullptr);
    return QEL_OK;
}

QELResult QELSocket::SendMessage(iQELMsg* message, uint32_t flush) {
    QELResult r = native::send_message(m_socket, m_buffer, message, flush);
    // QEL_E_ARG leaves the connection open. Any other failure closes it without an error event, so
    // the code reaches just the caller, while subscribers see the closed event.
    if (r != QEL_OK && r != QEL_E_ARG) CloseWithReport(QEL_OK, nullptr);
    return r;
}

QELResult QELSocket::ReceiveMessage(iQELMsg** out) {
    // Raised without any lock of the socket held, like the other events of the reading thread.
    struct Progress final : native::receive_progress {
        QELSocket* socket;
        explicit Progress(QELSocket* s) : socket(s) {}
        void on_progress(uint32_t type, iQELVar* first, uint64_t bytes) override {
            QELVarImpl<iQELVar> typeValue(type);
            // The byte count is clamped, not wrapped: 5000000000 is reported as 4294967295.
            QELVarImpl<iQELVar> bytesValue(uint32_t(std::min<uint64_t>(bytes, UINT32_MAX)));
            QELVarsImpl<iQELVars> args(1);
            args.Append(&typeValue);
            args.Append(&bytesValue);
            // Subscribers must allow for two or three arguments, as the first part may be absent.
            if (first) args.Append(first);
            socket->FireEvent(QEL_SOCKET_EVENT_PROGRESS, &args);
        }
    } progress(this);
    // During negotiation messages come straight from the socket, so m_reader holds no bytes when
    // TLS takes over the stream. After that the buffered reader is used for both plain and
    // encrypted connections.
    QELResult r = flags() & QEL_SOCKET_ESTABLISHED
                      ? native::receive_message(m_reader, out, MAX_MESSAGE_BYTES, &progress)
                      : native::receive_message(m_socket, out, MAX_MESSAGE_BYTES, &progress);
    if (r != QEL_OK && r != QEL_E_ARG) CloseWithReport(QEL_OK, nullptr);
    return r;
}

QELResult QELSocket::GetFlags(uint32_t* out) {
    if (!out) return QEL_E_ARG;
    *out = flags();
    return QEL_OK;
}

// Resetting is independent of enabling: the counters can be cleared while counting goes on or as
// it stops.
QELResult QELSocket::EnableStatistics(uint32_t enable, uint32_t reset) {
    if (enable) {
        m_socket.stats_start();
        add_flags(QEL_SOCKET_STATISTICS);
    } else {
        m_socket.stats_stop();
        clear_flags(QEL_SOCKET_STATISTICS);
    }
    if (reset) m_socket.stats_reset();
    return QEL_OK;
}

QELResult QELSocket::GetParam(iQELVar** out, uint32_t code) {
    const int index = QELSocketParamSlot(code);
    // Codes without a slot of their own are left to the base class, including its handling of a
    // null out.
    if (index < 0) return QELBundleSimpleImpl::GetParam(out, code);
    if (!out) return QEL_E_ARG;
    // Each slot is a member of the socket and is handed out by pointer, so the result lasts no
    // longer than the socket, and another call with the same code overwrites it.
    QELVarImpl<iQELVar>& value = m_params[index];
    uint32_t u = 0;
    switch (code) {
    case QEL_SOCKET_PARAM_HANDLE: {
        int32_t fd = m_socket.handle();
        value.SetData(34, 4, &fd);
        break;
    }
    case QEL_SOCKET_PARAM_REMOTE_HOST:
    case QEL_SOCKET_PARAM_REMOTE_ADDRESS: {
        const char* text =
            code == QEL_SOCKET_PARAM_REMOTE_HOST ? m_socket.host_name() : m_socket.address_text();
        if (!text) text = "";
        // The size includes the terminating zero: a text of 7 characters is stored with size 8,
        // and a missing one as an empty string of size 1.
        value.SetData(66, uint32_t(std::strlen(text) + 1), text);
        break;
    }
    default:
        // These codes share one path that stores a u32 of kind 3; u remains 0 for a code that has
        // a slot but no case here.
        switch (code) {
        case QEL_SOCKET_PARAM_SIDE:
            u = m_side;
            break;
        case QEL_SOCKET_PARAM_STATUS:
            u = flags();
            break;
        case QEL_SOCKET_PARAM_PROTOCOL:
            u = m_tag;
            break;
        case QEL_SOCKET_PARAM_REMOTE_PORT:
            u = m_socket.port();
            break;
        case QEL_SOCKET_PARAM_SPEED:
            u = uint32_t(m_socket.receive_rate());
            break;
        case QEL_SOCKET_PARAM_BYTES_SENT:
            u = m_socket.bytes_sent();
            break;
        case QEL_SOCKET_PARAM_BYTES_RECEIVED:
            u = m_socket.bytes_received();
            break;
        }
        value.SetData(3, 4, &u);
    }
    *out = &value;
    return QEL_OK;
}
