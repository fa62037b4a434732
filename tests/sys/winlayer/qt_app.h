#pragma once

// The application object of a GUI test program, made once before the first test, and waits
// that run the event loop.

#include <functional>

namespace winlayer_test {

// Runs the event loop for the given time.
void pump(int ms);
// Runs the event loop until the condition holds or the time is up; the condition's last value.
bool waitFor(const std::function<bool()>& condition, int timeoutMs = 3000);

} // namespace winlayer_test
