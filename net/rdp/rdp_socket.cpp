/*
 * Lets a server session that speaks QEL messages serve an RDP client over a socket. Accept or
 * Attach prepares state and session; server messages enter through SendMessage and become drawing,
 * resizing or channel calls, while answers and client input are queued by PostClientMessage and
 * taken out by ReceiveMessage. After the server's ready message is answered, a reader thread feeds
 * client packets to the session. m_lock guards the state, m_queueLock the queue and m_channelsLock
 * the freeing of channels; nested, they are taken as channels, state, queue. Closing goes through
 * Reset, after which the adapter can be prepared again.
 */
#include "net/rdp/rdp_socket.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <openssl/crypto.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include "framework/qel_core.h"
#include "framework/qel_core_api.h"
#include "framework/iqel_sys.h"
#include "framework/qel_list_impl.h"
#include "framework/qel_msg_impl.h"
#include "framework/qel_session_msgs.h"
#include "net/rdp/rdp_login.h"
#include "net/rdp/rdp_pointer.h"
#include "net/rdp/rdp_socket_values.h"
#include "sys/util/qel_image_record.h"

using namespace rdp_values;

namespace {

constexpr const char* kUnknownError = "Unknown socket error";
constexpr const char* kUnknownPeer = "<unknown>";
constexpr uint32_t kRdpVersion = 0x00070000;
// The connection type that PrepareSession takes and Attach expects in a saved state. A type of 0
// means that the adapter is idle.
constexpr uint32_t kTypeAccepted = 2;
constexpr uint32_t kStatusDenied = 10;

// A list of values fired with an exchange event; the owner changes them in place. The texts
// may be credentials: every value is overwritten before the list goes.
struct ExchangeValues {
    QELVarsImpl<iQELVars> list{0};

    ~ExchangeValues() { wipe(); }
    // Overwrites the bytes in place through the data pointer of each value. The values stay in the
    // list with their size, so wiping twice does no harm; empty or unreadable values are passed
    // over.
    void wipe() {
        uint32_t n = 0;
        list.GetCount(&n);
        for (uint32_t i = 0; i < n; ++i) {
            iQELObj* obj = nullptr;
            if (list.GetAt(&obj, i) != QEL_OK || !obj) continue;
            auto* var = static_cast<iQELVar*>(obj);
            uint32_t size = 0;
            void* data = nullptr;
            if (var->GetSize(&size) == QEL_OK && size && var->GetData(&data) == QEL_OK && data)
                OPENSSL_cleanse(data, size);
        }
    }

    // Takes over v whatever the outcome: the list keeps it or it is released here. A null v, as a
    // failed allocation gives, only yields false, so the result of new can be passed straight in.
    bool append(QELVarImpl<iQELVar>* v) {
        if (!v) return false;
        if (list.Append(v) != QEL_OK) {
            v->Release();
            return false;
        }
        return true;
    }
    bool append_u32(uint32_t value) { return append(new (std::nothrow) QELVarImpl<iQELVar>(value)); }
    // A null text becomes an empty one, so the items after it keep their positions: in Negotiate
    // the name, password and domain are at 3, 4 and 5, behind the three numbers.
    bool append_text(const char* text) {
        return append(new (std::nothrow) QELVarImpl<iQELVar>(text ? text : ""));
    }
    // A u32 value, 0 when it is missing, not a 4-byte value or unreadable.
    uint32_t u32(uint32_t index) {
        iQELObj* obj = nullptr;
        if (list.GetAt(&obj, index) != QEL_OK || !obj) return 0;
        auto* var = static_cast<iQELVar*>(obj);
        uint32_t size = 0;
        void* data = nullptr;
        if (var->GetSize(&size) != QEL_OK || size != 4 || var->GetData(&data) != QEL_OK || !data) return 0;
        // Copied rather than read through a cast, since the data pointer need not be aligned for a
        // 32-bit read.
        uint32_t v;
        std::memcpy(&v, data, 4);
        return v;
    }
    // Changes the item where it stands, as kind 3 with 4 bytes, the size that u32 accepts. A
    // missing index changes nothing and is not reported.
    void set_u32(uint32_t index, uint32_t value) {
        iQELObj* obj = nullptr;
        if (list.GetAt(&obj, index) == QEL_OK && obj) static_cast<iQELVar*>(obj)->SetData(3, 4, &value);
    }
};

} // namespace

// Six 32-bit words at offsets 0 to 20, 24 bytes in all. Detach writes this block and Attach reads
// it back through decode, so both methods must change together.
void RdpSocketState::encode(uint8_t out[SIZE]) const {
    qel_wire::PutU32(out, flags);
    qel_wire::PutU32(out + 4, type);
    qel_wire::PutU32(out + 8, tag);
    qel_wire::PutU32(out + 12, reserved1);
    qel_wire::PutU32(out + 16, version);
    qel_wire::PutU32(out + 20, reserved2);
}

// Takes the bytes without judging them; Attach checks type, flags and tag before it uses the
// result.
RdpSocketState RdpSocketState::decode(const uint8_t in[SIZE]) {
    RdpSocketState s;
    s.flags = qel_wire::GetU32(in);
    s.type = qel_wire::GetU32(in + 4);
    s.tag = qel_wire::GetU32(in + 8);
    s.reserved1 = qel_wire::GetU32(in + 12);
    s.version = qel_wire::GetU32(in + 16);
    s.reserved2 = qel_wire::GetU32(in + 20);
    return s;
}

RDPSocket::RDPSocket() : RDPSocket(std::make_unique<xtl::socket_impl<int>>()) {}

// m_socket works on the object that m_transport owns, so the transport must not be null and has to
// live as long as m_socket.
RDPSocket::RDPSocket(std::unique_ptr<xtl::socket_impl<int>> transport)
    : m_transport(std::move(transport)), m_socket(*m_transport) {}

// CloseWithError stops and joins a running reader through Reset, but not one that has asked for
// its own stop and may still be in its last close. The join here waits for that one, so that the
// session is freed after the reader is done.
RDPSocket::~RDPSocket() {
    CloseWithError(QEL_OK, nullptr);
    m_reader.join();
    QELLockGuard guard(&m_lock);
    if (m_session) m_session->Free();
    m_session.reset();
}

// ---- descriptor, session and reset ------------------------------------------------------------

bool RDPSocket::AttachDescriptor(int32_t descriptor) {
    if (descriptor < 0 || !m_socket.attach(descriptor, xtl::socket_family_ipv4, 0, true)) return false;
    m_socket.set_connected(true);
    // The descriptor number doubles as the id that the log lines print; DetachDescriptor sets it
    // back to 0.
    SetId(uint32_t(descriptor));
    return true;
}

// Gives up the descriptor without closing it: Detach then hands it on or closes it itself, and
// Attach leaves it with its caller after a failure.
int32_t RDPSocket::DetachDescriptor() {
    SetId(0);
    return m_socket.detach();
}

