// The discovery client and responder talking across a veth pair between two network namespaces
// that netns_pair.sh made: the program runs in one, the responder (or the test's own sockets)
// in the other. Nothing here ever runs in the machine's own namespace.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <set>

#include "client/windows/discovery/nb_client.h"
#include "client/windows/discovery/nb_server.h"
#include "client/windows/discovery/net_browser.h"
#include "client/windows/discovery_support.h"

namespace {

using namespace discovery_test;

// The record is zeroed first, so the bytes after the string terminators are the same on each call
// and two encoded copies compare equal. The name holds a non-ASCII letter to show that its bytes
// pass through untouched.
_HQEL_NBINF Description() {
    _HQEL_NBINF d{};
    d.type = 1;
    d.cmax = 7;
    std::strcpy(d.name, "Büro Server");
    std::strcpy(d.desc, "second floor, rack 3");
    d.sver[0] = 4, d.sver[1] = 1, d.sver[2] = 0, d.sver[3] = 12;
    d._qel = {0x00070002, 5900, 3, 1};
    d._rdp = {0x00050001, 3389, 2, 1};
    // Sixteen different values, 0xA0 to 0xAF, so a reserved byte that is dropped or moved shows
    // up.
    for (int i = 0; i < 16; ++i)
        d.reserved[i] = uint8_t(0xA0 + i);
    return d;
}

// Comparing the wire form covers the encoded bytes in one step and leaves struct padding out of
// it.
std::array<uint8_t, qelnb::kInfoSize> Encoded(const _HQEL_NBINF& info) {
    std::array<uint8_t, qelnb::kInfoSize> out;
    qelnb::EncodeNBInfo(info, out.data());
    return out;
}

// Builds one message as it goes on the wire: seven signature bytes, the type at offset 7, then the
// encoded record from offset 8. Questions pass null for the record and carry zeros there.
std::vector<uint8_t> Datagram(uint8_t type, const _HQEL_NBINF* info) {
    std::vector<uint8_t> d(qelnb::kDatagramSize);
    qelnb::BuildDatagram(type, info, d.data());
    return d;
}

// The client and responder are driven by free functions with process-wide state, so each test sets
// them up afresh and records their events. As used here, event 1 is the start of a loop, 2 its
// end, 3 a restart and 9 an error. For the client, 4 is a refresh, 5 a changed list, 6 an answer
// to GETINFO, 7 a server that is here and 8 one that is lost; for the responder, 4 means it has
// described itself.
class Netns : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        auto found = CurrentPair(why);
        if (!found) {
            GTEST_SKIP() << why;
        }
        pair = *found;
        // Restarts come quickly to keep the tests short, while the long stale timeout keeps
        // servers from ageing out in the middle of a test. Tests about either one set their own
        // value.
        QELNBClientSetRestartInterval(1);
        QELNBClientSetStaleTimeout(300);
        QELNBServerSetInterval(1);
        QELNBClientAddCallback(&Recorder::ClientCallback, &client);
        QELNBServerAddCallback(&Recorder::ServerCallback, &server);
        server.SetDescription([](_HQEL_NBINF& d) { d = Description(); });
    }
    void TearDown() override {
        // Both loops are stopped before the callbacks go, because the recorders they write to are
        // destroyed with the fixture. TearDown also runs after a skip, so the stops must cope with
        // nothing having been started.
        QELNBClientStop();
        QELNBServerStop();
        QELNBClientRemoveCallback(&Recorder::ClientCallback, &client);
        QELNBServerRemoveCallback(&Recorder::ServerCallback, &server);
    }

    // The responder runs in the peer namespace. Once it has described itself for its
    // announcement its socket is open: questions sent before that would find no one.
    void StartResponder(bool waitUntilOpen = true) {
        int started = 0;
        // Marks the events so far, so that only a description made by this start ends the wait.
        const size_t mark = server.Count();
        // A new thread inherits the network namespace of the thread that creates it, so the
        // responder's later socket calls also happen on the peer side.
        ASSERT_TRUE(InNamespace(pair.peer, [&] { started = QELNBServerStart(nullptr, 0); }));
        ASSERT_EQ(started, 1);
        if (waitUntilOpen) {
            ASSERT_TRUE(server.WaitForId(4, mark));
        }
    }
    // A socket in the peer namespace on the responders' port, then the client: its question,
    // received there, shows that the client's socket is open.
    void StartClientWithInjector(std::unique_ptr<UdpSocket>& injector) {
        // Only the creation needs the peer namespace; Bind and the transfers work on the socket
        // from here.
        ASSERT_TRUE(InNamespace(pair.peer, [&] { injector = std::make_unique<UdpSocket>(); }));
        ASSERT_TRUE(injector->Bind(4073));
        ASSERT_EQ(QELNBClientStart(nullptr, 0, 0, 0), 1);
        ASSERT_TRUE(injector->Receive());
    }
    // A server's id joins the sender's address with the port its record describes, not the UDP
    // port it sends from. 5900 is the port Description() gives.
    std::string PeerId() const { return pair.peerAddr + ":5900"; }
    // Returns the index of the matching event. Passing that index as `from` in the next wait makes
    // a test demand events in order, not merely their presence.
    std::optional<size_t> WaitForServer(uint32_t event, size_t from = 0) {
        return client.WaitFor(
            [&](const Event& e) { return e.id == event && e.item && e.item->id == PeerId(); }, from);
    }
    std::optional<size_t> WaitForList(const std::function<bool(const QELNBServerList&)>& ok,
                                      size_t from = 0) {
        // Event 5 carries a list of its own, so the condition is tested on the list as it was at
        // that event.
        return client.WaitFor([&](const Event& e) { return e.id == 5 && ok(e.list); }, from);
    }
    bool ListHas(const QELNBServerList& list, uint32_t state) {
        for (const auto& item : list)
            if (item.id == PeerId() && item.state == state) return true;
        return false;
    }

    NetnsPair pair;
    Recorder client, server;
};

