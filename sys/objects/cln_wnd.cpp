/*
 * Mirrors one remote window on the client. Most local calls, such as Close or SetBounds, only
 * raise an operation event; the window's state changes when the server's events arrive through
 * OnEvent. Pictures are asked for one request at a time: events, countdowns and time-outs set a
 * request mode, RequestImage sends the request, and OnImageReply queues the received records and
 * makes room for the next. Each window has three queues of its own, while the request queue and
 * the pacing times are shared by all windows. The local window is attached after construction, so
 * code has to manage without one.
 */
#include "sys/objects/cln_wnd.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "framework/qel_core.h"
#include "platform/base/dispatch.h"
#include "sys/objects/cln_app.h"
#include "sys/objects/cln_sys.h"
#include "sys/objects/sys_codes.h"

namespace {

constexpr uint32_t kKindU32 = 3, kKindByte = 5, kKindI32 = 34, kKindRect = 69, kKindImage = 71,
                   kKindText = 66, kKindHandle = 67;

constexpr uint32_t kParamHandle = QELCC("cwhl"), kParamPace = QELCC("cwpr");

// DoOper turns each of these codes into the method of the same operation, and most of those
// methods raise the code again as an event. kOperInvalidate differs: DoOper invalidates the local
// window, while RequestInvalidate raises the code as an event.
constexpr uint32_t kOperClose = QELCC("wocl"), kOperMinimize = QELCC("womi"), kOperMaximize = QELCC("woma"),
                   kOperRestore = QELCC("wore"), kOperShow = QELCC("wosh"), kOperHide = QELCC("wohi"),
                   kOperEnable = QELCC("woen"), kOperDisable = QELCC("wodi"), kOperActivate = QELCC("woac"),
                   kOperFocus = QELCC("wosf"), kOperSetBounds = QELCC("wosb"), kOperSwitch = QELCC("wosa"),
                   kOperInvalidate = QELCC("woiv");

constexpr uint32_t kEventSwitch = QELCC("weal"), kEventBounds = QELCC("webo"), kEventState = QELCC("west"),
                   kEventUpdate = QELCC("weup");

constexpr int32_t kStatusPartial = 8;

// A non-zero tag of the calling thread. Not the address of a thread_local: a thread-local block of
// this plug-in would outlive its unload in the threads that touched it.
uint64_t ThisThread() {
    return uint64_t(pthread_self());
}

// The cached variable of each parameter, in this order.
constexpr uint32_t kParamCodes[10] = {kWndParamTitle,  QEL_WND_PARAM_FLAGS, kWndParamState, kWndParamBounds,
                                      kWndParamSwitch, kWndParamZoom,       kWndParamLevel, kWndParamOwner,
                                      kParamHandle,    kParamPace};

// The same four bytes read as signed: 0xFFFFFFC0 gives -64. A missing value gives 0.
int32_t I32(iQELVars* list, uint32_t index) {
    return int32_t(qel_values::U32(list, index));
}

// Leaves the output untouched on failure. Callers here start from a zeroed rectangle, so a missing
// or short value reads as all zeros.
bool ReadRect(iQELVars* list, uint32_t index, _QEL_RECT* out) {
    const uint8_t* data = nullptr;
    uint32_t size = 0;
    if (!qel_values::Bytes(list, index, &data, &size) || size < sizeof(_QEL_RECT)) return false;
    memcpy(out, data, sizeof(*out));
    return true;
}

iQELVar* NewVar(uint32_t kind, const void* data, uint32_t size) {
    return new QELVarImpl<iQELVar>(kind, size, data);
}

// The variable holds the list's address, not its contents: the list must live for as long as the
// variable is read.
iQELVar* ListVar(iQELVars* list) {
    return NewVar(uint32_t(QELAddressKind::Vars), &list, sizeof(list));
}

} // namespace

iQELWnd* QELSysHost::CreateWindowObject(QELClnApp* app, const QELWindowInit& init) {
    return new QELClnWnd(app, init);
}

namespace {

// The steady clock does not jump when the system time is set, so pauses and time-outs keep their
// length.
double MonotonicMs() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::atomic<QELWindowClock> g_clock{&MonotonicMs};
std::atomic<double> g_nextRequestTime{0}; // 0: no quiet time
std::atomic<double> g_lastRequestTime{0};

double Now() {
    return g_clock.load()();
}

// Window levels of the platform's scale: the dock's, the pop-up menus' and the screen saver's.
constexpr int32_t kDockLevel = 20, kPopUpMenuLevel = 101, kScreenSaverLevel = 1000;
// ScheduleRefresh turns milliseconds into ticks with this number, so Tick has to be called at this
// interval for its delays to hold.
constexpr int32_t kTickMs = 40;

} // namespace

