/*
 * Builds the tabbed options dialog in code, runs it as a sheet and keeps its controls in step with
 * a private working set, m_options. Loading goes from setOptions through syncControls into the
 * controls; edits stay in the controls until syncOptionsFromControls writes them, and checkChanges
 * compares the two sides before that. checkControls recomputes the title, the enabled states and
 * the OK button. Much work is queued on the main queue, where a task first tests m_alive or
 * another token, because the controller may be gone by then. m_temp1 holds the password as read,
 * and m_updatingOptions marks a load in progress.
 */
#include "client/windows/options/options_window.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QFileDialog>
#include <QPointer>
#include <QFocusEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QSlider>
#include <QTabWidget>
#include <QVBoxLayout>

#include "client/core/bundle.h"
#include "client/core/config.h"
#include "client/core/connection.h"
#include "client/core/connection_options.h"
#include "client/core/host_lookup.h"
#include "client/core/utilities.h"
#include "client/ui/message_box.h"
#include "client/ui/workspace.h"
#include "client/windows/options/option_files.h"
#include "framework/iqel_sys.h"
#include "platform/base/dispatch.h"
#include "platform/base/log_functions.h"
#include "platform/base/notification_center.h"
#include "platform/base/property_list.h"
#include "platform/gui/document.h"
#include "platform/gui/screen.h"
#include "platform/gui/window.h"

using qelc::QELCConnectionOptions;
using namespace qelc::options;

namespace {

constexpr int kCodeOK = 1;
constexpr int kCodeCancel = 0;
constexpr int kCodeStay = -3;
constexpr std::uint32_t kStyleFullScreen = 0x4000;

const char* const kRResDidUpdate = "QELCLN_RResDidUpdate";
const char* const kClnWndContextChanged = "QELCLN_ClnWndContextChanged";

std::string tr(const std::string& key) {
    return qelc::localizedString(key, "");
}
QString qs(const std::string& text) {
    return QString::fromStdString(text);
}
QString ltr(const char* key) {
    return qs(tr(key));
}

// A notification's address value; null when missing or not a number.
const void* pointerValue(const qelp::Value& info, const char* key) {
    const qelp::Value* v = info.find(key);
    if (!v || v->kind() != qelp::Value::Kind::Integer) {
        return nullptr;
    }
    // Callers compare the result with an address they hold and do not dereference it, so the
    // object need not exist any more.
    return reinterpret_cast<const void*>(static_cast<intptr_t>(v->toInt()));
}

SizeF frameSize(const std::shared_ptr<qelp::Screen>& screen) {
    if (!screen) {
        return {};
    }
    const qelp::Rect r = screen->frame();
    return {r.width, r.height};
}

// Compares display ids instead of pointers, so two Screen objects for one display count as equal;
// a null on either side counts as different.
bool sameDisplay(const std::shared_ptr<qelp::Screen>& a, const std::shared_ptr<qelp::Screen>& b) {
    return a && b && a->displayID() == b->displayID();
}

QCheckBox* check(QWidget* parent, const char* name, const char* key) {
    auto* box = new QCheckBox(ltr(key), parent);
    box->setObjectName(name);
    return box;
}
QPushButton* button(QWidget* parent, const char* name, const char* key) {
    auto* b = new QPushButton(ltr(key), parent);
    b->setObjectName(name);
    // A QPushButton in a QDialog would otherwise become the default while it has the focus and
    // answer the Enter key. With this off, the key stays with OK, which loadWindow sets as
    // default.
    b->setAutoDefault(false);
    return b;
}
QLabel* label(QWidget* parent, const char* name, const char* key) {
    auto* l = new QLabel(ltr(key), parent);
    l->setObjectName(name);
    return l;
}
QLineEdit* field(QWidget* parent, const char* name) {
    auto* f = new QLineEdit(parent);
    f->setObjectName(name);
    return f;
}
QGroupBox* box(QWidget* parent, const char* name, const char* key) {
    auto* b = new QGroupBox(ltr(key), parent);
    b->setObjectName(name);
    return b;
}

// The sheet becoming the active window re-evaluates the enabled states.
class ActivationFilter : public QObject {
public:
    ActivationFilter(QObject* parent, std::function<void()> activated)
        : QObject(parent), m_activated(std::move(activated)) {}
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::WindowActivate) m_activated();
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void()> m_activated;
};

// A tab page with its identifier as the object name, added at the end of the tabs.
QVBoxLayout* addPage(QTabWidget* tabs, const char* identifier, const char* title, QWidget** page) {
    *page = new QWidget;
    (*page)->setObjectName(identifier);
    tabs->addTab(*page, ltr(title));
    return new QVBoxLayout(*page);
}

} // namespace

// Clearing a selection emits itemSelectionChanged, so tableSelectionDidChange runs with nothing
// selected; it then keeps m_selectedRemoteSize, and the choice survives the loss of focus.
void QELCTableView::focusOutEvent(QFocusEvent* event) {
    clearSelection();
    QTableWidget::focusOutEvent(event);
}

// Wraps a connection in a set of functions, so the controller asks at the time of use instead of
// keeping the answers. Without a connection all of them stay empty, which is why callers test a
// function before calling it.
QELCOptionsConnection QELCOptionsConnection::forConnection(qelc::QELCCon* connection) {
    QELCOptionsConnection c;
    if (!connection) {
        return c;
    }
    c.isConnected = [connection] { return connection->IsConnected(); };
    c.isChannelActive = [connection] { return connection->IsChannelActive(); };
    // GetSys hands over a reference: the callers here call Release on what they get.
    c.system = [connection] { return connection->GetSys(); };
    // The desktop window is known to the workspace that owns the connection; it is looked up at
    // each call, since the sheet may outlive the session.
    const auto workspace = [connection]() -> QELCWorkspace* {
        for (qelp::Document* document : qelp::DocumentController::shared().documents()) {
            auto* w = dynamic_cast<QELCWorkspace*>(document);
            if (w && w->connection() == connection) {
                return w;
            }
        }
        return nullptr;
    };
    c.desktopWindow = [workspace]() -> iQELWnd* {
        QELCWorkspace* w = workspace();
        return w ? w->desktopWindow() : nullptr;
    };
    c.sessionWindow = [workspace]() -> QWidget* {
        QELCWorkspace* w = workspace();
        qelp::Window* window = w ? w->remoteWindow() : nullptr;
        return window ? window->widget() : nullptr;
    };
    return c;
}

QELCOptionsWindowController::QELCOptionsWindowController() : QELCWindowController(nullptr, kCodeCancel) {
    loadWindow();
}

// The flag goes down first, so queued tasks that still run later leave the controller alone.
// Ending an active sheet lets the blocked showModalSheet call return; its caller holds the flag
// itself, sees false and touches no member.
QELCOptionsWindowController::~QELCOptionsWindowController() {
    *m_alive = false;
    stopObserving();
    if (isActiveSheet()) {
        endSheet(kCodeCancel);
    }
    delete m_dialog;
}