TEST_F(Netns, ClientFindsResponderAndKeepsEveryField) {
    StartResponder();
    ASSERT_EQ(QELNBClientStart(nullptr, 0, 0, 0), 1);
    EXPECT_EQ(QELNBClientStart(nullptr, 0, 0, 0), 0) << "a second start changes nothing";
    // Zeros in the start call select the defaults: client ports 4074 to 4084 and server port 4073.
    EXPECT_EQ(QELNBClientGetFirstPort(), 4074u);
    EXPECT_EQ(QELNBClientGetLastPort(), 4084u);
    EXPECT_EQ(QELNBClientGetServerPort(), 4073u);
    EXPECT_STREQ(QELNBClientGetAddress(), "0.0.0.0");

    auto here = WaitForServer(7);
    ASSERT_TRUE(here);
    const Event e = client.Events()[*here];
    EXPECT_EQ(client.Events().front().id, 1u);
    EXPECT_EQ(e.item->addr, pair.peerAddr);
    // The first sighting is reported as new; by the list event that follows it has become a known
    // server.
    EXPECT_EQ(e.item->state, uint32_t(qelnb::kNew));
    EXPECT_EQ(Encoded(e.item->info), Encoded(Description())) << "every byte, the reserved ones too";
    EXPECT_EQ(QELNBClientGetPort(), 4074u);

    ASSERT_TRUE(WaitForList(
        [&](const QELNBServerList& l) { return l.size() == 1 && ListHas(l, qelnb::kSame); }, *here));
}

TEST_F(Netns, QuestionsOnTheWire) {
    // The responder's port in the peer namespace is held by the test, which sees the questions.
    std::unique_ptr<UdpSocket> listener;
    ASSERT_TRUE(InNamespace(pair.peer, [&] { listener = std::make_unique<UdpSocket>(); }));
    ASSERT_TRUE(listener->Bind(4073));
    ASSERT_EQ(QELNBClientStart(nullptr, 0, 0, 0), 1);

    const std::vector<uint8_t> zeros(qelnb::kInfoSize, 0);
    // Each question goes out three times. All three copies are received before any is checked, and
    // the checks cover the signature, the type, an all-zero record and the source port that
    // answers go back to.
    auto expectCopies = [&](uint8_t type) {
        std::vector<Received> copies;
        for (int i = 0; i < 3; ++i) {
            auto r = listener->Receive();
            ASSERT_TRUE(r) << "copy " << i << " of type " << int(type);
            copies.push_back(*r);
        }
        for (const auto& r : copies) {
            ASSERT_EQ(r.bytes.size(), qelnb::kDatagramSize);
            EXPECT_EQ(std::memcmp(r.bytes.data(), "TalvoSB", 7), 0);
            EXPECT_EQ(r.bytes[7], type);
            EXPECT_EQ(std::vector<uint8_t>(r.bytes.begin() + 8, r.bytes.end()), zeros);
            EXPECT_EQ(ntohs(r.from.sin_port), 4074);
        }
        // The times are taken by the kernel on arrival, so delays in this test don't distort them.
        // 900 µs leaves some slack below the nominal gap.
        for (int i = 1; i < 3; ++i)
            EXPECT_GE(copies[i].kernelTime - copies[i - 1].kernelTime, 900us) << "copies go about 1 ms apart";
    };
    expectCopies(qelnb::kWhoHere);
    // An empty address and "0.0.0.0" are the broadcast address; port 0 is the server port.
    for (const char* address : {"0.0.0.0", ""}) {
        EXPECT_EQ(QELNBClientGetInfo(address, 0), 1);
        expectCopies(qelnb::kGetInfo);
    }
    // With an explicit address and port the question goes to one host, still in three copies.
    EXPECT_EQ(QELNBClientGetInfo(pair.peerAddr.c_str(), 4073), 1);
    expectCopies(qelnb::kGetInfo);

    // A typing error never becomes a broadcast.
    const size_t before = client.Count();
    // The last part isn't a number, so the call returns 0 and reports an error. The 300 ms of
    // silence afterwards shows that nothing was sent.
    EXPECT_EQ(QELNBClientGetInfo("10.213.7.x", 0), 0);
    EXPECT_TRUE(client.WaitForError("Could not send GETINFO", before));
    EXPECT_FALSE(listener->Receive(300ms));
}

