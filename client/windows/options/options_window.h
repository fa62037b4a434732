#pragma once

#include <QPointer>
#include <QTableWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/ui/window_controller.h"
#include "client/windows/options/option_controls.h"
#include "client/windows/options/resolutions.h"

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QDialog;
class QFileDialog;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QSlider;
class QTabWidget;
class iQELSys;
class iQELWnd;

namespace qelc {
class QELCCon;
class QELCConnectionOptions;
} // namespace qelc

namespace qelp {
class Screen;
}

// A table whose selection only matters while the user works in it: losing the focus clears it.
class QELCTableView : public QTableWidget {
public:
    using QTableWidget::QTableWidget;

protected:
    void focusOutEvent(QFocusEvent* event) override;
};

// What the sheet asks of the workspace's connection. Every member may be empty: an empty one
// answers false or null.
struct QELCOptionsConnection {
    std::function<bool()> isConnected;
    std::function<bool()> isChannelActive;
    // The session's system object with a reference that the caller releases. Any thread.
    std::function<iQELSys*()> system;
    // The desktop window object, compared by address only.
    std::function<iQELWnd*()> desktopWindow;
    // The local window that shows the session.
    std::function<QWidget*()> sessionWindow;

    static QELCOptionsConnection forConnection(qelc::QELCCon* connection);
};

// The options sheet of a workspace: one connection's options, or the user's default options for
// new connections. Main thread only, except that the remote-resolution notification may arrive on
// a session thread (it only compares addresses there).
class QELCOptionsWindowController : public QELCWindowController {
public:
    QELCOptionsWindowController();
    ~QELCOptionsWindowController() override;

    // The working copy: a copy of the given set, or of the user's default connection for null.
    void setOptions(const std::shared_ptr<qelc::QELCConnectionOptions>& options);
    const std::shared_ptr<qelc::QELCConnectionOptions>& options() const { return m_options; }
    bool hasChanges() const { return m_hasChanges; }
    bool changesNeedReconnect() const { return m_changesNeedReconnect; }
    bool isDefaultOptions() const { return m_defaultOptions; }
    std::uint32_t flags() const { return m_optfl; }
    void setFlags(std::uint32_t flags) { m_optfl = flags; }
    void setConnection(QELCOptionsConnection connection);
    bool needReconnect() const;

    std::string hostName() const;
    std::string hostAddress() const;
    std::string userName() const;
    void setHostName(const std::optional<std::string>& name);
    void setUserName(const std::optional<std::string>& name);
    bool tabExists(const char* identifier) const;

    // The non-blocking form: prepares the sheet and returns; the sheet runs from the main queue
    // and didEnd gets its code (1 OK, 0 Cancel). A second call while a sheet is up prepares again
    // but starts no second sheet.
    void beginModalSheetForWindow(QWidget* parent, std::function<void(int)> didEnd,
                                  const char* tabIdentifier = nullptr);
    // The blocking form; -2 when parent is no window, -3 when a sheet is up already.
    int showModalSheetForWindow(QWidget* parent, const char* tabIdentifier = nullptr);

    void syncOptionsToControls();
    void syncOptionsFromControls();
    void checkChanges();
    void checkControls();
    void beginUpdatingOptions() { ++m_updatingOptions; }
    void endUpdatingOptions();

    // The Display tab's lists.
    const qelc::options::ResolutionList& remoteResolutions() const { return m_resolutions; }
    void setRemoteResolutions(const qelc::options::ResolutionList& list);
    const std::vector<std::shared_ptr<qelp::Screen>>& localMonitors() const { return m_monitors; }
    // Replaces the monitor list; the combo box follows at once only while the sheet is visible.
    void setLocalMonitors(const std::vector<std::shared_ptr<qelp::Screen>>& monitors);
    // Selects the item of the screen's display when the list holds it; the selected index.
    int selectLocalMonitor(const std::shared_ptr<qelp::Screen>& screen);
    void fillMonitors();
    void fillRemoteResolutions(bool updateUI = true);
    std::size_t updateSelectedResolution();
    int updateSelectedMonitor();
    std::shared_ptr<qelp::Screen> validScreen() const;
    qelc::options::SizeF selectedRemoteSize() const { return m_selectedRemoteSize; }

    // The commands of the Maintenance tab.
    void saveToFile();
    void loadFromFile();
    void clearHistory();
    void resetMessages() {}
    void resetToDefaults();
    void saveToDefaults();
    void resetAll();

    // The action of every button, check box and radio group of the sheet.
    void onAction(QObject* sender);