// Null brings the monotonic clock back. The shared times are cleared because times taken from one
// clock mean nothing on another.
void QELSetWindowClock(QELWindowClock clock) {
    g_clock = clock ? clock : &MonotonicMs;
    g_nextRequestTime = 0;
    g_lastRequestTime = 0;
}

qelp::SerialQueue& QELImageRequestQueue() {
    // Ended at exit: callers only wait on it (sync), so its thread is idle by then, and no thread
    // of the library is left running while the process ends.
    static qelp::SerialQueue queue("qelclient.QELClnWnd.imreq");
    return queue;
}

QELClnWnd::QELClnWnd(QELClnApp* app, const QELWindowInit& init)
    : QELClnWnd(app, init, [](const char* label) -> std::unique_ptr<qelp::Queue> {
          return std::make_unique<qelp::SerialQueue>(label);
      }) {}

QELClnWnd::QELClnWnd(QELClnApp* app, const QELWindowInit& init, const QueueMaker& makeQueue)
    : m_app(app ? app->WeakSelf() : QELWeakLink<QELClnApp>()), m_flags(init.flags), m_state(init.state),
      m_zoom(init.zoom), m_level(init.level), m_switch(init.on), m_title(init.title ? init.title : ""),
      m_bounds(init.bounds), m_offDrawQueue(makeQueue("qelclient.QELClnWnd.off-draw")),
      m_invalidateQueue(makeQueue("qelclient.QELClnWnd.invalidate")),
      m_updateQueue(makeQueue("qelclient.QELClnWnd.update")) {
    SetId(init.id);
    QELForceNextMouseRecord();
    // GetBounds and UncoveredStrips read the target frame, so it starts as the server's bounds.
    m_targetFrame = {init.bounds.left, init.bounds.top, init.bounds.right, init.bounds.bottom};
}

QELClnWnd::~QELClnWnd() {
    // The local window goes first, on the main thread: its procedure no longer finds this object
    // once its user data is cleared there.
    if (auto local = Local()) local->Destroy();
    // Every block queued for the window runs before its fields go: the queues' destructors run
    // what was submitted and join. Blocks queue further work only on later queues of this order.
    m_updateQueue.reset();
    m_invalidateQueue.reset();
    m_offDrawQueue.reset();
}

// An empty block run with sync returns once the blocks queued before it have run. The queue that
// the caller runs on is left out, since waiting for itself would never end.
void QELClnWnd::DrainQueues() {
    for (auto* queue : {m_offDrawQueue.get(), m_invalidateQueue.get(), m_updateQueue.get()})
        if (!queue->isCurrent()) queue->sync([] {});
}

// m_lock is not recursive and Local() takes it, so the calls that use the new window come after
// its release.
void QELClnWnd::AttachLocal(std::shared_ptr<QELWndLocal> local) {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_local = std::move(local);
    }
    ApplyBounds(3);
    SyncVisibility();
}

// The copy keeps the local window alive while the caller uses it, even if another thread replaces
// m_local. Null until AttachLocal is called.
std::shared_ptr<QELWndLocal> QELClnWnd::Local() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_local;
}

QELResult QELClnWnd::GetFlags(uint32_t* out) {
    if (!out) return QEL_E_ARG;
    *out = m_flags;
    return QEL_OK;
}
QELResult QELClnWnd::GetState(uint32_t* out) {
    if (!out) return QEL_E_ARG;
    *out = m_state;
    return QEL_OK;
}
QELResult QELClnWnd::GetZoom(int32_t* out) {
    if (!out) return QEL_E_ARG;
    *out = m_zoom;
    return QEL_OK;
}
QELResult QELClnWnd::GetLevel(int32_t* out) {
    if (!out) return QEL_E_ARG;
    *out = m_level;
    return QEL_OK;
}
QELResult QELClnWnd::GetSwitch(uint8_t* out) {
    if (!out) return QEL_E_ARG;
    *out = m_switch;
    return QEL_OK;
}

QELResult QELClnWnd::GetOwner(iQELWnd** out, bool) {
    if (!out) return QEL_E_ARG;
    *out = nullptr;
    return 5; // no window has an owner
}

// Gives the target frame, which can differ from the server's rectangle in m_bounds.
QELResult QELClnWnd::GetBounds(_QEL_RECT* out) {
    if (!out) return QEL_E_ARG;
    std::lock_guard<std::mutex> guard(m_lock);
    *out = {int16_t(m_targetFrame.left), int16_t(m_targetFrame.top), int16_t(m_targetFrame.right),
            int16_t(m_targetFrame.bottom)};
    return QEL_OK;
}

QELHeld<QELClnApp> QELClnWnd::App() const {
    return m_app.Lock();
}

