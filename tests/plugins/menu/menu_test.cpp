// The application's menu and the menu mirrors: parameters and their events, the command path
// from a mirror to the application's menu, closing, and the plug-in's registration.

#include <gtest/gtest.h>

#include <dlfcn.h>

#include "framework/qel_core.h"
#include "framework/qel_list_impl.h"
#include "framework/iqel_menu.h"
#include "framework/iqel_sys.h"
#include "plugins/menu/menu_codes.h"
#include "plugins/menu/menu_target.h"
#include "plugins/menu/menus.h"
#include "tests/support/session/session_doubles.h"

using namespace session_test;
using namespace qel_menu;

namespace {

// Records events, and whether the list it was given lends the very value a test passed.
class Recorder : public QELBundleEventImpl<iQELBundleEvent> {
public:
    CallLog log;
    // Lent pointers, kept so that a test can compare addresses. The values belong to whoever
    // triggered the event and may be gone by the time the test looks, so don't read through them.
    std::vector<iQELVar*> firstValues;
    std::vector<iQELVars*> lists;
    QELResult OnEvent(iQELBundle*, uint32_t code, iQELVars* args) override {
        log.Add(code, args);
        firstValues.push_back(QELGetListVar(args, 0));
        lists.push_back(args);
        return QEL_OK;
    }
};

uint32_t KindOf(iQELVar* v) {
    return QELGetVarKind(v);
}

// The result stays -99 when there is no value to copy, which matches neither 0 nor 1, the two
// kinds the tests expect.
int32_t I32Of(iQELVar* v) {
    int32_t x = -99;
    uint32_t size = sizeof(x);
    if (v) v->CopyData(&size, &x);
    return x;
}

// A failed lookup is reported but doesn't stop the test, and the result is then null. Callers use
// the pointer without releasing it, and only while the bundle is alive.
iQELVar* Param(iQELBundle* b, uint32_t code) {
    iQELVar* out = nullptr;
    EXPECT_EQ(b->GetParam(&out, code), QEL_OK);
    return out;
}

// Both classes are given the same flags, 0x1E. The application's menu reads them back unchanged,
// while the mirror accepts the set and still reads back 1.
TEST(Menus, KindAndFlagsParameters) {
    auto* menu = new QELMenu();
    auto* mirror = new QELMenuMirror();
    QELVarImpl<iQELVar> flags(uint32_t(0x1E));
    menu->SetParam(kParamFlags, &flags);
    mirror->SetParam(kParamFlags, &flags);
    EXPECT_EQ(QELGetVarU32(Param(menu, kParamFlags)), 0x1Eu);
    EXPECT_EQ(QELGetVarU32(Param(mirror, kParamFlags)), 1u);
    EXPECT_EQ(KindOf(Param(mirror, kParamFlags)), 3u);
    EXPECT_EQ(I32Of(Param(menu, kParamKind)), 0);
    EXPECT_EQ(I32Of(Param(mirror, kParamKind)), 1);
    EXPECT_EQ(KindOf(Param(menu, kParamKind)), 34u);
    EXPECT_EQ(KindOf(Param(mirror, kParamKind)), 34u);
    for (iQELBundle* b : {static_cast<iQELBundle*>(menu), static_cast<iQELBundle*>(mirror)}) {
        EXPECT_EQ(b->GetParam(nullptr, kParamFlags), QEL_E_ARG);
        iQELVar* out = nullptr;
        EXPECT_EQ(b->GetParam(&out, QELCC("mpxx")), QEL_E_PARAM);
        // The id has no setter event here; it is checked by reading it back through the generic
        // parameter 'bpid'.
        b->SetId(5);
        EXPECT_EQ(QELGetVarU32(Param(b, QELCC("bpid"))), 5u);
        b->Release();
    }
}

// Each set copies the value and fires its event with a list that lends the caller's value.
TEST(Menus, SettingAParameterFiresItsEventWithTheValueItself) {
    // Pairs each parameter with the event that setting it must raise. The same 12-byte value of
    // kind 64 is used for all three, flags included.
    const struct {
        uint32_t param;
        uint32_t event;
    } cases[] = {{kParamFlags, kEventFlags}, {kParamItems, kEventItems}, {kParamTitle, kEventTitle}};
    for (bool mirror : {false, true}) {
        iQELBundle* menu = mirror ? static_cast<iQELBundle*>(new QELMenuMirror()) : new QELMenu();
        Recorder events;
        menu->AddEvent(&events, nullptr, 0);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.param);
            const uint32_t items[] = {0x8016, 0, 0x8017};
            QELVarImpl<iQELVar> value(64, sizeof(items), items);
            // Comparing with the count before the set proves exactly one event per set, not merely
            // that some event arrived earlier.
            const size_t before = events.firstValues.size();
            EXPECT_EQ(menu->SetParam(c.param, &value), QEL_OK);
            ASSERT_EQ(events.firstValues.size(), before + 1);
            EXPECT_EQ(events.log.Calls().back().code, c.event);
            EXPECT_EQ(events.firstValues.back(), &value);
            // The stored value is a copy, not the caller's.
            iQELVar* stored = Param(menu, c.param);
            EXPECT_NE(stored, &value);
            // The mirror's flags are left out because they read back as 1 whatever was set, so
            // their size says nothing about the 12 bytes passed in.
            if (c.param != kParamFlags || !mirror) {
                uint32_t size = 0;
                stored->GetSize(&size);
                EXPECT_EQ(size, sizeof(items));
            }
        }
        // Refused sets must stay silent: after an unknown code and a null value the count is still
        // the one taken here.
        const size_t fired = events.log.Calls().size();
        QELVarImpl<iQELVar> value(uint32_t(1));
        EXPECT_EQ(menu->SetParam(QELCC("mpxx"), &value), QEL_E_PARAM);
        EXPECT_EQ(menu->SetParam(kParamItems, nullptr), QEL_E_ARG);
        EXPECT_EQ(events.log.Calls().size(), fired);
        // The recorder is a local of this iteration, so it is detached while the menu still
        // exists.
        menu->RemoveEvent(&events);
        menu->Release();
    }
}

