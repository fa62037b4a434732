/*
 * Works out the user's directories from environment variables, with fixed fallbacks, and makes
 * directories and temporary files. The path lookups build on one another, down to the home
 * directory, and read the environment afresh on each call. A relative or unset variable comes back
 * as an empty string, which selects the fallback.
 */
#include "platform/base/user_dirs.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace qelp {

namespace {

// An XDG variable counts only when it holds an absolute path.
std::string absoluteVariable(const char* name) {
    const char* value = ::getenv(name);
    if (value && value[0] == '/') {
        return value;
    }
    return {};
}

} // namespace

std::string homeDirectory() {
    std::string home = absoluteVariable("HOME");
    if (!home.empty()) {
        return home;
    }
    struct passwd pw {};
    struct passwd* found = nullptr;
    // The strings that pw points to live in this buffer, so the result is copied into a
    // std::string before it goes. A zero return with found still null means the user has no entry.
    std::vector<char> buffer(16384);
    if (::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir) {
        return found->pw_dir;
    }
    return "/";
}

std::string libraryDirectory() {
    std::string dir = absoluteVariable("XDG_DATA_HOME");
    return dir.empty() ? homeDirectory() + "/.local/share" : dir;
}

std::string applicationSupportDirectory() {
    return libraryDirectory();
}

std::string logsDirectory() {
    return libraryDirectory() + "/Logs";
}

std::string configDirectory() {
    std::string dir = absoluteVariable("XDG_CONFIG_HOME");
    return dir.empty() ? homeDirectory() + "/.config" : dir;
}

std::string temporaryDirectory() {
    std::string dir = absoluteVariable("TMPDIR");
    // "/tmp/" becomes "/tmp", so callers can append "/" and a name; the size test keeps a bare "/"
    // from becoming empty.
    while (dir.size() > 1 && dir.back() == '/') {
        dir.pop_back();
    }
    return dir.empty() ? "/tmp" : dir;
}

bool createDirectories(const std::string& path, mode_t mode) {
    if (path.empty()) {
        return false;
    }
    // Starting at 1 skips a leading slash: "/a/b" tries "/a", then "/a/b".
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos != path.size() && path[pos] != '/') {
            continue;
        }
        const std::string prefix = path.substr(0, pos);
        if (::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) {
            return false;
        }
    }
    // EEXIST is also what mkdir reports for a plain file, so the final path is checked here.
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string privateTemporaryDirectory(const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        return {};
    }
    std::string runtime = absoluteVariable("XDG_RUNTIME_DIR");
    const std::string path = runtime.empty()
                                 ? temporaryDirectory() + "/" + name + "-" + std::to_string(::getuid())
                                 : runtime + "/" + name;
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        return {};
    }
    // Whether we made it or found it, it must be ours alone: someone else may have made it first
    // in a shared directory, or put a link there.
    struct stat st {};
    // lstat does not follow a link, so a link to a directory fails S_ISDIR.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
        (st.st_mode & 077) != 0) {
        return {};
    }
    return path;
}

int createTemporaryFile(const std::string& directory, const std::string& prefix, std::string* path) {
    if (directory.empty() || prefix.find('/') != std::string::npos) {
        return -1;
    }
    // mkostemp writes the chosen name over the six X characters in place, which is why pattern is
    // not const.
    std::string pattern = directory + "/" + prefix + "XXXXXX";
    // mkstemp creates with O_EXCL and mode 0600.
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd >= 0 && path) {
        *path = pattern;
    }
    return fd;
}

} // namespace qelp
