/*
 * Takes the client from launch to exit: it sets up the Qt application, gives new workspaces their
 * windows and menus, loads files into them and tears everything down in order. The constructor
 * installs a document factory, through which each new workspace gets its main menu and Window
 * entry. Quitting starts in terminate, which asks the delegate; running LAN discovery delays the
 * answer until performTermination, and both routes meet in replyToApplicationShouldTerminate,
 * which posts the quit. Documents must close before the plug-ins are unloaded, and the
 * QELCApplication must outlive its windows, whose actions call back into it.
 */
#include "client/ui/application.h"

#include <QAction>
#include <QApplication>
#include <QFileDialog>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QProcess>

#include <algorithm>

#include "client/core/bundle.h"
#include "client/core/config.h"
#include "client/core/utilities.h"
#include "client/ui/message_box.h"
#include "client/ui/pasteboard_watcher.h"
#include "client/ui/window_title.h"
#include "client/ui/workspace.h"
#include "client/windows/about/about_window.h"
#include "client/windows/discovery/net_browser.h"
#include "client/windows/options/options_sheet.h"
#include "platform/base/dispatch.h"
#include "platform/base/localized_strings.h"
#include "platform/base/log_functions.h"
#include "platform/gui/alert.h"
#include "platform/gui/application.h"
#include "platform/gui/document.h"
#include "platform/gui/pasteboard.h"
#include "platform/gui/sheet.h"

namespace {

// Does not own the object. It is set first in the constructor and cleared last in the destructor,
// so the delegate's calls through shared() need a living QELCApplication.
QELCApplication* g_shared = nullptr;

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

// The tag alone decides whether an item is hidden, so a new item must avoid these numbers: one
// added with 2016 disappears, one with 2017 stays.
bool isHiddenTag(int tag) {
    return (tag >= 2010 && tag <= 2016) || tag == 2025 || tag == 1002 || tag == 1005;
}

QAction* addItem(QMenu* menu, const char* title, int tag, const QKeySequence& keys = {}) {
    QAction* action = menu->addAction(QString::fromUtf8(title));
    action->setProperty("tag", tag);
    if (!keys.isEmpty()) {
        action->setShortcut(keys);
    }
    return action;
}

} // namespace

// A missing property reads as an invalid QVariant, whose toInt() is 0. Separators and submenu
// actions get no tag in installMainMenu, so they count as 0 and stay visible.
int menuItemTag(const QAction* action) {
    return action ? action->property("tag").toInt() : 0;
}

void fixMenu(QMenu* menu) {
    if (!menu) {
        return;
    }
    menu->setTitle(qs(::LocalizeBrandInString(menu->title().toStdString())));
    for (QAction* item : menu->actions()) {
        item->setText(qs(::LocalizeBrandInString(item->text().toStdString())));
        if (QMenu* sub = item->menu()) {
            fixMenu(sub);
        }
        if (isHiddenTag(menuItemTag(item))) {
            // Hiding alone would leave the handler connected. disconnect() without arguments drops
            // the connections of all the item's signals, so a trigger from code reaches no handler
            // either.
            item->disconnect();
            item->setEnabled(false);
            item->setVisible(false);
        }
    }
}

void fixMenuBar(QMenuBar* bar) {
    if (!bar) {
        return;
    }
    for (QAction* item : bar->actions()) {
        fixMenu(item->menu());
    }
}

// One quit can unload up to three times: in performTermination, in ~QELCApplication and here.
// unloadLibs must therefore accept repeated calls.
QELCAppDelegate::~QELCAppDelegate() {
    m_plugins.unloadLibs();
}

// main passes true only when no file was named. With files, openFile has already tried to leave a
// window open, even after a failed load, so nothing is added here.
void QELCAppDelegate::applicationDidFinishLaunching(bool defaultLaunch) {
    if (defaultLaunch && qelp::DocumentController::shared().documents().empty()) {
        QELCApplication::shared()->newDocument();
    }
}