// Show, flags and update need at least one input and then succeed without an event. Only the
// command raises one, and an unknown code is refused even with good input.
TEST(Menus, TheApplicationsMenuOperations) {
    auto* menu = new QELMenu();
    Recorder events;
    menu->AddEvent(&events, nullptr, 0);
    QELVarsImpl<iQELVars> one(0), none(0);
    one.Append(new QELVarImpl<iQELVar>(uint32_t(0x8017)));
    const struct {
        uint32_t code;
        iQELVars* in;
        QELResult result;
    } cases[] = {
        {kOperCommand, nullptr, QEL_E_ARG}, {kOperShow, &one, QEL_OK},         {kOperShow, &none, QEL_E_ARG},
        {kOperFlags, &one, QEL_OK},         {kOperFlags, nullptr, QEL_E_ARG},  {kOperUpdate, &one, QEL_OK},
        {kOperUpdate, &none, QEL_E_ARG},    {QELCC("moxx"), &one, QEL_E_OPER},
    };
    for (const auto& c : cases)
        EXPECT_EQ(menu->DoOper(c.code, c.in, nullptr), c.result) << c.code;
    // Checked before the valid command is sent, so the single event counted afterwards can only
    // come from that command.
    EXPECT_TRUE(events.log.Calls().empty());
    EXPECT_EQ(menu->DoOper(kOperCommand, &one, nullptr), QEL_OK);
    ASSERT_EQ(events.log.Calls().size(), 1u);
    EXPECT_EQ(events.log.Calls()[0].code, kEventAction);
    // The event carries the very list given to DoOper, not a copy of it.
    EXPECT_EQ(events.lists[0], &one);
    // Closing by the server is for mirrors; the application's menu answers the same event code
    // with an error.
    EXPECT_EQ(menu->ProcessPeerEvent(kEventClosed, &one), QEL_E_EVENT);
    menu->RemoveEvent(&events);
    menu->Release();
}

