#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/property_list.h"
#include "client/core/connection.h"
#include "client/core/session_records.h"
#include "platform/gui/document.h"
#include "platform/gui/window.h"

#include <QPointer>

class QELCAuthDialogController;

class QAbstractAnimation;
class QComboBox;
class QGroupBox;
class QLabel;
class QMainWindow;
class QProgressBar;
class QPushButton;
class QTableWidget;
class QWidget;
class iQELBundle;
class iQELWnd;

namespace qelp {
class Window;
} // namespace qelp

namespace qelc {
class QELCConnectionOptions;
class QELCWakeCycle;
class QELCWorkspaceSessionMenu;
} // namespace qelc

// The connection states of a workspace.
enum QELCWorkspaceState : int {
    kStateDisconnected = 0,
    kStateConnecting = 1,
    kStateInitializing = 2,
    kStateAuthenticating = 3,
    kStateLoggingIn = 4,
    kStateStarting = 5,
    kStateConnected = 6,
};

// The text of a state for the dialog's state label; empty for an unknown state.
std::string workspaceStateText(int state);

// The application's document: one connect dialog and at most one connection. The dialog holds the
// server box (the connection history, or a server typed in), the table of servers found on the
// local network, the Refresh, Options, Connect, Cancel and Advanced/Less buttons, a progress
// indicator and the state label. Main thread only.
class QELCWorkspace : public qelp::Document, public qelc::QELCConDelegate {
public:
    QELCWorkspace();
    ~QELCWorkspace() override;

    QWidget* windowForSheet() const override;
    void showWindows() override;
    void close() override;

    QMainWindow* workspaceWindow() const { return m_workspaceWindow; }

    // Only in state 0: the options of the file (or of the data), made current; with connect, the
    // connection is started too.
    bool loadFromFile(const std::string& path, bool connect);
    bool readFromData(const std::string& bytes, std::string* error);
    bool loadOptions(const std::shared_ptr<qelc::QELCConnectionOptions>& options, bool connect);
    bool doConnect();

    int state() const { return m_state; }
    void setState(int state);
    qelc::QELCCon* connection() const { return m_connection.get(); }

    // What the connection object reports; main thread.
    void connectionWillConnect(qelc::QELCCon* con) override;
    void connectionFailedToConnect(qelc::QELCCon* con) override;
    void connectionDidConnect(qelc::QELCCon* con) override;
    void connectionDidDisconnect(qelc::QELCCon* con) override;
    int connectionState() const override { return m_state; }
    void setConnectionState(int state) override { setState(state); }
    void updateConnectionTitle(const std::string& title) override { updateTitle(title); }
    void showConnectionError(const std::string& text, const std::string& title) override;
    void showConnectionClosed(const std::string& title) override;
    int32_t showSessionMessage(const std::string& text, const std::string& title, uint32_t flags, bool wait,
                               int32_t defaultResult) override;
    bool confirmPlainLogin(bool required, const std::string& title) override;
    int encryptionSetting(int defaultValue) const override;
    bool askCredentials(const std::string& host, bool firstAttempt, std::string* name,
                        std::string* password) override;
    void cancelCredentials() override;
    // The sheet's answer: with remember, the name and the password (into the keyring) are kept
    // in the current options; without, both are removed. Only while authenticating.
    void rememberCredentials(bool remember, const std::string& name, const std::string& password);
    bool loadWorld(_HQEL_WORLD* world) override;
    bool saveWorld(const _HQEL_WORLD& world, bool monOnly) override;
    bool fillSysOpts(_HQEL_SYSOPTS* record, const _HQEL_WORLD* sessionWorld) override;
    bool fillSndOpts(_HQEL_SNDOPTS* record) override;
    void fillPrnOpts(_HQEL_PRNOPTS* record) override;
    std::vector<QELLaunchRecord> remoteLaunches() override;
    // A refused display mode opens the options at the display tab.
    bool handleMonMode(const uint8_t* record, size_t size) override;

    // The delay between the session's desktop and the state "Connected".
    static constexpr int kConnectedDelayMs = 3000;
    // The state label's slide between its place beside the progress indicator and the
    // indicator's own.
    static constexpr int kProgressLabelAnimationMs = 150;

