// The RDP server's parsers of client packets: the connection sequence and the per-packet
// dispatcher over whatever bytes a client sends. The first byte picks the mode: bit 0 runs the
// session at security level 0 (no encryption, so the fuzzer reaches the share PDUs), bit 1 runs
// the dispatcher alone as after a finished sequence. The session must refuse or accept every
// input without reading outside a packet.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz/support/memory_socket.h"
#include "net/rdp/rdp_session.h"

namespace {

// Making an RSA key for each input would dominate the run: every session starts from the saved
// state of one session made once, which keeps its key and random.
struct Template {
    uint8_t* state = nullptr;
    uint32_t size = 0;
    Template() {
        RdpSession s;
        if (s.Init(nullptr, nullptr) == 0) size = s.SaveState(0, &state);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Template base;
    if (size < 1 || !base.state || size > 60000) return 0;
    {
        // The session reads the input, then an end of stream.
        MemorySocket socket;
        socket.Feed(data + 1, size - 1);
        RdpSession session;
        if (session.RestoreState(base.state, base.size, &socket, nullptr) == 0) {
            if (data[0] & 1) session.SetSecurityLevel(0);
            if (data[0] & 2) {
                session.userId = 1;
                session.userChannelId = 1002;
                // Both sides of the login gate.
                session.SetLoggedIn((data[0] & 4) != 0);
                for (int i = 0; i < 64 && session.ProcessPdu() == 0; ++i) {
                }
            } else {
                session.Run();
            }
        }
    }
    return 0;
}
