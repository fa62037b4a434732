#include <dlfcn.h>

#include <atomic>

#include "framework/xtl_mutex.h"

namespace xtl {

namespace {

// Exported by the platform library (platform/base/dispatch.cpp) in processes that have it. Looked
// up, not linked, so that the framework keeps no link to the platform: a deliverable loaded into
// a process without a main queue has no main work to run.
using RunMainWorkFn = int (*)();
constexpr const char* kRunMainWork = "qelp_run_main_work";

RunMainWorkFn MainWork() {
    static std::atomic<RunMainWorkFn> found{nullptr};
    RunMainWorkFn fn = found.load(std::memory_order_acquire);
    if (!fn) {
        fn = reinterpret_cast<RunMainWorkFn>(dlsym(RTLD_DEFAULT, kRunMainWork));
        if (fn) found.store(fn, std::memory_order_release);
    }
    return fn;
}

} // namespace

void wait_step(unsigned ms) {
    if (RunMainWorkFn run = MainWork()) run();
    sleep_ms(ms);
}

} // namespace xtl
