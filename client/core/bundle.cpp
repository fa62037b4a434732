/*
 * Finds resource files and serves translated texts from one property list. localizedString looks
 * in stringTable, which on first use asks resourcePath for the list, and that builds on
 * resourcesDirectory. The table is loaded once per process, so a later change to the file is not
 * seen.
 */
#include "client/core/bundle.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "platform/base/log_functions.h"
#include "platform/base/property_list.h"
#include "platform/base/user_defaults.h"

namespace qelc {

namespace {

// The string table is a small resource of our own; anything bigger is not one.
constexpr size_t kMaxStringTableBytes = 4u * 1024 * 1024;

std::string resourcesDirectory() {
    if (const char* res = std::getenv("QEL_LIBRARY_RES"); res && *res) {
        return res;
    }
    char exe[4096];
    // readlink adds no terminating NUL, so the string is built from the returned length.
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) {
        return {};
    }
    std::string path(exe, static_cast<size_t>(n));
    path.erase(path.rfind('/'));
    return path + "/../Resources";
}

const qelp::Value& stringTable() {
    // An unreadable list is logged once and leaves an empty dictionary, so lookups still fall back
    // to the value or key.
    static const qelp::Value table = [] {
        const auto path = resourcePath("Localizable.plist");
        if (!path) {
            return qelp::Value::dictionary();
        }
        std::string problem;
        const auto text = qelp::readFileBounded(*path, kMaxStringTableBytes, &problem);
        auto value = text ? qelp::readPropertyList(text->data(), text->size()) : std::nullopt;
        if (!value || value->kind() != qelp::Value::Kind::Dictionary) {
            const qelp::Value where(*path);
            __NSDHLogPefixFu(2, "localizedString", "Unreadable string table '%@'", &where);
            return qelp::Value::dictionary();
        }
        return *value;
    }();
    return table;
}

} // namespace

const std::string& bundleIdentifier() {
    static const std::string identifier = "qelclient";
    return identifier;
}

std::optional<std::string> resourcePath(const std::string& fileName) {
    // Only direct entries of the directory can be found: "a/b" is refused here, while ".." has no
    // slash but fails the regular-file test below.
    if (fileName.empty() || fileName.find('/') != std::string::npos) {
        return std::nullopt;
    }
    const std::string directory = resourcesDirectory();
    if (directory.empty()) {
        return std::nullopt;
    }
    const std::string path = directory + "/" + fileName;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return std::nullopt;
    }
    return path;
}

std::string localizedString(const std::string& key, const std::string& value) {
    const qelp::Value* hit = stringTable().find(key);
    // An entry of another kind counts as missing.
    if (hit && hit->kind() == qelp::Value::Kind::String) {
        return hit->text();
    }
    return value.empty() ? key : value;
}

} // namespace qelc
