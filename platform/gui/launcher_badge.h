#pragma once

#include <optional>
#include <string>

#include "platform/base/api.h"

namespace qelp {

// The dock badge as the desktop's launcher-entry count: the com.canonical.Unity.LauncherEntry
// "Update" signal for the application's desktop entry on the session bus. Without a session bus
// address in the environment (or a dock that listens) nothing happens. A label that is not a
// whole number hides the count.
QEL_PLATFORM_API void setBadgeLabel(const std::optional<std::string>& label,
                                    const std::string& desktopEntry = "qelclient.desktop");
// The label last set (whether or not anybody heard it); none at first. Main thread.
QEL_PLATFORM_API std::optional<std::string> badgeLabel();

} // namespace qelp
