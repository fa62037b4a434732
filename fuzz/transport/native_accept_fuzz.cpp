// The accepting side's negotiation against a client's bytes, on the fuzzing thread: the socket
// accepts a connection in memory that holds the input (after the first byte), then an end of
// stream. What the socket sends is dropped. One socket serves every input (closed after each),
// so its TLS context is made once.
//
// The first byte chooses how the accepting application answers: bit 0 skips the security stage,
// bits 1-2 give the verdict on the credentials (accept, ask again once, deny, cancel) and bit 3
// asks for one notice before the end.
#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "framework/qel_var_impl.h"
#include "net/transport/native_negotiation.h"
#include "net/transport/native_socket.h"
#include "fuzz/transport/memory_tls_socket.h"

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
    static MemoryTlsSocket* connection = nullptr;
    static QELSocket* socket = [] {
        auto owned = std::make_unique<MemoryTlsSocket>();
        connection = owned.get();
        return new QELSocket(std::move(owned));
    }();
    static Application app;
    static const bool subscribed = socket->AddEvent(&app, nullptr, 0) == QEL_OK;
    if (size < 1 || size > 60000 || !subscribed) return 0;
    const int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd < 0) return 0;
    connection->Feed(data + 1, size - 1);
    app.mode = data[0];
    app.asked = 0;
    const QELResult r = socket->Accept(fd);
    uint32_t flags = 0;
    socket->GetFlags(&flags);
    // Success leaves an established socket; every failure leaves it closed and inactive.
    if ((r == QEL_OK) != ((flags & QEL_SOCKET_ESTABLISHED) != 0)) std::abort();
    socket->Close();
    return 0;
}