    // The options sheet. The options window registers how it runs its sheet on a workspace; the
    // Options button and the session call showOptions. The window takes the display mode before
    // the sheet (displayModeBefore) and, once the confirmed options are stored, hands it to
    // optionsDidChange, which carries the change into a running session.
    using OptionsSheetOpener =
        std::function<void(QELCWorkspace& workspace, std::uint32_t flags, const std::string& tab)>;
    static void setOptionsSheetOpener(OptionsSheetOpener opener);
    void showOptions(std::uint32_t flags, const std::string& tab);
    qelc::DisplayModeBefore displayModeBefore() const;
    // The confirmed options during a session, in this order: the desktop window's request pace,
    // then on the main queue the session window's scaling and rendering options, then the world
    // (its scaling flag, the preferred screen with the session window moved onto it) and the
    // display mode.
    void optionsDidChange(const qelc::DisplayModeBefore& before);
    // The end of the options sheet, whatever its answer: the dialog leaves the screen again while
    // a connection exists.
    void optionsSheetDidEnd();
    // Whether a connection exists: the session is connected or its channel is active.
    bool hasConnection() const;
    // The dialog leaves the screen for the session; it comes back when the session ends, and the
    // Window menu keeps its item meanwhile.
    void hideWindow();

    // The session's remote desktop window, once its local window exists: the window object (held
    // with a reference until the session ends) and the platform window that shows it. Null
    // without one.
    iQELWnd* desktopWindow() const { return m_desktopWnd; }
    qelc::QELCWorkspaceSessionMenu* sessionMenu() const { return m_sessionMenu.get(); }
    qelp::Window* remoteWindow() const;
    // Whether the pointer is this session's desktop window; compared by address only.
    bool isValidQELWnd(const void* window) const;
    // The window layer's reports about a desktop window: its creation (placed on the world's
    // screen), the user closing it (asks, then disconnects and closes the workspace) and its
    // move to another screen (the world's position and the preferred screen follow it).
    void onRemoteWndDidCreate(iQELWnd* window);
    void onRemoteWndShouldClose(const void* window);
    void onRemoteWndContextChanged(const void* window);
    // Whether the connection's server reported a full session (sessionOnly), or, without
    // sessionOnly, whether there is a session or a channel at all.
    bool isConnected(bool sessionOnly) const;
    // The connection's title ("name (user)"); empty without a connection object.
    std::string connectionTitle() const;
    // Asks the user when a full session is connected; true when it may end. Owned by the
    // window when one is given.
    bool connectionShouldDisconnect(QWidget* owner);
    // Ends the session, then with close the workspace.
    void doDisconnect(bool close);
    // The application's or the session menu's disconnect: logs that the session was ended from
    // outside the dialog, then doDisconnect.
    bool disconnect(bool close);
    // The dialog's close box: while a connection exists the window stays and, when the user
    // agrees, the session ends and the workspace closes.
    bool windowShouldClose();
    // The dialog became the active window: during a session with a desktop window the options
    // open, unless the activation is the dialog's own sheet or box handing back the focus.
    void windowDidBecomeKey();

    // Server table and history box.
    void loadHistory();
    void updateHistory();
    void updateSvrs();
    void updateSvrsWithInfo(const qelp::Value* info);
    void setServers(std::vector<qelp::Value> servers);
    const std::vector<qelp::Value>& servers() const { return m_servers; }
    void onNBEvent(int event, const qelp::Value* data);
    // The LAN table is rebuilt at most this often, however fast answers come.
    static constexpr std::chrono::milliseconds kServersUpdateInterval{250};
    void scheduleServersUpdate();
    std::shared_ptr<qelc::QELCConnectionOptions> optionsAtComboBoxItem(int index) const;
    void currentServerFromBox();
    const std::optional<qelp::Value>& currentServer() const { return m_currentServer; }
    void setCurrentServer(const std::optional<qelp::Value>& server, bool updateOptions = true);
    const std::shared_ptr<qelc::QELCConnectionOptions>& currentOptions() const { return m_currentOptions; }
    void setCurrentOptions(const std::shared_ptr<qelc::QELCConnectionOptions>& options);
    int historyCount() const { return static_cast<int>(m_history.size()); }

    void updateWorkspace();
    void updateTitle(const std::string& suffix);
    void expand();
    void collapse();
    bool isExpanded() const { return m_isExpanded; }

