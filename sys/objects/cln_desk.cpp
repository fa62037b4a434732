#include "sys/objects/cln_desk.h"

#include "sys/objects/cln_app.h"
#include "sys/objects/sys_codes.h"

#include <vector>

#include "framework/xtl_mutex.h"

namespace {

// A window on the list is a framework bundle whose counting part is QELRefImpl<iQELWnd>
// (AddWindow admits no other). Its last reference may be going on another thread, whose
// destructors rewrite the vtable pointer before its 'beds' takes it off the list: the reference
// is taken by a call that reads no vtable, and a window whose count is already 0 is left to its
// 'beds'. Its memory stays until then, since that 'beds' waits for the list's lock.
using CountedWindow = QELRefImpl<iQELWnd>;

bool HoldListedWindow(iQELObj* item) {
    auto* window = static_cast<CountedWindow*>(static_cast<iQELWnd*>(static_cast<iQELBundle*>(item)));
    return window->CountedWindow::AddRef() > 0;
}

} // namespace

QELResult QELDesk_EH::OnEvent(iQELBundle* sender, uint32_t code, iQELVars* args) {
    QELClnDesk* desk = m_desk;
    if (!desk) return QEL_OK;
    // Counted while the window is still on the desktop's list: DetachAllWindows waits for both.
    ++desk->m_handlerCalls;
    // The desktop's own events hold a reference while they run, so the desktop's last reference
    // can go inside this call (the server closed it on another thread meanwhile): held here, it is
    // destroyed after the call, since its destruction waits for the calls of this handler. A
    // desktop already being destroyed says 0 and waits for this call instead.
    const bool held = desk->AddRef() > 0;
    const QELResult result = desk->OnEvent(sender, code, args);
    --desk->m_handlerCalls;
    if (held) desk->Release();
    return result;
}

QELClnDesk::QELClnDesk(uint32_t id, const char* name, uint32_t flags, uint32_t state)
    : m_name(name ? name : ""), m_flags(flags), m_state(state) {
    m_handler.m_desk = this;
    SetId(id);
}

QELClnDesk::~QELClnDesk() {
    DetachAllWindows();
    m_handler.m_desk = nullptr;
}

QELResult QELClnDesk::GetFlags(uint32_t* out) {
    if (!out) return QEL_E_ARG;
    std::lock_guard<std::mutex> guard(m_lock);
    *out = m_flags;
    return QEL_OK;
}

QELResult QELClnDesk::GetState(uint32_t* out) {
    if (!out) return QEL_E_ARG;
    std::lock_guard<std::mutex> guard(m_lock);
    *out = m_state;
    return QEL_OK;
}

QELResult QELClnDesk::GetName(const char** out) {
    if (!out) return QEL_E_ARG;
    *out = m_name.c_str();
    return QEL_OK;
}

QELResult QELClnDesk::GetParam(iQELVar** out, uint32_t code) {
    if (code != kDeskParamName && code != kDeskParamFlags && code != kDeskParamState)
        return Base::GetParam(out, code);
    if (!out) return QEL_E_ARG;
    std::lock_guard<std::mutex> guard(m_lock);
    if (code == kDeskParamName) {
        m_params[0].SetData(66, uint32_t(m_name.size() + 1), m_name.c_str());
        *out = &m_params[0];
    } else {
        const int slot = code == kDeskParamFlags ? 1 : 2;
        const uint32_t value = slot == 1 ? m_flags : m_state;
        m_params[slot].SetData(3, sizeof(value), &value);
        *out = &m_params[slot];
    }
    return QEL_OK;
}

QELResult QELClnDesk::GetList(iQELList** out, uint32_t code) {
    if (code != kDeskListWindows) return QEL_E_LIST;
    if (!out) return QEL_E_ARG;
    *out = &m_windows;
    return QEL_OK;
}

QELResult QELClnDesk::DoOper(uint32_t code, iQELVars* in, iQELVars* out) {
    switch (code) {
    case kDeskOperActivate:
        return Activate();
    case kDeskOperDeactivate:
        return Deactivate();
    case kDeskOperShow:
        return Show();
    case kDeskOperHide:
        return Hide();
    default:
        return Base::DoOper(code, in, out);
    }
}

