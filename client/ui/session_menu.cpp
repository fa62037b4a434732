/*
 * Keeps the session's menus in step with its state and carries out the commands chosen from them.
 * State comes in through sessionChanged and SetSession, and UpdateMenus turns it into items, title
 * and flags for the own menu and the system object's other menus. A chosen command returns through
 * OnEvent to OnMenuCommand, which edits the world at once on the calling thread and posts the
 * remaining work to the main thread. Calls into the system object are made on a referenced pointer
 * from TakeSys or SetSession, with m_lock released, except for AddRef.
 */
#include "client/ui/session_menu.h"

#include <new>

#include "client/core/config.h"
#include "framework/iqel_wnd.h"
#include "framework/qel_classes.h"
#include "framework/qel_core.h"
#include "framework/qel_list.h"
#include "framework/qel_var_impl.h"
#include "sys/objects/sys_codes.h"

namespace qelc {

namespace {

constexpr uint32_t kParamFlags = QEL_MENU_PARAM_FLAGS;
constexpr uint32_t kParamItems = QELCC("mpit");
constexpr uint32_t kParamTitle = QELCC("mptl");
constexpr uint32_t kEventAction = QELCC("meac");
constexpr uint32_t kKindU32Array = 64;
constexpr int kStateLive = 2, kStateConnected = 6;
constexpr unsigned kHintDisconnect = 1;
// 0x20 is the question icon and 4 the Yes/No buttons; the default-button bits are zero, so Yes is
// the default.
constexpr uint32_t kQuestionYesNo = 0x24;

// A missing system object or a failed read gives 0, which the menu treats as neither minimised nor
// full screen.
uint32_t WorldFlags(iQELSys* sys) {
    _HQEL_WORLD world{};
    return sys && sys->GetWorld(&world) == QEL_OK ? world.flags : 0;
}

void SetMenu(iQELBundle* menu, uint32_t flags, iQELVar* items, iQELVar* title) {
    QELVarImpl<iQELVar> flagValue(flags);
    menu->SetParam(kParamFlags, &flagValue);
    menu->SetParam(kParamItems, items);
    menu->SetParam(kParamTitle, title);
}

constexpr uint32_t kWndFlagDesktop = 0x40;

// The session's desktop window: the first window of the first desktop that is a desktop window
// (every application's windows are listed there too), with a reference; null when there is none.
iQELWnd* DesktopWindow(iQELSys* sys) {
    iQELBundle* desk = nullptr;
    if (!sys || sys->GetListItem(&desk, 1) != QEL_OK || !desk) return nullptr;
    iQELWnd* found = nullptr;
    iQELList* windows = nullptr;
    if (desk->GetList(&windows, kDeskListWindows) == QEL_OK && windows) {
        QELRefGuard guard(windows);
        const uint32_t count = QELGetListCount(windows);
        for (uint32_t i = 0; i < count && !found; ++i) {
            auto* window = static_cast<iQELWnd*>(static_cast<iQELBundle*>(QELGetListItem(windows, i)));
            uint32_t flags = 0;
            if (!window || window->GetFlags(&flags) != QEL_OK || !(flags & kWndFlagDesktop)) continue;
            // The added reference lets the window outlive the list and the desktop. A window whose
            // AddRef does not give a positive count is passed over and the search goes on.
            if (window->AddRef() > 0) found = window;
        }
    }
    desk->Release();
    return found;
}

} // namespace

std::vector<uint32_t> SessionMenuItems(bool live, int state, bool serverFlag, uint32_t worldFlags) {
    if (!live) return {kSessionCmdOptions, kSessionCmdListed, kSessionCmdAbout};
    // A live menu has eight fixed slots, and a command that is not offered leaves its slot at 0.
    // At state 6 with serverFlag set and world flags 0x2, slots 5 to 7 hold Minimize, ResetScale
    // and Restore; with flags 0x1 they hold Restore, 0 and 0.
    std::vector<uint32_t> items(8, 0);
    items[0] = kSessionCmdDisconnect;
    items[1] = kSessionCmdFront;
    items[2] = kSessionCmdAbout;
    if (state == kStateConnected) {
        if (serverFlag) {
            items[3] = kSessionCmdOptions;
            items[4] = kSessionCmdListed;
        }
        if (worldFlags & kMenuWorldMinimized) {
            items[5] = kSessionCmdRestore;
        } else {
            items[5] = kSessionCmdMinimize;
            if (serverFlag) {
                items[6] = kSessionCmdResetScale;
                items[7] = (worldFlags & kMenuWorldFullScreen) ? kSessionCmdRestore : kSessionCmdMaximize;
            }
        }
    }
    return items;
}

bool EditWorldForCommand(uint32_t command, _HQEL_WORLD* world, std::optional<_HQEL_WORLD>* saved) {
    switch (command) {
    case kSessionCmdMinimize:
        // The record stays unchanged, but true still makes OnMenuCommand write it back. The window
        // itself is minimised later, in the posted task.
        return true;
    // The whole record is saved before the flags change. Maximising a world that is already full
    // screen saves a full-screen record, which Restore refuses to use.
    case kSessionCmdMaximize:
        *saved = *world;
        world->flags = (world->flags | kMenuWorldFullScreen) & ~kMenuWorldMinimized;
        return true;
    case kSessionCmdRestore:
        // Restore undoes one layer at a time. Flags 0x3 (minimised over full screen) become 0x2
        // and the world stays full screen; a second Restore then brings back the saved record or,
        // without a usable one, turns 0x2 into 0x800.
        if (!(world->flags & kMenuWorldMinimized)) {
            if (saved->has_value() && !((*saved)->flags & kMenuWorldFullScreen)) {
                *world = **saved;
            } else {
                world->flags = (world->flags & ~kMenuWorldFullScreen) | kMenuWorldRescale;
            }
        }
        world->flags &= ~kMenuWorldMinimized;
        return true;
    case kSessionCmdResetScale:
        world->flags = (world->flags & ~kMenuWorldFullScreen) | kMenuWorldRescale;
        return true;
    // These return true even when the minimised bit was already clear, so the world is written
    // back and the application activated in either case.
    case kSessionCmdFront:
    case kSessionCmdOptions:
    case kSessionCmdDisconnectNow:
    case kSessionCmdDisconnect:
        world->flags &= ~kMenuWorldMinimized;
        return true;
    default:
        return false;
    }
}

QELCSessionMenu::QELCSessionMenu(QELCSessionMenuActions* actions, std::function<std::string(int)> title)
    : m_actions(actions), m_title(std::move(title)) {
    EnsureMenu();
    UpdateMenus();
}

// The menu module may be loaded after the workspace is made: the component comes with the first
// session then.
void QELCSessionMenu::EnsureMenu() {
    void* out = nullptr;
    // A failed creation leaves m_menu null, which the other methods allow for, and the next
    // SetSession with a system object tries again.
    if (m_menu || QELCoreCreateBundle(QELMenu_Info<>::ClassId(), nullptr, &out) != 0 || !out) return;
    m_menu = static_cast<iQELBundle*>(out);
    m_menu->AddEvent(this, nullptr, 0);
}

QELCSessionMenu::~QELCSessionMenu() {
    // Must come before the menu is released, because leaving the system object still needs m_menu
    // for RemoveChild.
    SetSession(nullptr, 0, false);
    if (m_menu) {
        m_menu->RemoveEvent(this);
        m_menu->Release();
    }
}

// The caller owns the returned reference and must release it; null means that there is no session.
// Taking it under the lock keeps SetSession from dropping the last reference in between.
iQELSys* QELCSessionMenu::TakeSys() {
    std::lock_guard lock(m_lock);
    if (m_sys) m_sys->AddRef();
    return m_sys;
}

void QELCSessionMenu::SetSession(iQELSys* sys, int state, bool serverFlag) {
    if (sys) EnsureMenu();
    m_state = state;
    m_serverFlag = serverFlag;
    iQELSys* old = nullptr;
    {
        std::lock_guard lock(m_lock);
        // Only the swap happens under the lock. Detaching waits until it is released, since an
        // event raised meanwhile could reach UpdateMenus, which locks again in TakeSys. The saved
        // world belongs to the old session, so it goes with it.
        if (sys != m_sys) {
            old = m_sys;
            m_sys = sys;
            if (sys) sys->AddRef();
            m_savedWorld.reset();
        }
    }
    if (old) {
        old->RemoveEvent(this);
        // Removing hands the system's reference back to the caller.
        if (m_menu && old->RemoveChild(m_menu) == QEL_OK) m_menu->Release();
        old->Release();
    }
    if (sys && old != sys && sys == m_sys) {
        // The system object's list holds the menu from here on: the server's menus find it there.
        if (m_menu) sys->AddChild(m_menu);
        sys->AddEvent(this, nullptr, 0);
    }
    UpdateMenus();
}

void QELCSessionMenu::UpdateMenus() {
    const std::string titleText = m_title ? m_title(0) : std::string();
    QELVarImpl<iQELVar> title(titleText.c_str());
    iQELSys* sys = TakeSys();
    const bool live = sys && m_state.load() >= kStateLive;
    const bool serverFlag = m_serverFlag.load();
    const std::vector<uint32_t> ids =
        SessionMenuItems(live, m_state.load(), serverFlag, live ? WorldFlags(sys) : 0);
    // The size is in bytes: 8 ids make 32 when live, 3 ids make 12 otherwise.
    QELVarImpl<iQELVar> items(kKindU32Array, uint32_t(ids.size() * sizeof(uint32_t)), ids.data());
    // The other menus get 4 when live and 0 otherwise; the own menu, set last, gets 0x1E or 0x1A.
    const uint32_t flags = SessionMenuFlags(live, false);
    if (sys) {
        iQELList* list = nullptr;
        if (sys->GetList(&list, QEL_SYS_LIST_MENUS) == QEL_OK && list) {
            QELRefGuard guard(list);
            const uint32_t count = QELGetListCount(list);
            for (uint32_t i = 0; i < count; ++i) {
                auto* menu = static_cast<iQELBundle*>(QELGetListItem(list, i));
                // The own menu is in this list too once it has joined the system object, and must
                // not be given the other menus' flags.
                if (!menu || menu == m_menu) continue;
                SetMenu(menu, flags, &items, &title);
            }
        }
        sys->Release();
    }
    if (m_menu) SetMenu(m_menu, SessionMenuFlags(live, true), &items, &title);
}

QELResult QELCSessionMenu::OnEvent(iQELBundle* sender, uint32_t code, iQELVars* args) {
    if (code == kEventAction && sender == m_menu) {
        if (QELGetListCount(args) > 0) OnMenuCommand(QELGetVarU32(QELGetListVar(args, 0)));
        return QEL_OK;
    }
    // A world change can swap Minimize, Maximize and Restore, and a newly registered menu has yet
    // to receive its items.
    if (code == kSysWorldChanged || code == QEL_SYS_EVENT_NEW_MENU) UpdateMenus();
    return QEL_OK;
}

void QELCSessionMenu::OnMenuCommand(uint32_t command) {
    if (iQELSys* sys = TakeSys()) {
        _HQEL_WORLD world{};
        bool changed = false;
        if (sys->GetWorld(&world) == QEL_OK) {
            // The lock covers the edit because it reads and writes m_savedWorld. It is released
            // before SetWorld, which may raise a world event that leads back to TakeSys.
            std::lock_guard lock(m_lock);
            changed = EditWorldForCommand(command, &world, &m_savedWorld);
        }
        if (changed) {
            sys->SetWorld(&world);
            if (command != kSessionCmdMinimize)
                m_actions->post([actions = m_actions] { actions->activateApp(); });
        }
        sys->Release();
    }
    // kSessionCmdListed (0x8016) lies just below the range and ends here, as does the 0 of an
    // empty slot.
    if (command < kSessionCmdOptions || command > kSessionCmdHelp) return;
    // The task holds a plain this, so it relies on post dropping tasks once the owner of this menu
    // is gone.
    m_actions->post([this, command] {
        switch (command) {
        case kSessionCmdOptions:
            m_actions->showOptions();
            break;
        case kSessionCmdDisconnect:
        case kSessionCmdDisconnectNow: {
            if (m_serverFlag.load()) {
                const std::string caption = QELCConfig::brandStrWithPrefix(
                    "Disconnect", (m_title ? m_title(-1) : std::string()).c_str());
                // A No stops the disconnect only; the minimised bit has already been cleared in
                // the world.
                if (!m_actions->confirmDisconnect(caption)) return;
            }
            m_actions->cancelCredentials();
            // With kSessionCmdDisconnectNow the workspace may be freed during this call, so
            // nothing after it may touch this object.
            m_actions->disconnect(command == kSessionCmdDisconnectNow);
            break;
        }
        case kSessionCmdMinimize:
        case kSessionCmdMaximize:
        case kSessionCmdRestore:
        case kSessionCmdFront: {
            if (command == kSessionCmdFront) m_actions->forceActivateApp();
            iQELSys* sys = TakeSys();
            // Both lookups return the window with a reference, so the one Release below serves
            // either.
            iQELWnd* window = m_actions->desktopWindow();
            if (!window) window = DesktopWindow(sys);
            if (window) {
                if (command == kSessionCmdMinimize) window->Minimize();
                if (command == kSessionCmdMaximize) window->Maximize();
                if (command == kSessionCmdRestore) window->Restore();
                if (command == kSessionCmdFront) window->Show();
                window->Release();
            }
            if (sys) sys->Release();
            break;
        }
        case kSessionCmdResetScale:
            m_actions->resetFrameScale();
            break;
        case kSessionCmdAbout:
            m_actions->showAbout();
            break;
        case kSessionCmdHelp:
            m_actions->showHelp();
            break;
        default:
            break;
        }
    });
}

} // namespace qelc

