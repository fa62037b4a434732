/*
 * Runs one connect dialog as a document: it builds the window, keeps the chosen connection
 * options, starts and ends the session and follows the session's desktop window. The history box,
 * the server table and typed text each lead to m_currentOptions; doConnect takes the target from
 * there, may wake the host first, and hands it to the connection object, which reports back
 * through the connection callbacks. m_state gates this path: the options object is replaced only
 * while the state is Disconnected, so the state has to be reset before anything new is chosen or
 * started. Notifications and postponed work arrive through the main queue and first check that the
 * workspace still exists, because close() frees it.
 */
#include "client/ui/workspace.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QGraphicsOpacityEffect>
#include <QGuiApplication>
#include <QParallelAnimationGroup>
#include <QPropertyAnimation>
#include <QScreen>
#include <QTimer>
#include <QVariantAnimation>
#include <QWindow>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <fstream>
#include <sstream>

#include "client/core/bundle.h"
#include "framework/qel_core.h"
#include "client/ui/auth_dialog.h"
#include "client/core/config.h"
#include "client/core/server_list.h"
#include "client/core/session_records.h"
#include "client/core/utilities.h"
#include "client/core/wake_on_lan.h"
#include "client/ui/application.h"
#include "client/ui/message_box.h"
#include "client/ui/window_title.h"
#include "client/windows/discovery/net_browser.h"
#include "client/windows/options/options_sheet.h"
#include "platform/base/dispatch.h"
#include "platform/base/log_functions.h"
#include "client/ui/session_menu.h"
#include "platform/base/notification_center.h"
#include "platform/base/user_defaults.h"
#include "platform/gui/launcher_badge.h"
#include "platform/gui/screen.h"
#include "platform/gui/window.h"
#include "framework/iqel_wnd.h"
#include "framework/qel_var_impl.h"
#include "sys/winlayer/ns_window.h"

using qelc::QELCConfig;
using qelc::QELCConnectionOptions;

namespace {

// Lives in the configuration's own defaults domain: storedAdvanced reads it while the dialog is
// built, storeAdvanced writes it after a press of the button.
constexpr const char* kAdvancedKey = "wspaceadvanced";
// Connection files are small property lists; anything bigger is refused unread.
constexpr size_t kMaxConnectionFileBytes = 4u * 1024 * 1024;

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

std::string localized(const char* key) {
    return qelc::localizedString(key, "");
}

std::string localizedDefault(const char* key, const char* value) {
    // The default serves twice, as the lookup's own fallback and again when the lookup returns
    // nothing, so callers get a usable text either way.
    return ::LocalizedStringWithDefault(key, value).value_or(value);
}

// A format with %@ needs the argument and one without it takes none. The argument is wrapped in a
// local value and passed by address, so it exists just for the duration of the log call.
void warn(const char* format, const std::string* argument = nullptr) {
    if (argument) {
        const qelp::Value text(*argument);
        __NSDHLogPefix(4, format, &text);
    } else {
        __NSDHLogPefix(4, format);
    }
}

// The history box, which tells when its list has opened.
class ServerBox : public QComboBox {
public:
    using QComboBox::QComboBox;
    std::function<void()> didPopUp;
    void showPopup() override {
        // The list has to be open before the callback runs, because the callback scrolls the open
        // list to an entry.
        QComboBox::showPopup();
        if (didPopUp) didPopUp();
    }
};

// The order of the server table's rows by one of its columns: text for the name and the address,
// numbers for the port; rows without a value go last.
bool serverRowBefore(const qelp::Value& a, const qelp::Value& b, int column, Qt::SortOrder order) {
    // The order of these keys is the order of the table's columns and has to match the one in
    // reloadTable. The column is used as an index unchecked; sortServers lets only 0 to 2 through.
    static const char* const columns[] = {"name", "addr", "qel_port"};
    const auto x = qelc::serverCellText(a, columns[column]);
    const auto y = qelc::serverCellText(b, columns[column]);
    // Decided before the direction is looked at, so rows without a value end up last in descending
    // order too. Two rows that both lack the value give false either way round, which makes them
    // equal for the sort.
    if (!x || !y) return x.has_value() && !y.has_value();
    int c = 0;
    if (column == 2) {
        // As text "10000" would come before "9000"; as numbers 9000 comes first. Text that does
        // not start with a number counts as 0.
        const long long m = std::atoll(x->c_str()), n = std::atoll(y->c_str());
        c = m < n ? -1 : (m > n ? 1 : 0);
    } else {
        c = QString::fromStdString(*x).localeAwareCompare(QString::fromStdString(*y));
    }
    // Both comparisons are strict: equal rows give false in either direction, as the sort
    // requires, and the stable sort then leaves them in the order they had.
    return order == Qt::AscendingOrder ? c < 0 : c > 0;
}

RECT rectOf(const QRect& r) {
    // The right and bottom edges lie one past the last pixel, as usual for a RECT. QRect::right()
    // would be one less: a screen at 0 that is 1920 wide gives 1920 here, not 1919.
    return {r.left(), r.top(), r.left() + r.width(), r.top() + r.height()};
}

qelc::Monitors localMonitors() {
    qelc::Monitors monitors;
    // The order of the screens matters: applyLiveWorld uses one index both for this list and for
    // the platform's own screen list.
    for (QScreen* screen : QGuiApplication::screens())
        monitors.push_back(rectOf(screen->geometry()));
    return monitors;
}

bool storedAdvanced() {
    auto domain = qelp::UserDefaults::standard().persistentDomain(QELCConfig::identifier());
    // A domain or a key that was never written reads as false, so the dialog first opens
    // collapsed.
    const qelp::Value* value = domain ? domain->find(kAdvancedKey) : nullptr;
    return value && value->toBool(false);
}

void storeAdvanced(bool expanded) {
    auto& store = qelp::UserDefaults::standard();
    // The domain is written back as a whole, so it is read first and one key is changed in it;
    // writing a fresh dictionary would lose the other settings stored there.
    qelp::Value domain = store.persistentDomain(QELCConfig::identifier()).value_or(qelp::Value::dictionary());
    domain.set(kAdvancedKey, qelp::Value(expanded));
    store.setPersistentDomain(std::move(domain), QELCConfig::identifier());
    store.synchronize();
}

// The last two windows that had the focus, nulls (the focus between windows) left out: whether a
// window that becomes active got the focus back from a dialog of its own.
class FocusHistory {
public:
    // Recording starts with the first call. The constructor of WorkspaceWindow makes that call, so
    // focus changes are already being followed when windowDidBecomeKey asks about them.
    static FocusHistory& shared() {
        static FocusHistory history;
        return history;
    }
    // The window that had the focus before the current one.
    QWindow* previous() const { return m_previous; }
    QWindow* current() const { return m_current; }

private:
    FocusHistory() {
        QObject::connect(qApp, &QGuiApplication::focusWindowChanged, [this](QWindow* window) {
            // Focus that leaves for nowhere and returns to the same window changes nothing. Going
            // from the dialog to a box and back ends with the box as previous and the dialog as
            // current, which is the case windowDidBecomeKey looks for.
            if (window && window != m_current) {
                m_previous = m_current;
                m_current = window;
            }
        });
    }
    // Weak pointers, since dialogs are deleted while they are remembered here; a deleted window
    // reads as null, which isTransientOf takes as not related.
    QPointer<QWindow> m_previous;
    QPointer<QWindow> m_current;
};

bool isTransientOf(const QWindow* window, const QWindow* parent) {
    // Follows the whole chain of parents, so a message box opened from the options sheet counts as
    // belonging to the dialog as well. A null window gives false.
    for (const QWindow* w = window ? window->transientParent() : nullptr; w; w = w->transientParent()) {
        if (w == parent) {
            return true;
        }
    }
    return false;
}

// The connect dialog's window: its close box asks the workspace, and its activation is reported.
class WorkspaceWindow : public QMainWindow {
public:
    explicit WorkspaceWindow(QELCWorkspace* workspace) : m_workspace(workspace) { FocusHistory::shared(); }

protected:
    void closeEvent(QCloseEvent* event) override {
        // Whatever the answer, the workspace has already queued what follows: with true it closes
        // itself later, with false it will ask about the running session.
        if (!m_workspace->windowShouldClose()) {
            event->ignore();
            return;
        }
        QMainWindow::closeEvent(event);
    }
    bool event(QEvent* event) override {
        if (event->type() == QEvent::WindowActivate) {
            m_workspace->windowDidBecomeKey();
        }
        return QMainWindow::event(event);
    }

private:
    QELCWorkspace* m_workspace;
};

// The progress indicator and the state label on one line: the label stands beside the spinning
// indicator, or in its place while nothing is in progress, and slides between the two.
class ProgressRow : public QWidget {
public:
    static constexpr int kGap = 8;
    static constexpr int kIndicatorWidth = 60;

