#pragma once

#include <cstdint>

#include "framework/iqel_channel.h"
#include "framework/iqel_sys.h"
#include "framework/qel_bundle.h"

// A subscribed bundle's flags word: bit 0x1 asks the peer to hear its events.
constexpr uint32_t QEL_PEER_SUBSCRIBE_FLAG = 0x1;

// The session peer: iQELBundle followed by its own operations.
class iQELPeer : public iQELBundle {
public:
    virtual QELResult GetState(uint32_t* out) = 0;                                       // 29
    virtual QELResult SetSys(iQELSys* sys) = 0;                                          // 30
    virtual QELResult GetSys(iQELSys** out, uint32_t addRef) = 0;                        // 31
    virtual QELResult SetChannel(iQELChannel* channel) = 0;                              // 32
    virtual QELResult GetChannel(iQELChannel** out, uint32_t addRef) = 0;                // 33
    virtual QELResult Connect() = 0;                                                     // 34
    virtual QELResult Disconnect(uint32_t flags, int32_t hint, const char* details) = 0; // 35
    // The peer's event dispatcher; the bundle that raised the event ignores the result.
    virtual QELResult OnBundleEvent(iQELBundle* sender, uint32_t code, iQELVars* args) = 0; // 36

protected:
    ~iQELPeer() = default;
};
