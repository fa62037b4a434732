#pragma once

#include <cstdint>

#include "framework/qel_bundle.h"
#include "framework/qel_msg.h"

// A protocol socket: iQELBundle followed by its own operations.
class iQELSocket : public iQELBundle {
public:
    virtual QELResult Connect(const char* host, uint32_t port) = 0;                       // 29
    // descriptor: an accepted TCP connection.
    virtual QELResult Accept(int32_t descriptor) = 0;                                     // 30
    // Either out pointer may be NULL.
    virtual QELResult Detach(int32_t* outDescriptor, iQELVar* outState) = 0;              // 31
    virtual QELResult Attach(int32_t descriptor, iQELVar* state) = 0;                     // 32
    // The argument is not used (the channel passes 0).
    virtual QELResult Renegotiate(uint32_t unused) = 0;                                   // 33
    virtual QELResult Close() = 0;                                                        // 34
    virtual QELResult Shutdown() = 0;                                                     // 35
    virtual QELResult SendMessage(iQELMsg* message, uint32_t flush) = 0;                  // 36
    virtual QELResult ReceiveMessage(iQELMsg** out) = 0;                                  // 37
    virtual QELResult GetFlags(uint32_t* out) = 0;                                        // 38
    virtual QELResult EnableStatistics(uint32_t enable, uint32_t reset) = 0;              // 39

protected:
    ~iQELSocket() = default;
};
