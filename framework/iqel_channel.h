#pragma once

#include <cstdint>

#include "framework/iqel_socket.h"
#include "framework/qel_bundle.h"
#include "framework/qel_result.h"

// Channel events and parameters; every socket event is raised again on the channel.
constexpr uint32_t QEL_CHANNEL_EVENT_RECEIVED = QELCC("cerv"); // kind-84 references to received messages
constexpr uint32_t QEL_CHANNEL_EVENT_ATTACHED = QELCC("oeat");
// The socket's report of a message still arriving, on the receive thread (the message itself
// follows as 'cerv' on the receive-pool thread).
constexpr uint32_t QEL_CHANNEL_EVENT_PROGRESS = QEL_SOCKET_EVENT_PROGRESS;
constexpr uint32_t QEL_CHANNEL_PARAM_FLAGS = QELCC("cpfl");
constexpr uint32_t QEL_CHANNEL_PARAM_STATUS = QELCC("opst");

// Flush flags.
constexpr uint32_t QEL_FLUSH_ESTABLISHED = 0x1;
constexpr uint32_t QEL_FLUSH_SENT = 0x2;
constexpr uint32_t QEL_FLUSH_INACTIVE = 0x4;

// The message channel: iQELBundle followed by its own operations.
class iQELChannel : public iQELBundle {
public:
    virtual QELResult GetFlags(uint32_t* out) = 0;                                   // 29
    virtual QELResult SetFlags(uint32_t flags) = 0;                                  // 30
    virtual QELResult SetSocket(iQELSocket* socket) = 0;                             // 31
    virtual QELResult GetSocket(iQELSocket** out, uint32_t addRef) = 0;              // 32
    virtual QELResult Connect(const char* host, uint32_t port, uint32_t option) = 0; // 33
    virtual QELResult Accept(uint32_t descriptor, uint32_t option) = 0;              // 34
    virtual QELResult ContinueSession(uint32_t option) = 0;                          // 35
    virtual QELResult Close() = 0;                                                   // 36
    virtual QELResult Stop() = 0;                                                    // 37
    virtual QELResult GetStatus(uint32_t* out) = 0;                                  // 38
    // A list of message references; the channel queues copies before it returns.
    virtual QELResult Send(iQELVars* messages, int32_t queue) = 0;   // 39
    virtual QELResult Flush(uint32_t flags, uint32_t timeoutMs) = 0; // 40

protected:
    ~iQELChannel() = default;
};
