#include "net/transport/channel.h"

#include "framework/qel_core.h"
#include "framework/qel_core_api.h"
#include "framework/qel_list.h"
#include "framework/qel_var.h"

namespace {

constexpr int kLogLevel = 35;
constexpr uint32_t kPollMs = 25;

void LogRefusal(const char* text, int code = 0) {
    QELCoreLogFn()(kLogLevel, QEL_LOG_ERROR, code, "%s", text);
}

} // namespace

QELResult QELChannel::ehook_t::OnEvent(iQELBundle*, uint32_t code, iQELVars* args) {
    return owner ? owner->FireEvent(code, args) : 0;
}

QELChannel::QELChannel() {
    SetId(QELCoreGenId(nullptr));
    m_send.set_channel(this);
    m_recv.set_channel(this);
    m_hook.owner = this;
}

QELChannel::~QELChannel() {
    Close();
    // The send thread may be waiting for work that will never come: its wake-up goes.
    m_send.abort();
    m_send.join();
    m_recv.stop_and_join();
    // Unconditionally, unlike SetSocket(NULL): a socket that still reports itself established
    // must not keep calling a hook that is about to go.
    iQELSocket* old;
    {
        QELRefGuard guard(this);
        old = ReplaceSocket(nullptr);
    }
    DropSocket(old);
    m_hook.owner = nullptr;
}

QELResult QELChannel::Release() {
    bool hand_over = false;
    int32_t count;
    m_lock.lock();
    count = m_count.load(std::memory_order_relaxed);
    if (count <= 0) {
        m_lock.unlock();
        return 0;
    }
    --count;
    if (count == 0 && !m_releasing) {
        m_releasing = true;
        count = 1;
        hand_over = true;
    } else if (count == 0 && !QELNetGarbagePool().on_own_thread() && QELNetGarbagePool().is_running()) {
        // A subscriber's AddRef and Release around the pool's own release made this the last
        // one, on whatever thread the subscriber runs, maybe one of the channel's own: the
        // destruction goes back to the pool's thread.
        count = 1;
        m_count.store(count, std::memory_order_relaxed);
        m_lock.unlock();
        QELNetGarbagePool().add(static_cast<iQELObj*>(static_cast<iQELChannel*>(this)));
        return 1;
    }
    m_count.store(count, std::memory_order_relaxed);
    m_lock.unlock();
    if (hand_over) {
        // Closed outside the lock: the socket's 'oecl' reaches subscribers that may need it.
        Close();
        SetParent(nullptr);
        QELNetGarbagePool().add(static_cast<iQELObj*>(static_cast<iQELChannel*>(this)));
        return 1;
    }
    if (count == 0) delete this;
    return count;
}

bool QELChannel::IsActive() {
    if (m_recv.is_running() || m_send.is_running()) return true;
    QELRefGuard guard(this);
    iQELSocket* s = socket();
    uint32_t flags = 0;
    return s && s->GetFlags(&flags) == 0 && (flags & QEL_SOCKET_ESTABLISHED);
}

QELResult QELChannel::GetFlags(uint32_t* out) {
    if (!out) return QEL_E_ARG;
    *out = m_flags.load(std::memory_order_relaxed);
    return QEL_OK;
}

QELResult QELChannel::SetFlags(uint32_t flags) {
    if (IsActive()) {
        LogRefusal("Could not change flags of an active channel.");
        return QEL_NEGATIVE;
    }
    m_flags.store(flags, std::memory_order_relaxed);
    return QEL_OK;
}

QELResult QELChannel::SetSocket(iQELSocket* s) {
    iQELSocket* old;
    {
        QELRefGuard guard(this);
        if (IsActive()) {
            LogRefusal("Could not change socket of an active channel.");
            return QEL_NEGATIVE;
        }
        old = ReplaceSocket(s);
    }
    // Released outside the lock: a socket's destruction raises events of its own.
    DropSocket(old);
    return QEL_OK;
}

iQELSocket* QELChannel::ReplaceSocket(iQELSocket* s) {
    iQELSocket* old = socket();
    if (s == old) return nullptr;
    m_socket.store(s, std::memory_order_release);
    if (s) {
        s->AddRef();
        s->AddEvent(&m_hook, nullptr, 0);
    }
    return old;
}

void QELChannel::DropSocket(iQELSocket* old) {
    if (!old) return;
    // Outside the channel's lock: the unsubscribe waits out a dispatch of the socket, whose
    // subscribers (reached through the hook) may need that lock.
    old->RemoveEvent(&m_hook);
    old->Release();
}

QELResult QELChannel::GetSocket(iQELSocket** out, uint32_t addRef) {
    if (!out) return QEL_E_ARG;
    QELRefGuard guard(this);
    iQELSocket* s = socket();
    if (!s || (addRef && s->AddRef() == 0)) return QEL_E_SOCKET;
    *out = s;
    return QEL_OK;
}

