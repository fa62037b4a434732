#pragma once

#include <sys/types.h>

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/base/api.h"
#include "platform/base/property_list.h"

namespace qelp {

// Replaces the file at path with the bytes so that a reader sees either the old file or the whole
// new one, never a part: a temporary file in the same directory is written, synced and renamed
// over the path, and the directory is synced. The new file gets the mode. On failure the old file
// is left as it was, the temporary file is removed and the reason is stored in error.
QEL_PLATFORM_API bool writeFileAtomically(const std::string& path, const void* bytes, size_t size,
                                          mode_t mode = 0600, std::string* error = nullptr);

// Reads a whole regular file of at most maxBytes. Nothing when it is missing, not a regular file,
// larger than the bound or unreadable; error then says why (empty when the file does not exist).
QEL_PLATFORM_API std::optional<std::string> readFileBounded(const std::string& path, size_t maxBytes,
                                                            std::string* error = nullptr);

// The user-defaults store: one persistent domain (a dictionary) per name, each kept as an XML
// property list "<name>.plist" with mode 0600 in the store's directory. Domains are read from
// their files on first use and written by synchronize(). Thread-safe.
class QEL_PLATFORM_API UserDefaults {
public:
    // The application's store, in $XDG_CONFIG_HOME/qelclient (directory taken at first use).
    static UserDefaults& standard();

    explicit UserDefaults(std::string directory);
    UserDefaults(const UserDefaults&) = delete;
    UserDefaults& operator=(const UserDefaults&) = delete;

    // The domain, or nothing when it has no file or the file is not a property-list dictionary;
    // problem then says what was wrong with a file that exists (empty when there was none). A bad
    // file is left in place: it is replaced only by the next successful synchronize().
    std::optional<Value> persistentDomain(const std::string& name, std::string* problem = nullptr);
    // Replaces the domain in memory; synchronize() writes it. A name that could leave the
    // directory ("", ".", "..", or one with a "/") is refused.
    bool setPersistentDomain(Value domain, const std::string& name);

    // Writes every domain changed since it was last written. False when a write failed; that domain
    // stays changed, so a later call tries again, and error says why.
    bool synchronize(std::string* error = nullptr);

    const std::string& directory() const { return m_directory; }
    std::string pathForDomain(const std::string& name) const;

private:
    struct Domain {
        std::optional<Value> value;
        bool loaded = false;
        bool changed = false;
    };
    Domain& load(const std::string& name, std::string* problem);

    std::mutex m_mutex;
    std::string m_directory;
    std::map<std::string, Domain> m_domains;
};

} // namespace qelp