// Takes the adapter from idle to negotiating with a fresh session. False means that the type is
// not the accepted one or that a connection is already prepared. A key that cannot be made is only
// logged, and the result is still true.
bool RDPSocket::PrepareSession(uint32_t type, bool withKey) {
    {
        QELLockGuard guard(&m_lock);
        if (type != kTypeAccepted || m_state.type != 0) return false;
    }
    // One lock order everywhere: the channels' lock before the adapter's, as a stopping channel
    // reports to the adapter under its own.
    std::lock_guard<std::mutex> channels(m_channelsLock);
    // The channels were set up with the old session's pointer, so they go before that session is
    // freed below.
    m_channels.Free();
    QELLockGuard guard(&m_lock);
    // Tested again because m_lock was not held while the channels' lock was awaited; another
    // thread may have prepared the adapter in between.
    if (m_state.type != 0) return false;
    {
        std::lock_guard<std::mutex> q(m_queueLock);
        m_queueOpen = true;
    }
    m_state.type = kTypeAccepted;
    // Added to the flags rather than assigned, so that a statistics flag set earlier survives.
    m_state.flags |= QEL_SOCKET_NEGOTIATING;
    m_state.tag = QEL_RDP_PROTOCOL_TAG;
    m_state.version = kRdpVersion;
    m_state.reserved1 = m_state.reserved2 = 0;
    // Reset leaves m_reason standing, so it is cleared here. An old reason would make Negotiate
    // skip its second phase and refuse the new client.
    m_reason = 0;
    if (m_session) m_session->Free();
    m_session = std::make_unique<RdpSession>();
    m_session->SetLimits(m_limits);
    std::memset(m_pointer, 0, sizeof m_pointer);
    m_window = 0, m_updatePending = false, m_outstanding = 0, m_outputState = 0;
    m_soundOutput = 0, m_soundInput = 0, m_printer = 0;
    m_session->SetAdapterInput(this);
    if (withKey && m_session->Init(&m_socket, this) != 0) {
        // A session without a key must not run: the connection sequence then fails.
        RdpLog(QEL_LOG_ERROR, QEL_E_CONNECT, "RDPSocket: no session key could be made");
    }
    // No packet thread runs yet, so no channel reports while this holds the adapter's lock.
    m_channels.Init(m_session.get(), this);
    return true;
}

void RDPSocket::FreeChannels() {
    // Closes may come from several threads at once; the adapter's lock is not held here, since
    // a stopping channel reports to the adapter.
    std::lock_guard<std::mutex> channels(m_channelsLock);
    m_channels.Free();
}

// Returns the adapter to idle and tells whether it had been prepared. The type is read and cleared
// under one lock, so of several closing threads one gets true, and the closed event hangs on that.
// m_session is kept, since other threads may still use its pointer; PrepareSession or the
// destructor frees it.
bool RDPSocket::Reset() {
    bool prepared;
    {
        QELLockGuard guard(&m_lock);
        prepared = m_state.type != 0;
        m_state.flags &= ~uint32_t(QEL_SOCKET_NEGOTIATING | QEL_SOCKET_ESTABLISHED);
        m_state.type = 0;
        m_state.version = 0;
        m_state.reserved2 = 0;
    }
    // Swapped out under the queue lock and released after it, so that no Release runs with that
    // lock held.
    std::deque<iQELMsg*> dropped;
    {
        std::lock_guard<std::mutex> q(m_queueLock);
        dropped.swap(m_queue);
        m_queueOpen = false;
    }
    // Wakes a thread that waits in ReceiveMessage; it finds the queue closed and gives up.
    m_queueReady.notify_all();
    for (iQELMsg* m : dropped)
        m->Release();
    // Closing a descriptor does not end a read that another thread is blocked in: the socket is
    // shut down first, which does. The reader that ends itself has asked for its stop already.
    if (m_reader.is_running() && !m_reader.stop_requested()) {
        m_reader.request_stop();
        m_socket.shutdown();
        m_reader.join();
    }
    // No packet thread is left that could hand the channels a packet; a channel that stops tells
    // the adapter, which is idle now and posts nothing. An accept that runs on another thread
    // may be handing the channels a packet: it frees them itself once its sequence has failed
    // on the socket that was shut down.
    if (!m_accepting.load()) FreeChannels();
    return prepared;
}

// ---- errors -----------------------------------------------------------------------------------

void RDPSocket::ReportError(QELResult code, const char* format, va_list args) {
    // Longer texts are cut to 1023 characters, as both calls below stop at the buffer's size and
    // add the final zero.
    char text[1024];
    if (!format)
        std::snprintf(text, sizeof text, "%s", QELCoreErrToStr(code, kUnknownError));
    else
        std::vsnprintf(text, sizeof text, format, args);
    uint32_t id = 0;
    GetId(&id);
    QELCoreLogFn()(35, QEL_LOG_ERROR, code, "%s(%d): %s", RDPSocket_Info<>::ClassName(), int(id), text);
    // Handlers find the code as item 0 and the text as item 1.
    ExchangeValues values;
    values.append(new (std::nothrow) QELVarImpl<iQELVar>(int32_t(code)));
    values.append_text(text);
    FireEvent(QEL_SOCKET_EVENT_ERROR, &values.list);
}

// Closes at once without telling the client a reason; ShutdownWithError does that. With QEL_OK
// nothing is reported and format is not used. The closed event depends on Reset's answer, so
// closing an idle adapter fires nothing.
QELResult RDPSocket::CloseWithError(QELResult code, const char* format, ...) {
    if (code != QEL_OK) {
        va_list args;
        va_start(args, format);
        ReportError(code, format, args);
        va_end(args);
    }
    if (m_socket.is_open()) m_socket.close();
    if (Reset()) FireEvent(QEL_SOCKET_EVENT_CLOSED, nullptr);
    return code;
}

// Ends the connection with notice: an established client is sent m_reason before the socket is
// shut down. Accept sets the established flag before Negotiate, so a refused login gets its reason
// too.
QELResult RDPSocket::ShutdownWithError(QELResult code, const char* format, ...) {
    if (code != QEL_OK) {
        va_list args;
        va_start(args, format);
        ReportError(code, format, args);
        va_end(args);
    }
    if (m_socket.is_open()) {
        bool told = false;
        uint32_t reason = 0;
        {
            QELLockGuard guard(&m_lock);
            if ((m_state.flags & QEL_SOCKET_ESTABLISHED) && m_session) {
                // No more screen output goes out.
                m_outputState |= 0x3;
                reason = m_reason;
                told = true;
            }
        }
        // Written without the adapter's lock: a client that does not read would block every
        // hook that takes it.
        if (told) m_session->Disconnect(reason);
        // The client gets a moment to take the Set Error Info PDU before the connection goes.
        if (told) {
            // 100,000,000 ns is a tenth of a second, for which the calling thread waits. A signal
            // can cut it short, which only shortens the client's moment.
            struct timespec pause = {0, 100 * 1000 * 1000};
            nanosleep(&pause, nullptr);
        }
        m_socket.shutdown();
    }
    if (Reset()) FireEvent(QEL_SOCKET_EVENT_CLOSED, nullptr);
    return code;
}

// Maps a hint to the reason sent on disconnect. 0 means that the hint gives no cause to
// disconnect, which Negotiate uses as its test: hints 2, 3 and 4 give 0x10D3, while 9 falls to the
// default and gives 0.
uint32_t RDPSocket::ReasonForHint(uint32_t hint) {
    switch (hint) {
    case 2:
    case 3:
    case 4:
        return 0x10D3;
    case 5:
    case 11:
    case 15:
        return 7;
    case 6:
        return 2;
    case 8:
    case 10:
        return 5;
    case 16:
        return 1;
    default:
        return 0;
    }
}

