#include "platform/gui/application.h"

#include <QApplication>
#include <QEventLoop>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>

#include "platform/base/run_loop.h"
#include "platform/gui/input_state.h"

namespace qelp {

namespace {

Application* g_instance = nullptr;

// Lets other threads reach the pump while it exists, and never after.
struct PumpLink {
    std::mutex mutex;
    MainLoopPump* pump = nullptr;
};

} // namespace

// Runs the main run loop from the Qt event loop: a queued call whenever work is posted, and a
// precise timer for the loop's next timer.
class MainLoopPump : public QObject {
public:
    MainLoopPump() : m_link(std::make_shared<PumpLink>()) {
        m_timer.setSingleShot(true);
        m_timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&m_timer, &QTimer::timeout, this, [this] { pump(); });
        m_link->pump = this;
        RunLoop::main().setWakeHandler([link = m_link] {
            std::lock_guard<std::mutex> lock(link->mutex);
            if (link->pump) {
                link->pump->schedule();
            }
        });
        // Work posted before the application existed.
        schedule();
    }

    ~MainLoopPump() override {
        {
            std::lock_guard<std::mutex> lock(m_link->mutex);
            m_link->pump = nullptr;
        }
        RunLoop::main().setWakeHandler(nullptr);
    }

    // Any thread.
    void schedule() {
        if (!m_scheduled.exchange(true)) {
            QMetaObject::invokeMethod(
                this, [this] { pump(); }, Qt::QueuedConnection);
        }
    }

private:
    void pump() {
        m_scheduled = false;
        const auto next = RunLoop::main().processPending();
        if (!next) {
            m_timer.stop();
            return;
        }
        const auto wait = std::chrono::duration<double, std::milli>(*next - Clock::now()).count();
        m_timer.start(wait <= 0 ? 0 : static_cast<int>(std::ceil(std::min(wait, 1e9))));
    }

    std::shared_ptr<PumpLink> m_link;
    std::atomic<bool> m_scheduled{false};
    QTimer m_timer;
};

// Follows Caps Lock and Num Lock through the key events the application receives. Under X11 the
// event carries the server's modifier state (lock bit 0x2, Num Lock on Mod2, 0x10) from before the
// key; elsewhere only the toggles are seen. The server turns a lock off on the release of the
// press that turns it off, so that release still shows the lock on: the releases of the lock keys
// themselves are not read.
class LockKeyTracker : public QObject {
public:
    unsigned flags() const { return m_flags; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease) {
            auto* key = static_cast<QKeyEvent*>(event);
            // Each key event reaches the filter once per object it passes; the first is enough.
            if (key->timestamp() != m_lastTimestamp || key->type() != m_lastType || key->key() != m_lastKey) {
                m_lastTimestamp = key->timestamp();
                m_lastType = key->type();
                m_lastKey = key->key();
                update(*key);
            }
        }
        return QObject::eventFilter(watched, event);
    }

private:
    void update(const QKeyEvent& key) {
        const bool lockKey = key.key() == Qt::Key_CapsLock || key.key() == Qt::Key_NumLock;
        const bool lockKeyRelease = lockKey && key.type() == QEvent::KeyRelease;
        if (QGuiApplication::platformName() == QLatin1String("xcb") && !lockKeyRelease) {
            const quint32 native = key.nativeModifiers();
            m_flags =
                ((native & 0x2) ? kModifierCapsLock : 0u) | ((native & 0x10) ? kModifierNumericPad : 0u);
        }
        if (key.type() == QEvent::KeyPress && !key.isAutoRepeat()) {
            if (key.key() == Qt::Key_CapsLock) {
                m_flags ^= kModifierCapsLock;
            } else if (key.key() == Qt::Key_NumLock) {
                m_flags ^= kModifierNumericPad;
            }
        }
    }

    unsigned m_flags = 0;
    quint64 m_lastTimestamp = ~quint64{0};
    QEvent::Type m_lastType = QEvent::None;
    int m_lastKey = 0;
};

Application::Application(int& argc, char** argv) {
    if (!QApplication::instance()) {
        m_ownedApp = std::make_unique<QApplication>(argc, argv);
    }
    // Windows are hidden, not destroyed, when closed; the program decides when it ends.
    QApplication::setQuitOnLastWindowClosed(false);
    m_pump = std::make_unique<MainLoopPump>();
    m_locks = std::make_unique<LockKeyTracker>();
    QApplication::instance()->installEventFilter(m_locks.get());
    g_instance = this;
}

Application::~Application() {
    g_instance = nullptr;
    if (QApplication::instance()) {
        QApplication::instance()->removeEventFilter(m_locks.get());
    }
    m_pump.reset();
    RunLoop::main().close();
    m_locks.reset();
    m_ownedApp.reset();
}

Application* Application::instance() {
    return g_instance;
}

int Application::exec() {
    return QApplication::exec();
}

void Application::quit(int code) {
    QApplication::exit(code);
}

bool Application::runUntil(const std::function<bool()>& done, int timeoutMs) {
    if (done && done()) {
        return true;
    }
    QEventLoop loop;
    QTimer poll;
    poll.setInterval(5);
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done && done()) {
            loop.quit();
        }
    });
    QTimer::singleShot(timeoutMs, &loop, [&] { loop.quit(); });
    poll.start();
    loop.exec();
    return done && done();
}

unsigned Application::lockFlags() const {
    return m_locks ? m_locks->flags() : 0;
}

void Application::addWindowsItem(QWidget* window, const std::string& title) {
    if (!window) return;
    const auto it = std::find_if(m_windowsItems.begin(), m_windowsItems.end(),
                                 [window](const auto& item) { return item.first == window; });
    if (it != m_windowsItems.end()) {
        m_windowsItems.erase(it);
    } else {
        // The tracker lives as long as the list: the connection goes with it.
        QObject::connect(window, &QObject::destroyed, m_locks.get(),
                         [this, window] { removeWindowsItem(window); });
    }
    m_windowsItems.emplace_back(window, title);
    if (m_windowsObserver) m_windowsObserver();
}

void Application::changeWindowsItem(QWidget* window, const std::string& title) {
    bool changed = false;
    for (auto& [held, text] : m_windowsItems) {
        if (held == window && text != title) {
            text = title;
            changed = true;
        }
    }
    if (changed && m_windowsObserver) m_windowsObserver();
}

void Application::removeWindowsItem(QWidget* window) {
    const auto before = m_windowsItems.size();
    m_windowsItems.erase(std::remove_if(m_windowsItems.begin(), m_windowsItems.end(),
                                        [window](const auto& item) { return item.first == window; }),
                         m_windowsItems.end());
    if (before == m_windowsItems.size()) return;
    if (window) QObject::disconnect(window, &QObject::destroyed, m_locks.get(), nullptr);
    if (m_windowsObserver) m_windowsObserver();
}

void Application::setWindowsItemsObserver(std::function<void()> observer) {
    m_windowsObserver = std::move(observer);
}

} // namespace qelp
