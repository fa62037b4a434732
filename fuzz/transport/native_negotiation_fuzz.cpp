// The connecting side's negotiation against peer bytes, on the fuzzing thread: the socket connects
// to a connection in memory that answers with the fuzzer's bytes (after the first) and then ends
// its side of the stream; what the socket sends is dropped. The first byte chooses how the
// application answers the requests. One socket serves every input (closed after each), so its TLS
// context is made once.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "framework/qel_var_impl.h"
#include "fuzz/transport/memory_tls_socket.h"
#include "net/transport/native_socket.h"

namespace {

// Answers every request with the chosen value, appending a user name and a password.
struct Answerer : iQELBundleEvent {
    uint32_t answer = 0;
    QELResult Release() override { return 0; }
    QELResult OnEvent(iQELBundle*, uint32_t code, iQELVars* args) override {
        if (code != QEL_SOCKET_EVENT_REQUEST || answer == 0) return 0;
        if (iQELVar* v = QELGetListVar(args, 2)) v->SetData(3, 4, &answer);
        args->Append(new QELVarImpl<iQELVar>("user"));
        args->Append(new QELVarImpl<iQELVar>("secret"));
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
    static Answerer answerer;
    static const bool subscribed = socket->AddEvent(&answerer, nullptr, 0) == QEL_OK;
    if (size < 1 || !subscribed) return 0;
    static const uint32_t answers[4] = {0, 1, 4, 11};
    connection->Feed(data + 1, size - 1);
    answerer.answer = answers[data[0] & 3];
    // The address is never reached: the connection in memory connects without the network.
    QELResult r = socket->Connect("127.0.0.1", 1);
    uint32_t flags = 0;
    socket->GetFlags(&flags);
    // Success leaves an established socket; every failure leaves it closed and inactive.
    if ((r == QEL_OK) != ((flags & QEL_SOCKET_ESTABLISHED) != 0)) std::abort();
    socket->Close();
    return 0;
}
