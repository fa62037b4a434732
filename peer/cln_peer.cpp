/*
 * Runs the client end of a session between one channel and one system object. What the channel
 * receives arrives through the event hook, is held until Connect has announced the start, then
 * passes a state gate and is dispatched by type to the system or to the bundle its route names. In
 * the other direction, events and operation requests of local bundles become messages that leave
 * through SendPeerMessage. The state goes from idle to handshake in Connect, to running when the
 * server is ready, and back to idle in Disconnect; the system and the channel can be replaced only
 * while it is idle.
 */
#include "peer/cln_peer.h"

#include <strings.h>

#include <cstring>
#include <new>

#include "framework/qel_core.h"
#include "framework/qel_list_impl.h"
#include "framework/qel_session_msgs.h"
#include "framework/qel_var_impl.h"
#include "framework/qel_msg_impl.h"
#include "framework/iqel_app.h"
#include "framework/iqel_channel.h"
#include "framework/iqel_desk.h"
#include "framework/iqel_menu.h"
#include "framework/iqel_peer.h"
#include "framework/iqel_print.h"
#include "framework/iqel_socket.h"
#include "framework/iqel_sound.h"
#include "framework/iqel_sys.h"
#include "framework/iqel_wnd.h"

namespace {

constexpr int kLogLevel = QEL_LOG_LEVEL_DEFAULT;

// One counter of request ids for every peer of the module, advanced by the core under its lock.
uint32_t g_requestIds = 0;

// The first four bytes of a value that holds at least four; 0 otherwise.
uint32_t ReadU32(iQELVar* value) {
    uint32_t size = 0;
    void* data = nullptr;
    if (!value || value->GetSize(&size) != 0 || size < 4 || value->GetData(&data) != 0 || !data) return 0;
    uint32_t v;
    // Copied instead of read through a cast pointer, because the value's buffer promises no
    // alignment for a uint32_t.
    std::memcpy(&v, data, sizeof(v));
    return v;
}

// A parameter that is NULL or shorter than four bytes reads as 0, so a caller that tests a flag in
// the result sees it as not set.
uint32_t ReadParamU32(iQELBundle* bundle, uint32_t code) {
    return ReadU32(QELGetBundleParam(bundle, code));
}

// The address held by a value of exactly that address kind, else NULL: an address is used only
// from a value that this process made for it.
void* ReadAddress(iQELVar* value, uint32_t kind) {
    if (QELGetVarKind(value) != kind) return nullptr;
    return QELGetVarAddress(value);
}

// True when some part holds an address: such a value is only ever made inside this process, so a
// message carrying one neither comes from nor goes to the server.
bool HasAddressPart(iQELVars* parts) {
    const uint32_t count = QELGetListCount(parts);
    for (uint32_t i = 0; i < count; ++i)
        if (QELValueKindIsAddress(QELGetVarKind(QELGetListVar(parts, i)))) return true;
    return false;
}

// A routing record from the message's part 0: false when there is no part 0 or it holds fewer
// bytes than the fields read. data receives the part's own buffer.
bool ReadRoutePart(iQELVars* parts, uint32_t needed, _HQEL_ROUTE* route, uint8_t** data) {
    iQELVar* part = QELGetListVar(parts, 0);
    uint32_t size = 0;
    void* bytes = nullptr;
    if (!part || part->GetSize(&size) != 0 || part->GetData(&bytes) != 0 || !bytes || size < needed)
        return false;
    // A record of 12 bytes carries the event's fields only (QELMSG_SERVER_EVENT): the rest is 0.
    uint8_t full[_HQEL_ROUTE::SIZE] = {};
    // A part longer than a route is cut to the route's size, so surplus bytes from the sender
    // cannot run past the local buffer.
    std::memcpy(full, bytes, size < sizeof(full) ? size : sizeof(full));
    route->Decode(full, sizeof(full));
    // This points into the message's own part, not at the local copy: HandleRemoteOperation writes
    // its result there and sends the same part back.
    if (data) *data = static_cast<uint8_t*>(bytes);
    return true;
}

// The bundle with that id in the bundle list named by code, with a reference; NULL when none.
iQELBundle* FindInList(iQELBundle* owner, uint32_t code, uint32_t id) {
    iQELList* list = nullptr;
    if (!owner || owner->GetList(&list, code) != QEL_OK || !list) return nullptr;
    QELRefGuard guard(list);
    // The reference is asked for while the list is still locked, so the bundle cannot go away
    // between being found and being held. The caller must release it.
    return QELFindBundleById(static_cast<iQELBundles*>(list), id, 1);
}

// Ties an interface id to the module code that routes and event records carry for bundles of that
// interface.
struct ModuleEntry {
    const char* iid;
    uint16_t module;
};

// Compared in this order; the first match wins.
constexpr ModuleEntry kModules[] = {
    {QEL_IID_WND, QEL_MODULE_WND},     {QEL_IID_APP, QEL_MODULE_APP},   {QEL_IID_DESK, QEL_MODULE_DESK},
    {QEL_IID_SYS, QEL_MODULE_SYS},     {QEL_IID_MENU, QEL_MODULE_MENU}, {QEL_IID_PRINT, QEL_MODULE_PRINT},
    {QEL_IID_SOUND, QEL_MODULE_SOUND},
};

// The list of the system object in which the bundles of a module are announced.
uint32_t SystemListOf(uint16_t module) {
    switch (module) {
    case QEL_MODULE_APP:
        return QEL_SYS_LIST_APPS;
    case QEL_MODULE_DESK:
        return QEL_SYS_LIST_DESKS;
    case QEL_MODULE_MENU:
        return QEL_SYS_LIST_MENUS;
    case QEL_MODULE_PRINT:
        return QEL_SYS_LIST_PRINTS;
    case QEL_MODULE_SOUND:
        return QEL_SYS_LIST_SOUNDS;
    // 0 means that no list belongs to the module. FindModuleBundle refuses such a module, but lets
    // the system and window modules through, which it looks up in another way.
    default:
        return 0;
    }
}

// How an announcement is followed: the list searched, the flag parameter (0: none), the order.
struct Announcement {
    uint32_t list;
    uint32_t flagParam;
    // Handed to AddEvent as its last argument; the peer's subscriptions to the channel and the
    // system use 0.
    uint32_t order;
};

// For a code that announces nothing the result is false and out stays untouched;
// SubscribeAnnounced then returns QEL_OK without doing anything.
bool AnnouncementOf(uint32_t code, Announcement* out) {
    switch (code) {
    case QEL_SYS_EVENT_NEW_APP:
        *out = {QEL_SYS_LIST_APPS, QEL_APP_PARAM_FLAGS, 0};
        return true;
    case QEL_SYS_EVENT_NEW_MENU:
        *out = {QEL_SYS_LIST_MENUS, QEL_MENU_PARAM_FLAGS, 2};
        return true;
    case QEL_SYS_EVENT_NEW_PRINT:
        *out = {QEL_SYS_LIST_PRINTS, 0, 2};
        return true;
    case QEL_SYS_EVENT_NEW_SOUND:
        *out = {QEL_SYS_LIST_SOUNDS, 0, 0};
        return true;
    case QEL_APP_EVENT_NEW_WINDOW:
        *out = {QEL_APP_LIST_WINDOWS, QEL_WND_PARAM_FLAGS, 0};
        return true;
    default:
        return false;
    }
}

} // namespace