    // Actions of the dialog's controls.
    void onConnect(bool fromServerBox);
    void onCancel();
    void onRefresh();
    void onAdvanced();
    void onTableSelectionChanged();
    void onDoubleClickTable();
    void onHistoryChosen(int index);

    // The badge: the number of workspaces in state 6.
    static void adjustConnectionsCountBadgeLabel();
    // Whether LAN discovery may run: off while QEL_DISCOVERY is "0" (tests).
    static bool discoveryEnabled();

private:
    void buildDialog();
    // Runs the task on the main queue later, while this workspace still exists.
    void later(std::function<void()> task);
    void animateProgressLabel(bool progress);
    // Connects to the target; after a wake cycle too. Whether the channel is active.
    bool startConnection(const std::string& name, const std::string& address, uint32_t port);
    void endWakeCycle();
    void initNetBrowser();
    void reloadTable();
    // The server table's rows in the order of the column the user chose in its header.
    void sortServers();
    // The history item of the current options (or of the typed name) scrolled into the open list.
    void scrollHistoryToCurrent();
    void observeRemoteWindows();
    void dropDesktopWindow();
    // The window object's 'cwpr' from the option "perfprof".
    void applyRequestPace(iQELWnd* window);
    // The rendering options of the session window's picture, set when they differ.
    qelp::Window::PictureRendering pictureRenderingOptions() const;
    void applyPictureRendering(qelp::Window* session);
    void applyLiveWorld(const qelc::DisplayModeBefore& before, bool noScale);

    QMainWindow* m_workspaceWindow = nullptr;
    QGroupBox* m_availableServersBox = nullptr;
    QTableWidget* m_availableServersTable = nullptr;
    QPushButton* m_refreshButton = nullptr;
    QPushButton* m_optionsButton = nullptr;
    QPushButton* m_connectButton = nullptr;
    QPushButton* m_cancelButton = nullptr;
    QPushButton* m_advancedButton = nullptr;
    QLabel* m_serverLabel = nullptr;
    QComboBox* m_serverBox = nullptr;
    QProgressBar* m_progressIndicator = nullptr;
    QLabel* m_progressLabel = nullptr;
    // The state label's slide (and the indicator's fade-in) while it runs.
    QPointer<QAbstractAnimation> m_progressLabelAnimation;
    int m_state = kStateDisconnected;
    std::vector<qelp::Value> m_servers;
    std::chrono::steady_clock::time_point m_serversUpdated{};
    bool m_serversUpdatePending = false;
    int m_sortColumn = -1; // none chosen
    bool m_sortDescending = false;
    std::vector<std::shared_ptr<qelc::QELCConnectionOptions>> m_history;
    std::optional<qelp::Value> m_currentServer;
    std::shared_ptr<qelc::QELCConnectionOptions> m_currentOptions;
    bool m_isExpanded = false;
    bool m_valid = false;
    // Lives as long as the workspace: work handed to the main queue holds it weakly.
    std::shared_ptr<int> m_life = std::make_shared<int>(0);
    // The dialog left the screen for the session's desktop window; it comes back when the
    // session ends, unless the workspace is closing.
    bool m_hiddenForDesktop = false;
    bool m_closing = false;
    bool m_fillingBox = false;
    // Counts connects and disconnects: a delayed step checks that its session still runs.
    std::uint64_t m_session = 0;
    std::uint64_t m_connectedScheduled = 0;
    std::uint64_t m_observerToken = 0;
    std::unique_ptr<QELCAuthDialogController> m_authDialog;
    // The wake cycle before a connect; its report reaches the main thread only while the token
    // that it holds weakly still lives.
    std::unique_ptr<qelc::QELCWakeCycle> m_wakeCycle;
    std::shared_ptr<int> m_wakeToken;
    iQELWnd* m_desktopWnd = nullptr;
    // The desktop window's application, held as long as the window: a window object must not
    // outlive its application.
    iQELBundle* m_desktopApp = nullptr;
    std::unique_ptr<qelc::QELCCon> m_connection; // last: it reports to the members above
    // Freed before the connection, whose title and system object it reads.
    std::unique_ptr<qelc::QELCWorkspaceSessionMenu> m_sessionMenu;
};