// Builds the dialog once; later calls return it. The tabs and both buttons must exist before the
// findChildren loops below, because a widget added afterwards would get no connection, and
// awakeFromNib comes last since it fills the finished controls.
QDialog* QELCOptionsWindowController::loadWindow() {
    if (m_dialog) {
        return m_dialog;
    }
    m_dialog = new QDialog;
    m_dialog->setObjectName("QELCOptionsWindow");
    auto* layout = new QVBoxLayout(m_dialog);
    m_titleLabel = label(m_dialog, "titleLabel", "");
    layout->addWidget(m_titleLabel);
    m_tabView = new QTabWidget(m_dialog);
    m_tabView->setObjectName("tabView");
    // The sheet cannot be resized: it is as wide as all its tabs.
    m_tabView->setUsesScrollButtons(false);
    layout->addWidget(m_tabView);
    buildGeneralTab(m_tabView);
    buildDisplayTab(m_tabView);
    buildExperienceTab(m_tabView);
    buildApplicationsTab(m_tabView);
    buildMaintenanceTab(m_tabView);
    auto* buttons = new QHBoxLayout;
    m_cancelButton = button(m_dialog, "cancelButton", "Cancel");
    m_okButton = button(m_dialog, "okButton", "OK");
    m_okButton->setDefault(true);
    buttons->addStretch();
    buttons->addWidget(m_cancelButton);
    buttons->addWidget(m_okButton);
    layout->addLayout(buttons);

    for (QPushButton* b : m_dialog->findChildren<QPushButton*>()) {
        QObject::connect(b, &QPushButton::clicked, m_dialog, [this, b] { onAction(b); });
    }
    for (QCheckBox* c : m_dialog->findChildren<QCheckBox*>()) {
        QObject::connect(c, &QCheckBox::clicked, m_dialog, [this, c] { onAction(c); });
    }
    // The three radio buttons are reported as their container, so a choice among them reaches the
    // last branch of onAction, which runs checkControls.
    QObject::connect(m_remoteResolutionGroup, &QButtonGroup::buttonClicked, m_dialog,
                     [this](QAbstractButton*) { onAction(m_remoteResolutionMatrix); });
    for (QLineEdit* f : m_dialog->findChildren<QLineEdit*>()) {
        // textEdited is emitted for typing but not for setText, so filling the fields from the
        // options does not run this.
        QObject::connect(f, &QLineEdit::textEdited, m_dialog, [this] { checkControls(); });
    }
    QObject::connect(m_userNameText, &QLineEdit::editingFinished, m_dialog, [this] {
        // A password belongs to the user name it is stored under. If the stored name is admin and
        // the field now says guest, the password field is emptied so that the old password is not
        // saved for the new name.
        if (m_options &&
            qs(m_options->stringForSection("logon", "username").value_or("")) != m_userNameText->text()) {
            m_userPassText->clear();
        }
    });
    // The work is queued instead of done inside the signal, so it runs after the tab change has
    // finished. syncGeneralEx checks for itself that the sheet is up and General is still the
    // current tab.
    QObject::connect(m_tabView, &QTabWidget::currentChanged, m_dialog, [this](int index) {
        const std::string id =
            m_tabView->widget(index) ? m_tabView->widget(index)->objectName().toStdString() : "";
        std::weak_ptr<bool> alive = m_alive;
        if (id == "tabGeneral") {
            qelp::mainQueue().async([this, alive] {
                if (auto a = alive.lock(); a && *a) syncGeneralEx();
            });
        } else if (id == "tabDisplay") {
            qelp::mainQueue().async([this, alive] {
                if (auto a = alive.lock(); a && *a) updateSelectedResolution();
            });
        }
    });
    // activated reports choices made by the user and not setCurrentIndex, so loading options does
    // not come through here. The resolution list depends on the chosen monitor when the server
    // supplies none, hence the refill.
    QObject::connect(m_localMonitorCBox, &QComboBox::activated, m_dialog, [this] {
        fillRemoteResolutions();
        checkChanges();
    });
    QObject::connect(m_remoteResolutionTableView, &QTableWidget::itemSelectionChanged, m_dialog,
                     [this] { tableSelectionDidChange(); });
    m_dialog->installEventFilter(new ActivationFilter(m_dialog, [this] { checkControls(); }));
    setWindow(m_dialog);
    awakeFromNib();
    return m_dialog;
}

// The object names given to the pages serve as identifiers: tabExists, the tab choice and the
// General check in syncGeneralEx compare the page's name as a string.
void QELCOptionsWindowController::buildGeneralTab(QTabWidget* tabs) {
    QWidget* page = nullptr;
    QVBoxLayout* layout = addPage(tabs, "tabGeneral", "General", &page);

    auto* connection = box(page, "connectionSettingsBox", "Connection");
    auto* grid = new QGridLayout(connection);
    m_hostNameLabel = label(connection, "hostNameLabel", "Name:");
    m_hostNameText = field(connection, "hostNameText");
    m_hostAddressLabel = label(connection, "hostAddressLabel", "Address:");
    m_hostAddressText = field(connection, "hostAddressText");
    m_enableWOLCheck = check(connection, "enableWOLCheck", "Wake up the server (Wake-on-LAN)");
    grid->addWidget(m_hostNameLabel, 0, 0);
    grid->addWidget(m_hostNameText, 0, 1);
    grid->addWidget(m_hostAddressLabel, 1, 0);
    grid->addWidget(m_hostAddressText, 1, 1);
    grid->addWidget(m_enableWOLCheck, 2, 1);
    layout->addWidget(connection);

    auto* logon = box(page, "logonSettingsBox", "Logon");
    grid = new QGridLayout(logon);
    m_autoLogonCheck = check(logon, "autoLogonCheck", "Log on automatically");
    m_userNameLabel = label(logon, "userNameLabel", "User name:");
    m_userNameText = field(logon, "userNameText");
    m_userPassLabel = label(logon, "userPassLabel", "Password:");
    m_userPassText = field(logon, "userPassText");
    m_userPassText->setEchoMode(QLineEdit::Password);
    grid->addWidget(m_autoLogonCheck, 0, 0, 1, 2);
    grid->addWidget(m_userNameLabel, 1, 0);
    grid->addWidget(m_userNameText, 1, 1);
    grid->addWidget(m_userPassLabel, 2, 0);
    grid->addWidget(m_userPassText, 2, 1);
    layout->addWidget(logon);

    auto* security = box(page, "securitySettingsBox", "Security");
    auto* column = new QVBoxLayout(security);
    m_useEncryptionCheck = check(security, "useEncryptionCheck", "Use encryption");
    m_secureOnlyCheck = check(security, "secureOnlyCheck", "Connect only over a secure connection");
    column->addWidget(m_useEncryptionCheck);
    column->addWidget(m_secureOnlyCheck);
    layout->addWidget(security);
    layout->addStretch();
}

void QELCOptionsWindowController::buildDisplayTab(QTabWidget* tabs) {
    QWidget* page = nullptr;
    QVBoxLayout* layout = addPage(tabs, "tabDisplay", "Display", &page);

    auto* monitor = box(page, "localMonitorBox", "Local monitor");
    auto* row = new QVBoxLayout(monitor);
    m_localMonitorCBox = new QComboBox(monitor);
    m_localMonitorCBox->setObjectName("localMonitorCBox");
    row->addWidget(m_localMonitorCBox);
    layout->addWidget(monitor);

    auto* remote = box(page, "remoteScreenBox", "Remote screen resolution");
    auto* column = new QVBoxLayout(remote);
    m_remoteResolutionMatrix = new QWidget(remote);
    m_remoteResolutionMatrix->setObjectName("remoteResolutionMatrix");
    auto* cells = new QVBoxLayout(m_remoteResolutionMatrix);
    cells->setContentsMargins(0, 0, 0, 0);
    m_dontChangeRemoteResButton = new QRadioButton(ltr("Don't change"), m_remoteResolutionMatrix);
    m_dontChangeRemoteResButton->setObjectName("dontChangeRemoteResButton");
    m_matchRemoteResButton = new QRadioButton(ltr("Match to the local screen"), m_remoteResolutionMatrix);
    m_matchRemoteResButton->setObjectName("matchRemoteResButton");
    m_selectedRemoteResButton =
        new QRadioButton(ltr("Use the selected resolution"), m_remoteResolutionMatrix);
    m_selectedRemoteResButton->setObjectName("selectedRemoteResButton");
    m_remoteResolutionGroup = new QButtonGroup(m_remoteResolutionMatrix);
    for (QRadioButton* b : {m_dontChangeRemoteResButton, m_matchRemoteResButton, m_selectedRemoteResButton}) {
        m_remoteResolutionGroup->addButton(b);
        cells->addWidget(b);
    }
    // Gives the group a checked button from the start, so controlState finds a cell before any
    // options are loaded.
    m_dontChangeRemoteResButton->setChecked(true);
    column->addWidget(m_remoteResolutionMatrix);
    m_remoteResolutionTableView = new QELCTableView(0, 2, remote);
    m_remoteResolutionTableView->setObjectName("remoteResolutionTableView");
    // Whole rows, and a single one at a time: tableSelectionDidChange takes the row of the first
    // selected item as the index into m_resolutions.
    m_remoteResolutionTableView->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_remoteResolutionTableView->setSelectionMode(QAbstractItemView::SingleSelection);
    m_remoteResolutionTableView->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_remoteResolutionTableView->verticalHeader()->hide();
    m_remoteResolutionTableView->horizontalHeader()->setStretchLastSection(true);
    m_remoteResolutionTableView->setHorizontalHeaderLabels({"size", "description"});
    column->addWidget(m_remoteResolutionTableView);
    layout->addWidget(remote);
}