// A system object with menus attached as QELClnSys attaches them.
struct MenuSystem {
    TestSys* sys = new TestSys();
    ~MenuSystem() { sys->Release(); }
    QELMenuMirror* Mirror(uint32_t id) {
        auto* mirror = new QELMenuMirror();
        mirror->SetId(id);
        sys->Adopt(mirror, QEL_SYS_LIST_MENUS, false);
        return mirror;
    }
    // The flags are set before the menu is attached, because they decide whether it is found as
    // the application's menu: 0x1A contains bit 0x8, 0x2 does not.
    QELMenu* ApplicationMenu(uint32_t flags) {
        auto* menu = new QELMenu();
        QELVarImpl<iQELVar> value(flags);
        menu->SetParam(kParamFlags, &value);
        sys->Adopt(menu, QEL_SYS_LIST_MENUS, false);
        return menu;
    }
    uint32_t Listed() {
        iQELList* list = nullptr;
        sys->GetList(&list, QEL_SYS_LIST_MENUS);
        return QELGetListCount(list);
    }
};

// The application's menu is attached between mirrors 4 and 5, so the lookup has to pass over other
// mirrors instead of taking the first or last entry in the list.
TEST(Menus, AMirrorForwardsTheServersCommandToTheApplicationsMenu) {
    MenuSystem s;
    QELMenuMirror* first = s.Mirror(3);
    s.Mirror(4);
    QELMenu* app = s.ApplicationMenu(0x1A);
    QELMenuMirror* mirror = s.Mirror(5);
    Recorder events;
    app->AddEvent(&events, nullptr, 0);
    QELVarsImpl<iQELVars> in(0), out(0);
    in.Append(new QELVarImpl<iQELVar>(uint32_t(0x8017)));
    EXPECT_EQ(mirror->DoOper(kOperCommand, &in, &out), QEL_OK);
    // Show is accepted by a mirror but raises nothing on the application's menu, which is why the
    // count below is 1 and not 2.
    EXPECT_EQ(first->DoOper(kOperShow, &in, &out), QEL_OK);
    ASSERT_EQ(events.log.Calls().size(), 1u);
    EXPECT_EQ(events.log.Calls()[0].code, kEventAction);
    EXPECT_EQ(events.lists[0], &in);
    EXPECT_EQ(events.log.Calls()[0].values[0].U32(), 0x8017u);

    // Refused before anything is forwarded: no inputs, an id shorter than a u32, other codes.
    QELVarsImpl<iQELVars> none(0), cut(0);
    // One byte where the command id needs four: the mirror has to check the size before it reads
    // the id.
    cut.Append(new QELVarImpl<iQELVar>(uint8_t(0x17)));
    EXPECT_EQ(mirror->DoOper(kOperCommand, nullptr, nullptr), QEL_E_ARG);
    EXPECT_EQ(mirror->DoOper(kOperCommand, &none, nullptr), QEL_E_ARG);
    EXPECT_EQ(mirror->DoOper(kOperShow, &none, nullptr), QEL_E_ARG);
    EXPECT_EQ(mirror->DoOper(kOperCommand, &cut, nullptr), QEL_E_ARG);
    // Flags and update succeed on the application's menu, but a mirror refuses them as unknown
    // operations.
    for (uint32_t code : {kOperFlags, kOperUpdate, QELCC("moxx")})
        EXPECT_EQ(mirror->DoOper(code, &in, nullptr), QEL_E_OPER);
    EXPECT_EQ(events.log.Calls().size(), 1u);

    // The session window's path to the application's menu.
    EXPECT_TRUE(QELSendMenuCommand(s.sys, 0x801B));
    ASSERT_EQ(events.log.Calls().size(), 2u);
    // The helper takes a bare number and has to wrap it in a list, so this event is checked by its
    // content and not by the list's address.
    EXPECT_EQ(events.log.Calls()[1].values[0].U32(), 0x801Bu);
    app->RemoveEvent(&events);
}

