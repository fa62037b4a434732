// Drives the menus of a system object with arbitrary server operations, server events and
// parameter sets: three mirrors and the application's menu in the list 'slmu'. The input is a
// sequence of steps:
//   u8 target (modulo 4: one of the menus), u8 action (modulo 4: DoOper, ProcessPeerEvent,
//   SetParam, GetParam), u8 code (modulo the table below, or the next four bytes as the code),
//   u8 value count, then per value: u8 kind, u16 size, that many bytes.
// A closed mirror leaves the system; later steps that name it go to the menus that are left.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "framework/iqel_sys.h"
#include "framework/qel_list_impl.h"
#include "framework/qel_var_impl.h"
#include "plugins/menu/menu_codes.h"
#include "plugins/menu/menus.h"
#include "tests/support/session/session_doubles.h"
#include "fuzz/support/fuzz_reader.h"

namespace {

using namespace qel_menu;

constexpr uint32_t kCodes[] = {kParamFlags, kParamItems, kParamTitle,  kParamKind,  kOperCommand, kOperShow,
                               kOperFlags,  kOperUpdate, kEventClosed, kEventItems, QELCC("bpid")};

// Reads the values a menu handed out, as a caller would.
void Touch(iQELVar* v) {
    uint32_t size = 0;
    if (!v || v->GetSize(&size) != QEL_OK) return;
    std::vector<uint8_t> copy(size);
    v->CopyData(&size, copy.data());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzReader in(data, size);
    auto* sys = new session_test::TestSys();
    for (uint32_t id = 1; id <= 3; ++id) {
        auto* mirror = new QELMenuMirror();
        mirror->SetId(id);
        sys->Adopt(mirror, QEL_SYS_LIST_MENUS, false);
    }
    auto* app = new QELMenu();
    QELVarImpl<iQELVar> flags(uint32_t(0x1A));
    app->SetParam(kParamFlags, &flags);
    sys->Adopt(app, QEL_SYS_LIST_MENUS, false);

    while (in.Left() >= 4) {
        const uint32_t target = in.U8();
        const uint32_t action = in.U8() % 4;
        const uint32_t selector = in.U8();
        const uint32_t code =
            selector < 2 * std::size(kCodes) ? kCodes[selector % std::size(kCodes)] : in.U32();
        const uint32_t count = in.U8();
        QELVarsImpl<iQELVars> values(0);
        for (uint32_t i = 0; i < count && in.Left() >= 3; ++i) {
            const uint32_t kind = in.U8();
            size_t got = 0;
            const uint8_t* bytes = in.Take(in.U16(), &got);
            auto* v = new QELVarImpl<iQELVar>();
            if (v->SetData(kind, uint32_t(got), bytes) == QEL_OK)
                values.Append(v);
            else
                v->Release();
        }
        iQELList* list = nullptr;
        sys->GetList(&list, QEL_SYS_LIST_MENUS);
        iQELBundle* menu = nullptr;
        {
            QELRefGuard guard(list);
            const uint32_t listed = QELGetListCount(list);
            if (listed == 0) break;
            menu = static_cast<iQELBundle*>(QELGetListItem(list, target % listed));
            menu->AddRef();
        }
        iQELVars* in0 = count == 0xFF ? nullptr : &values;
        switch (action) {
        case 0: {
            QELVarsImpl<iQELVars> out(0);
            menu->DoOper(code, in0, &out);
            break;
        }
        case 1:
            menu->ProcessPeerEvent(code, in0);
            break;
        case 2:
            menu->SetParam(code, QELGetListVar(&values, 0));
            break;
        default: {
            iQELVar* value = nullptr;
            if (menu->GetParam(&value, code) == QEL_OK) Touch(value);
            break;
        }
        }
        menu->Release();
    }
    sys->Stop();
    sys->DeleteAllChildren();
    sys->Release();
    return 0;
}