void QELCOptionsWindowController::buildExperienceTab(QTabWidget* tabs) {
    QWidget* page = nullptr;
    QVBoxLayout* layout = addPage(tabs, "tabExperience", "Experience", &page);
    auto* quality = box(page, "imageQualityBox", "Image quality");
    auto* row = new QHBoxLayout(quality);
    m_imageQualitySlider = new QSlider(Qt::Horizontal, quality);
    m_imageQualitySlider->setObjectName("imageQualitySlider");
    // The same nine positions that simToPosition returns and simFromPosition accepts, with 8 at
    // the lossless end.
    m_imageQualitySlider->setRange(0, 8);
    m_imageQualitySlider->setTickPosition(QSlider::TicksBelow);
    m_imageQualitySlider->setPageStep(1);
    row->addWidget(new QLabel(ltr("Low"), quality));
    row->addWidget(m_imageQualitySlider);
    row->addWidget(new QLabel(ltr("Lossless"), quality));
    layout->addWidget(quality);
    // sliderReleased comes at the end of a drag, not for keyboard steps. A keyboard step still
    // counts as an edit, since controlState reads the slider's value when the changes are checked.
    QObject::connect(m_imageQualitySlider, &QSlider::sliderReleased, m_dialog,
                     [this] { onAction(m_imageQualitySlider); });

    auto* behavior = box(page, "appearanceAndBehaviorBox", "Appearance and behavior");
    auto* column = new QVBoxLayout(behavior);
    m_dontStretchDesktopCheck =
        check(behavior, "dontStretchDesktopCheck", "Don't stretch the remote desktop");
    m_remotePrintingCheck = check(behavior, "remotePrintingCheck", "Print on local printers");
    m_enableSoundCheck = check(behavior, "enableSoundCheck", "Play remote sound");
    m_aggressiveModeCheck = check(behavior, "aggressiveModeCheck", "Aggressive mode");
    for (QCheckBox* c :
         {m_dontStretchDesktopCheck, m_remotePrintingCheck, m_enableSoundCheck, m_aggressiveModeCheck}) {
        column->addWidget(c);
    }
    layout->addWidget(behavior);
    layout->addStretch();
}

// Path, on-top and quit are usable only while the start box is ticked, and termination only when
// quit is ticked too; checkControls applies this through enableRules.
void QELCOptionsWindowController::buildApplicationsTab(QTabWidget* tabs) {
    QWidget* page = nullptr;
    QVBoxLayout* layout = addPage(tabs, "tabApplications", "Applications", &page);
    auto* start = box(page, "startAppBox", "Start application");
    auto* grid = new QGridLayout(start);
    m_startAppCheck = check(start, "startAppCheck", "Start an application on connection");
    m_startAppPathLabel = label(start, "startAppPathLabel", "Path:");
    m_startAppPathText = field(start, "startAppPathText");
    m_startAppAtTopCheck = check(start, "startAppAtTopCheck", "Show the application on top");
    m_startAppQuitCheck = check(start, "startAppQuitCheck", "Quit the application on disconnection");
    m_startAppTerminationCheck =
        check(start, "startAppTerminationCheck", "Terminate it when it does not quit");
    grid->addWidget(m_startAppCheck, 0, 0, 1, 2);
    grid->addWidget(m_startAppPathLabel, 1, 0);
    grid->addWidget(m_startAppPathText, 1, 1);
    grid->addWidget(m_startAppAtTopCheck, 2, 1);
    grid->addWidget(m_startAppQuitCheck, 3, 1);
    grid->addWidget(m_startAppTerminationCheck, 4, 1);
    layout->addWidget(start);
    layout->addStretch();
}

void QELCOptionsWindowController::buildMaintenanceTab(QTabWidget* tabs) {
    QWidget* page = nullptr;
    QVBoxLayout* layout = addPage(tabs, "tabMaintenance", "Maintenance", &page);
    // Makes one titled box with a wrapped description and its buttons in a row at the right. The
    // buttons are created before, as children of the page, and move into the box here;
    // findChildren in loadWindow searches all levels, so it still finds them.
    auto section = [&](const char* name, const char* title, const char* descName, const char* description,
                       std::vector<QPushButton*> buttons) {
        auto* b = box(page, name, title);
        auto* column = new QVBoxLayout(b);
        auto* text = label(b, descName, description);
        text->setWordWrap(true);
        column->addWidget(text);
        auto* row = new QHBoxLayout;
        row->addStretch();
        for (QPushButton* button : buttons) {
            button->setParent(b);
            row->addWidget(button);
        }
        column->addLayout(row);
        layout->addWidget(b);
    };
    m_optionsFileSaveAsButton = button(page, "optionsFileSaveAsButton", "Save As...");
    m_optionsFileLoadButton = button(page, "optionsFileLoadButton", "Load...");
    m_resetMesssagesButton = button(page, "resetMesssagesButton", "Reset Messages");
    m_clearHistoryButton = button(page, "clearHistoryButton", "Clear History");
    m_optionsSaveToDefaultsButton = button(page, "optionsSaveToDefaultsButton", "Save To Defaults");
    m_optionsResetToDefaultsButton = button(page, "optionsResetToDefaultsButton", "Reset To Defaults");
    m_optionsResetAllButton = button(page, "optionsResetAllButton", "Reset All");
    section("optionsFileBox", "Options file", "optionsFileDescription",
            "Save the options to a file, or load them from one.",
            {m_optionsFileSaveAsButton, m_optionsFileLoadButton});
    section("historyBox", "History", "historyDescription",
            "The servers you connected to, with their options.",
            {m_resetMesssagesButton, m_clearHistoryButton});
    section("defaultOptionsBox", "Default options", "defaultOptionsDescription",
            "The options that each newly connected server starts with.",
            {m_optionsSaveToDefaultsButton, m_optionsResetToDefaultsButton, m_optionsResetAllButton});
    layout->addStretch();
}

void QELCOptionsWindowController::awakeFromNib() {
    m_updatingOptions = 0;
    m_dialog->adjustSize();
    // The size is frozen once all the tabs are in place, so the hint covers the widest and tallest
    // page.
    m_dialog->setFixedSize(m_dialog->sizeHint());
    if (tabExists("tabGeneral")) {
        // Closed until options with a host name are loaded. syncControlsUpdating then opens the
        // name and user fields, while the address stays read-only.
        m_hostNameText->setReadOnly(true);
        m_userNameText->setReadOnly(true);
        m_hostAddressText->setReadOnly(true);
        m_hostAddressText->setPlaceholderText("");
        m_hostAddressText->hide();
        m_hostAddressLabel->hide();
    }
    if (tabExists("tabDisplay")) {
        // Empty lists make the first load fetch them: syncControlsUpdating fills monitors and
        // resolutions only when it finds none.
        m_monitors.clear();
        m_resolutions = {};
    }
    m_temp1.reset();
    syncOptionsToControls();
}

bool QELCOptionsWindowController::tabExists(const char* identifier) const {
    for (int i = 0; i < m_tabView->count(); ++i) {
        if (m_tabView->widget(i)->objectName() == identifier) {
            return true;
        }
    }
    return false;
}

// The lock is for remoteResolutionsDidUpdate, which may copy a function out of m_connection on
// another thread while it is being replaced here.
void QELCOptionsWindowController::setConnection(QELCOptionsConnection connection) {
    const std::lock_guard<std::mutex> hold(m_connectionLock);
    m_connection = std::move(connection);
}

// Relies on the flags left by the last checkChanges, so that has to run first, as it does for OK.
// Without a live connection the answer is false, as there is nothing to reconnect.
bool QELCOptionsWindowController::needReconnect() const {
    return m_connection.isConnected && m_connection.isConnected() && m_hasChanges && m_changesNeedReconnect;
}

std::string QELCOptionsWindowController::hostName() const {
    return m_hostNameText->text().toStdString();
}
std::string QELCOptionsWindowController::hostAddress() const {
    return m_hostAddressText->text().toStdString();
}
std::string QELCOptionsWindowController::userName() const {
    return m_userNameText->text().toStdString();
}

// Forgets the password snapshot, since it was read for the previous identity; syncGeneralEx reads
// it again when needed. The title is built from the field's text, so it is refreshed after the
// field is set.
void QELCOptionsWindowController::setHostName(const std::optional<std::string>& name) {
    if (tabExists("tabGeneral")) {
        m_temp1.reset();
        m_hostNameText->setText(qs(name.value_or("")));
    }
    syncTitle();
}