TEST_F(Netns, GetInfoIsAnsweredWithRetInfo) {
    StartResponder();
    EXPECT_EQ(QELNBClientGetInfo(nullptr, 0), 0) << "not started";
    ASSERT_EQ(QELNBClientStart(nullptr, 0, 0, 0), 1);
    // The server has to be known before GETINFO is sent, otherwise its answer would not come back
    // as kSame.
    ASSERT_TRUE(WaitForList([&](const QELNBServerList& l) { return ListHas(l, qelnb::kSame); }));
    const size_t mark = client.Count();
    // Port 0 again means the server port, 4073.
    EXPECT_EQ(QELNBClientGetInfo(pair.peerAddr.c_str(), 0), 1);
    auto ret = WaitForServer(6, mark);
    ASSERT_TRUE(ret);
    EXPECT_EQ(client.Events()[*ret].item->state, uint32_t(qelnb::kSame)) << "known server, same name";
}

TEST_F(Netns, MalformedDatagramsAreIgnored) {
    std::unique_ptr<UdpSocket> injector;
    ASSERT_NO_FATAL_FAILURE(StartClientWithInjector(injector));
    const sockaddr_in target = Address(pair.selfAddr, 4074);

    _HQEL_NBINF info = Description();
    // Starts with an empty datagram and one too short to hold the signature.
    std::vector<std::vector<uint8_t>> bad = {{}, {1, 2, 3, 4}};
    auto valid = Datagram(qelnb::kIAmHere, &info);
    bad.emplace_back(valid.begin(), valid.end() - 1); // 379 bytes
    // Offsets 0 and 6 are the first and last signature bytes. Flipping bit 0x20 changes only the
    // case of the letter, T to t and B to b, so the comparison must be exact over its whole
    // length.
    for (size_t at : {0, 6}) {
        auto wrong = valid;
        wrong[at] ^= 0x20;
        bad.push_back(wrong);
    }
    // Everything but the type byte stays valid, so the type alone must make the client drop these.
    for (uint8_t type : {0, 6, 255}) {
        auto wrong = valid;
        wrong[7] = type;
        bad.push_back(wrong);
    }
    // The bad ones go first and describe port 5900. If one were taken as IAMHERE, it would be the
    // first such event and its id would end in 5900 instead of 7001.
    for (const auto& d : bad)
        ASSERT_TRUE(injector->SendTo(target, d.data(), d.size()));

    // Then two good ones: a 400-byte datagram counts by its first 380 bytes, and a name that
    // fills its field arrives cut before the field's last byte.
    info._qel.port = 7001;
    // Fills the whole name field and leaves no terminator. The expected 63 letters are the 64-byte
    // field less its last byte.
    std::memset(info.name, 'N', sizeof info.name);
    auto longer = Datagram(qelnb::kIAmHere, &info);
    longer.resize(400, 0xEE);
    ASSERT_TRUE(injector->SendTo(target, longer.data(), longer.size()));
    info._qel.port = 7002;
    auto ret = Datagram(qelnb::kRetInfo, &info);
    ASSERT_TRUE(injector->SendTo(target, ret.data(), ret.size()));

    auto first = client.WaitFor([&](const Event& e) { return e.id == 7 && e.item; });
    ASSERT_TRUE(first);
    const _HQEL_NBSITEM item = *client.Events()[*first].item;
    EXPECT_EQ(item.id, pair.peerAddr + ":7001");
    EXPECT_EQ(std::string(item.info.name), std::string(63, 'N'));
    auto second = client.WaitFor([&](const Event& e) { return e.id == 6 && e.item; });
    ASSERT_TRUE(second);
    EXPECT_EQ(client.Events()[*second].item->id, pair.peerAddr + ":7002");
    for (uint32_t id : client.Ids())
        EXPECT_NE(id, 3u) << "the socket was never given up";
}