// Empty once the application is gone: the window holds only a weak link to it, so callers have to
// test the result.
QELHeld<QELClnSys> QELClnWnd::Sys() const {
    const QELHeld<QELClnApp> app = m_app.Lock();
    return app ? app->GetSys() : QELHeld<QELClnSys>();
}

// Needs state bit 0x1 without bit 0x4, a zoom above -64 and a world without flag 0x1. State 0x1
// with zoom -63 is visible; zoom -64 or state 0x5 is not. Without a system the world counts as
// shown.
bool QELClnWnd::ShouldBeVisible() const {
    const uint32_t state = m_state;
    _HQEL_WORLD world{};
    const QELHeld<QELClnSys> sys = Sys();
    const bool worldHidden = sys && sys->GetWorld(&world) == QEL_OK && (world.flags & 0x1);
    return !worldHidden && (state & 0x1) && !(state & 0x4) && m_zoom > -64;
}

// The place of a code in kParamCodes is also the place of its variable in m_params, so the two
// must keep the same order. The caller gets a pointer to the window's own variable, without an
// added reference.
QELResult QELClnWnd::GetParam(iQELVar** out, uint32_t code) {
    const uint32_t* it = std::find(std::begin(kParamCodes), std::end(kParamCodes), code);
    if (it == std::end(kParamCodes)) return Base::GetParam(out, code);
    if (!out) return QEL_E_ARG;
    std::lock_guard<std::mutex> guard(m_lock);
    // Callers on several threads read the value after the lock is gone: it is written only when
    // what it holds has changed, so the reads of a value that stays the same never race.
    struct Refresh {
        QELVarImpl<iQELVar>& var;
        void SetData(uint32_t kind, uint32_t size, const void* data) {
            uint32_t oldKind = 0, oldSize = 0;
            void* old = nullptr;
            if (var.GetKind(&oldKind) == QEL_OK && var.GetSize(&oldSize) == QEL_OK &&
                var.GetData(&old) == QEL_OK && oldKind == kind && oldSize == size &&
                (size == 0 || (old && std::memcmp(old, data, size) == 0)))
                return;
            var.SetData(kind, size, data);
        }
    } v{m_params[it - std::begin(kParamCodes)]};
    switch (code) {
    case kWndParamTitle:
        v.SetData(kKindText, uint32_t(m_title.size() + 1), m_title.c_str());
        break;
    case QEL_WND_PARAM_FLAGS:
        v.SetData(kKindU32, 4, &m_flags);
        break;
    case kWndParamState: {
        const uint32_t state = m_state;
        v.SetData(kKindU32, 4, &state);
        break;
    }
    case kWndParamBounds: {
        const _QEL_RECT r{int16_t(m_targetFrame.left), int16_t(m_targetFrame.top),
                          int16_t(m_targetFrame.right), int16_t(m_targetFrame.bottom)};
        v.SetData(kKindRect, sizeof(r), &r);
        break;
    }
    case kWndParamSwitch: {
        const uint8_t on = m_switch;
        v.SetData(kKindByte, 1, &on);
        break;
    }
    case kWndParamZoom: {
        const int32_t zoom = m_zoom;
        v.SetData(kKindI32, 4, &zoom);
        break;
    }
    case kWndParamLevel: {
        const int32_t level = m_level;
        v.SetData(kKindI32, 4, &level);
        break;
    }
    case kParamHandle: {
        const HWND__* handle = m_hwnd.load();
        v.SetData(kKindHandle, sizeof(handle), &handle);
        break;
    }
    case kParamPace: {
        const int32_t pace = m_pace;
        v.SetData(kKindI32, 4, &pace);
        break;
    }
    // Only the owner's code comes here: no window has an owner, so the value is 0.
    default: {
        const uint32_t none = 0;
        v.SetData(kKindU32, 4, &none);
        break;
    }
    }
    *out = &v.var;
    return QEL_OK;
}

// Takes only the pace and the title. Neither is sent to the server; the title goes on to the local
// window.
QELResult QELClnWnd::SetParam(uint32_t code, iQELVar* value) {
    if (!value) return QEL_E_ARG;
    if (code == kParamPace) {
        int32_t pace = 0;
        uint32_t size = sizeof(pace);
        if (value->CopyData(&size, &pace) != QEL_OK) pace = 0;
        m_pace = pace;
        return QEL_OK;
    }
    if (code != kWndParamTitle) return QEL_E_PARAM;
    void* data = nullptr;
    uint32_t size = 0;
    std::string title;
    // strnlen stops at the first NUL or at the value's end, so text without a NUL is not read past
    // its size. A value without data gives an empty title.
    if (value->GetData(&data) == QEL_OK && data && value->GetSize(&size) == QEL_OK)
        title.assign(static_cast<const char*>(data), strnlen(static_cast<const char*>(data), size));
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_title = title;
    }
    if (auto local = Local()) local->SetTitle(title);
    return QEL_OK;
}

