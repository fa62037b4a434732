#pragma once

#include <string>

#include "platform/base/api.h"

namespace qelp {

// The general pasteboard's change counter: it counts the clipboard's change signals since the
// first call of startCounting(), which must run on the main thread once the Qt application exists.
// changeCount() may be read from any thread.
class QEL_PLATFORM_API Pasteboard {
public:
    static void startCounting();
    static long changeCount();
    // Main thread only: the clipboard's text.
    static void setText(const std::string& text);
};

} // namespace qelp
