// The plug-in's system object driven by a server: libqelcsys loaded through the core, its
// QELClnSys created by class id and handed to the real peer, whose real channel and socket talk
// to the scripted server over loopback.

#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "framework/iqel_app.h"
#include "framework/iqel_desk.h"
#include "framework/iqel_peer.h"
#include "framework/iqel_sys.h"
#include "framework/qel_classes.h"
#include "framework/qel_core.h"
#include "framework/qel_session_msgs.h"
#include "sys/objects/cln_wnd.h"
#include "sys/objects/sys_codes.h"
#include "sys/util/qel_image_record.h"
#include "tests/support/features/feature_fixtures.h"
#include "tests/support/session/loopback_session.h"
#include "tests/support/session/peer_support.h"
#include "tests/support/session/scripted_server.h"
#include "tests/support/session/slow_link.h"
#include "tests/sys/objects/objects_support.h"
#include "tests/sys/objects/session_support.h"

using namespace session_test;
using namespace objects_test;

namespace {

// Creation needs the class id in its exact letter case and an interface id the object answers to.
// Each refusal is read twice, as a null pointer and as QEL_E_CLASS_ID in result.
TEST(SysPlugin, CreatedByItsExactClassIdOnly) {
    int result = 0;
    iQELSys* sys = CreateSys(QELClnSys_Info<>::ClassId(), QEL_IID_SYS, &result);
    ASSERT_NE(sys, nullptr);
    uint32_t flags = 0;
    sys->GetFlags(&flags);
    // A new object carries only the client bit 0x10000; the started bit 0x40000 joins it at Start.
    EXPECT_EQ(flags, 0x10000u);
    sys->Release();
    // Only the letter case changes here, so the id still names a registered class.
    std::string lower = QELClnSys_Info<>::ClassId();
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    EXPECT_EQ(CreateSys(lower.c_str(), nullptr, &result), nullptr);
    EXPECT_EQ(result, QEL_E_CLASS_ID) << "the registry finds it, the create function refuses it";
    EXPECT_EQ(CreateSys(QELClnSys_Info<>::ClassId(), QEL_IID_APP, &result), nullptr);
    EXPECT_EQ(result, QEL_E_CLASS_ID);
    // The server class can be created through the same door, but Start and GetFlags on it answer
    // QEL_E_NOT_IMPLEMENTED.
    iQELSys* server = CreateSys(QELSvrSys_Info<>::ClassId(), QEL_IID_SYS, &result);
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(server->Start(nullptr), QEL_E_NOT_IMPLEMENTED);
    EXPECT_EQ(server->GetFlags(&flags), QEL_E_NOT_IMPLEMENTED);
    server->Release();
}

// One session carries the whole story, and each stage builds on the one before: the ids 9 and 5
// given out first are the ones later events are routed to, and the event log is compared as one
// sequence near the end.
TEST(SysSession, TheServerBuildsAndClosesTheObjectTree) {
    Session s;
    ASSERT_TRUE(s.Open()) << s.error;
    const char* user = nullptr;
    s.sys->GetUserName(&user);
    EXPECT_STREQ(user, "alice");

    std::string failure;
    ASSERT_TRUE(s.server.Run(
        {Step::Send(QELMSG_SERVER_EVENT, {Event(QEL_MODULE_SYS, kSysId, kSysNewDesk), Part::U32(9),
                                          Part::Text("desk"), Part::U32(0), Part::U32(2)}),
         Step::Send(QELMSG_SERVER_EVENT,
                    {Event(QEL_MODULE_SYS, kSysId, QEL_SYS_EVENT_NEW_APP), Part::U32(5), Part::U32(105),
                     Part::Text("app"), Part::Text("exe"), Part::U32(0), Part::U32(1)})},
        &failure))
        << failure;
    // The client works through the events in its own time, so the test waits on the list count and
    // on the log instead of reading either once.
    ASSERT_TRUE(s.WaitCount(QEL_SYS_LIST_APPS, 1));
    ASSERT_TRUE(s.events.log.WaitFor(kAppCreated, 1, kWait));
    Received registered;
    ASSERT_TRUE(s.NextOfType(QELMSG_APP_REGISTERED, &registered)) << "the peer hears the new application";

    // The server's state event reaches the application through the peer.
    ASSERT_TRUE(s.server.Run(
        {Step::Send(QELMSG_SERVER_EVENT, {Event(QEL_MODULE_APP, 5, kAppState), Part::U32(0x4)})}, &failure));
    iQELList* apps = nullptr;
    s.sys->GetList(&apps, QEL_SYS_LIST_APPS);
    auto* app = static_cast<iQELApp*>(static_cast<iQELBundle*>(QELGetListItem(apps, 0)));
    const auto end = std::chrono::steady_clock::now() + kWait;
    uint32_t state = 0;
    // The comma expression reads the state afresh before each comparison. The loop ends at the
    // awaited value or at the deadline, and the check after it tells the two apart.
    while ((app->GetState(&state), state) != 0x4 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(state, 0x4u);

    // Local input goes out as the system's events.
    const uint8_t key[4] = {1, 0x41, 0x08, 0};
    // The record holds action 1 (key down), key 0x41, modifier byte 0x08 and a zero byte; it must
    // reach the server unchanged.
    EXPECT_EQ(s.sys->InputKey(key, 4), QEL_OK);
    Received keyEvent;
    ASSERT_TRUE(s.NextOfType(QELMSG_MODULE_EVENT, &keyEvent));
    // Part 0 is the route that names the module and the event, so the values of a message start at
    // part 1.
    ASSERT_EQ(keyEvent.parts.size(), 2u);
    EXPECT_EQ(keyEvent.parts[1].kind, 78u);
    EXPECT_EQ(keyEvent.parts[1].bytes, std::vector<uint8_t>(key, key + 4));

    // The server closes the application, twice, and the desktop.
    ASSERT_TRUE(
        s.server.Run({Step::Send(QELMSG_SERVER_EVENT, {Event(QEL_MODULE_APP, 5, QEL_APP_EVENT_CLOSED)}),
                      Step::Send(QELMSG_SERVER_EVENT, {Event(QEL_MODULE_APP, 5, QEL_APP_EVENT_CLOSED)}),
                      Step::Send(QELMSG_SERVER_EVENT, {Event(QEL_MODULE_DESK, 9, kDeskClosed)})},
                     &failure));
    ASSERT_TRUE(s.WaitCount(QEL_SYS_LIST_APPS, 0));
    ASSERT_TRUE(s.WaitCount(QEL_SYS_LIST_DESKS, 0));
    // An empty list and a logged event are separate signals, so the test waits for both before it
    // sends more.
    ASSERT_TRUE(s.events.log.WaitFor(kDeskClosed, 1, kWait));

    // A new application, then the server restarts the session: Stop takes it down.
    ASSERT_TRUE(
        s.server.Run({Step::Send(QELMSG_SERVER_EVENT,
                                 {Event(QEL_MODULE_SYS, kSysId, QEL_SYS_EVENT_NEW_APP), Part::U32(6),
                                  Part::U32(106), Part::Text("second"), Part::Text("exe"), Part::U32(0)}),
                      Step::Send(QELMSG_SESSION_RESTART)},
                     &failure));
    // Stop closes the remaining application before it raises its own event, so once this event is
    // in the log the application list can be read without waiting.
    ASSERT_TRUE(s.events.log.WaitFor(QEL_SYS_EVENT_STOPPED, 1, kWait));
    EXPECT_EQ(s.Count(QEL_SYS_LIST_APPS), 0u);
    // The order matters as much as the codes: desktop, application 5, its close, the desktop's
    // close, then application 6, closed by Stop just before the stopped event. The state and key
    // traffic in between has no place in this list.
    EXPECT_EQ(s.TreeCodes(),
              (std::vector<uint32_t>{kSysNewDesk, kDeskCreated, QEL_SYS_EVENT_NEW_APP, kAppCreated,
                                     QEL_APP_EVENT_CLOSED, kDeskClosed, QEL_SYS_EVENT_NEW_APP, kAppCreated,
                                     QEL_APP_EVENT_CLOSED, QEL_SYS_EVENT_STOPPED}));
    // The server sent two closes for application 5 and none for application 6. The count of two is
    // one for 5 and one for 6, the latter raised by Stop.
    EXPECT_EQ(s.events.log.Count(QEL_APP_EVENT_CLOSED), 2u)
        << "the second close of the first application changes nothing";
}

// All the bad values go into one session, so harm done by an early case would show in the later
// ones or in the good monitor list at the end.
TEST(SysSession, MalformedServerValuesAreRefusedAndTheSessionGoesOn) {
    Session s;
    ASSERT_TRUE(s.Open()) << s.error;
    // A monitor record is a 72-byte head followed by 16 bytes for each mode, with the mode count
    // at byte 68. This one has room for a single mode, so believing its count would mean reading
    // far past its end.
    std::vector<uint8_t> monitor(72 + 16, 0);
    monitor[68] = 200; // claims 200 modes, holds one
    std::vector<uint8_t> cursor(60, 0xFF);
    cursor[28] = 1; // a plausible image format under a damaged header
    // Each case is a complete message, route first, so the loop can send them all the same way and
    // print the case's description when a send fails.
    const struct {
        const char* what;
        std::vector<Part> parts;
    } cases[] = {
        {"a monitor record with a cut tail",
         {Event(QEL_MODULE_SYS, kSysId, kSysMonitors), Bytes(64, monitor)}},
        {"a monitor record shorter than its head",
         {Event(QEL_MODULE_SYS, kSysId, kSysMonitors), Bytes(64, {1, 2, 3})}},
        {"a short key-layout record",
         {Event(QEL_MODULE_SYS, kSysId, kSysKlRecords), Bytes(64, std::vector<uint8_t>(100))}},
        {"a damaged cursor record", {Event(QEL_MODULE_SYS, kSysId, kSysSetCursor), Bytes(64, cursor)}},
        {"an empty cursor record", {Event(QEL_MODULE_SYS, kSysId, kSysSetCursor), Bytes(64, {})}},
        {"an application without a name",
         {Event(QEL_MODULE_SYS, kSysId, QEL_SYS_EVENT_NEW_APP), Part::U32(3), Part::U32(1), Bytes(64, {}),
          Part::U32(0), Part::U32(0)}},
        {"an application name without its NUL",
         {Event(QEL_MODULE_SYS, kSysId, QEL_SYS_EVENT_NEW_APP), Part::U32(4), Part::U32(1),
          Bytes(64, {'a', 'b'}), Part::U32(0), Part::U32(0)}},
        {"a desktop with a short count", {Event(QEL_MODULE_SYS, kSysId, kSysNewDesk), Part::U32(9)}},
        {"an application state without values", {Event(QEL_MODULE_APP, 4, kAppState)}},
        {"a window for a missing application",
         {Event(QEL_MODULE_APP, 77, QEL_APP_EVENT_NEW_WINDOW), Part::U32(1)}},
        {"clipboard records that do not fit",
         {Event(QEL_MODULE_SYS, kSysId, QEL_SYS_EVENT_CLIPBOARD), Bytes(74, std::vector<uint8_t>(12, 0xFF))}},
    };
    // The order of the cases counts: the application made with id 4 from the name without a NUL is
    // the target of the later state event that has no values.
    for (const auto& c : cases) {
        std::string failure;
        ASSERT_TRUE(s.server.Run({Step::Send(QELMSG_SERVER_EVENT, c.parts)}, &failure))
            << c.what << ": " << failure;
    }
    // The session still answers: a well-formed monitor list arrives whole after them.
    std::string failure;
    // Two modes need 72 + 2 * 16 = 104 bytes, which is exactly what the count of 2 at byte 68
    // claims.
    std::vector<uint8_t> good(72 + 32, 0);
    good[68] = 2;
    ASSERT_TRUE(s.server.Run(
        {Step::Send(QELMSG_SERVER_EVENT, {Event(QEL_MODULE_SYS, kSysId, kSysMonitors), Bytes(72, good)})},
        &failure));
    // The two malformed monitor events are counted in the log as well, so the good one is the
    // third. Waiting for fewer could read the list before it is handled.
    ASSERT_TRUE(s.events.log.WaitFor(kSysMonitors, 3, kWait));
    // Three monitor events leave a single monitor, and the short key-layout record leaves none of
    // its kind.
    EXPECT_EQ(s.Count(kSysListMonitors), 1u);
    EXPECT_EQ(s.Count(kSysListKlRecords), 0u);
    ASSERT_TRUE(s.WaitCount(QEL_SYS_LIST_APPS, 1)) << "only the application whose name lacks its NUL is made";
    iQELList* apps = nullptr;
    s.sys->GetList(&apps, QEL_SYS_LIST_APPS);
    // The part held just the two bytes 'a' and 'b'. The stored name must read back as a terminated
    // string, with nothing from beyond the part.
    iQELVar* name = QELGetBundleParam(static_cast<iQELBundle*>(QELGetListItem(apps, 0)), kAppParamName);
    EXPECT_STREQ(static_cast<const char*>(QELGetVarData(name)), "ab");
}

// The sound, print and menu components live in a separate fixture library. The core creates them
// when the server announces them, which works only if that library is loaded first.
TEST(SysSession, FeatureComponentsAreMadeByClassIdThroughTheCore) {
    void* fixtures = nullptr;
    // QEL_TEST_FIXTURES must be set to the directory that holds the fixture library before the
    // test runs.
    const std::string path = std::string(std::getenv("QEL_TEST_FIXTURES")) + "/" + kFeatureFixturesLibrary;
    ASSERT_EQ(QELCoreLoadModule(path.c_str(), &fixtures), QEL_OK) << path;
    {
        // The session has a block of its own so that it is destroyed before QELCoreUnloadModule
        // below; the components' code is in that library and must stay mapped while they exist.
        Session s;
        ASSERT_TRUE(s.Open()) << s.error;
        // The 24-byte record starts with 0x33 and is otherwise zero, so its first four bytes read
        // as the number 0x33 in little-endian order.
        std::vector<uint8_t> form(24, 0);
        form[0] = 0x33;
        std::string failure;
        ASSERT_TRUE(s.server.Run(
            {Step::Send(QELMSG_SERVER_EVENT,
                        {Event(QEL_MODULE_SYS, kSysId, QEL_SYS_EVENT_NEW_SOUND), Part::U32(44),
                         Part::U32(0x2), Bytes(88, {0x22, 0, 0, 0}), Bytes(97, form)}),
             Step::Send(QELMSG_SERVER_EVENT, {Event(QEL_MODULE_SYS, kSysId, QEL_SYS_EVENT_NEW_PRINT),
                                              Part::U32(45), Part::U32(1), Part::U32(0), Part::U32(0)}),
             Step::Send(QELMSG_SERVER_EVENT,
                        {Event(QEL_MODULE_SYS, kSysId, QEL_SYS_EVENT_NEW_MENU), Part::U32(46)})},
            &failure));
        // The menu was announced last, so its arrival is awaited first; the other two waits then
        // normally end at once.
        ASSERT_TRUE(s.WaitCount(QEL_SYS_LIST_MENUS, 1));
        ASSERT_TRUE(s.WaitCount(QEL_SYS_LIST_SOUNDS, 1));
        ASSERT_TRUE(s.WaitCount(QEL_SYS_LIST_PRINTS, 1));
        iQELList* sounds = nullptr;
        s.sys->GetList(&sounds, QEL_SYS_LIST_SOUNDS);
        auto* engine = static_cast<iQELBundle*>(QELGetListItem(sounds, 0));
        // The three numbers differ on purpose: 0x22 comes from the part of kind 88, 0x33 from the
        // part of kind 97 and 44 from the id. A mix-up between the parts would show.
        EXPECT_EQ(QELGetVarU32(QELGetBundleParam(engine, kFxParamMode)), 0x22u);
        EXPECT_EQ(QELGetVarU32(QELGetBundleParam(engine, kFxParamForm)), 0x33u);
        EXPECT_EQ(QELGetVarU32(QELGetBundleParam(engine, QEL_BUNDLE_PARAM_ID)), 44u);
        // Only the sum is checked here: three announcements must give three events in all.
        EXPECT_EQ(s.events.log.Count(QEL_SYS_EVENT_NEW_SOUND) + s.events.log.Count(QEL_SYS_EVENT_NEW_PRINT) +
                      s.events.log.Count(QEL_SYS_EVENT_NEW_MENU),
                  3u);
        s.sys->Stop(); // the components go before their plug-in
    }
    QELCoreUnloadModule(fixtures);
}

// The client answers the announcement by itself; the test makes no call between the server's event
// and the request it reads.
TEST(SysSession, TheServersClipboardAnnouncementBecomesARequest) {
    Session s;
    ASSERT_TRUE(s.Open()) << s.error;
    std::string failure;
    ASSERT_TRUE(
        s.server.Run({Step::Send(QELMSG_SERVER_EVENT, {Event(QEL_MODULE_SYS, kSysId, QEL_SYS_EVENT_CLIPBOARD),
                                                       Part::U32(1), Part::U32(3)})},
                     &failure));
    Received request;
    ASSERT_TRUE(s.NextOfType(QELMSG_OPERATION_REQUEST, &request));
    _HQEL_ROUTE route;
    ASSERT_TRUE(request.Route(&route));
    EXPECT_EQ(route.module, QEL_MODULE_SYS);
    EXPECT_EQ(route.operation, kSysOperClipboard);
    // The route comes first and is followed by the two announced numbers, 1 and 3, in the order
    // the server sent them.
    ASSERT_EQ(request.parts.size(), 3u);
    EXPECT_EQ(request.parts[1].U32(), 1u);
    EXPECT_EQ(request.parts[2].U32(), 3u);
}

// A remote window from 'aenw' to 'wecl': its image request goes out through the peer, the
// server's partial and final replies land in its off-screen image, and its bounds and state
// follow the server's events.
TEST(SysSession, AWindowIsDrawnMovedAndClosedByTheServer) {
    Session s;
    ASSERT_TRUE(s.Open()) << s.error;
    constexpr uint32_t kWindowId = 0x00050007; // the application's id in the high half
    // Four 16-bit values, left, top, right and bottom, make a window 6 pixels wide and 4 high, so
    // the whole picture has 24 pixels.
    const std::vector<uint8_t> bounds = objects_test::Le16({0, 0, 6, 4});
    std::string failure;
    ASSERT_TRUE(s.server.Run({NewAppStep(5), NewWindowStep(5, kWindowId, "calc", 0x1, bounds)}, &failure))
        << failure;
    ASSERT_TRUE(s.WaitCount(QEL_SYS_LIST_APPS, 1));
    iQELList* apps = nullptr;
    s.sys->GetList(&apps, QEL_SYS_LIST_APPS);
    auto* app = static_cast<iQELBundle*>(QELGetListItem(apps, 0));
    iQELList* windows = nullptr;
    // Each call fetches a fresh list, counts it and lets the guard drop the reference. The pointer
    // left in windows must not be used after the call, which is why the list is fetched again
    // below.
    const auto listed = [&] {
        app->GetList(&windows, QEL_APP_LIST_WINDOWS);
        QELRefGuard guard(windows);
        return QELGetListCount(windows);
    };
    auto end = std::chrono::steady_clock::now() + kWait;
    while (listed() != 1 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(listed(), 1u);
    app->GetList(&windows, QEL_APP_LIST_WINDOWS);
    QELClnWnd* wnd = nullptr;
    {
        QELRefGuard guard(windows);
        wnd = static_cast<QELClnWnd*>(static_cast<iQELBundle*>(QELGetListItem(windows, 0)));
        // The list's reference ends with this block, and the server closes the window later. The
        // test's own reference keeps the object usable until the Release at the end.
        wnd->AddRef();
    }

    // A stand-alone local window that always reports itself visible. Its other methods do nothing,
    // since the test looks at the off-screen image and not at a screen.
    struct Shown : QELWndLocal {
        bool IsVisible() override { return true; }
        void SetVisible(bool) override {}
        void SetFrame(const RECT&) override {}
        void SetTitle(const std::string&) override {}
        void InvalidateRect(const RECT&) override {}
    };
    wnd->AttachLocal(std::make_shared<Shown>());

    // The first request asks for the whole window; the peer numbers it.
    std::thread requester([wnd] { wnd->RequestImage(); });
    Received request;
    ASSERT_TRUE(s.NextOfType(QELMSG_OPERATION_REQUEST, &request));
    // The requesting thread uses the raw window pointer, so it is joined before the test goes on
    // to inspect the window.
    requester.join();
    _HQEL_ROUTE route;
    ASSERT_TRUE(request.Route(&route));
    EXPECT_EQ(route.module, QEL_MODULE_WND);
    EXPECT_EQ(route.bundleId, kWindowId);
    EXPECT_EQ(route.operation, QEL_WND_OPER_IMAGE);
    ASSERT_EQ(request.parts.size(), 2u);
    EXPECT_EQ(request.parts[1].bytes, bounds);
    // The pending id equals the id in the request's route. It is signed and wider than the route
    // id so that a negative value can mean that no request is open.
    EXPECT_EQ(wnd->PendingRequest(), int64_t(route.id));

    // Top half blue in BGRA rows, bottom half green in zlib RGBA rows counted from the bottom.
    auto record = [](int16_t top, uint16_t format, std::array<uint8_t, 4> px, bool zlib) {
        // Twelve pixels fill two rows of six, which is half the window: 48 bytes before any
        // packing.
        std::vector<uint8_t> data;
        for (int i = 0; i < 12; ++i)
            data.insert(data.end(), px.begin(), px.end());
        // The size is taken before packing because the header carries both lengths, the raw one
        // and the one actually sent. Without zlib both are 48.
        uint32_t raw = uint32_t(data.size());
        if (zlib) {
            // compressBound gives the worst-case size for the buffer, and compress2 then writes
            // the real length into size. The resize cuts off the unused tail so that it is not
            // sent.
            uLongf size = compressBound(raw);
            std::vector<uint8_t> packed(size);
            compress2(packed.data(), &size, data.data(), raw, 9);
            packed.resize(size);
            data = packed;
        }
        // The rectangle spans the full width and two rows from top: a top of 2 gives 0, 2, 6, 4.
        // The zlib flag goes in as 1 or 0.
        QELImageRecordHeader h{
            0, top, 6, int16_t(top + 2), format, uint16_t(zlib), raw, uint32_t(data.size())};
        std::vector<uint8_t> out(kQELImageRecordHeaderSize);
        WriteImageRecordHeader(h, out.data());
        out.insert(out.end(), data.begin(), data.end());
        return out;
    };
    // Both replies carry the id from the client's request, which ties them to it. The first ends
    // its route with 8 and leaves the request open; the second ends with 0 and completes it.
    ASSERT_TRUE(
        s.server.Run({Step::Send(QELMSG_OPERATION_REPLY,
                                 {Part::Route(QEL_MODULE_WND, kWindowId, route.id, QEL_WND_OPER_IMAGE, 8),
                                  Bytes(71, record(0, 2, {255, 0, 0, 255}, false))}),
                      Step::Send(QELMSG_OPERATION_REPLY,
                                 {Part::Route(QEL_MODULE_WND, kWindowId, route.id, QEL_WND_OPER_IMAGE, 0),
                                  Bytes(71, record(2, 1, {0, 255, 0, 255}, true))})},
                     &failure))
        << failure;
    // The off-screen image is expected as RGBA with the top row first. Pixels 0 to 11 are 0, 0,
    // 255, 255 (blue) and pixels 12 to 23 are 0, 255, 0, 255 (green), whatever format each record
    // used.
    std::vector<uint8_t> expected;
    for (int i = 0; i < 24; ++i)
        expected.insert(expected.end(),
                        {uint8_t(0), uint8_t(i < 12 ? 0 : 255), uint8_t(i < 12 ? 255 : 0), uint8_t(255)});
    std::vector<uint8_t> pixels;
    int32_t width = 0, height = 0;
    end = std::chrono::steady_clock::now() + kWait;
    // The pending id turns negative only after the final reply, so by then both halves are in the
    // image and the copy below is complete.
    while (wnd->PendingRequest() >= 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(wnd->CopyOffscreen(&pixels, &width, &height));
    EXPECT_EQ(width, 6);
    EXPECT_EQ(pixels, expected);
    EXPECT_LT(wnd->PendingRequest(), 0) << "the final reply ends the request";

    ASSERT_TRUE(s.server.Run(
        {Step::Send(QELMSG_SERVER_EVENT, {Event(QEL_MODULE_WND, kWindowId, QELCC("webo")),
                                          Bytes(69, objects_test::Le16({10, 20, 110, 70})), Part::U32(0x3)}),
         Step::Send(QELMSG_SERVER_EVENT,
                    {Event(QEL_MODULE_WND, kWindowId, QELCC("west")), Part::U32(0), Part::U32(0x20)})},
        &failure));
    _QEL_RECT frame{};
    // The start value differs from the awaited 0x20, so the loop cannot end on a variable that was
    // never filled.
    uint32_t state = 0x21;
    end = std::chrono::steady_clock::now() + kWait;
    // The state event was sent after the bounds event. Seeing the new state therefore means the
    // bounds have been handled and can be read once, without a wait.
    while ((wnd->GetState(&state), state) != 0x20 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(state, 0x20u);
    wnd->GetBounds(&frame);
    EXPECT_EQ(frame.left, 10);
    EXPECT_EQ(frame.right, 110) << "the bounds came before the state";

    ASSERT_TRUE(s.server.Run(
        {Step::Send(QELMSG_SERVER_EVENT, {Event(QEL_MODULE_WND, kWindowId, QEL_WND_EVENT_CLOSED)})},
        &failure));
    // The window leaves its application's list when the server closes it, while the test's
    // reference still keeps the object itself alive.
    end = std::chrono::steady_clock::now() + kWait;
    while (listed() != 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(listed(), 0u);
    // The local window is detached before the last reference is given up.
    wnd->AttachLocal(nullptr);
    wnd->Release(); // the last reference: the window's queues drain here
}

} // namespace

namespace {

// A window of the given size in a new application of the session, with a local window that is
// shown; the caller holds the reference returned.
QELClnWnd* OpenShownWindow(Session& s, uint32_t windowId, const std::vector<uint8_t>& bounds) {
    std::string failure;
    // The application's id is the high half of the window's id: 0x00060003 gives 6.
    const uint32_t appId = windowId >> 16;
    // The function returns a value, and the ASSERT macros of GoogleTest work only in functions
    // returning void, so a failed send is recorded here and the wait below still runs.
    EXPECT_TRUE(
        s.server.Run({NewAppStep(appId), NewWindowStep(appId, windowId, "view", 0x1, bounds)}, &failure))
        << failure;
    QELClnWnd* wnd = nullptr;
    const auto end = std::chrono::steady_clock::now() + kWait;
    // The lists are fetched anew on each pass, because the application and its window may arrive
    // between two passes. The guards drop both lists at the end of the pass.
    while (!wnd && std::chrono::steady_clock::now() < end) {
        iQELList* apps = nullptr;
        s.sys->GetList(&apps, QEL_SYS_LIST_APPS);
        QELRefGuard appsGuard(apps);
        // The first application and its first window are taken without comparing ids, so the
        // session must not hold others when this is called.
        if (auto* app = static_cast<iQELBundle*>(QELGetListItem(apps, 0))) {
            iQELList* windows = nullptr;
            app->GetList(&windows, QEL_APP_LIST_WINDOWS);
            QELRefGuard windowsGuard(windows);
            if (auto* found = static_cast<iQELBundle*>(QELGetListItem(windows, 0))) {
                wnd = static_cast<QELClnWnd*>(found);
                // The reference is added while the guard still holds the list, so the window
                // cannot vanish between being found and being kept.
                wnd->AddRef();
            }
        }
        if (!wnd) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The deadline passed without a window. Callers must check for null before using the result.
    if (!wnd) return nullptr;
    struct Shown : QELWndLocal {
        bool IsVisible() override { return true; }
        void SetVisible(bool) override {}
        void SetFrame(const RECT&) override {}
        void SetTitle(const std::string&) override {}
        void InvalidateRect(const RECT&) override {}
    };
    wnd->AttachLocal(std::make_shared<Shown>());
    return wnd;
}

// A whole-window reply that takes 5 s behind a slow link, more than twice the reply time-out:
// its bytes keep the request alive, so the window neither gives it up nor asks again (which
// would put a second picture on the link behind the first), and it shows the picture.
TEST(SysSession, AWholeWindowReplyTrickledOverASlowLinkIsDrawnWithoutAskingAgain) {
    using namespace std::chrono_literals;
    SlowLink link; // outlives the session
    Session s;
    // The hook receives the server's port and returns the port the client should connect to. It
    // must be set before Open; a failed start returns 0 and leaves its reason in the session's
    // error.
    s.via = [&](uint16_t port) { return link.Start(port, &s.error) ? link.Port() : uint16_t(0); };
    ASSERT_TRUE(s.Open()) << s.error;
    constexpr uint32_t kWindowId = 0x00060003;
    constexpr int16_t kWidth = 400, kHeight = 240;
    QELClnWnd* wnd = OpenShownWindow(s, kWindowId, objects_test::Le16({0, 0, kWidth, kHeight}));
    ASSERT_NE(wnd, nullptr);

    // The window's timer, as the main thread runs it.
    std::atomic<bool> ticking{true};
    // The test never calls RequestImage itself: the first request, and a repeated one if there
    // were any, comes from these ticks every 40 ms.
    std::thread timer([&] {
        while (ticking) {
            wnd->Tick();
            std::this_thread::sleep_for(40ms);
        }
    });
    // The type is tested first, and Route fills the caller's route before the operation is
    // compared. The route is meaningful to the caller only when the answer is true.
    const auto isImageRequest = [](const Received& m, _HQEL_ROUTE* route) {
        return m.type == QELMSG_OPERATION_REQUEST && m.Route(route) && route->operation == QEL_WND_OPER_IMAGE;
    };
    Received request;
    _HQEL_ROUTE route;
    ASSERT_TRUE(s.NextOfType(QELMSG_OPERATION_REQUEST, &request));
    ASSERT_TRUE(isImageRequest(request, &route));
    EXPECT_EQ(route.bundleId, kWindowId);

    // One raw BGRA record for the whole window, every pixel its own.
    const uint32_t pixelCount = uint32_t(kWidth) * uint32_t(kHeight);
    std::vector<uint8_t> data, expected;
    // Pixel 300 has b = 44 and g = 1: it is sent as 44, 1, 0x5A, 255 and expected back as 0x5A, 1,
    // 44, 255, with red and blue swapped from BGRA to RGBA.
    for (uint32_t i = 0; i < pixelCount; ++i) {
        const uint8_t b = uint8_t(i), g = uint8_t(i >> 8);
        data.insert(data.end(), {b, g, uint8_t(0x5A), uint8_t(255)});
        expected.insert(expected.end(), {uint8_t(0x5A), g, b, uint8_t(255)});
    }
    // 400 * 240 pixels of 4 bytes are 384000 bytes, and nothing is packed, so the raw and the sent
    // length are the same.
    QELImageRecordHeader h{0, 0, kWidth, kHeight, 2, 0, uint32_t(data.size()), uint32_t(data.size())};
    std::vector<uint8_t> record(kQELImageRecordHeaderSize);
    WriteImageRecordHeader(h, record.data());
    record.insert(record.end(), data.begin(), data.end());

    // A fifth of the record per second gives the five seconds. The rate is set only now, so that
    // opening the session and the window is not slowed down.
    link.SetRate(uint32_t(record.size() / 5));
    const auto start = std::chrono::steady_clock::now();
    // Bytes already passed on for the opening are noted, so that the later difference covers the
    // reply alone.
    const uint64_t before = link.ToClient();
    ASSERT_EQ(s.server.Send(QELMSG_OPERATION_REPLY,
                            {Part::Route(QEL_MODULE_WND, kWindowId, route.id, QEL_WND_OPER_IMAGE, 0),
                             Bytes(71, record)}),
              QEL_OK);
    // The client's messages pass the link at once: a second request would be seen here.
    int askedAgain = 0;
    Received other;
    _HQEL_ROUTE otherRoute;
    // The loop ends when the request closes or after 30 s. Meanwhile each message the client sends
    // is checked, with at most 50 ms of waiting per pass so that the pending id is looked at
    // often.
    while (wnd->PendingRequest() > 0 && std::chrono::steady_clock::now() - start < 30s)
        if (s.server.Next(&other, 50ms) && isImageRequest(other, &otherRoute)) ++askedAgain;
    // The time is taken before the drain below, whose waiting would otherwise be counted as
    // transfer time.
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(wnd->PendingRequest(), 0) << "the reply ended the request";
    // The timer is still ticking, so a request made just after the reply would also be caught. The
    // drain ends after 300 ms without a message.
    while (s.server.Next(&other, 300ms))
        if (isImageRequest(other, &otherRoute)) ++askedAgain;
    EXPECT_EQ(askedAgain, 0);
    EXPECT_GE(link.ToClient() - before, record.size());
    // The limit is well under the planned five seconds, which leaves room for data that passes in
    // bursts.
    EXPECT_GT(took, 3s) << "the link was not slow";
    // The timer thread uses the raw window pointer, so it must be finished before the window is
    // detached and released.
    ticking = false;
    timer.join();

    std::vector<uint8_t> pixels;
    int32_t width = 0, height = 0;
    ASSERT_TRUE(wnd->CopyOffscreen(&pixels, &width, &height));
    EXPECT_EQ(width, kWidth);
    EXPECT_EQ(height, kHeight);
    EXPECT_TRUE(pixels == expected) << "the picture is the reply's";
    wnd->AttachLocal(nullptr);
    wnd->Release();
}

} // namespace