    explicit ProgressRow(QWidget* parent) : QWidget(parent) {
        indicator = new QProgressBar(this);
        // An empty range of 0 to 0 makes the bar a busy indicator without a percentage.
        indicator->setRange(0, 0);
        indicator->setTextVisible(false);
        indicator->hide();
        label = new QLabel(this);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    QSize sizeHint() const override {
        return {kIndicatorWidth + kGap + label->sizeHint().width(), rowHeight()};
    }
    // The label's width is left out on purpose of the minimum, so that a long state text does not
    // force the whole dialog wider.
    QSize minimumSizeHint() const override { return {kIndicatorWidth + kGap, rowHeight()}; }
    int indicatorX() const { return 0; }
    // Where the label stands with the indicator shown, or without it.
    int labelTarget(bool progress) const {
        // With the indicator shown the label stands at 0 + 60 + 8 = 68, without it at 0.
        // animateProgressLabel slides between these two values.
        return progress ? indicatorX() + kIndicatorWidth + kGap : indicatorX();
    }
    int labelX() const { return m_labelX; }
    void setLabelX(int x) {
        // Kept as a member because a resize in the middle of a slide lays the label out again from
        // the same position.
        m_labelX = x;
        placeLabel();
    }

    QProgressBar* indicator = nullptr;
    QLabel* label = nullptr;

protected:
    void resizeEvent(QResizeEvent*) override {
        const int h = rowHeight();
        const int ih = indicator->sizeHint().height();
        indicator->setGeometry(indicatorX(), (h - ih) / 2, kIndicatorWidth, ih);
        placeLabel();
    }

private:
    int rowHeight() const { return std::max(indicator->sizeHint().height(), label->sizeHint().height()); }
    void placeLabel() {
        const int lh = label->sizeHint().height();
        // The label takes what is left of the row to its right. In a row narrower than the label's
        // position, say 50 wide with the label at 68, the width is held at 0 instead of going
        // negative.
        label->setGeometry(m_labelX, (height() - lh) / 2, std::max(0, width() - m_labelX), lh);
    }
    int m_labelX = 0;
};

} // namespace

std::string workspaceStateText(int state) {
    // The rows stand in the order of the state numbers, 0 to 6, and the state is the index. A new
    // state needs its row at the matching place and a wider range check below; a number outside
    // the range gives an empty text.
    static const char* const keys[][2] = {
        {"QELIDS_DLGSCLOSED", "Disconnected"},
        {"QELIDS_DLGSCONNECT", "Connecting..."},
        {"QELIDS_DLGSWAITAUTH", "Initializing..."},
        {"QELIDS_DLGSAUTHDLG", "Authenticating..."},
        {"QELIDS_DLGSAUTHPROC", "Logging in, please wait..."},
        {"QELIDS_DLGSACCEPTED", "Starting..."},
        {"QELIDS_DLGSCONNECTED", "Connected"},
    };
    if (state < 0 || state > 6) {
        return {};
    }
    return localizedDefault(keys[state][0], keys[state][1]);
}

bool QELCWorkspace::discoveryEnabled() {
    const char* value = std::getenv("QEL_DISCOVERY");
    // Discovery is on unless the variable is exactly "0": unset, empty or any other text leaves it
    // on. The variable is read again at each call.
    return !(value && std::string(value) == "0");
}

QELCWorkspace::QELCWorkspace() {
    // There is no dialog yet, so this only records the number. The call inside buildDialog, made
    // once the widgets exist, is the one that fills them in. The session menu comes last, which is
    // why setState tests it for null.
    setState(kStateDisconnected);
    m_valid = true;
    buildDialog();
    initNetBrowser();
    m_sessionMenu = std::make_unique<qelc::QELCWorkspaceSessionMenu>(this);
}

QELCWorkspace::~QELCWorkspace() {
    // The order counts. Observers go first so that no further notification is delivered here, then
    // the wake cycle is joined, and the desktop window's references are released while the
    // connection still exists. m_valid is cleared before the window is deleted, so that a setState
    // from then on leaves the widgets alone.
    qelp::NotificationCenter::defaultCenter().removeObserver(this);
    endWakeCycle();
    dropDesktopWindow();
    m_sessionMenu.reset();
    m_connection.reset();
    m_valid = false;
    delete m_workspaceWindow;
    adjustConnectionsCountBadgeLabel();
}

QWidget* QELCWorkspace::windowForSheet() const {
    return m_workspaceWindow;
}

void QELCWorkspace::showWindows() {
    // The display name may have changed while the dialog was hidden for a session, so the title
    // and the Window menu entry are worked out again on each showing.
    const std::string title = windowTitleForDocumentDisplayName(displayName());
    m_workspaceWindow->setWindowTitle(qs(title));
    if (QELCApplication* app = QELCApplication::shared()) {
        app->changeWindowsItem(m_workspaceWindow, title);
    }
    m_workspaceWindow->show();
    m_workspaceWindow->raise();
    m_workspaceWindow->activateWindow();
}

void QELCWorkspace::close() {
    qelp::NotificationCenter::defaultCenter().removeObserver(this);
    qelp::Document::close(); // frees this
    // There is no global menu bar to reach a program without windows: the last dialog closed
    // quits it.
    if (qelp::DocumentController::shared().documents().empty()) {
        // The workspace is already freed at this point. From here on only the shared controller
        // and the application may be used, no member.
        if (QELCApplication* app = QELCApplication::shared()) {
            app->terminate();
        }
    }
}

void QELCWorkspace::buildDialog() {
    m_workspaceWindow = new WorkspaceWindow(this);
    m_workspaceWindow->setObjectName("workspaceWindow");
    // The destructor deletes the window. If Qt deleted it on close as well, m_workspaceWindow
    // would be left pointing at a deleted object.
    m_workspaceWindow->setAttribute(Qt::WA_DeleteOnClose, false);
    auto* central = new QWidget(m_workspaceWindow);
    auto* layout = new QVBoxLayout(central);

    auto* serverRow = new QHBoxLayout;
    m_serverLabel = new QLabel(qs(localized("Server")), central);
    m_serverLabel->setObjectName("serverLabel");
    auto* serverBox = new ServerBox(central);
    serverBox->didPopUp = [this] { scrollHistoryToCurrent(); };
    m_serverBox = serverBox;
    m_serverBox->setObjectName("serverBox");
    m_serverBox->setEditable(true);
    // Rows of the box correspond to m_history index by index. With another policy, Enter would add
    // the typed text as a row that has no entry there.
    m_serverBox->setInsertPolicy(QComboBox::NoInsert);
    m_serverBox->setMinimumWidth(280);
    serverRow->addWidget(m_serverLabel);
    serverRow->addWidget(m_serverBox, 1);
    layout->addLayout(serverRow);

    m_availableServersBox = new QGroupBox(qs(localized("Available Servers")), central);
    m_availableServersBox->setObjectName("availableServersBox");
    auto* boxLayout = new QVBoxLayout(m_availableServersBox);
    m_availableServersTable = new QTableWidget(0, 3, m_availableServersBox);
    m_availableServersTable->setObjectName("availableServersTable");
    m_availableServersTable->setHorizontalHeaderLabels(
        {qs(localized("Name")), qs(localized("Address")), qs(localized("Port"))});
    m_availableServersTable->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_availableServersTable->setSelectionMode(QAbstractItemView::SingleSelection);
    m_availableServersTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_availableServersTable->horizontalHeader()->setStretchLastSection(true);
    m_availableServersTable->horizontalHeader()->setSectionsClickable(true);
    QObject::connect(m_availableServersTable->horizontalHeader(), &QHeaderView::sectionClicked,
                     [this](int column) {
                         // Worked out before m_sortColumn changes, as it compares with the
                         // previous column. The first click on a column sorts ascending, the
                         // second descending, the third ascending again; a click on another column
                         // starts with ascending.
                         m_sortDescending = column == m_sortColumn && !m_sortDescending;
                         m_sortColumn = column;
                         m_availableServersTable->horizontalHeader()->setSortIndicatorShown(true);
                         m_availableServersTable->horizontalHeader()->setSortIndicator(
                             column, m_sortDescending ? Qt::DescendingOrder : Qt::AscendingOrder);
                         sortServers();
                         reloadTable();
                     });
    m_refreshButton = new QPushButton(qs(localized("Refresh")), m_availableServersBox);
    m_refreshButton->setObjectName("refreshButton");
    boxLayout->addWidget(m_availableServersTable);
    boxLayout->addWidget(m_refreshButton, 0, Qt::AlignLeft);
    layout->addWidget(m_availableServersBox, 1);

    auto* progressRow = new ProgressRow(central);
    progressRow->setObjectName("progressRow");
    m_progressIndicator = progressRow->indicator;
    m_progressIndicator->setObjectName("progressIndicator");
    m_progressLabel = progressRow->label;
    m_progressLabel->setObjectName("progressLabel");
    layout->addWidget(progressRow);

    auto* buttons = new QHBoxLayout;
    m_advancedButton = new QPushButton(central);
    m_advancedButton->setObjectName("advancedButton");
    m_optionsButton = new QPushButton(qs(localized("Options")), central);
    m_optionsButton->setObjectName("optionsButton");
    m_cancelButton = new QPushButton(qs(localizedDefault("QELIDS_IDBCANCEL", "Cancel")), central);
    m_cancelButton->setObjectName("cancelButton");
    m_connectButton = new QPushButton(qs(localized("Connect")), central);
    m_connectButton->setObjectName("connectButton");
    m_connectButton->setDefault(true);
    buttons->addWidget(m_advancedButton);
    buttons->addWidget(m_optionsButton);
    buttons->addStretch(1);
    buttons->addWidget(m_cancelButton);
    buttons->addWidget(m_connectButton);
    layout->addLayout(buttons);
    m_workspaceWindow->setCentralWidget(central);

    QObject::connect(m_connectButton, &QPushButton::clicked, [this] { onConnect(false); });
    QObject::connect(m_cancelButton, &QPushButton::clicked, [this] { onCancel(); });
    QObject::connect(m_refreshButton, &QPushButton::clicked, [this] { onRefresh(); });
    QObject::connect(m_optionsButton, &QPushButton::clicked, [this] { showOptions(0, ""); });
    QObject::connect(m_advancedButton, &QPushButton::clicked, [this] { onAdvanced(); });
    QObject::connect(m_availableServersTable, &QTableWidget::itemSelectionChanged,
                     [this] { onTableSelectionChanged(); });
    QObject::connect(m_availableServersTable, &QTableWidget::cellDoubleClicked,
                     [this](int, int) { onDoubleClickTable(); });
    QObject::connect(m_serverBox, qOverload<int>(&QComboBox::activated),
                     [this](int index) { onHistoryChosen(index); });
    // textEdited is sent for the user's typing and not for setEditText, just as activated is sent
    // for a user's choice and not for setCurrentIndex. The box can therefore be refilled from code
    // without these handlers choosing a server again.
    QObject::connect(m_serverBox->lineEdit(), &QLineEdit::textEdited,
                     [this](const QString&) { currentServerFromBox(); });
    QObject::connect(m_serverBox->lineEdit(), &QLineEdit::returnPressed, [this] { onConnect(true); });

    m_isExpanded = storedAdvanced();
    if (m_isExpanded) {
        expand();
    } else {
        collapse();
    }
    // The widgets exist now, so this call enables the controls and sets the state label. It has to
    // precede the choice of options below, which is refused in any state but Disconnected.
    setState(kStateDisconnected);
    loadHistory();
    auto user = QELCConfig::sharedConfig().user();
    // The last used connection is offered only if nothing has been chosen yet; options loaded
    // earlier from a file are kept.
    if (!m_currentOptions && user && user->indexOfCurrentConnection() != qelc::kNotFound) {
        setCurrentOptions(user->currentConnection());
    }
    updateWorkspace();

    auto& center = qelp::NotificationCenter::defaultCenter();
    // Both arrive on other threads (the configuration queue, the discovery client under its
    // locks): the work is handed to the main queue and never waited for.
    center.addObserver(this, qelc::kCfgHistoryUpdated, nullptr, [this](const qelp::Notification&) {
        qelp::mainQueue().async([this] {
            // The pointer is compared with the open documents without being followed, because the
            // workspace may have been freed between the notification and this block.
            for (qelp::Document* document : qelp::DocumentController::shared().documents()) {
                if (document == this) {
                    loadHistory();
                }
            }
        });
    });
    center.addObserver(
        this, kQELNBEventNotification, nullptr, [this](const qelp::Notification& notification) {
            const qelp::Value* event = notification.userInfo.find("eventID");
            const qelp::Value* data = notification.userInfo.find("eventData");
            const int id = event ? static_cast<int>(event->toInt(-1)) : -1;
            std::optional<qelp::Value> copy;
            if (data) {
                // The notification's data is only borrowed for the length of this call, while the
                // block runs later, so it takes a copy with it. An event without data stays
                // distinguishable: it reaches onNBEvent as null.
                copy = *data;
            }
            qelp::mainQueue().async([this, id, copy] {
                for (qelp::Document* document : qelp::DocumentController::shared().documents()) {
                    if (document == this) {
                        onNBEvent(id, copy ? &*copy : nullptr);
                    }
                }
            });
        });
    observeRemoteWindows();
}

void QELCWorkspace::initNetBrowser() {
    if (!discoveryEnabled()) {
        __NSDHLogPefix(8, "LAN discovery is switched off");
        return;
    }
    QELCNetBrowser& browser = QELCNetBrowser::sharedNetBrowser();
    // The browser is shared by all dialogs: the first one starts it, later ones find it running
    // and just fill their table from the servers it already knows.
    if (!browser.isStarted()) {
        browser.start();
    }
    updateSvrs();
}

void QELCWorkspace::setState(int state) {
    // May be called from any thread: the widgets belong to the main thread, and the caller waits
    // until the change is complete. A caller on another thread must therefore hold no lock that
    // the main thread could be waiting for.
    qelp::performOnMainAndWait([this, state] {
        // The state is stored before anything else, because loadHistory and updateWorkspace below
        // test it and would do nothing, or work from the old value. The session menu is told even
        // when there is no dialog to update.
        m_state = state;
        if (m_sessionMenu) m_sessionMenu->sessionChanged();
        if (!m_valid || !m_workspaceWindow) {
            return;
        }
        const std::string text = workspaceStateText(state);
        bool progress = false;
        if (state == kStateDisconnected) {
            m_serverBox->setEnabled(true);
            m_availableServersTable->setEnabled(true);
            loadHistory();
            updateWorkspace();
        } else if (state >= 1 && state <= 6) {
            progress = state != kStateConnected;
            // Nothing in this branch enables the button again. updateWorkspace does so after the
            // return to Disconnected, and then only if the options name an address.
            m_connectButton->setEnabled(false);
            m_serverBox->setEnabled(false);
            m_availableServersTable->setEnabled(false);
        } else {
            return;
        }
        if (!progress) {
            m_progressIndicator->hide();
        }
        if (!text.empty()) {
            m_progressLabel->setText(qs(text));
            m_progressLabel->show();
        }
        animateProgressLabel(progress);
        if (progress) {
            // When a new slide has begun, the indicator already carries an effect of opacity 0, so
            // it fades in from nothing.
            m_progressIndicator->show();
        }
        if (text.empty()) {
            m_progressLabel->clear();
            m_progressLabel->hide();
        }
    });
}

void QELCWorkspace::animateProgressLabel(bool progress) {
    auto* row = static_cast<ProgressRow*>(m_progressLabel->parentWidget());
    const int target = row->labelTarget(progress);
    QAbstractAnimation* running = m_progressLabelAnimation.data();
    // A group that has stopped is deleted a little later, so the pointer can still name one that
    // is finished. Such a group counts as none, and the label's real position decides instead.
    if (running && running->state() != QAbstractAnimation::Running) {
        running = nullptr;
    }
    // A slide already on its way to the same place goes on: the label moves once from one
    // progress state to the next.
    if (running ? running->property("targetX").toInt() == target : row->labelX() == target) {
        return;
    }
    if (running) {
        running->stop(); // and deleted
    }
    auto* group = new QParallelAnimationGroup(row);
    group->setObjectName("progressLabelAnimation");
    group->setProperty("targetX", target);
    auto* slide = new QVariantAnimation(group);
    slide->setDuration(kProgressLabelAnimationMs);
    // Starts from where the label stands now, not from the other end: a slide to 68 that is cut
    // short at 30 goes back from 30 to 0 without a jump.
    slide->setStartValue(row->labelX());
    slide->setEndValue(target);
    QObject::connect(slide, &QVariantAnimation::valueChanged, row,
                     [row](const QVariant& x) { row->setLabelX(x.toInt()); });
    group->addAnimation(slide);
    if (progress) {
        // The indicator owns its effect, and setting a new one deletes the one before. The fade
        // belongs to the group and ends with it.
        auto* effect = new QGraphicsOpacityEffect(m_progressIndicator);
        effect->setOpacity(0);
        m_progressIndicator->setGraphicsEffect(effect);
        auto* fade = new QPropertyAnimation(effect, "opacity", group);
        fade->setDuration(kProgressLabelAnimationMs);
        fade->setStartValue(0.0);
        fade->setEndValue(1.0);
        group->addAnimation(fade);
    }
    // A fade that was cut short leaves no half-transparent indicator behind.
    QObject::connect(group, &QAbstractAnimation::finished, row, [row, target] {
        // finished is sent when the group reaches its end, not when stop() cuts it short. A slide
        // that is replaced leaves this final step to its successor, which also takes away the
        // effect of an interrupted fade.
        row->setLabelX(target);
        row->indicator->setGraphicsEffect(nullptr);
    });
    m_progressLabelAnimation = group;
    group->start(QAbstractAnimation::DeleteWhenStopped);
}

bool QELCWorkspace::readFromData(const std::string& bytes, std::string* error) {
    qelc::ConfigError problem;
    auto options = QELCConnectionOptions::connectionWithData(bytes.data(), bytes.size(), &problem);
    if (!options) {
        if (error) {
            *error = problem.domain + " " + std::to_string(problem.code);
        }
        return false;
    }
    // The options are known to exist here, so the one reason left for a refusal is a workspace
    // that is not Disconnected. The options are chosen without connecting.
    if (!loadOptions(options, false)) {
        if (error) {
            *error = "NSCocoaErrorDomain 256";
        }
        return false;
    }
    return true;
}

bool QELCWorkspace::loadFromFile(const std::string& path, bool connect) {
    // Tested before the file is opened, so that a busy workspace does not read it for nothing;
    // loadOptions tests the state again for its other callers.
    if (m_state != kStateDisconnected) {
        warn("Already connected. Can't load options from file: %@", &path);
        return false;
    }
    std::string problem;
    const auto bytes = qelp::readFileBounded(path, kMaxConnectionFileBytes, &problem);
    if (!bytes) {
        const std::string why = path + ": " + problem;
        warn("Can't read the connection file %@", &why);
        return false;
    }
    auto options = QELCConnectionOptions::connectionWithData(bytes->data(), bytes->size());
    if (!options) {
        warn("Not a connection file: %@", &path);
        return false;
    }
    return loadOptions(options, connect);
}

bool QELCWorkspace::loadOptions(const std::shared_ptr<QELCConnectionOptions>& options, bool connect) {
    if (m_state != kStateDisconnected) {
        warn("Already connected. Can't load options.");
        return false;
    }
    if (!options) {
        warn("Invaild options. Can't load options.");
        return false;
    }
    // Kept so that a failed attempt can put the earlier choice back. The new options have to be in
    // place first, since doConnect takes the target from m_currentOptions.
    auto kept = m_currentOptions;
    setCurrentOptions(options);
    if (!connect) {
        return true;
    }
    bool connected = false;
    qelp::performOnMainAndWait([&] { connected = doConnect(); });
    if (!connected) {
        // Works only because a failed attempt leaves the state at Disconnected; in any other state
        // setCurrentOptions ignores the call.
        setCurrentOptions(kept);
        warn("Failed to connect with loaded options");
    }
    return connected;
}

// True means that the attempt has begun, not that a session exists. With waking switched on it
// returns as soon as the wake cycle runs, and the result of the later connect reaches the user
// through the connection callbacks.
bool QELCWorkspace::doConnect() {
    if (m_state != kStateDisconnected) {
        return false;
    }
    std::optional<std::string> name, address;
    if (m_currentOptions) {
        name = m_currentOptions->connectionName();
        address = m_currentOptions->connectionAddress();
    }
    qelc::ConnectTargetProblem problem = qelc::ConnectTargetProblem::None;
    const auto target = qelc::connectTarget(name, address, &problem);
    if (!target && problem == qelc::ConnectTargetProblem::BadPort) {
        QELCMessageBox(windowForSheet(),
                       localized("The port of the connection address is not a number from 1 to 65535."),
                       QELCConfig::brandStrWithPrefix("", " Connection error."), 0x10, false);
        warn("Connection failed: the port of the address is invalid.");
        return false;
    }
    if (!target) {
        QELCMessageBox(windowForSheet(), localized("Connection address is undefined."),
                       QELCConfig::brandStrWithPrefix("", " Connection error."), 0x10, false);
        warn("Connection failed: address is undefined.");
        return false;
    }
    // An address without a port of its own gets the default port. A connection without a name is
    // shown under its address.
    const uint32_t port = target->port > 0 ? uint32_t(target->port) : qelc::QELCCon::kDefaultPort;
    const std::string shownName = target->name.empty() ? target->address : target->name;
    if (!m_currentOptions->boolForSection("host", "wol", false)) {
        return startConnection(shownName, target->address, port);
    }
    // The server is woken first, on a thread of the cycle's own; the dialog shows "Connecting..."
    // meanwhile and Cancel ends the cycle. A server that never answers the probe is connected
    // to anyway: the connect then reports what is wrong.
    setState(kStateConnecting);
    // The token stands for this one cycle. The result is passed on through the main queue, so it
    // may already be waiting there when Cancel ends the cycle or the workspace is destroyed; the
    // block then finds the token expired and leaves before it touches any member.
    m_wakeToken = std::make_shared<int>(0);
    std::weak_ptr<int> token = m_wakeToken;
    const std::string host = target->address;
    m_wakeCycle = qelc::QELCWakeCycle::start(*m_currentOptions, [this, token, shownName, host, port](bool) {
        qelp::mainQueue().async([this, token, shownName, host, port] {
            if (token.expired()) {
                return;
            }
            // The finished cycle is cleared first, otherwise Cancel would take the coming
            // connection for a wake cycle. The state goes back to Disconnected so that a connect
            // which is refused at once leaves a usable dialog; connectionWillConnect sets
            // Connecting again. Name, address and port are the copies taken at the start.
            endWakeCycle();
            setState(kStateDisconnected);
            startConnection(shownName, host, port);
        });
    });
    return true;
}

void QELCWorkspace::endWakeCycle() {
    // The token goes before the join: a result that the thread still delivers while it is being
    // joined then finds its token expired on the main queue. The join does not wait for that
    // queue, as the callback only posts to it.
    m_wakeToken.reset();
    m_wakeCycle.reset(); // cancels and joins
}

bool QELCWorkspace::startConnection(const std::string& name, const std::string& address, uint32_t port) {
    // The connection object is made once and used again for later sessions of the same workspace.
    if (!m_connection) {
        m_connection = std::make_unique<qelc::QELCCon>(this);
    }
    if (!m_connection->Connect(name, address, port)) {
        return false;
    }
    if (m_currentOptions) {
        // The resolver and the neighbour table answer on a thread of their own; the address found
        // goes to these options, if they are still there.
        std::weak_ptr<qelc::QELCConnectionOptions> options = m_currentOptions;
        qelc::QELCLookUpPhysicalAddress(m_currentOptions->connectionAddress().value_or(""),
                                        [options](const qelwol::HardwareAddress& mac) {
                                            if (const auto kept = options.lock()) {
                                                qelc::QELCSetPhysicalAddress(*kept, mac);
                                            }
                                        });
    }
    // Reached only after Connect has accepted the target, so an attempt refused at once does not
    // become the current connection of the configuration.
    updateHistory();
    return true;
}

void QELCWorkspace::connectionWillConnect(qelc::QELCCon* con) {
    ++m_session;
    setState(kStateConnecting);
    updateTitle(con->GetTitle(0));
}

void QELCWorkspace::connectionFailedToConnect(qelc::QELCCon*) {
    // Called inside Connect, on the main thread.
    setState(kStateDisconnected);
    updateTitle("");
}

void QELCWorkspace::connectionDidConnect(qelc::QELCCon* con) {
    updateTitle(con->GetTitle(0));
    // The number ties the delayed step to this session, since connectionWillConnect and
    // connectionDidDisconnect both raise it. If a connect makes it 5 and the end of that session
    // 6, a timer still holding 5 does nothing, even if the next session, 7, is already running. A
    // second report for the same session starts no second timer.
    const std::uint64_t session = m_session;
    if (m_connectedScheduled == session) {
        return;
    }
    m_connectedScheduled = session;
    // A session that ends within the delay stays "Disconnected": the step checks that it still runs.
    QTimer::singleShot(kConnectedDelayMs, m_workspaceWindow, [this, session] {
        if (session != m_session || m_state == kStateDisconnected || !m_connection ||
            !m_connection->IsChannelActive()) {
            return;
        }
        setState(kStateConnected);
        adjustConnectionsCountBadgeLabel();
    });
}

void QELCWorkspace::connectionDidDisconnect(qelc::QELCCon*) {
    ++m_session;
    // The references are given up before the state changes, so that whatever reacts to
    // Disconnected no longer finds a desktop window.
    dropDesktopWindow();
    setState(kStateDisconnected);
    updateTitle("");
    // Every session that reached "Connected" was counted, with the server's full-session flag or
    // without it.
    adjustConnectionsCountBadgeLabel();
    // The desktop window went with the session; without the dialog the program would live on
    // with no window to reach it by.
    if (m_hiddenForDesktop) {
        m_hiddenForDesktop = false;
        const QELCApplication* app = QELCApplication::shared();
        // doDisconnect sets m_closing before it ends the session, so a workspace that is about to
        // close does not flash its dialog once more; the same goes for a program that is quitting.
        if (m_valid && !m_closing && !(app && app->isTerminating())) {
            showWindows();
        }
    }
}

void QELCWorkspace::showConnectionError(const std::string& text, const std::string& title) {
    QELCMessageBox(nullptr, text, QELCConfig::brandStrWithPrefix("", title.c_str()), 0x10, false);
}

void QELCWorkspace::showConnectionClosed(const std::string& title) {
    showConnectionError(localizedDefault("QELIDS_CONNECTIONCLOSED", "The server has closed the connection."),
                        title);
}

int32_t QELCWorkspace::showSessionMessage(const std::string& text, const std::string& title, uint32_t flags,
                                          bool wait, int32_t defaultResult) {
    return QELCMessageBoxEx(nullptr, text, QELCConfig::brandStrWithPrefix("", title.c_str()), flags, wait,
                            defaultResult);
}

bool QELCWorkspace::confirmPlainLogin(bool required, const std::string& title) {
    const std::string caption = QELCConfig::brandStrWithPrefix("", title.c_str());
    // Where encryption is required there is nothing to choose: the box only explains, and the
    // login is refused.
    if (required) {
        QELCMessageBox(nullptr, localized("serverRestrictedEncript"), caption, 0x10, false);
        return false;
    }
    // Yes sends the credentials in the clear: No is the default button, and a box closed without
    // a button answers No.
    return QELCMessageBoxEx(nullptr, localized("serverUnsupportedEncript"), caption, 0x124, true, IDNO) ==
           IDYES;
}

int QELCWorkspace::encryptionSetting(int defaultValue) const {
    if (!m_currentOptions) {
        return defaultValue;
    }
    const qelc::Ref value = m_currentOptions->valueForSection("security", "encmethod", nullptr);
    // No options, no stored value and a value that is not an integer all lead to the caller's
    // default.
    const auto number = value ? value->integerValue() : std::nullopt;
    return number ? int(*number) : defaultValue;
}

bool QELCWorkspace::askCredentials(const std::string& host, bool firstAttempt, std::string* name,
                                   std::string* password) {
    if (!m_authDialog) {
        m_authDialog = std::make_unique<QELCAuthDialogController>();
    }
    // What the connection remembers fills the sheet; on the first attempt a complete login is
    // answered without it. A retry means that the remembered login failed.
    bool remember = false;
    std::string storedName, storedPassword;
    // Stored credentials are used only while the session is authenticating, the same condition
    // under which rememberCredentials stores them. In any other state the sheet starts empty.
    if (m_currentOptions && m_state == kStateAuthenticating) {
        remember = m_currentOptions->boolForSection("logon", "remember", false);
        storedName = m_currentOptions->connectionUserName().value_or("");
        storedPassword = m_currentOptions->stringForSection("logon", "password").value_or("");
    }
    // A stored login without a name does not count as remembered, because the password is kept
    // under that name.
    remember = remember && !storedName.empty();
    // With the mark, a name and a password all stored, the first attempt is answered without the
    // sheet. If one of them is missing, or on a second attempt, the sheet opens with whatever is
    // stored already filled in, so the same wrong login is not sent over and over.
    if (firstAttempt && remember && !storedPassword.empty()) {
        *name = storedName;
        *password = storedPassword;
        qelc::wipeSecret(&storedPassword);
        return true;
    }
    *name = storedName;
    *password = storedPassword;
    qelc::wipeSecret(&storedPassword);
    const bool given = m_authDialog->ask(windowForSheet(), host, firstAttempt, name, password, &remember);
    if (given) {
        // Without the mark an empty password is handed on, and rememberCredentials then removes
        // what was stored before. Clearing the mark in the sheet thus forgets the login.
        rememberCredentials(remember, *name, remember ? *password : std::string());
    } else {
        // The caller's string was filled with the stored password before the sheet opened, so a
        // cancelled sheet has to clear it again.
        qelc::wipeSecret(password);
    }
    return given;
}

void QELCWorkspace::rememberCredentials(bool remember, const std::string& name, const std::string& password) {
    if (!m_currentOptions || m_state != kStateAuthenticating) {
        return;
    }
    if (remember) {
        m_currentOptions->setBool(true, "logon", "remember");
        m_currentOptions->setString(name, "logon", "username");
        // The password goes to the keyring, under the name just stored.
        m_currentOptions->setString(password, "logon", "password");
    } else {
        // The keyring item is found by the stored name: it goes before the section does.
        m_currentOptions->setValue(nullptr, "logon", "password");
        m_currentOptions->removeSection("logon");
    }
    if (auto user = QELCConfig::sharedConfig().user()) {
        // The options were changed in place; this passes the change on to the user's
        // configuration.
        user->updateConnection(m_currentOptions);
    }
}

void QELCWorkspace::cancelCredentials() {
    if (m_authDialog) {
        m_authDialog->cancel();
    }
}

bool QELCWorkspace::loadWorld(_HQEL_WORLD* world) {
    if (!world || !m_currentOptions) {
        return false;
    }
    std::optional<RECT> windowMonitor;
    // The monitor the dialog stands on is handed along as a hint and stays empty when there is no
    // window or no screen.
    if (QScreen* screen = m_workspaceWindow ? m_workspaceWindow->screen() : nullptr) {
        windowMonitor = rectOf(screen->geometry());
    }
    return qelc::loadWorld(*m_currentOptions, localMonitors(), windowMonitor, QELCConfig::brandId(), world);
}

bool QELCWorkspace::saveWorld(const _HQEL_WORLD& world, bool monOnly) {
    return m_currentOptions && qelc::saveWorld(*m_currentOptions, localMonitors(), &world, monOnly);
}

bool QELCWorkspace::fillSysOpts(_HQEL_SYSOPTS* record, const _HQEL_WORLD* sessionWorld) {
    return m_currentOptions && qelc::fillSysOpts(*m_currentOptions, localMonitors(), sessionWorld, record);
}

bool QELCWorkspace::fillSndOpts(_HQEL_SNDOPTS* record) {
    return m_currentOptions && qelc::fillSndOpts(*m_currentOptions, record);
}

void QELCWorkspace::fillPrnOpts(_HQEL_PRNOPTS* record) {
    if (m_currentOptions) {
        qelc::fillPrnOpts(*m_currentOptions, record);
    }
}

std::vector<QELLaunchRecord> QELCWorkspace::remoteLaunches() {
    std::vector<QELLaunchRecord> launches;
    if (!m_currentOptions) {
        return launches;
    }
    // The shared records go in first, so they precede the connection's own in the list.
    if (const auto& common = qelc::QELCConfig::sharedConfig().common()) {
        qelc::appendLaunchRecords(*common, &launches);
    }
    qelc::appendLaunchRecords(*m_currentOptions, &launches);
    return launches;
}

namespace {
QELCWorkspace::OptionsSheetOpener& optionsSheetOpener() {
    // One opener serves all workspaces. As a function's static it exists from the first use, so it
    // can be set before any workspace is made; until then it is empty and showOptions only logs a
    // warning.
    static QELCWorkspace::OptionsSheetOpener opener;
    return opener;
}
} // namespace

bool QELCWorkspace::handleMonMode(const uint8_t* record, size_t size) {
    // Byte 14 is read below; a record shorter than 16 bytes is refused before that.
    if (!record || size < 16) {
        return false;
    }
    // With the lowest bit of byte 14 clear, the options open on their display tab. The zero timer
    // lets the handler return first, and having the window as its context drops the call if the
    // window goes in the meantime. The result is true whether the bit is set or not.
    if ((record[14] & 0x1) == 0) {
        QTimer::singleShot(0, m_workspaceWindow, [this] { showOptions(6, "tabDisplay"); });
    }
    return true;
}

void QELCWorkspace::setOptionsSheetOpener(OptionsSheetOpener opener) {
    optionsSheetOpener() = std::move(opener);
}

void QELCWorkspace::showOptions(std::uint32_t flags, const std::string& tab) {
    if (const OptionsSheetOpener& opener = optionsSheetOpener()) {
        opener(*this, flags, tab);
    } else {
        warn("No options window to show");
    }
}

qelc::DisplayModeBefore QELCWorkspace::displayModeBefore() const {
    return qelc::displayModeBefore(m_currentOptions.get());
}

namespace {
constexpr uint32_t kWndParamHandle = QELCC("cwhl");
constexpr uint32_t kWndParamPace = QELCC("cwpr");
constexpr uint32_t kWndFlagDesktop = 0x40;
constexpr uint32_t kKindI32 = 34;

const void* objectPointer(const qelp::Value& info) {
    const qelp::Value* v = info.find("qelObjPtr");
    // A value of another kind would not hold an address, so it gives null. The pointer is only
    // rebuilt here and not followed: the caller has to know whether the object is still alive.
    if (!v || v->kind() != qelp::Value::Kind::Integer) {
        return nullptr;
    }
    return reinterpret_cast<const void*>(static_cast<uintptr_t>(v->toInt()));
}

// The window object's application, with a reference, when it belongs to the system; else null.
iQELBundle* applicationInSystem(iQELWnd* window, iQELSys* sys) {
    iQELBundle* app = nullptr;
    if (!window || !sys || window->GetParent(&app, 1) != QEL_OK || !app) {
        return nullptr;
    }
    iQELBundle* parent = nullptr;
    // The system is cast to the bundle interface first, so that both sides point to the same part
    // of the object. The parent's reference is released below whatever the comparison says.
    const bool ours = app->GetParent(&parent, 1) == QEL_OK && parent == static_cast<iQELBundle*>(sys);
    if (parent) {
        parent->Release();
    }
    if (!ours) {
        app->Release();
        return nullptr;
    }
    // The reference obtained from GetParent passes to the caller, who has to release it or keep
    // it.
    return app;
}

qelp::Point centreOf(const qelp::Rect& r) {
    return {r.x + r.width * 0.5f, r.y + r.height * 0.5f};
}

// The options sheet's window while it is up.
QWidget* visibleOptionsSheet() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        // Found by its object name, since the sheet is opened through a replaceable function that
        // hands back no pointer to it.
        if (w->isVisible() && w->objectName() == "QELCOptionsWindow") {
            return w;
        }
    }
    return nullptr;
}

