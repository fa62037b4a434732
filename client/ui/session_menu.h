#pragma once

// The session's menu component and its commands. The component is the application's own menu
// (flag 0x8): the menus that the server registers forward their commands to it, and it raises
// 'meac' here. The items, title and flags of every menu of the system object are kept in step
// with the session's state and world.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/iqel_sys.h"
#include "framework/iqel_wnd.h"
#include "framework/qel_bundle_event.h"
#include "sys/objects/sys_records.h"

namespace qelc {

enum : uint32_t {
    kSessionCmdListed = 0x8016,
    kSessionCmdOptions = 0x8017,
    kSessionCmdDisconnect = 0x8018,
    kSessionCmdMinimize = 0x8019,
    kSessionCmdResetScale = 0x801A,
    kSessionCmdMaximize = 0x801B,
    kSessionCmdRestore = 0x801C,
    kSessionCmdFront = 0x801D,
    kSessionCmdDisconnectNow = 0x801E,
    kSessionCmdAbout = 0x801F,
    kSessionCmdHelp = 0x8020,
};

// World flag bits that the commands read and change.
constexpr uint32_t kMenuWorldMinimized = 0x1, kMenuWorldFullScreen = 0x2, kMenuWorldRescale = 0x800;

// Live: a system object exists and the workspace's state is 2 or more. serverFlag: the server's
// system flags carry 0x80000.
std::vector<uint32_t> SessionMenuItems(bool live, int state, bool serverFlag, uint32_t worldFlags);
// The flags of a mirror; the own menu adds 0x1A.
inline uint32_t SessionMenuFlags(bool live, bool own) {
    return (live ? 4u : 0u) | (own ? 0x1Au : 0u);
}
// The world edit of a command; false when the command leaves the world alone (no write-back).
// saved holds the world from before the last maximise.
bool EditWorldForCommand(uint32_t command, _HQEL_WORLD* world, std::optional<_HQEL_WORLD>* saved);

// What the commands ask of the program. Every method runs on the main thread.
class QELCSessionMenuActions {
public:
    virtual ~QELCSessionMenuActions() = default;
    virtual void activateApp() = 0;
    virtual void forceActivateApp() = 0;
    virtual void showOptions() = 0;
    // The user's answer to the disconnect question: true for Yes.
    virtual bool confirmDisconnect(const std::string& caption) = 0;
    virtual void cancelCredentials() = 0;
    virtual void disconnect(bool now) = 0;
    virtual void resetFrameScale() = 0;
    // The session's own desktop window, with a reference; null when the program knows none (the
    // menu then looks for it among the session's windows).
    virtual iQELWnd* desktopWindow() { return nullptr; }
    virtual void showAbout() = 0;
    virtual void showHelp() = 0;
    // Runs the task later on the main thread.
    virtual void post(std::function<void()> task) = 0;
};

class QELCSessionMenu : public QELBundleEventImpl<iQELBundleEvent> {
public:
    // title(dashSide) is the connection's title.
    QELCSessionMenu(QELCSessionMenuActions* actions, std::function<std::string(int)> title);
    ~QELCSessionMenu() override;
    QELCSessionMenu(const QELCSessionMenu&) = delete;
    QELCSessionMenu& operator=(const QELCSessionMenu&) = delete;

    // The session's system object (null when there is none) and the workspace's state: joins the
    // own menu to a new system object, leaves an old one, and refreshes every menu.
    void SetSession(iQELSys* sys, int state, bool serverFlag);
    // Rebuilds and sets 'mpfl', 'mpit' and 'mptl' on the menus. Any thread.
    void UpdateMenus();
    // Carries a command out, as the own menu's 'meac' does.
    void OnMenuCommand(uint32_t command);

    iQELBundle* Menu() const { return m_menu; }
    QELResult OnEvent(iQELBundle* sender, uint32_t code, iQELVars* args) override;

private:
    iQELSys* TakeSys();
    void EnsureMenu();

    QELCSessionMenuActions* m_actions;
    std::function<std::string(int)> m_title;
    iQELBundle* m_menu = nullptr; // one reference
    std::mutex m_lock;            // guards m_sys and m_savedWorld
    iQELSys* m_sys = nullptr;     // one reference while the session lasts
    std::atomic<int> m_state{0};
    std::atomic<bool> m_serverFlag{false};
    std::optional<_HQEL_WORLD> m_savedWorld;
};

} // namespace qelc

class QELCWorkspace;

namespace qelc {

// A workspace's session menu with the workspace carrying its commands out.
class QELCWorkspaceSessionMenu : public QELCSessionMenuActions {
public:
    explicit QELCWorkspaceSessionMenu(QELCWorkspace* workspace);
    ~QELCWorkspaceSessionMenu() override;
    // Main thread: the workspace's connection and state as they are now.
    void sessionChanged();
    QELCSessionMenu& menu() { return m_menu; }

    void activateApp() override;
    void forceActivateApp() override;
    void showOptions() override;
    bool confirmDisconnect(const std::string& caption) override;
    void cancelCredentials() override;
    void disconnect(bool now) override;
    void resetFrameScale() override;
    iQELWnd* desktopWindow() override;
    void showAbout() override;
    void showHelp() override;
    void post(std::function<void()> task) override;

private:
    QELCWorkspace* m_workspace;
    // Posted tasks run only while this object lives.
    std::shared_ptr<int> m_token = std::make_shared<int>(0);
    QELCSessionMenu m_menu;
};

} // namespace qelc