QELResult QELClnPeer::events_hook_t::OnEvent(iQELBundle* sender, uint32_t code, iQELVars* args) {
    // A peer whose last reference is going hears nothing more; otherwise it stays alive for the
    // whole event, also when its owner releases it meanwhile.
    if (!m_owner || m_owner->AddRef() < 1) return QEL_OK;
    const QELResult result = m_owner->OnBundleEvent(sender, code, args);
    // The hook is a member of the peer, so this release may destroy the hook as well. Only the
    // local result may be used after it.
    m_owner->Release();
    return result;
}

QELClnPeer::QELClnPeer() {
    // No reference is taken for this pointer: the peer contains the hook, and a counted one would
    // keep the peer alive for good. OnEvent takes a reference for the length of an event instead.
    m_hook.m_owner = this;
    SetId(QELCoreGenId(nullptr));
}

QELClnPeer::~QELClnPeer() {
    // This must come first: SetChannel and SetSys return QEL_E_STATE unless the peer is idle, and
    // would then keep their hooks and references.
    Disconnect(DISCONNECT_CLOSE, 0, nullptr);
    SetChannel(nullptr);
    SetSys(nullptr);
    m_hook.m_owner = nullptr;
}

// Handshake and running both give 1, so the answer does not tell whether the server is ready yet.
QELResult QELClnPeer::GetState(uint32_t* out) {
    if (!out) return QEL_E_ARG;
    *out = m_state.load() != STATE_IDLE ? 1 : 0;
    return QEL_OK;
}

// Takes only a system whose flags parameter has QEL_SYS_FLAG_CLIENT. While the peer is idle, any
// other new system gives QEL_E_SYSTEM and the previous one is let go all the same, which leaves
// the peer without a system. NULL clears the system and counts as success.
QELResult QELClnPeer::SetSys(iQELSys* sys) {
    // The flags are read, and the reference taken, before the lock: the system is another
    // component that other threads may be working on.
    bool accepted = false;
    if (sys && (ReadParamU32(sys, QEL_SYS_PARAM_FLAGS) & QEL_SYS_FLAG_CLIENT)) accepted = sys->AddRef() > 0;
    iQELSys* old = nullptr;
    bool unchanged = false;
    {
        QELRefGuard guard(this);
        if (m_state.load() != STATE_IDLE) {
            if (accepted) sys->Release();
            return QEL_E_STATE;
        }
        if (sys == m_sys) {
            unchanged = true;
        } else {
            old = m_sys;
            m_sys = accepted ? sys : nullptr;
        }
    }
    if (unchanged) {
        // The peer already holds a reference to this system, so the one taken for the check above
        // has to be given back.
        if (accepted) sys->Release();
        return QEL_OK;
    }
    // Done after the peer's lock is given up, since UnhookTree locks the old system's lists and
    // the release may destroy it.
    if (old) {
        UnhookTree(old);
        old->Release();
    }
    return (!sys || accepted) ? QEL_OK : QEL_E_SYSTEM;
}

// With addRef 0 the pointer is borrowed, and a later SetSys may release the object behind it. On
// failure out is not written.
QELResult QELClnPeer::GetSys(iQELSys** out, uint32_t addRef) {
    if (!out) return QEL_E_ARG;
    QELRefGuard guard(this);
    if (!m_sys || (addRef && m_sys->AddRef() == 0)) return QEL_INVALID_RESOURCE;
    *out = m_sys;
    return QEL_OK;
}

QELResult QELClnPeer::SetChannel(iQELChannel* channel) {
    iQELChannel* old = nullptr;
    {
        QELRefGuard guard(this);
        if (m_state.load() != STATE_IDLE) return QEL_E_STATE;
        if (channel == m_channel) return QEL_OK;
        old = m_channel;
        m_channel = channel;
        if (channel) channel->AddRef();
    }
    if (old) {
        old->RemoveEvent(&m_hook);
        old->Release();
    }
    // Messages held from the old channel must not reach a session on the new one. This comes
    // before the subscription below, so that it cannot throw away anything the new channel
    // delivers.
    DropEarly();
    // Subscribed here and not first in Connect, so that messages arriving before the session start
    // reach HoldEarly.
    if (channel) channel->AddEvent(&m_hook, nullptr, 0);
    return QEL_OK;
}