void QELCOptionsWindowController::setUserName(const std::optional<std::string>& name) {
    if (tabExists("tabGeneral")) {
        m_temp1.reset();
        m_userNameText->setText(qs(name.value_or("")));
    }
    syncTitle();
}

// Copies the given options into the working set, so edits in the sheet do not reach the caller's
// object directly. Null selects the user's default connection. The General tab is brought to the
// front, and a caller who wants another tab has to choose it afterwards.
void QELCOptionsWindowController::setOptions(const std::shared_ptr<QELCConnectionOptions>& options) {
    m_temp1.reset();
    std::shared_ptr<QELCConnectionOptions> source = options;
    if (!source) {
        source = qelc::QELCConfig::sharedConfig().user()->defaultConnection();
    }
    if (!m_options) {
        m_options = std::make_shared<QELCConnectionOptions>();
    }
    if (source) {
        if (auto copy = source->copy()) {
            m_options->setOptions(*copy);
        }
    }
    syncOptionsToControls();
    for (int i = 0; i < m_tabView->count(); ++i) {
        if (m_tabView->widget(i)->objectName() == "tabGeneral") {
            m_tabView->setCurrentIndex(i);
        }
    }
    // Freshly loaded options count as unedited, and the logon part stays out of a write until
    // General is shown again in a sheet.
    m_hasChanges = m_changesNeedReconnect = m_needCheckPass = false;
}

// Pairs with beginUpdatingOptions. A call too many is logged and leaves the counter at 0, so it
// cannot go negative and hide a later begin.
void QELCOptionsWindowController::endUpdatingOptions() {
    if (m_updatingOptions > 0) {
        --m_updatingOptions;
        return;
    }
    ::__NSDHLogPefix(4, "wrong begin/end updatingOptions sequense");
}

SyncContext QELCOptionsWindowController::syncContext() const {
    SyncContext ctx;
    ctx.optfl = m_optfl;
    ctx.needCheckPass = m_needCheckPass;
    ctx.passwordSnapshot = m_temp1;
    ctx.haveResolutions = !m_resolutions.empty();
    // Follows the order of m_monitors, which is also the order of the combo box, so the box's
    // index can be used for the origins directly.
    for (const auto& screen : m_monitors) {
        const qelp::Rect r = screen->frame();
        ctx.screenOrigins.push_back({static_cast<int>(r.x), static_cast<int>(r.y)});
    }
    return ctx;
}

// Takes a snapshot of the controls, for checking and for writing alike. monitorIndex is -1 while
// the box is empty, and optionsFromControls ignores such an index.
ControlState QELCOptionsWindowController::controlState() const {
    ControlState c;
    c.hostName = hostName();
    c.hostAddress = hostAddress();
    c.wol = m_enableWOLCheck->isChecked();
    c.autoLogon = m_autoLogonCheck->isChecked();
    c.userName = userName();
    c.password = m_userPassText->text().toStdString();
    c.useEncryption = m_useEncryptionCheck->isChecked();
    c.secureOnly = m_secureOnlyCheck->isChecked();
    c.monitorIndex = m_localMonitorCBox->currentIndex();
    if (m_selectedRemoteResButton->isChecked()) {
        c.resolutionCell = ResolutionCell::Selected;
    } else if (m_matchRemoteResButton->isChecked()) {
        c.resolutionCell = ResolutionCell::Match;
    } else if (m_dontChangeRemoteResButton->isChecked()) {
        c.resolutionCell = ResolutionCell::DontChange;
    } else {
        c.resolutionCell = ResolutionCell::None;
    }
    // The size comes from the member and not from the table, whose selection is cleared when it
    // loses the focus.
    c.selectedSize = m_selectedRemoteSize;
    c.noScale = m_dontStretchDesktopCheck->isChecked();
    c.print = m_remotePrintingCheck->isChecked();
    c.sound = m_enableSoundCheck->isChecked();
    c.qualityPosition = m_imageQualitySlider->value();
    c.aggressive = m_aggressiveModeCheck->isChecked();
    c.startApp = m_startAppCheck->isChecked();
    c.startAppAtTop = m_startAppAtTopCheck->isChecked();
    c.startAppQuit = m_startAppQuitCheck->isChecked();
    c.startAppTermination = m_startAppTerminationCheck->isChecked();
    c.startAppPath = m_startAppPathText->text().toStdString();
    return c;
}

void QELCOptionsWindowController::syncOptionsToControls() {
    // Blocks a caller on another thread until the main thread is done; inline on the main thread.
    if (qelp::isMainThread()) {
        syncControls();
    } else {
        qelp::performOnMainAndWait([this] { syncControls(); });
    }
}

void QELCOptionsWindowController::syncControls() {
    if (!m_options) {
        m_defaultOptions = true;
        checkControls();
        return;
    }
    {
        // While the counter is above 0, updateSelectedResolution just looks up the index and
        // updateSelectedMonitor may choose the primary screen.
        beginUpdatingOptions();
        // The counter comes down even when a step throws.
        struct EndUpdating {
            QELCOptionsWindowController* self;
            ~EndUpdating() { self->endUpdatingOptions(); }
        } ending{this};
        syncControlsUpdating(*m_options);
    }
    // Runs after the counter is down again, because inside the load it would not have queued the
    // selection of the table row.
    updateSelectedResolution();
    checkControls();
}

// Order matters here: monitors first, because the chosen screen decides the fallback list of
// resolutions; then the stored values; then the resolution list, on which the choice of cell
// depends.
void QELCOptionsWindowController::syncControlsUpdating(QELCConnectionOptions& options) {
    if (tabExists("tabGeneral")) {
        const std::optional<std::string> name = options.stringForSection("host", "name");
        setHostName(name);
        // An option set without a host name is taken to be the defaults, and the name and logon
        // controls are locked for it.
        m_defaultOptions = !name || name->empty();
        m_hostAddressText->setText(qs(options.stringForSection("host", "addr").value_or("")));
        const bool editable = !m_defaultOptions;
        for (QLineEdit* f : {m_hostNameText, m_userNameText, m_userPassText}) {
            f->setReadOnly(!editable);
        }
        for (QWidget* w : std::initializer_list<QWidget*>{m_hostNameText, m_autoLogonCheck, m_userNameText,
                                                          m_userPassText}) {
            w->setEnabled(editable);
        }
    }
    if (tabExists("tabDisplay")) {
        if (m_monitors.empty()) {
            fillMonitors();
        }
        const int preferred = options.integerForSection("world", "prefscreen", 0);
        if (preferred >= 0 && preferred < m_localMonitorCBox->count()) {
            m_localMonitorCBox->setCurrentIndex(preferred);
        }
        updateSelectedMonitor();
    }
    const ControlState stored = controlsFromOptions(options, syncContext());
    if (tabExists("tabGeneral")) {
        m_enableWOLCheck->setChecked(stored.wol);
        m_autoLogonCheck->setChecked(stored.autoLogon);
        m_userNameText->setText(qs(stored.userName));
        syncGeneralEx();
        m_useEncryptionCheck->setChecked(stored.useEncryption);
        m_secureOnlyCheck->setChecked(stored.secureOnly);
    }
    if (tabExists("tabDisplay")) {
        // Set before the fill, since setRemoteResolutions looks this size up in the new list.
        m_selectedRemoteSize = stored.selectedSize;
        if (m_resolutions.empty()) {
            // False makes the fill happen at once; a queued one would leave the list empty when
            // the cell is chosen below.
            fillRemoteResolutions(false);
        }
        // The cell depends on whether the list has entries, which the fill above decides.
        selectCell(controlsFromOptions(options, syncContext()).resolutionCell);
    }
    if (tabExists("tabExperience")) {
        m_dontStretchDesktopCheck->setChecked(stored.noScale);
        m_remotePrintingCheck->setChecked(stored.print);
        m_enableSoundCheck->setChecked(stored.sound);
        m_imageQualitySlider->setValue(stored.qualityPosition);
        m_aggressiveModeCheck->setChecked(stored.aggressive);
    }
    if (tabExists("tabApplications")) {
        m_startAppCheck->setChecked(stored.startApp);
        m_startAppAtTopCheck->setChecked(stored.startAppAtTop);
        m_startAppQuitCheck->setChecked(stored.startAppQuit);
        m_startAppTerminationCheck->setChecked(stored.startAppTermination);
        m_startAppPathText->setText(qs(stored.startAppPath));
    }
}