void RDPSocket::SetDisconnectReason(uint32_t hint) {
    uint32_t reason = ReasonForHint(hint);
    QELLockGuard guard(&m_lock);
    // A hint without a reason leaves an earlier reason in place.
    if (reason) m_reason = reason;
}

// Both low bits must be set, as a resize or a shutdown sets them. With 0x1 alone, which
// SetOutputEnabled(false) sets, no new image is requested, but one that still arrives is drawn. An
// idle adapter counts as suspended.
bool RDPSocket::IsOutputSuspended() {
    QELLockGuard guard(&m_lock);
    return m_state.type == 0 || (m_outputState & 0x3) == 0x3;
}

// ---- slots ------------------------------------------------------------------------------------

QELResult RDPSocket::Connect(const char*, uint32_t) {
    return QEL_E_NOT_SUPPORTED;
}

// Runs the whole handshake on the calling thread: descriptor, session, connection sequence, then
// the login in Negotiate. Once the descriptor is attached, a failure ends the connection here and
// the caller must not go on using the descriptor.
QELResult RDPSocket::Accept(int32_t descriptor) {
    if (!AttachDescriptor(descriptor)) return QEL_E_SOCKET;
    QELResult r = QEL_OK;
    if (!PrepareSession(kTypeAccepted, true)) {
        r = QEL_E_CONTEXT;
    } else {
        m_accepting.store(true);
        m_session->SetSecurityLevel(1);
        if (m_session->Run() != 0) {
            r = QEL_E_CONNECT;
        } else {
            {
                QELLockGuard guard(&m_lock);
                m_state.flags = (m_state.flags & ~uint32_t(QEL_SOCKET_NEGOTIATING)) | QEL_SOCKET_ESTABLISHED;
            }
            r = Negotiate();
        }
    }
    // Cleared before the failure paths below, because their Reset frees the channels only when no
    // accept is marked as running.
    m_accepting.store(false);
    {
        QELLockGuard guard(&m_lock);
        // A close from another thread meanwhile left the adapter idle.
        if (r == QEL_OK && m_state.type != kTypeAccepted) r = QEL_E_CONNECT;
        // Detach and the start of the reader both require this mark.
        if (r == QEL_OK) m_session->SetLoggedIn(true);
    }
    if (r == QEL_OK) {
        FireEvent(QEL_SOCKET_EVENT_ACCEPTED, nullptr);
        return r;
    }
    // Only a connection that has a reason to give takes the slower path that tells the client.
    if (m_reason == 0) return CloseWithError(r, nullptr);
    return ShutdownWithError(r, nullptr);
}

// The first loop collects a login and has the owner judge it; the second fires request events
// until the owner has no more to put. Handlers change the list in place: item 0 is a word with the
// phase in its low half, 1 a running number, 2 the status and, in phase two, 3 a hint. The number
// runs on: after one failed and one good login, phase two starts at 3.
QELResult RDPSocket::Negotiate() {
    {
        QELLockGuard guard(&m_lock);
        if (m_state.type != kTypeAccepted || !m_session) return QEL_E_STATE;
    }
    RdpSession& session = *m_session;
    uint32_t attempt = 0;
    QELResult result = QEL_OK;
    bool phase2 = true;
    for (;;) {
        if (session.RunLoginWindow() != 0) {
            result = QEL_E_AUTH;
            phase2 = false;
            break;
        }
        ExchangeValues request;
        request.append_u32(0x01000001);
        request.append_u32(++attempt);
        request.append_u32(0);
        FireEvent(QEL_SOCKET_EVENT_REQUEST, &request.list);
        uint32_t word = request.u32(0), status = request.u32(2);
        // The owner takes the client without judging a login: no response event is fired, and
        // phase two follows.
        if (status == 5) break;
        if (status == 11) {
            result = 11;
            phase2 = false;
            break;
        }
        // A request that no handler touched passes this test, with status 0 and 0x01000001 &
        // 0xFFFF = 1. Any other status or low half ends the login.
        if (status != 0 || (word & 0xFFFF) != 1) {
            result = QEL_E_AUTH;
            phase2 = false;
            break;
        }
        // The verdict must come from the owner: the status is preset to "denied", so a login
        // that nobody checks is refused rather than granted.
        request.set_u32(2, kStatusDenied);
        request.append_text(session.UserName());
        request.append_text(session.Password());
        request.append_text(session.Domain());
        FireEvent(QEL_SOCKET_EVENT_RESPONSE, &request.list);
        // If no handler changed the status, this reads back the preset 10, which ends below with
        // reason 7 and QEL_E_ACCESS.
        status = request.u32(2);
        if (status == 1) break;
        if (status == 4) {
            // Logon failed: the form shows again with an empty password.
            request.wipe();
            session.WipePassword();
            if (RdpLoginWindow* login = session.LoginWindow()) login->SetPassword("");
            continue;
        }
        phase2 = false;
        if (status == 11) {
            result = 11;
        } else if (status == kStatusDenied) {
            QELLockGuard guard(&m_lock);
            // A reason makes Accept leave through ShutdownWithError, so the client is told of the
            // refusal.
            m_reason = 7;
            result = QEL_E_ACCESS;
        } else {
            result = QEL_E_AUTH;
        }
        break;
    }
    session.CloseLoginWindow();
    session.WipePassword();
    while (phase2 && result == QEL_OK && m_reason == 0) {
        ExchangeValues request;
        const uint32_t fired = 0x00010002;
        request.append_u32(fired);
        request.append_u32(++attempt);
        request.append_u32(0);
        FireEvent(QEL_SOCKET_EVENT_REQUEST, &request.list);
        uint32_t word = request.u32(0), status = request.u32(2);
        // A handler that has something to put must clear bit 0x00010000 of the word. Untouched,
        // 0x00010002 still carries it, so without a handler the phase ends after one round with
        // QEL_OK.
        if ((word & 0xFFFF) != 2 || (word & 0x00010000) || status == 5) break;
        if (status == 11) {
            result = 11;
            break;
        }
        uint32_t hint = request.u32(3);
        if (ReasonForHint(hint)) {
            SetDisconnectReason(hint);
            break;
        }
        uint32_t flags = word >> 16;
        // Bit 0x0002 of the upper half means that no response is wanted. Otherwise bit 0x2000
        // selects status 6 and its absence 1: a word of 0x20000002 gives flags of 0x2000, and so
        // 6.
        if (!(flags & 0x0002)) {
            request.set_u32(2, (flags & 0x2000) ? 6 : 1);
            FireEvent(QEL_SOCKET_EVENT_RESPONSE, &request.list);
        }
    }
    // A hint that gave a reason left the loop with the result still QEL_OK. It has to become a
    // refusal here, or Accept would go on with the client.
    if (m_reason != 0 && result == QEL_OK) result = QEL_E_ACCESS;
    return result;
}

