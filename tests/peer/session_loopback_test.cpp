// A whole session on loopback: the client's real channel, socket and peer, loaded through the
// core, against the scripted server on the project's own accepting side, with TLS and a login.

#include <gtest/gtest.h>

#include <thread>

#include "framework/qel_bundle_event.h"
#include "framework/qel_classes.h"
#include "framework/qel_core.h"
#include "framework/qel_session_msgs.h"
#include "framework/iqel_socket.h"
#include "framework/iqel_sys.h"
#include "framework/iqel_wnd.h"
#include "tests/support/session/peer_support.h"
#include "tests/support/session/loopback_session.h"
#include "tests/support/session/scripted_server.h"
#include "tests/support/session/session_doubles.h"

using namespace session_test;

namespace {

// Upper bound for the waits below on the event log, the window's events and the closing of the
// connection, all of which are driven from other threads.
constexpr auto kWait = std::chrono::milliseconds(10000);

void CheckReadyAnswer(const Received& r) {
    // This has to be an ASSERT: it leaves the function before the indexing below could run past
    // the end. It ends this check only, not the test that passed it to Run, though the failure
    // still counts there.
    ASSERT_EQ(r.parts.size(), 3u);
    EXPECT_EQ(r.parts[0].kind, 75u);
    EXPECT_EQ(r.parts[0].bytes.size(), 24u);
    EXPECT_EQ(r.parts[0].U32(), _HQEL_SYSOPTS::PRESET_MODE);
    EXPECT_EQ(r.parts[1].kind, 96u);
    EXPECT_EQ(r.parts[1].bytes.size(), 8u);
    EXPECT_EQ(r.parts[2].kind, 90u);
    EXPECT_EQ(r.parts[2].bytes.size(), 16u);
}

// The reply to the system's operation: the echoed route with result 0 and the output value.
std::function<void(const Received&)> SysReply(uint32_t id, uint32_t operation, int32_t result, size_t parts) {
    // The values are captured by copy because the checker runs inside the server's script, after
    // SysReply has returned. The count in parts includes the route, so an operation with one
    // output value gives 2. The bundle id is not compared.
    return [=](const Received& r) {
        _HQEL_ROUTE route;
        ASSERT_TRUE(r.Route(&route));
        EXPECT_EQ(route.module, QEL_MODULE_SYS);
        EXPECT_EQ(route.id, id);
        EXPECT_EQ(route.operation, operation);
        EXPECT_EQ(route.result, result);
        EXPECT_EQ(r.parts.size(), parts);
    };
}

// All stages share one connection and one event log, so they must stay in this order and the
// counts add up: STARTED is 1 after the first options and 2 after the restart.
TEST(SessionLoopback, WholeSessionOverTlsWithALogin) {
    LoopbackSession s;
    ASSERT_TRUE(s.Open()) << s.error;
    EXPECT_TRUE(s.server.Encrypted());
    EXPECT_EQ(s.server.LoginsAccepted(), 1);
    EXPECT_EQ(s.events.log.Count(QEL_PEER_EVENT_STARTING), 1u);
    std::string failure;

    // Ready, options, and a server operation on the system module with its reply.
    const uint32_t sysOp = QELCC("soxx");
    // Part::Route takes module, bundle id, request id, operation and result. Here 0x77 is the id
    // that SysReply wants back, and the result field goes out as 4 and returns as QEL_OK.
    ASSERT_TRUE(s.server.Run({Step::Send(QELMSG_SERVER_READY, ReadyParts()),
                              Step::Expect(QELMSG_READY_ANSWER, CheckReadyAnswer),
                              Step::Send(QELMSG_SERVER_OPTIONS, {Part::SysOptions(0x1234)}),
                              Step::Send(QELMSG_REMOTE_OPERATION,
                                         {Part::Route(QEL_MODULE_SYS, 0x51, 0x77, sysOp, 4), Part::U32(5)}),
                              Step::Expect(QELMSG_OPERATION_RESULT, SysReply(0x77, sysOp, QEL_OK, 2))},
                             &failure))
        << failure;
    // No wait is needed here: the options were sent before the operation, so the test counts on
    // their having been handled once the operation's result has come back.
    EXPECT_EQ(s.events.log.Count(QEL_PEER_EVENT_STARTED), 1u);
    EXPECT_EQ(s.sys->Mode(), 0x1234u);
    ASSERT_EQ(s.sys->operations.Count(sysOp), 1u);

    // A window's image request goes out as a routed request; its reply comes back as 'bero'.
    TestApp* app = s.sys->AddApp(5, 1);
    // The window id holds the app's id in its upper 16 bits: 0x00050003 >> 16 is 5, the value the
    // server expects in the app's registration below.
    TestWnd* window = app->AddWindow(0x00050003, 1);
    QELVarsImpl<iQELVars> inputs(0), ids(0);
    inputs.Append(new QELVarImpl<iQELVar>(uint32_t(2)));
    window->RequestOperation(QEL_WND_OPER_IMAGE, &inputs, &ids);
    ASSERT_EQ(QELGetListCount(&ids), 1u);
    // This id ties the three stages together: it must appear in the route the server receives, the
    // server echoes it, and the window gets it back with the reply.
    const uint32_t requestId = QELGetVarU32(QELGetListVar(&ids, 0));
    ASSERT_TRUE(s.server.Run(
        {Step::Expect(QELMSG_APP_REGISTERED, [](const Received& r) { EXPECT_EQ(r.parts.at(0).U32(), 5u); }),
         Step::Answer(
             QELMSG_OPERATION_REQUEST,
             [](const Received& r) {
                 _HQEL_ROUTE route;
                 r.Route(&route);
                 // The reply repeats the request's route and changes the result field alone, from
                 // QEL_RESPONSE_REQUIRED to QEL_OK. The id must be kept, since the window's reply
                 // event is checked against it.
                 return std::make_pair(uint32_t(QELMSG_OPERATION_REPLY),
                                       std::vector<Part>{Part::Route(route.module, route.bundleId, route.id,
                                                                     route.operation, QEL_OK),
                                                         Part::U32(0xBEEF)});
             },
             [&](const Received& r) {
                 _HQEL_ROUTE route;
                 ASSERT_TRUE(r.Route(&route));
                 EXPECT_EQ(route.module, QEL_MODULE_WND);
                 EXPECT_EQ(route.bundleId, 0x00050003u);
                 EXPECT_EQ(route.operation, QEL_WND_OPER_IMAGE);
                 EXPECT_EQ(route.id, requestId);
                 EXPECT_EQ(route.result, QEL_RESPONSE_REQUIRED);
                 // The route and the single input value, 2.
                 EXPECT_EQ(r.parts.size(), 2u);
             })},
        &failure))
        << failure;
    // The reply arrives on another thread after the script has ended. The ASSERT also keeps
    // Calls()[0] from reading an empty list when no reply came.
    ASSERT_TRUE(window->peerEvents.WaitFor(QEL_BUNDLE_PEER_REPLY, 1, kWait));
    const auto bero = window->peerEvents.Calls()[0].values;
    // The operation, the request id, 0 for the server's QEL_OK, and then the output value that
    // followed the route in the reply.
    ASSERT_EQ(bero.size(), 4u);
    EXPECT_EQ(bero[0].U32(), QEL_WND_OPER_IMAGE);
    EXPECT_EQ(bero[1].U32(), requestId);
    EXPECT_EQ(bero[2].U32(), 0u);
    EXPECT_EQ(bero[3].U32(), 0xBEEFu);

    // Unknown modules and malformed messages are refused: only the well-formed request that
    // wants a reply is answered, and the session goes on.
    ASSERT_TRUE(s.server.Run(
        {Step::Send(QELMSG_REMOTE_OPERATION, {Part::Route(QELCC2("zz"), 1, 0x90, sysOp, 4)}),
         Step::Expect(QELMSG_OPERATION_RESULT,
                      [](const Received& r) {
                          _HQEL_ROUTE route;
                          ASSERT_TRUE(r.Route(&route));
                          EXPECT_EQ(route.result, QEL_E_BUNDLE);
                          // A refusal carries the route alone, with no output value. The steps
                          // after this one send routes of 19 and 11 bytes, a reply without parts
                          // and the type 0x8100, and expect no answer to them; request 0x91 then
                          // shows that operations still work.
                          EXPECT_EQ(r.parts.size(), 1u);
                      }),
         Step::Send(QELMSG_REMOTE_OPERATION, {Part{QEL_KIND_ROUTE, std::vector<uint8_t>(19, 0x73)}}),
         Step::Send(QELMSG_SERVER_EVENT, {Part{QEL_KIND_ROUTE, std::vector<uint8_t>(11, 0x6E)}}),
         Step::Send(QELMSG_OPERATION_REPLY, {}), Step::Send(0x8100, {Part::U32(1)}),
         Step::Send(QELMSG_SERVER_EVENT,
                    {Part::Route(QEL_MODULE_WND, 0x00050003, QELCC("wevt"), 0, 0), Part::U32(1)}),
         Step::Send(QELMSG_REMOTE_OPERATION, {Part::Route(QEL_MODULE_SYS, 0, 0x91, sysOp, 4)}),
         Step::Expect(QELMSG_OPERATION_RESULT, SysReply(0x91, sysOp, QEL_OK, 2))},
        &failure))
        << failure;
    // This event was sent in the middle of the refused messages but is well formed, so it must
    // still reach the window.
    EXPECT_TRUE(window->peerEvents.WaitFor(QELCC("wevt"), 1, kWait));

    // Restart: back to the handshake, then ready and options once more.
    ASSERT_TRUE(s.server.Run(
        {Step::Send(QELMSG_SESSION_RESTART),
         Step::Expect(QELMSG_SESSION_START, [](const Received& r) { EXPECT_TRUE(r.parts.empty()); }),
         Step::Send(QELMSG_SERVER_READY, ReadyParts()), Step::Expect(QELMSG_READY_ANSWER, CheckReadyAnswer),
         Step::Send(QELMSG_SERVER_OPTIONS, {Part::SysOptions(0x2345)})},
        &failure))
        << failure;
    // The restart can be counted at once, because the client has already answered it with a new
    // session start. The options that end the script get no answer, so the second STARTED has to
    // be waited for.
    EXPECT_EQ(s.events.log.Count(QEL_PEER_EVENT_RESTART), 1u);
    ASSERT_TRUE(s.events.log.WaitFor(QEL_PEER_EVENT_STARTED, 2, kWait));
    // The same system object is started again; the restart does not replace it.
    EXPECT_EQ(s.sys->StartCount(), 2u);
    EXPECT_EQ(s.State(), 1u);

    // Disconnect: the channel is closed and flushed, and the server sees the connection end.
    EXPECT_EQ(s.peer->Disconnect(0x23, 0, nullptr), QEL_OK);
    // Checked without a wait, so Disconnect must have raised the event by the time it returns. The
    // server learns of the close in its own time, hence the bounded wait for it below.
    EXPECT_EQ(s.events.log.Count(QEL_PEER_EVENT_STOPPED), 1u);
    EXPECT_EQ(s.State(), 0u);
    EXPECT_TRUE(s.server.WaitClosed(kWait));
    EXPECT_EQ(s.client.Status() & 0x3, 0u);
}

TEST(SessionLoopback, RefusedOptionsEndTheSession) {
    LoopbackSession s;
    ASSERT_TRUE(s.Open()) << s.error;
    // Created before the script runs, so that it is in place when the refusal is logged from
    // another thread.
    LogCapture log;
    std::string failure;
    // The options message carries 23 zero bytes marked as a route instead of system options. The
    // test never calls Disconnect: the peer has to end the session by itself.
    ASSERT_TRUE(s.server.Run(
        {Step::Send(QELMSG_SERVER_READY, ReadyParts()), Step::Expect(QELMSG_READY_ANSWER, CheckReadyAnswer),
         Step::Send(QELMSG_SERVER_OPTIONS, {Part{QEL_KIND_ROUTE, std::vector<uint8_t>(23)}})},
        &failure))
        << failure;
    EXPECT_TRUE(s.server.WaitClosed(kWait));
    // The server seeing the connection end does not prove that the client has finished, so the log
    // and the state are read only after STOPPED.
    ASSERT_TRUE(s.events.log.WaitFor(QEL_PEER_EVENT_STOPPED, 1, kWait));
    EXPECT_TRUE(log.Contains("Server options are invalid or unsupported."));
    EXPECT_EQ(s.State(), 0u);
}

} // namespace
