#pragma once

#include <cstddef>

#include "framework/qel_core_api.h"
#include "framework/qel_export.h"
#include "framework/xtl_mutex.h"

// The exported entry points of the core services library.
QEL_EXPORT int QELCreateBundleEntry(const char* classId, const char* interfaceId, void** out);
QEL_EXPORT int QELLoadModuleEntry(const char* path, void** outModule);
QEL_EXPORT int QELUnloadModuleEntry(void* module);
QEL_EXPORT int QELLogEntry(int level, int flags, int code, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
QEL_EXPORT int QELLogStartEntry(const char* path, int level, int append);
QEL_EXPORT int QELLogStopEntry();
QEL_EXPORT int QELLogRegCbEntry(QELLogCallback callback);
QEL_EXPORT int QELLogUnregCbEntry(QELLogCallback callback);
QEL_EXPORT int QELLogLevelEntry(int* out);
QEL_EXPORT int QELMallocEntry(size_t size, void** out);
QEL_EXPORT int QELReallocEntry(void* block, size_t size, void** out);
QEL_EXPORT int QELFreeEntry(void* block);
QEL_EXPORT int QELGenIdEntry(void* counter, void* out, int width);
QEL_EXPORT int QELErrToStrEntry(int code, const char** out);
QEL_EXPORT int QELHintToStrEntry(unsigned code, const char** out);

namespace qelcore {

// A process-wide recursive lock that is never destroyed: plug-in threads may still log, draw ids
// or create components while the process runs its exit handlers.
xtl::mutex_impl<int>& ImmortalMutex(int which);
enum { REGISTRY_LOCK = 0, LOG_LOCK = 1, ID_LOCK = 2 };

// Scoped hold of a core lock; releases it on every path, exceptions included.
class Hold {
public:
    explicit Hold(xtl::mutex_impl<int>& m) : m_mutex(m) { m_mutex.lock(); }
    ~Hold() { m_mutex.unlock(); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

private:
    xtl::mutex_impl<int>& m_mutex;
};

} // namespace qelcore
