/*
 * Picks the application's menu out of a system object's menu list by its flags and sends it
 * commands. QELSendMenuCommand gets the menu with a reference from QELFindApplicationMenu and
 * releases it after the call.
 */
#include "plugins/menu/menu_target.h"

#include <cstring>
#include <new>

#include "framework/qel_bundle.h"
#include "framework/qel_list_impl.h"
#include "framework/qel_var_impl.h"
#include "plugins/menu/menu_codes.h"

namespace {

// The first four bytes of the entry's flags, 0 when it has none.
uint32_t MenuFlags(iQELBundle* menu) {
    iQELVar* value = QELGetBundleParam(menu, qel_menu::kParamFlags);
    uint32_t size = 0;
    const void* data = QELGetVarData(value);
    if (!data || value->GetSize(&size) != QEL_OK || size < 4) return 0;
    uint32_t flags;
    std::memcpy(&flags, data, sizeof(flags));
    return flags;
}

} // namespace

iQELBundle* QELFindApplicationMenu(iQELBundle* sys, iQELBundle* skip) {
    iQELList* list = nullptr;
    if (!sys || sys->GetList(&list, QEL_SYS_LIST_MENUS) != QEL_OK || !list) return nullptr;
    QELRefGuard guard(list);
    const uint32_t count = QELGetListCount(list);
    for (uint32_t i = 0; i < count; ++i) {
        auto* entry = static_cast<iQELBundle*>(QELGetListItem(list, i));
        // Menu mirrors are passed over by the flag test: they report the flags 1, and 1 & 0x8 is
        // 0.
        if (!entry || entry == skip || !(MenuFlags(entry) & qel_menu::kFlagApplicationMenu)) continue;
        // The first match decides: when its reference cannot be taken, the search ends with NULL
        // instead of trying later entries.
        return entry->AddRef() < 1 ? nullptr : entry;
    }
    return nullptr;
}

bool QELSendMenuCommand(iQELBundle* sys, uint32_t commandId) {
    iQELBundle* menu = QELFindApplicationMenu(sys, nullptr);
    if (!menu) return false;
    QELVarsImpl<iQELVars> in(0);
    if (auto* value = new (std::nothrow) QELVarImpl<iQELVar>(commandId)) in.Append(value);
    // The result is not passed on, so true means only that a menu was found.
    menu->DoOper(qel_menu::kOperCommand, &in, nullptr);
    menu->Release();
    return true;
}
