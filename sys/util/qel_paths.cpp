/*
 * Supplies the program's standard directories and names, and creates directories from plain paths,
 * tilde paths and file URLs. Most values are worked out on first use and kept for the life of the
 * process, so later changes in the environment do not reach them. Functions ending in FS return a
 * pointer into such a kept string, or null where the value is empty, and the caller must not free
 * it. An empty string stands for a value that could not be found, and it carries through to the
 * paths built from it.
 */
#include "sys/util/qel_paths.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include <pwd.h>
#include <unistd.h>

#include "platform/base/user_dirs.h"

namespace {

constexpr const char* kBundleIdentifier = "qelclient";

// The home directory of another user, from the password database.
std::string UserHome(const std::string& name) {
    // sysconf returns -1 when the system states no limit, and the fixed size is used then.
    long n = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(n > 0 ? size_t(n) : 16384);
    passwd pw;
    passwd* found = nullptr;
    const int rc = getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found);
    // getpwnam_r returns 0 for an unknown user too and only leaves found null, so both are tested.
    // The directory text lies in buf and must be copied out before buf goes.
    return (rc == 0 && found && found->pw_dir) ? std::string(found->pw_dir) : std::string();
}

std::string Join(const std::string& dir, const std::string& name) {
    // Without this test an empty directory would turn into a path at the file system root, such as
    // "/name".
    return dir.empty() || name.empty() ? std::string() : dir + "/" + name;
}

// The pointer belongs to s, so pass only strings that outlive its use, as the kept ones do.
const char* CStr(const std::string& s) {
    return s.empty() ? nullptr : s.c_str();
}

std::string ProgramName() {
    char buf[PATH_MAX];
    // readlink adds no terminating zero, so the string is built from the returned length.
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return std::string();
    std::string path(buf, size_t(n));
    std::string name = path.substr(path.rfind('/') + 1);
    const size_t dot = name.rfind('.');
    // Drops the last extension only: "client.1.bin" becomes "client.1". A leading dot is part of
    // the name, so ".client" stays whole.
    if (dot != std::string::npos && dot > 0) name.resize(dot);
    return name;
}

// New directories get the default permissions, as the user's umask makes them.
bool MakeDirectories(const std::string& path) {
    return qelp::createDirectories(path, 0777);
}

// A value computed once per process and kept.
template <typename Fn> const std::string& Kept(std::once_flag& once, std::string& value, Fn fn) {
    // Threads that arrive during the first computation wait for it. Afterwards value is not
    // written again and can be read without a lock. If fn throws, the flag stays unset and the
    // next call tries again.
    std::call_once(once, [&] { value = fn(); });
    return value;
}

// Each use creates a function with its own flag and string, so one kept value can be computed from
// another without waiting on its own flag.
#define QEL_KEPT_PATH(name, expr)                                                                            \
    const std::string& name() {                                                                              \
        static std::once_flag once;                                                                          \
        static std::string value;                                                                            \
        return Kept(once, value, [] { return std::string(expr); });                                          \
    }

// Entries that build on others must come after them. The log file tests its parts itself because
// adding ".log" to an empty Join result would give a path that looks valid.
QEL_KEPT_PATH(KeptLibrary, qelp::libraryDirectory())
QEL_KEPT_PATH(KeptSupport, qelp::applicationSupportDirectory())
QEL_KEPT_PATH(KeptLogs, qelp::logsDirectory())
QEL_KEPT_PATH(KeptTemp, qelp::temporaryDirectory())
QEL_KEPT_PATH(KeptBundleName, ProgramName())
QEL_KEPT_PATH(KeptAppSupport, Join(KeptSupport(), KeptBundleName()))
QEL_KEPT_PATH(KeptLogFile, KeptLogs().empty() || KeptBundleName().empty()
                               ? std::string()
                               : Join(KeptLogs(), KeptBundleName()) + ".log")
QEL_KEPT_PATH(KeptAppTemp, qelp::privateTemporaryDirectory(kBundleIdentifier))

#undef QEL_KEPT_PATH

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