// Builds the list that the event's observers expect: value 0 the code, value 1 the address of the
// argument list, left out when there are no arguments. The argument list takes over the variables
// passed in. QEL_OK means only that the event was raised: m_state, for example, changes later, in
// OnState.
QELResult QELClnWnd::Raise(uint32_t code, std::vector<iQELVar*> arguments) {
    QELVarsImpl<iQELVars> list(0);
    list.Append(new QELVarImpl<iQELVar>(code));
    QELVarsImpl<iQELVars> args(0);
    for (iQELVar* v : arguments)
        args.Append(v);
    if (!arguments.empty()) list.Append(ListVar(&args));
    FireEvent(QEL_BUNDLE_EVENT_DOOPER, &list);
    return QEL_OK;
}

QELResult QELClnWnd::SetBounds(const _QEL_RECT* bounds, uint32_t mask) {
    if (!bounds) return QEL_E_ARG;
    return Raise(kOperSetBounds, {NewVar(kKindRect, bounds, sizeof(*bounds)), NewVar(kKindU32, &mask, 4)});
}
QELResult QELClnWnd::SetSwitch(uint8_t on) {
    return Raise(kOperSwitch, {NewVar(kKindByte, &on, 1)});
}
QELResult QELClnWnd::Close() {
    return Raise(kOperClose);
}
// Windows that keep their frame's state locally (flag 0x20) miniaturise, go full screen and come
// back on the local window; the server is not asked.
QELResult QELClnWnd::Minimize() {
    if (IsFlag20Window(false)) {
        if (auto local = Local()) local->Miniaturize();
        return QEL_OK;
    }
    // This and the methods below raise nothing when m_state already shows the wanted result. The
    // bits are 0x1 shown, 0x2 maximised, 0x4 minimised, 0x8 focused, 0x10 active and 0x20 enabled.
    // With state 0x21, Show returns at once and Hide raises its operation.
    return (m_state & 0x4) ? QEL_OK : Raise(kOperMinimize);
}
QELResult QELClnWnd::Maximize() {
    if (IsFlag20Window(false)) {
        if (auto local = Local()) local->EnterFullScreen();
        return QEL_OK;
    }
    return (m_state & 0x2) ? QEL_OK : Raise(kOperMaximize);
}
QELResult QELClnWnd::Restore() {
    if (IsFlag20Window(false)) {
        if (auto local = Local()) local->RestoreFrame();
        return QEL_OK;
    }
    return (m_state & 0x6) ? Raise(kOperRestore) : QEL_OK;
}
QELResult QELClnWnd::Show() {
    return (m_state & 0x1) ? QEL_OK : Raise(kOperShow);
}
QELResult QELClnWnd::Hide() {
    return (m_state & 0x1) ? Raise(kOperHide) : QEL_OK;
}
QELResult QELClnWnd::Enable() {
    return (m_state & 0x20) ? QEL_OK : Raise(kOperEnable);
}
QELResult QELClnWnd::Disable() {
    return (m_state & 0x20) ? Raise(kOperDisable) : QEL_OK;
}
QELResult QELClnWnd::Activate() {
    return (m_state & 0x10) ? QEL_OK : Raise(kOperActivate);
}
QELResult QELClnWnd::SetFocus() {
    return (m_state & 0x8) ? QEL_OK : Raise(kOperFocus);
}

QELResult QELClnWnd::Invalidate(iQELVars* rects) {
    if (!rects) return QEL_E_ARG;
    const uint32_t count = QELGetListCount(rects);
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* data = nullptr;
        uint32_t size = 0, kind = 0;
        if (!qel_values::Bytes(rects, i, &data, &size, &kind) || kind != kKindRect ||
            size < sizeof(_QEL_RECT))
            continue;
        _QEL_RECT r;
        memcpy(&r, data, sizeof(r));
        // The block runs later, when the caller's list may be gone, so it keeps a copy of the
        // rectangle. The window itself stays valid, since the destructor waits for the queue.
        m_invalidateQueue->async([this, r] {
            // The rectangle is the window's own: only the scale places it in the client area.
            POINT p[2] = {{r.left, r.top}, {r.right, r.bottom}};
            const QELTransform t = Transform();
            TransformPoints(&t, p, 2, kQELTransformScaleX | kQELTransformScaleY);
            const RECT local{p[0].x, p[0].y, p[1].x, p[1].y};
            InvalidateClient(&local);
        });
    }
    return QEL_OK;
}

