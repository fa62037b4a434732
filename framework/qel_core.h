#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "framework/qel_core_api.h"
#include "framework/qel_result.h"

// The file name of the core services library, looked for in $QEL_LIBRARY_BIN.
constexpr const char* QEL_CORE_LIBRARY_NAME = "libqelcom.so";

// The deliverable's loader of the core services library: the library is opened on the first call
// that needs it, and its 15 entry points are looked up once. Every deliverable compiles its own
// copy. The record is created once, lives until the process ends and is never retried: a
// deliverable whose first call found no core stays without one.
struct QELCommonCoreModule {
    void* handle; // NULL when the library was not opened
    QELCreateBundleEntryFn createBundle;
    QELLoadModuleEntryFn loadModule;
    QELUnloadModuleEntryFn unloadModule;
    QELLogEntryFn log;
    QELLogStartEntryFn logStart;
    QELLogStopEntryFn logStop;
    QELLogRegCbEntryFn logRegCb;
    QELLogUnregCbEntryFn logUnregCb;
    QELMallocEntryFn malloc;
    QELReallocEntryFn realloc;
    QELFreeEntryFn free;
    QELLogLevelEntryFn logLevel;
    QELGenIdEntryFn genId;
    QELErrToStrEntryFn errToStr;
    QELHintToStrEntryFn hintToStr;

    // NULL until the first wrapper call.
    static std::atomic<QELCommonCoreModule*> m_instance;

    // The record, created on first use.
    static QELCommonCoreModule* Get();
};

// A folder of the running program's bundle, "Frameworks" or "Resources" (sibling): the value of
// variable when it is set and not empty (tests point it at the staged tree), else the sibling of
// the program's own folder, found from /proc/self/exe (bin/qelclient: bin/../Frameworks), when
// that folder exists. Into buffer, which holds length + 1 bytes; false, with an empty string,
// when there is none or it does not fit.
bool QELBundleFolder(const char* variable, const char* sibling, char* buffer, uint32_t length);

// Builds "FOLDER/name" into buffer, which holds length + 1 bytes, FOLDER being the bundle's
// Frameworks folder ($QEL_LIBRARY_BIN overrides it); name alone when there is no such folder.
// False, with buffer untouched, for a NULL name or buffer; false, with an empty string, when the
// path does not fit: a cut path could name another file.
bool QELLibraryPath(const char* name, char* buffer, uint32_t length);

// Creates the loader record on first use; true once it exists, whether or not the core opened.
bool QELCoreAvailable();

// Each wrapper calls its entry when the core has it; otherwise it gives the soft result noted.
int QELCoreCreateBundle(const char* clsid, const char* iid, void** out); // -1
void* QELCoreMalloc(size_t size);                                        // NULL
// NULL when the entry fails; the old block is then left as it was.
void* QELCoreRealloc(void* block, size_t size);                          // NULL
int QELCoreFree(void* block);                                            // -1; 0 for NULL
// The next id of counter (NULL: the process-wide counter) of 4 bytes, or of width bytes (2 or 4).
uint32_t QELCoreGenId(void* counter);                                    // 0
uint32_t QELCoreGenId(void* counter, int width);                         // 0
// Writes nothing and returns -1: the log function without a core.
int QELCoreLogFallback(int level, int flags, int code, const char* fmt, ...);
// The core's log entry, called as (level, flags, code, format, ...), or QELCoreLogFallback.
QELLogEntryFn QELCoreLogFn();
int QELCoreLogLevel();                                                   // -1
const char* QELCoreErrToStr(int code, const char* fallback);            // fallback
const char* QELCoreHintToStr(unsigned code, const char* fallback);      // fallback
int QELCoreLoadModule(const char* path, void** outModule);              // -1
int QELCoreUnloadModule(void* module);                                  // -1
int QELCoreLogStart(const char* path, int level, int append);           // -1
int QELCoreLogStop();                                                    // -1
int QELCoreLogRegCb(QELLogCallback callback);                           // -1
int QELCoreLogUnregCb(QELLogCallback callback);                         // -1