std::shared_ptr<qelp::Screen> screenFromPoint(const qelp::Point& p) {
    // Uses the full frame, not the visible area, so a point under a panel still has a screen. A
    // point in a gap between monitors, or beyond them all, gives null.
    for (const auto& screen : qelp::Screen::screens()) {
        if (qelp::pointInRect(p, screen->frame())) {
            return screen;
        }
    }
    return nullptr;
}
} // namespace

bool QELCWorkspace::hasConnection() const {
    return m_connection && (m_connection->IsConnected() || m_connection->IsChannelActive());
}

void QELCWorkspace::optionsSheetDidEnd() {
    // The sheet had brought the dialog back during the session.
    if (m_valid && hasConnection()) {
        hideWindow();
    }
}

void QELCWorkspace::applyRequestPace(iQELWnd* window) {
    const int32_t pace = m_currentOptions ? m_currentOptions->integerForSection("screen", "perfprof", 0) : 0;
    // A parameter that is missing or cannot be read counts as 0, the same as the option's default.
    // With both at 0 nothing is written; the parameter is set only where it differs.
    int32_t current = 0;
    if (iQELVar* value = QELGetBundleParam(window, kWndParamPace)) {
        uint32_t size = sizeof(current);
        if (value->CopyData(&size, &current) != QEL_OK) {
            current = 0;
        }
    }
    if (current != pace) {
        QELVarImpl<iQELVar> value(kKindI32, sizeof(pace), &pace);
        window->SetParam(kWndParamPace, &value);
    }
}

