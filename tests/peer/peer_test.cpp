// The session peer, loaded through the core, against a recording channel and the stand-ins of
// the remote objects: states, session messages and event routing.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "framework/qel_core.h"
#include "framework/qel_session_msgs.h"
#include "framework/iqel_app.h"
#include "framework/iqel_desk.h"
#include "framework/iqel_menu.h"
#include "framework/iqel_print.h"
#include "framework/iqel_socket.h"
#include "framework/iqel_sound.h"
#include "framework/iqel_sys.h"
#include "framework/iqel_wnd.h"
#include "tests/peer/peer_session.h"

using namespace session_test;
using namespace peer_session;

namespace {

TEST(PeerModule, CreatedByClassIdWithItsIdentity) {
    void* out = nullptr;
    Session probe;
    ASSERT_SESSION(probe);
    // The probe session has already shown that the class can be created, so this refusal comes
    // from the interface id alone. The output pointer must still be null afterwards.
    EXPECT_EQ(QELCoreCreateBundle(QELClnPeer_Info<>::ClassId(), QEL_IID_CHANNEL, &out), QEL_E_CLASS_ID);
    EXPECT_EQ(out, nullptr);
    iQELPeer* peer = probe.peer;
    const char* text = nullptr;
    ASSERT_EQ(peer->GetClassName(&text), 0);
    EXPECT_STREQ(text, "QELClnPeer");
    ASSERT_EQ(peer->GetInterfaceId(&text), 0);
    EXPECT_STREQ(text, QEL_IID_PEER);
    // A code the peer does not know gets a different error from each entry point, so a caller can
    // tell which kind of code was refused.
    EXPECT_EQ(peer->DoOper(QELCC("xxxx"), nullptr, nullptr), QEL_E_OPER);
    EXPECT_EQ(peer->ProcessPeerEvent(QELCC("xxxx"), nullptr), QEL_E_EVENT);
    EXPECT_EQ(peer->DoAction(1), QEL_E_ACTION);
    // No SetId has been called on this peer, yet its id must already be non-zero.
    uint32_t id = 0;
    EXPECT_EQ(peer->GetId(&id), 0);
    EXPECT_NE(id, 0u);
}

// Adds one missing piece at a time to a single peer, so each refused Connect has one cause: first
// nothing is attached, then the channel is missing, then the channel has the wrong status. The
// steps depend on each other and cannot be reordered.
TEST(PeerStates, AttachConnectAndTheirRefusals) {
    Session s;
    ASSERT_SESSION(s);
    iQELPeer* peer = s.peer;
    EXPECT_EQ(peer->GetState(nullptr), QEL_E_ARG);
    EXPECT_EQ(s.State(), 0u);
    iQELSys* gotSys = nullptr;
    iQELChannel* gotChannel = nullptr;
    // The null pointer is reported ahead of the missing system object: both are wrong here, and
    // the answer is the argument error.
    EXPECT_EQ(peer->GetSys(nullptr, 0), QEL_E_ARG);
    EXPECT_EQ(peer->GetSys(&gotSys, 0), QEL_INVALID_RESOURCE);
    EXPECT_EQ(peer->GetChannel(&gotChannel, 0), QEL_INVALID_RESOURCE);
    EXPECT_EQ(peer->Connect(), QEL_NEGATIVE);

    // A system object that is not a client's is refused, and the peer then has none.
    TestSys* server = new TestSys(0);
    EXPECT_EQ(peer->SetSys(server), QEL_E_SYSTEM);
    EXPECT_EQ(peer->GetSys(&gotSys, 0), QEL_INVALID_RESOURCE);
    server->Release();

    ASSERT_EQ(peer->SetSys(s.sys), QEL_OK);
    // The getter is called with 1 and the reference it hands out is given back below; the session
    // still holds its own.
    ASSERT_EQ(peer->GetSys(&gotSys, 1), QEL_OK);
    EXPECT_EQ(gotSys, static_cast<iQELSys*>(s.sys));
    gotSys->Release();
    EXPECT_EQ(peer->Connect(), QEL_NEGATIVE) << "no channel";

    ASSERT_EQ(peer->SetChannel(s.channel), QEL_OK);
    // The refused Connect leaves the state at 0 and adds no second subscription to the channel, so
    // it can simply be tried again once the status changes.
    s.channel->status = 0x4;
    EXPECT_EQ(peer->Connect(), QEL_NEGATIVE) << "a channel neither negotiating nor established";
    EXPECT_EQ(s.State(), 0u);
    EXPECT_EQ(s.channel->Calls(), std::vector<std::string>{"AddEvent 0"})
        << "the peer listens from the attach on";

    s.channel->status = 0x1;
    EXPECT_EQ(peer->Connect(), QEL_OK);
    // A second Connect succeeds without starting anything again. The two calls together raise one
    // starting event and add one AddEvent to the one recorded at the attach.
    EXPECT_EQ(peer->Connect(), QEL_OK);
    EXPECT_EQ(s.events.log.Count(QEL_PEER_EVENT_STARTING), 1u);
    EXPECT_EQ(s.channel->Calls(), (std::vector<std::string>{"AddEvent 0", "AddEvent 0"}));
    EXPECT_EQ(s.State(), 1u);
    EXPECT_TRUE(s.channel->Sent().empty()) << "the server speaks first";

    // Once the session has started, its system object and channel can be neither replaced nor
    // taken away; passing null is refused in the same way.
    EXPECT_EQ(peer->SetSys(s.sys), QEL_E_STATE);
    EXPECT_EQ(peer->SetChannel(nullptr), QEL_E_STATE);
    s.Ready();
    // State 1 covers the handshake as well as the phases after it, so the other tests tell these
    // phases apart by the events raised and the messages sent.
    EXPECT_EQ(s.State(), 1u) << "running also reads as 1";
    EXPECT_EQ(peer->SetSys(nullptr), QEL_E_STATE);
}

struct DisconnectCase {
    const char* name;
    bool connected;
    uint32_t flags;
    // The exact sequence expected on the channel, counted from after the setup.
    std::vector<std::string> channelCalls;
    // Serves twice: as the number of stopped events and as the rise in the system object's stop
    // calls.
    size_t stopped;
};

TEST(PeerStates, DisconnectFlags) {
    // The rows show how the flags combine. Without 0x20 an idle peer does nothing. 0x2 closes the
    // channel where the default stops it, 0x10 does neither and wins over 0x2 (0x12 gives only
    // RemoveEvent), and 0x1 together with 0x2 adds a flush after the close. Whenever the peer
    // acts, unsubscribing from the channel comes last.
    const DisconnectCase cases[] = {
        {"idle, no flags", false, 0x0, {}, 0},
        {"idle, always", false, 0x20, {"Stop", "RemoveEvent"}, 1},
        {"stop", true, 0x0, {"Stop", "RemoveEvent"}, 1},
        {"close", true, 0x2, {"Close", "RemoveEvent"}, 1},
        {"leave the channel", true, 0x12, {"RemoveEvent"}, 1},
        {"close, then flush", true, 0x3, {"Close", "Flush 4 10000", "RemoveEvent"}, 1},
    };
    for (const DisconnectCase& c : cases) {
        SCOPED_TRACE(c.name);
        Session s;
        ASSERT_SESSION(s);
        ASSERT_TRUE(c.connected ? s.Handshake() : s.Attach());
        // Drops the subscriptions made by the attach and the start, so the list compared below
        // holds only what Disconnect did.
        s.channel->Forget();
        // The difference is compared, not the total, so a stop made during the setup would not
        // count.
        const uint32_t stopsBefore = s.sys->StopCalls();
        EXPECT_EQ(s.peer->Disconnect(c.flags, 0, nullptr), QEL_OK);
        EXPECT_EQ(s.channel->Calls(), c.channelCalls);
        EXPECT_EQ(s.events.log.Count(QEL_PEER_EVENT_STOPPED), c.stopped);
        EXPECT_EQ(s.sys->StopCalls() - stopsBefore, c.stopped);
        EXPECT_EQ(s.State(), 0u);
    }
}

// The server may speak before the application starts the peer: what it said is held from the
// attach on and handled, in order, once Connect starts the session; a Disconnect forgets it.
TEST(PeerStates, ServerMessagesBeforeTheStartAreHandledWhenItStarts) {
    for (const bool disconnectFirst : {false, true}) {
        SCOPED_TRACE(disconnectFirst ? "disconnected in between" : "started");
        Session s;
        ASSERT_SESSION(s);
        ASSERT_TRUE(s.Attach());
        s.Ready();
        // The ready message is already with the peer but must have no effect until Connect.
        EXPECT_EQ(s.events.log.Count(QEL_PEER_EVENT_READY), 0u);
        if (disconnectFirst) {
            // 0x20 makes the disconnect act on an idle peer and 0x10 leaves the channel neither
            // stopped nor closed, so the Connect that follows can use the same channel again.
            EXPECT_EQ(s.peer->Disconnect(0x30, 0, nullptr), QEL_OK);
        }
        ASSERT_EQ(s.peer->Connect(), QEL_OK);
        EXPECT_EQ(s.events.log.Count(QEL_PEER_EVENT_READY), disconnectFirst ? 0u : 1u);
    }
}

TEST(PeerStates, DisconnectLogsTheHintText) {
    const std::string text = "The session was terminated because of protocol error.";
    // Details are appended after a blank line to the text found for the hint. Hint 0 has no text,
    // and then the details are not logged on their own either, which the empty expected string
    // stands for.
    const struct {
        int32_t hint;
        const char* details;
        std::string expected;
    } cases[] = {
        {3, nullptr, text},
        {3, "socket closed", text + "\n\nDetails: socket closed"},
        {0, "no text for hint 0", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hint);
        Session s;
        ASSERT_SESSION(s);
        LogCapture log;
        s.peer->Disconnect(0x24, c.hint, c.details);
        std::vector<LogLine> lines;
        // The log line carries the flags given to Disconnect, so 0x24 picks it out from whatever
        // else was logged.
        for (const LogLine& line : log.Lines())
            if (line.flags == 0x24) lines.push_back(line);
        if (c.expected.empty()) {
            EXPECT_TRUE(lines.empty());
            continue;
        }
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].text, c.expected);
        EXPECT_EQ(lines[0].level, 34);
    }
}

