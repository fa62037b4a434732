/*
 * Represents one application and its windows. Events reach OnEvent, which updates the state,
 * builds windows or takes the object out of its parent, while Close, Hide and the like only fire
 * an event that asks for the operation. A new window goes from NewWindow to the host, then through
 * AddChild into m_windows and onto the desk; RemoveChild takes it off the list. m_lock guards
 * state, flags, parameter values and transform, and m_windows has its own lock; neither is held
 * while events are fired.
 */
#include "sys/objects/cln_app.h"

#include <strings.h>

#include <vector>

#include "framework/iqel_desk.h"
#include "framework/iqel_wnd.h"
#include "framework/qel_core.h"
#include "sys/objects/cln_sys.h"
#include "sys/objects/sys_codes.h"
#include "sys/objects/sys_host.h"

namespace {

bool IsWindow(iQELBundle* child) {
    const char* iid = QELGetBundleIid(child);
    return iid && strcasecmp(iid, QEL_IID_WND) == 0;
}

} // namespace

void QELLeaveParentOnClose(iQELBundle* self) {
    iQELBundle* parent = nullptr;
    if (self->GetParent(&parent, 1) != QEL_OK || !parent) return;
    // May destroy self: nothing of it is used afterwards.
    parent->DeleteChild(self);
    parent->Release();
}

// Gives the caller's reference away in either case, so after a failure the child may be gone. A
// caller that goes on using it needs a second reference, as NewWindow takes.
bool QELAdoptChild(iQELBundle* parent, iQELBundle* child) {
    const bool added = parent->AddChild(child) == QEL_OK;
    child->Release();
    return added;
}

// The system is held by a weak link only, so this object does not keep it alive. Null texts become
// empty strings.
QELClnApp::QELClnApp(QELClnSys* sys, uint32_t id, uint32_t pid, const char* name, const char* executable,
                     uint32_t flags, uint32_t state)
    : m_pid(pid), m_executable(executable ? executable : ""), m_name(name ? name : ""), m_flags(flags),
      m_state(state), m_sys(sys ? sys->WeakSelf() : QELWeakLink<QELClnSys>()) {
    InitTransform(&m_transform);
    SetId(id);
}

QELClnApp::~QELClnApp() {
    // A window that outlives this object (held by its window procedure or the workspace) finds
    // it gone from here on.
    m_self.Cut();
    // Detached first, so that the system drops it from its lists; the windows then go with the
    // base, without 'wecl'.
    SetParent(nullptr);
    m_windows.RemoveAll();
}

QELResult QELClnApp::GetFlags(uint32_t* out) {
    if (!out) return QEL_E_ARG;
    std::lock_guard<std::mutex> guard(m_lock);
    *out = m_flags;
    return QEL_OK;
}

QELResult QELClnApp::GetState(uint32_t* out) {
    if (!out) return QEL_E_ARG;
    std::lock_guard<std::mutex> guard(m_lock);
    *out = m_state;
    return QEL_OK;
}

QELResult QELClnApp::GetParam(iQELVar** out, uint32_t code) {
    int slot;
    switch (code) {
    case kAppParamName:
        slot = 0;
        break;
    case kAppParamExe:
        slot = 1;
        break;
    case kAppParamPid:
        slot = 2;
        break;
    case QEL_APP_PARAM_FLAGS:
        slot = 3;
        break;
    case kAppParamState:
        slot = 4;
        break;
    default:
        return Base::GetParam(out, code);
    }
    if (!out) return QEL_E_ARG;
    std::lock_guard<std::mutex> guard(m_lock);
    // The caller gets a pointer to this object's own value, not a copy; the next request for the
    // same code writes it anew.
    QELVarImpl<iQELVar>& cache = m_params[slot];
    if (slot < 2) {
        const std::string& text = slot == 0 ? m_name : m_executable;
        // The size counts the closing NUL, so a name of 3 characters is stored as 4 bytes.
        cache.SetData(66, uint32_t(text.size() + 1), text.c_str());
    } else if (slot == 2) {
        const int32_t pid = int32_t(m_pid);
        cache.SetData(34, sizeof(pid), &pid);
    } else {
        const uint32_t value = slot == 3 ? m_flags : m_state;
        cache.SetData(3, sizeof(value), &value);
    }
    *out = &cache;
    return QEL_OK;
}

