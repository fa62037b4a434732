#pragma once

// Flags, sides, events and parameters of the native-protocol socket (iQELSocket).

#include <cstdint>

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

// The native protocol's tag in the session state.
constexpr uint32_t QEL_NATIVE_PROTOCOL_TAG = QELCC("qelp");
