// The system object's server commands and operations, its children with their events, and the
// applications and desktops they create.

#include <gtest/gtest.h>

#include "framework/iqel_desk.h"
#include "framework/qel_core.h"
#include "platform/base/notification_center.h"
#include "sys/objects/cln_desk.h"
#include "tests/support/features/feature_fixtures.h"
#include "tests/support/session/peer_support.h"
#include "tests/sys/objects/objects_support.h"

using namespace objects_test;

namespace {

// Six values, the last being the state, which may be left out. The second is 100 + id, so id 5
// gives 105 and a check can tell the two numbers apart.
Values AppValues(uint32_t id, const char* name = "app") {
    Values v;
    v.U32(id).U32(100 + id).Text(name).Text("exe").U32(0x10).U32(0x80000001);
    return v;
}

// Nine values, the fewest a window announcement may have. The bounds are four 16-bit numbers in
// one value of kind 69, so the right edge is 3. The -63 travels in an unsigned value and must come
// out signed.
Values WindowValues(uint32_t id) {
    Values v;
    v.U32(id).U32(0).Text("title").U32(0x4).U32(0x1).Bytes(69, Le16({1, 2, 3, 4})).U32(1).U32(-63).U32(3);
    return v;
}

// The feature plug-in stand-ins, registered with the core for one test.
struct FeatureFixtures {
    // Stays null when loading fails, so the destructor unloads only what was really loaded. The
    // object must outlive whatever the module created, because unloading takes away the code those
    // components run.
    void* module = nullptr;
    FeatureFixtures() {
        const std::string path =
            std::string(std::getenv("QEL_TEST_FIXTURES")) + "/" + kFeatureFixturesLibrary;
        EXPECT_EQ(QELCoreLoadModule(path.c_str(), &module), QEL_OK) << path;
    }
    ~FeatureFixtures() {
        if (module) QELCoreUnloadModule(module);
    }
};

TEST(SysCommands, MalformedOrEarlyCommandsAreRefusedWithTheirResults) {
    // The values come from a function and not a ready list because each case is sent twice, to a
    // started and to an unstarted object, and each call gets its own fresh list.
    struct Case {
        const char* what;
        uint32_t code;
        std::function<void(Values&)> fill;
        QELResult result;
    };
    // Too few values, an id of 0 or a missing name give QEL_E_ARG, and an unknown code gives
    // QEL_E_EVENT. A cursor record with unusable bytes still returns QEL_OK: the result speaks for
    // the value list, and the cursor count shows that the record was dropped.
    const Case cases[] = {
        {"sena with 4 values", QEL_SYS_EVENT_NEW_APP, [](Values& v) { v.U32(1).U32(2).Text("a").Text("b"); },
         QEL_E_ARG},
        {"sena with id 0", QEL_SYS_EVENT_NEW_APP,
         [](Values& v) { v.U32(0).U32(2).Text("a").Text("b").U32(0); }, QEL_E_ARG},
        {"sena without a name", QEL_SYS_EVENT_NEW_APP,
         [](Values& v) { v.U32(1).U32(2).Add(66, nullptr, 0).Text("b").U32(0); }, QEL_E_ARG},
        {"send with 3 values", kSysNewDesk, [](Values& v) { v.U32(1).Text("d").U32(0); }, QEL_E_ARG},
        {"send with id 0", kSysNewDesk, [](Values& v) { v.U32(0).Text("d").U32(0).U32(0); }, QEL_E_ARG},
        {"senm without values", QEL_SYS_EVENT_NEW_MENU, [](Values&) {}, QEL_E_ARG},
        {"senm with id 0", QEL_SYS_EVENT_NEW_MENU, [](Values& v) { v.U32(0); }, QEL_E_ARG},
        {"senp with 3 values", QEL_SYS_EVENT_NEW_PRINT, [](Values& v) { v.U32(1).U32(2).U32(3); }, QEL_E_ARG},
        {"sesc without values", kSysSetCursor, [](Values&) {}, QEL_E_ARG},
        {"sesc with a damaged record", kSysSetCursor,
         [](Values& v) { v.Bytes(64, std::vector<uint8_t>(41, 0xFF)); }, QEL_OK},
        {"sesc with a header only", kSysSetCursor,
         [](Values& v) { v.Bytes(64, std::vector<uint8_t>(20, 0)); }, QEL_OK},
        {"sefl without values", kSysSetFlags, [](Values&) {}, QEL_E_ARG},
        {"secb without values", QEL_SYS_EVENT_CLIPBOARD, [](Values&) {}, QEL_E_ARG},
        {"an unknown command", QELCC("sexx"), [](Values& v) { v.U32(1); }, QEL_E_EVENT},
    };
    for (const Case& c : cases) {
        // A new object per case keeps the list and cursor counts from carrying over, so a failure
        // points at its own row.
        StartedSys s;
        Values v;
        c.fill(v);
        EXPECT_EQ(s.sys->ProcessPeerEvent(c.code, v), c.result) << c.what;
        EXPECT_EQ(s.Count(QEL_SYS_LIST_APPS) + s.Count(QEL_SYS_LIST_DESKS), 0u) << c.what;
        EXPECT_EQ(s.host.cursorsMade, 0) << c.what << ": an unusable cursor record makes no cursor";

        // Built without Start. The same commands then return QEL_OK, even the malformed and
        // unknown ones, and raise no event, so the started check must come before the checks on
        // code and values.
        StartedSys early(false);
        Values again;
        c.fill(again);
        EXPECT_EQ(early.sys->ProcessPeerEvent(c.code, again), QEL_OK) << c.what << " before Start";
        EXPECT_TRUE(early.events.log.Calls().empty()) << c.what << " before Start";
    }
}

TEST(SysCommands, MonitorAndKlRecordsAreCopiedOnlyWhenWhole) {
    StartedSys s(false);
    std::vector<std::string> notes;
    // The token is kept because the observer writes to a local vector. It has to be removed before
    // the test returns, or a later notification would reach a vector that is gone.
    const uint64_t token = qelp::NotificationCenter::defaultCenter().addObserver(
        &notes, "QELCLN_RResDidUpdate", nullptr,
        [&](const qelp::Notification& n) { notes.push_back(n.name); });
    Values monitors;
    // A record is 72 bytes plus 16 per mode, so two modes need 104 and 103 is refused. The count
    // 0x10000000 times 16 is 2^32, which wraps to 0 in 32 bits: with such arithmetic 72 bytes
    // would seem enough and the 200-byte value would pass. The first and last records remain.
    monitors
        .Bytes(72, Monitor(800, 600, 2, 72 + 32))      // whole, with two modes
        .Bytes(64, Monitor(800, 600, 2, 72 + 31))      // tail cut short
        .Bytes(64, Monitor(800, 600, 0x10000000, 200)) // a count whose size would wrap 32 bits
        .Bytes(64, std::vector<uint8_t>(71, 0))        // shorter than the record
        .Bytes(72, Monitor(1024, 768, 0, 72));
    EXPECT_EQ(s.sys->ProcessPeerEvent(kSysMonitors, monitors), QEL_OK) << "accepted before Start";
    iQELList* list = nullptr;
    s.sys->GetList(&list, kSysListMonitors);
    ASSERT_EQ(QELGetListCount(list), 2u);
    uint32_t size = 0;
    QELGetListVar(static_cast<iQELVars*>(list), 0)->GetSize(&size);
    EXPECT_EQ(size, 72u + 32u);
    // One event and one notification for the whole command, not one per record.
    EXPECT_EQ(s.events.log.Count(kSysMonitors), 1u);
    EXPECT_EQ(notes.size(), 1u);

    // An empty command is valid here, unlike for the cursor, flag and clipboard commands. It
    // replaces the old set with nothing and still raises its event. The list pointer fetched
    // earlier shows the change, so the list is emptied in place.
    EXPECT_EQ(s.sys->ProcessPeerEvent(kSysMonitors, Values()), QEL_OK);
    EXPECT_EQ(QELGetListCount(list), 0u) << "no values empty the list";
    EXPECT_EQ(s.events.log.Count(kSysMonitors), 2u);
    qelp::NotificationCenter::defaultCenter().removeObserver(token);

    s.sys->Start(nullptr);
    Values kl;
    // 136 bytes is the shortest accepted record: 135 is refused and 200 is taken although it is
    // longer. The kind of the value does not decide, since 81 and 64 both pass.
    kl.Bytes(81, std::vector<uint8_t>(136, 7))
        .Bytes(64, std::vector<uint8_t>(135, 1))
        .Bytes(64, std::vector<uint8_t>(200, 2));
    EXPECT_EQ(s.sys->ProcessPeerEvent(kSysKlRecords, kl), QEL_OK);
    EXPECT_EQ(s.Count(kSysListKlRecords), 2u) << "the 135-byte value is refused";
    ASSERT_EQ(s.events.log.Count(kSysKlRecords), 1u);
    EXPECT_EQ(s.events.log.Calls().back().values.size(), 3u) << "'sekl' carries the command's own values";
}

TEST(SysChildren, ApplicationsAndDesktopsAppearAndLeaveWithTheirEvents) {
    StartedSys s;
    Logs logs;
    ASSERT_EQ(s.sys->ProcessPeerEvent(kSysNewDesk, Values().U32(9).Text("desk").U32(0).U32(2)), QEL_OK);
    ASSERT_EQ(s.sys->ProcessPeerEvent(QEL_SYS_EVENT_NEW_APP, AppValues(5)), QEL_OK);
    // A taken id is refused with an error and a log line, and the event list below shows that
    // nothing is raised for it.
    EXPECT_EQ(s.sys->ProcessPeerEvent(QEL_SYS_EVENT_NEW_APP, AppValues(5, "again")), QEL_E_BUNDLE);
    EXPECT_TRUE(logs.Contains("Application already registerd: 5"));
    EXPECT_EQ(s.sys->ProcessPeerEvent(kSysNewDesk, Values().U32(9).Text("x").U32(0).U32(0)), QEL_E_BUNDLE);
    EXPECT_TRUE(logs.Contains("Desktop already registerd: 9"));
    EXPECT_EQ(
        s.sys->ProcessPeerEvent(QEL_SYS_EVENT_NEW_APP, Values().U32(6).U32(1).Text("five").Text("e").U32(0)),
        QEL_OK);

    // Each accepted child gives two events, the announcement first and then the child's own
    // created event. Three children were accepted, so there are six codes; the two refused
    // duplicates add none.
    EXPECT_EQ(s.events.Codes(), (std::vector<uint32_t>{kSysNewDesk, kDeskCreated, QEL_SYS_EVENT_NEW_APP,
                                                       kAppCreated, QEL_SYS_EVENT_NEW_APP, kAppCreated}));
    // Index 2, because the desktop's two events come first. The event has six values like the
    // command, but the flags are 0x10 | 0x1, and the name carries its terminating NUL, hence the
    // length of 4.
    const SeenCall sena = s.events.log.Calls()[2];
    ASSERT_EQ(sena.values.size(), 6u);
    EXPECT_EQ(sena.values[0].U32(), 5u);
    EXPECT_EQ(sena.values[1].kind, 34u);
    EXPECT_EQ(sena.values[1].U32(), 105u);
    EXPECT_EQ(std::string(sena.values[2].bytes.begin(), sena.values[2].bytes.end()), std::string("app", 4));
    EXPECT_EQ(sena.values[4].U32(), 0x11u) << "announced objects get flag 0x1";
    auto* app6 = static_cast<iQELApp*>(s.Find(QEL_SYS_LIST_APPS, 6));
    // Starts at 99 so that a call leaving the variable untouched cannot pass for state 0.
    uint32_t state = 99;
    app6->GetState(&state);
    EXPECT_EQ(state, 0u) << "five values: state 0";

    iQELBundle* desk = nullptr;
    EXPECT_EQ(s.sys->GetListItem(&desk, 0), QEL_OK);
    EXPECT_EQ(desk, s.Find(QEL_SYS_LIST_DESKS, 9));

    // The server closes an application while someone else holds a reference, and closes it again.
    iQELBundle* app5 = s.Find(QEL_SYS_LIST_APPS, 5);
    // Without this reference the first close could free the application, and the second close and
    // the parent query would use a dead object.
    app5->AddRef();
    EXPECT_EQ(app5->ProcessPeerEvent(QEL_APP_EVENT_CLOSED, nullptr), QEL_OK);
    EXPECT_EQ(app5->ProcessPeerEvent(QEL_APP_EVENT_CLOSED, nullptr), QEL_OK);
    EXPECT_EQ(s.Find(QEL_SYS_LIST_APPS, 5), nullptr);
    // A non-null start value shows that GetParent really writes null once the application has left
    // its parent.
    iQELBundle* parent = reinterpret_cast<iQELBundle*>(1);
    app5->GetParent(&parent, 0);
    EXPECT_EQ(parent, nullptr);
    EXPECT_EQ(s.events.log.Count(QEL_APP_EVENT_CLOSED), 1u);
    app5->RemoveEvent(&s.events);
    app5->Release();

    EXPECT_EQ(desk->ProcessPeerEvent(kDeskClosed, nullptr), QEL_OK);
    EXPECT_EQ(s.Count(QEL_SYS_LIST_DESKS), 0u);
    // The pointer still holds the closed desktop's address, so the failing call must overwrite it
    // with null and not just return an error.
    EXPECT_EQ(s.sys->GetListItem(&desk, 0), QEL_INVALID_RESOURCE);
    EXPECT_EQ(desk, nullptr);

    s.sys->Stop();
    EXPECT_EQ(s.Count(QEL_SYS_LIST_APPS), 0u);
    std::vector<uint32_t> codes = s.events.Codes();
    // Destroy events are dropped so that the check does not depend on when objects die. What
    // remains at the end is the desktop closed by the server, then application 6 closed by Stop,
    // then the stopped event: children close before the system object reports that it has stopped.
    std::erase(codes, QEL_BUNDLE_EVENT_DESTROY);
    EXPECT_EQ(std::vector<uint32_t>(codes.end() - 3, codes.end()),
              (std::vector<uint32_t>{kDeskClosed, QEL_APP_EVENT_CLOSED, QEL_SYS_EVENT_STOPPED}));
}

TEST(SysChildren, WindowsAreAnnouncedAttachedAndDetachedOnce) {
    Recorder deskEvents, windowEvents; // outlive the objects they hear
    StartedSys s;
    s.sys->ProcessPeerEvent(kSysNewDesk, Values().U32(9).Text("desk").U32(0).U32(0));
    s.sys->ProcessPeerEvent(QEL_SYS_EVENT_NEW_APP, AppValues(5));
    auto* app = static_cast<QELClnApp*>(s.Find(QEL_SYS_LIST_APPS, 5));
    auto* desk = static_cast<QELClnDesk*>(s.Find(QEL_SYS_LIST_DESKS, 9));
    // Keeps this recorder to the desktop's own events, so the exact code lists and counts below
    // are not mixed with those of other objects.
    deskEvents.followChildren = false;
    desk->AddEvent(&deskEvents, nullptr, 0);
    Logs logs;

    // Removing index 8 leaves eight values, one short. The refused commands must make no window,
    // which the window count of 1 after the good command confirms.
    Values eight = WindowValues(0x50001);
    eight.Get()->DeleteAt(8);
    EXPECT_EQ(app->ProcessPeerEvent(QEL_APP_EVENT_NEW_WINDOW, eight), QEL_E_ARG);
    EXPECT_EQ(app->ProcessPeerEvent(QEL_APP_EVENT_NEW_WINDOW, WindowValues(0)), QEL_E_ARG);
    ASSERT_EQ(app->ProcessPeerEvent(QEL_APP_EVENT_NEW_WINDOW, WindowValues(0x50001)), QEL_OK);
    ASSERT_EQ(s.host.windows.size(), 1u);
    FixtureWindow* w1 = s.host.windows[0];
    EXPECT_EQ(w1->init.flags, 0x5u);
    EXPECT_EQ(w1->init.bounds.right, 3);
    EXPECT_EQ(w1->init.zoom, -63);
    EXPECT_EQ(w1->localWindows, 1);
    // A repeated window id returns QEL_OK, unlike a repeated application id, but it is logged in
    // decimal (0x50001 is 327681) and makes no second window.
    EXPECT_EQ(app->ProcessPeerEvent(QEL_APP_EVENT_NEW_WINDOW, WindowValues(0x50001)), QEL_OK);
    EXPECT_TRUE(logs.Contains("Window already registered: 327681"));
    EXPECT_EQ(s.host.windows.size(), 1u);

    // Held in a local so that begin, end and the reference to the found call all belong to one
    // container that lives through the checks.
    const std::vector<SeenCall> calls = s.events.log.Calls();
    const auto found = std::find_if(calls.begin(), calls.end(),
                                    [](const SeenCall& c) { return c.code == QEL_APP_EVENT_NEW_WINDOW; });
    ASSERT_NE(found, calls.end());
    const SeenCall& aenw = *found;
    ASSERT_EQ(aenw.values.size(), 9u);
    EXPECT_EQ(aenw.values[0].U32(), 0x50001u) << "'bpid' first";
    EXPECT_EQ(aenw.values[2].kind, 66u);
    EXPECT_EQ(deskEvents.Codes(), (std::vector<uint32_t>{kDeskWindowAttached}));
    // The announcement has already attached the window to the desktop, so adding it by hand
    // reports that it exists.
    EXPECT_EQ(desk->AddWindow(w1), QEL_EXISTS);

    // A window the application takes off raises 'wecl' and leaves its desktop once.
    w1->AddEvent(&windowEvents, nullptr, 0);
    // Keeps the window alive after the application lets go of it, because it is still passed to
    // RemoveWindow and the listener must still be taken off it.
    w1->AddRef();
    EXPECT_EQ(app->DeleteChild(w1), QEL_OK);
    EXPECT_EQ(windowEvents.Codes(), (std::vector<uint32_t>{QEL_WND_EVENT_CLOSED}));
    EXPECT_EQ(deskEvents.log.Count(kDeskWindowDetached), 1u);
    // Not found, because DeleteChild has already taken the window off the desktop. A second
    // removal therefore has nothing to do and the detached count stays at 1.
    EXPECT_EQ(desk->RemoveWindow(w1), QEL_NOT_FOUND);
    w1->RemoveEvent(&windowEvents);
    w1->Release();

    // Windows that die with their application raise no 'wecl'; their desktop hears 'beds' once.
    app->ProcessPeerEvent(QEL_APP_EVENT_NEW_WINDOW, WindowValues(0x50002));
    ASSERT_EQ(s.host.windows.size(), 2u);
    // Index 1, since the host's list still contains the first window's entry. That entry must not
    // be used any more after the release above.
    s.host.windows[1]->AddEvent(&windowEvents, nullptr, 0);
    app->ProcessPeerEvent(QEL_APP_EVENT_CLOSED, nullptr);
    EXPECT_EQ(windowEvents.log.Count(QEL_WND_EVENT_CLOSED), 1u) << "only the first window's";
    // Only the second window counts here: the listener was taken off the first one before its last
    // release. The detached count of 2 is one per window.
    EXPECT_EQ(windowEvents.log.Count(QEL_BUNDLE_EVENT_DESTROY), 1u);
    EXPECT_EQ(deskEvents.log.Count(kDeskWindowDetached), 2u);
    uint32_t attached = 99;
    iQELList* list = nullptr;
    desk->GetList(&list, kDeskListWindows);
    attached = QELGetListCount(list);
    EXPECT_EQ(attached, 0u);
    desk->RemoveEvent(&deskEvents);
}

TEST(SysChildren, WindowlessApplicationsReportTheMissingWindow) {
    StartedSys s;
    // The host now gives no window, so the application has to report QEL_E_WINDOW and must not put
    // an empty entry in its list.
    s.host.makeWindows = false;
    s.sys->ProcessPeerEvent(QEL_SYS_EVENT_NEW_APP, AppValues(5));
    auto* app = static_cast<QELClnApp*>(s.Find(QEL_SYS_LIST_APPS, 5));
    EXPECT_EQ(app->ProcessPeerEvent(QEL_APP_EVENT_NEW_WINDOW, WindowValues(0x50001)), QEL_E_WINDOW);
    iQELList* list = nullptr;
    app->GetList(&list, QEL_APP_LIST_WINDOWS);
    EXPECT_EQ(QELGetListCount(list), 0u);
}

TEST(SysApps, StateOperationsAndParameters) {
    StartedSys s;
    s.sys->ProcessPeerEvent(QEL_SYS_EVENT_NEW_APP, AppValues(5));
    auto* app = static_cast<QELClnApp*>(s.Find(QEL_SYS_LIST_APPS, 5));
    // The application starts with state 0x80000001. Sending 0x2 gives 0x80000002: the new value
    // replaces the low bits and is not merged with the old 0x1, while the top bit is set whether
    // or not the server sent it.
    const struct { uint32_t value, expected; } states[] = {{0x2, 0x80000002}, {0x80000004, 0x80000004}};
    for (auto c : states) {
        EXPECT_EQ(app->ProcessPeerEvent(kAppState, Values().U32(c.value)), QEL_OK);
        uint32_t state = 0;
        app->GetState(&state);
        EXPECT_EQ(state, c.expected);
    }
    EXPECT_EQ(app->ProcessPeerEvent(kAppState, Values()), QEL_E_ARG);
    Recorder ops;
    ops.followChildren = false;
    app->AddEvent(&ops, nullptr, 0);
    // Operations on an application are not carried out locally. Each becomes a request whose only
    // value is its own code, in the order of the calls, and null arguments are accepted.
    const uint32_t codes[] = {kAppOperClose, kAppOperHide, kAppOperShow, kAppOperActivate,
                              kAppOperDeactivate};
    for (uint32_t code : codes)
        EXPECT_EQ(app->DoOper(code, nullptr, nullptr), QEL_OK);
    const std::vector<SeenCall> calls = ops.log.Calls();
    ASSERT_EQ(calls.size(), 5u);
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(calls[i].code, QEL_BUNDLE_EVENT_DOOPER);
        ASSERT_EQ(calls[i].values.size(), 1u);
        EXPECT_EQ(calls[i].values[0].U32(), codes[i]);
    }
    EXPECT_EQ(app->DoOper(QELCC("aoxx"), nullptr, nullptr), QEL_E_OPER);
    EXPECT_EQ(app->SetParam(kAppParamName, nullptr), QEL_E_PARAM);
    app->RemoveEvent(&ops);
}

