// Native server messages through the RDP socket adapter, as the server's channel gives them to
// SendMessage on an active adapter, several per input: a byte picks the message type, then each
// part is a kind selector, a 16-bit little-endian size and that many bytes; the selector 0xFF
// ends the message and the next byte starts another. The adapter's RDP output goes into a
// buffer, on the fuzzing thread; the client sends nothing. The server's ready message is left
// out: it carries nothing the adapter reads, and it starts the thread that reads the client.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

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
    constexpr size_t kTypes = sizeof types / sizeof types[0];
    static const uint32_t kinds[] = {64, 3, 71, 69, 66, 34, 77, 1, 74, 89, 94};
    // Opened once: a copy of the descriptor is cheaper than a path look-up per input.
    static const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    // A message of each type for the process, and the values its parts are made of: the messages
    // only borrow their parts, which are emptied and refilled for each use (a message built anew
    // cost more than the adapter's work on it). The adapter keeps no part: what it passes on, it
    // copies. Never destroyed, so that they stay reachable to the leak check at exit.
    static QELMsgImpl<iQELMsg>* messages[kTypes];
    static auto& values = *new std::vector<QELVarImpl<iQELVar>*>();
    if (!messages[0]) {
        for (size_t i = 0; i < kTypes; ++i)
            messages[i] = new QELMsgImpl<iQELMsg>(types[i], 1);
    }
    if (size < 1 || size > 200000 || !base.state || devNull < 0) return 0;

    const int fd = ::fcntl(devNull, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return 0;
    RDPSocket* socket = new RDPSocket(std::make_unique<BufferSocket>());
    QELVarImpl<iQELVar> state(64, base.size, base.state);
    if (socket->Attach(fd, &state) == QEL_OK) {
        size_t at = 0, usedMost = 0;
        // A message the adapter refuses closes it; the rest of the input then meets a closed one.
        while (at < size) {
            iQELMsg* message = messages[data[at++] % kTypes];
            iQELVars* parts = nullptr;
            message->GetVars(&parts);
            parts->RemoveAll();
            for (size_t used = 0; at + 3 <= size && data[at] != 0xFF; ++used) {
                uint32_t kind = kinds[data[at] % (sizeof kinds / sizeof kinds[0])];
                size_t n = size_t(data[at + 1]) | size_t(data[at + 2]) << 8;
                at += 3;
                if (n > size - at) n = size - at;
                if (used == values.size()) values.push_back(new QELVarImpl<iQELVar>());
                // As a new value: one its kind is too short for stays empty, of kind 0.
                QELVarImpl<iQELVar>* part = values[used];
                if (part->SetData(kind, uint32_t(n), data + at) != QEL_OK) part->CopyFrom(nullptr);
                parts->Append(part);
                usedMost = std::max(usedMost, used + 1);
                at += n;
            }
            if (at < size && data[at] == 0xFF) ++at;
            socket->SendMessage(message, 0);
        }
        // The values' bytes go with the input, as a new value's would: what an input allocates
        // it frees, and the fuzzer's leak check is not set off by buffers kept for later inputs.
        for (size_t i = 0; i < usedMost; ++i)
            values[i]->Resize(0);
        // What the adapter queued for the server goes with it.
        socket->Close();
    } else {
        ::close(fd);
    }
    socket->Release();
    return 0;
}
