/*
 * Runs the server end of one test connection. Start loads the module, builds the channel, opens
 * the listener and launches a thread that hands one accepted descriptor to the channel. From then
 * on the channel's events drive the state: OnChannelEvent judges logins, queues copies of messages
 * and sets the accepted and closed flags. The queue and these flags share m_mutex, and the waiting
 * methods sleep on m_changed until an event changes them. Run plays a script through Send and
 * Next, so Start must have succeeded first.
 */
#include "tests/support/session/scripted_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "framework/iqel_socket.h"
#include "framework/qel_classes.h"
#include "framework/qel_core.h"
#include "framework/qel_list_impl.h"
#include "framework/qel_var_impl.h"
#include "framework/qel_msg_impl.h"
#include "tests/support/session/session_records.h"

namespace session_test {

namespace {

constexpr uint32_t kReceived = QELCC("cerv");
constexpr uint32_t kAccepted = QELCC("oeac");
constexpr uint32_t kClosed = QELCC("oecl");
constexpr uint32_t kAnswered = QELCC("oers");
// Argument 0 of an answered event carries this word when the event is a login; one of the two
// verdicts below is then written to argument 2.
constexpr uint32_t kCredentialsWord = 0x01000001;
constexpr uint32_t kVerdictAccepted = 1;
constexpr uint32_t kVerdictDenied = 10;
constexpr uint32_t kStatusTls = 0x10;

// The text of a kind-66 value, never beyond its bytes.
std::string TextOf(iQELVar* value) {
    // Stops at the first NUL or at the size, whichever comes first: the four bytes 'a', 'b', 0,
    // 'c' give "ab", and a value without a NUL is taken whole. Another kind or an unreadable value
    // gives an empty string.
    uint32_t size = 0;
    void* data = nullptr;
    if (QELGetVarKind(value) != 66 || value->GetSize(&size) != 0 || value->GetData(&data) != 0 || !data)
        return {};
    const char* text = static_cast<const char*>(data);
    return std::string(text, strnlen(text, size));
}

// Low byte first whatever the host's order: 0x01020304 becomes 04 03 02 01.
std::vector<uint8_t> Le32(uint32_t v) {
    return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

} // namespace

Part Part::U32(uint32_t value) {
    return {3, Le32(value)};
}

Part Part::Text(const std::string& text) {
    Part p{66, std::vector<uint8_t>(text.begin(), text.end())};
    // The terminator counts in the part's size, so "abc" is sent as four bytes.
    p.bytes.push_back(0);
    return p;
}

Part Part::Route(uint16_t module, uint32_t bundleId, uint32_t id, uint32_t operation, int32_t result) {
    _HQEL_ROUTE route;
    route.module = module;
    route.bundleId = bundleId;
    route.id = id;
    route.operation = operation;
    route.result = result;
    return Part{QEL_KIND_ROUTE, session_records::RouteBytes(route)};
}

Part Part::SysOptions(uint32_t mode) {
    _HQEL_SYSOPTS options;
    options.mode = mode;
    // Encode writes through a bare pointer, so the vector must have its full size beforehand.
    Part p{QEL_KIND_SYSOPTS, std::vector<uint8_t>(_HQEL_SYSOPTS::SIZE)};
    options.Encode(p.bytes.data());
    return p;
}

// The emptiness test has to come first, since parts[0] does not exist in a message without parts.
bool Received::Route(_HQEL_ROUTE* out) const {
    return !parts.empty() && session_records::ReadRoute(parts[0].bytes, out);
}

Step Step::Send(uint32_t type, std::vector<Part> parts) {
    Step s;
    s.kind = Kind::Send;
    s.type = type;
    s.parts = std::move(parts);
    return s;
}

Step Step::Expect(uint32_t type, std::function<void(const Received&)> check) {
    Step s;
    s.kind = Kind::Expect;
    s.type = type;
    s.check = std::move(check);
    return s;
}

// Run calls check before reply, both with the same received message, so a reply can reuse ids or
// values that the client sent.
Step Step::Answer(uint32_t type, std::function<std::pair<uint32_t, std::vector<Part>>(const Received&)> reply,
                  std::function<void(const Received&)> check) {
    Step s;
    s.kind = Kind::Answer;
    s.type = type;
    s.reply = std::move(reply);
    s.check = std::move(check);
    return s;
}

QELResult ScriptedServer::Events::OnEvent(iQELBundle*, uint32_t code, iQELVars* args) {
    if (m_owner) m_owner->OnChannelEvent(code, args);
    return QEL_OK;
}

ScriptedServer::ScriptedServer(std::string user, std::string password)
    : m_user(std::move(user)), m_password(std::move(password)) {
    m_events.m_owner = this;
}

// The acceptor uses both the listener and the channel, so it is joined before either goes; if no
// client ever connected, the join can last as long as the poll in Accept, 30 seconds. The event
// handler is a member of this object and the channel may be destroyed later, so the handler must
// be removed before the channel is released.
ScriptedServer::~ScriptedServer() {
    if (m_acceptor.joinable()) m_acceptor.join();
    if (m_listener >= 0) ::close(m_listener);
    if (m_channel) {
        m_channel->Close();
        m_channel->Flush(0x4, 5000);
        m_channel->RemoveEvent(&m_events);
        // The last reference: the plug-in's garbage pool destroys the channel.
        m_channel->Release();
    }
}

bool ScriptedServer::Start(std::string* error, uint16_t port) {
    static std::once_flag once;
    static int loaded = -1;
    // The load result is kept for the whole process: after a failure, each later Start reports the
    // same code without trying again.
    std::call_once(once, [] {
        const char* dir = std::getenv("QEL_LIBRARY_BIN");
        const std::string path = std::string(dir ? dir : ".") + "/libqelnet.so";
        void* module = nullptr;
        loaded = QELCoreLoadModule(path.c_str(), &module);
    });
    auto fail = [error](const std::string& why) {
        if (error) *error = why;
        return false;
    };
    if (loaded != 0) return fail("libqelnet could not be loaded through the core: " + std::to_string(loaded));
    void* out = nullptr;
    if (QELCoreCreateBundle(QELChannel_Info<>::ClassId(), QEL_IID_CHANNEL, &out) != 0 || !out)
        return fail("no channel");
    m_channel = static_cast<iQELChannel*>(out);
    out = nullptr;
    if (QELCoreCreateBundle(QELSocket_Info<>::ClassId(), QEL_IID_SOCKET, &out) != 0 || !out)
        return fail("no socket");
    auto* socket = static_cast<iQELSocket*>(out);
    // Subscribed before a connection can exist, so the negotiation's first events are not missed.
    m_channel->AddEvent(&m_events, nullptr, 0);
    const QELResult set = m_channel->SetSocket(socket);
    // Drops the reference from creation whatever SetSocket answered; from here on the socket is
    // reached only through the channel.
    socket->Release();
    if (set != QEL_OK) return fail("the channel refused its socket");

    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    socklen_t length = sizeof(address);
    const int reuse = 1;
    // Only a fixed port needs this: connections of an earlier run that linger in TIME_WAIT would
    // otherwise make bind fail. With port 0 the system picks a free one.
    if (m_listener >= 0 && port) ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));
    // The chain stops at the first failing call, so errno still belongs to it. getsockname reads
    // back the port that was really bound, which matters when 0 was asked for. A listener left
    // open by a failure is closed in the destructor.
    if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(m_listener, 1) != 0 ||
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return fail(std::string("no loopback listener: ") + std::strerror(errno));
    m_port = ntohs(address.sin_port);
    // Started last, because the thread reads m_listener and m_channel without a lock.
    m_acceptor = std::thread([this] { Accept(); });
    return true;
}

