/*
 * Answers version questions from two sources: the kernel release, parsed once into a cached
 * Version, and the QEL_PROJECT_VERSION text, parsed anew on each call. The IsSystemVersion
 * functions compare against the cached numbers. The two parsers differ: ParseSystemVersion stops
 * at the first character that is neither digit nor dot, while ParseBundleVersion cuts at dots and
 * converts each piece. Both write through Store, so a caller may pass null for a number it doesn't
 * need.
 */
#include "sys/util/qel_sysinfo.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include <sys/utsname.h>

#include "sys/util/qel_paths.h"

#ifndef QEL_PROJECT_VERSION
// Stands in when the build defines no version; it parses to 0, 0, 0.
#define QEL_PROJECT_VERSION "0.0"
#endif

namespace {

struct Version {
    uint32_t major = 0, minor = 0, fix = 0;
};

const Version& SystemVersion() {
    // v is written only inside call_once, so later readers need no lock. When uname fails the
    // version stays 0.0.0, and IsSystemVersionAtLeast(1, 0) is then false.
    static std::once_flag once;
    static Version v;
    std::call_once(once, [] {
        utsname u;
        if (uname(&u) == 0) ParseSystemVersion(u.release, &v.major, &v.minor, &v.fix);
    });
    return v;
}

void Store(uint32_t* p, uint32_t v) {
    if (p) *p = v;
}

// The integer at the start of a text, as a string-to-integer conversion reads it: 0 when the
// text does not start with a number.
uint32_t IntValue(const std::string& s) {
    // strtol stops at the first character that doesn't fit, so "3b2" gives 3; a sign is accepted,
    // and "-1" becomes 4294967295 in the cast.
    return uint32_t(std::strtol(s.c_str(), nullptr, 10));
}

} // namespace

void ParseSystemVersion(const char* release, uint32_t* major, uint32_t* minor, uint32_t* fix) {
    uint32_t parts[3] = {0, 0, 0};
    const char* p = release ? release : "";
    for (int i = 0; i < 3; ++i) {
        if (*p < '0' || *p > '9') break;
        // The 64-bit n has room for one more digit before the clamp, so a long number saturates
        // instead of wrapping: "99999999999" gives 4294967295.
        uint64_t n = 0;
        while (*p >= '0' && *p <= '9')
            n = std::min<uint64_t>(n * 10 + uint64_t(*p++ - '0'), UINT32_MAX);
        parts[i] = uint32_t(n);
        if (*p != '.') break;
        ++p;
    }
    Store(major, parts[0]);
    Store(minor, parts[1]);
    Store(fix, parts[2]);
}

bool ParseBundleVersion(const char* text, uint32_t* major, uint32_t* minor, uint32_t* fix) {
    if (!text || !*text) return false;
    uint32_t parts[3] = {1, 0, 0};
    std::string s(text);
    size_t start = 0;
    // After a trailing dot start equals s.size(), where substr is still valid and gives an empty
    // piece that reads as 0: "2." is 2, 0, 0 and "1..3" is 1, 0, 3.
    for (int i = 0; i < 3 && start <= s.size(); ++i) {
        const size_t dot = s.find('.', start);
        parts[i] = IntValue(s.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    Store(major, parts[0]);
    Store(minor, parts[1]);
    Store(fix, parts[2]);
    return true;
}

int VersionAtLeast(uint32_t sys_major, uint32_t sys_minor, int32_t major, int32_t minor) {
    // Widened to 64 bits so that a negative argument compares as negative; against a uint32_t, -1
    // would turn into 4294967295.
    const int64_t M = sys_major, m = sys_minor;
    return (M == major && m >= minor) || M > major;
}

int VersionAbove(uint32_t sys_major, uint32_t sys_minor, int32_t major, int32_t minor) {
    const int64_t M = sys_major, m = sys_minor;
    // Strict in the minor number only: 6.1 is not above 6.1 but 6.2 is, and 6.0 is above 5.9
    // because the major number decides first.
    return (M == major && m > minor) || M > major;
}

int GetSystemVersion(uint32_t* major, uint32_t* minor, uint32_t* fix) {
    const Version& v = SystemVersion();
    Store(major, v.major);
    Store(minor, v.minor);
    Store(fix, v.fix);
    return 1;
}

int IsSystemVersionAtLeast(int32_t major, int32_t minor) {
    return VersionAtLeast(SystemVersion().major, SystemVersion().minor, major, minor);
}

int IsSystemVersion(uint32_t major, uint32_t minor) {
    return SystemVersion().major == major && SystemVersion().minor == minor;
}

int IsSystemVersionAbove(int32_t major, int32_t minor) {
    return VersionAbove(SystemVersion().major, SystemVersion().minor, major, minor);
}

const char* GetPlatformName() {
    return "MACOSX";
}

bool GetBundleVersion(const char* identifier, uint32_t* major, uint32_t* minor, uint32_t* fix) {
    // A foreign identifier returns before anything is stored, so the caller's numbers keep their
    // old values.
    if (identifier && GetBundleIdentifier() != identifier) return false;
    return ParseBundleVersion(QEL_PROJECT_VERSION, major, minor, fix);
}
