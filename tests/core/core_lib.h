/*
 * Loads the core services library into the test process and exposes its entries as typed function
 * pointers. A test creates the struct, calls Open, and uses the pointers if that returned true;
 * before then they are null. The path helpers read their directories from environment variables
 * and fall back to the working directory.
 */
#pragma once

#include <dlfcn.h>

#include <cstdlib>
#include <string>

#include "framework/qel_core_api.h"

// The real core services library, opened from the staged Frameworks directory the way a
// deliverable reaches it: at run time, with every entry looked up by name.
struct CoreLib {
    void* handle = nullptr;
    QELCreateBundleEntryFn CreateBundle = nullptr;
    QELLoadModuleEntryFn LoadModule = nullptr;
    QELUnloadModuleEntryFn UnloadModule = nullptr;
    QELLogEntryFn Log = nullptr;
    QELLogStartEntryFn LogStart = nullptr;
    QELLogStopEntryFn LogStop = nullptr;
    QELLogRegCbEntryFn LogRegCb = nullptr;
    QELLogUnregCbEntryFn LogUnregCb = nullptr;
    QELLogLevelEntryFn LogLevel = nullptr;
    QELMallocEntryFn Malloc = nullptr;
    QELReallocEntryFn Realloc = nullptr;
    QELFreeEntryFn Free = nullptr;
    QELGenIdEntryFn GenId = nullptr;
    QELErrToStrEntryFn ErrToStr = nullptr;
    QELHintToStrEntryFn HintToStr = nullptr;

    static std::string LibraryDir() {
        const char* dir = std::getenv("QEL_LIBRARY_BIN");
        return dir ? dir : ".";
    }
    static std::string FixturePath(const char* name) {
        const char* dir = std::getenv("QEL_TEST_FIXTURES");
        return std::string(dir ? dir : ".") + "/" + name;
    }

    bool Open() {
        // The slash makes dlopen treat this as a path and skip its library search, even with the
        // fallback directory. RTLD_NOW reports unresolved functions here instead of at their first
        // call.
        handle = dlopen((LibraryDir() + "/libqelcom.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle)
            return false;
        // The chain stops at the first missing name, leaving the later pointers null.
        return Bind(CreateBundle, "QELCreateBundleEntry") && Bind(LoadModule, "QELLoadModuleEntry") &&
               Bind(UnloadModule, "QELUnloadModuleEntry") && Bind(Log, "QELLogEntry") &&
               Bind(LogStart, "QELLogStartEntry") && Bind(LogStop, "QELLogStopEntry") &&
               Bind(LogRegCb, "QELLogRegCbEntry") && Bind(LogUnregCb, "QELLogUnregCbEntry") &&
               Bind(LogLevel, "QELLogLevelEntry") && Bind(Malloc, "QELMallocEntry") &&
               Bind(Realloc, "QELReallocEntry") && Bind(Free, "QELFreeEntry") && Bind(GenId, "QELGenIdEntry") &&
               Bind(ErrToStr, "QELErrToStrEntry") && Bind(HintToStr, "QELHintToStrEntry");
    }

private:
    // F is deduced from the field, so the cast follows its declared type. dlsym knows just the
    // name and cannot detect a different signature.
    template <typename F>
    bool Bind(F& fn, const char* name) {
        fn = reinterpret_cast<F>(dlsym(handle, name));
        return fn != nullptr;
    }
};