void QELCOptionsWindowController::selectCell(ResolutionCell cell) {
    switch (cell) {
    case ResolutionCell::Selected:
        m_selectedRemoteResButton->setChecked(true);
        break;
    case ResolutionCell::Match:
        m_matchRemoteResButton->setChecked(true);
        break;
    default:
        m_dontChangeRemoteResButton->setChecked(true);
        break;
    }
}

// Writes the edits into the working set and clears both change flags. Callers that still need the
// flags read them before, as saveToFile and saveToDefaults do.
void QELCOptionsWindowController::syncOptionsFromControls() {
    if (m_options) {
        optionsFromControls(controlState(), *m_options, syncContext());
    }
    m_hasChanges = m_changesNeedReconnect = false;
}

// Recomputes both flags from scratch: undoing an edit in the controls also takes the change back.
void QELCOptionsWindowController::checkChanges() {
    if (!m_options) {
        return;
    }
    const Changes changes = qelc::options::checkChanges(controlState(), *m_options, syncContext());
    m_hasChanges = changes.hasChanges;
    m_changesNeedReconnect = changes.needReconnect;
}

void QELCOptionsWindowController::syncTitle() {
    m_titleLabel->setText(qs(optionsTitle(hostName(), m_defaultOptions, &tr)));
}

// The normal colour is taken from the application's palette on each call instead of being
// remembered, so repeated calls with either value give the same result.
void QELCOptionsWindowController::setLabelMissing(QLabel* label, bool missing) {
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText,
                     missing ? QColor(Qt::red) : QApplication::palette(label).color(QPalette::WindowText));
    label->setPalette(palette);
}

// Answers from what is known so far. For a host given by name the first call starts a lookup and
// returns false; when the address arrives, checkControls runs again and this time finds the stored
// answer. The answer is kept for as long as the host stays the same.
bool QELCOptionsWindowController::storesPrivateAddress() {
    const std::string host =
        m_options ? qelc::connectionHost(m_options->connectionAddress().value_or("")) : std::string();
    if (host != m_privateHost || (!m_privateAnswer && !m_privateLookup)) {
        m_privateHost = host;
        m_privateAnswer.reset();
        m_privateLookup.reset();
        if (host.empty()) {
            m_privateAnswer = false;
        } else if (const auto numeric = qelc::numericIPv4(host)) {
            m_privateAnswer = qelc::isPrivateIPv4(*numeric);
        } else {
            // The shared value serves as a token. Another host replaces it and the controller's
            // end destroys it, so a late result finds the weak reference expired and is dropped.
            m_privateLookup = std::make_shared<int>(0);
            std::weak_ptr<int> token = m_privateLookup;
            qelc::HostLookup::start(host, [this, token, host](std::uint32_t address) {
                qelp::mainQueue().async([this, token, host, address] {
                    if (token.expired() || host != m_privateHost) {
                        return;
                    }
                    m_privateAnswer = qelc::isPrivateIPv4(address);
                    checkControls();
                });
            });
        }
    }
    return m_privateAnswer.value_or(false);
}

// Gathers the state of the controls, lets enableRules decide, then applies the result page by
// page. It does not compare against the stored options; checkChanges does that. Through
// updateSelectedResolution it refreshes the highlighted row as well.
void QELCOptionsWindowController::checkControls() {
    syncTitle();
    EnableInputs in;
    in.autoLogon = m_autoLogonCheck->isChecked();
    in.userNameEmpty = m_userNameText->text().isEmpty();
    in.hostNameEmpty = m_hostNameText->text().isEmpty();
    in.defaultOptions = m_defaultOptions;
    in.useEncryption = m_useEncryptionCheck->isChecked();
    in.privateAddress = storesPrivateAddress();
    in.startApp = m_startAppCheck->isChecked();
    in.startAppQuit = m_startAppQuitCheck->isChecked();
    in.haveMonitors = !m_monitors.empty();
    QWidget* session = m_connection.sessionWindow ? m_connection.sessionWindow() : nullptr;
    in.fullScreen = session && session->isFullScreen();
    in.selectedSizeCell = m_selectedRemoteResButton->isChecked();
    in.haveResolutions = !m_resolutions.empty();
    const EnableState s = enableRules(in);

    bool ok = true;
    if (tabExists("tabGeneral")) {
        m_userNameText->setReadOnly(!s.userNameEnabled);
        m_userNameText->setEnabled(s.userNameEnabled);
        m_userPassText->setReadOnly(!s.passwordEnabled);
        m_userPassText->setEnabled(s.passwordEnabled);
        m_secureOnlyCheck->setEnabled(s.secureOnlyEnabled);
        setLabelMissing(m_hostNameLabel, s.hostNameMissing);
        const bool noAddress = m_hostAddressText->text().isEmpty();
        m_hostAddressText->setHidden(noAddress);
        m_hostAddressLabel->setHidden(noAddress);
        m_enableWOLCheck->setEnabled(s.wolEnabled);
        setLabelMissing(m_userNameLabel, s.userNameMissing);
        ok = s.okEnabled;
    }
    if (tabExists("tabDisplay")) {
        m_localMonitorCBox->setEnabled(s.monitorEnabled);
        m_remoteResolutionTableView->setEnabled(s.resolutionTableEnabled);
        updateSelectedResolution();
    }
    if (tabExists("tabExperience")) {
        // The stored rdpmode, true when missing, decides whether the stretch option can be
        // changed; without options it is off.
        m_dontStretchDesktopCheck->setEnabled(m_options &&
                                              m_options->boolForSection("world", "rdpmode", true));
    }
    if (tabExists("tabApplications")) {
        for (QWidget* w : std::initializer_list<QWidget*>{m_startAppPathLabel, m_startAppPathText,
                                                          m_startAppAtTopCheck, m_startAppQuitCheck}) {
            w->setEnabled(s.startAppFieldsEnabled);
        }
        m_startAppTerminationCheck->setEnabled(s.startAppTerminationEnabled);
    }
    if (tabExists("tabMaintenance")) {
        m_optionsFileSaveAsButton->setEnabled(!m_defaultOptions);
        m_optionsResetToDefaultsButton->setEnabled(!m_defaultOptions);
        m_optionsFileLoadButton->setEnabled(true);
        m_optionsSaveToDefaultsButton->setEnabled(true);
        m_optionsResetAllButton->setEnabled(true);
        const qelc::Ref history = qelc::QELCConfig::sharedConfig().user()->history();
        m_clearHistoryButton->setEnabled(history && history->count() > 0);
    }
    m_okButton->setEnabled(ok);
}

// Reads the password only once General is visible in a running sheet, and remembers it in m_temp1
// so that a password found is not read again. Setting m_needCheckPass allows optionsFromControls
// to write user name and password; without this step they stay untouched.
void QELCOptionsWindowController::syncGeneralEx() {
    if (!isActiveSheet() || !m_tabView->currentWidget() ||
        m_tabView->currentWidget()->objectName() != "tabGeneral") {
        return;
    }
    m_needCheckPass = true;
    if (!m_temp1 && m_options) {
        m_temp1 = m_options->stringForSection("logon", "password");
    }
    m_userPassText->setText(qs(m_temp1.value_or("")));
}

// A non-empty list means the observers are in place, so a second call adds none; stopObserving
// empties it again.
void QELCOptionsWindowController::observe() {
    if (!m_observations.empty()) {
        return;
    }
    auto& center = qelp::NotificationCenter::defaultCenter();
    m_observations.push_back(
        center.addObserver(this, kRResDidUpdate, nullptr, [this](const qelp::Notification& n) {
            remoteResolutionsDidUpdate(pointerValue(n.userInfo, "CSysPtr"));
        }));
    m_observations.push_back(
        center.addObserver(this, kClnWndContextChanged, nullptr, [this](const qelp::Notification& n) {
            sessionWindowMoved(pointerValue(n.userInfo, "qelObjPtr"));
        }));
    std::weak_ptr<bool> alive = m_alive;
    auto screens = [this, alive] {
        qelp::mainQueue().async([this, alive] {
            if (auto a = alive.lock(); a && *a) fillMonitors();
        });
    };
    auto* app = qGuiApp;
    m_screenConnections.push_back(QObject::connect(app, &QGuiApplication::screenAdded, m_dialog, screens));
    m_screenConnections.push_back(QObject::connect(app, &QGuiApplication::screenRemoved, m_dialog, screens));
    for (QScreen* screen : QGuiApplication::screens()) {
        m_screenConnections.push_back(QObject::connect(screen, &QScreen::geometryChanged, m_dialog, screens));
    }
}

