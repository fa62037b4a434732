#pragma once

#include <string>

// The user's standard directories, the application's own directories and its log file, mapped
// onto the XDG base directories by the platform layer's user directories. The platform-string forms return
// the path as a string (empty when it cannot be found); the FS forms return a C string that lives as long as
// the process, or NULL. Every path except the temporary directory and the bundle identifier is computed once.
//
//   Library, Application Support   $XDG_DATA_HOME, else $HOME/.local/share
//   Logs                           Library/Logs
//   temporary directory            $TMPDIR, else /tmp
//   application's temporary dir.   $XDG_RUNTIME_DIR/<bundle identifier>, else
//                                  <temporary directory>/<bundle identifier>-<uid>: a private
//                                  directory (0700, owned by the user, not a link)
//   bundle name                    the program's file name without its extension

std::string GetUserLibraryDirectory();
const char* GetUserLibraryDirectoryFS();
std::string GetApplicationSupportDirectory();
const char* GetApplicationSupportDirectoryFS();
std::string GetUserLogsDirectory();
const char* GetUserLogsDirectoryFS();
std::string GetLogsDirectory();
const char* GetLogsDirectoryFS();
std::string GetTempDirectory();
const char* GetTempDirectoryFS();
std::string GetBundleName();
const char* GetBundleNameFS();
std::string GetBundleIdentifier();
const char* GetBundleIdentifierFS();
std::string GetAppSupportDirectory();
const char* GetAppSupportDirectoryFS();
std::string GetAppTempDirectory();
const char* GetAppTempDirectoryFS();
std::string GetLogFilePath();
const char* GetLogFilePathFS();

// True when the path ("~" and "~user" expanded) is a directory or was created with its missing
// parents.
bool CreateDirectoryAtPathIfMissing(const std::string& path);
bool CreateDirectoryIfMissing(const char* path);
// The same for a "file://" URL (percent-escapes decoded); false for any other URL.
bool CreateDirectoryAtURLIfMissing(const std::string& url);
bool CreateLogsDirectory();

// "~" or "~/..." becomes the user's home directory, "~name/..." that user's; other paths are
// returned unchanged. Empty when the home directory or the user is unknown.
std::string ExpandTildeInPath(const std::string& path);
