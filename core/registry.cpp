// Class registry and module loader.
#include <dlfcn.h>

#include <cctype>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/core.h"

namespace qelcore {

xtl::mutex_impl<int>& ImmortalMutex(int which) {
    static xtl::mutex_impl<int>* locks[3] = {new xtl::mutex_impl<int>(), new xtl::mutex_impl<int>(),
                                             new xtl::mutex_impl<int>()};
    return *locks[which];
}

namespace {

struct QELClassEntry {
    QELCreateInstanceFn create;
    void* module;
};

// Keyed by the upper-cased class id. Exists only while at least one class is registered.
using QELClassRegistry = std::unordered_map<std::string, QELClassEntry>;

QELClassRegistry* g_registry = nullptr;
// The module whose registration entry is running, and the keys that this load has added.
void* g_loading = nullptr;
std::vector<std::string>* g_loadAdded = nullptr;
// The keys that this load tried to register twice, logged once the registry lock is released: a
// log callback may create a component or wait for a thread that does.
std::vector<std::string>* g_loadDuplicates = nullptr;

// Constructed when the library is loaded, never destroyed.
xtl::mutex_impl<int>& g_registryLock = ImmortalMutex(REGISTRY_LOCK);

std::string UpperKey(const char* classId) {
    std::string key(classId);
    for (char& c : key)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    return key;
}

// Erases again the entries one failed load added; entries of earlier loads stay.
void RollBack(const std::vector<std::string>& added) {
    if (!g_registry) return;
    for (const std::string& key : added)
        g_registry->erase(key);
    if (g_registry->empty()) {
        delete g_registry;
        g_registry = nullptr;
    }
}

int QELRegisterClass(const char* classId, QELCreateInstanceFn create) {
    if (!classId || !*classId || !create) return QEL_E_ARG;
    Hold hold(g_registryLock);
    if (!g_loading) return QEL_E_HANDLE;
    if (!g_registry) g_registry = new QELClassRegistry();
    std::string key = UpperKey(classId);
    if (g_registry->count(key)) {
        if (g_loadDuplicates) g_loadDuplicates->push_back(std::move(key));
        return QEL_EXISTS;
    }
    g_registry->emplace(key, QELClassEntry{create, g_loading});
    if (g_loadAdded) g_loadAdded->push_back(std::move(key));
    return QEL_OK;
}

} // namespace
} // namespace qelcore

using namespace qelcore;

int QELCreateBundleEntry(const char* classId, const char* interfaceId, void** out) {
    if (!classId || !*classId || !out) return QEL_E_ARG;
    const std::string key = UpperKey(classId);
    {
        // Held until the create function returns, also when its constructor throws.
        Hold hold(g_registryLock);
        if (!g_registry) return QEL_E_CLASS_ID;
        auto it = g_registry->find(key);
        if (it != g_registry->end()) {
            *out = nullptr;
            return it->second.create(classId, interfaceId, out);
        }
    }
    QELLogEntry(QEL_LOG_LEVEL_DEFAULT, QEL_LOG_ERROR, QEL_E_CLASS_ID, "Class does not registered: {%s}",
                key.c_str());
    return QEL_E_CLASS_ID;
}

int QELLoadModuleEntry(const char* path, void** outModule) {
    if (!path || !*path) return QEL_E_ARG;
    std::vector<std::string> duplicates;
    bool opened = false, threw = false;
    int result = QEL_OK;
    {
        // Held across opening the module (its static initialisers), its registration and closing it.
        Hold hold(g_registryLock);
        void* module = dlopen(path, RTLD_LAZY | RTLD_LOCAL);
        if (!module) {
            result = QEL_E_HANDLE;
        } else {
            opened = true;
            std::vector<std::string> added;
            g_loading = module;
            g_loadAdded = &added;
            g_loadDuplicates = &duplicates;
            auto entry = reinterpret_cast<QELRegisterBundlesFn>(dlsym(module, "QELRegisterBundlesEntry"));
            if (entry) {
                try {
                    result = entry(&QELRegisterClass);
                } catch (...) {
                    threw = true;
                    result = QEL_E_CRITICAL;
                }
            }
            if (result != QEL_OK) {
                RollBack(added);
                dlclose(module);
            } else if (outModule) {
                *outModule = module;
            }
            // A nested load inside the registration entry has already cleared them.
            g_loading = nullptr;
            g_loadAdded = nullptr;
            g_loadDuplicates = nullptr;
        }
    }
    for (const std::string& key : duplicates)
        QELLogEntry(QEL_LOG_LEVEL_DEFAULT, QEL_LOG_WARNING, 0, "Class already registered: {%s}", key.c_str());
    if (!opened)
        QELLogEntry(QEL_LOG_LEVEL_DEFAULT, QEL_LOG_ERROR, QEL_E_HANDLE, "Could not load module: %s", path);
    if (threw) QELLogEntry(QEL_LOG_LEVEL_DEFAULT, QEL_LOG_ERROR, 0, "Module registration failed: %s", path);
    return result;
}

int QELUnloadModuleEntry(void* module) {
    if (!module) return QEL_E_ARG;
    // No code of the module may run or be destroyed once it is closed: first it stops the threads
    // it started, then the main queue's pending work runs and what the module still has queued or
    // scheduled there is dropped, while its code is mapped. The main queue belongs to the platform
    // library, looked up because the core does not link it. Outside the registry's lock: the
    // threads being stopped may create components.
    if (auto stop = reinterpret_cast<QELUnloadBundlesFn>(dlsym(module, "QELUnloadBundlesEntry"))) {
        try {
            stop();
        } catch (...) {
        }
    }
    using SettleFn = int (*)(void*);
    if (auto settle = reinterpret_cast<SettleFn>(dlsym(RTLD_DEFAULT, "qelp_unload_main_work_of")))
        settle(module);
    Hold hold(g_registryLock);
    if (g_registry) {
        for (auto it = g_registry->begin(); it != g_registry->end();) {
            if (it->second.module == module)
                it = g_registry->erase(it);
            else
                ++it;
        }
        if (g_registry->empty()) {
            delete g_registry;
            g_registry = nullptr;
        }
    }
    dlclose(module);
    return QEL_OK;
}
