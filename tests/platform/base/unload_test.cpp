// Modules unloaded through the core's module loader leave nothing of theirs on the main loop:
// their pending work runs or is dropped, with its captures destroyed, while their code is mapped.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "framework/qel_core_api.h"
#include "platform/base/dispatch.h"
#include "tests/platform/base/unload_module.h"

using namespace std::chrono_literals;

namespace {

std::string fixture(const char* name) {
    const char* dir = std::getenv("QEL_TEST_FIXTURES");
    return std::string(dir ? dir : ".") + "/" + name;
}

struct Core {
    Core() {
        const char* dir = std::getenv("QEL_LIBRARY_BIN");
        handle = dlopen((std::string(dir ? dir : ".") + "/libqelcom.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) return;
        load = reinterpret_cast<QELLoadModuleEntryFn>(dlsym(handle, "QELLoadModuleEntry"));
        unload = reinterpret_cast<QELUnloadModuleEntryFn>(dlsym(handle, "QELUnloadModuleEntry"));
    }
    void* handle = nullptr;
    QELLoadModuleEntryFn load = nullptr;
    QELUnloadModuleEntryFn unload = nullptr;
};

bool mapped(const std::string& path) {
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h) dlclose(h);
    return h != nullptr;
}

} // namespace

// The poster is unloaded first and the waiter, whose unload entry runs the main queue's work,
// after it: the order of the program's plug-ins, where a later plug-in's teardown once ran a
// block of an unloaded one.
TEST(ModuleUnload, TheMainLoopKeepsNoWorkOfAClosedModule) {
    Core core;
    ASSERT_TRUE(core.load && core.unload) << "no core library";
    const std::string posterPath = fixture("libqelp_unload_poster.so");
    const std::string waiterPath = fixture("libqelp_unload_waiter.so");
    void* poster = nullptr;
    void* waiter = nullptr;
    ASSERT_EQ(core.load(posterPath.c_str(), &poster), 0);
    ASSERT_EQ(core.load(waiterPath.c_str(), &waiter), 0);
    UnloadCounters posted, waited;
    reinterpret_cast<ModulePostWorkFn>(dlsym(poster, "module_post_work"))(&posted);
    reinterpret_cast<ModulePostWorkFn>(dlsym(waiter, "module_post_work"))(&waited);
    // The program's own work, queued among theirs, is not dropped.
    int ownRan = 0;
    qelp::mainQueue().async([&ownRan] { ++ownRan; });
    ASSERT_EQ(posted.made, 4);

    ASSERT_EQ(core.unload(poster), 0);
    EXPECT_FALSE(mapped(posterPath));
    EXPECT_EQ(posted.destroyed, posted.made) << "a capture of the module outlived it";
    // The queued task and the chain's first link ran; the chain's next link, the timer and the
    // delayed task were dropped.
    EXPECT_EQ(posted.ran, 2);

    ASSERT_EQ(core.unload(waiter), 0);
    EXPECT_EQ(waited.entries, 1);
    EXPECT_FALSE(mapped(waiterPath));
    EXPECT_EQ(waited.destroyed, waited.made);
    EXPECT_GE(waited.ran, 2);

    // Nothing of either module is left to run.
    const int ranBefore = posted.ran + waited.ran;
    qelp::RunLoop::main().runUntil([] { return false; }, 50ms);
    EXPECT_EQ(posted.ran + waited.ran, ranBefore);
    EXPECT_EQ(ownRan, 1);
    dlclose(core.handle);
}