std::string GetUserLibraryDirectory() {
    return KeptLibrary();
}
const char* GetUserLibraryDirectoryFS() {
    return CStr(KeptLibrary());
}
std::string GetApplicationSupportDirectory() {
    return KeptSupport();
}
const char* GetApplicationSupportDirectoryFS() {
    return CStr(KeptSupport());
}
std::string GetUserLogsDirectory() {
    return KeptLogs();
}
const char* GetUserLogsDirectoryFS() {
    return CStr(KeptLogs());
}
std::string GetLogsDirectory() {
    return KeptLogs();
}
const char* GetLogsDirectoryFS() {
    return CStr(KeptLogs());
}
std::string GetTempDirectory() {
    // Asks again at each call, whereas the FS form below returns the value kept from its first
    // use, since its pointer has to stay valid.
    return qelp::temporaryDirectory();
}
const char* GetTempDirectoryFS() {
    return CStr(KeptTemp());
}
std::string GetBundleName() {
    return KeptBundleName();
}
const char* GetBundleNameFS() {
    return CStr(KeptBundleName());
}
std::string GetBundleIdentifier() {
    return kBundleIdentifier;
}
const char* GetBundleIdentifierFS() {
    return kBundleIdentifier;
}
std::string GetAppSupportDirectory() {
    return KeptAppSupport();
}
const char* GetAppSupportDirectoryFS() {
    return CStr(KeptAppSupport());
}
std::string GetAppTempDirectory() {
    return KeptAppTemp();
}
const char* GetAppTempDirectoryFS() {
    return CStr(KeptAppTemp());
}
std::string GetLogFilePath() {
    return KeptLogFile();
}
const char* GetLogFilePathFS() {
    return CStr(KeptLogFile());
}

std::string ExpandTildeInPath(const std::string& path) {
    if (path.empty() || path[0] != '~') return path;
    const size_t slash = path.find('/');
    // In "~/docs" the slash is at index 1, so the name has length 0 and the current user's home is
    // used; "~user/docs" gives the name "user".
    const std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    const std::string home = user.empty() ? qelp::homeDirectory() : UserHome(user);
    // An unknown home gives an empty result instead of a path with the tilde left in.
    if (home.empty()) return std::string();
    return slash == std::string::npos ? home : home + path.substr(slash);
}

bool CreateDirectoryAtPathIfMissing(const std::string& path) {
    return MakeDirectories(ExpandTildeInPath(path));
}

bool CreateDirectoryIfMissing(const char* path) {
    // The null test must come first, because the call converts the pointer to a std::string.
    return path && CreateDirectoryAtPathIfMissing(path);
}

bool CreateDirectoryAtURLIfMissing(const std::string& url) {
    static const std::string kScheme = "file://";
    if (url.compare(0, kScheme.size(), kScheme) != 0) return false;
    std::string rest = url.substr(kScheme.size());
    // After an optional "localhost" the rest must begin with a slash, so a URL naming another host
    // is refused.
    if (rest.compare(0, 9, "localhost") == 0) rest.erase(0, 9);
    if (rest.empty() || rest[0] != '/') return false;
    std::string path;
    for (size_t i = 0; i < rest.size(); ++i) {
        // An escape counts only with two hex digits after it; otherwise the percent sign is kept
        // as it stands. "%41" gives 4 * 16 + 1 = 65, the letter A. Decoded characters are not
        // scanned again, so "%2541" becomes "%41".
        if (rest[i] == '%' && i + 2 < rest.size() && HexValue(rest[i + 1]) >= 0 &&
            HexValue(rest[i + 2]) >= 0) {
            path += char(HexValue(rest[i + 1]) * 16 + HexValue(rest[i + 2]));
            i += 2;
        } else {
            path += rest[i];
        }
    }
    // An escape of "%00" puts a zero byte in the path, and C file calls would stop reading there
    // and act on a shorter path.
    if (path.find('\0') != std::string::npos) return false;
    // The path goes straight to MakeDirectories, so a tilde in a URL is an ordinary character.
    return MakeDirectories(path);
}

bool CreateLogsDirectory() {
    return CreateDirectoryAtPathIfMissing(GetLogsDirectory());
}