QELResult QELChannel::StartWorkers() {
    if (!m_send.start()) {
        m_state.store(Idle, std::memory_order_release);
        LogRefusal("Could not start the send thread of the channel", QEL_E_CRITICAL);
        return QEL_E_CRITICAL;
    }
    if (!m_recv.start()) {
        // Without a receive thread nothing would ever open the connection or end the send
        // thread, which would wait for it without end: the start is undone and reported.
        m_send.abort();
        m_state.store(Idle, std::memory_order_release);
        LogRefusal("Could not start the receive thread of the channel", QEL_E_CRITICAL);
        return QEL_E_CRITICAL;
    }
    return QEL_OK;
}

QELResult QELChannel::Open(State state, const char* host, uint32_t port, uint32_t option,
                           const char* activeText) {
    QELRefGuard guard(this);
    if (!socket()) {
        LogRefusal("No socket in the channel", QEL_E_BUNDLE);
        return QEL_E_SOCKET;
    }
    if (IsActive()) {
        LogRefusal(activeText);
        return QEL_NEGATIVE;
    }
    m_state.store(state, std::memory_order_release);
    m_host = host ? host : "";
    m_port = port;
    m_option = option;
    return StartWorkers();
}

QELResult QELChannel::Connect(const char* host, uint32_t port, uint32_t option) {
    return Open(Connecting, host, port, option, "Attempt to connect using an active channel");
}

QELResult QELChannel::Accept(uint32_t descriptor, uint32_t option) {
    return Open(Accepting, nullptr, descriptor, option, "Attempt to accept using an active channel");
}

QELResult QELChannel::ContinueSession(uint32_t option) {
    QELRefGuard guard(this);
    iQELSocket* s = socket();
    if (!s) {
        LogRefusal("No socket in the channel", QEL_E_BUNDLE);
        return QEL_E_SOCKET;
    }
    if (m_send.is_running() || m_recv.is_running()) {
        LogRefusal("Attempt to continue session using an active channel");
        return QEL_NEGATIVE;
    }
    uint32_t flags = 0;
    if (s->GetFlags(&flags) != 0 || !(flags & QEL_SOCKET_ESTABLISHED)) {
        LogRefusal("Attempt to continue session on an inactive socket");
        return QEL_NEGATIVE;
    }
    m_state.store(Continuing, std::memory_order_release);
    m_host.clear();
    m_port = 0;
    m_option = option;
    return StartWorkers();
}

QELResult QELChannel::Close() {
    iQELSocket* s = nullptr;
    if (GetSocket(&s, 1) == QEL_OK) {
        s->Close();
        s->Release();
    }
    m_state.store(Idle, std::memory_order_release);
    return QEL_OK;
}

QELResult QELChannel::Stop() {
    iQELSocket* s = nullptr;
    if (GetSocket(&s, 1) != QEL_OK) {
        m_state.store(Idle, std::memory_order_release);
        return QEL_OK;
    }
    if (m_send.close_input()) {
        if (Flush(QEL_FLUSH_SENT, QELChannelWait(QEL_CHANNEL_STOP_DRAIN_MS)) == QEL_OK)
            s->Shutdown();
        else
            s->Close();
    } else {
        s->Close();
    }
    s->Release();
    m_state.store(Idle, std::memory_order_release);
    return QEL_OK;
}

QELResult QELChannel::GetStatus(uint32_t* out) {
    if (!out) return QEL_E_ARG;
    QELRefGuard guard(this);
    *out = 0;
    if (iQELSocket* s = socket()) s->GetFlags(out);
    const int32_t st = state();
    if (st > Idle && st < Established && !(*out & QEL_SOCKET_ESTABLISHED)) *out |= QEL_SOCKET_NEGOTIATING;
    return QEL_OK;
}

QELResult QELChannel::Send(iQELVars* messages, int32_t queue) {
    if (!messages) return QEL_E_ARG;
    if (!m_send.is_running()) {
        LogRefusal("Channel output flow is not active");
        return QEL_E_CRITICAL;
    }
    uint32_t count = 0;
    if (messages->GetCount(&count) != 0) count = 0;
    for (uint32_t i = 0; i < count; ++i) {
        iQELObj* item = nullptr;
        if (messages->GetAt(&item, i) != 0 || !item) {
            LogRefusal("Invalid message to send");
            return QEL_E_CRITICAL;
        }
        auto* msg = static_cast<iQELMsg*>(QELGetVarAddress(static_cast<iQELVar*>(item)));
        if (!msg) {
            LogRefusal("Invalid message to send");
            return QEL_E_CRITICAL;
        }
        // Refused once Stop has closed the input: the caller learns that it was not queued.
        if (!m_send.enqueue(msg, queue)) {
            LogRefusal("Channel output flow is not active");
            return QEL_E_CRITICAL;
        }
    }
    return QEL_OK;
}