TEST_F(Netns, RefreshWithClearEmptiesTheListThenRefills) {
    StartResponder();
    ASSERT_EQ(QELNBClientStart(nullptr, 0, 0, 0), 1);
    ASSERT_TRUE(WaitForList([&](const QELNBServerList& l) { return ListHas(l, qelnb::kSame); }));
    const size_t mark = client.Count();
    ASSERT_EQ(QELNBClientRefresh(1), 1);
    {
        // Read straight after the call, because the list must be empty as soon as Refresh(1)
        // returns. The lock is held only for the look, so the client can go on to refill it.
        QELNBServerList* list = QELNBClientLockServers();
        EXPECT_TRUE(list->empty());
        QELNBClientUnlockServers(list);
    }
    // The order demanded is refresh, then the server's answer, then a list that holds it; each
    // wait starts from the event before.
    auto refresh = client.WaitForId(4, mark);
    ASSERT_TRUE(refresh);
    auto here = WaitForServer(7, *refresh);
    ASSERT_TRUE(here);
    ASSERT_TRUE(WaitForList([&](const QELNBServerList& l) { return ListHas(l, qelnb::kSame); }, *here));
    for (size_t i = mark; i < *here; ++i)
        EXPECT_NE(client.Events()[i].id, 5u) << "emptying the list fires no list event";
}

TEST_F(Netns, SilentServerAgesOutAndAnsweringOneStays) {
    // Replaces the fixture's long timeout, so that the list ages within the test.
    QELNBClientSetStaleTimeout(2);
    StartResponder();
    ASSERT_EQ(QELNBClientStart(nullptr, 0, 0, 0), 1);
    auto here = WaitForServer(7);
    ASSERT_TRUE(here);
    // The list goes stale, is refreshed, and the server that answers is confirmed again.
    auto refresh = client.WaitForId(4, *here);
    ASSERT_TRUE(refresh);
    auto again = WaitForServer(7, *refresh);
    ASSERT_TRUE(again);
    // The entry survived the refresh, so the same server with the same name is not new.
    EXPECT_EQ(client.Events()[*again].item->state, uint32_t(qelnb::kSame));

    // This client listens on 4074 while the goodbye is broadcast to 4073, so it doesn't hear it.
    // The entry can go only by ageing out, which is what is tested here.
    QELNBServerStop();
    const size_t mark = client.Count();
    auto gone = WaitForList([&](const QELNBServerList& l) { return l.empty(); }, mark);
    ASSERT_TRUE(gone) << "a server that stops answering is removed";
}

TEST_F(Netns, IAmLostMarksTheServerLost) {
    StartResponder();
    // A client on the responder's own port hears its broadcasts.
    ASSERT_EQ(QELNBClientStart(nullptr, 4073, 4073, 0), 1);
    ASSERT_TRUE(WaitForList([&](const QELNBServerList& l) { return ListHas(l, qelnb::kSame); }));
    const size_t mark = client.Count();
    QELNBServerStop();
    auto lost = WaitForServer(8, mark);
    ASSERT_TRUE(lost);
    const _HQEL_NBSITEM item = *client.Events()[*lost].item;
    EXPECT_EQ(item.state, uint32_t(qelnb::kLost));
    // The goodbye still carries the full description, as ResponderAnnouncesItselfAndSaysGoodbye
    // checks. It is the client that clears the low status bit and the count for both services.
    EXPECT_EQ(item.info._qel.stat & 1, 0);
    EXPECT_EQ(item.info._rdp.stat & 1, 0);
    EXPECT_EQ(item.info._qel.ccnt, 0);
    EXPECT_EQ(item.info._rdp.ccnt, 0);
    // The lost server is reported first and leaves the list afterwards.
    ASSERT_TRUE(WaitForList([&](const QELNBServerList& l) { return l.empty(); }, *lost));
}