// True means the message is dealt with, either held or dropped, and the caller must not dispatch
// it. False means the held messages have been worked off and the caller dispatches directly. The
// lock is the one under which HandleEarly sets m_live, so a message cannot be queued after the
// last look at the list.
bool QELClnPeer::HoldEarly(iQELMsg* msg) {
    QELLockGuard guard(&m_earlyLock);
    if (m_live) return false;
    if (m_early.Size() >= kEarlyLimit) {
        QELCoreLogFn()(kLogLevel, 0x2, QEL_E_STATE,
                       "%s(%d): A server message before the session start is dropped.",
                       QELClnPeer_Info<>::ClassName(), int(OwnId()));
        return true;
    }
    // The list gets a message object of the peer's own, made from the received one. HandleEarly
    // releases it after dispatch, DropEarly without dispatch.
    auto* copy = new (std::nothrow) QELMsgImpl<>(msg);
    if (!copy) return true;
    try {
        // The list may fail to grow. The copy is then released and the message is lost, but the
        // result is still true, so that it does not overtake those already held.
        m_early.PushBack(copy);
    } catch (...) {
        copy->Release();
    }
    return true;
}

// Works off the held messages in rounds, so that they keep their order. With A and B held, the
// first round takes and dispatches both; a C arriving meanwhile is still held, because m_live is
// false, and goes in the second round; the third finds the list empty and sets m_live.
void QELClnPeer::HandleEarly() {
    for (;;) {
        QELVector<iQELMsg*> held;
        {
            QELLockGuard guard(&m_earlyLock);
            if (m_early.Size() == 0) {
                // Set under the same lock that showed the list empty. With a gap between the two,
                // a message could be held after the last round and stay there unhandled.
                m_live = true;
                return;
            }
            // The messages are moved out so that dispatch runs without the lock: a handler may
            // call Disconnect, whose DropEarly takes this lock, and other threads can go on adding
            // messages.
            held.Swap(m_early);
        }
        for (uint32_t i = 0; i < held.Size(); ++i) {
            DispatchServerMessage(held[i]);
            held[i]->Release();
        }
    }
}

void QELClnPeer::DropEarly() {
    QELVector<iQELMsg*> held;
    {
        QELLockGuard guard(&m_earlyLock);
        // Received messages are held again from here on, until HandleEarly has run.
        m_live = false;
        held.Swap(m_early);
    }
    for (uint32_t i = 0; i < held.Size(); ++i)
        held[i]->Release();
}

QELResult QELClnPeer::GetChannel(iQELChannel** out, uint32_t addRef) {
    if (!out) return QEL_E_ARG;
    QELRefGuard guard(this);
    if (!m_channel) return QEL_INVALID_RESOURCE;
    if (addRef) m_channel->AddRef();
    *out = m_channel;
    return QEL_OK;
}

// Gives the caller a reference of its own, taken under the peer's lock, so that a SetSys on
// another thread cannot release the system between the read and the AddRef. An AddRef below 1
// means the object is already on its way out, and the result is NULL.
iQELSys* QELClnPeer::TakeSys() {
    QELRefGuard guard(this);
    if (!m_sys || m_sys->AddRef() < 1) return nullptr;
    return m_sys;
}

iQELChannel* QELClnPeer::TakeChannel() {
    QELRefGuard guard(this);
    if (!m_channel || m_channel->AddRef() < 1) return nullptr;
    return m_channel;
}

// QEL_OK means a session is under way, started by this call or before it. Without a channel, a
// usable channel status or a system the result is QEL_NEGATIVE and the state stays idle.
QELResult QELClnPeer::Connect() {
    if (m_state.load() != STATE_IDLE) return QEL_OK;
    iQELChannel* channel = TakeChannel();
    if (!channel) return QEL_NEGATIVE;
    uint32_t status = 0;
    const bool usable = channel->GetStatus(&status) == QEL_OK && (status & 0x3) != 0;
    QELResult result = QEL_NEGATIVE;
    bool entered = false;
    if (usable) {
        QELRefGuard guard(this);
        // Checked again under the lock, because the channel's status was read without it: another
        // thread may have connected, changed the channel or cleared the system in the meantime.
        if (m_state.load() != STATE_IDLE) {
            result = QEL_OK;
        } else if (m_channel == channel && m_sys) {
            m_state.store(STATE_HANDSHAKE);
            entered = true;
        }
    }
    if (entered) {
        // Needed for a second session on the same channel, since Disconnect removes the hook that
        // SetChannel added.
        channel->AddEvent(&m_hook, nullptr, 0);
        // Raised under the lock, so that no Disconnect on another thread runs before the
        // subscribers have heard of the start.
        {
            QELRefGuard guard(this);
            // A disconnect may have come in since the state was set; its stopped event must not be
            // followed by a starting one.
            if (m_state.load() != STATE_IDLE) FireEvent(QEL_PEER_EVENT_STARTING, nullptr);
        }
        // Must follow the change of state: while the peer is idle, DispatchServerMessage refuses
        // every message, and the held ones would be released unhandled.
        HandleEarly();
        result = QEL_OK;
    }
    channel->Release();
    return result;
}

