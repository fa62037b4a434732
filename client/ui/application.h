#pragma once

#include <memory>
#include <string>
#include <vector>

#include "client/core/startup.h"

class QMainWindow;
class QMenu;
class QMenuBar;
class QWidget;
class QELCGeneralPasteboardWatcher;

namespace qelp {
class Application;
class Document;
} // namespace qelp

// The application's delegate: the plug-ins, the first document, files handed to the program and
// whether quitting may go on now or later.
class QELCAppDelegate {
public:
    enum TerminateReply { TerminateNow, TerminateLater };

    ~QELCAppDelegate();

    void applicationWillFinishLaunching() { m_plugins.loadLibs(); }
    // A plain launch without documents opens an untitled workspace.
    void applicationDidFinishLaunching(bool defaultLaunch);
    TerminateReply applicationShouldTerminate();
    // Stops LAN discovery, unloads the plug-ins, then lets the application end.
    void performTermination();
    bool openFile(const std::string& path);
    void unloadLibs() { m_plugins.unloadLibs(); }
    const qelc::QELCPlugins& plugins() const { return m_plugins; }

private:
    qelc::QELCPlugins m_plugins;
};

// The application object: the Qt application and its event loop, the pasteboard watcher, the
// menus of the workspace windows with their Window menu, and quitting.
class QELCApplication {
public:
    QELCApplication(int& argc, char** argv);
    ~QELCApplication();

    static QELCApplication* shared();

    QELCAppDelegate& delegate() { return m_delegate; }
    const std::shared_ptr<QELCGeneralPasteboardWatcher>& pbrdWatcher() const { return m_pbrdWatcher; }
    std::vector<qelp::Document*> documents() const;

    void newDocument();
    void openDocument();
    void newInstance();
    void orderFrontStandardAboutPanel();
    // Asks the delegate; quits now or once its later reply comes. Sheets and message boxes are
    // cancelled first, so that no nested loop keeps the event loop from ending.
    void terminate();
    void replyToApplicationShouldTerminate(bool yes);
    // From the request to quit until a reply that cancels it.
    bool isTerminating() const { return m_terminating; }

    // The main menu of one window: File, Window and Help, with the hidden development items.
    void installMainMenu(QMainWindow* window);
    void addWindowsItem(QWidget* window, const std::string& title);
    void changeWindowsItem(QWidget* window, const std::string& title);
    void removeWindowsItem(QWidget* window);

    int exec();

private:
    void rebuildWindowMenus();

    std::unique_ptr<qelp::Application> m_app;
    std::shared_ptr<QELCGeneralPasteboardWatcher> m_pbrdWatcher;
    QELCAppDelegate m_delegate;
    std::vector<QMenu*> m_windowMenus;
    bool m_terminating = false;
};

// Hides the items whose tags are 2010-2016, 2025, 1002 and 1005 (and removes their action), and
// puts the localized brand in place of "qelclient" in every title, depth first.
void fixMenu(QMenu* menu);
void fixMenuBar(QMenuBar* bar);
// The tag of a menu item (the action's "tag" property); 0 without one.
int menuItemTag(const class QAction* action);