TEST_F(Netns, ClientPortRange) {
    // A port held without sharing is skipped.
    UdpSocket holder;
    ASSERT_TRUE(holder.Bind(4074));
    StartResponder();
    ASSERT_EQ(QELNBClientStart(nullptr, 0, 0, 0), 1);
    auto here = WaitForServer(7);
    ASSERT_TRUE(here);
    EXPECT_EQ(QELNBClientGetPort(), 4075u);
    // Gives 4075 back, so the loop below can take it.
    QELNBClientStop();

    // With every port held, each cycle ends in a bind error and the port reads as the first.
    std::vector<std::unique_ptr<UdpSocket>> held;
    // Together with 4074, still held above, this takes all eleven ports of the default range.
    for (uint16_t port = 4075; port <= 4084; ++port) {
        held.push_back(std::make_unique<UdpSocket>());
        ASSERT_TRUE(held.back()->Bind(port));
    }
    const size_t mark = client.Count();
    ASSERT_EQ(QELNBClientStart(nullptr, 0, 0, 0), 1);
    auto first = client.WaitForError("Could not bind socket", mark);
    ASSERT_TRUE(first);
    // After the failed bind the loop restarts and tries again; the second error must lie beyond
    // this restart.
    auto restart = client.WaitForId(3, *first);
    ASSERT_TRUE(restart);
    ASSERT_TRUE(client.WaitForError("Could not bind socket", *restart));
    EXPECT_EQ(QELNBClientGetPort(), 4074u);
}