QELResult QELClnApp::GetList(iQELList** out, uint32_t code) {
    if (code != QEL_APP_LIST_WINDOWS) return Base::GetList(out, code);
    if (!out) return QEL_E_ARG;
    *out = &m_windows;
    return QEL_OK;
}

// Sends the code as the only argument and changes nothing here: the state follows when kAppState
// arrives in OnEvent, the removal with QEL_APP_EVENT_CLOSED.
QELResult QELClnApp::RaiseOperation(uint32_t code) {
    QELVarsImpl<iQELVars> args(0);
    args.Append(new QELVarImpl<iQELVar>(code));
    return FireEvent(QEL_BUNDLE_EVENT_DOOPER, &args);
}

QELResult QELClnApp::Close() {
    return RaiseOperation(kAppOperClose);
}
QELResult QELClnApp::Hide() {
    return RaiseOperation(kAppOperHide);
}
QELResult QELClnApp::Show() {
    return RaiseOperation(kAppOperShow);
}
QELResult QELClnApp::Activate() {
    return RaiseOperation(kAppOperActivate);
}
QELResult QELClnApp::Deactivate() {
    return RaiseOperation(kAppOperDeactivate);
}

QELResult QELClnApp::DoOper(uint32_t code, iQELVars* in, iQELVars* out) {
    switch (code) {
    case kAppOperClose:
        return Close();
    case kAppOperHide:
        return Hide();
    case kAppOperShow:
        return Show();
    case kAppOperActivate:
        return Activate();
    case kAppOperDeactivate:
        return Deactivate();
    default:
        return Base::DoOper(code, in, out);
    }
}

QELResult QELClnApp::ProcessPeerEvent(uint32_t code, iQELVars* args) {
    return OnEvent(Self(), code, args);
}

QELResult QELClnApp::OnEvent(iQELBundle* sender, uint32_t code, iQELVars* args) {
    switch (code) {
    case QEL_APP_EVENT_CLOSED:
        // May destroy this object, so no member is used after it.
        QELLeaveParentOnClose(Self());
        return QEL_OK;
    case kAppState: {
        if (!QELGetListCount(args)) return QEL_E_ARG;
        const uint32_t value = qel_values::U32(args, 0);
        std::lock_guard<std::mutex> guard(m_lock);
        // The old top bit is kept: 0x80000001 with an incoming 0x2 gives 0x80000002. The sender
        // can set that bit but not clear it.
        m_state = value | (m_state & 0x80000000u);
        return QEL_OK;
    }
    case QEL_APP_EVENT_NEW_WINDOW:
        return NewWindow(args);
    default:
        return QEL_OK;
    }
}

// Reads nine values in fixed order: id, owner, title, flags, state, bounds, switch, zoom and
// level, the same order in which AddChild gathers them. A known id succeeds and leaves its window
// as it is.
QELResult QELClnApp::NewWindow(iQELVars* args) {
    if (QELGetListCount(args) < 9) return QEL_E_ARG;
    QELWindowInit init;
    init.id = qel_values::U32(args, 0);
    if (init.id == 0) return QEL_E_ARG;
    {
        QELRefGuard guard(&m_windows);
        if (iQELBundle* existing = QELFindBundleById(&m_windows, init.id, 1)) {
            QELCoreLogFn()(35, QEL_LOG_WARNING, 0, "Window already registered: %d", init.id);
            existing->Release();
            return QEL_OK;
        }
    }
    std::string title;
    const bool hasTitle = qel_values::Text(args, 2, &title);
    init.ownerId = qel_values::U32(args, 1);
    // Points into the local title, which must outlive the creation call below; a title that cannot
    // be read is passed as null, not as empty text.
    init.title = hasTitle ? title.c_str() : nullptr;
    init.flags = qel_values::U32(args, 3) | 0x1;
    init.state = qel_values::U32(args, 4);
    const uint8_t* data = nullptr;
    uint32_t size = 0;
    // Four signed 16-bit edges, low byte first, so the bytes FE FF are -2. A shorter value leaves
    // the bounds at their initial setting.
    if (qel_values::Bytes(args, 5, &data, &size) && data && size >= 8) {
        int16_t edges[4];
        for (int i = 0; i < 4; ++i)
            edges[i] = int16_t(data[2 * i] | (data[2 * i + 1] << 8));
        init.bounds = {edges[0], edges[1], edges[2], edges[3]};
    }
    init.on = uint8_t(qel_values::U32(args, 6));
    init.zoom = int32_t(qel_values::U32(args, 7));
    init.level = int32_t(qel_values::U32(args, 8));
    QELSysHost* host = QELGetSysHost();
    iQELWnd* window = host->CreateWindowObject(this, init);
    if (!window) {
        QELCoreLogFn()(35, QEL_LOG_ERROR, QEL_E_WINDOW, "Could not create window: %d", init.id);
        return QEL_E_WINDOW;
    }
    // Held across the local window's creation, which waits for the main thread: a teardown
    // there may drop the application's reference meanwhile.
    window->AddRef();
    // Adoption uses up the creating reference and runs AddChild, so the window is listed and
    // announced before its local window is made; if it is refused, no local window is made.
    if (QELAdoptChild(Self(), window)) host->CreateLocalWindow(window);
    window->Release();
    return QEL_OK;
}

