#pragma once

// Reaches the session peer the way the application does: libqelcpeer loaded through the core and
// the peer created by class id. Also collects the core's log lines for tests that check them.

#include <mutex>
#include <string>
#include <vector>

#include "framework/iqel_peer.h"

namespace session_test {

// Loads the plug-in once per process. NULL, with the reason in error, when that fails.
iQELPeer* CreatePeer(std::string* error);

struct LogLine {
    int level;
    int flags;
    int code;
    std::string text;
};

// Collects every line that the core writes while it lives; the level is set to the default.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogLine> Lines() const;
    bool Contains(const std::string& text) const;
};

} // namespace session_test
