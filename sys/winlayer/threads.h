#pragma once

// Running work on a window's thread. The window thread of every window is the main (GUI)
// thread unless a window is bound elsewhere; these helpers run a task on a given thread's event
// loop, either waiting for it or not.

#include <functional>
#include <type_traits>

class QThread;

namespace winlayer {

// The main thread: the thread of the application object; null without an application.
QThread* mainThread();
bool isMainThread();

// Runs the task on the thread (null: the main thread) and waits until it has run. On that thread
// itself the task runs at once, nested in the caller. Returns false when the task could not be
// run (no such thread or no event loop for it). Never hold a lock that the thread's tasks need.
bool performOnThreadAndWait(QThread* thread, const std::function<void()>& task);

// Queues the task to the thread's event loop (null: the main thread) and returns at once; the
// task runs the next time that loop runs, also when the caller is that thread.
bool performOnThreadAsync(QThread* thread, std::function<void()> task);

// Runs the task on the main thread after the delay. In the program it goes through the main
// queue, which drops a plug-in's pending work when the plug-in is unloaded; a Qt timer's functor
// would be called, or destroyed, after this code is gone.
void performOnMainAfter(int milliseconds, std::function<void()> task);

// performOnThreadAndWait on the main thread, returning the task's value (a value-initialised
// one when it could not run).
template <class F> auto onMain(F&& f) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    if constexpr (std::is_void_v<R>) {
        performOnThreadAndWait(nullptr, std::forward<F>(f));
    } else {
        R result{};
        performOnThreadAndWait(nullptr, [&] { result = f(); });
        return result;
    }
}

} // namespace winlayer
