// The channel's operations, its worker threads and its deferred destruction, against a socket
// double that shows what a real connection hides: batch boundaries, flush flags, stalled writes.
// QEL_CHANNEL_WAIT_LIMIT_MS caps the long waits at 300 ms for these tests.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "net/transport/channel.h"
#include "tests/net/channel/channel_support.h"
#include "tests/net/channel/scripted_socket.h"

using namespace channel_support;

namespace {

// Drives a real channel through its public calls while a scripted socket decides when connecting,
// writing and reading go on, and an event recorder keeps what a subscriber saw and on which
// thread. The fixture ties the three together; a test opens or holds gates to put the channel's
// workers in a known place, acts, then compares the socket's record with the recorder's. Results
// come from the workers, so most checks poll with WaitFor, and a check made without it relies on
// the call having done its work before it returned. The destruction event must be seen before the
// recorder goes out of scope.
constexpr int kWaitLimitMs = 300;

class ChannelDouble : public ::testing::Test {
protected:
    void SetUp() override {
        channel = new QELChannel();
        socket = new ScriptedSocket();
        ASSERT_EQ(channel->AddEvent(&events, nullptr, 0), 0);
        ASSERT_EQ(channel->SetSocket(socket), 0);
    }
    void TearDown() override {
        // A test may leave a worker held at either gate. Both are opened first so that the wait
        // for the destruction is not spent on a worker that cannot go on.
        socket->connectGate.Open();
        socket->writeGate.Open();
        // A test that drops the last reference itself sets the pointer to null, which keeps this
        // from releasing a second time.
        if (channel) ReleaseChannel();
        // The fixture's own reference goes last, so tests can still read the socket's counters
        // after the channel is gone.
        socket->Release();
    }
    // The last reference goes; the garbage pool destroys the channel on its own thread.
    void ReleaseChannel() {
        // The 1 that is left is the garbage pool's reference, so the object still exists when
        // Release returns and the destruction has to be waited for.
        EXPECT_EQ(channel->Release(), 1);
        channel = nullptr;
        EXPECT_TRUE(WaitFor([&] { return events.Destroyed(); })) << "channel not destroyed";
    }
    // Connects with option 1 and waits until the channel is established.
    void Establish() {
        // Opened before Connect, so the worker passes the gate without stopping.
        socket->connectGate.Open();
        ASSERT_EQ(channel->Connect("127.0.0.1", 7, 1), 0);
        ASSERT_TRUE(WaitFor([&] { return Status() == 0x2; }));
    }
    uint32_t Status() {
        // The start value is none of the states the tests compare with (0, 0x1, 0x2), so a
        // GetStatus that writes nothing cannot pass for one of them.
        uint32_t s = 0xFFFF;
        EXPECT_EQ(channel->GetStatus(&s), 0);
        return s;
    }