// The server gets success from the mirror even when nobody can take the command, whereas
// QELSendMenuCommand tells its caller with false.
TEST(Menus, WithoutTheApplicationsMenuACommandIsSwallowed) {
    MenuSystem s;
    QELMenuMirror* mirror = s.Mirror(5);
    QELMenu* other = s.ApplicationMenu(0x2); // no bit 0x8
    Recorder events;
    other->AddEvent(&events, nullptr, 0);
    QELVarsImpl<iQELVars> in(0);
    in.Append(new QELVarImpl<iQELVar>(uint32_t(0x8017)));
    EXPECT_EQ(mirror->DoOper(kOperCommand, &in, nullptr), QEL_OK);
    EXPECT_FALSE(QELSendMenuCommand(s.sys, 0x801B));
    // This mirror was never attached, so it has no system to search; the command must still
    // succeed.
    auto* orphan = new QELMenuMirror();
    EXPECT_EQ(orphan->DoOper(kOperCommand, &in, nullptr), QEL_OK);
    orphan->Release();
    EXPECT_TRUE(events.log.Calls().empty());
    other->RemoveEvent(&events);
}

// Watches a bundle's destruction.
class Destruction : public QELBundleEventImpl<iQELBundleEvent> {
public:
    // A plain int is enough because these tests close and release the mirror on their own thread
    // and read the count straight afterwards.
    int destroyed = 0;
    QELResult OnEvent(iQELBundle*, uint32_t code, iQELVars*) override {
        if (code == QELCC("beds")) ++destroyed;
        return QEL_OK;
    }
};

TEST(Menus, TheServerClosingAMirrorFreesItOnce) {
    MenuSystem s;
    QELVarsImpl<iQELVars> none(0);
    {
        QELMenuMirror* mirror = s.Mirror(5);
        // Declared in the same block as the mirror and alive until its end, so it is still there
        // when the mirror announces its destruction.
        Destruction watch;
        mirror->AddEvent(&watch, nullptr, 0);
        // A null list is refused before anything is closed, so the mirror is still listed
        // afterwards. An empty list is enough for a real close.
        EXPECT_EQ(mirror->ProcessPeerEvent(kEventClosed, nullptr), QEL_E_ARG);
        EXPECT_EQ(s.Listed(), 1u);
        EXPECT_EQ(mirror->ProcessPeerEvent(QELCC("mexx"), &none), QEL_OK);
        EXPECT_EQ(watch.destroyed, 0);
        // The test holds no reference of its own here, so this call destroys the mirror and the
        // pointer must not be used again.
        EXPECT_EQ(mirror->ProcessPeerEvent(kEventClosed, &none), QEL_OK);
        EXPECT_EQ(watch.destroyed, 1);
        EXPECT_EQ(s.Listed(), 0u);
    }
    {
        // Closed twice while a caller (the peer's dispatch) holds it: gone from the system at
        // once, freed when the caller lets go, and only then.
        QELMenuMirror* mirror = s.Mirror(6);
        Destruction watch;
        mirror->AddEvent(&watch, nullptr, 0);
        mirror->AddRef();
        EXPECT_EQ(mirror->ProcessPeerEvent(kEventClosed, &none), QEL_OK);
        // The second close finds no parent and must drop nothing. If it released again, it would
        // take the reference added above and destroy the mirror while that holder still uses it.
        EXPECT_EQ(mirror->ProcessPeerEvent(kEventClosed, &none), QEL_OK);
        EXPECT_EQ(s.Listed(), 0u);
        EXPECT_EQ(watch.destroyed, 0);
        // Starts as a non-null pointer, so the null seen below proves that GetParent wrote it.
        iQELBundle* parent = s.sys;
        mirror->GetParent(&parent, 0);
        EXPECT_EQ(parent, nullptr);
        mirror->Release();
        EXPECT_EQ(watch.destroyed, 1);
    }
    {
        // Without a parent there is no reference to drop on the server's behalf.
        auto* mirror = new QELMenuMirror();
        EXPECT_EQ(mirror->ProcessPeerEvent(kEventClosed, &none), QEL_OK);
        // A result of 0 shows that the creating reference was still there: the close before it had
        // not used it up.
        EXPECT_EQ(mirror->Release(), 0);
    }
}

