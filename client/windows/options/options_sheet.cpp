/*
 * Opens the options sheet on a window and carries an accepted edit back to the workspace. Each
 * window gets one controller, held by a child object of the window and found again on the next
 * call. QELCShowOptionsSheet loads the controller and returns; when the sheet ends, its callback
 * copies the controls into the controller's own options and reports them to didOK.
 * QELCShowWorkspaceOptions adds what OK means for a workspace: update the current options, or
 * replace them when name or address changed, then store them in the connection history and tell
 * the workspace.
 */
#include "client/windows/options/options_sheet.h"

#include <QComboBox>
#include <QDialog>
#include <QMainWindow>
#include <QObject>
#include <QTabWidget>
#include <QWidget>

#include <optional>
#include <string>

#include "client/core/config.h"
#include "client/core/connection_options.h"
#include "client/ui/workspace.h"
#include "client/windows/options/options_window.h"

namespace {

// Ties a window's controller to the window's life.
class ControllerHolder : public QObject {
public:
    // The class has no Q_OBJECT macro, so findChild recognizes it by this name alone; the two
    // strings must stay equal.
    explicit ControllerHolder(QWidget* window) : QObject(window) { setObjectName("QELCOptionsSheetHolder"); }
    QELCOptionsWindowController controller;
};

QELCOptionsWindowController* controllerFor(QWidget* window) {
    auto* holder = window->findChild<ControllerHolder*>("QELCOptionsSheetHolder", Qt::FindDirectChildrenOnly);
    if (!holder) {
        holder = new ControllerHolder(window);
    }
    return &holder->controller;
}

// A nil new value never differs.
bool differs(const std::optional<std::string>& before, const std::optional<std::string>& after) {
    return after && (!before || *before != *after);
}

} // namespace

QELCOptionsWindowController* QELCShowOptionsSheet(QWidget* window,
                                                  const std::shared_ptr<qelc::QELCConnectionOptions>& options,
                                                  qelc::QELCCon* connection, std::uint32_t flags,
                                                  const char* tabIdentifier, QELCOptionsSheetDidOK didOK,
                                                  std::function<void()> didEnd) {
    if (!window) {
        return nullptr;
    }
    QELCOptionsWindowController* controller = controllerFor(window->window());
    // A sheet that is already up is returned as it is; the new options, flags and callbacks are
    // not taken.
    if (controller->isActiveSheet()) {
        return controller;
    }
    // Flags go first, because setOptions fills the controls and reads them. setOptions also
    // switches to the General tab, so the wanted tab is chosen afterwards, in
    // beginModalSheetForWindow.
    controller->setFlags(flags);
    controller->setOptions(options);
    controller->setConnection(QELCOptionsConnection::forConnection(connection));
    controller->beginModalSheetForWindow(
        window->window(),
        [controller, didOK, didEnd](int code) {
            if (didEnd) {
                didEnd();
            }
            if (code != 1) {
                return;
            }
            // Read before the copy, since syncOptionsFromControls clears the flag.
            const bool changed = controller->hasChanges();
            if (changed) {
                controller->syncOptionsFromControls();
            }
            if (didOK) {
                didOK(controller->options(), controller->isDefaultOptions(), changed);
            }
        },
        tabIdentifier);
    return controller;
}

QELCOptionsWindowController* QELCShowWorkspaceOptions(QELCWorkspace* workspace, std::uint32_t flags,
                                                      const char* tabIdentifier) {
    if (!workspace || !workspace->workspaceWindow()) {
        return nullptr;
    }
    QMainWindow* window = workspace->workspaceWindow();
    std::shared_ptr<qelc::QELCConnectionOptions> current = workspace->currentOptions();
    qelc::QELCCon* connection = workspace->connection();
    // Without a tab asked for, a live connection and a controller standing on General lead to the
    // Display tab. controllerFor makes the controller here when the window has none yet.
    if (!tabIdentifier && connection && connection->IsConnected()) {
        QELCOptionsWindowController* existing = controllerFor(window);
        auto* tabs = existing->window()->findChild<QTabWidget*>("tabView");
        if (tabs && tabs->currentWidget() && tabs->currentWidget()->objectName() == "tabGeneral") {
            tabIdentifier = "tabDisplay";
        }
    }
    // Copied before the sheet opens, as the values that OK later compares the edits with.
    const std::optional<std::string> oldName = current ? current->connectionName() : std::nullopt;
    const std::optional<std::string> oldAddress = current ? current->connectionAddress() : std::nullopt;
    const qelc::DisplayModeBefore before = workspace->displayModeBefore();
    return QELCShowOptionsSheet(
        window, current, connection, flags, tabIdentifier,
        [workspace, oldName, oldAddress, before](const std::shared_ptr<qelc::QELCConnectionOptions>& edited,
                                                 bool isDefault, bool changed) {
            auto user = qelc::QELCConfig::sharedConfig().user();
            const std::optional<std::string> name = edited->connectionName();
            const std::optional<std::string> address = edited->connectionAddress();
            if (!isDefault && !changed) {
                // Unedited options are stored too when the history has no entry for this name and
                // address.
                changed = user->indexOfConnection(name, address) == qelc::kNotFound;
            }
            if (!changed) {
                return;
            }
            const bool newIdentity = differs(oldAddress, address) || differs(oldName, name);
            std::shared_ptr<qelc::QELCConnectionOptions> current = workspace->currentOptions();
            if (!newIdentity) {
                // Without current options (the defaults were shown) only the answer to the
                // sheet's own question stored them.
                if (current) {
                    current->setOptions(*edited);
                }
            } else {
                if (auto* box = workspace->workspaceWindow()->findChild<QComboBox*>("serverBox")) {
                    box->setCurrentIndex(-1);
                }
                workspace->setCurrentServer(std::nullopt, false);
                // The workspace gets its own copy, so a later setOptions on the controller does
                // not alter the options in use.
                auto copy = std::make_shared<qelc::QELCConnectionOptions>();
                copy->setOptions(*edited);
                workspace->setCurrentOptions(copy);
            }
            // Read again, because the branch above may have replaced the current options.
            current = workspace->currentOptions();
            if (current) {
                user->updateConnection(current, current->connectionName(), current->connectionAddress(),
                                       std::nullopt);
                if (auto* box = workspace->workspaceWindow()->findChild<QComboBox*>("serverBox")) {
                    box->setEditText(QString::fromStdString(current->connectionName().value_or("")));
                }
            }
            qelc::QELCConfig::sharedConfig().flush();
            workspace->optionsDidChange(before);
        },
        [workspace] { workspace->optionsSheetDidEnd(); });
}

void QELCRegisterWorkspaceOptionsSheet() {
    QELCWorkspace::setOptionsSheetOpener(
        [](QELCWorkspace& workspace, std::uint32_t flags, const std::string& tab) {
            // An empty tab name means no wish, which the sheet expects as a null pointer.
            QELCShowWorkspaceOptions(&workspace, flags, tab.empty() ? nullptr : tab.c_str());
        });
}