// Ends the session: the state first, then held messages, the system, the channel, and the stopped
// event last. While the peer is idle the call does nothing and raises no event, unless
// DISCONNECT_ALWAYS is given. DISCONNECT_KEEP_CHANNEL leaves the channel running but still takes
// the peer's hook off it.
QELResult QELClnPeer::Disconnect(uint32_t flags, int32_t hint, const char* details) {
    bool held = false;
    {
        QELRefGuard guard(this);
        if (m_state.load() == STATE_IDLE && !(flags & DISCONNECT_ALWAYS)) return QEL_OK;
        // Set before anything is taken down, so that the gates in SendPeerMessage and
        // DispatchServerMessage refuse new messages from here on.
        m_state.store(STATE_IDLE);
        // None while the last reference is already going (the destructor's own call).
        held = AddRef() > 0;
    }
    DropEarly();
    StopSystem();
    if (iQELChannel* channel = TakeChannel()) {
        if (!(flags & DISCONNECT_KEEP_CHANNEL)) {
            // A closed event that the channel raises during this leads back into Disconnect, which
            // returns at once because the state is already idle.
            if (flags & DISCONNECT_CLOSE)
                channel->Close();
            else
                channel->Stop();
            if ((flags & DISCONNECT_FLUSH) &&
                channel->Flush(QEL_FLUSH_INACTIVE, kDisconnectFlushMs) != QEL_OK)
                QELCoreLogFn()(kLogLevel, QEL_LOG_WARNING, QEL_E_TIMEOUT, "%s",
                               "Disconnect: the channel has not stopped in time; it goes on closing");
        }
        channel->RemoveEvent(&m_hook);
        channel->Release();
    }
    if (flags & DISCONNECT_LOG_HINT) {
        // A hint without a text logs nothing, even when details are given.
        const char* text = QELCoreHintToStr(uint32_t(hint), nullptr);
        if (text && details)
            QELCoreLogFn()(kLogLevel, 0x24, 0, "%s\n\nDetails: %s", text, details);
        else if (text)
            QELCoreLogFn()(kLogLevel, 0x24, 0, "%s", text);
    }
    // Raised when the system and the channel have been dealt with. A subscriber may drop its
    // reference to the peer here, which is why the one taken at the start is released only
    // afterwards.
    FireEvent(QEL_PEER_EVENT_STOPPED, nullptr);
    if (held) Release();
    return QEL_OK;
}

void QELClnPeer::StopSystem() {
    iQELSys* sys = nullptr;
    {
        QELRefGuard guard(this);
        // A restart falls back to the handshake, in which only the session start may be sent and
        // only the server's ready message is dispatched. Coming from Disconnect the state is idle
        // and must stay so.
        if (m_state.load() != STATE_IDLE) m_state.store(STATE_HANDSHAKE);
        if (m_sys && m_sys->AddRef() > 0) sys = m_sys;
    }
    if (!sys) return;
    // Unhooked before the stop, so that events raised by bundles that are closing down do not come
    // back to the peer.
    UnhookTree(sys);
    sys->Stop();
    sys->Release();
}

// Takes the hook off the bundle and, depth first, off everything below it. The hook was added to
// applications, windows and the rest one at a time as they were announced, so removing it from the
// system alone would leave the others subscribed.
void QELClnPeer::UnhookTree(iQELBundle* bundle) {
    if (!bundle) return;
    bundle->RemoveEvent(&m_hook);
    iQELList* list = nullptr;
    if (bundle->GetList(&list, QEL_BUNDLE_LIST_CHILDREN) != QEL_OK || !list) return;
    // Walked under the list's lock, which keeps every child alive without a reference of the
    // peer's own: taking one would lock a child while holding its parent's list, the opposite of
    // the order in which a child attaches itself to a parent.
    QELRefGuard guard(list);
    const uint32_t count = QELGetListCount(list);
    for (uint32_t i = 0; i < count; ++i) {
        auto* child = static_cast<iQELBundle*>(QELGetListItem(list, i));
        // A list that names the bundle itself would otherwise make this recurse without end.
        if (child && child != bundle) UnhookTree(child);
    }
}

// True only when this call started the system and the session is still the same one afterwards. A
// system that is already started gives false, and HandleServerOptions then ends the session.
bool QELClnPeer::StartSystem(iQELVars* args) {
    iQELSys* sys = nullptr;
    {
        QELRefGuard guard(this);
        if (m_state.load() != STATE_RUNNING || !m_sys || m_sys->AddRef() < 1) return false;
        sys = m_sys;
    }
    uint32_t flags = 0;
    bool started =
        sys->GetFlags(&flags) == QEL_OK && !(flags & QEL_SYS_FLAG_STARTED) && sys->Start(args) == QEL_OK;
    if (started) {
        sys->AddEvent(&m_hook, nullptr, 0);
        bool current;
        {
            QELRefGuard guard(this);
            // The peer's lock is not held during Start, so both the state and the system are
            // compared again.
            current = m_state.load() == STATE_RUNNING && m_sys == sys;
        }
        // A disconnect on another thread may have stopped the system meanwhile: the start is then
        // undone, so that neither the subscription nor the started system outlives the session.
        if (!current) {
            UnhookTree(sys);
            sys->Stop();
            started = false;
        }
    }
    sys->Release();
    return started;
}

