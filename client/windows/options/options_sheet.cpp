#include "client/windows/options/options_sheet.h"

#include <QObject>
#include <QWidget>

#include "client/core/config.h"
#include "client/core/connection_options.h"
#include "client/windows/options/options_window.h"

namespace {

// Ties a window's controller to the window's life.
class ControllerHolder : public QObject {
public:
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

} // namespace

QELCOptionsWindowController* QELCShowOptionsSheet(QWidget* window,
                                                  const std::shared_ptr<qelc::QELCConnectionOptions>& options,
                                                  qelc::QELCCon* connection, std::uint32_t flags,
                                                  const char* tabIdentifier, QELCOptionsSheetDidOK didOK) {
    if (!window) {
        return nullptr;
    }
    QELCOptionsWindowController* controller = controllerFor(window->window());
    if (controller->isActiveSheet()) {
        return controller;
    }
    controller->setFlags(flags);
    controller->setOptions(options);
    controller->setConnection(QELCOptionsConnection::forConnection(connection));
    controller->beginModalSheetForWindow(
        window->window(),
        [controller, didOK](int code) {
            if (code != 1) {
                return;
            }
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

QELCOptionsWindowController* QELCShowDefaultOptionsSheet(QWidget* window) {
    return QELCShowOptionsSheet(
        window, nullptr, nullptr, 0, nullptr,
        [](const std::shared_ptr<qelc::QELCConnectionOptions>& options, bool, bool changed) {
            if (changed && options) {
                qelc::QELCConfig::sharedConfig().user()->setDefaultConnection(options);
            }
        });
}