qelp::Window::PictureRendering QELCWorkspace::pictureRenderingOptions() const {
    qelp::Window::PictureRendering r;
    if (m_currentOptions) {
        r.antialias = m_currentOptions->boolForSection("screen", "dev_rend_anti", false);
        // The numbers given here apply when the connection has no such key; without any options
        // the structure's own defaults stay.
        r.interpolation = int(m_currentOptions->integerForSection("screen", "dev_rend_inter", 4));
        r.downInterpolation = int(m_currentOptions->integerForSection("screen", "dev_rend_down_inter", 2));
    }
    return r;
}

void QELCWorkspace::applyPictureRendering(qelp::Window* session) {
    // No value means that there is no window or that it reports no picture rendering; it is then
    // left alone.
    const auto shown = session ? session->pictureRendering() : std::nullopt;
    if (!shown) {
        return;
    }
    // Setting is skipped when nothing differs. A shown interpolation of 0x104 and a wanted one of
    // 4 are equal here, since both have the low byte 4; the other two settings are compared in
    // full.
    qelp::Window::PictureRendering wanted = pictureRenderingOptions();
    // The interpolation is compared by its low byte, as the view keeps it.
    if (shown->antialias == wanted.antialias &&
        (shown->interpolation & 0xFF) == (wanted.interpolation & 0xFF) &&
        shown->downInterpolation == wanted.downInterpolation) {
        return;
    }
    session->setPictureRendering(wanted);
}

