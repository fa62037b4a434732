#include "plugins/menu/menus.h"

#include "framework/qel_list_impl.h"
#include "plugins/menu/menu_codes.h"
#include "plugins/menu/menu_target.h"

namespace {

uint32_t EventOf(uint32_t code) {
    switch (code) {
    case qel_menu::kParamFlags:
        return qel_menu::kEventFlags;
    case qel_menu::kParamItems:
        return qel_menu::kEventItems;
    case qel_menu::kParamTitle:
        return qel_menu::kEventTitle;
    default:
        return 0;
    }
}

bool HasValues(iQELVars* in) {
    return in && QELGetListCount(in) >= 1;
}

} // namespace

template <typename Info> QELResult QELMenuValues<Info>::GetParam(iQELVar** out, uint32_t code) {
    if (!out) return QEL_E_ARG;
    QELRefGuard guard(this);
    switch (code) {
    case qel_menu::kParamFlags:
        if (ReportsFixedFlags()) {
            const uint32_t one = 1;
            m_flags.SetData(3, sizeof(one), &one);
        }
        *out = &m_flags;
        return QEL_OK;
    case qel_menu::kParamItems:
        *out = &m_items;
        return QEL_OK;
    case qel_menu::kParamTitle:
        *out = &m_title;
        return QEL_OK;
    case qel_menu::kParamKind: {
        const int32_t kind = MenuKind();
        m_kind.SetData(34, sizeof(kind), &kind);
        *out = &m_kind;
        return QEL_OK;
    }
    default:
        return Base::GetParam(out, code);
    }
}

template <typename Info> QELResult QELMenuValues<Info>::SetParam(uint32_t code, iQELVar* value) {
    if (!value) return QEL_E_ARG;
    const uint32_t event = EventOf(code);
    if (!event) return QEL_E_PARAM;
    {
        QELRefGuard guard(this);
        QELVarImpl<iQELVar>& member = code == qel_menu::kParamFlags   ? m_flags
                                      : code == qel_menu::kParamItems ? m_items
                                                                      : m_title;
        member.CopyFrom(value);
    }
    // Tag 1: the list lends the caller's value and never releases it.
    QELVarsImpl<iQELVars> args(1);
    args.Append(value);
    return this->FireEvent(event, &args);
}

template class QELMenuValues<QELMenu_Info<>>;
template class QELMenuValues<QELMenuMirror_Info<>>;

QELResult QELMenu::DoOper(uint32_t code, iQELVars* in, iQELVars* out) {
    switch (code) {
    case qel_menu::kOperCommand:
        if (!in) return QEL_E_ARG;
        FireEvent(qel_menu::kEventAction, in);
        return QEL_OK;
    case qel_menu::kOperShow:
    case qel_menu::kOperFlags:
    case qel_menu::kOperUpdate:
        return HasValues(in) ? QEL_OK : QEL_E_ARG;
    default:
        return QEL_E_OPER;
    }
}

QELResult QELMenuMirror::DoOper(uint32_t code, iQELVars* in, iQELVars* out) {
    if (code != qel_menu::kOperCommand && code != qel_menu::kOperShow) return QEL_E_OPER;
    if (!HasValues(in)) return QEL_E_ARG;
    // The server's command reaches the application as it was sent; its id is at least a whole
    // u32, so that the application reads no bytes the server did not send.
    uint32_t size = 0;
    iQELVar* first = QELGetListVar(in, 0);
    if (code == qel_menu::kOperCommand && (!first || first->GetSize(&size) != QEL_OK || size < 4))
        return QEL_E_ARG;
    iQELBundle* parent = nullptr;
    GetParent(&parent, 0);
    iQELBundle* target = QELFindApplicationMenu(parent, Self());
    if (!target) return QEL_OK;
    target->DoOper(code, in, out);
    target->Release();
    return QEL_OK;
}

QELResult QELMenuMirror::ProcessPeerEvent(uint32_t code, iQELVars* args) {
    if (!args) return QEL_E_ARG;
    if (code != qel_menu::kEventClosed || m_closed.exchange(true)) return QEL_OK;
    // The parent detaches the mirror and drops its own reference, which also takes it off the
    // menu list. The caller's reference, if any, keeps the mirror alive until its call returns.
    iQELBundle* parent = nullptr;
    GetParent(&parent, 1);
    if (parent) {
        parent->DeleteChild(Self());
        parent->Release();
    }
    return QEL_OK;
}
