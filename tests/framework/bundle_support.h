#pragma once

// Reaches the real core library and the bundle fixture plug-in, loaded once per process.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "framework/qel_bundle.h"
#include "framework/qel_core_api.h"
#include "tests/framework/fixtures/bundle_classes.h"

namespace bundle_support {

struct Core {
    QELCreateBundleEntryFn create = nullptr;
    QELLogRegCbEntryFn logRegCb = nullptr;
    QELLogUnregCbEntryFn logUnregCb = nullptr;
    FixtureBundleCountersFn counters = nullptr;
    std::string error;
};

inline std::string EnvPath(const char* var, const char* name) {
    const char* dir = std::getenv(var);
    return std::string(dir ? dir : ".") + "/" + name;
}

inline Core LoadCore() {
    Core core;
    const std::string corePath = EnvPath("QEL_LIBRARY_BIN", "libqelcom.so");
    void* lib = dlopen(corePath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        core.error = "cannot open " + corePath;
        return core;
    }
    auto load = reinterpret_cast<QELLoadModuleEntryFn>(dlsym(lib, "QELLoadModuleEntry"));
    core.create = reinterpret_cast<QELCreateBundleEntryFn>(dlsym(lib, "QELCreateBundleEntry"));
    core.logRegCb = reinterpret_cast<QELLogRegCbEntryFn>(dlsym(lib, "QELLogRegCbEntry"));
    core.logUnregCb = reinterpret_cast<QELLogUnregCbEntryFn>(dlsym(lib, "QELLogUnregCbEntry"));
    // At the core's own level, without a file, so that log callbacks see the registry's lines.
    auto logStart = reinterpret_cast<QELLogStartEntryFn>(dlsym(lib, "QELLogStartEntry"));
    if (logStart)
        logStart(nullptr, QEL_LOG_LEVEL_DEFAULT, 0);
    const std::string fixturePath = EnvPath("QEL_TEST_FIXTURES", "libframework_bundle_fixture.so");
    void* module = nullptr;
    const int loaded = load ? load(fixturePath.c_str(), &module) : -1;
    if (loaded != 0 || !module) {
        core.error = "cannot load " + fixturePath + ": " + std::to_string(loaded);
        core.create = nullptr;
        return core;
    }
    core.counters = reinterpret_cast<FixtureBundleCountersFn>(dlsym(module, "FixtureBundleCounters"));
    return core;
}

inline const Core& GetCore() {
    static const Core core = LoadCore();
    return core;
}

// A new fixture bundle with one reference for the caller, or NULL (with a test failure).
inline iQELBundle* Create(const char* classId, const char* iid = nullptr) {
    const Core& core = GetCore();
    if (!core.create) {
        ADD_FAILURE() << core.error;
        return nullptr;
    }
    void* out = nullptr;
    const int result = core.create(classId, iid, &out);
    EXPECT_EQ(result, 0) << classId;
    return static_cast<iQELBundle*>(out);
}

inline iQELBundle* Node() { return Create(FIXTURE_NODE_CLASS_ID); }
inline iQELBundle* Leaf() { return Create(FIXTURE_LEAF_CLASS_ID); }

// The reference count, read without changing it.
inline int Count(iQELBundle* b) {
    const int count = b->AddRef() - 1;
    b->Release();
    return count;
}

// Fixture bundles constructed minus destroyed.
inline int Live() {
    int constructed = 0, destroyed = 0;
    GetCore().counters(&constructed, &destroyed);
    return constructed - destroyed;
}

inline int Destroyed() {
    int constructed = 0, destroyed = 0;
    GetCore().counters(&constructed, &destroyed);
    return destroyed;
}

} // namespace bundle_support