namespace {
bool isOpenWorkspace(const QELCWorkspace* workspace) {
    for (qelp::Document* document : qelp::DocumentController::shared().documents()) {
        if (document == workspace) {
            return true;
        }
    }
    return false;
}
} // namespace

void QELCWorkspace::optionsDidChange(const qelc::DisplayModeBefore& before) {
    if (!m_connection || !m_connection->IsConnected() || !m_currentOptions) {
        return;
    }
    // Read now and carried into both blocks, so that they work with the same value even if the
    // options change before they run.
    const bool noScale = m_currentOptions->integerForSection("world", "noscale", 0) != 0;
    if (m_desktopWnd) {
        applyRequestPace(m_desktopWnd);
    }
    // The session window's own options, then the world, each after the sheet has closed.
    qelp::mainQueue().async([this, noScale] {
        if (!isOpenWorkspace(this)) {
            return;
        }
        if (qelp::Window* session = remoteWindow()) {
            // The two values are opposites, so being equal means that they disagree: content that
            // scales while noScale is on, or does not scale while it is off. Only then is the
            // window switched.
            if (const auto scales = session->scalesContent(); scales && *scales == noScale) {
                session->setScalesContent(!noScale);
            }
            applyPictureRendering(session);
        }
    });
    qelp::mainQueue().async([this, before, noScale] {
        if (isOpenWorkspace(this)) {
            applyLiveWorld(before, noScale);
        }
    });
}