// Clears both lists, so it can be called again without effect, as happens when the destructor runs
// after the sheet has ended.
void QELCOptionsWindowController::stopObserving() {
    for (std::uint64_t token : m_observations) {
        qelp::NotificationCenter::defaultCenter().removeObserver(token);
    }
    m_observations.clear();
    for (const QMetaObject::Connection& c : m_screenConnections) {
        QObject::disconnect(c);
    }
    m_screenConnections.clear();
}

// May run on a session thread: only addresses are compared there; the rebuild, which reads the
// controls, runs on the main queue.
void QELCOptionsWindowController::remoteResolutionsDidUpdate(const void* sys) {
    std::function<iQELSys*()> system;
    {
        // Copies the function under the lock and calls it after the lock is released, so a call
        // into the session does not hold up setConnection.
        const std::lock_guard<std::mutex> hold(m_connectionLock);
        system = m_connection.system;
    }
    if (!system || !sys) {
        return;
    }
    iQELSys* current = system();
    const bool ours = current && static_cast<const void*>(current) == sys;
    // The reference is given back whether or not the address matched. The comparison above has
    // already been made, so current is not used afterwards.
    if (current) {
        current->Release();
    }
    if (!ours) {
        return;
    }
    std::weak_ptr<bool> alive = m_alive;
    qelp::mainQueue().async([this, alive] {
        if (auto a = alive.lock(); a && *a && m_dialog && m_dialog->isVisible()) {
            fillRemoteResolutions(true);
        }
    });
}

// Follows a session window that moves to another screen by storing that screen's origin as left
// and top. The address in the notification is compared on the main queue with the connection's own
// desktop window, and other windows are ignored.
void QELCOptionsWindowController::sessionWindowMoved(const void* window) {
    std::weak_ptr<bool> alive = m_alive;
    qelp::mainQueue().async([this, alive, window] {
        auto a = alive.lock();
        if (!a || !*a || !window || !m_connection.desktopWindow || !m_options) return;
        iQELWnd* ours = m_connection.desktopWindow();
        if (!ours || static_cast<const void*>(ours) != window) return;
        QWidget* session = m_connection.sessionWindow ? m_connection.sessionWindow() : nullptr;
        if (!session || !session->screen()) return;
        auto screen = qelp::Screen::forQScreen(session->screen());
        if (!screen || sameDisplay(screen, validScreen())) return;
        const qelp::Rect r = screen->frame();
        m_options->setInteger(static_cast<std::int64_t>(r.x), "world", "left");
        m_options->setInteger(static_cast<std::int64_t>(r.y), "world", "top");
        m_hasChanges = true;
    });
}

// Runs before either way of showing the sheet. Monitors are filled before resolutions, because
// validScreen uses the monitor box to pick the screen whose modes make up the fallback list.
void QELCOptionsWindowController::prepareSheet() {
    loadWindow();
    observe();
    if (tabExists("tabDisplay")) {
        // Flags of 6 carry both bits, 0x2 and 0x4: the refused size is dropped and Match cannot be
        // chosen.
        m_matchRemoteResButton->setEnabled(!(m_optfl & kOptflNoMatchCell));
        if (!m_options) {
            m_selectedRemoteSize = {};
        }
        fillMonitors();
        fillRemoteResolutions();
    }
}

// Text and caption are keys that are localized here, so callers pass them untranslated. Without
// owned the box has no parent window.
int QELCOptionsWindowController::messageBox(const std::string& text, const std::string& caption,
                                            std::uint32_t flags, bool owned) {
    return QELCMessageBox(owned ? m_dialog.data() : nullptr, tr(text), tr(caption), flags, true);
}

// Returns before the sheet is shown: the modal part is queued, and didEnd runs when it ends. The
// tab is chosen here, after setOptions went to General; an identifier that matches no page leaves
// the tab as it is.
void QELCOptionsWindowController::beginModalSheetForWindow(QWidget* parent, std::function<void(int)> didEnd,
                                                           const char* tabIdentifier) {
    if (tabIdentifier) {
        for (int i = 0; i < m_tabView->count(); ++i) {
            if (m_tabView->widget(i)->objectName() == tabIdentifier) m_tabView->setCurrentIndex(i);
        }
        if (std::string(tabIdentifier) == "tabDisplay" && (m_optfl & kOptflServerRejectedSize)) {
            QELCMessageBox(parent, tr("serverUnsupportedResMsg"), tr("serverUnsupportedResTitle"), 0x30,
                           true);
        }
    }
    prepareSheet();
    QPointer<QWidget> owner(parent);
    std::weak_ptr<bool> alive = m_alive;
    qelp::mainQueue().async([this, alive, owner, didEnd] {
        auto a = alive.lock();
        // Checked again at run time, since the owner may have closed or another sheet may have
        // opened after the call was queued.
        if (!a || !*a || !owner || isActiveSheet()) return;
        m_needCheckPass = false;
        // Runs inside the sheet's loop, once the sheet is active.
        qelp::mainQueue().async([this, alive] {
            if (auto b = alive.lock(); b && *b) syncGeneralEx();
        });
        const int code = showModalSheet(owner);
        // showModalSheet returns only after the sheet has ended, and the controller may have been
        // destroyed in between. The flag is held by a, so it can still be read, and didEnd is then
        // not called.
        if (!*a) return;
        stopObserving();
        if (didEnd) didEnd(code);
    });
}

// The blocking form: it returns the sheet's answer, or kCannotRun when a sheet is already up. For
// the Display tab it forgets the size chosen before.
int QELCOptionsWindowController::showModalSheetForWindow(QWidget* parent, const char* tabIdentifier) {
    if (isActiveSheet()) {
        return kCannotRun;
    }
    if (tabIdentifier) {
        for (int i = 0; i < m_tabView->count(); ++i) {
            if (m_tabView->widget(i)->objectName() == tabIdentifier) m_tabView->setCurrentIndex(i);
        }
        if (std::string(tabIdentifier) == "tabDisplay") {
            m_selectedRemoteSize = {};
            if (m_optfl & kOptflServerRejectedSize) {
                QELCMessageBox(parent, tr("serverUnsupportedResMsg"), tr("serverUnsupportedResTitle"), 0x30,
                               true);
            }
        }
    }
    prepareSheet();
    const auto alive = m_alive;
    const int code = showModalSheet(parent);
    if (*alive) {
        stopObserving(); // else destroyed inside the sheet's loop, which has stopped it
    }
    return code;
}

// Handles the buttons and the other controls that report here. Just OK and Cancel set a closing
// code; the file, history and defaults buttons do their work and leave the sheet open.
void QELCOptionsWindowController::onAction(QObject* sender) {
    int code = kCodeStay;
    if (sender == m_okButton) {
        // The flags may be older than the last keystroke, because typing runs only checkControls;
        // OK therefore compares first.
        checkChanges();
        // A server's options are accepted directly, and so are unedited defaults. Edited defaults
        // need a confirmation; an answer other than Yes keeps the sheet open with the edits in
        // place.
        if (!m_hasChanges || !m_defaultOptions) {
            if (needReconnect()) {
                messageBox("workspaceOptsNeedReconnect", "workspaceOptsChangedTitle", 0x40, true);
            }
            code = kCodeOK;
        } else if (messageBox("Are you sure you want to use the current\noptions as defaults for each new "
                              "connected server?",
                              "Default options was modified.", 0x24, true) == IDYES) {
            saveToDefaults();
            // The defaults are stored at this point, so the callback after the sheet finds no
            // change left to write.
            m_hasChanges = m_changesNeedReconnect = m_needCheckPass = false;
            code = kCodeOK;
        }
    } else if (sender == m_cancelButton) {
        // Cancel undoes nothing, as the edits are in the controls and the working set, and the
        // next setOptions replaces both.
        m_hasChanges = m_changesNeedReconnect = m_needCheckPass = false;
        code = kCodeCancel;
    } else if (sender == m_optionsFileSaveAsButton) {
        saveToFile();
    } else if (sender == m_optionsFileLoadButton) {
        loadFromFile();
    } else if (sender == m_resetMesssagesButton) {
        resetMessages();
    } else if (sender == m_clearHistoryButton) {
        if (messageBox("Are you sure you want to delete both \nhistory and options of connected servers?",
                       "Clear History", 0x24, true) == IDYES) {
            clearHistory();
        }
    } else if (sender == m_optionsSaveToDefaultsButton) {
        if (messageBox("Are you sure you want to use the current\noptions as defaults for each new connected "
                       "server?",
                       "Save To Defaults", 0x24, true) == IDYES) {
            saveToDefaults();
        }
    } else if (sender == m_optionsResetToDefaultsButton) {
        if (messageBox("Are you sure you want to reset the current\noptions to defaults?",
                       "Reset To Defaults", 0x24, true) == IDYES) {
            resetToDefaults();
        }
    } else if (sender == m_optionsResetAllButton) {
        if (messageBox("Are you sure you want to reset options\nof all servers in history to defaults?",
                       "Reset All", 0x24, true) == IDYES) {
            resetAll();
        }
    } else {
        checkControls();
    }
    if (code != kCodeStay && isActiveSheet()) {
        endSheet(code);
    }
}

