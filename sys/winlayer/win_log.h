#pragma once

namespace winlayer {

// A warning line of the window layer through the platform's log functions (flags 4).
void logWarning(const char* format, ...) __attribute__((format(printf, 1, 2)));
// An error line (flags 2) with the name of the function that reports it.
void logErrorIn(const char* function, const char* format, ...) __attribute__((format(printf, 2, 3)));

} // namespace winlayer