// Gives a logged-in connection that is not yet started to another adapter: the descriptor in
// outDescriptor, the state and session data in outState. The descriptor is good only with QEL_OK,
// since a failure to save the state closes it here. This joins the reader, so it must not run on
// the reader's thread.
QELResult RDPSocket::Detach(int32_t* outDescriptor, iQELVar* outState) {
    {
        QELLockGuard guard(&m_lock);
        if (!m_socket.is_connected() || !(m_state.flags & QEL_SOCKET_ESTABLISHED) ||
            (m_state.flags & QEL_SOCKET_STARTED) || !m_session || !m_session->LoggedIn())
            return QEL_E_STATE;
    }
    // The reader must be out of the socket before the descriptor changes hands.
    if (m_reader.is_running()) {
        m_reader.request_stop();
        m_reader.join();
    }
    // Taken out of m_socket before Reset runs, so that ending this adapter's use does not touch a
    // connection that is to live on.
    int32_t fd = DetachDescriptor();
    if (fd == -1) return QEL_E_SOCKET;
    if (outDescriptor) *outDescriptor = fd;
    QELResult r = QEL_OK;
    if (outState) {
        QELLockGuard guard(&m_lock);
        uint8_t* buffer = nullptr;
        // The first 24 bytes of the buffer are left for m_state, written below; the session's data
        // follows them, where Attach looks for it.
        uint32_t size = m_session ? m_session->SaveState(RdpSocketState::SIZE, &buffer) : 0;
        if (size < RdpSocketState::SIZE) {
            r = QEL_E_CONTEXT;
        } else {
            m_state.encode(buffer);
            if (outState->SetData(64, size, buffer) != QEL_OK) r = QEL_E_CRITICAL;
        }
        if (buffer) {
            // The saved state holds the session's keys.
            OPENSSL_cleanse(buffer, size);
            std::free(buffer);
        }
    }
    Reset();
    if (r == QEL_OK) {
        FireEvent(QEL_SOCKET_EVENT_DETACHED, nullptr);
    } else {
        ::close(fd);
    }
    return r;
}

// The counterpart of Detach. After a failure the descriptor is let go unclosed and stays with the
// caller, unlike in Accept, which closes it.
QELResult RDPSocket::Attach(int32_t descriptor, iQELVar* state) {
    if (!AttachDescriptor(descriptor)) return QEL_E_SOCKET;
    QELResult r = QEL_OK;
    uint32_t size = 0;
    void* data = nullptr;
    if (!state || state->GetSize(&size) != QEL_OK || size < RdpSocketState::SIZE) {
        r = QEL_E_ARG;
    } else if (state->GetData(&data) != QEL_OK || !data) {
        r = QEL_E_CRITICAL;
    } else {
        const auto* bytes = static_cast<const uint8_t*>(data);
        // The order of the tests below matters: the record is judged before PrepareSession changes
        // the adapter, and RestoreState needs the session that PrepareSession creates.
        RdpSocketState saved = RdpSocketState::decode(bytes);
        // The session's part must be there whole: RestoreState refuses a short one.
        if (saved.type != kTypeAccepted || !(saved.flags & QEL_SOCKET_ESTABLISHED) ||
            (saved.flags & QEL_SOCKET_STARTED) || saved.tag != QEL_RDP_PROTOCOL_TAG || size < kDetachedSize ||
            // The saved state brings the session's key: none is made for it.
            !PrepareSession(kTypeAccepted, false) ||
            m_session->RestoreState(bytes + RdpSocketState::SIZE, size - RdpSocketState::SIZE, &m_socket,
                                    this) != 0) {
            r = QEL_E_CONTEXT;
        } else {
            QELLockGuard guard(&m_lock);
            // Statistics belong to this adapter's socket, so its own flag wins over the saved one:
            // set here and clear in the record, it stays set.
            uint32_t statistics = m_state.flags & QEL_SOCKET_STATISTICS;
            // Only a logged-in connection is detached.
            m_session->SetLoggedIn(true);
            m_state = saved;
            m_state.flags = (m_state.flags & ~uint32_t(QEL_SOCKET_STATISTICS)) | statistics;
        }
    }
    if (r == QEL_OK) {
        FireEvent(QEL_SOCKET_EVENT_ATTACHED, nullptr);
        return r;
    }
    DetachDescriptor();
    Reset();
    return r;
}

// No handshake is repeated: the call marks the connection as started. A second call returns 1 and
// fires nothing, and Detach refuses a started connection.
QELResult RDPSocket::Renegotiate(uint32_t) {
    {
        QELLockGuard guard(&m_lock);
        if (!(m_state.flags & QEL_SOCKET_ESTABLISHED)) return QEL_E_STATE;
        if (m_state.flags & QEL_SOCKET_STARTED) return 1;
        m_state.flags |= QEL_SOCKET_STARTED;
    }
    // Fired after the lock, as the native socket does: a handler may call back into the adapter
    // from another thread.
    FireEvent(QEL_SOCKET_EVENT_STARTED, nullptr);
    return QEL_OK;
}

QELResult RDPSocket::Close() {
    CloseWithError(QEL_OK, nullptr);
    return QEL_OK;
}

QELResult RDPSocket::Shutdown() {
    ShutdownWithError(QEL_OK, nullptr);
    return QEL_OK;
}

// Any result but QEL_OK from the translation closes the connection, so handlers return QEL_OK for
// what they merely ignore. The message is read but not released here.
QELResult RDPSocket::SendMessage(iQELMsg* message, uint32_t) {
    if (!message) return QEL_E_ARG;
    if (!m_socket.is_connected()) return QEL_E_SEND;
    QELResult r = TranslateServerMessage(message);
    if (r != QEL_OK) CloseWithError(QEL_OK, nullptr);
    return r;
}

QELResult RDPSocket::TranslateServerMessage(iQELMsg* message) {
    uint32_t type = 0;
    if (message->GetType(&type) != QEL_OK) return QEL_OK;
    if (type == QELMSG_SERVER_READY) {
        // Queued before the reader starts, so that the server gets this answer ahead of the input
        // that the reader brings.
        QELResult r = SendReadyAnswer();
        if (r != QEL_OK) return r;
        // The client's input is read from now on, once the native session runs; never while
        // the accept still reads the client's packets on its own thread.
        QELLockGuard guard(&m_lock);
        if ((m_state.flags & QEL_SOCKET_ESTABLISHED) && m_session && m_session->LoggedIn() &&
            !m_reader.is_running()) {
            if (!m_reader.start()) return QEL_E_CRITICAL;
        }
        return QEL_OK;
    }
    iQELVars* parts = nullptr;
    if (message->GetVars(&parts) != QEL_OK || !parts) return QEL_OK;
    switch (type) {
    case QELMSG_REQUEST:
        return AnswerRequest(parts);
    case QELMSG_SERVER_EVENT:
        return HandleServerEvent(parts);
    case QELMSG_OPERATION_REPLY:
        return HandleReply(parts);
    case QELMSG_REMOTE_OPERATION:
        return HandleRemoteOperation(parts);
    default:
        return QEL_OK;
    }
}

// One counter serves all adapters in the process. RequestImage takes 0 for "no request", so it
// relies on ids that are not 0.
uint32_t RDPSocket::NewRequestId() {
    static uint32_t counter = 0;
    return QELCoreGenId(&counter, 4);
}