TEST(SysDesks, StateChangesRaiseOnlyWhenTheStateChanges) {
    // Made without a system object, so the test owns the first reference and gives it back with
    // Release at the end. The initial state 0x2 is what the first step builds on.
    auto* desk = new QELClnDesk(3, "d", 1, 0x2);
    Recorder events;
    events.followChildren = false;
    desk->AddEvent(&events, nullptr, 0);
    // Each step starts from the state the one before left. Show finds 0x2 already set and raises
    // nothing, activate adds 0x4 to give 0x6, deactivate takes it away, hide clears 0x2, and the
    // second hide changes nothing. The running count is 0, 1, 2, 3, 3.
    const struct {
        uint32_t oper, state;
        bool raised;
    } steps[] = {{kDeskOperShow, 0x2, false},
                 {kDeskOperActivate, 0x6, true},
                 {kDeskOperDeactivate, 0x2, true},
                 {kDeskOperHide, 0x0, true},
                 {kDeskOperHide, 0x0, false}};
    size_t raised = 0;
    for (auto step : steps) {
        EXPECT_EQ(desk->DoOper(step.oper, nullptr, nullptr), QEL_OK);
        uint32_t state = 99;
        desk->GetState(&state);
        EXPECT_EQ(state, step.state);
        raised += step.raised;
        EXPECT_EQ(events.log.Count(kDeskState), raised);
    }
    // The code of a server event is not an operation, so DoOper refuses it. Unknown events and
    // lists have error codes of their own.
    EXPECT_EQ(desk->DoOper(kDeskClosed, nullptr, nullptr), QEL_E_OPER);
    EXPECT_EQ(desk->ProcessPeerEvent(QELCC("dexx"), nullptr), QEL_E_EVENT);
    iQELList* list = nullptr;
    EXPECT_EQ(desk->GetList(&list, QELCC("blch")), QEL_E_LIST);
    const char* name = nullptr;
    desk->GetName(&name);
    EXPECT_STREQ(name, "d");

    TestHost host;
    QELWindowInit init;
    init.id = 1;
    auto* window = new FixtureWindow(init);
    EXPECT_EQ(desk->AddWindow(window), QEL_OK);
    // Detaching all windows is silent, unlike a window leaving through its application, which
    // raises a detached event. The link must really be gone, or the window's release below would
    // still reach the desktop.
    EXPECT_EQ(desk->DetachAllWindows(), QEL_OK);
    EXPECT_EQ(events.log.Count(kDeskWindowDetached), 0u);
    window->Release(); // its 'beds' reaches nobody
    EXPECT_EQ(events.log.Count(kDeskWindowDetached), 0u);
    desk->RemoveEvent(&events);
    desk->Release();
}

