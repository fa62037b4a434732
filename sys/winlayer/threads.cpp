#include "sys/winlayer/threads.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <QTimer>

#include "platform/base/dispatch.h"
#include "platform/gui/application.h"

namespace winlayer {

QThread* mainThread() {
    QCoreApplication* app = QCoreApplication::instance();
    return app ? app->thread() : nullptr;
}

bool isMainThread() {
    QThread* t = mainThread();
    return t && QThread::currentThread() == t;
}

namespace {

// An object that lives on the thread, to which queued calls can be addressed.
QObject* contextFor(QThread* thread) {
    if (!thread) return nullptr;
    if (thread == mainThread()) return QCoreApplication::instance();
    return QAbstractEventDispatcher::instance(thread);
}

} // namespace

bool performOnThreadAndWait(QThread* thread, const std::function<void()>& task) {
    if (!thread) thread = mainThread();
    if (!thread) return false;
    if (QThread::currentThread() == thread) {
        task();
        return true;
    }
    // The program's main queue runs on the event loop and releases its waiters with a failure
    // when it closes at the end, instead of leaving them blocked.
    if (thread == mainThread() && qelp::Application::instance()) return qelp::performOnMainAndWait(task);
    QObject* ctx = contextFor(thread);
    if (!ctx) return false;
    return QMetaObject::invokeMethod(ctx, task, Qt::BlockingQueuedConnection);
}

bool performOnThreadAsync(QThread* thread, std::function<void()> task) {
    if (!thread) thread = mainThread();
    if (thread && thread == mainThread() && qelp::Application::instance()) {
        qelp::mainQueue().async(std::move(task));
        return true;
    }
    QObject* ctx = contextFor(thread);
    if (!ctx) return false;
    return QMetaObject::invokeMethod(ctx, std::move(task), Qt::QueuedConnection);
}

void performOnMainAfter(int milliseconds, std::function<void()> task) {
    if (qelp::Application::instance()) {
        qelp::mainQueue().after(milliseconds / 1000.0, std::move(task));
        return;
    }
    if (QCoreApplication* app = QCoreApplication::instance())
        QTimer::singleShot(milliseconds, app, std::move(task));
}

} // namespace winlayer