TEST_F(Netns, StartSettings) {
    struct Case {
        const char* address;
        uint32_t first, last, server;
        uint32_t wantFirst, wantLast, wantServer;
        const char* wantAddress;
    };
    // The rows cover all defaults, a first port alone, reversed bounds and a last port alone. A
    // first port of 5000 without a last one gives the range 5000 to 5000, 5010 and 5000 are
    // swapped, and a missing first port falls back to 4074 while 4080 stays.
    const Case cases[] = {
        {nullptr, 0, 0, 0, 4074, 4084, 4073, "0.0.0.0"},
        {"", 5000, 0, 0, 5000, 5000, 4073, "0.0.0.0"},
        {"0.0.0.0", 5010, 5000, 0, 5000, 5010, 4073, "0.0.0.0"},
        {"10.213.7.1", 0, 4080, 4100, 4074, 4080, 4100, "10.213.7.1"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(QELNBClientStart(c.address, c.first, c.last, c.server), 1);
        EXPECT_EQ(QELNBClientGetFirstPort(), c.wantFirst);
        EXPECT_EQ(QELNBClientGetLastPort(), c.wantLast);
        EXPECT_EQ(QELNBClientGetServerPort(), c.wantServer);
        EXPECT_STREQ(QELNBClientGetAddress(), c.wantAddress);
        // A start while running changes nothing, so each row needs a stop before the next one.
        QELNBClientStop();
        EXPECT_FALSE(QELNBClientIsStarted());
    }
    // An address that isn't a dotted IPv4 address can't be bound.
    const size_t mark = client.Count();
    // The start itself still returns 1: the address is only tried when the loop binds, so the
    // failure arrives as an event.
    ASSERT_EQ(QELNBClientStart("not.an.address", 0, 0, 0), 1);
    EXPECT_TRUE(client.WaitForError("Could not bind socket", mark));
}

TEST_F(Netns, StopEndsTheRestartWaitAndStartWorksAgain) {
    // Far longer than the 2 s allowed below, so a stop that sat out the interval would fail.
    QELNBClientSetRestartInterval(15);
    std::vector<std::unique_ptr<UdpSocket>> held;
    // With the whole range taken, each start ends in a bind error and then in the long wait.
    for (uint16_t port = 4074; port <= 4084; ++port) {
        held.push_back(std::make_unique<UdpSocket>());
        ASSERT_TRUE(held.back()->Bind(port));
    }
    for (int round = 0; round < 100; ++round) {
        const size_t mark = client.Count();
        ASSERT_EQ(QELNBClientStart(nullptr, 0, 0, 0), 1) << "round " << round;
        // The thread is now waiting out its 15 s interval.
        ASSERT_TRUE(client.WaitForError("Could not bind socket", mark));
        const auto t0 = Clock::now();
        // Every other round two threads stop at once: neither may return while the loop runs.
        std::atomic<int> stoppedBeforeEnd{0};
        // Checked as soon as Stop returns: the last event must already be the end of the loop, and
        // the client must no longer count as started. The counter is atomic because two threads
        // may run this together.
        auto stopper = [&] {
            QELNBClientStop();
            const auto ids = client.Ids(mark);
            if (ids.empty() || ids.back() != 2u || QELNBClientIsStarted())
                ++stoppedBeforeEnd;
        };
        if (round % 2) {
            std::thread other(stopper);
            stopper();
            other.join();
        } else {
            stopper();
        }
        EXPECT_EQ(stoppedBeforeEnd.load(), 0) << "round " << round;
        EXPECT_LT(Clock::now() - t0, 2s);
        const auto ids = client.Ids(mark);
        // Exactly one start, one bind error, one restart and one end. With two stoppers there must
        // still be only a single end event.
        ASSERT_EQ(ids, (std::vector<uint32_t>{1, 9, 3, 2})) << "round " << round;
    }
}

TEST_F(Netns, ResponderAnswersEachQuestionOnce) {
    StartResponder();
    UdpSocket asker;
    // Announcements are broadcast to 4073, so on 4075 the asker gets only the answers meant for
    // it.
    ASSERT_TRUE(asker.Bind(4075));
    const sockaddr_in responder = Address(pair.peerAddr, 4073);
    // Only name and port described: everything else must arrive as zeros.
    server.SetDescription([](_HQEL_NBINF& d) {
        // The responder announced itself with the full Description(), so bytes left over from that
        // record would show up in the answers.
        std::strcpy(d.name, "only name");
        d._qel.port = 5900;
    });
    _HQEL_NBINF expected{};
    std::strcpy(expected.name, "only name");
    expected._qel.port = 5900;
    const auto expectedPayload = Encoded(expected);

    // Sends a question once, unlike the client's three copies, so the answers can be counted
    // against the questions.
    auto ask = [&](uint8_t type) {
        auto d = Datagram(type, nullptr);
        return asker.SendTo(responder, d.data(), d.size());
    };
    // Takes the next datagram, checks its sender and record, and returns its type. A timeout or a
    // wrong size gives nullopt, which fails the comparison at the caller.
    auto answer = [&]() -> std::optional<uint8_t> {
        auto r = asker.Receive();
        if (!r || r->bytes.size() != qelnb::kDatagramSize) return std::nullopt;
        EXPECT_EQ(r->from.sin_addr.s_addr, Address(pair.peerAddr, 0).sin_addr.s_addr);
        EXPECT_EQ(ntohs(r->from.sin_port), 4073);
        EXPECT_EQ(std::memcmp(r->bytes.data() + 8, expectedPayload.data(), expectedPayload.size()), 0);
        return r->bytes[7];
    };

    // Garbage first: the responder keeps its socket and answers what follows.
    const uint8_t garbage[4] = {1, 2, 3, 4};
    ASSERT_TRUE(asker.SendTo(responder, garbage, sizeof garbage));
    ASSERT_TRUE(ask(qelnb::kWhoHere));
    EXPECT_EQ(answer(), std::optional<uint8_t>(qelnb::kIAmHere));
    // Types the responder doesn't act on, then a GETINFO: its answer is the next datagram.
    for (uint8_t type : {qelnb::kIAmHere, qelnb::kIAmLost, qelnb::kRetInfo})
        ASSERT_TRUE(ask(type));
    ASSERT_TRUE(ask(qelnb::kGetInfo));
    EXPECT_EQ(answer(), std::optional<uint8_t>(qelnb::kRetInfo));
    // One copy each: the next answer is the one to the next question.
    ASSERT_TRUE(ask(qelnb::kWhoHere));
    EXPECT_EQ(answer(), std::optional<uint8_t>(qelnb::kIAmHere));
    // No restart took place, so neither the garbage nor the unexpected types cost the responder
    // its socket.
    for (uint32_t id : server.Ids())
        EXPECT_NE(id, 3u);
}

TEST_F(Netns, ResponderAnnouncesItselfAndSaysGoodbye) {
    UdpSocket listener;
    // Bound before the responder starts, so the first copy of the announcement isn't missed.
    ASSERT_TRUE(listener.Bind(4073));
    StartResponder();
    // Both the announcement and the goodbye are three spaced copies from port 4073 with the full
    // record; only the type differs.
    auto expectThree = [&](uint8_t type) {
        std::vector<Received> copies;
        for (int i = 0; i < 3; ++i) {
            auto r = listener.Receive();
            ASSERT_TRUE(r) << "copy " << i << " of type " << int(type);
            ASSERT_EQ(r->bytes.size(), qelnb::kDatagramSize);
            EXPECT_EQ(r->bytes[7], type);
            EXPECT_EQ(ntohs(r->from.sin_port), 4073);
            std::array<uint8_t, qelnb::kInfoSize> payload;
            std::memcpy(payload.data(), r->bytes.data() + 8, payload.size());
            EXPECT_EQ(payload, Encoded(Description()));
            copies.push_back(*r);
        }
        for (int i = 1; i < 3; ++i)
            EXPECT_GE(copies[i].kernelTime - copies[i - 1].kernelTime, 900us);
    };
    expectThree(qelnb::kIAmHere);
    ASSERT_TRUE(server.WaitForId(1));
    QELNBServerStop();
    // Stop returns after the goodbye and after event 2.
    EXPECT_FALSE(QELNBServerIsStarted());
    EXPECT_EQ(server.Ids().back(), 2u);
    // The goodbyes were sent before Stop returned and have been waiting in the listener's queue
    // since then.
    expectThree(qelnb::kIAmLost);
}

TEST_F(Netns, ResponderFailuresRetryEveryInterval) {
    // `errors` lists the messages of one cycle in the order they must come. `describe` and
    // `holdPort` choose the cause: without a description there is nothing to announce, and with
    // the port held the bind fails.
    struct Case {
        const char* name;
        bool describe;
        bool holdPort;
        std::vector<std::string> errors;
    };
    const Case cases[] = {
        {"no description", false, false, {"Could not get server info", "Could not send IAMHERE"}},
        {"port taken", true, true, {"Could not bind socket"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.describe)
            server.SetDescription(nullptr);
        else
            server.SetDescription([](_HQEL_NBINF& d) { d = Description(); });
        std::unique_ptr<UdpSocket> holder;
        if (c.holdPort) {
            ASSERT_TRUE(InNamespace(pair.peer, [&] { holder = std::make_unique<UdpSocket>(); }));
            ASSERT_TRUE(holder->Bind(4073));
        }
        const size_t mark = server.Count();
        // No wait for an open socket here, because the failures under test can keep the responder
        // from getting that far.
        StartResponder(false);
        EXPECT_EQ(QELNBServerStart(nullptr, 0), 0) << "already started";
        EXPECT_EQ(QELNBServerGetPort(), 4073u);
        EXPECT_STREQ(QELNBServerGetAddress(), "0.0.0.0");
        // Moves past each event found, so the errors must come in order, and the second cycle has
        // to produce its own instead of matching those of the first.
        size_t at = mark;
        for (int cycle = 0; cycle < 2; ++cycle) {
            for (const std::string& text : c.errors) {
                auto found = server.WaitForError(text, at);
                ASSERT_TRUE(found) << text << " in cycle " << cycle;
                at = *found + 1;
            }
            // The restart must lie between the two cycles; after the last one there is nothing
            // more to wait for.
            if (cycle == 0) {
                auto restart = server.WaitForId(3, at);
                ASSERT_TRUE(restart);
                at = *restart + 1;
            }
        }
        // Stopped inside the loop, so the next case can start the responder under its own
        // conditions.
        QELNBServerStop();
    }
}

// Anyone on the LAN can answer, from any number of ports: the list keeps at most its bound, and
// the server that answered longest ago is the one that goes.
TEST_F(Netns, TheListIsBoundedAndTheLongestSilentServerGoes) {
    std::unique_ptr<UdpSocket> injector;
    ASSERT_NO_FATAL_FAILURE(StartClientWithInjector(injector));
    const sockaddr_in target = Address(pair.selfAddr, 4074);
    _HQEL_NBINF info = Description();
    // Answers from the given ports, in order; true once the client has taken in the last one.
    auto answer = [&](std::vector<uint32_t> ports) {
        // Taken before sending, so an earlier answer for the same port can't end the wait too
        // soon.
        const size_t mark = client.Count();
        for (uint32_t port : ports) {
            info._qel.port = port;
            const auto d = Datagram(qelnb::kRetInfo, &info);
            if (!injector->SendTo(target, d.data(), d.size())) return false;
        }
        // The datagrams are handled in the order they were sent, so the event for the last port
        // means the ones before it have been dealt with.
        const std::string last = pair.peerAddr + ":" + std::to_string(ports.back());
        return client.WaitFor([&](const Event& e) { return e.id == 6 && e.item && e.item->id == last; }, mark)
            .has_value();
    };
    // Takes a snapshot of the described ports under the list's lock, so the comparisons run
    // without holding up the client.
    auto held = [&] {
        std::set<uint32_t> ports;
        QELNBServerList* list = QELNBClientLockServers();
        for (const auto& item : *list)
            ports.insert(item.info._qel.port);
        QELNBClientUnlockServers(list);
        return ports;
    };
    std::vector<uint32_t> first;
    // The described port is part of a server's id, so one socket can fill the list by describing
    // ports 1 up to the bound.
    for (uint32_t port = 1; port <= qelnb::kMaxServers; ++port)
        first.push_back(port);
    // Datagrams are sent faster than the client reads them: in small groups, each waited for.
    for (size_t at = 0; at < first.size(); at += 32)
        ASSERT_TRUE(answer({first.begin() + long(at), first.begin() + long(std::min(at + 32, first.size()))}));
    EXPECT_EQ(held().size(), qelnb::kMaxServers);
    // The steps build on each other. After the fill the order of silence is 1, 2, 3 and so on;
    // answering again moves 1 to the end, so 9000 pushes out 2 and 9001 pushes out 3. Then 4
    // answers again, so 9002 pushes out 5, and the last two newcomers push out 6 and 7, which
    // leaves 8 in place.
    const struct {
        std::vector<uint32_t> ports;
        uint32_t gone; // a port no longer held afterwards
        uint32_t kept; // one still held
    } steps[] = {
        {{1, 9000}, 2, 1},      // 1 answered again, so 2 is the longest silent
        {{9001}, 3, 9000},
        {{4, 9002}, 5, 4},
        {{9003, 9004}, 7, 8},     // 6 and 7 go
    };
    for (const auto& step : steps) {
        ASSERT_TRUE(answer(step.ports));
        const auto ports = held();
        EXPECT_EQ(ports.size(), qelnb::kMaxServers);
        EXPECT_EQ(ports.count(step.gone), 0u) << step.gone;
        EXPECT_EQ(ports.count(step.kept), 1u) << step.kept;
    }
}

TEST_F(Netns, BrowserPostsTheServerList) {
    QELCNetBrowser& browser = QELCNetBrowser::sharedNetBrowser();
    EXPECT_TRUE(browser.getServers().isNone()) << "not started";
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<qelp::Value> lists;
    // Only the address of this variable matters: it is the key under which the observer is added
    // and later removed.
    const int observer = 0;
    // Added before the browser starts, so the first list can't be missed. The wait below doesn't
    // run an event loop, so the handler is called on another thread and shares `lists` through the
    // mutex.
    qelp::NotificationCenter::defaultCenter().addObserver(
        &observer, kQELNBEventNotification, &browser, [&](const qelp::Notification& n) {
            const qelp::Value* id = n.userInfo.find("eventID");
            const qelp::Value* data = n.userInfo.find("eventData");
            if (id && id->toInt() == 5 && data) {
                std::lock_guard<std::mutex> lock(mutex);
                lists.push_back(*data);
                changed.notify_all();
            }
        });
    StartResponder();
    ASSERT_TRUE(browser.start());
    EXPECT_TRUE(browser.isStarted());
    {
        // The block ends the lock before browser.stop() is called. The observer takes the same
        // mutex, so a notification arriving during the stop would otherwise be stuck on it.
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, kDeadline, [&] { return !lists.empty(); }));
        // The latest list is used; with a single responder it holds one row, whose values are read
        // as text, the port included.
        const qelp::Value& items = *lists.back().find("items");
        ASSERT_EQ(items.size(), 1u);
        const qelp::Value& row = items.items()[0];
        EXPECT_EQ(row.find("name")->text(), "Büro Server");
        EXPECT_EQ(row.find("addr")->text(), pair.peerAddr);
        EXPECT_EQ(row.find("qel_port")->text(), "5900");
        EXPECT_TRUE(isQELServer(row));
    }
    // While the browser runs, the list can also be fetched directly; before the start and after
    // the stop the result is none.
    const qelp::Value servers = browser.getServers();
    ASSERT_FALSE(servers.isNone());
    EXPECT_EQ(servers.find("items")->size(), 1u);
    EXPECT_TRUE(browser.stop());
    EXPECT_TRUE(browser.getServers().isNone()) << "stopped";
    // The observer holds references to locals of this test, so it has to be removed before they go
    // out of scope.
    qelp::NotificationCenter::defaultCenter().removeObserver(&observer);
}

} // namespace
