// Menus through a whole session: the mirror made by class id for the server's menu and attached
// as the system object attaches it, the application's menu beside it, and the scripted server
// on the other end of the real peer, channel and sockets.

#include <gtest/gtest.h>

#include "framework/qel_classes.h"
#include "framework/qel_core.h"
#include "framework/qel_session_msgs.h"
#include "framework/iqel_menu.h"
#include "framework/iqel_sys.h"
#include "plugins/menu/menu_codes.h"
#include "tests/support/session/loopback_session.h"

using namespace session_test;
using namespace qel_menu;

namespace {

constexpr uint32_t kMirrorId = 5;

iQELMenu* CreateMenu(const char* classId) {
    static int loaded = [] {
        const char* dir = getenv("QEL_LIBRARY_BIN");
        void* module = nullptr;
        return QELCoreLoadModule((std::string(dir ? dir : ".") + "/libqelcmenu.so").c_str(), &module);
    }();
    void* out = nullptr;
    if (loaded != 0 || QELCoreCreateBundle(classId, QEL_IID_MENU, &out) != 0) return nullptr;
    return static_cast<iQELMenu*>(out);
}

// Watches a bundle's destruction.
class Destruction : public QELBundleEventImpl<iQELBundleEvent> {
public:
    std::atomic<int> destroyed{0};
    QELResult OnEvent(iQELBundle*, uint32_t code, iQELVars*) override {
        if (code == QELCC("beds")) ++destroyed;
        return QEL_OK;
    }
};

uint32_t ListedMenus(TestSys* sys) {
    iQELList* list = nullptr;
    sys->GetList(&list, QEL_SYS_LIST_MENUS);
    QELRefGuard guard(list);
    return QELGetListCount(list);
}

TEST(MenuSession, ItemsGoOutCommandsComeBackAndTheServerClosesTheMirror) {
    LoopbackSession s;
    ASSERT_TRUE(s.OpenRunning()) << s.error;
    iQELMenu* app = CreateMenu(QELMenu_Info<>::ClassId());
    iQELMenu* mirror = CreateMenu(QELMenuMirror_Info<>::ClassId());
    ASSERT_TRUE(app && mirror);
    QELVarImpl<iQELVar> appFlags(uint32_t(0x1A));
    app->SetParam(kParamFlags, &appFlags);
    Recorder commands;
    app->AddEvent(&commands, nullptr, 0);
    Destruction watch;
    mirror->AddEvent(&watch, nullptr, 0);
    mirror->SetId(kMirrorId);
    ASSERT_TRUE(s.sys->Adopt(app, QEL_SYS_LIST_MENUS));
    ASSERT_TRUE(s.sys->Adopt(mirror, QEL_SYS_LIST_MENUS));

    // The application sets the items on the mirror: the server hears them.
    const uint32_t items[] = {0x8016, 0x8017, 0, 0x801F};
    QELVarImpl<iQELVar> itemValue(64, sizeof(items), items);
    QELVarImpl<iQELVar> title("Window");
    mirror->SetParam(kParamTitle, &title);
    mirror->SetParam(kParamItems, &itemValue);
    app->SetParam(kParamItems, &itemValue);
    std::string failure;
    ASSERT_TRUE(s.server.Run({Step::Expect(QELMSG_MODULE_EVENT,
                                           [&](const Received& r) {
                                               ASSERT_EQ(r.parts.size(), 2u);
                                               _HQEL_MEVENT head;
                                               ASSERT_TRUE(head.Decode(r.parts[0].bytes.data(),
                                                                       uint32_t(r.parts[0].bytes.size())));
                                               EXPECT_EQ(head.module, QEL_MODULE_MENU);
                                               EXPECT_EQ(head.bundleId, kMirrorId);
                                               EXPECT_EQ(head.event, kEventItems);
                                               EXPECT_EQ(r.parts[1].kind, 64u);
                                               EXPECT_EQ(r.parts[1].bytes.size(), sizeof(items));
                                               EXPECT_EQ(r.parts[1].U32(), 0x8016u);
                                           })},
                             &failure))
        << failure;

    // The server picks an item: the application's menu raises 'meac' with the command, and the
    // server gets the operation's result.
    ASSERT_TRUE(s.server.Run(
        {Step::Send(QELMSG_REMOTE_OPERATION,
                    {Part::Route(QEL_MODULE_MENU, kMirrorId, 0x41, kOperCommand, 4), Part::U32(0x8017)}),
         Step::Expect(QELMSG_OPERATION_RESULT,
                      [](const Received& r) {
                          _HQEL_ROUTE route;
                          ASSERT_TRUE(r.Route(&route));
                          EXPECT_EQ(route.id, 0x41u);
                          EXPECT_EQ(route.result, QEL_OK);
                      })},
        &failure))
        << failure;
    ASSERT_TRUE(commands.log.WaitFor(kEventAction, 1, kLoopbackWait));
    const auto calls = commands.log.Calls();
    const auto action =
        std::find_if(calls.begin(), calls.end(), [](const SeenCall& c) { return c.code == kEventAction; });
    ASSERT_EQ(action->values.size(), 1u);
    EXPECT_EQ(action->values[0].U32(), 0x8017u);

    // The server closes its menu twice: the mirror leaves the system once and is freed once.
    const auto close =
        Step::Send(QELMSG_SERVER_EVENT, {Part::Route(QEL_MODULE_MENU, kMirrorId, kEventClosed, 0, 0)});
    ASSERT_TRUE(s.server.Run({close, close}, &failure)) << failure;
    ASSERT_TRUE(WaitUntil([&] { return watch.destroyed.load() == 1; }));
    EXPECT_EQ(ListedMenus(s.sys), 1u);
    // The session goes on: another command reaches nobody but is still answered.
    ASSERT_TRUE(s.server.Run(
        {Step::Send(QELMSG_REMOTE_OPERATION,
                    {Part::Route(QEL_MODULE_MENU, kMirrorId, 0x42, kOperCommand, 4), Part::U32(0x8017)}),
         Step::Expect(QELMSG_OPERATION_RESULT)},
        &failure))
        << failure;
    EXPECT_EQ(commands.log.Count(kEventAction), 1u);
    EXPECT_EQ(watch.destroyed.load(), 1);
    app->RemoveEvent(&commands);
}

} // namespace
