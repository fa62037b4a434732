/*
 * Records what a socket reports, through its events and through the core log, and builds the
 * records that put a socket into the established state without a negotiation. Events and log lines
 * may arrive on other threads, so each store has its own mutex and readers work on copies. A
 * Recorder must be destroyed before its bundle, and the log store is shared by the whole process,
 * so only one LogCapture should live at a time.
 */
#include "socket_fixture.h"

#include <csignal>
#include <cstring>

#include "framework/qel_core.h"
#include "framework/qel_var_impl.h"

namespace fixture {

namespace {
// The network plug-in makes the process ignore broken pipes when it loads; these tests link the
// socket directly, so they do the same (TLS writes go through write(), which has no per-call
// flag).
const bool g_sigpipe_ignored = [] {
    // Runs during static initialization, before any test. Otherwise a write to a connection the
    // peer has closed would end the test process instead of returning an error.
    std::signal(SIGPIPE, SIG_IGN);
    return true;
}();
} // namespace

// The highest byte becomes the first character: 0x6F656174 gives "oeat".
std::string code_name(uint32_t code) {
    std::string s(4, ' ');
    for (int i = 0; i < 4; ++i)
        s[i] = char(code >> (24 - 8 * i));
    return s;
}

Recorder::Recorder(iQELBundle* bundle) : m_bundle(bundle) {
    m_bundle->AddEvent(this, nullptr, 0);
}

Recorder::~Recorder() {
    m_bundle->RemoveEvent(this);
}

QELResult Recorder::OnEvent(iQELBundle*, uint32_t code, iQELVars* args) {
    Event e{code, 0, {}};
    if (code == QEL_SOCKET_EVENT_ERROR) {
        e.error = int32_t(u32_at(args, 0));
        e.text = text_at(args, 1);
    }
    // Hooks run before the lock is taken, so a hook may call events() or count() without
    // deadlocking on the mutex. The current event is appended only afterwards, so a hook sees just
    // the earlier ones.
    if (code == QEL_SOCKET_EVENT_REQUEST && on_request) on_request(args);
    if (code == QEL_SOCKET_EVENT_RESPONSE && on_response) on_response(args);
    if (code == QEL_SOCKET_EVENT_PROGRESS && on_progress) on_progress(args);
    std::lock_guard<std::mutex> g(m_lock);
    m_events.push_back(e);
    return 0;
}

std::vector<Event> Recorder::events() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_events;
}

int Recorder::count(uint32_t code) {
    int n = 0;
    for (auto& e : events())
        n += e.code == code;
    return n;
}

std::string Recorder::sequence() {
    std::string s;
    for (auto& e : events()) {
        if (!s.empty()) s += ' ';
        s += code_name(e.code);
    }
    return s;
}

std::vector<Event> Recorder::errors() {
    std::vector<Event> out;
    for (auto& e : events())
        if (e.code == QEL_SOCKET_EVENT_ERROR) out.push_back(e);
    return out;
}

namespace {
std::mutex g_log_lock;
std::vector<std::string> g_log;

// The callback receives no context pointer, which is why the lines go to a file-level vector. A
// null text is stored as an empty one.
int capture(int level, int flags, int code, const char*, const char*, const char* text) {
    std::lock_guard<std::mutex> g(g_log_lock);
    g_log.push_back(std::to_string(level) + " " + std::to_string(flags) + " " + std::to_string(code) + " " +
                    (text ? text : ""));
    return 0;
}
} // namespace

LogCapture::LogCapture() {
    {
        std::lock_guard<std::mutex> g(g_log_lock);
        // Cleared before the callback is registered, so lines of an earlier capture do not show up
        // in this one.
        g_log.clear();
    }
    // No file: the lines reach the callbacks only.
    QELCoreLogStart(nullptr, 40, 0);
    QELCoreLogRegCb(capture);
}

LogCapture::~LogCapture() {
    QELCoreLogUnregCb(capture);
    QELCoreLogStop();
}

std::vector<std::string> LogCapture::lines() {
    std::lock_guard<std::mutex> g(g_log_lock);
    return g_log;
}

bool LogCapture::contains(const std::string& part) {
    for (auto& l : lines())
        if (l.find(part) != std::string::npos) return true;
    return false;
}

uint32_t u32_at(iQELVars* parts, uint32_t index) {
    return QELGetVarU32(QELGetListVar(parts, index));
}

void set_u32(iQELVars* parts, uint32_t index, uint32_t value) {
    // Overwrites the value in place as kind 3 with 4 bytes; an index without a variable is
    // ignored.
    if (iQELVar* v = QELGetListVar(parts, index)) v->SetData(3, 4, &value);
}

void append_text(iQELVars* parts, const char* text) {
    // The size includes the terminating zero, so "abc" is stored as 4 bytes.
    parts->Append(new QELVarImpl<iQELVar>(66, uint32_t(std::strlen(text) + 1), text));
}

std::string text_at(iQELVars* parts, uint32_t index) {
    iQELVar* v = QELGetListVar(parts, index);
    uint32_t size = 0;
    if (!v || v->GetSize(&size) != 0 || size == 0) return {};
    const char* p = static_cast<const char*>(QELGetVarData(v));
    // strnlen stops at the terminator or at the stored size, so text without a terminator is not
    // read past its end.
    return std::string(p, strnlen(p, size));
}

// Five 32-bit fields make the 20 bytes Attach insists on, and their order is part of the format.
std::vector<uint8_t> state_record(uint32_t flags, uint32_t side, uint32_t tag, uint32_t version,
                                  uint32_t id) {
    wire::Bytes b;
    wire::put32(b, flags);
    wire::put32(b, side);
    wire::put32(b, tag);
    wire::put32(b, version);
    wire::put32(b, id);
    return b;
}

bool attach_established(QELSocket& socket, int fd, uint32_t side) {
    auto record = state_record(QEL_SOCKET_ESTABLISHED, side);
    QELVarImpl<iQELVar> state(64, 20, record.data());
    // On false the descriptor still belongs to the caller.
    return socket.Attach(fd, &state) == QEL_OK;
}

} // namespace fixture
