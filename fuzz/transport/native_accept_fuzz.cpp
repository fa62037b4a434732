// The accepting side's negotiation against a client's bytes, on the fuzzing thread: the socket
// accepts one end of a socket pair that holds the input (after the first byte), whose other end
// is then shut for writing, so the negotiation reads an end of stream after it. What the socket
// sends stays in the pair's buffer.
//
// The first byte chooses how the accepting application answers: bit 0 skips the security stage,
// bits 1-2 give the verdict on the credentials (accept, ask again once, deny, cancel) and bit 3
// asks for one notice before the end.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "framework/qel_var_impl.h"
#include "net/transport/native_negotiation.h"
#include "net/transport/native_socket.h"

namespace {

struct Application : iQELBundleEvent {
    uint8_t mode = 0;
    int asked = 0;
    QELResult Release() override { return 0; }
    QELResult OnEvent(iQELBundle*, uint32_t code, iQELVars* args) override {
        iQELVar* word = QELGetListVar(args, 0);
        iQELVar* answer = QELGetListVar(args, 2);
        uint32_t w = 0;
        void* p = nullptr;
        uint32_t n = 0;
        if (!word || !answer || word->GetSize(&n) != QEL_OK || n != 4 || word->GetData(&p) != QEL_OK || !p)
            return 0;
        w = *static_cast<const uint32_t*>(p);
        if (code == QEL_SOCKET_EVENT_REQUEST) {
            const uint32_t request = w & 0xFFFF;
            uint32_t a = native::ANSWER_NONE;
            if (request == native::REQUEST_SECURITY && (mode & 1)) a = native::ANSWER_SKIP;
            if (request == native::REQUEST_NOTICE && !(mode & 8)) a = native::ANSWER_SKIP;
            answer->SetData(3, 4, &a);
        } else if (code == QEL_SOCKET_EVENT_RESPONSE && (w & 0xFFFF) == native::REQUEST_CREDENTIALS) {
            static const uint32_t verdicts[4] = {native::ANSWER_ACCEPT, native::ANSWER_AGAIN,
                                                 native::ANSWER_DENIED, native::ANSWER_CANCEL};
            uint32_t v = verdicts[(mode >> 1) & 3];
            if (v == native::ANSWER_AGAIN && asked++ > 0) v = native::ANSWER_ACCEPT;
            answer->SetData(3, 4, &v);
        }
        return 0;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 60000) return 0;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
    int big = 1 << 20;
    for (int fd : fds)
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    size_t done = 1;
    while (done < size) {
        const ssize_t n = ::send(fds[1], data + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0) break;
        done += size_t(n);
    }
    ::shutdown(fds[1], SHUT_WR);
    QELSocket* socket = new QELSocket();
    Application app;
    app.mode = data[0];
    socket->AddEvent(&app, nullptr, 0);
    const QELResult r = socket->Accept(fds[0]);
    uint32_t flags = 0;
    socket->GetFlags(&flags);
    // Success leaves an established socket; every failure leaves it closed and inactive.
    if ((r == QEL_OK) != ((flags & QEL_SOCKET_ESTABLISHED) != 0)) std::abort();
    socket->Close();
    socket->RemoveEvent(&app);
    socket->Release();
    ::close(fds[1]);
    return 0;
}
