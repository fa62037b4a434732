#pragma once

#include <optional>
#include <string>

namespace qelc {

// The application's identifier: the name of its user-defaults domain and the keychain service of
// its own item.
const std::string& bundleIdentifier();

// The path of a file in the application's resources ($QEL_LIBRARY_RES, else ../Resources beside
// the running program); nothing when it is not there.
std::optional<std::string> resourcePath(const std::string& fileName);

// The translation of the key in the application's string table (the resource "Localizable.plist",
// a dictionary of strings); for a missing key the value when it is not empty, else the key itself.
std::string localizedString(const std::string& key, const std::string& value);

} // namespace qelc
