// Native server messages through the RDP socket adapter, as the server's channel gives them to
// SendMessage on an active adapter: the first byte picks the message type, then each part is a
// kind selector, a 16-bit little-endian size and that many bytes. The adapter's RDP output goes
// to a socket pair whose far end a thread drains.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include "framework/qel_msg_impl.h"
#include "framework/qel_session_msgs.h"
#include "framework/qel_var_impl.h"
#include "net/rdp/rdp_socket.h"

namespace {

// A saved active adapter: the state block, then a fresh session's saved state.
struct Template {
    uint8_t* state = nullptr;
    uint32_t size = 0;
    Template() {
        RdpSession s;
        if (s.Init(nullptr, nullptr) != 0) return;
        size = s.SaveState(RdpSocketState::SIZE, &state);
        if (size < RdpSocketState::SIZE) return;
        RdpSocketState head;
        head.flags = QEL_SOCKET_ESTABLISHED;
        head.type = 2;
        head.encode(state);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Template base;
    static const uint32_t types[] = {QELMSG_REQUEST,          QELMSG_SERVER_OPTIONS,  QELMSG_SERVER_READY,
                                     QELMSG_REMOTE_OPERATION, QELMSG_OPERATION_REPLY, QELMSG_SERVER_EVENT};
    static const uint32_t kinds[] = {64, 3, 71, 69, 66, 34, 77, 1, 74, 89, 94};
    if (size < 1 || size > 200000 || !base.state) return 0;

    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
    std::thread drain([fd = fds[1]] {
        char buf[65536];
        while (::read(fd, buf, sizeof buf) > 0) {
        }
    });
    RDPSocket* socket = new RDPSocket;
    QELVarImpl<iQELVar> state(64, base.size, base.state);
    if (socket->Attach(fds[0], &state) == QEL_OK) {
        QELMsgImpl<iQELMsg> message(types[data[0] % (sizeof types / sizeof types[0])], 0);
        iQELVars* parts = nullptr;
        message.GetVars(&parts);
        size_t at = 1;
        while (at + 3 <= size) {
            uint32_t kind = kinds[data[at] % (sizeof kinds / sizeof kinds[0])];
            size_t n = size_t(data[at + 1]) | size_t(data[at + 2]) << 8;
            at += 3;
            if (n > size - at) n = size - at;
            parts->Append(new QELVarImpl<iQELVar>(kind, uint32_t(n), data + at));
            at += n;
        }
        socket->SendMessage(&message, 0);
        // What the adapter queued for the server goes with it.
        socket->Close();
    } else {
        ::close(fds[0]);
    }
    socket->Release();
    ::shutdown(fds[1], SHUT_RDWR);
    drain.join();
    ::close(fds[1]);
    return 0;
}