TEST(PeerStates, SubscriberMayReleaseThePeerOnStopped) {
    Session s;
    ASSERT_SESSION(s);
    ASSERT_TRUE(s.Handshake());
    // This extra reference is the one the handler releases. Without it the handler would drop the
    // session's own reference, and both State below and the session's destructor would use a
    // released peer.
    s.peer->AddRef();
    s.events.action = [&](uint32_t code, iQELVars*) {
        if (code == QEL_PEER_EVENT_STOPPED) s.peer->Release();
    };
    EXPECT_EQ(s.peer->Disconnect(0x2, 0, nullptr), QEL_OK);
    // The session's destructor disconnects once more; with the handler gone, no later stopped
    // event can release the peer a second time.
    s.events.action = nullptr;
    EXPECT_EQ(s.State(), 0u);
}

TEST(SessionMessages, ReadyIsAppliedAndAnsweredWithTheFilledOptions) {
    Session s;
    ASSERT_SESSION(s);
    ASSERT_TRUE(s.Handshake());
    // Before the ready message only the ready message is handled.
    s.Deliver(QELMSG_SERVER_EVENT, {RouteBytes(QEL_MODULE_SYS, 0, QELCC("evt1"), 0, 0)});
    EXPECT_EQ(s.sys->peerEvents.Count(QELCC("evt1")), 0u);

    // The options event hands out the three blocks of the answer before it is sent. Whatever a
    // subscriber writes into the second one must turn up in part 1 of the answer, as 0x77 does
    // below.
    s.events.action = [](uint32_t code, iQELVars* args) {
        if (code != QEL_PEER_EVENT_OPTIONS || QELGetListCount(args) != 3) return;
        auto* bytes = static_cast<uint8_t*>(QELGetVarData(QELGetListVar(args, 1)));
        bytes[0] = 0x77; // the print options' first word, filled in place
    };
    s.Ready();
    EXPECT_EQ(s.State(), 1u);
    uint32_t sysId = 0;
    s.sys->GetId(&sysId);
    EXPECT_EQ(sysId, 0x51u);
    EXPECT_EQ(s.sys->UserName(), "alice");
    EXPECT_EQ(s.sys->Mode(), 0x11u);
    ASSERT_EQ(s.events.log.Count(QEL_PEER_EVENT_READY), 1u);
    // Index 0 is the starting event raised by Connect, so the ready event is at 1; it passes on
    // all six parts of the message.
    EXPECT_EQ(s.events.log.Calls()[1].values.size(), 6u);

    const auto answers = s.SentOfType(QELMSG_READY_ANSWER);
    ASSERT_EQ(answers.size(), 1u);
    const auto& parts = answers[0].parts;
    ASSERT_EQ(parts.size(), 3u);
    std::vector<uint8_t> sysopts = {0x00, 0xff, 0x01, 0x20, 0x06, 0, 0, 0};
    // The blocks are compared whole, so the zeros that fill them up to their full size are checked
    // too.
    sysopts.resize(24);
    std::vector<uint8_t> prnopts(8);
    prnopts[0] = 0x77;
    EXPECT_EQ(parts[0].kind, 75u);
    EXPECT_EQ(parts[0].bytes, sysopts);
    EXPECT_EQ(parts[1].kind, 96u);
    EXPECT_EQ(parts[1].bytes, prnopts);
    EXPECT_EQ(parts[2].kind, 90u);
    EXPECT_EQ(parts[2].bytes, Le32({0, 0, 5, 0}));

    // The event that was ignored before the ready message now arrives. Bundle id 0 reaches the
    // system object although its id is now 0x51, and the four bytes after the route become the
    // event's single value.
    s.Deliver(QELMSG_SERVER_EVENT, {RouteBytes(QEL_MODULE_SYS, 0, QELCC("evt1"), 0, 0), {1, 2, 3, 4}});
    ASSERT_EQ(s.sys->peerEvents.Count(QELCC("evt1")), 1u);
    EXPECT_EQ(s.sys->peerEvents.Calls()[0].values.size(), 1u);
}

