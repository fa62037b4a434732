/*
 * Forwards calls for memory, ids, logging, bundles and modules to functions found by name in a
 * library that is opened at run time. The first wrapper that needs the shared record builds it:
 * the library's path is composed from the environment or from the program's own location, the
 * library is opened and the function pointers are filled in. Later calls only read that record, so
 * they take no lock. A wrapper tests its own pointer before the call, so a missing library or a
 * single missing symbol gives a fallback result instead of a crash.
 */
#include "framework/qel_core.h"

#include <dlfcn.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

// Initialised at compile time, so a constructor of a static object in another source file can
// already make a core call.
std::atomic<QELCommonCoreModule*> QELCommonCoreModule::m_instance{nullptr};

bool QELBundleFolder(const char* variable, const char* sibling, char* buffer, uint32_t length) {
    if (!buffer) return false;
    buffer[0] = '\0';
    if (!sibling) return false;
    if (const char* set = variable ? std::getenv(variable) : nullptr; set && *set) {
        const size_t n = std::strlen(set);
        // A value of exactly length characters still fits, its terminator taking the extra byte.
        // The buffer is already empty here, so a refusal leaves no partial path. Unlike the
        // sibling folder below, the variable's folder is not checked for existence.
        if (n > length) return false;
        std::memcpy(buffer, set, n + 1);
        return true;
    }
    char exe[PATH_MAX];
    // readlink writes no terminator, so one byte is held back for it.
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n <= 0) return false;
    exe[n] = '\0';
    // The program's folder, then the bundle's: two separators back.
    for (int cut = 0; cut < 2; ++cut) {
        // "/opt/x/bin/qelclient" becomes "/opt/x/bin", then "/opt/x". A program directly in the
        // root, "/qelclient", is empty after the first cut, and the second finds no separator and
        // fails.
        char* slash = std::strrchr(exe, '/');
        if (!slash) return false;
        *slash = '\0';
    }
    const size_t dirLen = std::strlen(exe), siblingLen = std::strlen(sibling);
    // "/opt/x" and "Frameworks" need 6 + 1 + 10 = 17 characters, so a length of 17 passes and 16
    // fails.
    if (dirLen + 1 + siblingLen > length) return false;
    std::memcpy(buffer, exe, dirLen);
    buffer[dirLen] = '/';
    std::memcpy(buffer + dirLen + 1, sibling, siblingLen + 1);
    struct stat st;
    // The candidate path is already in the buffer, so it must be emptied again to keep the promise
    // of an empty string on failure.
    if (stat(buffer, &st) != 0 || !S_ISDIR(st.st_mode)) {
        buffer[0] = '\0';
        return false;
    }
    return true;
}

bool QELLibraryPath(const char* name, char* buffer, uint32_t length) {
    if (!name || !buffer)
        return false;
    // The variable is used as it stands, however long: a path that does not fit fails below.
    char found[PATH_MAX];
    const char* dir = std::getenv("QEL_LIBRARY_BIN");
    // dir may point into found, which therefore has to stay in scope until the copy below is done.
    if (!dir || !*dir)
        dir = QELBundleFolder(nullptr, "Frameworks", found, sizeof(found) - 1) ? found : nullptr;
    const bool haveDir = dir != nullptr;
    const size_t dirLen = haveDir ? std::strlen(dir) : 0;
    const size_t nameLen = std::strlen(name);
    // "/opt/x/Frameworks" with "libqelcom.so" gives 17 + 1 + 12 = 30. Without a folder the bare
    // name has no slash, and dlopen then looks for it on the system's library search path.
    const size_t total = haveDir ? dirLen + 1 + nameLen : nameLen;
    if (total > length) {
        buffer[0] = '\0';
        return false;
    }
    char* p = buffer;
    if (haveDir) {
        std::memcpy(p, dir, dirLen);
        p += dirLen;
        *p++ = '/';
    }
    std::memcpy(p, name, nameLen);
    p[nameLen] = '\0';
    return true;
}

namespace {

template <typename Fn>
void LookUp(void* handle, const char* symbol, Fn& entry) {
    // A missing symbol gives NULL, which disables that one wrapper and leaves the others working.
    // The cast takes its type from the field, and nothing checks it against the library's real
    // function.
    entry = reinterpret_cast<Fn>(dlsym(handle, symbol));
}

QELCommonCoreModule* CreateRecord() {
    // Static storage: the record outlives every caller and is never freed, also when the
    // deliverable is unloaded.
    static QELCommonCoreModule storage{};
    QELCommonCoreModule* record = &storage;
    char path[1024];
    // A path that does not fit is not opened: the deliverable then runs as without a core.
    if (QELLibraryPath(QEL_CORE_LIBRARY_NAME, path, sizeof(path) - 1))
        record->handle = dlopen(path, RTLD_LAZY | RTLD_LOCAL);
    // Without a handle the pointers keep the zeros of the static storage, which the wrappers read
    // as "no such entry".
    if (void* h = record->handle) {
        LookUp(h, "QELCreateBundleEntry", record->createBundle);
        LookUp(h, "QELLoadModuleEntry", record->loadModule);
        LookUp(h, "QELUnloadModuleEntry", record->unloadModule);
        LookUp(h, "QELLogEntry", record->log);
        LookUp(h, "QELLogStartEntry", record->logStart);
        LookUp(h, "QELLogStopEntry", record->logStop);
        LookUp(h, "QELLogRegCbEntry", record->logRegCb);
        LookUp(h, "QELLogUnregCbEntry", record->logUnregCb);
        LookUp(h, "QELMallocEntry", record->malloc);
        LookUp(h, "QELReallocEntry", record->realloc);
        LookUp(h, "QELFreeEntry", record->free);
        LookUp(h, "QELLogLevelEntry", record->logLevel);
        LookUp(h, "QELGenIdEntry", record->genId);
        LookUp(h, "QELErrToStrEntry", record->errToStr);
        LookUp(h, "QELHintToStrEntry", record->hintToStr);
    }
    // Must stay after the lookups: this release store pairs with the acquire load in Get, so a
    // thread that sees the record also sees its filled pointers.
    QELCommonCoreModule::m_instance.store(record, std::memory_order_release);
    return record;
}

// The record, or NULL only before it could be created.
inline QELCommonCoreModule* Core() { return QELCommonCoreModule::Get(); }

} // namespace