    QELChannel* channel = nullptr;
    ScriptedSocket* socket = nullptr;
    EventRecorder events;
    // For event hooks, which may still run until the channel is destroyed in TearDown.
    Gate entered, leave;
};

TEST(ChannelAlone, RefusesWithoutASocket) {
    LogRecorder log;
    auto* ch = new QELChannel();
    EventRecorder events;
    ch->AddEvent(&events, nullptr, 0);
    EXPECT_EQ(ch->Connect("127.0.0.1", 1, 0), QEL_E_SOCKET);
    EXPECT_EQ(ch->Accept(3, 0), QEL_E_SOCKET);
    EXPECT_EQ(ch->ContinueSession(0), QEL_E_SOCKET);
    EXPECT_TRUE(log.Has("No socket in the channel"));
    // Starts non-zero so that the 0 below proves that GetStatus wrote it.
    uint32_t status = 0xFF;
    EXPECT_EQ(ch->GetStatus(&status), 0);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(SendOne(ch, 9, 1), QEL_E_CRITICAL);
    EXPECT_TRUE(log.Has("Channel output flow is not active"));
    EXPECT_EQ(ch->Close(), 0);
    EXPECT_EQ(ch->Stop(), 0);
    iQELSocket* s = nullptr;
    EXPECT_EQ(ch->GetSocket(&s, 0), QEL_E_SOCKET);
    // Both errors apply here, no socket and a null result pointer; the argument is checked first.
    // Send below behaves alike: null gives QEL_E_ARG although the output flow is not active
    // either.
    EXPECT_EQ(ch->GetSocket(nullptr, 0), QEL_E_ARG);
    EXPECT_EQ(ch->GetStatus(nullptr), QEL_E_ARG);
    EXPECT_EQ(ch->Send(nullptr, 0), QEL_E_ARG);
    EXPECT_EQ(ch->Release(), 1);
    // The recorder is a local of this test and the channel reports to it up to its destruction, so
    // the test must not return earlier.
    EXPECT_TRUE(WaitFor([&] { return events.Destroyed(); }));
}

TEST_F(ChannelDouble, ConnectReturnsAtOnceAndTheReceiveThreadOpens) {
    LogRecorder log;
    ASSERT_EQ(channel->Connect(nullptr, 7, 1), 0);
    // Needs no waiting: the closed connect gate keeps the channel at 0x1 until the test opens it.
    EXPECT_EQ(Status(), 0x1u);
    EXPECT_TRUE(WaitFor([&] { return socket->Host() == ""; }));
    // While the workers run the channel refuses to be opened or changed.
    EXPECT_EQ(channel->Connect("127.0.0.1", 7, 0), QEL_NEGATIVE);
    EXPECT_TRUE(log.Has("Attempt to connect using an active channel"));
    EXPECT_EQ(channel->Accept(5, 0), QEL_NEGATIVE);
    EXPECT_TRUE(log.Has("Attempt to accept using an active channel"));
    EXPECT_EQ(channel->ContinueSession(0), QEL_NEGATIVE);
    EXPECT_TRUE(log.Has("Attempt to continue session using an active channel"));
    EXPECT_EQ(channel->SetFlags(5), QEL_NEGATIVE);
    EXPECT_TRUE(log.Has("Could not change flags of an active channel."));
    EXPECT_EQ(channel->SetSocket(nullptr), QEL_NEGATIVE);
    EXPECT_TRUE(log.Has("Could not change socket of an active channel."));
    socket->connectGate.Open();
    EXPECT_TRUE(WaitFor([&] { return Status() == 0x2; }));
    // Option 1 asks for the renegotiation. It is read without waiting, so it must have been
    // requested by the time the status shows 0x2.
    EXPECT_EQ(socket->renegotiations.load(), 1);
}

TEST_F(ChannelDouble, ContinueSessionNeedsAnEstablishedSocketAndRaisesAttached) {
    LogRecorder log;
    EXPECT_EQ(channel->ContinueSession(0), QEL_NEGATIVE);
    EXPECT_TRUE(log.Has("Attempt to continue session on an inactive socket"));
    socket->MarkEstablished();
    // An established socket makes the channel active: it can no longer be connected.
    EXPECT_EQ(channel->Connect("127.0.0.1", 7, 0), QEL_NEGATIVE);
    // The socket is already open, so no connect takes place; the argument 1 asks for a
    // renegotiation just as Connect's option does.
    ASSERT_EQ(channel->ContinueSession(1), 0);
    ASSERT_TRUE(WaitFor([&] { return events.Saw(QEL_CHANNEL_EVENT_ATTACHED); }));
    EXPECT_EQ(socket->renegotiations.load(), 1);
    // One message each way shows that both workers were started: the send thread writes this one,
    // the receive thread reads the one delivered below.
    EXPECT_EQ(SendOne(channel, 9, 1), 0);
    ASSERT_TRUE(WaitFor([&] { return socket->Writes().size() == 1; }));
    socket->Deliver(9, 2);
    EXPECT_TRUE(WaitFor([&] { return events.ReceivedCount() == 1; }));
}

TEST_F(ChannelDouble, SocketEventsReachSubscribersOnlyWhileTheSocketIsSet) {
    // Setting the socket that is already set is accepted, and its events must still come through
    // afterwards.
    EXPECT_EQ(channel->SetSocket(socket), 0);
    socket->FireEvent(QELCC("oest"), nullptr);
    // Checked without waiting, because the event is passed on within FireEvent, on the calling
    // thread. The check that "oers" is absent depends on this too: a later delivery would slip
    // past it.
    ASSERT_TRUE(events.Saw(QELCC("oest")));
    // Subscribers get the channel as the sender, not the socket that raised the event.
    EXPECT_EQ(events.Senders().back(), static_cast<iQELBundle*>(channel));
    EXPECT_EQ(channel->SetSocket(nullptr), 0);
    socket->FireEvent(QELCC("oers"), nullptr);
    EXPECT_FALSE(events.Saw(QELCC("oers")));
    iQELSocket* s = nullptr;
    EXPECT_EQ(channel->GetSocket(&s, 1), QEL_E_SOCKET);
}

TEST_F(ChannelDouble, FlagsParameterIsStoredWhileIdle) {
    EXPECT_EQ(channel->SetFlags(5), 0);
    iQELVar* v = nullptr;
    ASSERT_EQ(channel->GetParam(&v, QEL_CHANNEL_PARAM_FLAGS), 0);
    EXPECT_EQ(QELGetVarKind(v), 3u);
    EXPECT_EQ(QELGetVarU32(v), 5u);
    QELVarImpl<iQELVar> seven(uint32_t(7));
    EXPECT_EQ(channel->SetParam(QEL_CHANNEL_PARAM_FLAGS, &seven), 0);
    uint32_t flags = 0;
    // Reads through GetFlags what SetParam stored, which shows that the parameter and the flag
    // methods share one value.
    EXPECT_EQ(channel->GetFlags(&flags), 0);
    EXPECT_EQ(flags, 7u);
    ASSERT_EQ(channel->GetParam(&v, QEL_CHANNEL_PARAM_STATUS), 0);
    EXPECT_EQ(QELGetVarU32(v), 0u);
    EXPECT_EQ(channel->GetParam(nullptr, QEL_CHANNEL_PARAM_STATUS), QEL_E_ARG);
    EXPECT_EQ(channel->SetParam(QEL_CHANNEL_PARAM_FLAGS, nullptr), QEL_E_ARG);
    EXPECT_EQ(channel->GetParam(&v, QELCC("zzzz")), QEL_E_PARAM);
    EXPECT_EQ(channel->DoOper(QELCC("zzzz"), nullptr, nullptr), QEL_E_OPER);
}

TEST_F(ChannelDouble, ABatchIsTheWholeFirstQueueThenOneOfTheSecond) {
    // Queued while the send thread waits for the connection, so that one wake-up finds all five.
    ASSERT_EQ(channel->Connect("127.0.0.1", 7, 0), 0);
    ASSERT_EQ(SendOne(channel, 9, 0), 0);
    std::vector<iQELMsg*> first = {NewMsg(9, 1), NewMsg(9, 2), NewMsg(9, 3)};
    std::vector<iQELMsg*> second = {NewMsg(9, 10), NewMsg(9, 11)};
    EXPECT_EQ(SendAll(channel, first, 0), 0);
    // The last argument picks the queue: 0 the first, -1 the second.
    EXPECT_EQ(SendAll(channel, second, -1), 0);
    // The caller's messages are copied: they may go at once.
    for (iQELMsg* m : first)
        m->Release();
    for (iQELMsg* m : second)
        m->Release();
    // Nothing signals that a write did not happen, so a send thread that fails to wait for the
    // connection is given 50 ms to show itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(socket->Writes().empty()) << "written before the connection was open";
    socket->connectGate.Open();
    ASSERT_TRUE(WaitFor([&] { return socket->Writes().size() == 6; }));
    const auto w = socket->Writes();
    // Pairs of value and flush flag. The first batch takes 0, 1, 2 and 3 from the first queue and
    // 10 from the second, and flushes on 10, its last message. The next batch finds the first
    // queue empty and takes 11 alone, so 11 is flushed as well.
    const std::vector<std::pair<uint32_t, uint32_t>> expected = {{0, 0}, {1, 0},  {2, 0},
                                                                 {3, 0}, {10, 1}, {11, 1}};
    for (size_t i = 0; i < w.size(); ++i) {
        EXPECT_EQ(w[i].value, expected[i].first) << i;
        EXPECT_EQ(w[i].flush, expected[i].second) << i;
    }
}

TEST_F(ChannelDouble, SendStopsAtAnItemWithoutAMessage) {
    LogRecorder log;
    Establish();
    QELMsgImpl<>* m = NewMsg(9, 1);
    QELVarsImpl<iQELVars> list(0);
    list.Append(new QELVarImpl<iQELVar>(QELAddressKind::Message, m));
    list.Append(new QELVarImpl<iQELVar>(QELAddressKind::Message, nullptr));
    list.Append(new QELVarImpl<iQELVar>(uint32_t(5))); // not pointer-sized
    // The error does not mean that nothing was sent: message 1 stands before the bad item, stays
    // queued and is written.
    EXPECT_EQ(channel->Send(&list, 0), QEL_E_CRITICAL);
    m->Release();
    EXPECT_TRUE(log.Has("Invalid message to send"));
    ASSERT_TRUE(WaitFor([&] { return socket->Writes().size() == 1; }));
    // Waits until the queues are written, so that the count below is final and not merely early.
    EXPECT_EQ(channel->Flush(QEL_FLUSH_SENT, 1000), 0);
    EXPECT_EQ(socket->Writes().size(), 1u);
}

TEST_F(ChannelDouble, OneDeliveryCarriesEverythingThatArrivedWhileAHandlerRan) {
    events.hook = [this](iQELBundle*, uint32_t code, iQELVars*) {
        // The gate doubles as a marker that a delivery has been held, so later ones pass straight
        // through.
        if (code == kCerv && !entered.IsOpen()) {
            entered.Open();
            leave.Wait();
        }
    };
    Establish();
    socket->Deliver(9, 1);
    // Message 1 must already be in the handler before the others arrive; otherwise they could
    // share its delivery and the split checked below would depend on timing.
    ASSERT_TRUE(entered.Wait());
    socket->Deliver(9, 2);
    socket->Deliver(9, 3);
    socket->Deliver(9, 4);
    // Reading goes on while the handler runs: the receive thread waits in its fifth read.
    ASSERT_TRUE(WaitFor([&] { return socket->Reads() >= 5; }));
    leave.Open();
    ASSERT_TRUE(WaitFor([&] { return events.ReceivedCount() == 4; }));
    const auto d = events.Deliveries();
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(d[0].messages, (std::vector<std::pair<uint32_t, uint32_t>>{{9, 1}}));
    EXPECT_EQ(d[1].messages, (std::vector<std::pair<uint32_t, uint32_t>>{{9, 2}, {9, 3}, {9, 4}}));
}

// Messages read just before the peer ended the connection are delivered, not dropped with the
// pool, even while a handler still holds an earlier delivery.
TEST_F(ChannelDouble, WhatArrivedBeforeTheEndOfStreamIsStillDelivered) {
    events.hook = [this](iQELBundle*, uint32_t code, iQELVars*) {
        if (code == kCerv && !entered.IsOpen()) {
            entered.Open();
            leave.Wait();
        }
    };
    Establish();
    socket->Deliver(9, 1);
    ASSERT_TRUE(entered.Wait());
    socket->Deliver(9, 2);
    socket->Deliver(9, 3);
    socket->EndOfStream();
    // Three reads return the messages and the fourth meets the end of the stream.
    ASSERT_TRUE(WaitFor([&] { return socket->Reads() >= 4; }));
    // The read is counted before its outcome has been dealt with; the pause lets the receive
    // thread react to the end while the handler still holds message 1.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    leave.Open();
    ASSERT_TRUE(WaitFor([&] { return events.ReceivedCount() == 3; }));
    EXPECT_EQ(events.Received().back(), std::make_pair(9u, 3u));
    EXPECT_EQ(channel->Flush(QEL_FLUSH_INACTIVE, 3000), 0);
}

// A session start or restart is handled before anything after it is read; a handler that keeps
// it past the limit ends the session.
struct SessionCase {
    const char* name;
    uint32_t type;
    // With `closes` set, the handler sleeps this long. Otherwise it sets only how long the test
    // watches for a forbidden read, which is half of it.
    int holdMs;
    bool closes;
};
class SessionMessage : public ChannelDouble, public ::testing::WithParamInterface<SessionCase> {};

TEST_P(SessionMessage, HoldsReadingUntilItsDeliveryReturns) {
    const SessionCase c = GetParam();
    Gate handled;
    events.hook = [this, c, &handled](iQELBundle*, uint32_t code, iQELVars*) {
        // The early return also keeps later events away from `handled`, a local that is gone by
        // the time TearDown runs.
        if (code != kCerv || entered.IsOpen()) return;
        entered.Open();
        // Past the channel's limit, or until the test has looked, however slow the machine.
        if (c.closes)
            std::this_thread::sleep_for(std::chrono::milliseconds(c.holdMs));
        else
            handled.Wait(30000);
    };
    Establish();
    socket->Deliver(c.type, 1);
    // Ready to be read at once, so nothing but the channel's own hold delays the second read.
    socket->Deliver(9, 2);
    ASSERT_TRUE(entered.Wait());
    // Watches for 50 ms in the 100 ms cases. In the held case it watches for 450 of 900 ms, past
    // the 300 ms limit, so it also covers the time just after the channel gives up.
    EXPECT_FALSE(WaitFor([&] { return socket->Reads() > 1; }, c.holdMs / 2))
        << "read on while the session message was being handled";
    if (c.closes) {
        EXPECT_TRUE(WaitFor([&] { return events.Saw(kOecl); }));
        EXPECT_TRUE(WaitFor([&] { return Status() == 0; }));
        EXPECT_EQ(channel->Flush(QEL_FLUSH_INACTIVE, 3000), 0);
        EXPECT_EQ(socket->Reads(), 1) << "read on after the limit closed the channel";
    } else {
        handled.Open();
        ASSERT_TRUE(WaitFor([&] { return events.ReceivedCount() == 2; }));
        const auto d = events.Deliveries();
        ASSERT_EQ(d.size(), 2u);
        // The session message travels alone, since the next one is not read until its delivery has
        // returned.
        EXPECT_EQ(d[0].messages.size(), 1u);
        EXPECT_EQ(Status(), 0x2u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SessionMessage,
    ::testing::Values(SessionCase{"Restart", 0x8006, 100, false}, SessionCase{"Start", 5, 100, false},
                      SessionCase{"RestartHeldPastTheLimit", 0x8006, kWaitLimitMs * 3, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Stop writes what is queued before the socket is shut down; a write that stalls past the limit
// makes it close the socket instead.
class StopDrain : public ChannelDouble, public ::testing::WithParamInterface<bool> {};

TEST_P(StopDrain, WritesTheQueueThenShutsDownOrClosesOnTimeOut) {
    const bool writesFlow = GetParam();
    LogRecorder log;
    Establish();
    // Set before the sends, so the first write stalls at the gate and the rest stay queued for
    // Stop to drain.
    socket->holdWrites = true;
    for (uint32_t i = 1; i <= 5; ++i)
        ASSERT_EQ(SendOne(channel, 9, i), 0);
    std::atomic<bool> stopped{false};
    // Stop blocks during the drain, so it needs a thread of its own while the test sends and works
    // the gate.
    std::thread stopper([&] {
        EXPECT_EQ(channel->Stop(), 0);
        stopped = true;
    });
    // Stop closes the input at once and then waits for the drain: a Send meanwhile says that it
    // queued nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(SendOne(channel, 9, 99), QEL_E_CRITICAL);
    EXPECT_FALSE(stopped.load());
    // Opened about 100 ms into the drain, within the 300 ms limit. In the stalled case it stays
    // shut, and Stop has to return by its own time-out.
    if (writesFlow) socket->writeGate.Open();
    stopper.join();
    // Opened only after Stop has returned; the send thread may still be inside its write and could
    // not end otherwise.
    if (!writesFlow) socket->writeGate.Open();
    EXPECT_TRUE(WaitFor([&] { return channel->Flush(QEL_FLUSH_INACTIVE, 0) == 0; }));
    if (writesFlow) {
        const auto w = socket->Writes();
        ASSERT_EQ(w.size(), 5u);
        for (uint32_t i = 0; i < 5; ++i)
            EXPECT_EQ(w[i].value, i + 1);
        EXPECT_EQ(socket->Shutdowns(), 1);
        // All five writes had been made when the shutdown came, so the order is checked and not
        // just the totals.
        EXPECT_EQ(socket->ShutdownAfterWrites(), 5u);
    } else {
        EXPECT_EQ(socket->Shutdowns(), 0);
        EXPECT_GE(socket->Closes(), 1);
        // A held write may still complete once the gate opens, so the count is bounded rather than
        // expected to be zero.
        EXPECT_LT(socket->Writes().size(), 5u);
    }
    EXPECT_EQ(Status(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, StopDrain, ::testing::Values(true, false), [](const auto& info) {
    return std::string(info.param ? "WritesFlow" : "WritesStall");
});

TEST_F(ChannelDouble, ARefusedConnectReportsThenEndsBothWorkers) {
    socket->refuse = true;
    ASSERT_EQ(channel->Connect("127.0.0.1", 7, 1), 0);
    ASSERT_TRUE(WaitFor([&] { return events.Saw(kOecl); }));
    // The close event can come before the workers have ended; the recorded codes and the status
    // are read after both are over.
    EXPECT_EQ(channel->Flush(QEL_FLUSH_INACTIVE, 3000), 0);
    const auto codes = events.Codes();
    ASSERT_GE(codes.size(), 2u);
    EXPECT_EQ(codes[0], kOeer);
    EXPECT_EQ(codes[1], kOecl);
    EXPECT_EQ(events.Senders()[0], static_cast<iQELBundle*>(channel));
    // Exactly one error is reported for the refused connect.
    EXPECT_EQ(events.ErrorCodes(), std::vector<int32_t>{-35});
    EXPECT_EQ(Status(), 0u);
    EXPECT_EQ(SendOne(channel, 9, 1), QEL_E_CRITICAL);
    // Connect was given option 1, but a connection that never opened has nothing to renegotiate.
    EXPECT_EQ(socket->renegotiations.load(), 0);
}

TEST_F(ChannelDouble, FlushWaitsInPassesOf25Ms) {
    // With no condition to wait for, Flush returns at once, even on a channel that was never
    // opened.
    EXPECT_EQ(channel->Flush(0, 1000), 0);
    Establish();
    const auto start = std::chrono::steady_clock::now();
    // An established channel is not inactive, so the wait runs out: 100 ms is four passes of 25.
    // Only the lower bound is checked, since a busy machine can stretch it.
    EXPECT_EQ(channel->Flush(QEL_FLUSH_INACTIVE, 100), QEL_E_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
    EXPECT_EQ(channel->Flush(QEL_FLUSH_ESTABLISHED, 100), 0);
    EXPECT_EQ(channel->Close(), 0);
    // The largest 32-bit limit must not wrap round into an early time-out; the wait ends because
    // Close has stopped the workers.
    EXPECT_EQ(channel->Flush(QEL_FLUSH_INACTIVE, 0xFFFFFFFF), 0);
    EXPECT_EQ(Status(), 0u);
}

// The last reference may go on any thread, a 'cerv' handler's included: the channel is closed at
// once and destroyed later on the garbage pool's thread.
TEST_F(ChannelDouble, TheLastReleaseDestroysOnTheGarbagePoolsThread) {
    std::atomic<QELResult> released{-100};
    std::thread::id cervThread;
    events.hook = [&](iQELBundle* sender, uint32_t code, iQELVars*) {
        if (code == kCerv) {
            cervThread = std::this_thread::get_id();
            // Drops the fixture's reference from inside the dispatch, on a thread that belongs to
            // the channel being released.
            released = sender->Release();
        }
    };
    Establish();
    socket->Deliver(9, 1);
    ASSERT_TRUE(WaitFor([&] { return events.Destroyed(); }));
    EXPECT_EQ(released.load(), 1);
    // The handler has used up the fixture's reference, so TearDown must not release it again.
    channel = nullptr;
    const auto codes = events.Codes();
    const auto oecl = std::find(codes.begin(), codes.end(), kOecl);
    const auto beds = std::find(codes.begin(), codes.end(), kBeds);
    ASSERT_NE(oecl, codes.end());
    EXPECT_LT(oecl, beds);
    // The recorder's lists run in parallel: the position of the destruction event among the codes
    // gives the thread that raised it.
    const std::thread::id bedsThread = events.Threads()[size_t(beds - codes.begin())];
    EXPECT_NE(bedsThread, std::this_thread::get_id());
    EXPECT_NE(bedsThread, cervThread);
}

TEST_F(ChannelDouble, ReleasedFromTheCallersThreadIsClosedAtOnce) {
    Establish();
    EXPECT_EQ(channel->Release(), 1);
    // Read straight after Release without polling, so a close left to the garbage pool's thread
    // would not be counted in time.
    EXPECT_GE(socket->Closes(), 1) << "not closed by the release itself";
    channel = nullptr;
    EXPECT_TRUE(WaitFor([&] { return events.Destroyed(); }));
    // The destruction event is the last one recorded, so the last thread is the one that destroyed
    // the channel.
    EXPECT_NE(events.Threads().back(), std::this_thread::get_id());
}

} // namespace
