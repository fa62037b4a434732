#pragma once

#include <memory>
#include <string>

#include "client/core/connection_options.h"

namespace qelc::options {

extern const char* const kOptionFileSuffix; // "qelp"

// Writes the set as an option file, replaced atomically. A password is never part of the file,
// even when the set holds one in its own storage rather than in the keyring.
bool exportOptionFile(const QELCBaseOptionSet& options, const std::string& path);

// Reads an option file as connection options; null for a file that is missing, unreadable,
// empty, or a property list that is not an option set.
std::shared_ptr<QELCConnectionOptions> importOptionFile(const std::string& path);

} // namespace qelc::options