void QELCWorkspace::applyLiveWorld(const qelc::DisplayModeBefore& before, bool noScale) {
    // Tested again, as the session may have ended between the closing of the sheet and this call.
    if (!m_connection || !m_connection->IsConnected() || !m_currentOptions) {
        return;
    }
    qelp::Window* session = m_desktopWnd ? remoteWindow() : nullptr;
    qelp::Rect frame = session ? session->frame() : qelp::Rect{};
    bool placeSession = session != nullptr;
    bool worldChanged = false;
    _HQEL_WORLD world{};
    std::optional<RECT> target;
    if (m_connection->GetSessionWorld(&world)) {
        // True when the running session's flag and the option disagree, in either direction.
        worldChanged = ((world.flags & qelc::kWorldNoScale) != 0) != noScale;
        const auto index = m_currentOptions->integerForSection("world", "prefscreen", 0);
        const auto screens = qelp::Screen::screens();
        const qelc::Monitors monitors = localMonitors();
        // The index must fit both lists, as they come from different sources. An index of -1,
        // which onRemoteWndContextChanged stores when it finds no matching screen, ends here too:
        // no target is set and the session window stays where it is.
        if (index >= 0 && size_t(index) < screens.size() && size_t(index) < monitors.size()) {
            target = monitors[size_t(index)];
            const std::shared_ptr<qelp::Screen>& preferred = screens[size_t(index)];
            if (session && session->screen() != preferred) {
                worldChanged = true;
                // By the distance between the centres of the two screens' visible areas.
                const auto from = screenFromPoint(centreOf(frame));
                if (from && from != preferred) {
                    const qelp::Point to = centreOf(preferred->visibleFrame()),
                                      at = centreOf(from->visibleFrame());
                    // Moving by the distance of the centres keeps the window's offset from the
                    // centre. With centres at x 960 and 2880, a window at 100 goes to 100 + 1920 =
                    // 2020.
                    frame.x += to.x - at.x;
                    frame.y += to.y - at.y;
                }
            }
        } else {
            placeSession = false;
        }
    }
    // Compares the display settings from before the sheet with the current ones; it may also set
    // worldChanged, so it has to come before the call below that uses it.
    const std::vector<uint8_t> request =
        qelc::monitorModeRequest(before, *m_currentOptions, target, &worldChanged);
    // The function given here refers to local variables of this method, so it has to be run before
    // ApplyLiveOptions returns and must not be kept.
    m_connection->ApplyLiveOptions(worldChanged, request, [&] {
        // The window is looked up again: building the world may have run other main-queue work.
        qelp::Window* again = placeSession ? remoteWindow() : nullptr;
        if (!again || again != session) {
            return;
        }
        if (const auto valid = again->validFrameForFrame(frame, true)) {
            frame = *valid;
        }
        again->setFrame(frame, false);
    });
}

void QELCWorkspace::loadHistory() {
    qelp::performOnMainAndWait([this] {
        if (m_state != kStateDisconnected || !m_serverBox) {
            return;
        }
        m_history.clear();
        auto user = QELCConfig::sharedConfig().user();
        qelc::Ref history = user ? user->history() : nullptr;
        if (history && history->isArray()) {
            for (const qelc::Ref& item : history->items()) {
                // An item that is not a dictionary stays in the list as null. Leaving it out would
                // shift the later entries against the rows of the box.
                m_history.push_back(item && item->isDictionary()
                                        ? QELCConnectionOptions::connectionWithValues(item)
                                        : nullptr);
            }
        }
        // Clearing the box also empties its edit field. The text is saved here and put back after
        // the index is set to -1, as that step empties the field once more.
        const QString text = m_serverBox->currentText();
        // While this is set, onHistoryChosen ignores the box, so refilling it cannot count as a
        // choice by the user.
        m_fillingBox = true;
        m_serverBox->clear();
        for (const auto& options : m_history) {
            const auto label = options ? options->connectionName() : std::nullopt;
            // An entry without a usable name still gets its row, an empty one, for the same match
            // of row and index.
            m_serverBox->addItem(label && !label->empty() ? qs(*label) : QString());
        }
        m_serverBox->setCurrentIndex(-1);
        m_serverBox->setEditText(text);
        m_serverBox->setMaxVisibleItems(qelc::visibleHistoryItems(m_history.size()));
        m_fillingBox = false;
    });
}

void QELCWorkspace::updateHistory() {
    auto user = QELCConfig::sharedConfig().user();
    if (user && m_currentOptions) {
        user->setCurrentConnection(m_currentOptions);
        // Written out at once, so that the choice does not depend on how the session or the
        // program ends.
        QELCConfig::sharedConfig().flush();
    }
}

std::shared_ptr<QELCConnectionOptions> QELCWorkspace::optionsAtComboBoxItem(int index) const {
    if (index < 0 || index >= static_cast<int>(m_history.size())) {
        return nullptr;
    }
    return m_history[static_cast<size_t>(index)];
}

void QELCWorkspace::onHistoryChosen(int index) {
    if (m_fillingBox || m_state != kStateDisconnected) {
        return;
    }
    auto options = optionsAtComboBoxItem(index);
    // The options come straight from the history entry, so the server is only cleared. Letting it
    // update the options as well would first replace them with a lookup for an empty name. A null
    // entry clears the choice and so disables the Connect button.
    setCurrentServer(std::nullopt, false);
    setCurrentOptions(options);
}

void QELCWorkspace::currentServerFromBox() {
    // Once the text differs from the chosen row, the box no longer stands for that row: after
    // choosing "Office" and typing a 2, the index goes to -1 and the text "Office2" is put back,
    // since dropping the index empties the field.
    if (m_serverBox->currentIndex() >= 0 && m_serverBox->lineEdit() &&
        m_serverBox->itemText(m_serverBox->currentIndex()) != m_serverBox->currentText()) {
        const QString text = m_serverBox->currentText();
        m_serverBox->setCurrentIndex(-1);
        m_serverBox->setEditText(text);
    }
    if (m_serverBox->currentText().isEmpty()) {
        setCurrentServer(std::nullopt);
    } else {
        // The entry is a marker for typed text: setCurrentServer passes the box's text along with
        // it when it asks for name and address. updateWorkspace knows the marker too and leaves
        // the field alone while it has the focus.
        setCurrentServer(qelc::manualServerEntry());
    }
}

void QELCWorkspace::setCurrentServer(const std::optional<qelp::Value>& server, bool updateOptions) {
    if (m_state != kStateDisconnected) {
        return;
    }
    m_currentServer = server;
    std::string name, address;
    if (server) {
        const std::string box = m_serverBox->currentText().toStdString();
        name = qelc::nameForServer(*server, box);
        address = qelc::addressForServer(*server, box);
    }
    if (updateOptions) {
        auto user = QELCConfig::sharedConfig().user();
        // The options are looked up by name in the user's configuration. Without a configuration
        // there are none, and updateWorkspace then disables the Connect button.
        setCurrentOptions(user ? qelc::optionsForName(*user, name, address, std::nullopt) : nullptr);
    }
}

void QELCWorkspace::setCurrentOptions(const std::shared_ptr<QELCConnectionOptions>& options) {
    // During a connection attempt or a session the options object stays the same one, because the
    // callbacks read from it and write to it. The call is dropped silently, so a caller that must
    // know has to test the state itself.
    if (m_state != kStateDisconnected) {
        return;
    }
    m_currentOptions = options;
    updateWorkspace();
}

void QELCWorkspace::updateWorkspace() {
    // Options can be set before the dialog has been built; the widgets are then brought up to date
    // at the end of the building.
    if (!m_connectButton) {
        return;
    }
    std::string name, address;
    if (m_currentOptions) {
        name = m_currentOptions->connectionName().value_or("");
        address = m_currentOptions->connectionAddress().value_or("");
        // Only the part before the colon decides about the button: "host:4000" leaves "host" and
        // enables it, ":4000" leaves nothing and disables it. Without a colon the whole address is
        // kept.
        address = address.substr(0, address.find(':'));
    }
    m_connectButton->setEnabled(!address.empty());
    // The box shows the name of the chosen options; what the user is typing stays as it is.
    if (!m_serverBox->lineEdit()->hasFocus() || !m_currentServer ||
        !qelc::isManualServerEntry(*m_currentServer)) {
        m_serverBox->setEditText(qs(name));
    }
}

void QELCWorkspace::updateTitle(const std::string& suffix) {
    const std::string brand = localized("qelclient");
    // A suffix of "Office" gives the brand followed by ": Office"; an empty one, used when a
    // session ends or fails, gives the brand alone. The result is also the display name, from
    // which showWindows later makes the title.
    const std::string title = suffix.empty() ? brand : brand + ": " + suffix;
    setDisplayName(title);
    m_workspaceWindow->setWindowTitle(qs(title));
    // The Window menu names the dialog by its title, also while it is hidden for a session.
    if (QELCApplication* app = QELCApplication::shared()) {
        app->changeWindowsItem(m_workspaceWindow, title);
    }
}

void QELCWorkspace::updateSvrs() {
    updateSvrsWithInfo(nullptr);
}

void QELCWorkspace::updateSvrsWithInfo(const qelp::Value* info) {
    qelp::Value current;
    // Null asks for the browser's present list. The pointer then refers to the local value, which
    // lives until the end of this method; with discovery off that value is empty.
    if (!info) {
        current = discoveryEnabled() ? QELCNetBrowser::sharedNetBrowser().getServers() : qelp::Value();
        info = &current;
    }
    // The machine's own addresses are read once for the whole table.
    setServers(qelc::serversFromBrowserInfo(*info, qelc::localHostAddresses()));
}

void QELCWorkspace::setServers(std::vector<qelp::Value> servers) {
    m_servers = std::move(servers);
    // A new list keeps the order the user chose, as its header shows.
    sortServers();
    reloadTable();
}

void QELCWorkspace::sortServers() {
    // Any other number means that no header has been clicked: the list keeps the order it arrived
    // in, and serverRowBefore is not asked for a column it does not have.
    if (m_sortColumn < 0 || m_sortColumn > 2) {
        return;
    }
    std::stable_sort(m_servers.begin(), m_servers.end(), [this](const qelp::Value& a, const qelp::Value& b) {
        return serverRowBefore(a, b, m_sortColumn,
                               m_sortDescending ? Qt::DescendingOrder : Qt::AscendingOrder);
    });
}