std::string QELCOptionsWindowController::panelTitle() const {
    std::string title = tr("qelclient");
    if (!hostName().empty()) {
        title += ": " + hostName();
    }
    return title;
}

std::string QELCOptionsWindowController::runFilePanel(bool save) {
    // On the heap and watched: the sheet's dialog owns it, and when the program quits or the
    // workspace closes while it runs, the controller, the dialog and the panel all go inside the
    // panel's own loop.
    QPointer<QFileDialog> panel = new QFileDialog(m_dialog, qs(panelTitle()));
    panel->setObjectName(save ? "savePanel" : "openPanel");
    // The message label below goes into the dialog's own grid layout, which exists for Qt's widget
    // dialog and not for a native one.
    panel->setOption(QFileDialog::DontUseNativeDialog);
    panel->setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    panel->setFileMode(save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    panel->setNameFilter(QString("*.") + kOptionFileSuffix);
    panel->setDefaultSuffix(kOptionFileSuffix);
    panel->setFilter(QDir::AllDirs | QDir::Files | QDir::NoDotAndDotDot);
    if (!save) {
        panel->setOption(QFileDialog::ReadOnly);
    }
    panel->selectFile(qs(hostName()));
    std::string message = save ? m_titleLabel->text().toStdString() : std::string();
    if (message.empty()) {
        message = tr(save ? "Export workspace options to file" : "Import workspace options from file");
    }
    // The text is added below the last row and spans all columns; if the layout is not a grid, the
    // panel simply has no message.
    if (auto* grid = qobject_cast<QGridLayout*>(panel->layout())) {
        auto* text = new QLabel(qs(message), panel);
        text->setObjectName("panelMessage");
        grid->addWidget(text, grid->rowCount(), 0, 1, -1);
    }
    panel->setWindowModality(Qt::WindowModal);
    const int answer = panel->exec();
    if (!panel) {
        return {}; // gone with its controller: nothing of this may be touched
    }
    const QStringList chosen = panel->selectedFiles();
    delete panel;
    if (answer != QDialog::Accepted || chosen.isEmpty()) {
        return {};
    }
    return chosen.front().toStdString();
}

void QELCOptionsWindowController::saveToFile() {
    const std::string path = runFilePanel(true);
    if (path.empty() || !m_options) {
        return;
    }
    checkChanges();
    // Kept because syncOptionsFromControls clears both flags.
    const bool h = m_hasChanges, r = m_changesNeedReconnect;
    std::shared_ptr<QELCConnectionOptions> kept;
    // Unsaved edits must be in the file but not yet in the working set. So m_options is exchanged
    // for a copy, the controls are written into that, and the original is put back after the
    // export.
    if (m_hasChanges) {
        kept = m_options;
        m_options = std::make_shared<QELCConnectionOptions>();
        m_options->setOptions(*kept);
        syncOptionsFromControls();
    }
    if (!exportOptionFile(*m_options, path)) {
        messageBox("Could not save workspace options", "Error", 0x10, false);
    }
    if (kept) {
        m_options = kept;
        checkChanges();
        m_hasChanges = m_defaultOptions ? false : h;
        m_changesNeedReconnect = m_defaultOptions ? false : r;
    }
}

// Shows the file's values in the controls while the working set gets back what it held before. The
// comparison at the end then sees the loaded values as edits, which OK stores and Cancel drops.
void QELCOptionsWindowController::loadFromFile() {
    const std::string path = runFilePanel(false);
    if (path.empty() || !m_options) {
        return;
    }
    auto kept = std::make_shared<QELCConnectionOptions>();
    kept->setOptions(*m_options);
    std::shared_ptr<QELCConnectionOptions> file = importOptionFile(path);
    if (!file) {
        messageBox("Could not load worspace options", "Error", 0x10, false);
        return;
    }
    setOptions(file);
    syncOptionsToControls();
    // optionsFromControls does not write the address, so the one from the file has to go into the
    // kept set directly.
    kept->setConnectionAddress(m_options->connectionAddress());
    m_options->setOptions(*kept);
    checkChanges();
}

void QELCOptionsWindowController::clearHistory() {
    qelc::QELCConfig::sharedConfig().user()->clearHistory();
    checkControls();
}

// Works like a load: the defaults, with the server's own name and address put back, go through
// m_options into the controls, then the earlier options return as the working set. What differs
// shows up as an edit and is not stored before OK.
void QELCOptionsWindowController::resetToDefaults() {
    if (!m_options) {
        return;
    }
    auto kept = std::make_shared<QELCConnectionOptions>();
    kept->setOptions(*m_options);
    if (auto defaults = qelc::QELCConfig::sharedConfig().user()->defaultConnection()) {
        m_temp1.reset();
        m_options->setOptions(*defaults);
    }
    m_options->setConnectionName(kept->connectionName());
    m_options->setConnectionAddress(kept->connectionAddress());
    syncOptionsToControls();
    m_options = kept;
    checkChanges();
}

void QELCOptionsWindowController::saveToDefaults() {
    checkChanges();
    const bool h = m_hasChanges, r = m_changesNeedReconnect;
    if (m_options && !m_defaultOptions) {
        // The controls go into a copy: were they copied into the connection's working set, the
        // check that OK runs would find nothing changed and the edits would never reach the
        // connection.
        const auto kept = m_options;
        m_options = std::make_shared<QELCConnectionOptions>();
        m_options->setOptions(*kept);
        syncOptionsFromControls();
        qelc::QELCConfig::sharedConfig().user()->setDefaultConnection(m_options);
        m_options = kept;
    } else {
        // The defaults themselves are being edited here, so the controls may go straight into the
        // working set.
        syncOptionsFromControls();
        if (m_options) {
            qelc::QELCConfig::sharedConfig().user()->setDefaultConnection(m_options);
        }
    }
    // For a server the edits are still waiting for OK, so the flags come back as they were. For
    // the defaults everything has just been stored and nothing is pending.
    m_hasChanges = m_defaultOptions ? false : h;
    m_changesNeedReconnect = m_defaultOptions ? false : r;
}

// The options of the open sheet are a copy, which the history reset does not reach, so they are
// reset separately.
void QELCOptionsWindowController::resetAll() {
    qelc::QELCConfig::sharedConfig().user()->resetAllHistory();
    resetToDefaults();
}

void QELCOptionsWindowController::fillMonitors() {
    m_monitors = qelp::Screen::screens();
    reloadMonitorBox();
    updateSelectedMonitor();
}

void QELCOptionsWindowController::setLocalMonitors(
    const std::vector<std::shared_ptr<qelp::Screen>>& monitors) {
    m_monitors = monitors;
    if (m_dialog && m_dialog->isVisible()) {
        reloadMonitorBox();
        updateSelectedMonitor();
    }
}

int QELCOptionsWindowController::selectLocalMonitor(const std::shared_ptr<qelp::Screen>& screen) {
    if (screen) {
        for (std::size_t i = 0; i < m_monitors.size(); ++i) {
            if (sameDisplay(m_monitors[i], screen)) {
                m_localMonitorCBox->setCurrentIndex(static_cast<int>(i));
                return m_localMonitorCBox->currentIndex();
            }
        }
    }
    return updateSelectedMonitor();
}

void QELCOptionsWindowController::reloadMonitorBox() {
    // Clearing the box loses its index, so it is kept and put back if the new list still reaches
    // that far: index 2 is dropped when two monitors remain. Signals are blocked during the
    // rebuild.
    const int selected = m_localMonitorCBox->currentIndex();
    const QSignalBlocker block(m_localMonitorCBox);
    m_localMonitorCBox->clear();
    for (std::size_t i = 0; i < m_monitors.size(); ++i) {
        const auto& screen = m_monitors[i];
        m_localMonitorCBox->addItem(
            qs(monitorItemText(static_cast<int>(i), screen->productName().value_or(""), frameSize(screen),
                               screen->isPrimary(), tr("Default"), tr("Primary"))));
    }
    if (selected >= 0 && selected < m_localMonitorCBox->count()) {
        m_localMonitorCBox->setCurrentIndex(selected);
    }
}

// Chooses only during a load and only when nothing is selected: the primary screen, or the first
// if none is primary. At other times it just reports the current index, which may be -1.
int QELCOptionsWindowController::updateSelectedMonitor() {
    if (m_updatingOptions > 0 && !m_monitors.empty() && m_localMonitorCBox->currentIndex() < 0) {
        int index = 0;
        for (std::size_t i = 0; i < m_monitors.size(); ++i) {
            if (m_monitors[i]->isPrimary()) {
                index = static_cast<int>(i);
                break;
            }
        }
        m_localMonitorCBox->setCurrentIndex(index);
    }
    return m_localMonitorCBox->currentIndex();
}

// The list may name a screen that has been unplugged, so the entry is tested first. The dialog's
// own screen comes next and the main screen last.
std::shared_ptr<qelp::Screen> QELCOptionsWindowController::validScreen() const {
    const int index = m_localMonitorCBox->currentIndex();
    if (index >= 0 && static_cast<std::size_t>(index) < m_monitors.size() &&
        qelp::Screen::isValid(m_monitors[index].get())) {
        return m_monitors[index];
    }
    if (m_dialog && m_dialog->screen()) {
        if (auto screen = qelp::Screen::forQScreen(m_dialog->screen())) {
            return screen;
        }
    }
    return qelp::Screen::mainScreen();
}

// Takes the server's modes while the channel is active. Without any, the list is made from the
// stored size, or else the size of the local screen, followed by the modes of that screen.
void QELCOptionsWindowController::fillRemoteResolutions(bool updateUI) {
    if (!tabExists("tabDisplay")) {
        return;
    }
    ResolutionList list;
    const bool active = m_connection.isChannelActive && m_connection.isChannelActive();
    if (active && m_connection.system) {
        if (iQELSys* sys = m_connection.system()) {
            addServerModes(list, sys);
            sys->Release();
        }
    }
    if (list.empty()) {
        SizeF current;
        if (m_options) {
            qelc::Ref stored = m_options->valueForSection("screen", "current");
            if (stored && stored->isDictionary()) {
                auto dim = [&](const char* key) {
                    qelc::Ref v = stored->get(key);
                    return v ? static_cast<double>(v->integerValue().value_or(0)) : 0.0;
                };
                current = {dim("width"), dim("height")};
            }
        }
        const auto screen = validScreen();
        if (current.isZero()) {
            current = frameSize(screen);
        }
        if (!current.isZero()) {
            list.add(current);
        }
        if (screen) {
            for (const qelp::Size& mode : screen->displayModes()) {
                // Both limits must hold: 800 by 600 is added, 720 by 400 is not because of its
                // height.
                if (mode.width >= 640 && mode.height >= 480) {
                    list.add(SizeF{static_cast<double>(mode.width), static_cast<double>(mode.height)});
                }
            }
        }
    }
    if (m_optfl & kOptflServerRejectedSize) {
        m_selectedRemoteSize = {};
    }
    // The direct form is for a load, where the caller goes on to use the list at once.
    if (!updateUI) {
        setRemoteResolutions(list);
        return;
    }
    std::weak_ptr<bool> alive = m_alive;
    qelp::mainQueue().async([this, alive, list] {
        auto a = alive.lock();
        if (!a || !*a) return;
        setRemoteResolutions(list);
        m_selectedRemoteResButton->setEnabled(!m_resolutions.empty());
        // The cell cannot stay chosen while it is disabled, so the choice goes to Don't change.
        if (m_selectedRemoteResButton->isChecked() && !m_selectedRemoteResButton->isEnabled()) {
            m_dontChangeRemoteResButton->setChecked(true);
        }
        updateSelectedResolution();
    });
}

// Sorting comes before the table is rebuilt, because row numbers are used as indexes into
// m_resolutions. After a refusal the earlier choice is dropped, which lets
// updateSelectedResolution pick a size itself.
void QELCOptionsWindowController::setRemoteResolutions(const ResolutionList& list) {
    m_resolutions = list;
    m_resolutions.sort();
    reloadResolutionTable();
    if (m_optfl & kOptflServerRejectedSize) {
        m_selectedRemoteSize = {};
    }
    updateSelectedResolution();
}

void QELCOptionsWindowController::reloadResolutionTable() {
    // Without the block, rebuilding could run tableSelectionDidChange against a half-filled table.
    const QSignalBlocker block(m_remoteResolutionTableView);
    const SizeF local = frameSize(validScreen());
    m_remoteResolutionTableView->clearContents();
    m_remoteResolutionTableView->setRowCount(static_cast<int>(m_resolutions.sizes().size()));
    for (std::size_t i = 0; i < m_resolutions.sizes().size(); ++i) {
        const SizeF size = m_resolutions.at(i);
        const int row = static_cast<int>(i);
        m_remoteResolutionTableView->setItem(row, 0, new QTableWidgetItem(qs(resolutionText(size))));
        const std::string text = tr(resolutionDescriptionKey(size, local));
        m_remoteResolutionTableView->setItem(
            row, 1, new QTableWidgetItem(text.empty() ? QString() : qs("(" + text + ")")));
    }
}

// Finds the row of the chosen size and queues its selection; returns kNotFound when it is not in
// the list. During a load it only looks the index up, and syncControls calls it again afterwards.
std::size_t QELCOptionsWindowController::updateSelectedResolution() {
    std::size_t i = kNotFound;
    if (m_updatingOptions > 0) {
        if (!m_resolutions.empty()) {
            i = m_resolutions.indexOf(m_selectedRemoteSize);
        }
        return i;
    }
    const SizeF local = frameSize(validScreen());
    if (!m_resolutions.empty()) {
        i = m_resolutions.indexOf(m_selectedRemoteSize);
        // After a refusal with nothing chosen yet, chooseForRejectedSize picks an entry with the
        // local screen size as a guide. Its size becomes the chosen one, and its full-screen flag
        // goes straight into the options.
        if ((m_optfl & kOptflServerRejectedSize) && m_selectedRemoteSize.isZero()) {
            const AutomaticChoice choice = chooseForRejectedSize(m_resolutions, local);
            if (choice.index != kNotFound) {
                m_selectedRemoteSize = choice.size;
                if (m_options) {
                    m_options->setBool(choice.fullScreen, "world", "fscreen");
                }
                i = choice.index;
            }
        }
    }
    std::weak_ptr<bool> alive = m_alive;
    if (i != kNotFound) {
        qelp::mainQueue().async([this, alive, i] {
            auto a = alive.lock();
            // The table may have been rebuilt with fewer rows since this was queued, so the row is
            // tested again.
            if (!a || !*a || static_cast<int>(i) >= m_remoteResolutionTableView->rowCount()) return;
            // Selecting a row from code must not look like a choice by the user, which would run
            // checkChanges.
            const QSignalBlocker block(m_remoteResolutionTableView);
            m_remoteResolutionTableView->selectRow(static_cast<int>(i));
            m_remoteResolutionTableView->scrollToItem(
                m_remoteResolutionTableView->item(static_cast<int>(i), 0));
        });
    } else if (!m_resolutions.empty() && !m_selectedRemoteSize.isZero()) {
        qelp::mainQueue().async([this, alive] {
            auto a = alive.lock();
            if (!a || !*a) return;
            const QSignalBlocker block(m_remoteResolutionTableView);
            m_remoteResolutionTableView->clearSelection();
            m_remoteResolutionTableView->scrollToTop();
        });
    }
    return i;
}

void QELCOptionsWindowController::tableSelectionDidChange() {
    const QList<QTableWidgetItem*> selected = m_remoteResolutionTableView->selectedItems();
    // An empty selection, as after the table loses the focus, keeps the earlier size. Rows and
    // m_resolutions have the same order, so the row is the index.
    if (!selected.isEmpty()) {
        m_selectedRemoteSize = m_resolutions.at(static_cast<std::size_t>(selected.front()->row()));
    }
    checkChanges();
}