// The single way out for messages. Nothing leaves while the peer is idle, and in the handshake
// only the session start does; other types get QEL_E_STATE. QEL_OK from here is the channel's own
// answer to Send.
QELResult QELClnPeer::SendPeerMessage(iQELMsg* msg, uint32_t queue) {
    if (!msg) return QEL_E_ARG;
    uint32_t type = 0;
    msg->GetType(&type);
    const uint32_t state = m_state.load();
    if (state == STATE_IDLE || (state == STATE_HANDSHAKE && type != QELMSG_SESSION_START)) return QEL_E_STATE;
    iQELVars* parts = nullptr;
    msg->GetVars(&parts);
    if (HasAddressPart(parts)) {
        QELCoreLogFn()(kLogLevel, 0x2, QEL_E_VAR,
                       "%s(%d): A message of type %u holding an address is not sent.",
                       QELClnPeer_Info<>::ClassName(), int(OwnId()), type);
        return QEL_E_VAR;
    }
    iQELChannel* channel = TakeChannel();
    if (!channel) return QEL_E_CHANNEL;
    // Where this code fills a list or message itself, one constructed with 0 gets values made with
    // new, and one constructed with 1 gets stack values or values borrowed from another list. Keep
    // to this pairing when adding a value.
    QELVarsImpl<iQELVars> list(0);
    QELResult result = QEL_E_CRITICAL;
    if (auto* ref = new (std::nothrow) QELVarImpl<iQELVar>(QELAddressKind::Message, msg)) {
        list.Append(ref);
        result = channel->Send(&list, int32_t(queue));
    }
    channel->Release();
    return result;
}

QELResult QELClnPeer::DispatchServerMessage(iQELMsg* msg) {
    if (!msg) return QEL_E_ARG;
    uint32_t type = 0;
    msg->GetType(&type);
    const uint32_t state = m_state.load();
    // A server ready message is what moves the handshake on, so it is the one type let through
    // before the peer is running.
    if (state == STATE_IDLE || (state == STATE_HANDSHAKE && type != QELMSG_SERVER_READY)) return QEL_E_STATE;
    iQELVars* parts = nullptr;
    if (msg->GetVars(&parts) != QEL_OK || !parts) return QEL_OK;
    // The address check goes by number: a message type added to the switch below needs a code
    // inside this range to be covered by it.
    if (type >= QELMSG_REQUEST && type <= QELMSG_SERVER_EVENT && HasAddressPart(parts)) {
        QELCoreLogFn()(kLogLevel, 0x2, QEL_E_PROTOCOL,
                       "%s(%d): A server message of type 0x%X holding an address is dropped.",
                       QELClnPeer_Info<>::ClassName(), int(OwnId()), type);
        return QEL_OK;
    }
    switch (type) {
    case QELMSG_REQUEST:
        HandleRequest(parts);
        break;
    case QELMSG_SERVER_OPTIONS:
        HandleServerOptions(parts);
        break;
    case QELMSG_SESSION_RESTART:
        HandleRestart();
        break;
    case QELMSG_SERVER_READY:
        HandleServerReady(parts);
        break;
    case QELMSG_REMOTE_OPERATION:
        HandleRemoteOperation(parts);
        break;
    case QELMSG_OPERATION_REPLY:
        HandleOperationReply(parts);
        break;
    case QELMSG_SERVER_EVENT:
        HandleServerEvent(parts);
        break;
    default:
        break;
    }
    return QEL_OK;
}

void QELClnPeer::HandleRequest(iQELVars* parts) {
    if (QELGetListCount(parts) < 3) return;
    const uint32_t zero = 0;
    // Part 2 is the answer slot. It is cleared first, so that a value sent by the server is not
    // taken for an answer when no subscriber writes one.
    if (QELGetListVar(parts, 2)->SetData(3, sizeof(zero), &zero) != QEL_OK) return;
    QELMsgImpl<> answer(QELMSG_ANSWER, 1);
    iQELVars* answerParts = nullptr;
    answer.GetVars(&answerParts);
    // Keeps the peer alive through the event, in which a subscriber may release it, until the
    // answer has been sent.
    if (AddRef() < 1) return;
    if (iQELChannel* channel = TakeChannel()) {
        channel->FireEvent(QEL_SOCKET_EVENT_REQUEST, parts);
        channel->Release();
    }
    // The subscriber wrote its answer into part 2 and may have appended parts: all go back with a
    // non-zero answer, only the first three with 0.
    const uint32_t verdict = ReadU32(QELGetListVar(parts, 2));
    // With five parts in the list, an answer of 0 sends back parts 0 to 2 and an answer of 1 sends
    // all five.
    answerParts->AppendFrom(parts, 0, verdict != 0 ? QEL_LIST_ALL : 3, 0);
    SendPeerMessage(&answer, 0);
    Release();
}

void QELClnPeer::HandleServerOptions(iQELVars* parts) {
    uint32_t size = 0;
    iQELVar* options = QELGetListVar(parts, 0);
    // Only the size of part 0 is checked here; the parts go to the system's Start undecoded.
    if (!options || options->GetSize(&size) != QEL_OK || size < _HQEL_SYSOPTS::SIZE) {
        QELCoreLogFn()(kLogLevel, 0x23, QEL_E_PROTOCOL, "Server options are invalid or unsupported.");
        Disconnect(DISCONNECT_CLOSE, 0, nullptr);
        return;
    }
    if (StartSystem(parts))
        FireEvent(QEL_PEER_EVENT_STARTED, nullptr);
    else
        Disconnect(DISCONNECT_CLOSE, 0, nullptr);
}

void QELClnPeer::HandleRestart() {
    FireEvent(QEL_PEER_EVENT_RESTART, nullptr);
    // Comes before the send because it puts the peer back into the handshake, where the server's
    // next ready message is expected. If a disconnect has made the peer idle, the send below is
    // refused.
    StopSystem();
    QELMsgImpl<> start(QELMSG_SESSION_START, 0);
    SendPeerMessage(&start, 0);
}

