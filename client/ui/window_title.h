#pragma once

#include <string>

// A document's window title: a display name that begins with "Untitled" shows the localized
// brand in its place ("Untitled 2" becomes the brand followed by " 2"); other names are kept.
std::string windowTitleForDocumentDisplayName(const std::string& displayName);

// A window's entry in the Window menu: a title that begins with "qelclient", or else with the
// localized brand, gets the localized "Connection" in place of that prefix.
std::string validateWindowsItemString(const std::string& title);