QELResult QELClnWnd::DoOper(uint32_t code, iQELVars* in, iQELVars* out) {
    switch (code) {
    case kOperClose:
        return Close();
    case kOperMinimize:
        return Minimize();
    case kOperMaximize:
        return Maximize();
    case kOperRestore:
        return Restore();
    case kOperShow:
        return Show();
    case kOperHide:
        return Hide();
    case kOperEnable:
        return Enable();
    case kOperDisable:
        return Disable();
    case kOperActivate:
        return Activate();
    case kOperFocus:
        return SetFocus();
    case kOperSetBounds: {
        if (QELGetListCount(in) < 2) return QEL_E_ARG;
        _QEL_RECT r{};
        ReadRect(in, 0, &r);
        return SetBounds(&r, qel_values::U32(in, 1));
    }
    case kOperSwitch:
        if (!QELGetListCount(in)) return QEL_E_ARG;
        return SetSwitch(uint8_t(qel_values::U32(in, 0)));
    case kOperInvalidate:
        return Invalidate(in);
    case QEL_WND_OPER_IMAGE:
        return GetImage(in, out);
    default:
        return Base::DoOper(code, in, out);
    }
}

QELResult QELClnWnd::ProcessPeerEvent(uint32_t code, iQELVars* args) {
    return OnEvent(Self(), code, args);
}

// Handles three bits: 0x10000 visibility, 0x20000 bounds, 0x40000 a full repaint. OnBounds notes
// 0x20000 on the system for centred windows.
QELResult QELClnWnd::DoAction(uint32_t action) {
    if (!(action & 0xF0000)) return QEL_OK;
    if (action & 0x10000) SyncVisibility();
    if (action & 0x20000) ApplyBounds(3);
    if (action & 0x40000) InvalidateClient(nullptr);
    return QEL_OK;
}

bool QELClnWnd::SysFlags(uint32_t* flags) {
    *flags = 0;
    const QELHeld<QELClnSys> sys = Sys();
    return sys && sys->GetFlags(flags) == QEL_OK;
}

QELResult QELClnWnd::OnEvent(iQELBundle*, uint32_t code, iQELVars* args) {
    switch (code) {
    case QEL_BUNDLE_PEER_REPLY:
        return OnImageReply(args);
    case QEL_BUNDLE_PEER_REPLY_PROGRESS:
        return OnReplyProgress(args);
    case kEventSwitch:
        return OnSwitch(args);
    case kEventBounds:
        return OnBounds(args);
    case QEL_WND_EVENT_CLOSED:
        // May destroy the window: nothing of it is used afterwards.
        QELLeaveParentOnClose(Self());
        return QEL_OK;
    case kWndCreated:
        return QEL_E_NOT_IMPLEMENTED;
    case kEventState:
        return OnState(args);
    case kEventUpdate:
        return OnImageChanged();
    default:
        return QEL_OK;
    }
}

// Values: 0 the operation, 1 the request id, 2 the status, 3 onwards the image records. A reply is
// used when the server pushes images, when its id is the pending one, or when it is the id given
// up last.
QELResult QELClnWnd::OnImageReply(iQELVars* args) {
    if (QELGetListCount(args) < 3) return QEL_E_ARG;
    if (qel_values::U32(args, 0) != QEL_WND_OPER_IMAGE) return QEL_OK;
    const int64_t id = qel_values::U32(args, 1);
    const int32_t status = I32(args, 2);
    uint32_t sysFlags = 0;
    const bool pushed = SysFlags(&sysFlags) && (sysFlags & kSysFlagPushImages);
    int64_t current = m_requestId.load();
    // Waits only for another thread. If the reply comes on the sending thread itself, from inside
    // FireEvent, the id cannot be stored until this method returns, and waiting would be in vain.
    if (!pushed && id != current && m_sendingThread.load() != 0 && m_sendingThread.load() != ThisThread()) {
        // The reply can overtake the id's store: the peer sends the request from inside the
        // event, before the window has the id. The store follows at once.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        // The two-second bound lets the receiving thread go on even when the sender stays inside
        // its event.
        while (m_sendingThread.load() != 0 && std::chrono::steady_clock::now() < end)
            std::this_thread::yield();
        current = m_requestId.load();
    }
    // The request given up last is still answered on a slow link: its reply is drawn, and it
    // leaves the current request as it is.
    const bool late = !pushed && id != current && id > 0 && id == m_abandonedId.load();
    if (!pushed && id != current && !late) return QEL_OK;
    if (status == QEL_OK || status == kStatusPartial) {
        if (const QELHeld<QELClnSys> sys = Sys()) sys->SetImageSeen();
        const uint32_t count = QELGetListCount(args);
        for (uint32_t i = 3; i < count; ++i) {
            const uint8_t* data = nullptr;
            uint32_t size = 0, kind = 0;
            if (qel_values::Bytes(args, i, &data, &size, &kind) && kind == kKindImage)
                QueueImageRecord(data, size);
        }
    }
    // Bytes for a request have arrived: the link is alive, and the time-out counts from here.
    m_requestSentAt = Now();
    if (late) {
        int64_t given = id;
        // A partial reply keeps the id, so the rest of that answer is drawn too. The exchange
        // clears it only if Tick has not put a newer id there meanwhile.
        if (status != kStatusPartial) m_abandonedId.compare_exchange_strong(given, 0);
        return QEL_OK;
    }
    // Status 8: more replies to the same request follow.
    if (status != kStatusPartial && !pushed) {
        // Stores no request but a pause: a negative number that RequestImage counts up to 0. A
        // final reply with an error status ends the request in the same way.
        m_requestId = ReplyPause();
        // A reply in time brings the time-out back towards its base.
        const double timeout = m_replyTimeoutMs.load();
        // After expiries have raised it to four times the base, one reply in time brings it to
        // twice the base and the next to the base, where it stays.
        m_replyTimeoutMs = std::max(kQELImageReplyTimeoutMs, timeout / 2);
    }
    return QEL_OK;
}