void QELClnPeer::HandleServerReady(iQELVars* parts) {
    QELCoreLogFn()(kLogLevel, 0x8, 0, "Server is ready to continue.");
    {
        QELRefGuard guard(this);
        // A disconnect since the message passed the gate ends the handling.
        if (m_state.load() == STATE_IDLE) return;
        // Has to be set before the answer is sent, since SendPeerMessage lets only the session
        // start through during the handshake.
        m_state.store(STATE_RUNNING);
    }
    iQELSys* sys = TakeSys();
    const QELResult applied = sys ? sys->DoOper(QEL_SYS_OPER_READY, parts, nullptr) : QEL_E_SYSTEM;
    if (sys) sys->Release();
    if (applied != QEL_OK) {
        QELCoreLogFn()(kLogLevel, 0x23, QEL_E_SYSTEM, "Server system is invalid or unsupported.");
        Disconnect(DISCONNECT_CLOSE, 0, nullptr);
        return;
    }
    FireEvent(QEL_PEER_EVENT_READY, parts);

    QELMsgImpl<> answer(QELMSG_READY_ANSWER, 0);
    iQELVars* answerParts = nullptr;
    answer.GetVars(&answerParts);
    _HQEL_SYSOPTS sysOptions;
    sysOptions.mode = _HQEL_SYSOPTS::PRESET_MODE;
    sysOptions.flags = _HQEL_SYSOPTS::PRESET_FLAGS;
    _HQEL_PRNOPTS printOptions;
    _HQEL_SNDOPTS soundOptions;
    soundOptions.flags1 = _HQEL_SNDOPTS::PRESET_SECOND_FLAGS;
    uint8_t sysBytes[_HQEL_SYSOPTS::SIZE], printBytes[_HQEL_PRNOPTS::SIZE], soundBytes[_HQEL_SNDOPTS::SIZE];
    sysOptions.Encode(sysBytes);
    printOptions.Encode(printBytes);
    soundOptions.Encode(soundBytes);
    const struct {
        uint32_t kind;
        uint32_t size;
        const uint8_t* bytes;
    } records[] = {{QEL_KIND_SYSOPTS, sizeof(sysBytes), sysBytes},
                   {QEL_KIND_PRNOPTS, sizeof(printBytes), printBytes},
                   {QEL_KIND_SNDOPTS, sizeof(soundBytes), soundBytes}};
    for (const auto& record : records) {
        auto* value = new (std::nothrow) QELVarImpl<iQELVar>(record.kind, record.size, record.bytes);
        // Without memory for one of the records no answer is sent at all, rather than one with
        // parts missing. The order of the records is the order of the parts: system, print, sound.
        if (!value) return;
        answerParts->Append(value);
    }
    // Subscribers are given the answer's own parts, so a change they make here is what the server
    // receives.
    FireEvent(QEL_PEER_EVENT_OPTIONS, answerParts);
    SendPeerMessage(&answer, 0);
}

void QELClnPeer::HandleRemoteOperation(iQELVars* parts) {
    _HQEL_ROUTE route;
    uint8_t* routeBytes = nullptr;
    if (!ReadRoutePart(parts, _HQEL_ROUTE::SIZE, &route, &routeBytes)) return;
    QELVarsImpl<iQELVars> outputs(0);
    // This is the result sent back when the route names no bundle that can be found.
    QELResult result = QEL_E_BUNDLE;
    if (iQELBundle* bundle = FindModuleBundle(route.module, route.bundleId)) {
        QELVarsImpl<iQELVars> inputs(1);
        inputs.AppendFrom(parts, 1, QEL_LIST_ALL, 0);
        result = bundle->DoOper(route.operation, &inputs, &outputs);
        bundle->Release();
    }
    // In a request the result field says whether a reply is wanted, and 0 means none.
    // RequestOperation uses the same field with QEL_RESPONSE_REQUIRED for requests going the other
    // way.
    if (route.result == 0) return;
    // The reply echoes the received route with its result field set.
    qel_wire::PutU32(routeBytes + _HQEL_ROUTE::RESULT_OFFSET, uint32_t(result));
    QELMsgImpl<> reply(QELMSG_OPERATION_RESULT, 1);
    iQELVars* replyParts = nullptr;
    reply.GetVars(&replyParts);
    replyParts->Append(QELGetListVar(parts, 0));
    replyParts->AppendFrom(&outputs, 0, QEL_LIST_ALL, 0);
    SendPeerMessage(&reply, 0);
}

// Hands the bundle the operation, the request id and the result, followed by the reply's values
// without the route: a reply of a route and two values arrives as five arguments. The request id
// is the one that RequestOperation put into the requester's list.
void QELClnPeer::HandleOperationReply(iQELVars* parts) {
    _HQEL_ROUTE route;
    if (!ReadRoutePart(parts, _HQEL_ROUTE::SIZE, &route, nullptr)) return;
    iQELBundle* bundle = FindModuleBundle(route.module, route.bundleId);
    if (!bundle) return;
    // The three leading values are this frame's; the reply's values are borrowed.
    QELVarImpl<iQELVar> operation(route.operation);
    QELVarImpl<iQELVar> requestId(route.id);
    QELVarImpl<iQELVar> result(int32_t(route.result));
    QELVarsImpl<iQELVars> args(1);
    args.Append(&operation);
    args.Append(&requestId);
    args.Append(&result);
    args.AppendFrom(parts, 1, QEL_LIST_ALL, 0);
    bundle->ProcessPeerEvent(QEL_BUNDLE_PEER_REPLY, &args);
    bundle->Release();
}