QELCommonCoreModule* QELCommonCoreModule::Get() {
    if (QELCommonCoreModule* record = m_instance.load(std::memory_order_acquire))
        return record;
    // Two threads whose first core call coincides share one record.
    static QELCommonCoreModule* const record = CreateRecord();
    return record;
}

bool QELCoreAvailable() { return Core() != nullptr; }

int QELCoreCreateBundle(const char* clsid, const char* iid, void** out) {
    QELCommonCoreModule* core = Core();
    if (!core || !core->createBundle)
        return QEL_E_CRITICAL;
    // Only the entry writes to out; on the early return above it is left as the caller had it.
    return core->createBundle(clsid, iid, out);
}

void* QELCoreMalloc(size_t size) {
    QELCommonCoreModule* core = Core();
    void* p = nullptr;
    // The entry reports a status and delivers the block through p, so a failure status becomes
    // NULL whatever p holds.
    if (!core || !core->malloc || core->malloc(size, &p) != 0)
        return nullptr;
    return p;
}

void* QELCoreRealloc(void* block, size_t size) {
    QELCommonCoreModule* core = Core();
    void* p = nullptr;
    // Since NULL leaves the old block allocated, assigning the result straight over the only
    // pointer to it would leak it.
    if (!core || !core->realloc || core->realloc(block, size, &p) != 0)
        return nullptr;
    return p;
}

int QELCoreFree(void* block) {
    // Answered before Core(), so freeing NULL neither loads the library nor fails without one.
    if (!block)
        return 0;
    QELCommonCoreModule* core = Core();
    if (!core || !core->free)
        return QEL_E_CRITICAL;
    return core->free(block);
}

uint32_t QELCoreGenId(void* counter, int width) {
    QELCommonCoreModule* core = Core();
    if (!core || !core->genId)
        return 0;
    // A 2-byte id is written into the low bytes of the zeroed u32.
    uint32_t id = 0;
    if (width == 2) {
        uint16_t id16 = 0;
        // The entry fills a variable of exactly two bytes, so widening it gives the same number on
        // either byte order.
        if (core->genId(counter, &id16, 2) != 0)
            return 0;
        return id16;
    }
    if (core->genId(counter, &id, width) != 0)
        return 0;
    return id;
}

uint32_t QELCoreGenId(void* counter) { return QELCoreGenId(counter, 4); }

int QELCoreLogFallback(int, int, int, const char*, ...) { return QEL_E_CRITICAL; }

// Hands out a pointer because variable arguments cannot be passed on through an ordinary wrapper.
// It is not NULL, so callers can call through it untested.
QELLogEntryFn QELCoreLogFn() {
    QELCommonCoreModule* core = Core();
    if (!core || !core->log)
        return &QELCoreLogFallback;
    return core->log;
}

int QELCoreLogLevel() {
    QELCommonCoreModule* core = Core();
    int level = -1;
    if (!core || !core->logLevel)
        return -1;
    // The status is ignored: if the entry writes nothing, level is still -1.
    core->logLevel(&level);
    return level;
}

const char* QELCoreErrToStr(int code, const char* fallback) {
    QELCommonCoreModule* core = Core();
    const char* text = nullptr;
    // The fallback comes back as the same pointer, not a copy, so it lives only as long as the
    // caller's string.
    if (!core || !core->errToStr || core->errToStr(code, &text) != 0)
        return fallback;
    return text;
}

const char* QELCoreHintToStr(unsigned code, const char* fallback) {
    QELCommonCoreModule* core = Core();
    const char* text = nullptr;
    if (!core || !core->hintToStr || core->hintToStr(code, &text) != 0)
        return fallback;
    return text;
}

int QELCoreLoadModule(const char* path, void** outModule) {
    QELCommonCoreModule* core = Core();
    if (!core || !core->loadModule)
        return QEL_E_CRITICAL;
    return core->loadModule(path, outModule);
}

int QELCoreUnloadModule(void* module) {
    QELCommonCoreModule* core = Core();
    if (!core || !core->unloadModule)
        return QEL_E_CRITICAL;
    return core->unloadModule(module);
}

int QELCoreLogStart(const char* path, int level, int append) {
    QELCommonCoreModule* core = Core();
    if (!core || !core->logStart)
        return QEL_E_CRITICAL;
    return core->logStart(path, level, append);
}

int QELCoreLogStop() {
    QELCommonCoreModule* core = Core();
    if (!core || !core->logStop)
        return QEL_E_CRITICAL;
    return core->logStop();
}

int QELCoreLogRegCb(QELLogCallback callback) {
    QELCommonCoreModule* core = Core();
    if (!core || !core->logRegCb)
        return QEL_E_CRITICAL;
    // The callback is not remembered here: without the entry it is dropped, and a later call does
    // not register it again.
    return core->logRegCb(callback);
}

int QELCoreLogUnregCb(QELLogCallback callback) {
    QELCommonCoreModule* core = Core();
    if (!core || !core->logUnregCb)
        return QEL_E_CRITICAL;
    return core->logUnregCb(callback);
}
