/*
 * Creates the GUI application through a global test environment and provides waits that keep
 * events flowing. The environment registers itself during static initialisation, so main needs no
 * call for it.
 */
#include "tests/sys/winlayer/qt_app.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QThread>

#include <gtest/gtest.h>

#include "platform/gui/application.h"

namespace {

class QtApplicationEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // Static because Qt needs argc and argv to last as long as the application object.
        static int argc = 1;
        static char name[] = "winlayer_test";
        static char* argv[] = {name, nullptr};
        // Lives for the process: windows held by the layer's lists go away with it.
        new qelp::Application(argc, argv);
    }
};

const auto* g_environment = ::testing::AddGlobalTestEnvironment(new QtApplicationEnvironment);

} // namespace

namespace winlayer_test {

void pump(int ms) {
    QElapsedTimer t;
    t.start();
    // Events are processed at least once, even for 0 ms.
    do {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    } while (t.elapsed() < ms);
}

bool waitFor(const std::function<bool()>& condition, int timeoutMs) {
    QElapsedTimer t;
    t.start();
    while (!condition()) {
        // One last check covers a condition that became true during the final wait.
        if (t.elapsed() > timeoutMs) return condition();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    return true;
}

} // namespace winlayer_test