TEST(SysFeatures, ComponentsAreCreatedByClassIdWithModeAndFormFirst) {
    // The test hears 'sens' and reads what the engine had been given by then.
    struct Probe : QELBundleEventImpl<iQELBundleEvent> {
        std::function<void(iQELVars*)> onSound;
        QELResult OnEvent(iQELBundle*, uint32_t code, iQELVars* args) override {
            if (code == QEL_SYS_EVENT_NEW_SOUND) onSound(args);
            return QEL_OK;
        }
    } probe;
    FeatureFixtures fixtures; // outlives the components it made
    StartedSys s;
    uint32_t modeAtEvent = 0, formAtEvent = 0;
    // Reads the parameters inside the event, not after the command returns, so the test fails if
    // the engine is announced before it has its mode and form. It also needs the engine to be in
    // the list by then.
    probe.onSound = [&](iQELVars*) {
        iQELBundle* engine = s.Find(QEL_SYS_LIST_SOUNDS, 44);
        modeAtEvent = QELGetVarU32(QELGetBundleParam(engine, kFxParamMode));
        formAtEvent = QELGetVarU32(QELGetBundleParam(engine, kFxParamForm));
    };
    s.sys->AddEvent(&probe, nullptr, 0);
    // Only the first byte is set, so reading the leading four bytes as a little-endian number
    // gives 0x33. The mode bytes 0x22, 0, 0, 0 give 0x22 in the same way.
    std::vector<uint8_t> form(24, 0);
    form[0] = 0x33;
    Values sound;
    sound.U32(44).U32(0x2).Bytes(88, {0x22, 0, 0, 0}).Bytes(97, form).Bytes(64, {1});
    EXPECT_EQ(s.sys->ProcessPeerEvent(QEL_SYS_EVENT_NEW_SOUND, sound), QEL_OK);
    EXPECT_EQ(modeAtEvent, 0x22u);
    EXPECT_EQ(formAtEvent, 0x33u);
    EXPECT_EQ(s.events.Codes().back(), QEL_SYS_EVENT_NEW_SOUND);

    EXPECT_EQ(s.sys->ProcessPeerEvent(QEL_SYS_EVENT_NEW_PRINT, Values().U32(45).U32(1).U32(0).U32(0)),
              QEL_OK);
    EXPECT_NE(s.Find(QEL_SYS_LIST_PRINTS, 45), nullptr);
    EXPECT_EQ(s.sys->ProcessPeerEvent(QEL_SYS_EVENT_NEW_MENU, Values().U32(46)), QEL_OK);
    Logs logs;
    EXPECT_EQ(s.sys->ProcessPeerEvent(QEL_SYS_EVENT_NEW_MENU, Values().U32(46)), QEL_E_MENU);
    EXPECT_TRUE(logs.Contains("Menu already registerd: 46"));
    iQELBundle* target = s.sys->FindMirrorTargetMenu();
    EXPECT_EQ(target, s.Find(QEL_SYS_LIST_MENUS, 46));
    // The returned menu carries a reference that the caller must release. The test for null is
    // needed because EXPECT_EQ does not stop the test when the lookup fails.
    if (target) target->Release();

    const std::vector<uint32_t> order{QEL_SYS_EVENT_NEW_SOUND, QEL_SYS_EVENT_NEW_PRINT,
                                      QEL_SYS_EVENT_NEW_MENU};
    std::vector<uint32_t> seen;
    // Other events are filtered out, leaving the announcements alone. One entry for each kind also
    // shows that the refused second menu with id 46 was not announced.
    for (uint32_t code : s.events.Codes())
        if (std::find(order.begin(), order.end(), code) != order.end()) seen.push_back(code);
    EXPECT_EQ(seen, order);
    s.sys->Stop();
    EXPECT_EQ(s.Count(QEL_SYS_LIST_SOUNDS) + s.Count(QEL_SYS_LIST_PRINTS) + s.Count(QEL_SYS_LIST_MENUS), 0u);
    s.sys->RemoveEvent(&probe);
}

