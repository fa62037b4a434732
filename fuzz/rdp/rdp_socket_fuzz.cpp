// Native server messages through the RDP socket adapter, as the server's channel gives them to
// SendMessage on an active adapter, several per input: a byte picks the message type, then each
// part is a kind selector, a 16-bit little-endian size and that many bytes; the selector 0xFF
// ends the message and the next byte starts another. The adapter's RDP output goes into a
// buffer, on the fuzzing thread; the client sends nothing. The server's ready message is left
// out: it carries nothing the adapter reads, and it starts the thread that reads the client.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "framework/qel_msg_impl.h"
#include "framework/qel_session_msgs.h"
#include "framework/qel_var_impl.h"
#include "net/rdp/rdp_socket.h"

namespace {

// A connection whose sends land in memory and whose peer has closed. It holds a descriptor of
// /dev/null so that the adapter sees an open socket; the socket options on it fail, as they
// may on any descriptor.
class BufferSocket : public xtl::socket_impl<int> {
public:
    size_t sent = 0;
    long send(const void*, size_t length) override {
        sent += length;
        return long(length);
    }
    long sendv(const iovec* pieces, int count) override {
        size_t n = 0;
        for (int i = 0; i < count; ++i)
            n += pieces[i].iov_len;
        sent += n;
        return long(n);
    }
    long recv(void*, size_t) override { return 0; }
    // No other thread uses the connection: the pause the base's close makes for one to leave
    // is not needed.
    void close() override {
        const int fd = m_fd.exchange(-1);
        m_connected.store(false);
        if (fd != -1) ::close(fd);
    }
};

// A saved active adapter: the state block, then a fresh session's saved state. The session's
// key is made once, here.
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
    static const uint32_t types[] = {QELMSG_REQUEST, QELMSG_SERVER_OPTIONS, QELMSG_REMOTE_OPERATION,
                                     QELMSG_OPERATION_REPLY, QELMSG_SERVER_EVENT};
    static const uint32_t kinds[] = {64, 3, 71, 69, 66, 34, 77, 1, 74, 89, 94};
    // Opened once: a copy of the descriptor is cheaper than a path look-up per input.
    static const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    // One message for the process, emptied and given its type before each use.
    static QELMsgImpl<iQELMsg> message(0, 0);
    if (size < 1 || size > 200000 || !base.state || devNull < 0) return 0;

    const int fd = ::fcntl(devNull, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return 0;
    RDPSocket* socket = new RDPSocket(std::make_unique<BufferSocket>());
    QELVarImpl<iQELVar> state(64, base.size, base.state);
    if (socket->Attach(fd, &state) == QEL_OK) {
        size_t at = 0;
        // A message the adapter refuses closes it; the rest of the input then meets a closed one.
        while (at < size) {
            message.Init(types[data[at++] % (sizeof types / sizeof types[0])], nullptr);
            iQELVars* parts = nullptr;
            message.GetVars(&parts);
            while (at + 3 <= size && data[at] != 0xFF) {
                uint32_t kind = kinds[data[at] % (sizeof kinds / sizeof kinds[0])];
                size_t n = size_t(data[at + 1]) | size_t(data[at + 2]) << 8;
                at += 3;
                if (n > size - at) n = size - at;
                parts->Append(new QELVarImpl<iQELVar>(kind, uint32_t(n), data + at));
                at += n;
            }
            if (at < size && data[at] == 0xFF) ++at;
            socket->SendMessage(&message, 0);
        }
        // What the adapter queued for the server goes with it.
        socket->Close();
        message.Init(0, nullptr);
    } else {
        ::close(fd);
    }
    socket->Release();
    return 0;
}