void QELCWorkspace::scrollHistoryToCurrent() {
    const std::optional<std::string> address =
        m_currentOptions ? m_currentOptions->connectionAddress() : std::nullopt;
    // The name is filled only when no options are chosen, so an entry is matched either by the
    // address of the options or by the typed name, not by both. The first match ends the search,
    // and without one the list stays as it opened.
    const std::string name = m_currentOptions ? std::string() : m_serverBox->currentText().toStdString();
    for (std::size_t i = 0; i < m_history.size(); ++i) {
        const auto& options = m_history[i];
        if (!options) {
            continue;
        }
        const bool byAddress = address && !address->empty() && options->connectionAddress() == address;
        const bool byName = !name.empty() && options->connectionName() == name;
        if (byAddress || byName) {
            m_serverBox->view()->scrollTo(m_serverBox->model()->index(static_cast<int>(i), 0));
            return;
        }
    }
}

void QELCWorkspace::reloadTable() {
    // Rows follow m_servers one to one, and onTableSelectionChanged uses the row as an index into
    // it. Whoever changes or sorts the list has to call this afterwards.
    m_availableServersTable->setRowCount(static_cast<int>(m_servers.size()));
    static const char* const columns[] = {"name", "addr", "qel_port"};
    for (int row = 0; row < static_cast<int>(m_servers.size()); ++row) {
        for (int column = 0; column < 3; ++column) {
            const auto text = qelc::serverCellText(m_servers[static_cast<size_t>(row)], columns[column]);
            m_availableServersTable->setItem(row, column, new QTableWidgetItem(text ? qs(*text) : QString()));
        }
    }
}

void QELCWorkspace::onNBEvent(int event, const qelp::Value* data) {
    // Events 6, 7 and 8 need a dictionary and are dropped without one; event 5 needs no data. Of
    // those that pass, only 5 and 6 lead to a new table.
    if ((event == 6 || event == 7 || event == 8) &&
        (!data || data->kind() != qelp::Value::Kind::Dictionary)) {
        return;
    }
    // A single server's news (6) carries no full list: the table is refilled from the browser's
    // current list instead of being emptied.
    if (event == 5 || event == 6) {
        scheduleServersUpdate();
    }
}

void QELCWorkspace::scheduleServersUpdate() {
    // Anyone on the LAN can answer as fast as the link allows: news that comes within the interval
    // of the last rebuild is taken in by one rebuild at its end.
    if (m_serversUpdatePending) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    const auto due = m_serversUpdated + kServersUpdateInterval;
    // If the last rebuild is at least one interval back, the table is rebuilt at once, so a single
    // piece of news shows without delay.
    if (now >= due) {
        m_serversUpdated = now;
        updateSvrs();
        return;
    }
    m_serversUpdatePending = true;
    // With an interval of one second, news 0.3 seconds after a rebuild plans the next for 0.7
    // seconds later; more news at 0.5 seconds finds the pending mark and returns, as the planned
    // rebuild will read the list with both in it.
    qelp::mainQueue().after(std::chrono::duration<double>(due - now).count(), [this] {
        for (qelp::Document* document : qelp::DocumentController::shared().documents()) {
            if (document == this) {
                m_serversUpdatePending = false;
                m_serversUpdated = std::chrono::steady_clock::now();
                updateSvrs();
            }
        }
    });
}

void QELCWorkspace::onTableSelectionChanged() {
    const int row = m_availableServersTable->currentRow();
    if (row < 0 || m_state != kStateDisconnected) {
        return;
    }
    std::optional<qelp::Value> server;
    // A row beyond the list gives no server, which clears the choice instead of reading past the
    // end.
    if (row < static_cast<int>(m_servers.size())) {
        server = m_servers[static_cast<size_t>(row)];
    }
    // Drops the history row together with its text, so that setCurrentServer does not pass on the
    // name of an earlier choice. The server is not a typed one, so updateWorkspace then writes its
    // name into the box.
    m_serverBox->setCurrentIndex(-1);
    setCurrentServer(server);
}

void QELCWorkspace::onDoubleClickTable() {
    if (m_state == kStateDisconnected && m_availableServersTable->currentRow() >= 0) {
        // Nothing is chosen here: the first click of the double click has selected the row, and
        // the selection has already set the options.
        doConnect();
    }
}

void QELCWorkspace::onConnect(bool fromServerBox) {
    // Enter in the box goes on even with the button disabled. doConnect then tells the user that
    // the address is missing, where a disabled button would stay silent.
    if (fromServerBox || m_connectButton->isEnabled()) {
        doConnect();
    }
}

void QELCWorkspace::onCancel() {
    // A wake cycle is ended at once and the dialog stays; a connection ends, after the question
    // of a full session, together with the workspace; without either the workspace closes. The
    // button's own window goes with the workspace: that happens after the click.
    if (m_wakeCycle) {
        endWakeCycle();
        setState(kStateDisconnected);
    } else if (isConnected(false)) {
        later([this] {
            if (connectionShouldDisconnect(m_workspaceWindow)) {
                doDisconnect(true); // frees this
            }
        });
    } else {
        later([this] { close(); });
    }
}

void QELCWorkspace::later(std::function<void()> task) {
    // The block holds m_life only weakly, so it does not keep the workspace alive, and a task for
    // a destroyed workspace is dropped. The task itself may free the workspace, as close() does,
    // so nothing after it may use a member.
    qelp::mainQueue().async([life = std::weak_ptr<int>(m_life), task = std::move(task)] {
        if (life.lock()) {
            task();
        }
    });
}

void QELCWorkspace::onRefresh() {
    if (discoveryEnabled()) {
        QELCNetBrowser::sharedNetBrowser().refresh(true);
    }
}

void QELCWorkspace::onAdvanced() {
    if (m_isExpanded) {
        collapse();
    } else {
        expand();
    }
    // Stored here and not in expand or collapse, which buildDialog also calls just to restore the
    // stored value.
    storeAdvanced(m_isExpanded);
}

void QELCWorkspace::expand() {
    m_isExpanded = true;
    m_advancedButton->setText(qs(localizedDefault("QELIDS_IDBLESS", "Less")));
    m_availableServersBox->show();
    m_workspaceWindow->adjustSize();
}

void QELCWorkspace::collapse() {
    m_isExpanded = false;
    m_advancedButton->setText(qs(localizedDefault("QELIDS_IDBMORE", "Advanced")));
    m_availableServersBox->hide();
    m_workspaceWindow->adjustSize();
}

void QELCWorkspace::adjustConnectionsCountBadgeLabel() {
    int count = 0;
    for (qelp::Document* document : qelp::DocumentController::shared().documents()) {
        // Documents of another kind are passed over. The count covers all open workspaces and not
        // just this one, so each workspace may call this after its own change; a count of zero
        // takes the badge away.
        auto* workspace = dynamic_cast<QELCWorkspace*>(document);
        if (workspace && workspace->state() == kStateConnected) {
            ++count;
        }
    }
    qelp::setBadgeLabel(count ? std::optional<std::string>(std::to_string(count)) : std::nullopt);
}

void QELCWorkspace::observeRemoteWindows() {
    auto& center = qelp::NotificationCenter::defaultCenter();
    // Posted on the thread that made the local window while the window object is alive: it is
    // held here with a reference, so the main queue never sees a released object. Whether it is
    // this session's is decided on the main thread.
    center.addObserver(this, "QELCLN_ClnWndDidCreate", nullptr, [this](const qelp::Notification& n) {
        auto* window = static_cast<iQELWnd*>(const_cast<void*>(objectPointer(n.userInfo)));
        // The pointer in the data is accepted only if it is also the sender, which is known to be
        // alive while the notification is being delivered.
        if (!window || window != n.sender) {
            return;
        }
        // Balanced by the Release at the end of the block, which stands outside the search for the
        // document, so the reference is given back even if the workspace has gone.
        window->AddRef();
        qelp::mainQueue().async([this, window] {
            for (qelp::Document* document : qelp::DocumentController::shared().documents()) {
                if (document == this) {
                    onRemoteWndDidCreate(window);
                    break;
                }
            }
            window->Release();
        });
    });
    // Here just the address travels, without a reference. Both handlers compare it with
    // m_desktopWnd and then work with the window that is held there, so an address of a released
    // object is not followed.
    const auto later = [this](void (QELCWorkspace::*method)(const void*)) {
        return [this, method](const qelp::Notification& n) {
            const void* window = objectPointer(n.userInfo);
            qelp::mainQueue().async([this, method, window] {
                for (qelp::Document* document : qelp::DocumentController::shared().documents()) {
                    if (document == this) {
                        (this->*method)(window);
                        return;
                    }
                }
            });
        };
    };
    center.addObserver(this, "QELCLN_ClnWndShouldClose", nullptr,
                       later(&QELCWorkspace::onRemoteWndShouldClose));
    center.addObserver(this, "QELCLN_ClnWndContextChanged", nullptr,
                       later(&QELCWorkspace::onRemoteWndContextChanged));
}

void QELCWorkspace::dropDesktopWindow() {
    // The window goes first, so that its application is still there when it does.
    if (iQELWnd* window = std::exchange(m_desktopWnd, nullptr)) {
        // The member was set to null before this call, so anything that Release sets off and that
        // asks for the desktop window finds none.
        window->Release();
    }
    if (iQELBundle* app = std::exchange(m_desktopApp, nullptr)) {
        app->Release();
    }
}

bool QELCWorkspace::isValidQELWnd(const void* window) const {
    return window && m_desktopWnd && static_cast<const void*>(m_desktopWnd) == window;
}

qelp::Window* QELCWorkspace::remoteWindow() const {
    if (!m_desktopWnd) {
        return nullptr;
    }
    // The platform window is looked up anew at each call and the result is not stored, because it
    // can disappear while the session's window object is still held. Callers have to expect null
    // and ask again after anything that may run other work.
    iQELVar* value = QELGetBundleParam(m_desktopWnd, kWndParamHandle);
    HWND handle = nullptr;
    uint32_t size = sizeof(handle);
    if (!value || value->CopyData(&size, &handle) != QEL_OK || size != sizeof(handle) || !handle) {
        return nullptr;
    }
    // The handle names a window of the layer; it is only used once it is found among the live
    // platform windows.
    qelp::Window* candidate = static_cast<qelp::Window*>(reinterpret_cast<NSWindow*>(handle));
    for (qelp::Window* window : qelp::Window::windows()) {
        if (window == candidate) {
            return window;
        }
    }
    return nullptr;
}

