/*
 * Puts the localised product name in place of "Untitled" in window titles, and the localised
 * "Connection" in place of a leading product name in window-list items; titles without those
 * prefixes come back unchanged.
 */
#include "client/ui/window_title.h"

#include "client/core/bundle.h"

std::string windowTitleForDocumentDisplayName(const std::string& displayName) {
    static const std::string untitled = "Untitled";
    if (displayName.empty() || displayName.compare(0, untitled.size(), untitled) != 0) {
        return displayName;
    }
    const std::string brand = qelc::localizedString("qelclient", "");
    std::string title = displayName;
    // Stepping past the inserted name avoids an endless loop if it contains "Untitled" itself.
    for (size_t at = 0; (at = title.find(untitled, at)) != std::string::npos; at += brand.size()) {
        title.replace(at, untitled.size(), brand);
    }
    return title;
}

std::string validateWindowsItemString(const std::string& title) {
    std::string prefix = "qelclient";
    if (title.find(prefix) != 0) {
        prefix = qelc::localizedString("qelclient", "");
    }
    if (prefix.empty() || title.compare(0, prefix.size(), prefix) != 0) {
        return title;
    }
    return qelc::localizedString("Connection", "") + title.substr(prefix.size());
}