// Register is passed as a plain function pointer with no context argument, so its log and its
// setting have to be globals.
std::vector<std::string> g_registered;
int g_refuseAt = -1;

int Register(const char* classId, QELCreateInstanceFn) {
    g_registered.push_back(classId);
    // The index is that of the id just logged. With g_refuseAt 0 the first call gives 1 - 1 = 0
    // and is refused; -1 matches no index, so everything is accepted.
    return int(g_registered.size()) - 1 == g_refuseAt ? -14 : 0;
}

TEST(Menus, RegistrationStopsAtTheFirstRefusal) {
    const char* dir = getenv("QEL_LIBRARY_BIN");
    void* module = dlopen((std::string(dir ? dir : ".") + "/libqelcmenu.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    auto entry = reinterpret_cast<int (*)(QELRegisterClassFn)>(dlsym(module, "QELRegisterBundlesEntry"));
    ASSERT_NE(entry, nullptr);
    // A refused id is still logged, so refusing at 0 leaves one entry and refusing at 1 leaves
    // two. The entry function must hand back the registrar's own -14.
    const struct {
        int refuseAt;
        int result;
        std::vector<std::string> registered;
    } cases[] = {
        {-1, 0, {QELMenu_Info<>::ClassId(), QELMenuMirror_Info<>::ClassId()}},
        {0, -14, {QELMenu_Info<>::ClassId()}},
        {1, -14, {QELMenu_Info<>::ClassId(), QELMenuMirror_Info<>::ClassId()}},
    };
    for (const auto& c : cases) {
        g_registered.clear();
        g_refuseAt = c.refuseAt;
        EXPECT_EQ(entry(&Register), c.result);
        EXPECT_EQ(g_registered, c.registered);
    }
    EXPECT_EQ(entry(nullptr), QEL_E_ARG);
    // The entry pointer leads into the module, so it must not be called after this.
    dlclose(module);
}

TEST(Menus, CreatedByClassIdThroughTheCore) {
    const char* dir = getenv("QEL_LIBRARY_BIN");
    void* module = nullptr;
    ASSERT_EQ(QELCoreLoadModule((std::string(dir ? dir : ".") + "/libqelcmenu.so").c_str(), &module), 0);
    // A null interface id is accepted and creates the bundle; an interface the class doesn't offer
    // gives -14 and leaves no object to release.
    const struct {
        const char* clsid;
        const char* iid;
        int result;
    } cases[] = {
        {QELMenu_Info<>::ClassId(), QEL_IID_MENU, 0},
        {QELMenuMirror_Info<>::ClassId(), QEL_IID_MENU, 0},
        {QELMenuMirror_Info<>::ClassId(), nullptr, 0},
        {QELMenuMirror_Info<>::ClassId(), QEL_IID_PRINT, -14},
    };
    for (const auto& c : cases) {
        void* out = nullptr;
        EXPECT_EQ(QELCoreCreateBundle(c.clsid, c.iid, &out), c.result) << c.clsid;
        if (out) static_cast<iQELMenu*>(out)->Release();
    }
}

} // namespace