QELCAppDelegate::TerminateReply QELCAppDelegate::applicationShouldTerminate() {
    qelc::QELCConfig::sharedConfig().flush();
    for (qelp::Document* document : qelp::DocumentController::shared().documents()) {
        if (auto* workspace = dynamic_cast<QELCWorkspace*>(document)) {
            workspace->disconnect(false);
        }
    }
    // The shared browser is touched only with discovery enabled. The posted call waits for the
    // main queue, so when terminate runs on the main thread it sees TerminateLater before
    // performTermination sends its reply.
    if (QELCWorkspace::discoveryEnabled() && QELCNetBrowser::sharedNetBrowser().isStarted()) {
        qelp::mainQueue().async([this] { performTermination(); });
        return TerminateLater;
    }
    return TerminateNow;
}

void QELCAppDelegate::performTermination() {
    QELCNetBrowser::sharedNetBrowser().stop();
    // No component may be alive while its plug-in goes: the documents go first.
    qelp::DocumentController::shared().closeAll();
    m_plugins.unloadLibs();
    QELCApplication::shared()->replyToApplicationShouldTerminate(true);
}

// Picks the target first: the current document if it is a disconnected workspace, otherwise a
// fresh untitled one, so a workspace in any other state is not loaded over. `made` records which
// case applied, because a failed load may remove only a workspace created by this call; a reused
// one stays open.
bool QELCAppDelegate::openFile(const std::string& path) {
    auto& controller = qelp::DocumentController::shared();
    QELCWorkspace* workspace = nullptr;
    bool made = false;
    if (qelp::Document* current = controller.currentDocument()) {
        workspace = dynamic_cast<QELCWorkspace*>(current);
        if (!workspace) {
            const qelp::Value name("document");
            __NSDHLogPefix(4, "Document of unknown type found: %@", &name);
        } else if (workspace->state() != kStateDisconnected) {
            workspace = nullptr;
        }
    }
    if (!workspace) {
        std::string error;
        workspace = dynamic_cast<QELCWorkspace*>(controller.openUntitledDocument(true, &error));
        if (!workspace) {
            const qelp::Value why(error);
            if (error.empty()) {
                __NSDHLogPefix(2, "Failed to create new document!");
            } else {
                __NSDHLogPefix(2, "Error [%d]: %@: %@", 256, &why, &why);
            }
            return false;
        }
        made = true;
    }
    if (workspace->loadFromFile(path, true)) {
        workspace->setFileURL(path);
        workspace->setUndoEnabled(false);
        // Reads the URL back from the workspace, so setFileURL has to come first.
        controller.noteNewRecentDocumentURL(workspace->fileURL());
        workspace->showWindows();
        return true;
    }
    if (made) {
        controller.removeDocument(workspace);
    }
    // Not left without a window: with no other document open (a file named on the command line)
    // an untitled workspace stays behind the error box.
    if (controller.documents().empty()) {
        std::string error;
        if (!controller.openUntitledDocument(true, &error)) {
            const qelp::Value why(error);
            __NSDHLogPefix(2, "Error [%d]: %@: %@", 256, &why, &why);
        }
    }
    // In 0x10 the low four bits are 0, which gives a lone OK button, and the rest selects the
    // critical style. With waiting on, the caller gets false only after the box has closed.
    QELCMessageBox(nullptr, qelc::localizedString("Could not load worspace options", ""),
                   qelc::localizedString("Error", ""), 0x10, true);
    return false;
}

QELCApplication::QELCApplication(int& argc, char** argv) {
    g_shared = this;
    m_app = std::make_unique<qelp::Application>(argc, argv);
    m_app->setWindowsItemsObserver([this] { rebuildWindowMenus(); });
    qelp::setLocalizedStringSource(&qelc::localizedString);
    // Otherwise closing the last window would end the loop without asking the delegate; quitting
    // is left to terminate.
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setApplicationDisplayName(qs(::LocalizeBrandInString("qelclient")));
    QApplication::setDesktopFileName("qelclient");
    qelp::Pasteboard::startCounting();
    QELCRegisterWorkspaceOptionsSheet();
    m_pbrdWatcher = QELCGeneralPasteboardWatcher::create();
    m_pbrdWatcher->start();
    // Gives a workspace its menu and Window entry before the controller receives it, so
    // newDocument and openFile need no set-up of their own.
    qelp::DocumentController::shared().setDocumentFactory([this] {
        auto workspace = std::make_unique<QELCWorkspace>();
        installMainMenu(workspace->workspaceWindow());
        addWindowsItem(workspace->workspaceWindow(), "");
        return workspace;
    });
}

