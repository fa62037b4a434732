// The connecting side's negotiation against peer bytes: a loopback server thread answers each
// connection with the fuzzer's bytes (after the first) and then ends its side of the stream. The
// first byte chooses how the application answers the requests.
#include <arpa/inet.h>
#include <csignal>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "framework/qel_var_impl.h"
#include "net/transport/native_socket.h"

namespace {

class Server {
public:
    Server() {
        std::signal(SIGPIPE, SIG_IGN);
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(m_listener, 4) != 0)
            std::abort();
        socklen_t len = sizeof a;
        getsockname(m_listener, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
        std::thread([this] { serve(); }).detach();
    }

    uint16_t port() const { return m_port; }

    void set_reply(const uint8_t* data, size_t size) {
        std::lock_guard<std::mutex> g(m_lock);
        m_reply.assign(data, data + size);
    }

private:
    void serve() {
        for (;;) {
            int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            timeval tv{5, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            std::vector<uint8_t> reply;
            {
                std::lock_guard<std::mutex> g(m_lock);
                reply = m_reply;
            }
            size_t at = 0;
            while (at < reply.size()) {
                ssize_t w = ::send(fd, reply.data() + at, reply.size() - at, MSG_NOSIGNAL);
                if (w <= 0) break;
                at += size_t(w);
            }
            ::shutdown(fd, SHUT_WR);
            // Read what the client sends until it closes, so that nothing it still has to read is
            // lost to a reset.
            char sink[4096];
            while (::recv(fd, sink, sizeof sink, 0) > 0) {
            }
            ::close(fd);
        }
    }

    int m_listener = -1;
    uint16_t m_port = 0;
    std::mutex m_lock;
    std::vector<uint8_t> m_reply;
};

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
    static Server* server = new Server();
    if (size < 1) return 0;
    static const uint32_t answers[4] = {0, 1, 4, 11};
    server->set_reply(data + 1, size - 1);
    QELSocket* socket = new QELSocket();
    Answerer answerer;
    answerer.answer = answers[data[0] & 3];
    socket->AddEvent(&answerer, nullptr, 0);
    QELResult r = socket->Connect("127.0.0.1", server->port());
    uint32_t flags = 0;
    socket->GetFlags(&flags);
    // Success leaves an established socket; every failure leaves it closed and inactive.
    if ((r == QEL_OK) != ((flags & QEL_SOCKET_ESTABLISHED) != 0)) std::abort();
    socket->Close();
    socket->RemoveEvent(&answerer);
    socket->Release();
    return 0;
}