    // What the controls hold, read through the widgets.
    qelc::options::ControlState controlState() const;
    QDialog* window() { return loadWindow(); }

protected:
    QDialog* loadWindow() override;

private:
    void buildGeneralTab(QTabWidget* tabs);
    void buildDisplayTab(QTabWidget* tabs);
    void buildExperienceTab(QTabWidget* tabs);
    void buildApplicationsTab(QTabWidget* tabs);
    void buildMaintenanceTab(QTabWidget* tabs);
    void awakeFromNib();
    void syncControls();
    void syncControlsUpdating(qelc::QELCConnectionOptions& options);
    void syncTitle();
    void syncGeneralEx();
    void prepareSheet();
    void observe();
    void stopObserving();
    qelc::options::SyncContext syncContext() const;
    void selectCell(qelc::options::ResolutionCell cell);
    void reloadResolutionTable();
    void reloadMonitorBox();
    void remoteResolutionsDidUpdate(const void* sys);
    void sessionWindowMoved(const void* window);
    void tableSelectionDidChange();
    int messageBox(const std::string& text, const std::string& caption, std::uint32_t flags, bool owned);
    // The chosen path of a save or open panel on the sheet; empty when cancelled.
    std::string runFilePanel(bool save);
    std::string panelTitle() const;
    void setLabelMissing(QLabel* label, bool missing);

    QPointer<QDialog> m_dialog;
    QLabel* m_titleLabel = nullptr;
    QTabWidget* m_tabView = nullptr;
    QPushButton* m_cancelButton = nullptr;
    QPushButton* m_okButton = nullptr;
    QLabel* m_hostNameLabel = nullptr;
    QLineEdit* m_hostNameText = nullptr;
    QLabel* m_hostAddressLabel = nullptr;
    QLineEdit* m_hostAddressText = nullptr;
    QCheckBox* m_enableWOLCheck = nullptr;
    QCheckBox* m_autoLogonCheck = nullptr;
    QLabel* m_userNameLabel = nullptr;
    QLineEdit* m_userNameText = nullptr;
    QLabel* m_userPassLabel = nullptr;
    QLineEdit* m_userPassText = nullptr;
    QCheckBox* m_useEncryptionCheck = nullptr;
    QCheckBox* m_secureOnlyCheck = nullptr;
    QComboBox* m_localMonitorCBox = nullptr;
    QWidget* m_remoteResolutionMatrix = nullptr;
    QButtonGroup* m_remoteResolutionGroup = nullptr;
    QRadioButton* m_dontChangeRemoteResButton = nullptr;
    QRadioButton* m_matchRemoteResButton = nullptr;
    QRadioButton* m_selectedRemoteResButton = nullptr;
    QELCTableView* m_remoteResolutionTableView = nullptr;
    QCheckBox* m_dontStretchDesktopCheck = nullptr;
    QCheckBox* m_remotePrintingCheck = nullptr;
    QCheckBox* m_enableSoundCheck = nullptr;
    QSlider* m_imageQualitySlider = nullptr;
    QCheckBox* m_aggressiveModeCheck = nullptr;
    QCheckBox* m_startAppCheck = nullptr;
    QLabel* m_startAppPathLabel = nullptr;
    QLineEdit* m_startAppPathText = nullptr;
    QCheckBox* m_startAppAtTopCheck = nullptr;
    QCheckBox* m_startAppQuitCheck = nullptr;
    QCheckBox* m_startAppTerminationCheck = nullptr;
    QPushButton* m_optionsFileSaveAsButton = nullptr;
    QPushButton* m_optionsFileLoadButton = nullptr;
    QPushButton* m_resetMesssagesButton = nullptr;
    QPushButton* m_clearHistoryButton = nullptr;
    QPushButton* m_optionsSaveToDefaultsButton = nullptr;
    QPushButton* m_optionsResetToDefaultsButton = nullptr;
    QPushButton* m_optionsResetAllButton = nullptr;

    std::shared_ptr<qelc::QELCConnectionOptions> m_options;
    // Whether the stored host is in a private network (Wake-on-LAN is offered only then), learnt
    // without holding the main thread: a host name is looked up on a thread of its own and the
    // controls are checked again when it answers.
    bool storesPrivateAddress();
    std::string m_privateHost;
    std::optional<bool> m_privateAnswer;
    std::shared_ptr<int> m_privateLookup;
    bool m_hasChanges = false;
    bool m_changesNeedReconnect = false;
    bool m_needCheckPass = false;
    bool m_defaultOptions = true;
    qelc::options::ResolutionList m_resolutions;
    std::vector<std::shared_ptr<qelp::Screen>> m_monitors;
    std::uint32_t m_optfl = 0;
    QELCOptionsConnection m_connection; // written on the main thread under the lock
    std::mutex m_connectionLock;        // the notification's thread reads the system accessor
    int m_updatingOptions = 0;
    qelc::options::SizeF m_selectedRemoteSize;
    std::optional<std::string> m_temp1; // the password snapshot
    std::vector<std::uint64_t> m_observations;
    std::vector<QMetaObject::Connection> m_screenConnections;
    // Queued work checks this before it touches the controller.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
