#pragma once

// The plug-in's system object in a session with the scripted server: libqelcsys loaded through
// the core, its QELClnSys made by class id and handed to the real peer, whose real channel and
// socket talk to the server over loopback.

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "framework/iqel_peer.h"
#include "framework/iqel_sys.h"
#include "framework/qel_classes.h"
#include "framework/qel_core.h"
#include "framework/qel_session_msgs.h"
#include "sys/objects/sys_codes.h"
#include "tests/support/session/loopback_session.h"
#include "tests/support/session/peer_support.h"
#include "tests/support/session/scripted_server.h"
#include "tests/sys/objects/objects_support.h"

namespace objects_test {

using namespace session_test;

constexpr auto kWait = std::chrono::milliseconds(10000);
constexpr uint32_t kSysId = 0x51;

inline iQELSys* CreateSys(const char* classId, const char* iid, int* result) {
    static void* module = nullptr;
    if (!module) {
        const std::string path = std::string(std::getenv("QEL_LIBRARY_BIN")) + "/libqelcsys.so";
        EXPECT_EQ(QELCoreLoadModule(path.c_str(), &module), QEL_OK) << path;
    }
    void* out = nullptr;
    *result = QELCoreCreateBundle(classId, iid, &out);
    return static_cast<iQELSys*>(out);
}

inline Part Event(uint16_t module, uint32_t bundleId, uint32_t code) {
    return Part::Route(module, bundleId, code, 0, 0);
}
inline Part Bytes(uint32_t kind, std::vector<uint8_t> bytes) {
    return Part{kind, std::move(bytes)};
}

// The server's events that open an application of the session and a window in it, with the
// window's flags and its bounds (left, top, right, bottom as Le16 gives them).
inline Step NewAppStep(uint32_t appId) {
    return Step::Send(QELMSG_SERVER_EVENT,
                      {Event(QEL_MODULE_SYS, kSysId, QEL_SYS_EVENT_NEW_APP), Part::U32(appId), Part::U32(105),
                       Part::Text("app"), Part::Text("exe"), Part::U32(0), Part::U32(1)});
}
inline Step NewWindowStep(uint32_t appId, uint32_t windowId, const char* title, uint32_t flags,
                          std::vector<uint8_t> bounds) {
    return Step::Send(QELMSG_SERVER_EVENT,
                      {Event(QEL_MODULE_APP, appId, QEL_APP_EVENT_NEW_WINDOW), Part::U32(windowId),
                       Part::U32(0), Part::Text(title), Part::U32(flags), Part::U32(0x21),
                       Bytes(69, std::move(bounds)), Part::U32(0), Part::U32(0), Part::U32(0)});
}

// The server's options with clipboard sharing on.
inline Part SharingOptions() {
    _HQEL_SYSOPTS options;
    options.mode = 0x1234;
    options.flags = kSysFlagClipboard;
    Part p{QEL_KIND_SYSOPTS, std::vector<uint8_t>(_HQEL_SYSOPTS::SIZE)};
    options.Encode(p.bytes.data());
    return p;
}

// The plug-in's system object with a peer, a channel and the server, connected and negotiated.
struct Session {
    ScriptedServer server{"alice", "pw-7"};
    ClientEnd client{"alice", "pw-7"};
    iQELPeer* peer = nullptr;
    iQELSys* sys = nullptr;
    objects_test::Recorder events;
    std::string error;
    // Given the server's port, the port the client connects to (a relay); none: the server's.
    std::function<uint16_t(uint16_t)> via;

    // The server's flags say what the session does (clipboard sharing by default).
    bool Open(uint32_t serverFlags = kSysFlagClipboard) {
        int result = 0;
        sys = CreateSys(QELClnSys_Info<>::ClassId(), QEL_IID_SYS, &result);
        if (!sys) return error = "no system object: " + std::to_string(result), false;
        sys->AddEvent(&events, nullptr, 0);
        if (!server.Start(&error)) return false;
        client.Create();
        peer = CreatePeer(&error);
        if (!peer || !client.channel) return error += " (no peer or no client channel)", false;
        const uint16_t port = via ? via(server.Port()) : server.Port();
        if (!port) return error += " (no relay)", false;
        if (client.channel->Connect("127.0.0.1", port, 1) != QEL_OK || !server.WaitAccepted(kWait))
            return error = "the negotiation did not finish", false;
        const auto end = std::chrono::steady_clock::now() + kWait;
        while (!(client.Status() & 0x2) && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (peer->SetSys(sys) != QEL_OK || peer->SetChannel(client.channel) != QEL_OK ||
            peer->Connect() != QEL_OK)
            return error = "the peer did not start", false;
        std::string failure;
        if (!server.Run(
                {Step::Send(QELMSG_SERVER_READY, {Part::U32(kSysId), Part::U32(7), Part::Text("alice"),
                                                  Part::U32(serverFlags), Part::U32(9), Part::U32(0x11)}),
                 Step::Expect(QELMSG_READY_ANSWER), Step::Send(QELMSG_SERVER_OPTIONS, {SharingOptions()})},
                &failure))
            return error = failure, false;
        return events.log.WaitFor(QEL_SYS_EVENT_STARTED, 1, kWait) || (error = "not started", false);
    }
    ~Session() {
        if (sys) events.Leave(sys);
        if (peer) {
            peer->Disconnect(0x2, 0, nullptr);
            peer->Release();
        }
        if (sys) sys->Release();
    }
    // The server's next message of that type; others on the way are passed over.
    bool NextOfType(uint32_t type, Received* out) {
        const auto end = std::chrono::steady_clock::now() + kWait;
        while (std::chrono::steady_clock::now() < end) {
            if (!server.Next(out, std::chrono::milliseconds(500))) continue;
            if (out->type == type) return true;
        }
        return false;
    }
    uint32_t Count(uint32_t list) {
        iQELList* l = nullptr;
        sys->GetList(&l, list);
        QELRefGuard guard(l);
        return QELGetListCount(l);
    }
    bool WaitCount(uint32_t list, uint32_t count) {
        const auto end = std::chrono::steady_clock::now() + kWait;
        while (Count(list) != count)
            if (std::chrono::steady_clock::now() > end)
                return false;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return true;
    }
    std::vector<uint32_t> TreeCodes() {
        const uint32_t tree[] = {QEL_SYS_EVENT_NEW_APP, kAppCreated, kSysNewDesk,          kDeskCreated,
                                 QEL_APP_EVENT_CLOSED,  kDeskClosed, QEL_SYS_EVENT_STOPPED};
        std::vector<uint32_t> out;
        for (uint32_t code : events.Codes())
            if (std::find(std::begin(tree), std::end(tree), code) != std::end(tree)) out.push_back(code);
        return out;
    }
};

} // namespace objects_test
