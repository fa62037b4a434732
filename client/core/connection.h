#pragma once

// The connection object of a workspace: it creates the components of one session (system object,
// socket, channel, peer), hears their events, answers the server's requests and reports every
// step to its delegate. It uses no Qt; the delegate does the window work.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/iqel_channel.h"
#include "framework/iqel_peer.h"
#include "framework/iqel_sys.h"
#include "framework/qel_bundle_event.h"
#include "framework/qel_launch_record.h"
#include "framework/qel_session_msgs.h"
#include "sys/objects/sys_records.h"

namespace qelc {

class QELCCon;

// What the connection object needs of its workspace. Every method is called on the main thread:
// the connection object moves calls from its event threads there itself.
class QELCConDelegate {
public:
    virtual ~QELCConDelegate() = default;
    virtual void connectionWillConnect(QELCCon* con) = 0;
    virtual void connectionFailedToConnect(QELCCon* con) = 0;
    virtual void connectionDidConnect(QELCCon* con) = 0;
    virtual void connectionDidDisconnect(QELCCon* con) = 0;
    virtual int connectionState() const = 0;
    virtual void setConnectionState(int state) = 0;
    virtual void updateConnectionTitle(const std::string& title) = 0;
    // A stop message that nobody waits for.
    virtual void showConnectionError(const std::string& text, const std::string& title) = 0;
    // The server has closed the connection without a message of its own.
    virtual void showConnectionClosed(const std::string& title) = 0;
    // The server's message with message-box flags; the answer, or defaultResult without waiting.
    virtual int32_t showSessionMessage(const std::string& text, const std::string& title, uint32_t flags,
                                       bool wait, int32_t defaultResult) = 0;
    // The link is not encrypted: true when the user agrees to send the login over it anyway.
    // With required, the user is only told, and the answer is false.
    virtual bool confirmPlainLogin(bool required, const std::string& title) = 0;
    // The options' "encmethod" of section "security", or the default when none is stored.
    virtual int encryptionSetting(int defaultValue) const = 0;
    // Shows the credentials sheet and waits; true with the name and password on OK.
    virtual bool askCredentials(const std::string& host, bool firstAttempt, std::string* name,
                                std::string* password) = 0;
    // Ends an open credentials sheet as cancelled.
    virtual void cancelCredentials() = 0;

    // The world and the session option records, built from and saved into the current options.
    virtual bool loadWorld(_HQEL_WORLD* world) = 0;
    virtual bool saveWorld(const _HQEL_WORLD& world, bool monOnly) = 0;
    // sessionWorld: the system object's world, when there is one.
    virtual bool fillSysOpts(_HQEL_SYSOPTS* record, const _HQEL_WORLD* sessionWorld) = 0;
    virtual bool fillSndOpts(_HQEL_SNDOPTS* record) = 0;
    virtual void fillPrnOpts(_HQEL_PRNOPTS* record) = 0;
    // The server's answer to a display-mode change: a monitor record of at least 72 bytes.
    virtual bool handleMonMode(const uint8_t* record, size_t size) = 0;
    // The remote applications to start when the session's first desktop arrives: the common
    // options' launch list, then the current connection's; none without current options.
    virtual std::vector<QELLaunchRecord> remoteLaunches() = 0;
};

// Created, used and destroyed on the main thread; its event handlers run on the components' threads.
class QELCCon : public QELBundleEventImpl<iQELBundleEvent> {
public:
    // The default port when an address names none.
    static constexpr uint32_t kDefaultPort = 4073;

    explicit QELCCon(QELCConDelegate* delegate);
    ~QELCCon() override;
    QELCCon(const QELCCon&) = delete;
    QELCCon& operator=(const QELCCon&) = delete;

    // Main thread. Ends any earlier session, creates the components and starts connecting; the
    // rest is reported by events. Whether the channel is active afterwards.
    bool Connect(const std::string& name, const std::string& host, uint32_t port);
    // Ends the session. local: the client ends it (else the channel has closed already).
    bool Teardown(bool local);
    // Teardown, then waits until no event handler of this object runs any more, running the main
    // queue meanwhile. Main thread.
    void Shutdown();

    bool IsChannelActive();
    // The session's system object with a reference that the caller releases; null outside a
    // session. Any thread.
    iQELSys* GetSys();
    // The session's world as the system object holds it; false outside a session.
    bool GetSessionWorld(_HQEL_WORLD* world);
    // An option change during the session: the world rebuilt from the options, and the
    // monitor-mode request (when not empty) sent to the server. worldBuilt runs on the main
    // thread once the new world is built, before the system object is given it.
    void ApplyLiveOptions(bool worldChanged, const std::vector<uint8_t>& monitorModeRequest,
                          const std::function<void()>& worldBuilt = {});
    bool IsConnected() const { return m_connected.load(); }
    // "name (user)", with " - " in front (dashSide < 0) or behind (dashSide > 0); empty without
    // a name.
    std::string GetTitle(int dashSide) const;

    QELResult OnEvent(iQELBundle* sender, uint32_t code, iQELVars* args) override;

private:
    // One session's hand-off to the main thread; teardown cancels it so that an event thread
    // never stays blocked on a main thread that has moved on.
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool cancelled = false;
    };

    iQELPeer* TakePeer(bool clear);
    iQELChannel* GetChannel();
    // Runs the task on the main thread and waits for it, unless the session is torn down first.
    bool OnMain(const std::function<void()>& task);
    void CancelGate();
    // Teardown(false) posted to the main thread, for a close heard inside the channel's event.
    void TeardownAfterDispatch();

    QELResult OnRequest(iQELBundle* sender, iQELVars* args);
    void OnServerReady();
    int32_t OnSessionMessage(uint32_t flags, iQELVars* args);
    void OnSessionOptions(iQELVars* answer);
    void OnSessionStarted(const std::string& who);
    void OnMonitorMode(const std::string& who, iQELVars* args);
    // Main thread. Asks the server to start the delegate's remote applications ('socm').
    void LaunchRemoteApps();
    // The system object's world saved into the options: whole, or only its position.
    void SaveSessionWorld(iQELPeer* peer, bool monOnly);

    QELCConDelegate* m_delegate;
    mutable std::recursive_mutex m_lock; // guards m_peer, m_gate and the strings
    iQELPeer* m_peer = nullptr;
    iQELSys* m_sys = nullptr;         // not owned: the peer holds it; for unsubscribing only
    iQELChannel* m_channel = nullptr; // the same
    std::shared_ptr<Gate> m_gate;
    std::string m_name;
    std::string m_userName;
    std::atomic<bool> m_connected{false};
    std::atomic<bool> m_reported{false}; // this session has shown a message already
    std::atomic<int> m_running{0};
    bool m_firstAttempt = true;
    // This object while it lives; read and cleared on the main thread only.
    std::shared_ptr<QELCCon*> m_life;
};

} // namespace qelc
