// A loadable module that leaves work of its own on the main loop when it is unloaded: a queued
// task, a task that queues itself again whenever it runs, a repeating timer and a delayed task.
// Built twice; the copy with an unload entry also runs the main queue's work from that entry, as
// the network plug-in's does while it waits for its thread, so that it would run whatever another
// module left behind.
#include <memory>

#include "platform/base/dispatch.h"
#include "tests/platform/base/unload_module.h"

namespace {

UnloadCounters* g_counters = nullptr;

// Its destructor is this module's code: it must run while the module is mapped.
struct Capture {
    explicit Capture(UnloadCounters* c) : counters(c) { ++counters->made; }
    ~Capture() { ++counters->destroyed; }
    UnloadCounters* counters;
};

void postChain(std::shared_ptr<Capture> capture) {
    qelp::mainQueue().async([capture] {
        ++capture->counters->ran;
        postChain(capture);
    });
}

} // namespace

extern "C" __attribute__((visibility("default"))) void module_post_work(UnloadCounters* counters) {
    g_counters = counters;
    auto once = std::make_shared<Capture>(counters);
    qelp::mainQueue().async([once] { ++once->counters->ran; });
    postChain(std::make_shared<Capture>(counters));
    auto ticking = std::make_shared<Capture>(counters);
    qelp::RunLoop::main().addTimer(qelp::Timer::create(3600, true, [ticking] { ++ticking->counters->ran; }));
    auto later = std::make_shared<Capture>(counters);
    qelp::mainQueue().after(3600, [later] { ++later->counters->ran; });
}

#ifdef WITH_UNLOAD_ENTRY
extern "C" __attribute__((visibility("default"))) void QELUnloadBundlesEntry() {
    if (g_counters) ++g_counters->entries;
    for (int i = 0; i < 3; ++i)
        qelp::RunLoop::main().processPending();
}
#endif