TEST(SysFeatures, MissingPlugInsAreLoggedAndAddNothing) {
    StartedSys s;
    Logs logs;
    // No plug-in is loaded in this test. Sound and print still return QEL_OK and only log the
    // failure with its error number, while a menu that cannot be made fails the command with
    // QEL_E_MENU.
    EXPECT_EQ(s.sys->ProcessPeerEvent(QEL_SYS_EVENT_NEW_SOUND, Values().U32(1)), QEL_OK);
    EXPECT_EQ(s.sys->ProcessPeerEvent(QEL_SYS_EVENT_NEW_PRINT, Values().U32(2).U32(0).U32(0).U32(0)), QEL_OK);
    EXPECT_EQ(s.sys->ProcessPeerEvent(QEL_SYS_EVENT_NEW_MENU, Values().U32(3)), QEL_E_MENU);
    EXPECT_TRUE(logs.Contains("Could not create sound input engine, err=-14"));
    EXPECT_TRUE(logs.Contains("Could not create print client, err=-14"));
    EXPECT_TRUE(logs.Contains("Could not create menu mirror: 3"));
    EXPECT_EQ(s.Count(QEL_SYS_LIST_SOUNDS) + s.Count(QEL_SYS_LIST_PRINTS) + s.Count(QEL_SYS_LIST_MENUS), 0u);
}