// The answer is a copy of the request in which only the status, item 2, is replaced. The hint of a
// code 2 request is noted first, so that its reason is kept even when an early return sends no
// answer.
QELResult RDPSocket::AnswerRequest(iQELVars* parts) {
    const uint32_t word = ValueU32(parts, 0);
    const uint32_t code = word & 0xFFFF, flags = word >> 16;
    if (code == 2) SetDisconnectReason(ValueU32(parts, 3));
    if (flags & 0x0002) return QEL_OK;
    // Without a status slot there is nothing to answer.
    uint32_t n = 0;
    parts->GetCount(&n);
    if (n < 3) return QEL_OK;
    auto* answer = new (std::nothrow) QELMsgImpl<iQELMsg>(QELMSG_ANSWER, 0);
    if (!answer) return QEL_E_CRITICAL;
    iQELVars* out = nullptr;
    answer->GetVars(&out);
    out->AppendCopies(parts, 0, n, 1);
    // The same choice as in the second phase of Negotiate; a change to one belongs in both.
    const uint32_t status = (flags & 0x2000) ? 6 : 1;
    iQELObj* o = nullptr;
    if (out->GetAt(&o, 2) == QEL_OK && o) static_cast<iQELVar*>(o)->SetData(3, 4, &status);
    return PostClientMessage(answer);
}

// Builds a message with the route record as item 0 and the optional value behind it. The value is
// taken over whatever the result, so a caller must not release it after the call.
QELResult RDPSocket::PostOperation(uint16_t module, uint32_t bundle, uint32_t requestId, uint32_t operation,
                                   int32_t result, iQELVar* value, uint32_t type) {
    auto* m = new (std::nothrow) QELMsgImpl<iQELMsg>(type, 0);
    if (!m) {
        if (value) value->Release();
        return QEL_E_CRITICAL;
    }
    iQELVars* parts = nullptr;
    m->GetVars(&parts);
    _HQEL_ROUTE route;
    route.module = module, route.bundleId = bundle, route.id = requestId, route.operation = operation;
    route.result = result;
    uint8_t bytes[_HQEL_ROUTE::SIZE];
    route.Encode(bytes);
    auto* head = new (std::nothrow) QELVarImpl<iQELVar>(QEL_KIND_ROUTE, _HQEL_ROUTE::SIZE, bytes);
    if (!head || parts->Append(head) != QEL_OK || (value && parts->Append(value) != QEL_OK)) {
        if (head) head->Release();
        if (value) value->Release();
        m->Release();
        return QEL_E_CRITICAL;
    }
    return PostClientMessage(m);
}

// A new window starts with an update owed and no request in flight. If m_outstanding stayed set, a
// reply still awaited for the previous window would hold back the first request for this one.
QELResult RDPSocket::SetWindow(uint32_t id) {
    QELLockGuard guard(&m_lock);
    if (m_state.type == 0) return QEL_E_STATE;
    m_window = id;
    m_updatePending = true;
    m_outstanding = 0;
    return QEL_OK;
}

// Keeps one image request in flight and folds further updates into the next. Of three updates in a
// row, the first posts a request and clears m_updatePending, the other two only set it again, and
// the reply then frees the slot and posts one more. With nothing pending, the reply ends the
// chain.
QELResult RDPSocket::RequestImage(bool afterReply) {
    QELLockGuard guard(&m_lock);
    if (m_state.type == 0) return QEL_E_STATE;
    if (!m_window) return QEL_E_WINDOW;
    if (afterReply)
        m_outstanding = 0;
    else
        m_updatePending = true;
    if ((m_outputState & 0x1) || m_outstanding || !m_updatePending) return QEL_OK;
    m_outstanding = NewRequestId();
    m_updatePending = false;
    QELResult r = PostOperation(kModuleWindow, m_window, m_outstanding, QELCC("wogi"), 4, nullptr);
    // No reply will come for a request that was not posted, so the slot is freed and the update
    // stays owed.
    if (r != QEL_OK) m_outstanding = 0, m_updatePending = true;
    return r;
}

// Asks the server to draw an area again. It takes an id of its own and leaves m_outstanding alone,
// so it neither waits for an image request nor blocks one.
QELResult RDPSocket::InvalidateRect(int32_t left, int32_t top, int32_t right, int32_t bottom) {
    QELLockGuard guard(&m_lock);
    if (m_state.type == 0) return QEL_E_STATE;
    if (!m_window) return QEL_E_WINDOW;
    uint8_t rect[8];
    qel_wire::PutU16(rect, uint16_t(left)), qel_wire::PutU16(rect + 2, uint16_t(top));
    qel_wire::PutU16(rect + 4, uint16_t(right)), qel_wire::PutU16(rect + 6, uint16_t(bottom));
    auto* v = new (std::nothrow) QELVarImpl<iQELVar>(69, 8, rect);
    if (!v) return QEL_E_CRITICAL;
    return PostOperation(kModuleWindow, m_window, NewRequestId(), QELCC("woiv"), 0, v);
}

namespace {

// A _QEL_RECT value (i16 left, top, right, bottom); false when the value is missing or short.
bool ValueRect(iQELVars* parts, uint32_t i, int32_t r[4]) {
    const uint8_t* d = ValueData(parts, i, 8);
    if (!d) return false;
    // The cast to int16_t keeps the sign: 0xFFFE becomes -2, so a window that starts left of the
    // origin still gives the right width.
    for (int k = 0; k < 4; ++k)
        r[k] = int16_t(qel_wire::GetU16(d + 2 * k));
    return true;
}

// A desktop size that a client can be given.
bool UsableSize(int32_t w, int32_t h) {
    // The upper limit also keeps both sides within the uint16_t casts in SetDesktopSize.
    return w > 0 && h > 0 && w <= 8192 && h <= 8192;
}

} // namespace