QELHeld<QELClnSys> QELClnApp::GetSys() const {
    return m_sys.Lock();
}

QELTransform QELClnApp::AppTransform() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_transform;
}

void QELClnApp::SetAppOffset(uint32_t which, float offset) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (which & kQELTransformOffsetX) m_transform.offsetX = offset;
    if (which & kQELTransformOffsetY) m_transform.offsetY = offset;
}

QELResult QELClnApp::AddChild(iQELBundle* child) {
    const QELResult result = Base::AddChild(child);
    if (result != QEL_OK || !IsWindow(child)) return result;
    {
        QELRefGuard guard(&m_windows);
        m_windows.Append(static_cast<iQELObj*>(child));
    }
    QELVarsImpl<iQELVars> args(1);
    for (uint32_t code : {QEL_BUNDLE_PARAM_ID, kWndParamOwner, kWndParamTitle, QEL_WND_PARAM_FLAGS,
                          kWndParamState, kWndParamBounds, kWndParamSwitch, kWndParamZoom, kWndParamLevel})
        if (iQELVar* value = QELGetBundleParam(child, code)) args.Append(value);
    FireEvent(QEL_APP_EVENT_NEW_WINDOW, &args);
    // The window is told about itself, so its id is dropped and the owner moves to index 0.
    if (QELGetListCount(&args)) args.RemoveAt(0);
    child->FireEvent(kWndCreated, &args);
    iQELBundle* desk = nullptr;
    const QELHeld<QELClnSys> sys = GetSys();
    // Without a live system or a desk the window stays listed but goes onto no desk, and the call
    // still succeeds.
    if (sys && sys->GetListItem(&desk, 1) == QEL_OK && desk) {
        static_cast<iQELDesk*>(desk)->AddWindow(static_cast<iQELWnd*>(child));
        desk->Release();
    }
    return result;
}

// The closing event is fired only for a window still in the list, so a second call does not repeat
// it. It comes before the base call, which may drop the last reference to the child.
QELResult QELClnApp::RemoveChild(iQELBundle* child) {
    if (child && IsWindow(child)) {
        bool listed = false;
        {
            QELRefGuard guard(&m_windows);
            int32_t index = -1;
            if (m_windows.Find(&index, static_cast<iQELObj*>(child), nullptr) == QEL_OK && index >= 0) {
                m_windows.RemoveAt(uint32_t(index));
                listed = true;
            }
        }
        if (listed) child->FireEvent(QEL_WND_EVENT_CLOSED, nullptr);
    }
    return Base::RemoveChild(child);
}

QELResult QELClnApp::DoAction(uint32_t action) {
    // Only bits 16 to 19 are passed on: 0x30005 becomes 0x30000, and 0x5 does nothing.
    const uint32_t a = action & 0xF0000;
    if (!a) return QEL_OK;
    // Windows may wait for the main thread: the list's lock is not held while they run.
    std::vector<iQELBundle*> windows;
    {
        QELRefGuard guard(&m_windows);
        const uint32_t count = QELGetListCount(&m_windows);
        for (uint32_t i = 0; i < count; ++i) {
            iQELBundle* window = nullptr;
            if (m_windows.GetBundleAt(&window, i, 1) == QEL_OK && window) windows.push_back(window);
        }
    }
    for (iQELBundle* window : windows) {
        iQELWnd* owner = nullptr;
        // Windows with an owner are passed over, and a failed lookup counts as no owner. The
        // reference taken while collecting keeps each window alive until its Release.
        if (static_cast<iQELWnd*>(window)->GetOwner(&owner, false) != QEL_OK || !owner) window->DoAction(a);
        window->Release();
    }
    return QEL_OK;
}