// On the TerminateNow route the documents close and the plug-ins go here, since performTermination
// never ran. Sheets and alerts are cancelled first; the documents then close while m_app, the
// plug-ins and shared() still exist for their clean-up.
QELCApplication::~QELCApplication() {
    qelp::Sheet::cancelAll();
    qelp::Alert::cancelAll();
    qelp::DocumentController::shared().closeAll();
    if (m_pbrdWatcher) {
        m_pbrdWatcher->stop();
        m_pbrdWatcher.reset();
    }
    if (QELCWorkspace::discoveryEnabled() && QELCNetBrowser::sharedNetBrowser().isStarted()) {
        QELCNetBrowser::sharedNetBrowser().stop();
    }
    m_delegate.unloadLibs();
    // The observer calls rebuildWindowMenus, which uses m_app. reset() nulls that pointer before
    // it destroys the object, so a callback during the destruction would go through a null
    // pointer.
    m_app->setWindowsItemsObserver(nullptr);
    m_app.reset();
    g_shared = nullptr;
}

QELCApplication* QELCApplication::shared() {
    return g_shared;
}

std::vector<qelp::Document*> QELCApplication::documents() const {
    return qelp::DocumentController::shared().documents();
}

void QELCApplication::newDocument() {
    std::string error;
    if (!qelp::DocumentController::shared().openUntitledDocument(true, &error)) {
        const qelp::Value why(error);
        __NSDHLogPefix(2, "Error [%d]: %@: %@", 256, &why, &why);
    }
}

void QELCApplication::openDocument() {
    // Extensions a and b give the single filter "*.a *.b", which matches either. Without any
    // extension no filter is set.
    QStringList patterns;
    for (const std::string& extension : qelc::documentTypeExtensions()) {
        patterns << "*." + qs(extension);
    }
    QFileDialog dialog;
    dialog.setFileMode(QFileDialog::ExistingFile);
    if (!patterns.isEmpty()) {
        dialog.setNameFilter(patterns.join(' '));
    }
    if (dialog.exec() != QDialog::Accepted) {
        return;
    }
    const QStringList chosen = dialog.selectedFiles();
    if (chosen.isEmpty()) {
        __NSDHLogPefix(4, "No files was selected in Open Panel");
    } else if (chosen.first().isEmpty()) {
        __NSDHLogPefix(4, "Non-file object was selected in Open Panel");
    } else {
        // openFile reports its failures itself, in a box or in the log, so the result is dropped.
        m_delegate.openFile(chosen.first().toStdString());
    }
}

void QELCApplication::newInstance() {
    // The program itself, started directly (no shell) and not waited for.
    QProcess::startDetached(QApplication::applicationFilePath(), {});
}

void QELCApplication::orderFrontStandardAboutPanel() {
    QELCSharedAboutController().showWindow();
}

void QELCApplication::terminate() {
    // A second request, such as another signal or Quit while a delayed reply is pending, ends
    // here. The flag is set before the cancels, so code that runs while they unwind cannot start a
    // second round.
    if (m_terminating) {
        return;
    }
    m_terminating = true;
    qelp::Sheet::cancelAll();
    qelp::Alert::cancelAll();
    // For TerminateLater nothing more happens here; performTermination replies once discovery is
    // stopped and the plug-ins are unloaded.
    if (m_delegate.applicationShouldTerminate() == QELCAppDelegate::TerminateNow) {
        replyToApplicationShouldTerminate(true);
    }
}

