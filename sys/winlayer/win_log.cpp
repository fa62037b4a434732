#include "sys/winlayer/win_log.h"

#include <cstdarg>
#include <cstdio>

namespace winlayer {

void logWarning(const char* format, ...) {
    char text[512];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    std::fprintf(stderr, "QELCln: %s\n", text);
}

void logErrorIn(const char* function, const char* format, ...) {
    char text[512];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    std::fprintf(stderr, "QELCln: [%s]: %s\n", function, text);
}

} // namespace winlayer
