#include "sys/winlayer/threads.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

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
    QObject* ctx = contextFor(thread);
    if (!ctx) return false;
    return QMetaObject::invokeMethod(ctx, task, Qt::BlockingQueuedConnection);
}

bool performOnThreadAsync(QThread* thread, std::function<void()> task) {
    if (!thread) thread = mainThread();
    QObject* ctx = contextFor(thread);
    if (!ctx) return false;
    return QMetaObject::invokeMethod(ctx, std::move(task), Qt::QueuedConnection);
}

} // namespace winlayer