QELResult QELClnDesk::ProcessPeerEvent(uint32_t code, iQELVars* args) {
    if (code != kDeskClosed) return QEL_E_EVENT;
    QELLeaveParentOnClose(Self());
    return QEL_OK;
}

QELResult QELClnDesk::ChangeState(uint32_t bit, bool on) {
    uint32_t state;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        state = on ? (m_state | bit) : (m_state & ~bit);
        if (state == m_state) return QEL_OK;
        m_state = state;
    }
    QELVarsImpl<iQELVars> args(0);
    args.Append(new QELVarImpl<iQELVar>(state));
    FireEvent(kDeskState, &args);
    return QEL_OK;
}

QELResult QELClnDesk::AddWindow(iQELWnd* window) {
    if (!window) return QEL_E_ARG;
    // The caller holds the window: its type can be asked here, and not once it may be dying.
    if (!dynamic_cast<CountedWindow*>(window)) return QEL_E_ARG;
    auto* item = static_cast<iQELObj*>(static_cast<iQELBundle*>(window));
    {
        QELRefGuard guard(&m_windows);
        if (m_windows.Find(nullptr, item, nullptr) == QEL_OK) return QEL_EXISTS;
        m_windows.Append(item);
    }
    static const uint32_t codes[] = {QEL_BUNDLE_EVENT_DESTROY, QEL_WND_EVENT_CLOSED, 0};
    window->AddEvent(&m_handler, codes, 0);
    QELVarsImpl<iQELVars> args(1);
    if (iQELVar* id = QELGetBundleParam(window, QEL_BUNDLE_PARAM_ID)) args.Append(id);
    FireEvent(kDeskWindowAttached, &args);
    return QEL_OK;
}

QELResult QELClnDesk::RemoveWindow(iQELWnd* window) {
    if (!window) return QEL_E_ARG;
    auto* item = static_cast<iQELObj*>(static_cast<iQELBundle*>(window));
    {
        QELRefGuard guard(&m_windows);
        int32_t index = -1;
        if (m_windows.Find(&index, item, nullptr) != QEL_OK || index < 0) return QEL_NOT_FOUND;
        m_windows.RemoveAt(uint32_t(index));
    }
    window->RemoveEvent(&m_handler);
    QELVarsImpl<iQELVars> args(1);
    if (iQELVar* id = QELGetBundleParam(window, QEL_BUNDLE_PARAM_ID)) args.Append(id);
    FireEvent(kDeskWindowDetached, &args);
    return QEL_OK;
}

QELResult QELClnDesk::DetachAllWindows() {
    // Unsubscribing waits for a call of the handler on another thread, and that call
    // (RemoveWindow) takes the list's lock: the windows are taken off the list with a reference
    // and unsubscribed after the lock is let go. A window already being destroyed cannot be
    // held; its destroy event takes it off the list itself, and that is waited for, so that no
    // call of the handler outlives this desktop.
    std::vector<iQELBundle*> held;
    {
        QELRefGuard guard(&m_windows);
        for (uint32_t i = QELGetListCount(&m_windows); i-- > 0;) {
            iQELObj* item = nullptr;
            if (m_windows.GetAt(&item, i) == QEL_OK && item && HoldListedWindow(item)) {
                held.push_back(static_cast<iQELBundle*>(item));
                m_windows.RemoveAt(i);
            }
        }
    }
    for (iQELBundle* window : held) {
        window->RemoveEvent(&m_handler);
        window->Release();
    }
    for (;;) {
        {
            QELRefGuard guard(&m_windows);
            if (QELGetListCount(&m_windows) == 0 && m_handlerCalls.load() == 0) break;
        }
        xtl::wait_step(1);
    }
    return QEL_OK;
}

QELResult QELClnDesk::OnEvent(iQELBundle* sender, uint32_t code, iQELVars* args) {
    if ((code == QEL_WND_EVENT_CLOSED || code == QEL_BUNDLE_EVENT_DESTROY) && sender)
        RemoveWindow(static_cast<iQELWnd*>(sender));
    return QEL_OK;
}
