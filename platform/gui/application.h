#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/api.h"

class QApplication;
class QWidget;

namespace qelp {

class MainLoopPump;
class LockKeyTracker;

// The program's application: the Qt application and its event loop, which also runs the main
// queue and the main run loop's timers. One per process, made on the main thread before any
// window; other threads may post to the main queue before it exists, and their work runs once the
// event loop runs.
class QEL_PLATFORM_API Application {
public:
    // Makes the Qt application (or adopts one that exists) and ties the main run loop to it.
    Application(int& argc, char** argv);
    // Closes the main run loop, so that threads waiting for the main thread are released with a
    // failure instead of waiting for ever, then ends the Qt application if it made it. Destroy the
    // windows first.
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    static Application* instance();

    // Runs the event loop until quit(); returns its exit code.
    int exec();
    void quit(int code = 0);

    // Runs the event loop, main queue included, until done() is true or the timeout passes (for
    // tests and nested waits); true when done.
    bool runUntil(const std::function<bool()>& done, int timeoutMs);

    // Lock key states seen in key events, for modifierFlags().
    unsigned lockFlags() const;

    // The items of the Window menu: every listed window with its title, in the order listed. The
    // program's windows and the plug-ins' session windows are listed here alike; a window leaves
    // the list when it is destroyed. Main thread only; the observer is told after every change.
    void addWindowsItem(QWidget* window, const std::string& title);
    void changeWindowsItem(QWidget* window, const std::string& title);
    void removeWindowsItem(QWidget* window);
    const std::vector<std::pair<QWidget*, std::string>>& windowsItems() const { return m_windowsItems; }
    void setWindowsItemsObserver(std::function<void()> observer);

private:
    std::unique_ptr<QApplication> m_ownedApp;
    std::unique_ptr<MainLoopPump> m_pump;
    std::unique_ptr<LockKeyTracker> m_locks;
    std::vector<std::pair<QWidget*, std::string>> m_windowsItems;
    std::function<void()> m_windowsObserver;
};

} // namespace qelp