TEST(SessionMessages, RefusedReadyOrOptionsEndTheSession) {
    const struct {
        const char* name;
        uint32_t readyParts;
        uint32_t optionsSize; // 0: no options message
        // Sends options once more after a valid set has started the session.
        bool secondOptions;
        const char* logged; // NULL: no log line expected
        int code;
    } cases[] = {
        {"ready with five parts", 5, 0, false, "Server system is invalid or unsupported.", QEL_E_SYSTEM},
        {"options of 23 bytes", 6, 23, false, "Server options are invalid or unsupported.", QEL_E_PROTOCOL},
        {"options while started", 6, 24, true, nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Session s;
        ASSERT_SESSION(s);
        ASSERT_TRUE(s.Handshake());
        LogCapture log;
        s.Ready(c.readyParts);
        // Size 0 skips the message: in the five-part case the session must already have ended on
        // the ready message.
        if (c.optionsSize) s.Options(c.optionsSize);
        if (c.secondOptions) {
            // Shows that the first options were accepted, so the end of the session is due to the
            // second ones alone.
            EXPECT_EQ(s.State(), 1u);
            s.Options();
        }
        EXPECT_EQ(s.State(), 0u);
        EXPECT_EQ(s.events.log.Count(QEL_PEER_EVENT_STOPPED), 1u);
        const auto calls = s.channel->Calls();
        // Keeps the index below from wrapping around: it is unsigned, and with fewer than two
        // calls the subtraction would go far out of range.
        ASSERT_GE(calls.size(), 2u);
        EXPECT_EQ(calls[calls.size() - 2], "Close");
        bool found = false;
        for (const LogLine& line : log.Lines()) {
            // Only the two refusal texts contain these words; other log lines are of no interest
            // here.
            if (line.text.find("invalid or unsupported") == std::string::npos) continue;
            found = true;
            // The null check comes first, so in the case that expects no line a stray one fails
            // the test without being compared to a null pointer.
            EXPECT_TRUE(c.logged && line.text == c.logged) << line.text;
            EXPECT_EQ(line.code, c.code);
            EXPECT_EQ(line.flags, 0x23);
        }
        EXPECT_EQ(found, c.logged != nullptr);
        // A refused ready message must end the session without an answer going out.
        if (c.readyParts < 6) {
            EXPECT_TRUE(s.SentOfType(QELMSG_READY_ANSWER).empty());
        }
    }
}

TEST(SessionMessages, OptionsStartTheSystemAndSubscribeToIt) {
    Session s;
    ASSERT_SESSION(s);
    ASSERT_TRUE(s.Handshake());
    s.Ready();
    s.Options(24, 0xABCD);
    EXPECT_EQ(s.events.log.Count(QEL_PEER_EVENT_STARTED), 1u);
    EXPECT_EQ(s.sys->StartCount(), 1u);
    // The mode from the options replaces the 0x11 that came with the ready message.
    EXPECT_EQ(s.sys->Mode(), 0xABCDu);
    // Order 0 shows that the peer has subscribed; an object it does not subscribe to reads -1. The
    // mouse event below then proves that the subscription works.
    EXPECT_EQ(s.sys->lastOrder.load(), 0);
    s.channel->Forget();
    s.sys->Raise(QEL_SYS_EVENT_MOUSE, {1});
    EXPECT_EQ(s.SentOfType(QELMSG_MODULE_EVENT).size(), 1u);
}

struct OperationCase {
    const char* name;
    uint16_t module;
    uint32_t bundleId;
    // What the server puts in the route's result field: any value but zero, negative ones
    // included, asks for a reply.
    int32_t resultField;
    size_t routeSize;
    // Parts that follow the route; the operation receives these and not the route itself.
    uint32_t inputs;
    QELResult operationResult;
    size_t expectedCalls;
    bool reply;
    int32_t replyResult;
    // A successful operation adds one part after the route; a failed one returns the route alone.
    size_t replyParts;
};

TEST(SessionMessages, RemoteOperations) {
    // The system object is reached both by its id 0x51 and by 0. An unknown application or module
    // still gets a reply, with an error, because its route could be read. A route of 19 bytes is
    // one short, so the message is dropped without a reply although its result field would ask for
    // one.
    const OperationCase cases[] = {
        {"system, reply wanted", QEL_MODULE_SYS, 0x51, 4, 20, 2, QEL_OK, 1, true, QEL_OK, 2},
        {"system, any non-zero asks for a reply", QEL_MODULE_SYS, 0, -3, 20, 0, QEL_OK, 1, true, QEL_OK, 2},
        {"system, no reply wanted", QEL_MODULE_SYS, 0x51, 0, 20, 1, QEL_OK, 1, false, 0, 0},
        {"system, failing operation", QEL_MODULE_SYS, 0x51, 4, 20, 0, QEL_E_PARAM, 1, true, QEL_E_PARAM, 1},
        {"no such application", QEL_MODULE_APP, 77, 4, 20, 1, QEL_OK, 0, true, QEL_E_BUNDLE, 1},
        {"unknown module", QELCC2("zz"), 1, 4, 20, 0, QEL_OK, 0, true, QEL_E_BUNDLE, 1},
        {"route too short", QEL_MODULE_SYS, 0x51, 4, 19, 1, QEL_OK, 0, false, 0, 0},
    };
    const uint32_t op = QELCC("soxx");
    for (const OperationCase& c : cases) {
        SCOPED_TRACE(c.name);
        Session s;
        ASSERT_SESSION(s);
        ASSERT_TRUE(s.Running());
        s.sys->operationResult = c.operationResult;
        ServerMessage msg(QELMSG_REMOTE_OPERATION);
        msg.Bytes(64, RouteBytes(c.module, c.bundleId, 0x3344, op, c.resultField, c.routeSize));
        for (uint32_t i = 0; i < c.inputs; ++i)
            msg.U32(100 + i);
        s.channel->Deliver(msg.Get());
        const auto calls = s.sys->operations.Calls();
        size_t count = 0;
        // Counted by code, so that other operations the system object may have recorded do not
        // disturb the result.
        for (const auto& call : calls)
            if (call.code == op) {
                ++count;
                EXPECT_EQ(call.values.size(), c.inputs);
            }
        EXPECT_EQ(count, c.expectedCalls);
        const auto replies = s.SentOfType(QELMSG_OPERATION_RESULT);
        ASSERT_EQ(replies.size(), c.reply ? 1u : 0u);
        if (!c.reply) continue;
        ASSERT_EQ(replies[0].parts.size(), c.replyParts);
        const _HQEL_ROUTE route = RouteOf(replies[0].parts[0]);
        // The field has changed its meaning on the way back: the request's 4 only asked for a
        // reply, while here it holds the result of the operation.
        EXPECT_EQ(route.result, c.replyResult);
        EXPECT_EQ(route.id, 0x3344u) << "the server's id is echoed";
        EXPECT_EQ(route.module, c.module);
        EXPECT_EQ(route.operation, op);
    }
}

TEST(SessionMessages, ReplyReachesTheRequestingWindowAsBero) {
    Session s;
    ASSERT_SESSION(s);
    ASSERT_TRUE(s.Running());
    TestApp* app = s.sys->AddApp(5, 1);
    // A window id carries its application's id in the upper 16 bits: application 5 and window 3
    // give 0x00050003. The peer has to find the application before the window.
    const uint32_t windowId = (5u << 16) | 3;
    TestWnd* window = app->AddWindow(windowId, 1);
    ServerMessage reply(QELMSG_OPERATION_REPLY);
    reply.Bytes(64, RouteBytes(QEL_MODULE_WND, windowId, 7, QEL_WND_OPER_IMAGE, 0)).U32(0xAA).Text("img");
    s.channel->Deliver(reply.Get());
    ASSERT_EQ(window->peerEvents.Count(QEL_BUNDLE_PEER_REPLY), 1u);
    const auto values = window->peerEvents.Calls()[0].values;
    // The window gets the operation, the request id and the result first, taken from the route,
    // then the message's remaining parts in their order: 0xAA and the text.
    ASSERT_EQ(values.size(), 5u);
    EXPECT_EQ(values[0].kind, 3u);
    EXPECT_EQ(values[0].U32(), QEL_WND_OPER_IMAGE);
    EXPECT_EQ(values[1].U32(), 7u);
    EXPECT_EQ(values[2].kind, 34u);
    EXPECT_EQ(values[2].U32(), 0u);
    EXPECT_EQ(values[3].U32(), 0xAAu);
    EXPECT_EQ(values[4].kind, 66u);

    // A window of another application, a short route: dropped.
    s.Deliver(QELMSG_OPERATION_REPLY, {RouteBytes(QEL_MODULE_WND, (6u << 16) | 3, 8, 1, 0)});
    s.Deliver(QELMSG_OPERATION_REPLY, {RouteBytes(QEL_MODULE_WND, windowId, 9, 1, 0, 19)});
    EXPECT_EQ(window->peerEvents.Count(QEL_BUNDLE_PEER_REPLY), 1u);
    EXPECT_TRUE(s.channel->Sent().size() == 1u) << "only the application's registration";
}

TEST(SessionMessages, ServerEventsAreRoutedAndMalformedOnesDropped) {
    Session s;
    ASSERT_SESSION(s);
    ASSERT_TRUE(s.Running());
    TestApp* app = s.sys->AddApp(5, 1);
    const uint32_t code = QELCC("axyz");
    // An event needs only the first 12 bytes of a route, with the event code where an operation
    // has its id. The 11-byte record below is one byte short.
    const std::vector<uint8_t> record12(RouteBytes(QEL_MODULE_APP, 5, code, 0, 0, 12));
    s.Deliver(QELMSG_SERVER_EVENT, {record12, {1, 2, 3, 4}});
    s.Deliver(QELMSG_SERVER_EVENT, {RouteBytes(QEL_MODULE_APP, 5, code, 0, 0, 11), {1}});
    // Uses the application's id 5 under another module, so a peer that looked at the id alone
    // would wrongly deliver it to the application.
    s.Deliver(QELMSG_SERVER_EVENT, {RouteBytes(QEL_MODULE_DESK, 5, code, 0, 0)});
    s.Deliver(QELMSG_SERVER_EVENT, {});
    // A part holding an address never comes from the server.
    ServerMessage withAddress(QELMSG_SERVER_EVENT);
    // The record itself is valid, so the address in the second part is the only ground for
    // dropping the message.
    withAddress.Bytes(64, record12).Add(new QELVarImpl<iQELVar>(QELAddressKind::Vars, app));
    s.channel->Deliver(withAddress.Get());
    ASSERT_EQ(app->peerEvents.Count(code), 1u);
    const auto values = app->peerEvents.Calls()[0].values;
    ASSERT_EQ(values.size(), 1u);
    // The bytes 1, 2, 3, 4 read as a little-endian word give 0x04030201. This also shows that the
    // delivered event was the first one, since the short one carried a single byte.
    EXPECT_EQ(values[0].U32(), 0x04030201u);
}

TEST(SessionMessages, RequestsAreAnsweredWithTheSubscribersVerdict) {
    const struct {
        uint32_t verdict;
        uint32_t parts;
        size_t answerParts;
    } cases[] = {{0, 3, 3}, {1, 3, 5}, {0, 2, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.verdict);
        Session s;
        ASSERT_SESSION(s);
        ASSERT_TRUE(s.Running());
        EventRecorder asker;
        asker.action = [&](uint32_t code, iQELVars* args) {
            if (code != QEL_SOCKET_EVENT_REQUEST) return;
            // The server sent 0x99 in this slot. If it were not cleared, a subscriber that writes
            // nothing would seem to have given the server's own value as its verdict.
            EXPECT_EQ(QELGetVarU32(QELGetListVar(args, 2)), 0u) << "the answer slot is cleared first";
            QELGetListVar(args, 2)->SetData(3, 4, &c.verdict);
            // Both values are appended whatever the verdict, so the three-part answer to verdict 0
            // proves that the peer leaves them out.
            args->Append(new QELVarImpl<iQELVar>("user"));
            args->Append(new QELVarImpl<iQELVar>("secret"));
        };
        // Subscribed to the channel and not to the peer: the request event is raised there, where
        // the session's own recorder does not listen.
        s.channel->AddEvent(&asker, nullptr, 1);
        ServerMessage request(QELMSG_REQUEST);
        request.U32(0x0001).U32(42);
        if (c.parts == 3) request.U32(0x99);
        s.channel->Deliver(request.Get());
        // The recorder is destroyed before the session, whose destructor still works with the
        // channel, so the channel must not keep a pointer to it.
        s.channel->RemoveEvent(&asker);
        const auto answers = s.SentOfType(QELMSG_ANSWER);
        ASSERT_EQ(answers.size(), c.answerParts ? 1u : 0u);
        EXPECT_EQ(asker.log.Count(QEL_SOCKET_EVENT_REQUEST), c.answerParts ? 1u : 0u);
        if (!c.answerParts) continue;
        ASSERT_EQ(answers[0].parts.size(), c.answerParts);
        EXPECT_EQ(answers[0].parts[1].U32(), 42u);
        EXPECT_EQ(answers[0].parts[2].U32(), c.verdict);
    }
}

TEST(SessionMessages, RestartReturnsToTheHandshake) {
    Session s;
    ASSERT_SESSION(s);
    ASSERT_TRUE(s.Running());
    // A restart stops the system object and clears its started flag, but the peer stays connected:
    // it answers with an empty session start, state 1 remains, and the whole handshake has to be
    // repeated.
    s.channel->Deliver(ServerMessage(QELMSG_SESSION_RESTART).Get());
    EXPECT_EQ(s.events.log.Count(QEL_PEER_EVENT_RESTART), 1u);
    EXPECT_GE(s.sys->StopCalls(), 1u);
    uint32_t flags = 0;
    s.sys->GetFlags(&flags);
    EXPECT_EQ(flags & QEL_SYS_FLAG_STARTED, 0u);
    const auto starts = s.SentOfType(QELMSG_SESSION_START);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_TRUE(starts[0].parts.empty());
    EXPECT_EQ(s.State(), 1u);

    // The handshake admits only the ready message and sends only the session start.
    s.channel->Forget();
    QELVarsImpl<iQELVars> args(0);
    args.Append(new QELVarImpl<iQELVar>(uint32_t(1)));
    // Calling the peer directly tests its phase check whether or not it is still subscribed to the
    // system object. The event is accepted with QEL_OK, but nothing is sent.
    EXPECT_EQ(s.peer->OnBundleEvent(s.sys, QEL_SYS_EVENT_MOUSE, &args), QEL_OK);
    // The result field 4 asks for a reply, so a peer that handled the operation here would give
    // itself away by sending one.
    s.Deliver(QELMSG_REMOTE_OPERATION, {RouteBytes(QEL_MODULE_SYS, 0, 1, QELCC("soxx"), 4)});
    EXPECT_TRUE(s.channel->Sent().empty());

    s.Ready();
    s.Options();
    // The event log still holds the first start, hence two. The channel's record was cleared
    // above, so it shows only the second ready answer.
    EXPECT_EQ(s.events.log.Count(QEL_PEER_EVENT_STARTED), 2u);
    EXPECT_EQ(s.sys->StartCount(), 2u);
    EXPECT_EQ(s.SentOfType(QELMSG_READY_ANSWER).size(), 1u);
}

TEST(SessionMessages, OtherTypesAreIgnoredWhileRunning) {
    Session s;
    ASSERT_SESSION(s);
    ASSERT_TRUE(s.Running());
    for (uint32_t type : {0xBFFEu, 0x8000u, 0x8001u, 0x8003u, 0x8004u, 0x1u}) {
        SCOPED_TRACE(type);
        // The route is complete and asks for a reply, so a peer that mistook one of these types
        // for a remote operation would send something.
        s.Deliver(type, {RouteBytes(QEL_MODULE_SYS, 0, 1, 1, 4)});
    }
    EXPECT_TRUE(s.channel->Sent().empty());
    EXPECT_EQ(s.State(), 1u);
    EXPECT_EQ(s.events.log.Count(QEL_PEER_EVENT_STOPPED), 0u);
}

struct RequestCase {
    const char* name;
    int sender; // 0 window, 1 lower-case window id, 2 no module
    uint32_t operation;
    int inputs; // -1: args[1] of a kind that is not an address; else that many inputs
    // Whether a list that receives the request's id is passed as the third argument; passing one
    // also asks the server for a reply.
    bool ids;
    QELResult result;
    uint16_t module;
    // 4 when a list for the id is given, otherwise 0.
    int32_t resultField;
    size_t parts;
};

TEST(EventRouting, OperationRequests) {
    // The parts are the route plus one for each input, so two inputs give three. A second argument
    // that is a plain number must not be followed as an address: the request then goes out with
    // its route alone. A sender of an unknown kind or an operation of 0 is refused and nothing is
    // sent.
    const RequestCase cases[] = {
        {"window, operation only", 0, QEL_WND_OPER_IMAGE, 0, false, QEL_OK, QEL_MODULE_WND, 0, 1},
        {"lower-case window id", 1, QEL_WND_OPER_IMAGE, 0, false, QEL_OK, QEL_MODULE_WND, 0, 1},
        {"inputs and a reply", 0, QEL_WND_OPER_IMAGE, 2, true, QEL_OK, QEL_MODULE_WND, 4, 3},
        {"inputs not given as a list address", 0, QEL_WND_OPER_IMAGE, -1, false, QEL_OK, QEL_MODULE_WND, 0,
         1},
        {"no module", 2, QEL_WND_OPER_IMAGE, 0, false, QEL_E_BUNDLE, 0, 0, 0},
        {"no operation", 0, 0, 0, false, QEL_E_OPER, 0, 0, 0},
    };
    for (const RequestCase& c : cases) {
        SCOPED_TRACE(c.name);
        Session s;
        ASSERT_SESSION(s);
        ASSERT_TRUE(s.Running());
        iQELBundle* sender = nullptr;
        if (c.sender == 0)
            sender = new TestWnd(0x00050003, 1);
        else if (c.sender == 1)
            sender = new LowerCaseWindow();
        else
            sender = new TestOther();
        // Gives all three kinds of sender the same id, so a single check of the route's bundle id
        // serves each row.
        sender->SetId(0x00050003);
        QELVarsImpl<iQELVars> inputs(0), ids(0);
        for (int i = 0; i < c.inputs; ++i)
            inputs.Append(new QELVarImpl<iQELVar>(uint32_t(10 + i)));
        // Old entries in the list must be replaced, not added to: it holds two before the call and
        // just the new id after it.
        ids.Append(new QELVarImpl<iQELVar>("old"));
        ids.Append(new QELVarImpl<iQELVar>("older"));
        QELVarsImpl<iQELVars> args(0);
        // The arguments go by position: the operation, the address of the inputs, the address of
        // the id list. When only the list is wanted, the inputs' place must still be filled, or
        // the list would be taken for the inputs.
        args.Append(new QELVarImpl<iQELVar>(c.operation));
        if (c.inputs < 0)
            args.Append(new QELVarImpl<iQELVar>(uint32_t(0x1234)));
        else if (c.inputs > 0 || c.ids)
            args.Append(new QELVarImpl<iQELVar>(QELAddressKind::Vars, &inputs));
        if (c.ids) args.Append(new QELVarImpl<iQELVar>(QELAddressKind::Vars, &ids));
        // Called directly, so the sender needs no subscription and the peer's own result can be
        // checked.
        EXPECT_EQ(s.peer->OnBundleEvent(sender, QEL_BUNDLE_EVENT_DOOPER, &args), c.result);
        const auto sent = s.SentOfType(QELMSG_OPERATION_REQUEST);
        sender->Release();
        ASSERT_EQ(sent.size(), c.result == QEL_OK ? 1u : 0u);
        if (c.result != QEL_OK) continue;
        ASSERT_EQ(sent[0].parts.size(), c.parts);
        EXPECT_EQ(sent[0].parts[0].kind, 64u);
        const _HQEL_ROUTE route = RouteOf(sent[0].parts[0]);
        EXPECT_EQ(route.module, c.module);
        EXPECT_EQ(route.bundleId, 0x00050003u);
        EXPECT_EQ(route.operation, c.operation);
        EXPECT_EQ(route.result, c.resultField);
        EXPECT_NE(route.id, 0u);
        if (c.ids) {
            ASSERT_EQ(QELGetListCount(&ids), 1u);
            EXPECT_EQ(QELGetVarKind(QELGetListVar(&ids, 0)), 3u);
            EXPECT_EQ(QELGetVarU32(QELGetListVar(&ids, 0)), route.id);
        }
    }
}

TEST(EventRouting, RequestIdsFollowEachOther) {
    Session s;
    ASSERT_SESSION(s);
    ASSERT_TRUE(s.Running());
    TestWnd* window = s.sys->AddApp(5, 1)->AddWindow(0x00050001, 1);
    QELVarsImpl<iQELVars> first(0), second(0);
    // Each request writes its id into its own list, and ids rise by one, so a caller can match a
    // reply to the request it made.
    window->RequestOperation(QEL_WND_OPER_IMAGE, nullptr, &first);
    window->RequestOperation(QEL_WND_OPER_IMAGE, nullptr, &second);
    const auto sent = s.SentOfType(QELMSG_OPERATION_REQUEST);
    ASSERT_EQ(sent.size(), 2u);
    const uint32_t id1 = RouteOf(sent[0].parts[0]).id, id2 = RouteOf(sent[1].parts[0]).id;
    EXPECT_EQ(id2, id1 + 1);
    EXPECT_EQ(QELGetVarU32(QELGetListVar(&first, 0)), id1);
    EXPECT_EQ(QELGetVarU32(QELGetListVar(&second, 0)), id2);
}

TEST(EventRouting, AnnouncementsSubscribeByFlagAndOrder) {
    Session s;
    ASSERT_SESSION(s);
    ASSERT_TRUE(s.Running());
    // The second argument holds the flags. Without bit 0x1 the peer still registers the
    // application with the server but does not subscribe to it.
    TestApp* unflagged = s.sys->AddApp(5, 0);
    TestApp* app = s.sys->AddApp(6, 1);
    const auto registered = s.SentOfType(QELMSG_APP_REGISTERED);
    ASSERT_EQ(registered.size(), 2u) << "registered whether or not subscribed";
    EXPECT_EQ(registered[0].parts.size(), 1u);
    EXPECT_EQ(registered[0].parts[0].U32(), 5u);
    EXPECT_EQ(registered[1].parts[0].U32(), 6u);

    // The objects are added while this table is built, each announcing itself to the peer, and
    // lastOrder is read right after. -1 means that the peer did not subscribe.
    const struct {
        const char* name;
        int order;
        int expected;
    } orders[] = {
        {"application without bit 0x1", unflagged->lastOrder.load(), -1},
        {"application", app->lastOrder.load(), 0},
        {"menu", s.sys->AddMenu(8, 1)->lastOrder.load(), 2},
        {"menu without bit 0x1", s.sys->AddMenu(9, 0)->lastOrder.load(), -1},
        {"print component, no flag read", s.sys->AddPrint(10)->lastOrder.load(), 2},
        {"sound component", s.sys->AddSound(11)->lastOrder.load(), 0},
        {"window", app->AddWindow(0x00060001, 1)->lastOrder.load(), 0},
        {"window without bit 0x1", app->AddWindow(0x00060002, 0)->lastOrder.load(), -1},
    };
    for (const auto& o : orders)
        EXPECT_EQ(o.order, o.expected) << o.name;

    s.channel->Forget();
    QELVarsImpl<iQELVars> unknown(0);
    // No application or window has the id 99. The peer looks the announced object up and returns
    // QEL_NEGATIVE when it finds none, as it does when there are no arguments at all; in neither
    // case is a registration sent.
    unknown.Append(new QELVarImpl<iQELVar>(uint32_t(99)));
    EXPECT_EQ(s.peer->OnBundleEvent(s.sys, QEL_SYS_EVENT_NEW_APP, &unknown), QEL_NEGATIVE);
    EXPECT_EQ(s.peer->OnBundleEvent(app, QEL_APP_EVENT_NEW_WINDOW, &unknown), QEL_NEGATIVE);
    EXPECT_EQ(s.peer->OnBundleEvent(s.sys, QEL_SYS_EVENT_NEW_APP, nullptr), QEL_NEGATIVE);
    EXPECT_TRUE(s.channel->Sent().empty());
}

TEST(EventRouting, LocalEventsGoOutAsModuleEvents) {
    Session s;
    ASSERT_SESSION(s);
    ASSERT_TRUE(s.Running());
    TestMenu* menu = s.sys->AddMenu(8, 1);
    TestPrint* print = s.sys->AddPrint(10);
    TestSound* sound = s.sys->AddSound(11);
    TestWnd* window = s.sys->AddApp(6, 1)->AddWindow(0x00060001, 1);
    uint32_t sysId = 0;
    s.sys->GetId(&sysId);
    // Adding the application has sent its registration, which must not be counted with the events
    // below.
    s.channel->Forget();
    const struct {
        const char* name;
        std::function<void()> raise;
        uint16_t module;
        uint32_t bundleId;
        // 0 marks an event that must not be forwarded.
        uint32_t code;
    } cases[] = {
        {"mouse",
         [&] {
             s.sys->Raise(QEL_SYS_EVENT_MOUSE, {1, 2});
         },
         QEL_MODULE_SYS, sysId, QEL_SYS_EVENT_MOUSE},
        {"key",
         [&] {
             s.sys->Raise(QEL_SYS_EVENT_KEY, {1, 2});
         },
         QEL_MODULE_SYS, sysId, QEL_SYS_EVENT_KEY},
        {"clipboard",
         [&] {
             s.sys->Raise(QEL_SYS_EVENT_CLIPBOARD, {1, 2});
         },
         QEL_MODULE_SYS, sysId, QEL_SYS_EVENT_CLIPBOARD},
        {"mouse from a window",
         [&] {
             // A mouse event raised by a window goes out under the system module but with the
             // window's id, so the module does not follow from the kind of sender.
             window->Raise(QEL_SYS_EVENT_MOUSE, {1, 2});
         },
         QEL_MODULE_SYS, 0x00060001, QEL_SYS_EVENT_MOUSE},
        {"menu items",
         [&] {
             menu->Raise(QEL_MENU_EVENT_ITEMS, {1, 2});
         },
         QEL_MODULE_MENU, 8, QEL_MENU_EVENT_ITEMS},
        {"print job",
         [&] {
             print->Raise(QEL_PRINT_EVENT_PRINT, {1, 2});
         },
         QEL_MODULE_PRINT, 10, QEL_PRINT_EVENT_PRINT},
        {"printers",
         [&] {
             print->Raise(QEL_PRINT_EVENT_DEVICES, {1, 2});
         },
         QEL_MODULE_PRINT, 10, QEL_PRINT_EVENT_DEVICES},
        {"sound played",
         [&] {
             sound->Raise(QEL_SOUND_EVENT_PLAYED, {1, 2});
         },
         QEL_MODULE_SOUND, 11, QEL_SOUND_EVENT_PLAYED},
        {"print state, not forwarded",
         [&] {
             print->Raise(QELCC("PeSt"), {1, 2});
         },
         0, 0, 0},
        {"sound event, not forwarded",
         [&] {
             sound->Raise(QELCC("vexx"), {1, 2});
         },
         0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        s.channel->Forget();
        c.raise();
        const auto sent = s.channel->Sent();
        ASSERT_EQ(sent.size(), c.code ? 1u : 0u);
        if (!c.code) continue;
        EXPECT_EQ(sent[0].type, uint32_t(QELMSG_MODULE_EVENT));
        ASSERT_EQ(sent[0].parts.size(), 3u);
        EXPECT_EQ(sent[0].parts[0].kind, 64u);
        // An event goes out with a 12-byte record, shorter than the 20-byte route of an operation.
        EXPECT_EQ(sent[0].parts[0].bytes.size(), 12u);
        const _HQEL_MEVENT record = EventOf(sent[0].parts[0]);
        EXPECT_EQ(record.module, c.module);
        EXPECT_EQ(record.bundleId, c.bundleId);
        EXPECT_EQ(record.event, c.code);
        // The event's values follow the record in their order, so the second value, 2, is the
        // third part.
        EXPECT_EQ(sent[0].parts[2].U32(), 2u);
    }

    // A value holding an address is never sent.
    s.channel->Forget();
    QELVarsImpl<iQELVars> args(0);
    args.Append(new QELVarImpl<iQELVar>(QELAddressKind::Vars, &args));
    // The whole event is held back, not just the value with the address.
    s.sys->FireEvent(QEL_SYS_EVENT_MOUSE, &args);
    EXPECT_TRUE(s.channel->Sent().empty());
}

TEST(EventRouting, ClosingsUnsubscribeAndTheChannelsCloseDisconnects) {
    Session s;
    ASSERT_SESSION(s);
    ASSERT_TRUE(s.Running());
    TestApp* app = s.sys->AddApp(6, 1);
    TestWnd* window = app->AddWindow(0x00060001, 1);
    TestMenu* menu = s.sys->AddMenu(8, 1);
    // The window is closed while its application is still open, then the application, then the
    // menu. Each closing must end the peer's subscription to that object.
    window->Raise(QEL_WND_EVENT_CLOSED, {});
    app->Raise(QEL_APP_EVENT_CLOSED, {});
    menu->Raise(QEL_MENU_EVENT_CLOSED, {});
    s.channel->Forget();
    // Window requests and menu items do go out while the peer is subscribed, as the tests above
    // show, so the silence here comes from the closings.
    window->RequestOperation(QEL_WND_OPER_IMAGE, nullptr, nullptr);
    app->Raise(QEL_BUNDLE_EVENT_DOOPER, {QELCC("aoxx")});
    menu->Raise(QEL_MENU_EVENT_ITEMS, {1});
    EXPECT_TRUE(s.channel->Sent().empty());

    // A close raised by another bundle is not the channel's.
    s.sys->Raise(QEL_SOCKET_EVENT_CLOSED, {});
    EXPECT_EQ(s.State(), 1u);
    // Comes without arguments, which the peer must accept for this event.
    s.channel->FireEvent(QEL_SOCKET_EVENT_CLOSED, nullptr);
    EXPECT_EQ(s.State(), 0u);
    EXPECT_EQ(s.events.log.Count(QEL_PEER_EVENT_STOPPED), 1u);
    const auto calls = s.channel->Calls();
    ASSERT_GE(calls.size(), 2u);
    // The peer closes the channel on its side too, although the channel itself reported the close,
    // and then makes one last call on it.
    EXPECT_EQ(calls[calls.size() - 2], "Close");
}

} // namespace
