#pragma once

#include <cstddef>

#include "framework/qel_result.h"

// The 15 entry points of the core services library, as every deliverable reaches them.

extern "C" {

// A class's create function: (class id as the caller wrote it, interface id or NULL, out).
typedef int (*QELCreateInstanceFn)(const char* classId, const char* interfaceId, void** out);
// The registration callback handed to a module's registration entry.
typedef int (*QELRegisterClassFn)(const char* classId, QELCreateInstanceFn create);
// The one function every plug-in module exports.
typedef int (*QELRegisterBundlesFn)(QELRegisterClassFn registerClass);
// What a plug-in with threads of its own also exports, as "QELUnloadBundlesEntry": the module
// loader calls it before it closes the module, and it stops those threads (its code is still
// mapped then); static destructors are left nothing to wait for.
typedef void (*QELUnloadBundlesFn)();
// A log callback; its result is not looked at.
typedef int (*QELLogCallback)(int level, int flags, int code, const char* timestamp, const char* letter,
                              const char* text);

typedef int (*QELCreateBundleEntryFn)(const char* classId, const char* interfaceId, void** out);
typedef int (*QELLoadModuleEntryFn)(const char* path, void** outModule);
typedef int (*QELUnloadModuleEntryFn)(void* module);
typedef int (*QELLogEntryFn)(int level, int flags, int code, const char* fmt, ...);
typedef int (*QELLogStartEntryFn)(const char* path, int level, int append);
typedef int (*QELLogStopEntryFn)();
typedef int (*QELLogRegCbEntryFn)(QELLogCallback callback);
typedef int (*QELLogUnregCbEntryFn)(QELLogCallback callback);
typedef int (*QELLogLevelEntryFn)(int* out);
typedef int (*QELMallocEntryFn)(size_t size, void** out);
typedef int (*QELReallocEntryFn)(void* block, size_t size, void** out);
typedef int (*QELFreeEntryFn)(void* block);
typedef int (*QELGenIdEntryFn)(void* counter, void* out, int width);
typedef int (*QELErrToStrEntryFn)(int code, const char** out);
typedef int (*QELHintToStrEntryFn)(unsigned code, const char** out);

} // extern "C"

// Log flag bits; the first one set, in this order, gives the line's letter.
enum : int {
    QEL_LOG_FATAL = 0x1,
    QEL_LOG_ERROR = 0x2,
    QEL_LOG_WARNING = 0x4,
    QEL_LOG_INFO = 0x8,
    QEL_LOG_NOTICE = 0x10,
    // Callbacks receive the text with its line breaks; the file and the system log get spaces.
    QEL_LOG_KEEP_BREAKS = 0x20,
};

// The level of the core's own messages and the application's default level.
constexpr int QEL_LOG_LEVEL_DEFAULT = 34;
// Lines of exactly this level also go to the system log.
constexpr int QEL_LOG_LEVEL_SYSLOG = 33;
