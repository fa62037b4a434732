#pragma once

#include <sys/types.h>

#include <string>

#include "platform/base/api.h"

namespace qelp {

// The user's directories, from the XDG variables (relative values are ignored, as the XDG rules
// say) or their defaults under the home directory. None of these creates anything.
QEL_PLATFORM_API std::string homeDirectory();               // $HOME, else the password database
QEL_PLATFORM_API std::string libraryDirectory();            // $XDG_DATA_HOME, else ~/.local/share
QEL_PLATFORM_API std::string applicationSupportDirectory(); // the same as the library directory
QEL_PLATFORM_API std::string logsDirectory();               // the library directory + "/Logs"
QEL_PLATFORM_API std::string configDirectory();             // $XDG_CONFIG_HOME, else ~/.config
QEL_PLATFORM_API std::string temporaryDirectory();          // $TMPDIR, else /tmp; shared with others

// Makes the directory and its missing parents (new ones with the mode). True when the path is a
// directory afterwards.
QEL_PLATFORM_API bool createDirectories(const std::string& path, mode_t mode = 0700);

// A directory for this user's temporary files that nobody else can enter or replace:
// $XDG_RUNTIME_DIR/name when that is set, else temporaryDirectory()/name-uid. It is made with mode
// 0700 when missing; one that exists must be a real directory (not a symbolic link) owned by the
// user with no access for group or others. Empty when the name is not a plain file name or the
// directory fails these checks.
QEL_PLATFORM_API std::string privateTemporaryDirectory(const std::string& name);

// Creates a new file with a unique name (prefix followed by random characters) in the directory,
// exclusively and with mode 0600. Returns its descriptor and stores its path, or -1.
QEL_PLATFORM_API int createTemporaryFile(const std::string& directory, const std::string& prefix,
                                         std::string* path);

} // namespace qelp