void ScriptedServer::Accept() {
    pollfd ready{m_listener, POLLIN, 0};
    // The bound lets the destructor's join finish. A timeout or a poll error ends the thread
    // quietly, and the test notices it when WaitAccepted returns false.
    if (::poll(&ready, 1, int(kServerWait.count())) != 1) return;
    const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    // Stored before the channel gets the descriptor, because its events can arrive on another
    // thread at once and EndAt needs the value there.
    m_fd = fd;
    // The channel's receive thread adopts the descriptor and negotiates.
    if (m_channel->Accept(uint32_t(fd), 0) != QEL_OK) {
        // A refused descriptor still belongs to this code. It is forgotten before it is closed, so
        // that an event cannot shut down a number the system has since reused.
        m_fd = -1;
        ::close(fd);
    }
}

void ScriptedServer::OnChannelEvent(uint32_t code, iQELVars* args) {
    // Only matching codes advance the counter, and the equality makes it act once: with occurrence
    // 2, the first event raises it to 1, the second shuts the stream down, and a third does
    // nothing. The event is still handled below, so a message that triggers the end is also
    // queued.
    if (m_endCode != 0 && code == m_endCode && ++m_endSeen == m_endOccurrence) {
        // The channel owns the descriptor and closes it; this only ends the stream.
        const int fd = m_fd.load();
        if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    }
    if (code == kReceived) {
        // Copied at once: the pool's messages live only while the event runs.
        std::vector<Received> batch;
        const uint32_t count = QELGetListCount(args);
        for (uint32_t i = 0; i < count; ++i) {
            auto* msg = static_cast<iQELMsg*>(QELGetVarAddress(QELGetListVar(args, i)));
            // An entry that holds no message address is skipped, so a batch can be shorter than
            // the list.
            if (!msg) continue;
            Received r;
            msg->GetType(&r.type);
            iQELVars* parts = nullptr;
            msg->GetVars(&parts);
            r.parts = CopyValues(parts);
            batch.push_back(std::move(r));
        }
        // Taken only after the copying, so that a waiting test is held up just for the moves.
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& r : batch)
            m_received.push_back(std::move(r));
        m_changed.notify_all();
        return;
    }
    // Three arguments are the minimum because the verdict is written to argument 2.
    if (code == kAnswered && QELGetListCount(args) >= 3 &&
        QELGetVarU32(QELGetListVar(args, 0)) == kCredentialsWord) {
        // The login: parts 3 and 4 are the user name and the password.
        ++m_loginsOffered;
        // With three or four arguments the login counts as offered but is denied, since the name
        // and password cannot both be there.
        const bool match = QELGetListCount(args) >= 5 && TextOf(QELGetListVar(args, 3)) == m_user &&
                           TextOf(QELGetListVar(args, 4)) == m_password;
        if (match) ++m_loginsAccepted;
        const uint32_t verdict = match ? kVerdictAccepted : kVerdictDenied;
        // The answer travels back inside the event's own argument list, so it has to be written
        // before this handler returns.
        QELGetListVar(args, 2)->SetData(3, sizeof(verdict), &verdict);
        return;
    }
    if (code == kAccepted || code == kClosed) {
        // The flags are set and never cleared, so a wait that begins after the event returns at
        // once.
        std::lock_guard<std::mutex> lock(m_mutex);
        (code == kAccepted ? m_accepted : m_closed) = true;
        m_changed.notify_all();
    }
}

