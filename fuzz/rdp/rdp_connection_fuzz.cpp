// The RDP server's parsers of client packets: the connection sequence and the per-packet
// dispatcher over whatever bytes a client sends. The first byte picks the mode: bit 0 runs the
// session at security level 0 (no encryption, so the fuzzer reaches the share PDUs), bit 1 runs
// the dispatcher alone as after a finished sequence. The session must refuse or accept every
// input without reading outside a packet.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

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
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
    // The whole input fits the pair's buffer; the client end is then shut for writing, so the
    // session reads an end of stream after the input.
    int big = 1 << 20;
    ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    size_t done = 1;
    while (done < size) {
        ssize_t n = ::send(fds[1], data + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0) break;
        done += size_t(n);
    }
    ::shutdown(fds[1], SHUT_WR);
    {
        RdpReader::Socket socket;
        socket.attach(fds[0], xtl::socket_family_local, 0, false);
        socket.set_connected(true);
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
        socket.close();
    }
    ::close(fds[1]);
    return 0;
}