// Picks the event by module and four-letter code; what no branch takes goes to HandleChannelEvent.
// A head that does not decode is ignored with QEL_OK, because another result would make
// SendMessage close the connection.
QELResult RDPSocket::HandleServerEvent(iQELVars* parts) {
    _HQEL_MEVENT head;
    uint32_t size = 0;
    const uint8_t* d = ValueData(parts, 0, 0, &size);
    if (!d || !head.Decode(d, size)) return QEL_OK;
    if (head.module == kModuleWindow && head.event == QELCC("weup")) {
        // A server's windows may change before the one shown here is announced: that is no
        // reason to end the connection.
        const QELResult r = RequestImage(false);
        return r == QEL_E_WINDOW ? QEL_OK : r;
    }
    if (head.module == kModuleWindow && head.event == QELCC("webo")) {
        int32_t r[4];
        if (!ValueRect(parts, 1, r) || !UsableSize(r[2] - r[0], r[3] - r[1])) {
            RdpLog(QEL_LOG_WARNING, 0, "RDPSocket: new window bounds without a usable size are dropped");
            return QEL_OK;
        }
        // The result is dropped on purpose of the protocol here: a client that keeps its old size
        // stays connected.
        SetDesktopSize(r[2] - r[0], r[3] - r[1]);
        return QEL_OK;
    }
    if (head.module == kModuleApp && head.event == QELCC("aenw")) {
        // Set first, because InvalidateRect and StartChannels both fail while m_window is 0.
        QELResult r = SetWindow(ValueU32(parts, 1));
        if (r != QEL_OK) return r;
        // The window is drawn at the desktop's origin.
        int32_t rect[4];
        if (!ValueRect(parts, 6, rect)) {
            RdpLog(QEL_LOG_WARNING, 0, "RDPSocket: a new window without its bounds is dropped");
            return QEL_OK;
        }
        const int32_t w = rect[2] - rect[0], h = rect[3] - rect[1];
        if (!UsableSize(w, h)) {
            RdpLog(QEL_LOG_WARNING, 0, "RDPSocket: a new window of %d x %d pixels is dropped", w, h);
            return QEL_OK;
        }
        r = SetDesktopSize(w, h);
        // A result of 1 means that no resize took place, so the drawing must be asked for here;
        // after a resize SetOutputEnabled does it. Bounds of 100, 50, 1124, 818 give 1024 x 768,
        // invalidated from 0, 0.
        if (r == 1) r = InvalidateRect(0, 0, w, h);
        if (StartChannels() != QEL_OK) RdpLog(QEL_LOG_WARNING, 0, "Could not activate extra channels");
        return r;
    }
    if (head.module == QEL_MODULE_SYS && head.event == QELCC("sesc")) {
        iQELObj* o = nullptr;
        if (parts->GetAt(&o, 1) == QEL_OK && o) SetCursor(static_cast<iQELVar*>(o));
        return QEL_OK;
    }
    if (head.module == QEL_MODULE_SYS && head.event == QELCC("sena")) {
        iQELObj* o = nullptr;
        if (parts->GetAt(&o, 1) != QEL_OK || !o) return QEL_OK;
        auto* m = new (std::nothrow) QELMsgImpl<iQELMsg>(QELMSG_APP_REGISTERED, 0);
        if (!m) return QEL_E_CRITICAL;
        iQELVars* out = nullptr;
        m->GetVars(&out);
        out->AppendCopies(parts, 1, 1, 0);
        return PostClientMessage(m);
    }
    return HandleChannelEvent(head, parts);
}

// Returns QEL_OK when the client took the new size, and 1 when it was already right or the resize
// failed. Output is off from the first lock until the reactivation turns it on or the old state is
// put back.
QELResult RDPSocket::SetDesktopSize(int32_t width, int32_t height) {
    uint32_t old;
    {
        QELLockGuard guard(&m_lock);
        if (m_state.type == 0 || !m_session) return QEL_E_STATE;
        if (width == m_session->DesktopWidth() && height == m_session->DesktopHeight()) return 1;
        old = m_outputState;
        m_outputState |= 0x3;
    }
    // The resize waits for the client's reactivation, which the reader thread handles; its
    // hooks (a playing client confirms every wave) take the adapter's lock, so the wait must not
    // hold it. Screen output stays off meanwhile through the output state.
    if (m_session->ResizeDesktop(uint16_t(width), uint16_t(height)) == 0) return QEL_OK;
    QELLockGuard guard(&m_lock);
    // Unless the reactivation ended meanwhile and turned output back on.
    if ((m_outputState & 0x3) == 0x3) m_outputState = old;
    uint32_t id = 0;
    GetId(&id);
    RdpLog(QEL_LOG_WARNING, 0, "%s(%d): Could not change client desktop size", RDPSocket_Info<>::ClassName(),
           int(id));
    return 1;
}

// Bit 0x1 of m_outputState stops image requests, and 0x2 marks a resize. Coming back from 1 asks
// for one image; coming back from 3 announces the new screen and redraws the window whole. The
// methods called here take m_lock again, so it must be reentrant.
void RDPSocket::SetOutputEnabled(bool enabled) {
    QELLockGuard guard(&m_lock);
    if (m_state.type == 0) return;
    const uint32_t old = m_outputState;
    if (!enabled) {
        m_outputState |= 0x1;
        return;
    }
    m_outputState = 0;
    if (old == 0) return;
    if (!(old & 0x2)) {
        RequestImage(false);
        return;
    }
    // After a resize the whole window is drawn anew.
    SendScreenChanged();
    if (m_session) InvalidateRect(0, 0, m_session->DesktopWidth(), m_session->DesktopHeight());
}

// Sends nothing while output is off, so SetOutputEnabled has to clear the bits before it calls
// this.
QELResult RDPSocket::SendScreenChanged() {
    QELLockGuard guard(&m_lock);
    if (m_state.type == 0) return QEL_E_STATE;
    if (m_outputState & 0x1) return QEL_OK;
    return PostOperation(QEL_MODULE_SYS, 0, NewRequestId(), QELCC("sosc"), 0, nullptr);
}

// A record that cannot be used is dropped and the connection goes on; a failed send closes it.
void RDPSocket::SetCursor(iQELVar* value) {
    uint32_t size = 0;
    void* data = nullptr;
    if (!value || value->GetSize(&size) != QEL_OK || value->GetData(&data) != QEL_OK || !data) return;
    if (IsOutputSuspended() || !m_session) return;
    const auto* record = static_cast<const uint8_t*>(data);
    QELCursorRecordHeader cursor;
    QELImageRecordHeader image;
    QELRecordStatus st = CheckCursorRecord(record, size, &cursor, &image);
    if (st != QELRecordStatus::ok || image.raw_size == 0 || image.compression != kQELCompressionNone ||
        (image.format != 2 && image.format != 3)) {
        RdpLog(QEL_LOG_WARNING, 0, "RDPSocket: a cursor record is dropped (%s, format %u, compression %u)",
               st == QELRecordStatus::ok ? "not drawable" : QELRecordStatusText(st), image.format,
               image.compression);
        return;
    }
    // The pixels are the image's rows; the check above holds them whole.
    const uint32_t w = uint32_t(image.right - image.left), h = uint32_t(image.bottom - image.top);
    // Keeps the hot spot inside the image: with a width of 32, -5 becomes 0 and 40 becomes 31.
    auto clamp = [](int32_t v, uint32_t n) {
        return uint16_t(v < 0 ? 0 : uint32_t(v) >= n ? n - 1 : uint32_t(v));
    };
    RdpPointerImage pointer;
    if (BuildPointerImage(&pointer, record + kQELCursorRecordHeaderSize + kQELImageRecordHeaderSize, w, h,
                          clamp(cursor.hot_x, w), clamp(cursor.hot_y, h), image.format == 3,
                          m_session->SupportsLargePointers()) != 0)
        return;
    const bool sent = m_socket.is_connected() && m_session->SendPointer(0, pointer) == 0;
    // The built image is freed whether or not it could be sent.
    FreePointerImage(&pointer);
    if (!sent) CloseWithError(QEL_OK, nullptr);
}

// Needs a window, so it runs once the server has announced one. PrepareSession sets the three
// options to 0, and a channel whose option is still 0 is not started; the clipboard has no such
// condition.
QELResult RDPSocket::StartChannels() {
    uint32_t soundOutput, soundInput, printer;
    {
        QELLockGuard guard(&m_lock);
        if (m_state.type == 0 || !m_window) return QEL_E_STATE;
        soundOutput = m_soundOutput, soundInput = m_soundInput, printer = m_printer;
    }
    // Outside the adapter's lock: a channel that starts may report to the adapter under its own.
    m_channels.clipboard.Start();
    if (soundOutput) m_channels.sound.Start();
    if (soundInput) m_channels.sound.StartAudioInput();
    if (printer) m_channels.devices.Start();
    return QEL_OK;
}