bool ScriptedServer::WaitAccepted(milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [this] { return m_accepted; });
}

bool ScriptedServer::WaitClosed(milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [this] { return m_closed; });
}

// False also when there is no channel or its status cannot be read. Only bit 0x10 counts: a status
// of 0x13 gives true, 0x03 false.
bool ScriptedServer::Encrypted() {
    uint32_t status = 0;
    return m_channel && m_channel->GetStatus(&status) == QEL_OK && (status & kStatusTls) != 0;
}

QELResult ScriptedServer::Send(uint32_t type, const std::vector<Part>& parts) {
    QELMsgImpl<> msg(type, 0);
    iQELVars* vars = nullptr;
    msg.GetVars(&vars);
    for (const Part& part : parts) {
        auto* value = new QELVarImpl<iQELVar>();
        if (value->SetData(part.kind, uint32_t(part.bytes.size()), part.bytes.data()) != QEL_OK) {
            // Not yet in the list, so it is released here; after Append this method leaves the
            // value to the list. The caller gets QEL_E_SIZE whatever SetData reported, and nothing
            // is sent.
            value->Release();
            return QEL_E_SIZE;
        }
        vars->Append(value);
    }
    QELVarsImpl<iQELVars> list(0);
    // The list refers to the message on this stack frame by address, stored as iQELMsg*, the same
    // type that OnChannelEvent reads back.
    list.Append(new QELVarImpl<iQELVar>(QELAddressKind::Message, static_cast<iQELMsg*>(&msg)));
    return m_channel->Send(&list, 0);
}

bool ScriptedServer::Next(Received* out, milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // A message queued earlier satisfies the wait immediately. On a timeout out is left untouched.
    if (!m_changed.wait_for(lock, timeout, [this] { return !m_received.empty(); })) return false;
    *out = std::move(m_received.front());
    m_received.pop_front();
    return true;
}

// A message still waiting in the queue makes this false at once, even if it came long before the
// call. It stays queued for Next.
bool ScriptedServer::Quiet(milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return !m_changed.wait_for(lock, timeout, [this] { return !m_received.empty(); });
}

// Step numbers in the failure text count from 0, so "step 2" is the third step.
bool ScriptedServer::Run(const std::vector<Step>& steps, std::string* failure) {
    auto fail = [failure](size_t index, const std::string& why) {
        if (failure) *failure = "step " + std::to_string(index) + ": " + why;
        return false;
    };
    for (size_t i = 0; i < steps.size(); ++i) {
        const Step& step = steps[i];
        if (step.kind == Step::Kind::Send) {
            const QELResult r = Send(step.type, step.parts);
            if (r != QEL_OK)
                return fail(i, "sending type " + std::to_string(step.type) + " failed: " + std::to_string(r));
            continue;
        }
        Received received;
        // A message of the wrong type has already left the queue when the mismatch is reported, so
        // a later Next does not return it.
        if (!Next(&received)) return fail(i, "no message of type " + std::to_string(step.type) + " arrived");
        if (received.type != step.type)
            return fail(i, "expected type " + std::to_string(step.type) + ", got " +
                               std::to_string(received.type));
        // The check returns nothing, so its assertions do not stop the script or change the result
        // of Run.
        if (step.check) step.check(received);
        if (step.kind == Step::Kind::Answer && step.reply) {
            const auto [type, parts] = step.reply(received);
            const QELResult r = Send(type, parts);
            if (r != QEL_OK) return fail(i, "answering failed: " + std::to_string(r));
        }
    }
    return true;
}

} // namespace session_test
