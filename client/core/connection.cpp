/*
 * Runs one client session: it creates the sys, socket, channel and peer components, subscribes to
 * their events and turns these into delegate calls. Connect starts the channel, the started event
 * starts the peer, and later events fill in options, answer server requests and report messages.
 * Teardown undoes this, and Shutdown also waits for running handlers. Handlers reach the delegate
 * through OnMain, which waits for the main thread until the task is done or CancelGate lets it go.
 * m_lock guards the component pointers, names and gate; it must not be held across OnMain, because
 * the main thread takes it too.
 */
#include "client/core/connection.h"

#include "client/core/session_records.h"
#include "client/core/utilities.h"

#include <chrono>
#include <new>
#include <optional>
#include <vector>
#include <thread>

#include "framework/iqel_socket.h"
#include "framework/iqel_sys.h"
#include "framework/qel_bundle_codes.h"
#include "framework/qel_classes.h"
#include "framework/qel_core.h"
#include "framework/qel_list.h"
#include "framework/qel_list_impl.h"
#include "framework/qel_session_msgs.h"
#include "framework/qel_var.h"
#include "framework/qel_var_impl.h"
#include "framework/xtl_mutex.h"
#include "platform/base/dispatch.h"

namespace qelc {

namespace {

// The low 16 bits of a request's first word are compared with these; the high 16 bits, shifted
// down, hold kRequestFlagWanted and the kMessage flags. The word 0x01000003 is thus request 3 with
// flags 0x100.
constexpr uint32_t kRequestCredentials = 1;
constexpr uint32_t kRequestEncryption = 3;
constexpr uint32_t kRequestMessage = 2;
// Kind and size are both 72 but are checked separately, one against the value's kind and the other
// against its length.
constexpr uint32_t kMonitorKind = 72;
constexpr uint32_t kMonitorRecordSize = 72;
constexpr uint32_t kMessageNoWait = 0x0002;
constexpr uint32_t kMessageDetails = 0x1000;
constexpr uint32_t kRequestFlagWanted = 0x100;
// Written into a request's third value, which gets 0 for a request that OnRequest does not know.
constexpr uint32_t kAnswerAccepted = 1;
constexpr uint32_t kAnswerRefused = 11;
constexpr uint32_t kVarKindU32 = 3;
constexpr uint32_t kVarKindWord = 6;
// After this long a shutdown that still waits for a handler says so in the log (once).
constexpr auto kHandlersWait = std::chrono::seconds(10);

template <typename... Args> void logError(const char* format, Args... args) {
    QELCoreLogFn()(QEL_LOG_LEVEL_DEFAULT, QEL_LOG_ERROR, -1, format, args...);
}

template <typename... Args> void logInfo(const char* format, Args... args) {
    QELCoreLogFn()(QEL_LOG_LEVEL_DEFAULT, QEL_LOG_INFO, 0, format, args...);
}

// Nothing checks that classId names a T, so the two have to match at the call. The caller owns the
// reference that comes back and has to release it.
template <typename T> T* create(const char* classId) {
    void* out = nullptr;
    if (QELCoreCreateBundle(classId, nullptr, &out) != 0) return nullptr;
    return static_cast<T*>(out);
}

uint32_t varSize(iQELVar* var) {
    uint32_t size = 0;
    if (!var || var->GetSize(&size) != 0) return 0;
    return size;
}

// A missing value, or one under four bytes, reads as 0. The error event depends on this: it acts
// only on negative codes, so a malformed one is ignored.
int32_t varI32(iQELVars* args, uint32_t index) {
    iQELVar* var = QELGetListVar(args, index);
    if (!var || varSize(var) < 4) return 0;
    return static_cast<int32_t>(QELGetVarU32(var));
}

// An 8-byte value holding "abc", a NUL and four more bytes gives "abc"; 8 bytes without a NUL give
// all 8.
std::string varText(iQELVars* args, uint32_t index) {
    iQELVar* var = QELGetListVar(args, index);
    if (!var) return {};
    const auto* data = static_cast<const char*>(QELGetVarData(var));
    const uint32_t size = varSize(var);
    if (!data || size == 0) return {};
    // Only up to the first NUL, and never past the var's own size.
    uint32_t length = 0;
    while (length < size && data[length] != '\0')
        ++length;
    return std::string(data, length);
}

std::string senderName(iQELBundle* sender) {
    const char* name = nullptr;
    uint32_t id = 0;
    if (sender) {
        sender->GetClassName(&name);
        sender->GetId(&id);
    }
    return std::string(name ? name : "?") + "(" + std::to_string(id) + ")";
}

} // namespace

// m_life is a shared box with a plain pointer to this object. Queued tasks hold the box, not the
// object, so they do not prolong its life.
QELCCon::QELCCon(QELCConDelegate* delegate)
    : m_delegate(delegate), m_life(std::make_shared<QELCCon*>(this)) {}

QELCCon::~QELCCon() {
    Shutdown();
    // A teardown posted by a close event finds the object gone.
    *m_life = nullptr;
}

void QELCCon::Shutdown() {
    Teardown(true);
    // Teardown returns early when there is no peer, so the gate is cancelled here as well. A
    // handler left waiting in OnMain would keep m_running above zero and the loop below would not
    // end.
    CancelGate();
    // Unsubscribing has waited out the calls of other threads; a handler that still runs is one
    // that was called before and is leaving. The wait runs the main queue, so that a handler
    // waiting for the main thread (a window being destroyed) finishes too; it does not give up,
    // since freeing the object under a running handler is never safe.
    const auto start = std::chrono::steady_clock::now();
    bool logged = false;
    while (m_running.load() > 0) {
        if (!logged && std::chrono::steady_clock::now() - start > kHandlersWait) {
            logError("Connection: an event handler is still running at shutdown; waiting for it.");
            logged = true;
        }
        xtl::wait_step(2);
    }
}

void QELCCon::TeardownAfterDispatch() {
    // Teardown unsubscribes from the channel and releases the peer that holds it: from inside
    // the channel's own event that would tear down what is dispatching. It runs on the main
    // thread once this event has returned; a connection object freed meanwhile (on the main
    // thread too) has torn the session down itself.
    std::shared_ptr<QELCCon*> life = m_life;
    qelp::mainQueue().async([life] {
        if (QELCCon* self = *life) self->Teardown(false);
    });
}

bool QELCCon::Connect(const std::string& name, const std::string& host, uint32_t port) {
    // An earlier session is taken down first, while its gate and component pointers are still the
    // ones in the members.
    Teardown(true);
    {
        std::lock_guard lock(m_lock);
        // The gate has to exist before the first event: off the main thread OnMain drops its task
        // when there is none.
        m_gate = std::make_shared<Gate>();
        m_firstAttempt = true;
    }
    m_reported = false;
    m_delegate->connectionWillConnect(this);

    auto* sys = create<iQELSys>(QELClnSys_Info<>::ClassId());
    iQELSocket* socket = nullptr;
    iQELChannel* channel = nullptr;
    bool started = false;
    // In the chain below, the comma operator subscribes to sys first and then tests only the
    // socket. Each later branch is reached only when the components before it exist.
    if (!sys) {
        logError("Could not create system hooks.");
    } else if (sys->AddEvent(this, nullptr, 1), !(socket = create<iQELSocket>(QELSocket_Info<>::ClassId()))) {
        logError("Could not create socket.");
    } else if (!(channel = create<iQELChannel>(QELChannel_Info<>::ClassId())) ||
               channel->SetSocket(socket) != QEL_OK) {
        logError("Could not create channel.");
    } else {
        channel->SetFlags(1);
        channel->AddEvent(this, nullptr, 0);
        auto* peer = create<iQELPeer>(QELClnPeer_Info<>::ClassId());
        if (!peer) {
            logError("Could not create peer.");
        } else {
            peer->AddEvent(this, nullptr, 0);
            peer->SetSys(sys);
            peer->SetChannel(channel);
            _HQEL_WORLD world{};
            m_delegate->loadWorld(&world);
            // Added after loadWorld, so these flags are set whatever the delegate filled in.
            world.flags |= kWorldFlagsOnConnect;
            sys->SetWorld(&world);
            {
                // Stored before the channel connects, because the started event takes the peer
                // from m_peer and does nothing when it is null. The peer's creation reference
                // passes to m_peer; m_sys and m_channel are bare pointers without a reference of
                // their own.
                std::lock_guard lock(m_lock);
                m_peer = peer;
                m_sys = sys;
                m_channel = channel;
            }
            if (channel->Connect(host.c_str(), port, 1) != QEL_OK) {
                logError("Could not connect to server.");
            } else {
                std::lock_guard lock(m_lock);
                m_name = name;
                started = true;
            }
        }
    }
    // An accepted Connect call is not enough; the channel must also report itself active. If the
    // peer was stored, Teardown does the unsubscribing, otherwise the block below does.
    if (!started || !IsChannelActive()) {
        if (!m_peer) {
            // Nothing holds the components yet but this function: unsubscribe before releasing.
            if (channel) channel->RemoveEvent(this);
            if (sys) sys->RemoveEvent(this);
        }
        Teardown(true);
    }
    // Drops the creation references of this function. From here on m_sys and m_channel rely on the
    // peer to keep their objects alive, which is why Teardown uses them before it releases the
    // peer.
    if (channel) channel->Release();
    if (socket) socket->Release();
    if (sys) sys->Release();
    const bool active = IsChannelActive();
    if (!active) m_delegate->connectionFailedToConnect(this);
    return active;
}

// Either way the caller gets a reference to release: with clear it is the member's own, handed
// over, and without it a new one. Adding it under the lock keeps another thread from releasing the
// peer in between.
iQELPeer* QELCCon::TakePeer(bool clear) {
    std::lock_guard lock(m_lock);
    iQELPeer* peer = m_peer;
    if (clear) {
        m_peer = nullptr;
    } else if (peer) {
        peer->AddRef();
    }
    return peer;
}

void QELCCon::CancelGate() {
    std::shared_ptr<Gate> gate;
    {
        // Moving the gate out makes a second call find nothing, and m_lock is free again before
        // the gate's own mutex is taken.
        std::lock_guard lock(m_lock);
        gate = std::move(m_gate);
    }
    if (!gate) return;
    {
        std::lock_guard lock(gate->mutex);
        gate->cancelled = true;
    }
    gate->changed.notify_all();
}

// Ends the session once; a call that finds no peer changes nothing. local tells a teardown from
// this side from one that follows the channel's close, and selects the code given to Disconnect.
bool QELCCon::Teardown(bool local) {
    iQELSys* sys = nullptr;
    iQELChannel* channel = nullptr;
    iQELPeer* peer = nullptr;
    {
        std::lock_guard lock(m_lock);
        // TakePeer locks m_lock again while it is held here, so this lock has to be recursive.
        // Taking all three pointers in one locked step lets only one of two concurrent calls do
        // the work below.
        peer = TakePeer(true);
        sys = m_sys;
        channel = m_channel;
        m_sys = nullptr;
        m_channel = nullptr;
    }
    if (!peer) return true;
    // A handler that waits for the main thread (the credentials sheet, a message box) is let go
    // first; on the main thread the tasks below run in place all the same.
    if (local || qelp::isMainThread()) {
        CancelGate();
        if (qelp::isMainThread()) m_delegate->cancelCredentials();
    }
    // The world is read through the peer's sys, so this has to come before Disconnect and Release.
    SaveSessionWorld(peer, !IsConnected());
    if (sys) sys->RemoveEvent(this);
    if (channel) channel->RemoveEvent(this);
    peer->RemoveEvent(this);
    peer->Disconnect(local ? 0x23 : 0x22, 0, nullptr);
    peer->Release();
    OnMain([this] { m_delegate->connectionDidDisconnect(this); });
    // Off the main thread a remote teardown still needed the gate for the OnMain calls above, so
    // it is cancelled only now.
    if (!local) CancelGate();
    {
        std::lock_guard lock(m_lock);
        m_userName.clear();
        m_name.clear();
        m_firstAttempt = true;
    }
    m_connected = false;
    return true;
}

// Runs the task on the main thread and returns true only if it has finished. On the main thread it
// runs in place and needs no gate. Elsewhere it is queued and waited for; without a gate, or once
// the gate is cancelled, the result may be false and callers fall back to their preset answers.
// Data that a task may touch after a cancel has to be captured by value or held by a shared
// pointer.
bool QELCCon::OnMain(const std::function<void()>& task) {
    if (qelp::isMainThread()) {
        task();
        return true;
    }
    std::shared_ptr<Gate> gate;
    {
        std::lock_guard lock(m_lock);
        gate = m_gate;
    }
    if (!gate) return false;
    struct Run {
        bool started = false;
        bool done = false;
    };
    auto run = std::make_shared<Run>();
    qelp::mainQueue().async([gate, run, task] {
        {
            // The check and CancelGate use the same mutex, so a task still queued when the gate is
            // cancelled does not start. The mutex is let go before task runs, or CancelGate would
            // block behind an open sheet.
            std::lock_guard lock(gate->mutex);
            if (gate->cancelled) return;
            run->started = true;
        }
        task();
        {
            std::lock_guard lock(gate->mutex);
            run->done = true;
        }
        gate->changed.notify_all();
    });
    // Cancelled, the caller goes on at once: a task that may still be running (a sheet that the
    // teardown is closing) only writes to state that it shares by reference count.
    std::unique_lock lock(gate->mutex);
    // The test under the mutex also covers a task that finished before the wait began. If the task
    // is done and the gate is cancelled as well, the answer is still true.
    gate->changed.wait(lock, [&] { return run->done || gate->cancelled; });
    return run->done;
}

// Works on a reference of its own, so the peer cannot go away during the call even if another
// thread tears down. The caller releases the sys it gets; null means there is no session.
iQELSys* QELCCon::GetSys() {
    iQELPeer* peer = TakePeer(false);
    if (!peer) return nullptr;
    iQELSys* sys = nullptr;
    if (peer->GetSys(&sys, 1) != QEL_OK) sys = nullptr;
    peer->Release();
    return sys;
}

iQELChannel* QELCCon::GetChannel() {
    iQELPeer* peer = TakePeer(false);
    if (!peer) return nullptr;
    iQELChannel* channel = nullptr;
    if (peer->GetChannel(&channel, 1) != QEL_OK) channel = nullptr;
    peer->Release();
    return channel;
}

// Either of the two lowest status bits counts as active, so a status of 1, 2 or 3 gives true and 4
// gives false.
bool QELCCon::IsChannelActive() {
    iQELChannel* channel = GetChannel();
    if (!channel) return false;
    uint32_t status = 0;
    channel->GetStatus(&status);
    channel->Release();
    return (status & 0x3) != 0;
}

// For the name "Office" and the user "guest", a dashSide of -1 gives " - Office (guest)", 0 gives
// "Office (guest)" and 1 gives "Office (guest) - ". Without a name the title is empty, dash
// included.
std::string QELCCon::GetTitle(int dashSide) const {
    std::lock_guard lock(m_lock);
    if (m_name.empty()) return {};
    std::string title = dashSide < 0 ? " - " : "";
    title += m_name;
    if (!m_userName.empty()) title += " (" + m_userName + ")";
    if (dashSide > 0) title += " - ";
    return title;
}

QELResult QELCCon::OnEvent(iQELBundle* sender, uint32_t code, iQELVars* args) {
    // Counts this call for Shutdown, which waits for zero. As the first local it is destroyed
    // last, on every return path, after the other locals of the handler are gone.
    struct Running {
        std::atomic<int>& count;
        explicit Running(std::atomic<int>& c) : count(c) { ++count; }
        ~Running() { --count; }
    } running(m_running);
    const std::string who = senderName(sender);
    switch (code) {
    case QEL_SOCKET_EVENT_CONNECTED:
        logInfo("%s: Connected.", who.c_str());
        OnMain([this] { m_delegate->setConnectionState(2); });
        return QEL_OK;
    case QEL_SOCKET_EVENT_STARTED: {
        // The peer is taken with a reference and the lock let go before the main thread is
        // waited for: the main thread takes the same lock.
        iQELPeer* peer = TakePeer(false);
        if (!peer) return QEL_OK;
        logInfo("%s: Started.", who.c_str());
        OnMain([this] { m_delegate->setConnectionState(5); });
        peer->Connect();
        peer->Release();
        return QEL_OK;
    }
    case QEL_SOCKET_EVENT_CLOSED: {
        logInfo("%s: Closed.", who.c_str());
        // A session that ends without any message so far says so: the user would otherwise see
        // only the state fall back.
        if (!m_reported.exchange(true)) {
            // The exchange tests and sets the mark in one step, so two close events cannot both
            // show the notice. The title is built now because the teardown queued below clears the
            // names it is made from.
            const std::string title = GetTitle(-1);
            QELCConDelegate* delegate = m_delegate;
            OnMain([delegate, title] {
                if (delegate->connectionState() != 0) delegate->showConnectionClosed(title);
            });
        }
        TeardownAfterDispatch();
        return QEL_OK;
    }
    case QEL_SOCKET_EVENT_ERROR: {
        // Needs a negative code and a text; a code of 0 or above is ignored.
        if (QELGetListCount(args) < 2 || varI32(args, 0) >= 0) return QEL_OK;
        const std::string text = varText(args, 1);
        if (text.empty()) return QEL_OK;
        const std::string title = GetTitle(-1);
        QELCConDelegate* delegate = m_delegate;
        OnMain([this, delegate, text, title] {
            if (delegate->connectionState() != 0) {
                // Marked only when the error is really shown, so a close event that follows stays
                // silent about the same failure.
                m_reported = true;
                delegate->showConnectionError(text, title);
            }
        });
        return QEL_OK;
    }
    case QEL_SOCKET_EVENT_REQUEST:
        return OnRequest(sender, args);
    case QEL_PEER_EVENT_READY:
        OnServerReady();
        return QEL_OK;
    case QEL_PEER_EVENT_OPTIONS:
        OnSessionOptions(args);
        return QEL_OK;
    case QEL_PEER_EVENT_STARTED:
        OnSessionStarted(who);
        return QEL_OK;
    case QEL_SYS_EVENT_MONITOR_MODE:
        OnMonitorMode(who, args);
        return QEL_OK;
    case QEL_SYS_EVENT_NEW_DESK:
        // Only the first desktop starts the remote applications and completes the connection.
        OnMain([this] {
            if (m_delegate->connectionState() == 6) return;
            LaunchRemoteApps();
            m_delegate->connectionDidConnect(this);
        });
        return QEL_OK;
    case QEL_BUNDLE_EVENT_DESTROY: {
        // The peer is already being destroyed, so the pointer is dropped without a Release; a
        // later Teardown then finds no peer.
        std::lock_guard lock(m_lock);
        if (sender && sender == static_cast<iQELBundle*>(m_peer)) m_peer = nullptr;
        return QEL_OK;
    }
    default:
        return QEL_OK;
    }
}

// Takes the user name and session flags from sys and refreshes the title. The name is copied
// before sys is released, and the lock ends with the block, ahead of GetTitle and OnMain.
void QELCCon::OnServerReady() {
    if (iQELSys* sys = GetSys()) {
        std::string user;
        if (iQELVar* var = QELGetBundleParam(sys, QEL_SYS_PARAM_USER_NAME)) {
            const auto* data = static_cast<const char*>(QELGetVarData(var));
            const uint32_t size = varSize(var);
            uint32_t length = 0;
            while (data && length < size && data[length] != '\0')
                ++length;
            if (data) user.assign(data, length);
        }
        iQELVar* flags = QELGetBundleParam(sys, QEL_SYS_PARAM_FLAGS);
        // A flags value that is missing or too short counts as no full session. While m_connected
        // is false, LaunchRemoteApps and OnMonitorMode do nothing.
        m_connected = flags && varSize(flags) >= 4 && (QELGetVarU32(flags) & QEL_SYS_FLAG_FULL_SESSION) != 0;
        sys->Release();
        std::lock_guard lock(m_lock);
        m_userName = user;
    }
    const std::string title = GetTitle(0);
    QELCConDelegate* delegate = m_delegate;
    OnMain([delegate, title] {
        delegate->setConnectionState(5);
        delegate->updateConnectionTitle(title);
    });
}

bool QELCCon::GetSessionWorld(_HQEL_WORLD* world) {
    iQELSys* sys = GetSys();
    if (!sys) return false;
    const bool known = sys->GetWorld(world) == QEL_OK;
    sys->Release();
    return known;
}

// Applies changed options to a running session and does nothing without one. The world goes first,
// and only if the delegate could build it; worldBuilt then runs in the same main-thread task,
// before SetWorld. An empty monitorModeRequest means that no monitor change is asked for.
void QELCCon::ApplyLiveOptions(bool worldChanged, const std::vector<uint8_t>& monitorModeRequest,
                               const std::function<void()>& worldBuilt) {
    iQELSys* sys = GetSys();
    if (!sys) return;
    _HQEL_WORLD world{};
    if (worldChanged) {
        bool built = false;
        OnMain([&] {
            built = m_delegate->loadWorld(&world);
            if (built && worldBuilt) worldBuilt();
        });
        if (built) sys->SetWorld(&world);
    }
    if (!monitorModeRequest.empty()) {
        QELVarsImpl<iQELVars> input(0);
        if (auto* var = new (std::nothrow) QELVarImpl<iQELVar>(
                kMonitorKind, uint32_t(monitorModeRequest.size()), monitorModeRequest.data())) {
            input.Append(var);
            sys->DoOper(QEL_SYS_OPER_MONITOR_MODE, &input, nullptr);
        }
    }
    sys->Release();
}

// monOnly is passed through to the delegate. The world is captured by value, because after a
// cancel the task may outlast this call.
void QELCCon::SaveSessionWorld(iQELPeer* peer, bool monOnly) {
    iQELSys* sys = nullptr;
    if (peer->GetSys(&sys, 1) != QEL_OK || !sys) return;
    _HQEL_WORLD world{};
    const bool known = sys->GetWorld(&world) == QEL_OK;
    sys->Release();
    QELCConDelegate* delegate = m_delegate;
    if (known) OnMain([delegate, world, monOnly] { delegate->saveWorld(world, monOnly); });
}

// Edits the peer's answer in place: each known record is decoded, filled by the delegate on the
// main thread and encoded back into the same value. If OnMain could not finish, the answer stays
// as the peer made it.
void QELCCon::OnSessionOptions(iQELVars* answer) {
    // The peer's answer holds its presets; the last record of each kind is the one filled.
    iQELVar* records[3] = {};
    constexpr uint32_t kinds[3] = {QEL_KIND_SYSOPTS, QEL_KIND_SNDOPTS, QEL_KIND_PRNOPTS};
    const uint32_t count = QELGetListCount(answer);
    for (uint32_t i = 0; i < count; ++i) {
        iQELVar* var = QELGetListVar(answer, i);
        uint32_t kind = 0;
        if (!var || var->GetKind(&kind) != QEL_OK) continue;
        for (int k = 0; k < 3; ++k)
            if (kind == kinds[k]) records[k] = var;
    }
    _HQEL_SYSOPTS sysOpts;
    _HQEL_SNDOPTS sndOpts;
    _HQEL_PRNOPTS prnOpts;
    // Decode gets the value's real size, and a record that it rejects is treated as absent.
    const bool haveSys = records[0] && sysOpts.Decode(QELGetVarData(records[0]), varSize(records[0]));
    const bool haveSnd = records[1] && sndOpts.Decode(QELGetVarData(records[1]), varSize(records[1]));
    const bool havePrn = records[2] && prnOpts.Decode(QELGetVarData(records[2]), varSize(records[2]));
    if (!haveSys && !haveSnd && !havePrn) return;

    std::optional<_HQEL_WORLD> sessionWorld;
    // The delegate gets null instead of a world when the session cannot supply one.
    if (iQELSys* sys = GetSys()) {
        _HQEL_WORLD world{};
        if (sys->GetWorld(&world) == QEL_OK) sessionWorld = world;
        sys->Release();
    }
    bool sysFilled = false, sndFilled = false;
    if (!OnMain([&] {
            if (haveSys)
                sysFilled = m_delegate->fillSysOpts(&sysOpts, sessionWorld ? &*sessionWorld : nullptr);
            if (haveSnd) sndFilled = m_delegate->fillSndOpts(&sndOpts);
            if (havePrn) m_delegate->fillPrnOpts(&prnOpts);
        }))
        return;
    if (sysFilled) {
        uint8_t bytes[_HQEL_SYSOPTS::SIZE];
        sysOpts.Encode(bytes);
        records[0]->SetData(QEL_KIND_SYSOPTS, sizeof(bytes), bytes);
    }
    // The format list is added whenever a sound record was decoded, even if the delegate left that
    // record unfilled.
    if (haveSnd) {
        if (sndFilled) {
            uint8_t bytes[_HQEL_SNDOPTS::SIZE];
            sndOpts.Encode(bytes);
            records[1]->SetData(QEL_KIND_SNDOPTS, sizeof(bytes), bytes);
        }
        const std::vector<uint8_t> formats = soundFormatsRecord();
        if (auto* var = new (std::nothrow)
                QELVarImpl<iQELVar>(kSoundFormatsKind, uint32_t(formats.size()), formats.data())) {
            answer->Append(var);
        }
    }
    if (havePrn) {
        uint8_t bytes[_HQEL_PRNOPTS::SIZE];
        prnOpts.Encode(bytes);
        records[2]->SetData(QEL_KIND_PRNOPTS, sizeof(bytes), bytes);
    }
}

// Sends all launches in a single command, and only for a full session. If a buffer cannot be
// allocated the loop stops, but the launches gathered so far still go out.
void QELCCon::LaunchRemoteApps() {
    if (!m_connected) return;
    iQELSys* sys = GetSys();
    if (!sys) return;
    const std::vector<QELLaunchRecord> launches = m_delegate->remoteLaunches();
    QELVarsImpl<iQELVars> input(0);
    for (const QELLaunchRecord& launch : launches) {
        // The buffer goes to the value without a copy; the value frees it.
        auto* buffer = static_cast<uint8_t*>(QELCoreMalloc(launch.Size()));
        if (!buffer) break;
        auto* var = new (std::nothrow) QELVarImpl<iQELVar>();
        // The tests run left to right, so Encode needs a value and AttachData an encoded buffer.
        // On failure the buffer is still owned here and is freed, and only this launch is skipped.
        if (!var || !launch.Encode(buffer) ||
            var->AttachData(QELLaunchRecord::KIND, launch.Size(), buffer) != QEL_OK) {
            QELCoreFree(buffer);
            if (var) var->Release();
            continue;
        }
        input.Append(var);
    }
    if (QELGetListCount(&input) > 0) sys->DoOper(QEL_SYS_OPER_COMMAND, &input, nullptr);
    sys->Release();
}

void QELCCon::OnMonitorMode(const std::string& who, iQELVars* args) {
    if (!m_connected) return;
    // The record comes from the server: only a monitor record of its full size is read.
    iQELVar* var = QELGetListVar(args, 0);
    uint32_t kind = 0;
    if (!var || var->GetKind(&kind) != QEL_OK || kind != kMonitorKind || varSize(var) < kMonitorRecordSize)
        return;
    const auto* data = static_cast<const uint8_t*>(QELGetVarData(var));
    if (!data) return;
    // Copied because the task below may run on after this event, and the server's value, has gone.
    // A longer record is cut to its first 72 bytes.
    const std::vector<uint8_t> record(data, data + kMonitorRecordSize);
    // A clear lowest bit at offset 14 only logs a warning with the two numbers at offsets 8 and
    // 10; the delegate is told in both cases.
    if ((qel_wire::GetU16(record.data() + 14) & 0x1) == 0) {
        QELCoreLogFn()(QEL_LOG_LEVEL_DEFAULT, QEL_LOG_WARNING, 0, "%s: Screen resolution error: %dx%d",
                       who.c_str(), int(qel_wire::GetU16(record.data() + 8)),
                       int(qel_wire::GetU16(record.data() + 10)));
    }
    QELCConDelegate* delegate = m_delegate;
    OnMain([delegate, record] { delegate->handleMonMode(record.data(), record.size()); });
}

void QELCCon::OnSessionStarted(const std::string& who) {
    logInfo("%s: Session started.", who.c_str());
    iQELSys* sys = GetSys();
    if (!sys) return;
    _HQEL_WORLD world{};
    if (sys->GetWorld(&world) == QEL_OK) {
        // The session's world is saved without these flags, then loadWorld fills the same struct
        // again before it goes back to sys. Saving has to come first, since loading overwrites
        // what the session reported.
        world.flags &= ~uint32_t(kWorldFlagFixed | 0x8000);
        OnMain([&] {
            m_delegate->saveWorld(world, true);
            m_delegate->loadWorld(&world);
        });
        sys->SetWorld(&world);
    }
    sys->Release();
}

// Answers a server request inside its own argument list: value 0 holds the request word, value 2
// receives the answer, and anything from index 3 on belongs to the single request. With fewer than
// three values there is nowhere to answer, so the call fails.
QELResult QELCCon::OnRequest(iQELBundle* sender, iQELVars* args) {
    if (QELGetListCount(args) < 3) return -8;
    const uint32_t word = static_cast<uint32_t>(varI32(args, 0));
    const uint32_t request = word & 0xFFFF;
    const uint32_t flags = word >> 16;
    uint32_t answer = 0;

    if (request == kRequestEncryption) {
        // The reply replaces the request word: 0x01000003 comes back unchanged when the setting is
        // above 0 and as 3 otherwise. If the task cannot run, wanted keeps its preset 1.
        int wanted = 1;
        OnMain([&] { wanted = m_delegate->encryptionSetting(1); });
        answer = kAnswerAccepted;
        const uint32_t reply =
            request | (((flags & kRequestFlagWanted) && wanted > 0) ? kRequestFlagWanted << 16 : 0);
        QELGetListVar(args, 0)->SetData(kVarKindWord, sizeof(reply), &reply);
    } else if (request == kRequestCredentials) {
        bool firstAttempt = true;
        std::string host;
        {
            // Copied in one locked step, as a teardown on another thread may clear both while the
            // user is being asked.
            std::lock_guard lock(m_lock);
            firstAttempt = m_firstAttempt;
            host = m_name;
        }
        const std::string title = GetTitle(-1);
        int wanted = 1;
        int required = 0;
        OnMain([&] {
            wanted = m_delegate->encryptionSetting(1);
            required = m_delegate->encryptionSetting(0);
        });
        iQELVar* status = QELGetBundleParam(sender, QEL_CHANNEL_PARAM_STATUS);
        const bool encrypted = status && varSize(status) >= 4 && (QELGetVarU32(status) & QEL_SOCKET_TLS) != 0;
        // A login is sent over a plain link only with the user's consent, whatever the setting.
        if (firstAttempt && !encrypted) {
            // Starts as false, so a cancelled question counts as a refusal. The flag is shared
            // because the question may still be open when OnMain returns.
            auto agreed = std::make_shared<bool>(false);
            QELCConDelegate* delegate = m_delegate;
            const bool mustEncrypt = wanted > 0 && required > 0;
            if (!OnMain([delegate, agreed, mustEncrypt, title] {
                    *agreed = delegate->confirmPlainLogin(mustEncrypt, title);
                }) ||
                !*agreed)
                answer = kAnswerRefused;
        }
        if (answer != kAnswerRefused && (flags & kRequestFlagWanted)) {
            // Old values after the third are removed, so that the name and password land at
            // indexes 3 and 4: five values shrink to three and grow to five again.
            const uint32_t count = QELGetListCount(args);
            if (count > 3) args->DeleteRange(3, count - 3);
            // Refusal is the preset; only a login that was really given changes it, so a cancelled
            // sheet or a teardown also answers 11.
            answer = kAnswerRefused;
            // Shared with the sheet's task, which may write to it after a cancel. The password is
            // wiped when the last holder lets go.
            struct Login {
                bool given = false;
                std::string name, password;
                ~Login() { wipeSecret(&password); }
            };
            auto login = std::make_shared<Login>();
            QELCConDelegate* delegate = m_delegate;
            const bool ran = OnMain([delegate, login, host, firstAttempt] {
                delegate->setConnectionState(3);
                login->given = delegate->askCredentials(host, firstAttempt, &login->name, &login->password);
            });
            if (ran && login->given) {
                args->Append(new QELVarImpl<iQELVar>(login->name.c_str()));
                args->Append(new QELVarImpl<iQELVar>(login->password.c_str()));
                answer = kAnswerAccepted;
                // A later request in this session counts as a retry: it skips the plain-link
                // question, and the delegate is told that it is not the first attempt. Connect and
                // Teardown set the mark again.
                std::lock_guard lock(m_lock);
                m_firstAttempt = false;
            }
            if (ran) OnMain([this] { m_delegate->setConnectionState(4); });
        }
    } else if (request == kRequestMessage && QELGetListCount(args) > 3) {
        answer = static_cast<uint32_t>(OnSessionMessage(flags, args));
    }
    QELGetListVar(args, 2)->SetData(kVarKindU32, sizeof(answer), &answer);
    return QEL_OK;
}

// Shows a server message and returns the user's answer for value 2. Needs more than three values,
// which OnRequest has checked; an empty text shows nothing and returns 0.
int32_t QELCCon::OnSessionMessage(uint32_t flags, iQELVars* args) {
    std::string text = QELCoreHintToStr(static_cast<unsigned>(varI32(args, 3)), "");
    if ((flags & kMessageDetails) && !text.empty()) {
        const std::string details = varText(args, 4);
        if (!details.empty()) text += "\n\nDetails: " + details;
    }
    const uint32_t count = QELGetListCount(args);
    // Done only after the text and details have been read, because they are among the values
    // removed here.
    args->DeleteRange(3, count - 3);
    if (text.empty()) return 0;
    // The first matching flag decides the icon. Flags 0x2400 give icon 0x10, buttons 4 and the
    // preset result 6, so the delegate receives 0x14.
    uint32_t icon = 0x40;
    if (flags & 0x0400)
        icon = 0x10;
    else if (flags & 0x0100)
        icon = 0x30;
    else if (flags & 0x0800)
        icon = 0x20;
    uint32_t buttons = 0;
    int32_t result = 1;
    if (flags & 0x2000) {
        buttons = 4;
        result = 6;
    } else if (flags & 0x4000) {
        buttons = 1;
    }
    const bool wait = (flags & kMessageNoWait) == 0;
    const std::string title = GetTitle(-1);
    m_reported = true;
    // Holds the preset result, 6 for the 0x2000 buttons and 1 otherwise, which is what goes back
    // if the message could not be shown. It is shared because the box may outlast this call after
    // a cancel.
    auto shown = std::make_shared<int32_t>(result);
    QELCConDelegate* delegate = m_delegate;
    OnMain([delegate, shown, text, title, icon, buttons, wait] {
        *shown = delegate->showSessionMessage(text, title, icon | buttons, wait, *shown);
    });
    return *shown;
}

} // namespace qelc