void QELCWorkspace::onRemoteWndDidCreate(iQELWnd* window) {
    uint32_t flags = 0;
    // Only a window with the desktop flag is followed; other windows of the session do not replace
    // it or hide the dialog.
    if (!m_connection || !window || window->GetFlags(&flags) != QEL_OK || !(flags & kWndFlagDesktop)) {
        return;
    }
    iQELSys* sys = m_connection->GetSys();
    iQELBundle* app = applicationInSystem(window, sys);
    // GetSys hands out a reference. It was needed just for the comparison and goes back whether
    // the window belongs to this session or not.
    if (sys) {
        sys->Release();
    }
    if (!app) {
        return;
    }
    if (window != m_desktopWnd) {
        // The new window is secured before the old one is dropped. The application's reference,
        // obtained above, moves into m_desktopApp; when the same window is reported again that
        // reference is surplus and is released instead.
        window->AddRef();
        dropDesktopWindow();
        m_desktopWnd = window;
        m_desktopApp = app;
    } else {
        app->Release();
    }

    applyRequestPace(window);

    if (qelp::Window* session = remoteWindow()) {
        applyPictureRendering(session);
        const qelp::Rect before = session->frame();
        qelp::Rect frame = before;
        _HQEL_WORLD world{};
        if (loadWorld(&world)) {
            // The world's rectangle has exclusive edges, so right minus left is its width. Only
            // its centre is used, to find the screen it lies on; a centre outside all screens
            // leaves the window where it is.
            const qelp::Rect worldRect =
                qelp::rectFromQt(QRect(world.rect.left, world.rect.top, world.rect.right - world.rect.left,
                                       world.rect.bottom - world.rect.top));
            const auto worldScreen = screenFromPoint(centreOf(worldRect));
            const auto frameScreen = screenFromPoint(centreOf(frame));
            if (worldScreen) {
                const qelp::Rect visible = worldScreen->visibleFrame();
                const qelp::Point target = centreOf(visible);
                if (frameScreen && frameScreen != worldScreen) {
                    // Onto the world's screen with the same offset from the visible area's centre
                    // line and the same distance below its top.
                    const qelp::Rect from = frameScreen->visibleFrame();
                    // With visible centres at x 960 and 2880, a window at 200 moves to 2120. If
                    // the tops of the visible areas are at 1050 and 1080, it moves by 30 along y,
                    // which keeps its distance from the top.
                    frame.x += target.x - centreOf(from).x;
                    frame.y += visible.maxY() - from.maxY();
                } else if (target.x != centreOf(frame).x || target.y != centreOf(frame).y) {
                    // Already on the right screen, or on none: the window is centred. A width of
                    // 800 around a centre at 960 puts its left edge at 960 - 400 = 560.
                    frame.x = target.x - frame.width * 0.5f;
                    frame.y = target.y - frame.height * 0.5f;
                }
            }
        }
        // The session window's own rule has the last word: its image's proportions, fitted to
        // the screen.
        if (const auto valid = session->validFrameForFrame(frame, true)) {
            frame = *valid;
        }
        if (frame != before) {
            session->setFrame(frame, false);
        }
    }
    // The connect dialog leaves the screen once the session shows its desktop, unless the
    // options sheet is up on it; the sheet then stays in front of the new window.
    if (QWidget* sheet = visibleOptionsSheet()) {
        sheet->raise();
    } else if (m_connection->IsChannelActive()) {
        hideWindow();
    }
}

void QELCWorkspace::hideWindow() {
    // The Window menu keeps its item for the dialog, by which the user brings it back.
    m_workspaceWindow->hide();
    // Tells connectionDidDisconnect that the dialog was taken away for a session and has to come
    // back when it ends.
    m_hiddenForDesktop = true;
    if (QELCApplication* app = QELCApplication::shared()) {
        app->changeWindowsItem(m_workspaceWindow, m_workspaceWindow->windowTitle().toStdString());
    }
}

bool QELCWorkspace::isConnected(bool sessionOnly) const {
    if (!m_connection) {
        return false;
    }
    // Two questions in one: with sessionOnly just a full session counts, without it an open
    // channel is enough. connectionShouldDisconnect uses the difference to decide whether it has
    // to ask.
    return m_connection->IsConnected() || (!sessionOnly && m_connection->IsChannelActive());
}

std::string QELCWorkspace::connectionTitle() const {
    return m_connection ? m_connection->GetTitle(0) : std::string();
}

bool QELCWorkspace::connectionShouldDisconnect(QWidget* owner) {
    // Three outcomes: with nothing connected there is nothing to end, and the answer is false; a
    // channel without a full session ends without a question; a full session ends only on Yes.
    if (!isConnected(false)) {
        return false;
    }
    if (!isConnected(true)) {
        return true;
    }
    const char* hint = QELCoreHintToStr(1, "Do you want to disconnect this session?");
    std::string caption = localized("Disconnect %@");
    // With the title "Office" the caption "Disconnect %@" becomes "Disconnect Office". Only the
    // first placeholder is replaced, and a translation without one is shown as it is.
    if (const auto at = caption.find("%@"); at != std::string::npos) {
        caption.replace(at, 2, connectionTitle());
    }
    // The box's nested loop may see the dialog go (a quit): the owner is only borrowed.
    QPointer<QWidget> window(owner);
    return QELCMessageBoxEx(window.data(), hint ? hint : "", caption, 0x24, true, IDYES) == IDYES;
}

bool QELCWorkspace::disconnect(bool close) {
    if (isConnected(false)) {
        const qelp::Value title(connectionTitle());
        NSDHLog("\"%@\" disconnected externally", &title);
    }
    // Ends the session without asking the user and returns when that is done. With close the
    // workspace has been freed by then, so no member may be used after this line.
    qelp::performOnMainAndWait([this, close] { doDisconnect(close); });
    return true;
}

bool QELCWorkspace::windowShouldClose() {
    if (!isConnected(false)) {
        // close() deletes the window, which must not happen inside the window's own close event;
        // the queue runs it afterwards.
        later([this] { close(); });
        return true;
    }
    // The window stays; the question runs once the close event is done.
    later([this] {
        if (connectionShouldDisconnect(m_workspaceWindow)) {
            doDisconnect(true); // frees this
        }
    });
    return false;
}

void QELCWorkspace::windowDidBecomeKey() {
    // Activation matters only while a desktop session is on: bringing the dialog forward then
    // opens its options.
    if (!m_desktopWnd) {
        return;
    }
    // After the activation has settled: the window it came from is known then.
    later([this] {
        QWindow* own = m_workspaceWindow->windowHandle();
        const FocusHistory& focus = FocusHistory::shared();
        // Checked anew, because by the time the task runs the session may have ended or the focus
        // may have moved on to another window.
        if (!m_desktopWnd || !m_workspaceWindow->isActiveWindow() || !own || focus.current() != own) {
            return;
        }
        // Its own sheet or box handing the focus back (the options just closed) is no new
        // visit to the dialog.
        if (isTransientOf(focus.previous(), own) || visibleOptionsSheet()) {
            return;
        }
        showOptions(0, "");
    });
}

void QELCWorkspace::doDisconnect(bool close) {
    // Set before the teardown, whose report reaches connectionDidDisconnect and would otherwise
    // show the dialog again. Once set it stays: a later call without close does not clear it.
    m_closing = m_closing || close;
    // The session ends first, so that its end is reported while the workspace still exists.
    if (m_connection) {
        m_connection->Teardown(true);
    }
    if (close) {
        this->close(); // frees this
    }
}

void QELCWorkspace::onRemoteWndShouldClose(const void* window) {
    if (!isValidQELWnd(window)) {
        return;
    }
    qelp::Window* session = remoteWindow();
    // The question belongs to the session's window if that is still there, and has no owner
    // otherwise.
    if (connectionShouldDisconnect(session ? session->widget() : nullptr)) {
        // The question runs a nested event loop, in which other work may have been done. The
        // disconnect is therefore queued and looks for the workspace among the open documents
        // first.
        qelp::mainQueue().async([this] {
            for (qelp::Document* document : qelp::DocumentController::shared().documents()) {
                if (document == this) {
                    doDisconnect(true);
                    return;
                }
            }
        });
    }
}

void QELCWorkspace::onRemoteWndContextChanged(const void* window) {
    qelp::Window* session = isValidQELWnd(window) ? remoteWindow() : nullptr;
    if (!session || !m_currentOptions) {
        return;
    }
    const auto screen = session->screen();
    const auto screens = qelp::Screen::screens();
    // Stays -1 if the window's screen is not in the list; applyLiveWorld takes that as no
    // preferred screen.
    int64_t index = -1;
    for (size_t i = 0; i < screens.size(); ++i) {
        if (screens[i] == screen) {
            index = static_cast<int64_t>(i);
        }
    }
    m_currentOptions->setInteger(index, "world", "prefscreen");
    const qelp::Point stored{static_cast<float>(m_currentOptions->integerForSection("world", "left", 0)),
                             static_cast<float>(m_currentOptions->integerForSection("world", "top", 0))};
    // A stored corner that already lies on the window's screen is kept. Otherwise the screen's own
    // corner replaces it: with a stored 100, 100 and a window now on a screen that begins at 1920,
    // 0, the latter is stored. Without a screen the corner stays as it was.
    if (screen && screenFromPoint(stored) != screen) {
        const qelp::Rect r = screen->frame();
        m_currentOptions->setInteger(static_cast<int64_t>(r.x), "world", "left");
        m_currentOptions->setInteger(static_cast<int64_t>(r.y), "world", "top");
    }
    // Written once, after the screen and the corner are both set, so the two are stored together.
    m_currentOptions->flush();
}