// False stands for an ignored value as well as for a failed send; of the two, only the failed send
// closes the connection.
bool RDPSocket::DrawImage(iQELVar* value) {
    uint32_t kind = 0, size = 0;
    void* data = nullptr;
    if (value->GetKind(&kind) != QEL_OK || kind != 71 || value->GetSize(&size) != QEL_OK ||
        value->GetData(&data) != QEL_OK || !data)
        return false;
    if (IsOutputSuspended() || !m_session || m_session->IsLoginWindowShown()) return false;
    const auto* record = static_cast<const uint8_t*>(data);
    QELImageRecordHeader h;
    QELRecordStatus st = CheckImageRecord(record, size, &h);
    if (st != QELRecordStatus::ok || h.format != kQELImageRGBABottomUp ||
        h.compression != kQELCompressionNone || h.left < 0 || h.top < 0) {
        RdpLog(QEL_LOG_WARNING, 0, "RDPSocket: an image record is dropped (%s, format %u, compression %u)",
               st == QELRecordStatus::ok ? "not drawable" : QELRecordStatusText(st), h.format, h.compression);
        return false;
    }
    RdpPixels pixels;
    pixels.width = uint32_t(h.right - h.left);
    pixels.height = uint32_t(h.bottom - h.top);
    // Multiplied in 64 bits: 40000 x 30000 x 4 is 4,800,000,000, which 32 bits would wrap to
    // 505,032,704, so that a record far too short could pass.
    if (h.raw_size < uint64_t(pixels.width) * pixels.height * 4) return false;
    pixels.data = record + kQELImageRecordHeaderSize;
    pixels.stride = pixels.width * 4;
    // Format 1 stores its rows bottom first.
    pixels.bottomUp = true;
    if (!m_socket.is_connected() ||
        m_session->SendBitmap(pixels, uint16_t(h.left), uint16_t(h.top), false) != 0) {
        CloseWithError(QEL_OK, nullptr);
        return false;
    }
    return true;
}

// A reply to "wogi" has its images drawn and flushed, and RequestImage(true) then frees the
// request slot. Result 8 draws too but keeps the slot taken until a reply with another result
// comes. A failed result draws nothing yet still frees the slot, or updates would stop.
QELResult RDPSocket::HandleReply(iQELVars* parts) {
    _HQEL_ROUTE route;
    uint32_t size = 0;
    const uint8_t* d = ValueData(parts, 0, 0, &size);
    if (!d || !route.Decode(d, size)) return QEL_OK;
    if (route.operation == QELCC("socb")) {
        // The server's clipboard, asked for when the client offered its formats.
        if (route.result == 0) SetClientClipboard(parts);
        return QEL_OK;
    }
    if (route.operation != QELCC("wogi")) return QEL_OK;
    if (route.result == 0 || route.result == 8) {
        uint32_t n = 0;
        parts->GetCount(&n);
        // Item 0 is the route, so images start at 1. The answer of DrawImage is not needed: after
        // a failed send the connection is closed, and the tests below skip the flush.
        for (uint32_t i = 1; i < n; ++i) {
            iQELObj* o = nullptr;
            if (parts->GetAt(&o, i) == QEL_OK && o) DrawImage(static_cast<iQELVar*>(o));
        }
    }
    if (!IsOutputSuspended() && m_session && !m_session->IsLoginWindowShown() && m_socket.is_connected() &&
        m_session->sender().Flush() != 0) {
        CloseWithError(QEL_OK, nullptr);
        return QEL_E_SEND;
    }
    if (route.result == 8) return QEL_OK;
    return RequestImage(true);
}

// The records go in the native client's order (system, print, sound), so that a server reading
// them by position sees what a native client sends; each is also marked by its value kind.
QELResult RDPSocket::SendReadyAnswer() {
    _HQEL_SYSOPTS sys;
    _HQEL_SNDOPTS sound;
    _HQEL_PRNOPTS print;
    {
        QELLockGuard guard(&m_lock);
        if (!m_session) return QEL_E_STATE;
        sys.mode = kReadyMode;
        // With a clipboard channel and a known desktop size the flags come to 0x14 | 0x2 | 0x1 =
        // 0x17.
        sys.flags = 0x14 | (m_session->clipboardChannel ? 0x2 : 0);
        uint16_t w = m_session->DesktopWidth(), h = m_session->DesktopHeight();
        if (w > 0 && h > 0) {
            sys.flags |= 0x1;
            sys.display.width = w;
            sys.display.height = h;
        }
        sound.flags1 = m_session->soundChannel ? 1 : 0;
        if (m_session->deviceChannel) print.flags = 3, print.print = 1;
    }
    uint8_t sysBytes[_HQEL_SYSOPTS::SIZE], printBytes[_HQEL_PRNOPTS::SIZE], soundBytes[_HQEL_SNDOPTS::SIZE];
    sys.Encode(sysBytes);
    print.Encode(printBytes);
    sound.Encode(soundBytes);
    auto* answer = new (std::nothrow) QELMsgImpl<iQELMsg>(QELMSG_READY_ANSWER, 0);
    if (!answer) return QEL_E_CRITICAL;
    iQELVars* parts = nullptr;
    answer->GetVars(&parts);
    const struct {
        uint32_t kind, size;
        const uint8_t* bytes;
    } records[] = {{QEL_KIND_SYSOPTS, sizeof sysBytes, sysBytes},
                   {QEL_KIND_PRNOPTS, sizeof printBytes, printBytes},
                   {QEL_KIND_SNDOPTS, sizeof soundBytes, soundBytes}};
    for (const auto& r : records) {
        auto* v = new (std::nothrow) QELVarImpl<iQELVar>(r.kind, r.size, r.bytes);
        if (!v || parts->Append(v) != QEL_OK) {
            if (v) v->Release();
            answer->Release();
            return QEL_E_CRITICAL;
        }
    }
    return PostClientMessage(answer);
}

QELResult RDPSocket::PostSystemEvent(uint32_t event, uint32_t kind, const uint8_t* record, uint32_t size) {
    return PostEvent(QEL_MODULE_SYS, 0, event, kind, {RdpBytes(record, record + size)});
}

// The record holds 1 for down or 2 for up, the low 8 bits of key, those of mask, and 0. Key 0x41
// pressed with no mask gives 01 41 00 00.
void RDPSocket::OnKey(uint32_t key, uint32_t mask, bool down) {
    const uint8_t record[4] = {uint8_t(down ? 1 : 2), uint8_t(key), uint8_t(mask), 0};
    PostSystemEvent(QELCC("seke"), 78, record, sizeof record);
}