void QELClnPeer::HandleReceiveProgress(iQELVars* args) {
    // Only a reply whose route part has arrived names the bundle that waits for it.
    if (m_state.load() == STATE_IDLE || QELGetListCount(args) < 3 ||
        ReadU32(QELGetListVar(args, 0)) != QELMSG_OPERATION_REPLY)
        return;
    QELVarsImpl<iQELVars> head(1);
    // ReadRoutePart looks at part 0 of a list, so the route, which is argument 2 here, is wrapped
    // in a list of its own.
    head.Append(QELGetListVar(args, 2));
    _HQEL_ROUTE route;
    if (!ReadRoutePart(&head, _HQEL_ROUTE::SIZE, &route, nullptr)) return;
    iQELBundle* bundle = FindModuleBundle(route.module, route.bundleId);
    if (!bundle) return;
    QELVarImpl<iQELVar> operation(route.operation);
    QELVarImpl<iQELVar> requestId(route.id);
    QELVarsImpl<iQELVars> progress(1);
    progress.Append(&operation);
    progress.Append(&requestId);
    // Argument 1 is passed on to the bundle as it came, behind the operation and the request id.
    progress.Append(QELGetListVar(args, 1));
    bundle->ProcessPeerEvent(QEL_BUNDLE_PEER_REPLY_PROGRESS, &progress);
    bundle->Release();
}

void QELClnPeer::HandleServerEvent(iQELVars* parts) {
    // The event's record is read up to its event code: the module, the bundle id and the code.
    _HQEL_ROUTE route;
    if (!ReadRoutePart(parts, _HQEL_MEVENT::SIZE, &route, nullptr)) return;
    iQELBundle* bundle = FindModuleBundle(route.module, route.bundleId);
    if (!bundle) return;
    QELVarsImpl<iQELVars> args(1);
    args.AppendFrom(parts, 1, QEL_LIST_ALL, 0);
    // The event record puts its code where a route has its id, so route.id is an event code here
    // and not a request id.
    bundle->ProcessPeerEvent(route.id, &args);
    bundle->Release();
}

// The ids are compared without regard to case. 0 means the interface is not in the table, and
// RequestOperation then refuses with QEL_E_BUNDLE.
uint16_t QELClnPeer::ModuleCodeFromInterfaceId(iQELBundle* bundle) {
    const char* iid = QELGetBundleIid(bundle);
    if (!iid) return 0;
    for (const ModuleEntry& entry : kModules)
        if (strcasecmp(iid, entry.iid) == 0) return entry.module;
    return 0;
}

// The bundle comes back with a reference that the caller must release; NULL when the module is
// unknown, there is no system or the id is not listed.
iQELBundle* QELClnPeer::FindModuleBundle(uint16_t module, uint32_t bundleId) {
    if (module != QEL_MODULE_SYS && module != QEL_MODULE_WND && SystemListOf(module) == 0) return nullptr;
    iQELSys* sys = TakeSys();
    if (!sys) return nullptr;
    iQELBundle* found = nullptr;
    if (module == QEL_MODULE_SYS) {
        // The bundle id is ignored, as there is one system. The reference from TakeSys passes to
        // the caller, so this path skips the release below.
        return sys;
    } else if (module == QEL_MODULE_WND) {
        // A window's id carries its application's id in the high 16 bits.
        if (iQELBundle* app = FindInList(sys, QEL_SYS_LIST_APPS, bundleId >> 16)) {
            // The window list is searched with the whole id, not with its low half: 0x00050003 is
            // looked up as application 5 and then as window 0x00050003.
            found = FindInList(app, QEL_APP_LIST_WINDOWS, bundleId);
            app->Release();
        }
    } else {
        found = FindInList(sys, SystemListOf(module), bundleId);
    }
    sys->Release();
    return found;
}

// Follows a newly announced bundle by hooking it too, so that its events reach the peer. An id of
// 0, or a bundle already gone from the sender's list, gives QEL_NEGATIVE.
QELResult QELClnPeer::SubscribeAnnounced(iQELBundle* sender, uint32_t code, iQELVars* args) {
    Announcement how;
    if (!AnnouncementOf(code, &how)) return QEL_OK;
    iQELVar* idValue = QELGetListVar(args, 0);
    const uint32_t id = ReadU32(idValue);
    iQELBundle* found = id ? FindInList(sender, how.list, id) : nullptr;
    if (!found) return QEL_NEGATIVE;
    if (!how.flagParam || (ReadParamU32(found, how.flagParam) & QEL_PEER_SUBSCRIBE_FLAG))
        found->AddEvent(&m_hook, nullptr, how.order);
    found->Release();
    // The server is told of a new application even when its flags kept the hook from being added
    // above.
    if (code == QEL_SYS_EVENT_NEW_APP) {
        QELMsgImpl<> registered(QELMSG_APP_REGISTERED, 1);
        iQELVars* parts = nullptr;
        registered.GetVars(&parts);
        parts->Append(idValue);
        SendPeerMessage(&registered, 0);
    }
    return QEL_OK;
}

// Part 0 is the encoded record of module, bundle id and event code; the event's own arguments
// follow as further parts. A sender without a readable id is sent as 0.
QELResult QELClnPeer::SendModuleEvent(iQELBundle* sender, uint16_t module, uint32_t code, iQELVars* args) {
    _HQEL_MEVENT record;
    record.module = module;
    if (!sender || sender->GetId(&record.bundleId) != QEL_OK) record.bundleId = 0;
    record.event = code;
    uint8_t bytes[_HQEL_MEVENT::SIZE];
    record.Encode(bytes);
    QELVarImpl<iQELVar> head(QEL_KIND_ROUTE, sizeof(bytes), bytes);
    QELMsgImpl<> msg(QELMSG_MODULE_EVENT, 1);
    iQELVars* parts = nullptr;
    msg.GetVars(&parts);
    parts->Append(&head);
    if (args) parts->AppendFrom(args, 0, QEL_LIST_ALL, 0);
    return SendPeerMessage(&msg, 0);
}

