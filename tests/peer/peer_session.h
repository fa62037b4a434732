/*
 * Wraps a peer, its system object and its recording channel in a Session that plays both the
 * application and the server. Attach, Handshake, Ready and Options build on each other in that
 * order and take the peer from idle to running; the last two do it by delivering server messages
 * through the channel. What the peer sends is read back from the channel, and what it tells its
 * subscribers from the recorder's log. The byte helpers turn routes, events and words into message
 * parts, or parts back into records whose fields can be compared.
 */
#pragma once

// What the peer's tests share: a session of a peer loaded through the core with its system object
// and a recording channel, an event recorder, and builders of the records the server sends.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "framework/qel_bundle_event.h"
#include "framework/qel_classes.h"
#include "framework/qel_session_msgs.h"
#include "framework/iqel_sys.h"
#include "tests/peer/recording_channel.h"
#include "tests/support/session/peer_support.h"
#include "tests/support/session/session_doubles.h"
#include "tests/support/session/session_records.h"

namespace peer_session {

using namespace session_test;

inline constexpr auto kWait = std::chrono::milliseconds(30000);

// The interface id is spelled in lower case, so a test can check that the peer still takes such a
// sender for a window.
QEL_DEFINE_CLASS_INFO(LowerWnd, "7B3C2E51-0E7A-4C55-9D3A-5A1F0C9E2B20", iQELBundle,
                      "51cf93f2-1f27-414a-a7a7-b10ff7e98f7f");
using LowerCaseWindow = Recording<iQELBundle, LowerWnd_Info<>>;

// Records the events it hears; an action may answer them in place first.
class EventRecorder : public QELBundleEventImpl<iQELBundleEvent> {
public:
    CallLog log;
    std::function<void(uint32_t, iQELVars*)> action;
    QELResult OnEvent(iQELBundle*, uint32_t code, iQELVars* args) override {
        // The action goes first, so the log sees the arguments as the action left them.
        if (action) action(code, args);
        log.Add(code, args);
        return QEL_OK;
    }
};

// A size below the full record cuts its tail off, for malformed messages. Cut to 12 bytes, it
// still holds the module, the bundle id and the id, and the tests use that as an event record with
// the event code passed as id.
inline std::vector<uint8_t> RouteBytes(uint16_t module, uint32_t bundleId, uint32_t id, uint32_t operation,
                                       int32_t result, size_t size = _HQEL_ROUTE::SIZE) {
    _HQEL_ROUTE route;
    route.module = module;
    route.bundleId = bundleId;
    route.id = id;
    route.operation = operation;
    route.result = result;
    std::vector<uint8_t> bytes = session_records::RouteBytes(route);
    bytes.resize(size);
    return bytes;
}

// EXPECT is used because ASSERT needs a function returning void; after a failed read the test is
// marked failed but goes on with the record as it stands.
inline _HQEL_ROUTE RouteOf(const SeenValue& value) {
    _HQEL_ROUTE route;
    EXPECT_TRUE(session_records::ReadRoute(value.bytes, &route));
    return route;
}

inline _HQEL_MEVENT EventOf(const SeenValue& value) {
    _HQEL_MEVENT record;
    EXPECT_TRUE(session_records::ReadEvent(value.bytes, &record));
    return record;
}

// Writes the least significant byte first whatever the host's order: 0x1234 becomes 34 12 00 00.
inline std::vector<uint8_t> Le32(std::initializer_list<uint32_t> words) {
    std::vector<uint8_t> out;
    for (uint32_t w : words)
        for (int i = 0; i < 4; ++i)
            out.push_back(uint8_t(w >> (8 * i)));
    return out;
}

// One peer with its system object and channel; released in the order the application would.
struct Session {
    iQELPeer* peer = nullptr;
    TestSys* sys = nullptr;
    RecordingChannel* channel = nullptr;
    EventRecorder events;
    std::string error;

    // The system object and the channel are created even when the peer is not, so the destructor
    // can release both unchecked. A failed creation leaves its reason in error.
    explicit Session(uint32_t sysFlags = QEL_SYS_FLAG_CLIENT) {
        peer = CreatePeer(&error);
        sys = new TestSys(sysFlags);
        channel = new RecordingChannel();
        if (peer) peer->AddEvent(&events, nullptr, 0);
    }
    ~Session() {
        // The recorder is a member of this object, so it is unsubscribed before the release in
        // case another reference keeps the peer alive.
        if (peer) {
            peer->Disconnect(0x10, 0, nullptr);
            peer->RemoveEvent(&events);
            peer->Release();
        }
        sys->Release();
        channel->Release();
    }

    uint32_t State() {
        // 99 is a state no test expects, so a GetState that writes nothing shows up as a failure.
        uint32_t state = 99;
        peer->GetState(&state);
        return state;
    }
    bool Attach() { return peer->SetSys(sys) == QEL_OK && peer->SetChannel(channel) == QEL_OK; }
    bool Handshake() { return Attach() && peer->Connect() == QEL_OK; }
    void Ready(uint32_t partCount = 6) {
        ServerMessage ready(QELMSG_SERVER_READY);
        ready.U32(0x51).U32(7).Text("alice").U32(QEL_SYS_FLAG_CLIENT).U32(9).U32(0x11);
        // The message is built whole and cut from the end: with 5 only the sixth part, the mode
        // 0x11, is lost.
        while (QELGetListCount(ready.Parts()) > partCount)
            ready.Parts()->DeleteAt(partCount);
        channel->Deliver(ready.Get());
    }
    // The mode fills the first four bytes and zeros the rest; 24 bytes are accepted, 23 refused.
    void Options(uint32_t size = 24, uint32_t mode = 0x1234) {
        ServerMessage options(QELMSG_SERVER_OPTIONS);
        std::vector<uint8_t> bytes = Le32({mode});
        bytes.resize(size);
        options.Bytes(75, bytes);
        channel->Deliver(options.Get());
    }
    // Handshake, ready and options; the channel's record starts empty afterwards.
    bool Running() {
        if (!Handshake()) return false;
        Ready();
        Options();
        // Only the channel is cleared. The event log keeps the first start, so a restarted session
        // counts two.
        channel->Forget();
        return events.log.Count(QEL_PEER_EVENT_STARTED) == 1;
    }
    // The first part gets firstKind, by default the kind of a route or event record, and the
    // others 65. An empty list gives a message without parts.
    void Deliver(uint32_t type, std::initializer_list<std::vector<uint8_t>> parts, uint32_t firstKind = 64) {
        ServerMessage msg(type);
        bool first = true;
        for (const auto& bytes : parts) {
            msg.Bytes(first ? firstKind : 65, bytes);
            first = false;
        }
        channel->Deliver(msg.Get());
    }
    std::vector<SentMessage> SentOfType(uint32_t type) {
        std::vector<SentMessage> out;
        for (auto& m : channel->Sent())
            if (m.type == type) out.push_back(m);
        return out;
    }
};

// ASSERT returns from the calling function, so this belongs in the test body, ahead of the first
// use of the peer.
#define ASSERT_SESSION(s) ASSERT_NE((s).peer, nullptr) << (s).error

} // namespace peer_session