QELResult QELClnWnd::OnReplyProgress(iQELVars* args) {
    if (QELGetListCount(args) < 2 || qel_values::U32(args, 0) != QEL_WND_OPER_IMAGE) return QEL_OK;
    // A large reply on a slow link: the time-out counts from its last bytes. Bytes of the reply
    // to the request given up count too, since the pending one's reply follows it on the link.
    const int64_t id = qel_values::U32(args, 1);
    // An id of 0 would match an empty m_abandonedId, so only positive ids are compared.
    if (id > 0 && (id == m_requestId.load() || id == m_abandonedId.load())) m_requestSentAt = Now();
    return QEL_OK;
}

QELResult QELClnWnd::OnSwitch(iQELVars* args) {
    if (!QELGetListCount(args)) return QEL_E_ARG;
    const uint8_t on = uint8_t(qel_values::U32(args, 0));
    // exchange returns the old value, so a repeated event with the same switch repaints nothing.
    if (m_switch.exchange(on) != on) m_invalidateQueue->async([this] { InvalidateClient(nullptr); });
    return QEL_OK;
}

QELResult QELClnWnd::OnBounds(iQELVars* args) {
    if (QELGetListCount(args) < 2) return QEL_E_ARG;
    uint32_t mask = qel_values::U32(args, 1);
    if (!(mask & 0x3)) return QEL_OK;
    _QEL_RECT r{};
    ReadRect(args, 0, &r);
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_bounds = r;
    }
    if (IsWorldDragWindow(false)) mask |= 0x3;
    ApplyBounds(mask);
    // Asked here, not in the block: the invalidate queue never waits for the main thread.
    const bool key = (mask & 0x1) && !IsDesktopWindow() && [this] {
        const auto local = Local();
        return local && local->IsKeyWindow();
    }();
    m_invalidateQueue->async([this, mask, key] {
        // Only the key window and the desktop are repainted at once; the others wait for the
        // refresh scheduled next.
        if ((mask & 0x1) && (key || IsDesktopWindow())) InvalidateClient(nullptr);
        ScheduleRefresh(true, 250);
        // A centred window's new size moves it: the system's next delivery places it again.
        if (m_flags & 0x4000000)
            if (const QELHeld<QELClnSys> sys = Sys()) sys->NoteChanges(0x20000, false);
    });
    return QEL_OK;
}

QELResult QELClnWnd::OnState(iQELVars* args) {
    if (!args) return QEL_E_ARG;
    const uint32_t count = QELGetListCount(args);
    // Values may be missing from the end, and their fields then stay as they are: a list with one
    // value changes the zoom alone.
    if (count >= 1) m_zoom = I32(args, 0);
    if (count >= 2) m_state = qel_values::U32(args, 1);
    if (count >= 3) m_level = I32(args, 2);
    // Only hides. A window that should now be visible is not shown from here.
    if (!IsWorldDragWindow(true) && !ShouldBeVisible())
        if (auto local = Local(); local && local->IsVisible()) local->SetVisible(false);
    return QEL_OK;
}

QELResult QELClnWnd::OnImageChanged() {
    uint32_t sysFlags = 0;
    if (SysFlags(&sysFlags) && (sysFlags & kSysFlagPushImages)) return QEL_OK;
    int32_t idle = 0;
    // Mode 3 asks without naming a rectangle. It is set only when nothing is waiting, so a request
    // for the whole window (1) or for the strips (4) is not lost.
    m_requestMode.compare_exchange_strong(idle, 3);
    if (m_requestMode.load() != 4) ScheduleRefresh(false, 250);
    // A window without a longer pause asks at once; the others wait for Tick.
    if (ReplyPause() == -1) RequestImage();
    return QEL_OK;
}

