// Feeds arbitrary server commands to a started system object, as the peer delivers them. The
// input is a sequence of commands:
//   u8 command selector, u8 value count, then per value: u16 kind, u16 size, that many bytes.
// The selector picks one of the system's commands (the monitor, key-layout, cursor and
// application commands most often); a value whose size its kind refuses is left out, as the
// native framing would refuse it. Every few commands an application gets a window command too.
// The windows' queues run on the fuzzing thread, drained after each command.

#include <cstddef>
#include <cstdint>

#include "framework/qel_list_impl.h"
#include "fuzz/support/fuzz_reader.h"
#include "framework/qel_var_impl.h"
#include "fuzz/support/inline_queue.h"
#include "sys/objects/cln_sys.h"
#include "sys/objects/cln_wnd.h"
#include "sys/objects/sys_codes.h"
#include "sys/objects/sys_host.h"

namespace {

constexpr uint32_t kCommands[] = {kSysMonitors,
                                  kSysKlRecords,
                                  kSysSetCursor,
                                  QEL_SYS_EVENT_NEW_APP,
                                  kSysMonitors,
                                  kSysKlRecords,
                                  kSysSetCursor,
                                  QEL_SYS_EVENT_NEW_APP,
                                  kSysNewDesk,
                                  kSysSetFlags,
                                  QEL_SYS_EVENT_CLIPBOARD,
                                  kSysSetPending,
                                  kSysMonitorMode,
                                  QEL_BUNDLE_PEER_REPLY,
                                  kAppState,
                                  QEL_APP_EVENT_NEW_WINDOW,
                                  QEL_APP_EVENT_CLOSED,
                                  kDeskClosed};

using Reader = FuzzReader;

// The default host's answers, with windows whose queues are inline instead of three threads each.
class InlineWindowHost : public QELSysHost {
public:
    iQELWnd* CreateWindowObject(QELClnApp* app, const QELWindowInit& init) override {
        return new QELClnWnd(app, init, [](const char*) -> std::unique_ptr<qelp::Queue> {
            return std::make_unique<InlineQueue>();
        });
    }
};

iQELBundle* FirstOf(QELClnSys* sys, uint32_t list) {
    iQELList* l = nullptr;
    sys->GetList(&l, list);
    return static_cast<iQELBundle*>(QELGetListItem(l, 0));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static InlineWindowHost host;
    QELSetSysHost(&host);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto* sys = new QELClnSys();
    // Sharing on, so that the clipboard records are read too.
    sys->SetFlags(kSysFlagClipboard);
    sys->Start(nullptr);
    Reader in(data, size);
    while (in.Left() >= 2) {
        const uint32_t code = kCommands[in.U8() % (sizeof(kCommands) / sizeof(kCommands[0]))];
        const uint32_t count = in.U8() % 12;
        QELVarsImpl<iQELVars> values(0);
        for (uint32_t i = 0; i < count && in.Left() >= 4; ++i) {
            const uint32_t kind = in.U16();
            size_t got = 0;
            const uint8_t* bytes = in.Take(in.U16(), &got);
            if (QELValueKindIsAddress(kind)) continue;
            auto* value = new QELVarImpl<iQELVar>();
            if (value->SetData(kind, uint32_t(got), got ? bytes : nullptr) != QEL_OK) {
                value->Release();
                continue;
            }
            values.Append(value);
        }
        if (code == kAppState || code == QEL_APP_EVENT_NEW_WINDOW || code == QEL_APP_EVENT_CLOSED) {
            if (iQELBundle* app = FirstOf(sys, QEL_SYS_LIST_APPS)) app->ProcessPeerEvent(code, &values);
        } else if (code == kDeskClosed) {
            if (iQELBundle* desk = FirstOf(sys, QEL_SYS_LIST_DESKS)) desk->ProcessPeerEvent(code, &values);
        } else {
            sys->ProcessPeerEvent(code, &values);
        }
        InlineQueue::DrainAll();
    }
    sys->Release();
    return 0;
}
