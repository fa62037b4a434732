#pragma once

namespace winlayer {

// A warning line of the window layer ("QELCln: " and the text) on the process's error output.
void logWarning(const char* format, ...) __attribute__((format(printf, 1, 2)));
// An error line with the name of the function that reports it.
void logErrorIn(const char* function, const char* format, ...) __attribute__((format(printf, 2, 3)));

} // namespace winlayer