TEST(SysOperations, OperationsForTheServerAreRaisedAsRequests) {
    StartedSys s;
    // Without a value the mode must stay at its initial setting and no request may go out. With
    // 0x77 the operation does two things: it stores the mode locally and raises a request.
    EXPECT_EQ(s.sys->DoOper(kSysOperImageMode, Values(), nullptr), QEL_E_ARG);
    EXPECT_EQ(QELGetVarU32(QELGetBundleParam(s.sys, kSysParamMode)), QELClnSys::kInitialMode);
    EXPECT_EQ(s.sys->DoOper(kSysOperImageMode, Values().U32(0x77), nullptr), QEL_OK);
    EXPECT_EQ(QELGetVarU32(QELGetBundleParam(s.sys, kSysParamMode)), 0x77u);
    for (uint32_t code : {kSysOperMonitorMode, kSysOperCommand, kSysOperGc, kSysOperKm})
        EXPECT_EQ(s.sys->DoOper(code, Values().U32(1), nullptr), QEL_OK);
    const std::vector<SeenCall> calls = s.events.log.Calls();
    // One request from the accepted image mode and four from the loop; the refused call added
    // none. Each holds the operation code and the caller's value as kind 86.
    ASSERT_EQ(calls.size(), 5u);
    for (const SeenCall& call : calls) {
        EXPECT_EQ(call.code, QEL_BUNDLE_EVENT_DOOPER);
        ASSERT_EQ(call.values.size(), 2u);
        EXPECT_EQ(call.values[1].kind, 86u);
    }
    EXPECT_EQ(calls.back().values[0].U32(), kSysOperKm);
    EXPECT_EQ(s.sys->DoOper(QELCC("soxx"), nullptr, nullptr), QEL_E_OPER);
    // Shutdown and the operation after it both accept null arguments. Flag 0x40000 must be clear
    // once shutdown returns.
    EXPECT_EQ(s.sys->DoOper(kSysOperShutdown, nullptr, nullptr), QEL_OK);
    EXPECT_EQ(s.Flags() & 0x40000, 0u);
    EXPECT_EQ(s.sys->DoOper(kSysOperGo, nullptr, nullptr), QEL_OK);
}

} // namespace
