#pragma once

#include <cstdint>

#include "framework/qel_bundle.h"
#include "framework/qel_msg.h"
#include "framework/qel_result.h"

// Socket flags (iQELSocket::GetFlags, parameter 'opst').
enum : uint32_t {
    QEL_SOCKET_NEGOTIATING = 0x1,
    QEL_SOCKET_ESTABLISHED = 0x2,
    QEL_SOCKET_STARTED = 0x4,
    QEL_SOCKET_STATISTICS = 0x8,
    QEL_SOCKET_TLS = 0x10,
};

// Socket sides (parameter 'optp').
enum : uint32_t { QEL_SOCKET_SIDE_NONE = 0, QEL_SOCKET_SIDE_CONNECTING = 1, QEL_SOCKET_SIDE_ACCEPTING = 2 };

// Socket events.
constexpr uint32_t QEL_SOCKET_EVENT_CONNECTED = QELCC("oecn");
constexpr uint32_t QEL_SOCKET_EVENT_ACCEPTED = QELCC("oeac");
constexpr uint32_t QEL_SOCKET_EVENT_ATTACHED = QELCC("oeat");
constexpr uint32_t QEL_SOCKET_EVENT_DETACHED = QELCC("oedt");
constexpr uint32_t QEL_SOCKET_EVENT_CLOSED = QELCC("oecl");
constexpr uint32_t QEL_SOCKET_EVENT_ERROR = QELCC("oeer");    // [result kind 34, text kind 66]
constexpr uint32_t QEL_SOCKET_EVENT_REQUEST = QELCC("oerq");  // the request's part list
constexpr uint32_t QEL_SOCKET_EVENT_RESPONSE = QELCC("oers"); // the answer's part list
constexpr uint32_t QEL_SOCKET_EVENT_STARTED = QELCC("oest");
// A message is still arriving, raised on the reading thread while it is read, at most every
// 100 ms: [its type kind 3, the part bytes received so far kind 3, its first part once whole].
constexpr uint32_t QEL_SOCKET_EVENT_PROGRESS = QELCC("oepg");

// Socket parameters.
constexpr uint32_t QEL_SOCKET_PARAM_HANDLE = QELCC("ophd");         // kind 34
constexpr uint32_t QEL_SOCKET_PARAM_SIDE = QELCC("optp");           // kind 3
constexpr uint32_t QEL_SOCKET_PARAM_STATUS = QELCC("opst");         // kind 3
constexpr uint32_t QEL_SOCKET_PARAM_PROTOCOL = QELCC("oppr");       // kind 3
constexpr uint32_t QEL_SOCKET_PARAM_REMOTE_PORT = QELCC("oprp");    // kind 3
constexpr uint32_t QEL_SOCKET_PARAM_REMOTE_HOST = QELCC("oprh");    // kind 66
constexpr uint32_t QEL_SOCKET_PARAM_REMOTE_ADDRESS = QELCC("opra"); // kind 66
constexpr uint32_t QEL_SOCKET_PARAM_SPEED = QELCC("opsk");          // kind 3
constexpr uint32_t QEL_SOCKET_PARAM_BYTES_SENT = QELCC("opss");     // kind 3
constexpr uint32_t QEL_SOCKET_PARAM_BYTES_RECEIVED = QELCC("opsr"); // kind 3

// The socket parameters in slot order: a socket keeps one cached value per slot.
constexpr uint32_t QEL_SOCKET_PARAM_COUNT = 10;
constexpr uint32_t QEL_SOCKET_PARAMS[QEL_SOCKET_PARAM_COUNT] = {
    QEL_SOCKET_PARAM_HANDLE,         QEL_SOCKET_PARAM_SIDE,        QEL_SOCKET_PARAM_STATUS,
    QEL_SOCKET_PARAM_PROTOCOL,       QEL_SOCKET_PARAM_REMOTE_PORT, QEL_SOCKET_PARAM_REMOTE_HOST,
    QEL_SOCKET_PARAM_REMOTE_ADDRESS, QEL_SOCKET_PARAM_SPEED,       QEL_SOCKET_PARAM_BYTES_SENT,
    QEL_SOCKET_PARAM_BYTES_RECEIVED,
};
// The slot of a socket parameter, -1 for any other code.
constexpr int QELSocketParamSlot(uint32_t code) {
    for (uint32_t i = 0; i < QEL_SOCKET_PARAM_COUNT; ++i)
        if (QEL_SOCKET_PARAMS[i] == code) return int(i);
    return -1;
}

// The native protocol's tag in the session state.
constexpr uint32_t QEL_NATIVE_PROTOCOL_TAG = QELCC("qelp");

// Message types of the native negotiation; the session carries on from the same numbering.
enum : uint32_t {
    QELMSG_HELLO = 0x3FFE,
    QELMSG_HELLO_REPLY = 0xBFFE,
    QELMSG_VERSION = 2,
    QELMSG_ANSWER = 3,
    QELMSG_REQUEST = 0x8002,
    QELMSG_NEGOTIATION_DONE = 0x8003,
    QELMSG_NEGOTIATION_FAILED = 0x8004,
};

// A protocol socket: iQELBundle followed by its own operations.
class iQELSocket : public iQELBundle {
public:
    virtual QELResult Connect(const char* host, uint32_t port) = 0; // 29
    // descriptor: an accepted TCP connection.
    virtual QELResult Accept(int32_t descriptor) = 0; // 30
    // Either out pointer may be NULL.
    virtual QELResult Detach(int32_t* outDescriptor, iQELVar* outState) = 0; // 31
    virtual QELResult Attach(int32_t descriptor, iQELVar* state) = 0;        // 32
    // The argument is not used (the channel passes 0).
    virtual QELResult Renegotiate(uint32_t unused) = 0;                      // 33
    virtual QELResult Close() = 0;                                           // 34
    virtual QELResult Shutdown() = 0;                                        // 35
    virtual QELResult SendMessage(iQELMsg* message, uint32_t flush) = 0;     // 36
    virtual QELResult ReceiveMessage(iQELMsg** out) = 0;                     // 37
    virtual QELResult GetFlags(uint32_t* out) = 0;                           // 38
    virtual QELResult EnableStatistics(uint32_t enable, uint32_t reset) = 0; // 39

protected:
    ~iQELSocket() = default;
};