// Finds the parts of the window beyond the left, right and bottom edges of the world, in the
// window's own unscaled coordinates. With a world from (0,0) to (1000,800) and a frame from
// (-50,100) to (300,700), the left strip is {0,0,50,600}; at a scale of 2 it is returned as
// {0,0,25,300}.
std::vector<_QEL_RECT> QELClnWnd::UncoveredStrips() {
    _HQEL_WORLD world{};
    if (const QELHeld<QELClnSys> sys = Sys()) sys->GetGeometry(nullptr, &world, nullptr);
    const _QEL_RECT& w = world.rect;
    std::lock_guard<std::mutex> guard(m_lock);
    const RECT& t = m_targetFrame;
    const int32_t tw = t.right - t.left, th = t.bottom - t.top;
    std::vector<RECT> strips;
    if (t.left < w.left) strips.push_back({0, 0, w.left - t.left, th});
    if (w.right < t.right) strips.push_back({w.right - t.left, 0, tw, th});
    if (w.bottom < t.bottom) strips.push_back({w.left - t.left, w.bottom - t.top, w.right - t.left, th});
    // No strip at the top edge.
    std::vector<_QEL_RECT> out;
    for (const RECT& s : strips) {
        POINT p[2] = {{s.left, s.top}, {s.right, s.bottom}};
        UntransformPoints(&m_transform, p, 2, kQELTransformScaleX | kQELTransformScaleY);
        const RECT back{p[0].x, p[0].y, p[1].x, p[1].y};
        out.push_back(QELRectFromRect32(&back));
    }
    return out;
}

// The rectangle starts at the window's own corner: bounds {100,50,500,350} give {0,0,400,300}. It
// is raised after the lock is released, because an observer that calls GetBounds needs the same
// lock.
void QELClnWnd::RequestInvalidate() {
    _QEL_RECT whole;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        whole = {0, 0, int16_t(m_bounds.right - m_bounds.left), int16_t(m_bounds.bottom - m_bounds.top)};
    }
    Raise(kOperInvalidate, {NewVar(kKindRect, &whole, sizeof(whole))});
}

// Sets the quiet time shared by all windows, so one window's delay holds back the others too. A
// negative delay is ignored, and 0 means 50 ms for windows with a flag in 0x84000 and 100 ms for
// the rest. A window that waits to ask for its whole picture (mode 1) sets no delay.
void QELClnWnd::SetNextRequestDelay(double delay) {
    if (m_requestMode.load() == 1 || delay < 0) return;
    if (delay == 0) delay = (m_flags & 0x84000) ? 50 : 100;
    g_nextRequestTime = Now() + delay;
}

void QELClnWnd::ScheduleRefresh(bool force, int32_t ms) {
    if (!force) {
        _HQEL_WORLD world{};
        const QELHeld<QELClnSys> sys = Sys();
        const bool refresh = sys && sys->GetWorld(&world) == QEL_OK && (world.flags & 0x2000) &&
                             ReplyPause() == -1 && !IsDesktopWindow();
        if (!refresh) return;
    }
    // Starts a countdown only when none is running, so a stream of changes cannot keep pushing the
    // refresh back. 250 ms gives 250 / 40 + 1 = 7 ticks, or 280 ms. A failed exchange reloads
    // idle, and the loop ends if another thread has started a countdown.
    int32_t idle = m_refreshCountdown.load();
    while (idle < 1 && !m_refreshCountdown.compare_exchange_weak(idle, ms / kTickMs + 1)) {
    }
}

// The pause after a reply, as a negative count of RequestImage calls: -1 allows a request on the
// next call, -3 on the third. The first group wins over the later tests, and its level test is
// strict: 102 to 999 belong to it, 101 does not. A window at level 0 whose application has flags
// 0x1 and state 0 gets -3, unless an earlier test applies.
int32_t QELClnWnd::ReplyPause() {
    const int32_t level = m_level;
    if (IsDesktopWindow() || IsWorldDragWindow(true) || (m_flags & 0x1040000) ||
        (level > kPopUpMenuLevel && level < kScreenSaverLevel))
        return -1;
    if (IsFlag20Window(true)) return -3;
    if (IsFlag800Window(false)) return -4;
    uint32_t appFlags = 0, appState = 0;
    const QELHeld<QELClnApp> app = App();
    if (level < kDockLevel && app && app->GetFlags(&appFlags) == QEL_OK && !(appFlags & 0x4000000C) &&
        app->GetState(&appState) == QEL_OK && !(appState & 0x2))
        return -3;
    return -1;
}