void QELCApplication::replyToApplicationShouldTerminate(bool yes) {
    if (!yes) {
        m_terminating = false;
        return;
    }
    // After the nested loops of cancelled sheets and boxes have unwound.
    qelp::mainQueue().async([this] { m_app->quit(0); });
}

void QELCApplication::installMainMenu(QMainWindow* window) {
    if (!window) {
        return;
    }
    QMenuBar* bar = window->menuBar();
    bar->clear();
    QMenu* file = bar->addMenu(QObject::tr("&File"));
    QObject::connect(addItem(file, "New Connection", 1001, QKeySequence::New), &QAction::triggered,
                     [this] { newDocument(); });
    QObject::connect(addItem(file, "Open...", 1003, QKeySequence::Open), &QAction::triggered,
                     [this] { openDocument(); });
    QObject::connect(addItem(file, "New qelclient Window", 1004), &QAction::triggered,
                     [this] { newInstance(); });
    addItem(file, "Save", 1002);
    addItem(file, "Revert", 1005);
    file->addSeparator();
    QObject::connect(addItem(file, "Close", 1006, QKeySequence::Close), &QAction::triggered,
                     [window] { window->close(); });
    QObject::connect(addItem(file, "Quit qelclient", 1007, QKeySequence::Quit), &QAction::triggered,
                     [this] { terminate(); });
    QMenu* view = bar->addMenu(QObject::tr("&View"));
    QMenu* debug = view->addMenu("Debug");
    for (int tag = 2010; tag <= 2016; ++tag) {
        // The temporary string lives until the call ends, and addItem copies its text into a
        // QString.
        addItem(debug, ("Debug item " + std::to_string(tag)).c_str(), tag);
    }
    addItem(debug, "Show Update Rate", 2025);
    QMenu* windows = bar->addMenu(QObject::tr("&Window"));
    windows->setObjectName("windowMenu");
    m_windowMenus.push_back(windows);
    // m_windowMenus does not own its menus; each goes with its window's menu bar. Without this
    // erase the next rebuild would clear a deleted menu. The pointer is only compared here,
    // because the object is no longer a QMenu when destroyed is emitted.
    QObject::connect(windows, &QObject::destroyed, [this, windows] {
        m_windowMenus.erase(std::remove(m_windowMenus.begin(), m_windowMenus.end(), windows),
                            m_windowMenus.end());
    });
    QMenu* help = bar->addMenu(QObject::tr("&Help"));
    QObject::connect(addItem(help, "About qelclient", 2001), &QAction::triggered,
                     [this] { orderFrontStandardAboutPanel(); });
    // Has to follow the last addItem, since it changes only what is already in the bar. Save
    // (1002), Revert (1005) and the Debug items went in without a handler and are hidden by this
    // call.
    fixMenuBar(bar);
    // Fills the new Window menu with the windows already listed; it would otherwise stay empty
    // until the next change of the list.
    rebuildWindowMenus();
}

// The items live in the platform application, where the plug-ins' session windows are listed too.
void QELCApplication::addWindowsItem(QWidget* window, const std::string& title) {
    m_app->addWindowsItem(window, validateWindowsItemString(title));
}

void QELCApplication::changeWindowsItem(QWidget* window, const std::string& title) {
    m_app->changeWindowsItem(window, validateWindowsItemString(title));
}

void QELCApplication::removeWindowsItem(QWidget* window) {
    m_app->removeWindowsItem(window);
}

// Rebuilds each Window menu from the platform application's list instead of patching single
// entries; clear() also deletes the old actions, which the menu owns. The new actions hold raw
// window pointers, so a window must leave the list before it is destroyed.
void QELCApplication::rebuildWindowMenus() {
    for (QMenu* menu : m_windowMenus) {
        menu->clear();
        for (const auto& [window, title] : m_app->windowsItems()) {
            // A plain copy, because a structured binding cannot be captured by a lambda before
            // C++20.
            QWidget* target = window;
            QObject::connect(menu->addAction(qs(title)), &QAction::triggered, [target] {
                target->show();
                target->raise();
                target->activateWindow();
            });
        }
    }
}

int QELCApplication::exec() {
    return m_app->exec();
}
