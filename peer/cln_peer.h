#pragma once

#include <atomic>
#include <cstdint>

#include "framework/iqel_peer.h"
#include "framework/qel_bundle_event.h"
#include "framework/qel_bundle_impl.h"
#include "framework/qel_classes.h"
#include "framework/qel_msg.h"

// The client's session peer: drives the session over a message channel for one system object,
// hands the server's operations, replies and events to the local bundles they address, and sends
// the local bundles' events and operation requests to the server. It has no thread: server
// messages are handled on the channel's receive-pool thread, local events on the thread that
// raises them.
//
// Locking: the object lock guards the system, channel and state fields only. It is never held
// while the peer calls into another bundle (a call, an unsubscription or a subscription), since
// a thread dispatching on that bundle may need the peer; the state is atomic so that the message
// handlers read it without the lock.
class QELClnPeer : public QELBundleImpl<iQELPeer, QELClnPeer_Info<>> {
public:
    // State values.
    enum : uint32_t { STATE_IDLE = 0, STATE_HANDSHAKE = 1, STATE_RUNNING = 2 };

    // Disconnect flags.
    enum : uint32_t {
        DISCONNECT_FLUSH = 0x1,
        DISCONNECT_CLOSE = 0x2,
        DISCONNECT_LOG_HINT = 0x4,
        DISCONNECT_KEEP_CHANNEL = 0x10,
        DISCONNECT_ALWAYS = 0x20,
    };

    // How long Disconnect's flush waits for the channel's threads to end. Bounded: the receive
    // thread may sit in a credentials handler that waits for the user, or the server may never
    // read what is left to send; the channel's own destruction joins them later.
    static constexpr uint32_t kDisconnectFlushMs = 10000;

    QELClnPeer();
    ~QELClnPeer() override;

    QELResult GetState(uint32_t* out) override;
    QELResult SetSys(iQELSys* sys) override;
    QELResult GetSys(iQELSys** out, uint32_t addRef) override;
    QELResult SetChannel(iQELChannel* channel) override;
    QELResult GetChannel(iQELChannel** out, uint32_t addRef) override;
    QELResult Connect() override;
    QELResult Disconnect(uint32_t flags, int32_t hint, const char* details) override;
    QELResult OnBundleEvent(iQELBundle* sender, uint32_t code, iQELVars* args) override;

    // The receiving side: one message that the channel delivered.
    QELResult DispatchServerMessage(iQELMsg* msg);
    // The sending side; every message of the peer goes through it.
    QELResult SendPeerMessage(iQELMsg* msg, uint32_t queue);

    // The module code of a bundle's interface, 0 when it has none.
    static uint16_t ModuleCodeFromInterfaceId(iQELBundle* bundle);
    // The bundle a routed message addresses, with a reference; NULL when there is none.
    iQELBundle* FindModuleBundle(uint16_t module, uint32_t bundleId);

private:
    // The event sink that the peer subscribes to the channel and to the bundles of the session.
    class events_hook_t : public QELBundleEventImpl<iQELBundleEvent> {
    public:
        QELResult OnEvent(iQELBundle* sender, uint32_t code, iQELVars* args) override;
        QELClnPeer* m_owner = nullptr;
    };

    bool StartSystem(iQELVars* args);
    void StopSystem();
    void UnhookTree(iQELBundle* bundle);
    uint32_t OwnId();

    // The attached system and channel with a reference for the caller, or NULL.
    iQELSys* TakeSys();
    iQELChannel* TakeChannel();

    void HandleRequest(iQELVars* parts);
    void HandleServerOptions(iQELVars* parts);
    void HandleRestart();
    void HandleServerReady(iQELVars* parts);
    void HandleRemoteOperation(iQELVars* parts);
    void HandleOperationReply(iQELVars* parts);
    // The channel's report of a message still arriving: a reply's bundle hears of it.
    void HandleReceiveProgress(iQELVars* args);
    void HandleServerEvent(iQELVars* parts);

    QELResult SubscribeAnnounced(iQELBundle* sender, uint32_t code, iQELVars* args);
    QELResult SendModuleEvent(iQELBundle* sender, uint16_t module, uint32_t code, iQELVars* args);
    QELResult RequestOperation(iQELBundle* sender, iQELVars* args);

    // Server messages that the channel delivers while the peer is attached but not yet started:
    // the peer listens from SetChannel on, so that the server's first messages are not lost when
    // the application starts the peer a little later. Copies, handled in order by Connect.
    bool HoldEarly(iQELMsg* msg);
    void HandleEarly();
    void DropEarly();
    static constexpr uint32_t kEarlyLimit = 64;

    iQELSys* m_sys = nullptr;
    iQELChannel* m_channel = nullptr;
    events_hook_t m_hook;
    std::atomic<uint32_t> m_state{STATE_IDLE};
    xtl::mutex_impl<int> m_earlyLock;
    QELVector<iQELMsg*> m_early;
    // Set once Connect has handled what was held: messages go straight to their handlers.
    bool m_live = false;
};