void QELClnWnd::Tick() {
    int32_t countdown = m_refreshCountdown.load();
    // The exchange makes sure that each step is counted once and that only the call that takes the
    // countdown from 1 to 0 asks for a refresh.
    if (countdown > 0 && m_refreshCountdown.compare_exchange_strong(countdown, countdown - 1) &&
        countdown - 1 < 1) {
        m_refreshCountdown = -1;
        m_requestMode = 4;
    }
    // A reply that never comes would leave the window without pictures for good: after the
    // time-out the pending request is given up and the whole window asked for again.
    // The time-out counts from the last reply bytes, and doubles with each expiry (a slow link),
    // up to a bound; the reply to the request given up is still drawn when it comes.
    int64_t pending = m_requestId.load();
    const double timeout = m_replyTimeoutMs.load();
    // The exchange fails when a reply has just changed the id, and nothing is given up then. A
    // pause or an empty place is not positive and never times out.
    if (pending > 0 && Now() - m_requestSentAt.load() > timeout &&
        m_requestId.compare_exchange_strong(pending, 0)) {
        QELCoreLogFn()(35, QEL_LOG_WARNING, 0, "Image request %u of window %d timed out", unsigned(pending),
                       WindowId());
        // Only the latest given-up id is remembered; replies to older ones are dropped by
        // OnImageReply.
        m_abandonedId = pending;
        m_replyTimeoutMs = std::min(timeout * 2, kQELImageReplyTimeoutMaxMs);
        m_requestMode = 1;
    }
    RequestImage();
}

// Sends a request if one is due. m_requestId holds three things: a positive id is a pending
// request, 0 means free to ask, and a negative number is a pause still running. The return value
// is read the same way.
int64_t QELClnWnd::RequestImage() {
    // The minimum gap between the requests of all windows.
    const int32_t pace = m_pace;
    const double gap = pace == 0 ? 65 : pace == -1 ? 300 : 0;
    const double elapsed = Now() - g_lastRequestTime.load();
    // With pace 0 and 20 ms since the last request of any window, the quiet time lasts another 45
    // ms.
    if (elapsed < gap) SetNextRequestDelay(gap - elapsed);
    uint32_t sysFlags = 0;
    if (SysFlags(&sysFlags) && (sysFlags & kSysFlagPushImages)) return m_requestId;
    double next = g_nextRequestTime.load();
    // Clears the quiet time only if it is still the one read above, so a new one set by another
    // thread meanwhile stays.
    if (next != 0 && Now() >= next) g_nextRequestTime.compare_exchange_strong(next, 0);
    const bool quiet = g_nextRequestTime.load() != 0;
    int64_t id = m_requestId.load();
    // The pause runs only while something waits to be asked for. The call that brings it to 0 goes
    // on and may send the request itself.
    if (!quiet && id < 0 && m_requestMode.load() != 0) m_requestId.compare_exchange_strong(id, id + 1);
    auto local = Local();
    // The request mode is left as it is here, so the request is made by a later call once the
    // obstacle is gone.
    if (quiet || m_requestId.load() != 0 || m_requestMode.load() == 0 || !ShouldBeVisible() || !local ||
        !local->IsVisible())
        return m_requestId;
    // Requests of all windows go out one after another on this queue. The caller waits for the
    // block, so the block may use this window without keeping it alive.
    QELImageRequestQueue().sync([this] {
        // Taking the mode also claims the request: of two threads that passed the tests above, the
        // second finds 0 and sends nothing.
        const int32_t mode = m_requestMode.exchange(0);
        if (mode == 0) return;
        QELVarsImpl<iQELVars> inputs(0), outputs(0), list(0);
        if (mode == 1) {
            std::lock_guard<std::mutex> guard(m_lock);
            const _QEL_RECT whole{0, 0, int16_t(m_bounds.right - m_bounds.left),
                                  int16_t(m_bounds.bottom - m_bounds.top)};
            inputs.Append(NewVar(kKindRect, &whole, sizeof(whole)));
        } else if (mode == 4) {
            // UncoveredStrips takes m_lock itself, so the lock is held only in the branch for mode
            // 1.
            for (const _QEL_RECT& strip : UncoveredStrips())
                inputs.Append(NewVar(kKindRect, &strip, sizeof(strip)));
        }
        list.Append(new QELVarImpl<iQELVar>(QEL_WND_OPER_IMAGE));
        list.Append(ListVar(&inputs));
        list.Append(ListVar(&outputs));
        g_lastRequestTime = Now();
        m_requestSentAt = Now();
        // Set before the event, because the reply can arrive on another thread while FireEvent is
        // still running; OnImageReply then waits for this tag to go.
        m_sendingThread = ThisThread();
        FireEvent(QEL_BUNDLE_EVENT_DOOPER, &list);
        // The observer puts the new request's id first in the output list. An empty list means
        // that no request was made, and the place stays free.
        m_requestId = QELGetListCount(&outputs) ? int64_t(qel_values::U32(&outputs, 0)) : 0;
        // Cleared only after the id is stored: OnImageReply reads m_requestId again as soon as it
        // sees 0 here.
        m_sendingThread = 0;
    });
    return m_requestId;
}