#include <QApplication>
#include <QMainWindow>
#include <QWidget>

#include "client/core/connection.h"
#include "client/ui/application.h"
#include "client/ui/message_box.h"
#include "client/ui/workspace.h"
#include "platform/base/dispatch.h"
#include "platform/gui/window.h"

namespace qelc {

// The menu asks for its title while it is being constructed, so the workspace must already be able
// to answer connection().
QELCWorkspaceSessionMenu::QELCWorkspaceSessionMenu(QELCWorkspace* workspace)
    : m_workspace(workspace), m_menu(this, [workspace](int dashSide) {
          QELCCon* con = workspace->connection();
          return con ? con->GetTitle(dashSide) : std::string();
      }) {}

QELCWorkspaceSessionMenu::~QELCWorkspaceSessionMenu() {
    // Leaves the session while every member still exists. The refresh inside asks for the title
    // again, so the workspace must outlive this object.
    m_menu.SetSession(nullptr, 0, false);
}

void QELCWorkspaceSessionMenu::sessionChanged() {
    QELCCon* con = m_workspace->connection();
    const int state = m_workspace->state();
    // State 0 counts as no session. At state 1 the menu already joins the system object, but it
    // shows the three-item list until state 2.
    iQELSys* sys = con && state != 0 ? con->GetSys() : nullptr;
    m_menu.SetSession(sys, state, con && con->IsConnected());
    if (sys) sys->Release();
}

void QELCWorkspaceSessionMenu::activateApp() {
    // Without an active window of this application nothing happens; forceActivateApp is the one
    // that also takes the focus.
    if (QWidget* window = QApplication::activeWindow()) window->raise();
}

void QELCWorkspaceSessionMenu::forceActivateApp() {
    if (QMainWindow* window = m_workspace->workspaceWindow()) {
        window->raise();
        window->activateWindow();
    }
}

void QELCWorkspaceSessionMenu::showOptions() {
    m_workspace->showOptions(0, std::string());
}

bool QELCWorkspaceSessionMenu::confirmDisconnect(const std::string& caption) {
    const char* text = QELCoreHintToStr(kHintDisconnect, "");
    // The call waits for the answer. Closing the box without a button counts as Yes, because IDYES
    // is also the default result.
    return QELCMessageBoxEx(nullptr, text ? text : "", caption, kQuestionYesNo, true, IDYES) == IDYES;
}

void QELCWorkspaceSessionMenu::cancelCredentials() {
    m_workspace->cancelCredentials();
}

void QELCWorkspaceSessionMenu::disconnect(bool now) {
    // Now: the workspace closes as well (it is freed then).
    m_workspace->disconnect(now);
}

void QELCWorkspaceSessionMenu::resetFrameScale() {
    if (qelp::Window* window = m_workspace->remoteWindow()) window->resetFrameScale();
}

iQELWnd* QELCWorkspaceSessionMenu::desktopWindow() {
    iQELWnd* window = m_workspace->desktopWindow();
    // The workspace keeps its own reference and the caller gets another. A null here makes
    // OnMenuCommand search the session's window list.
    return window && window->AddRef() > 0 ? window : nullptr;
}

void QELCWorkspaceSessionMenu::showAbout() {
    if (QELCApplication* app = QELCApplication::shared()) app->orderFrontStandardAboutPanel();
}

void QELCWorkspaceSessionMenu::showHelp() {}

void QELCWorkspaceSessionMenu::post(std::function<void()> task) {
    qelp::mainQueue().async([weak = std::weak_ptr<int>(m_token), task = std::move(task)] {
        // The token is tested when the task runs, not when it is posted. This protects the task
        // only if the object is also destroyed on the main thread.
        if (weak.lock()) task();
    });
}

} // namespace qelc