// m_pointer lives on between calls: bytes 0 to 3 hold the position, 4 the kind (1 press, 2
// release, 3 move, 4 wheel), 5 the button and 6 the held buttons. The first matching flag wins, so
// 0x0800 makes a move even with button bits set. With none of the flags nothing is posted.
void RDPSocket::OnMouse(uint16_t flags, uint16_t x, uint16_t y) {
    uint8_t* p = m_pointer;
    p[5] = 0, p[7] = 0;
    auto at = [&] { qel_wire::PutU16(p, x), qel_wire::PutU16(p + 2, y); };
    auto button = [&](uint8_t number, uint8_t held) {
        at();
        p[5] = number;
        // Pressing button 1 and then button 2 takes byte 6 from 0 to 1 to 3; releasing button 1
        // then leaves 2.
        if (flags & 0x8000) {
            p[6] |= held;
            p[4] = 1;
        } else {
            p[6] &= uint8_t(~held);
            p[4] = 2;
        }
    };
    bool wheel = false;
    if (flags & 0x0800) {
        at();
        p[4] = 3;
    } else if (flags & 0x1000) {
        button(1, 0x1);
    } else if (flags & 0x2000) {
        button(2, 0x2);
    } else if (flags & 0x4000) {
        button(3, 0x4);
    } else if (flags & 0x0200) {
        // The position is not stored for a wheel event, which carries that of the last move or
        // button. Flags of 0x0300 give a step of 0xFF, and 0x0200 gives 0x01.
        p[4] = 4;
        p[6] = (flags & 0x0100) ? 0xFF : 0x01;
        wheel = true;
    } else {
        return;
    }
    PostSystemEvent(QELCC("semo"), 77, p, sizeof m_pointer);
    // The wheel step shares the byte of the held buttons, which read 0 after it.
    if (wheel) p[6] = 0;
}

void RDPSocket::OnRedraw(int32_t left, int32_t top, int32_t right, int32_t bottom) {
    InvalidateRect(left, top, right, bottom);
}

void RDPSocket::OnDisplayUpdates(bool allowed) {
    SetOutputEnabled(allowed);
}

// Clears the bits that SetDesktopSize set, which leads SetOutputEnabled to redraw the whole
// window.
void RDPSocket::OnDisplayReady() {
    SetOutputEnabled(true);
}

// Takes over the message in every case: it is queued for ReceiveMessage or released here, so a
// caller must not touch it afterwards.
QELResult RDPSocket::PostClientMessage(iQELMsg* message) {
    if (!message) return QEL_E_ARG;
    {
        std::lock_guard<std::mutex> q(m_queueLock);
        // Tested under the queue's lock, the same under which Reset empties and closes the queue,
        // so that no message slips in behind Reset and stays there.
        if (m_queueOpen && m_socket.is_connected()) {
            m_queue.push_back(message);
            message = nullptr;
        }
    }
    if (message) {
        message->Release();
        return QEL_E_CONNECT;
    }
    m_queueReady.notify_one();
    return QEL_OK;
}

// Blocks until a message comes or the connection ends. The caller becomes the owner of the
// message. Queued messages are given out before the connection is looked at, and on failure the
// out pointer is left as it was.
QELResult RDPSocket::ReceiveMessage(iQELMsg** out) {
    if (!out) return QEL_E_ARG;
    {
        std::unique_lock<std::mutex> q(m_queueLock);
        for (;;) {
            if (!m_queue.empty()) {
                *out = m_queue.front();
                m_queue.pop_front();
                return QEL_OK;
            }
            if (!m_queueOpen || !m_socket.is_connected()) break;
            m_queueReady.wait(q);
        }
    }
    // Called after the queue's lock is released, because Reset takes that lock itself.
    CloseWithError(QEL_OK, nullptr);
    return QEL_E_RECEIVE;
}

QELResult RDPSocket::GetFlags(uint32_t* out) {
    if (!out) return QEL_E_ARG;
    QELLockGuard guard(&m_lock);
    *out = m_state.flags;
    return QEL_OK;
}

QELResult RDPSocket::EnableStatistics(uint32_t enable, uint32_t reset) {
    QELLockGuard guard(&m_lock);
    if (enable) {
        m_socket.stats_start();
        m_state.flags |= QEL_SOCKET_STATISTICS;
    } else {
        m_socket.stats_stop();
        m_state.flags &= ~uint32_t(QEL_SOCKET_STATISTICS);
    }
    if (reset) m_socket.stats_reset();
    return QEL_OK;
}

// A code without a slot goes to the base class. The value returned is the adapter's own and is
// overwritten by the next query for the same code; no reference is added here.
QELResult RDPSocket::GetParam(iQELVar** out, uint32_t code) {
    const int index = QELSocketParamSlot(code);
    if (index < 0) return QELBundleSimpleImpl::GetParam(out, code);
    if (!out) return QEL_E_ARG;
    QELVarImpl<iQELVar>& value = m_params[index];
    if (code == QEL_SOCKET_PARAM_HANDLE) {
        int32_t fd = m_socket.handle();
        value.SetData(34, 4, &fd);
    } else if (code == QEL_SOCKET_PARAM_REMOTE_HOST || code == QEL_SOCKET_PARAM_REMOTE_ADDRESS) {
        const char* text = nullptr;
        if (m_socket.is_open())
            text = code == QEL_SOCKET_PARAM_REMOTE_HOST ? m_socket.host_name() : m_socket.address_text();
        if (!text || !*text) text = kUnknownPeer;
        // The size counts the final zero, so "<unknown>" is stored as 10 bytes.
        value.SetData(66, uint32_t(std::strlen(text) + 1), text);
    } else {
        uint32_t u = 0;
        QELLockGuard guard(&m_lock);
        switch (code) {
        case QEL_SOCKET_PARAM_SIDE:
            u = m_state.type;
            break;
        case QEL_SOCKET_PARAM_STATUS:
            u = m_state.flags;
            break;
        case QEL_SOCKET_PARAM_PROTOCOL:
            u = m_state.tag;
            break;
        case QEL_SOCKET_PARAM_REMOTE_PORT:
            u = m_socket.port();
            break;
        case QEL_SOCKET_PARAM_SPEED:
            u = uint32_t(m_socket.receive_rate());
            break;
        case QEL_SOCKET_PARAM_BYTES_SENT:
            u = m_socket.bytes_sent();
            break;
        // Any code that has a slot but no case above is answered with the bytes received.
        default:
            u = m_socket.bytes_received();
            break;
        }
        value.SetData(3, 4, &u);
    }
    *out = &value;
    return QEL_OK;
}

// ---- the reader thread ------------------------------------------------------------------------

void RDPSocket::Reader::run() {
    // A plain pointer is enough: Reset keeps the session, and the destructor frees it only after
    // it has joined this thread.
    RdpSession* session = m_owner->m_session.get();
    const int fd = m_owner->m_socket.handle();
    // A packet is read only once bytes have come, so that a detach can take the reader out of
    // the socket without ending the connection that goes on in another adapter.
    while (!stop_requested() && session) {
        pollfd p{fd, POLLIN, 0};
        // Waits 100 ms at most, so that a stop request is noticed soon even when the client is
        // silent.
        int n = ::poll(&p, 1, 100);
        if (n == 0) continue;
        if (n < 0 && errno == EINTR) continue;
        // The stop is looked at again after the wait: bytes that have come by then stay unread in
        // the socket for the adapter that takes over the descriptor.
        if (n < 0 || stop_requested() || session->ProcessPdu() != 0) break;
    }
    // Whoever asked for the stop also closes or detaches, so nothing is closed here.
    if (stop_requested()) return;
    // The client's stream ended or a packet was refused; the reset must not wait for this thread.
    request_stop();
    m_owner->CloseWithError(QEL_OK, nullptr);
}