QELResult QELChannel::Flush(uint32_t flags, uint32_t timeoutMs) {
    // A thread of the channel cannot wait for the channel's threads to end, nor the send thread
    // for its own queue to drain: such a wait would last its whole time-out, or for ever.
    if (((flags & QEL_FLUSH_INACTIVE) && (m_recv.owns_current_thread() || m_send.is_current())) ||
        ((flags & QEL_FLUSH_SENT) && m_send.is_current())) {
        LogRefusal("A channel's own thread cannot wait for the channel", QEL_E_STATE);
        return QEL_E_STATE;
    }
    if ((flags & QEL_FLUSH_SENT) && !m_send.wait_drained(int32_t(timeoutMs))) return QEL_E_TIMEOUT;
    uint32_t passes = timeoutMs / kPollMs + 1;
    if (flags & QEL_FLUSH_ESTABLISHED) {
        for (;;) {
            uint32_t sf = 0;
            iQELSocket* s = nullptr;
            if (GetSocket(&s, 1) == QEL_OK) {
                s->GetFlags(&sf);
                s->Release();
            }
            if (passes == 0 || (sf & QEL_SOCKET_ESTABLISHED) || !IsActive()) break;
            xtl::wait_step(kPollMs);
            --passes;
        }
    }
    if (flags & QEL_FLUSH_INACTIVE) {
        while (passes > 0 && IsActive()) {
            xtl::wait_step(kPollMs);
            --passes;
        }
    }
    return passes == 0 ? QEL_E_TIMEOUT : QEL_OK;
}

QELResult QELChannel::GetParam(iQELVar** out, uint32_t code) {
    if (!out) return QEL_E_ARG;
    if (code == QEL_CHANNEL_PARAM_STATUS || code == QEL_CHANNEL_PARAM_FLAGS) {
        uint32_t word = 0;
        QELRefGuard guard(this);
        if (code == QEL_CHANNEL_PARAM_STATUS)
            GetStatus(&word);
        else
            GetFlags(&word);
        QELVarImpl<iQELVar>& value = code == QEL_CHANNEL_PARAM_STATUS ? m_status_value : m_flags_value;
        value.SetData(3, sizeof(word), &word);
        *out = &value;
        return QEL_OK;
    }
    // The channel's own id and user data, not its socket's: the socket is a bundle too and would
    // answer these with its own.
    if (code == QEL_BUNDLE_PARAM_ID || code == QEL_BUNDLE_PARAM_USERDATA)
        return QELBundleSimpleImpl::GetParam(out, code);
    // The socket is asked without the channel's lock: some of its answers (the peer's host name)
    // take a resolver's time.
    QELResult r = QEL_E_PARAM;
    if (iQELSocket* s = nullptr; GetSocket(&s, 1) == QEL_OK) {
        r = s->GetParam(out, code);
        s->Release();
    }
    return r != QEL_E_PARAM ? r : QELBundleSimpleImpl::GetParam(out, code);
}

QELResult QELChannel::SetParam(uint32_t code, iQELVar* value) {
    if (!value) return QEL_E_ARG;
    if (code == QEL_CHANNEL_PARAM_FLAGS) return SetFlags(QELGetVarU32(value));
    QELResult r = QEL_E_PARAM;
    if (iQELSocket* s = nullptr; GetSocket(&s, 1) == QEL_OK) {
        r = s->SetParam(code, value);
        s->Release();
    }
    return r;
}

QELResult QELChannel::GetList(iQELList** out, uint32_t code) {
    QELResult r = QEL_E_LIST;
    if (iQELSocket* s = nullptr; GetSocket(&s, 1) == QEL_OK) {
        r = s->GetList(out, code);
        s->Release();
    }
    return r;
}

QELResult QELChannel::DoOper(uint32_t code, iQELVars* in, iQELVars* out) {
    QELResult r = QEL_E_OPER;
    if (iQELSocket* s = nullptr; GetSocket(&s, 1) == QEL_OK) {
        r = s->DoOper(code, in, out);
        s->Release();
    }
    return r;
}

bool QELChannel::open_for_receive() {
    iQELSocket* s = socket();
    if (!s) return false;
    const int32_t opening = state();
    bool ok = false;
    switch (opening) {
    case Connecting:
        ok = s->Connect(m_host.c_str(), m_port) == QEL_OK;
        break;
    case Accepting:
        ok = s->Accept(int32_t(m_port)) == QEL_OK;
        break;
    case Continuing: {
        uint32_t flags = 0;
        ok = s->GetFlags(&flags) == QEL_OK && (flags & QEL_SOCKET_ESTABLISHED);
        if (ok) FireEvent(QEL_CHANNEL_EVENT_ATTACHED, nullptr);
        break;
    }
    default:
        break;
    }
    if (ok && m_option) ok = s->Renegotiate(0) == QEL_OK;
    if (!ok) return false;
    // A Close that came while the socket was opening has the last word.
    int32_t expected = opening;
    return m_state.compare_exchange_strong(expected, Established, std::memory_order_acq_rel);
}

bool QELChannel::open_for_send(const send_thread_t& sender) {
    if (!socket()) return false;
    for (;;) {
        const int32_t st = state();
        if (st <= Idle || st >= Established || sender.stop_requested()) break;
        xtl::msleep(kPollMs);
    }
    return state() == Established;
}

void QELChannel::end_of_receive() {
    if (m_send.is_running()) m_send.abort();
    Close();
}