// Turns a local operation call into a message for the server. Argument 0 is the operation,
// argument 1 the address of the list of inputs, and argument 2 the address of a list that receives
// the request id. Giving that last list is what asks for a reply.
QELResult QELClnPeer::RequestOperation(iQELBundle* sender, iQELVars* args) {
    _HQEL_ROUTE route;
    route.module = ModuleCodeFromInterfaceId(sender);
    if (route.module == 0) return QEL_E_BUNDLE;
    route.operation = ReadU32(QELGetListVar(args, 0));
    if (route.operation == 0) return QEL_E_OPER;
    if (sender->GetId(&route.bundleId) != QEL_OK) route.bundleId = 0;
    route.id = QELCoreGenId(&g_requestIds, 4);
    auto* inputs =
        static_cast<iQELVars*>(ReadAddress(QELGetListVar(args, 1), uint32_t(QELAddressKind::Vars)));
    auto* ids = static_cast<iQELVars*>(ReadAddress(QELGetListVar(args, 2), uint32_t(QELAddressKind::Vars)));
    if (ids) {
        // Filled before the request leaves, so that the requester knows the id of the reply.
        ids->DeleteAll();
        if (auto* value = new (std::nothrow) QELVarImpl<iQELVar>(route.id)) ids->Append(value);
        route.result = QEL_RESPONSE_REQUIRED;
    }
    uint8_t bytes[_HQEL_ROUTE::SIZE];
    route.Encode(bytes);
    QELVarImpl<iQELVar> head(QEL_KIND_ROUTE, sizeof(bytes), bytes);
    QELMsgImpl<> msg(QELMSG_OPERATION_REQUEST, 1);
    iQELVars* parts = nullptr;
    msg.GetVars(&parts);
    parts->Append(&head);
    // An address among the inputs makes SendPeerMessage refuse the whole request with QEL_E_VAR.
    if (inputs) parts->AppendFrom(inputs, 0, QEL_LIST_ALL, 0);
    // The list of ids keeps the new id even when the send fails, so the requester must look at
    // this result before it waits for a reply.
    return SendPeerMessage(&msg, 0);
}

// The one entry for events of the channel, the system and the bundles below it. The result goes
// back through OnEvent to whoever raised the event, which matters for an operation request: its
// caller learns there whether the request was sent.
QELResult QELClnPeer::OnBundleEvent(iQELBundle* sender, uint32_t code, iQELVars* args) {
    switch (code) {
    case QEL_CHANNEL_EVENT_RECEIVED: {
        const uint32_t count = QELGetListCount(args);
        // One event may carry several messages; they are taken in order, and an argument of
        // another kind is skipped.
        for (uint32_t i = 0; i < count; ++i) {
            auto* msg = static_cast<iQELMsg*>(
                ReadAddress(QELGetListVar(args, i), uint32_t(QELAddressKind::ReceivedMessage)));
            if (msg && !HoldEarly(msg)) DispatchServerMessage(msg);
        }
        return QEL_OK;
    }
    case QEL_CHANNEL_EVENT_PROGRESS:
        HandleReceiveProgress(args);
        return QEL_OK;
    case QEL_SOCKET_EVENT_CLOSED: {
        bool ours;
        {
            QELRefGuard guard(this);
            // A closed event from a channel that has since been replaced must not end the session
            // on the present one. The lock is given up before Disconnect runs.
            ours = sender && m_channel && sender == static_cast<iQELBundle*>(m_channel);
        }
        if (ours) Disconnect(DISCONNECT_CLOSE, 0, nullptr);
        return QEL_OK;
    }
    case QEL_SYS_EVENT_STARTED:
        QELCoreLogFn()(kLogLevel, 0x8, 0, "%s(%d): System hooks are started.", QELClnPeer_Info<>::ClassName(),
                       int(OwnId()));
        return QEL_OK;
    case QEL_SYS_EVENT_STOPPED:
        QELCoreLogFn()(kLogLevel, 0x8, 0, "%s(%d): System hooks are stopped.", QELClnPeer_Info<>::ClassName(),
                       int(OwnId()));
        return QEL_OK;
    case QEL_SYS_EVENT_MOUSE:
    case QEL_SYS_EVENT_KEY:
    case QEL_SYS_EVENT_CLIPBOARD:
        SendModuleEvent(sender, QEL_MODULE_SYS, code, args);
        return QEL_OK;
    case QEL_SYS_EVENT_NEW_APP:
    case QEL_SYS_EVENT_NEW_MENU:
    case QEL_SYS_EVENT_NEW_PRINT:
    case QEL_SYS_EVENT_NEW_SOUND:
    case QEL_APP_EVENT_NEW_WINDOW:
        return SubscribeAnnounced(sender, code, args);
    case QEL_APP_EVENT_CLOSED:
    case QEL_WND_EVENT_CLOSED:
    case QEL_MENU_EVENT_CLOSED:
        // A closed bundle needs no more than this: the hook goes, and no message is sent to the
        // server from here.
        if (sender) sender->RemoveEvent(&m_hook);
        return QEL_OK;
    case QEL_MENU_EVENT_ITEMS:
        SendModuleEvent(sender, QEL_MODULE_MENU, code, args);
        return QEL_OK;
    case QEL_PRINT_EVENT_PRINT:
    case QEL_PRINT_EVENT_DEVICES:
        SendModuleEvent(sender, QEL_MODULE_PRINT, code, args);
        return QEL_OK;
    case QEL_SOUND_EVENT_PLAYED:
        SendModuleEvent(sender, QEL_MODULE_SOUND, code, args);
        return QEL_OK;
    case QEL_BUNDLE_EVENT_DOOPER:
        return sender ? RequestOperation(sender, args) : QEL_E_BUNDLE;
    default:
        return QEL_OK;
    }
}

// Used for the log texts; it stays 0 when GetId writes nothing.
uint32_t QELClnPeer::OwnId() {
    uint32_t id = 0;
    GetId(&id);
    return id;
}
