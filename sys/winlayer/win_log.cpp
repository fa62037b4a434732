/*
 * Turns variadic calls into va_list calls to the platform's log functions, with a fixed flag value
 * of 4 for warnings and 2 for errors.
 */
#include "sys/winlayer/win_log.h"

#include <cstdarg>

#include "platform/base/log_functions.h"

namespace winlayer {

void logWarning(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    __NSDHLogPefixV(4, format, ap);
    va_end(ap);
}

void logErrorIn(const char* function, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    __NSDHLogPefixVFu(2, function, format, ap);
    va_end(ap);
}

} // namespace winlayer
