/*
 * Keeps named property-list dictionaries in memory, each backed by a .plist file in one directory.
 * A domain's file is read at most once, on first request; a domain that is set replaces the memory
 * copy and is marked changed, and reaches disk only when synchronize runs. Reads are bounded in
 * size, and writes go through a temporary file that is renamed into place. One mutex guards the
 * domain table and stays held during file access, so a slow disk delays other callers.
 */
#include "platform/base/user_defaults.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/base/user_dirs.h"

namespace qelp {

namespace {

// Reads errno, so it has to run straight after the failing call, before a close or unlink can
// change it.
std::string errnoText(const std::string& what, const std::string& path) {
    return what + " '" + path + "': " + std::strerror(errno);
}

// The name becomes part of a file name in the store's directory; a slash, as in "a/b", would lead
// into another directory.
bool validDomainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// "/a/b" gives "/a", "/a" gives "/", and "a" gives ".".
std::string parentOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// write may take only part of the data: if 4 of 10 bytes go out, the pointer moves on by 4 and the
// loop retries with 6. An interrupted call is simply repeated.
bool writeAll(int fd, const void* bytes, size_t size) {
    const auto* p = static_cast<const char*>(bytes);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace

// The temporary file sits in the target's own directory because rename cannot cross file systems.
// Readers see either the old content or the new, and a failure before the rename leaves the old
// file as it was.
bool writeFileAtomically(const std::string& path, const void* bytes, size_t size, mode_t mode,
                         std::string* error) {
    auto fail = [&](const std::string& text) {
        if (error) {
            *error = text;
        }
        return false;
    };
    if (path.empty() || path.back() == '/' || (size > 0 && !bytes)) {
        return fail("invalid path or data");
    }
    const std::string directory = parentOf(path);
    std::string temp;
    const int fd = createTemporaryFile(directory, "." + path.substr(directory.size() + 1) + ".", &temp);
    if (fd < 0) {
        return fail(errnoText("cannot create a temporary file in", directory));
    }
    // The temporary file is made 0600; fchmod gives the final mode before anyone can see it.
    bool ok = ::fchmod(fd, mode) == 0;
    std::string reason = ok ? "" : errnoText("cannot set the mode of", temp);
    if (ok && !writeAll(fd, bytes, size)) {
        ok = false, reason = errnoText("cannot write", temp);
    }
    // Synced before the rename, so that after a crash the final name does not refer to data that
    // never reached the disk.
    if (ok && ::fsync(fd) != 0) {
        ok = false, reason = errnoText("cannot sync", temp);
    }
    // close comes first in the condition so that the descriptor is released after an earlier
    // failure too; testing ok second keeps the first reason.
    if (::close(fd) != 0 && ok) {
        ok = false, reason = errnoText("cannot close", temp);
    }
    if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
        ok = false, reason = errnoText("cannot rename the temporary file to", path);
    }
    if (!ok) {
        ::unlink(temp.c_str());
        return fail(reason);
    }
    // The rename is durable only once the directory entry is on disk.
    const int dirFd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Best effort: the new file is already in place, so a failure here does not change the result.
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

std::optional<std::string> readFileBounded(const std::string& path, size_t maxBytes, std::string* error) {
    auto fail = [&](const std::string& text) -> std::optional<std::string> {
        if (error) {
            *error = text;
        }
        return std::nullopt;
    };
    // Without O_NONBLOCK, opening a FIFO that has no writer would hang before the file type could
    // be checked.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        // A missing file gives an empty error text, which lets callers tell it from a real
        // failure.
        return fail(errno == ENOENT ? std::string() : errnoText("cannot open", path));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail("not a regular file: '" + path + "'");
    }
    if (static_cast<unsigned long long>(st.st_size) > maxBytes) {
        ::close(fd);
        return fail("file too large: '" + path + "' (" + std::to_string(st.st_size) + " bytes)");
    }
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            const std::string reason = errnoText("cannot read", path);
            ::close(fd);
            return fail(reason);
        }
        if (n == 0) {
            break;
        }
        // The file may grow after fstat: the bound holds for what is read.
        if (text.size() + static_cast<size_t>(n) > maxBytes) {
            ::close(fd);
            return fail("file too large: '" + path + "'");
        }
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    if (error) {
        error->clear();
    }
    return text;
}

UserDefaults& UserDefaults::standard() {
    static UserDefaults store(configDirectory() + "/qelclient");
    return store;
}

UserDefaults::UserDefaults(std::string directory) : m_directory(std::move(directory)) {}

std::string UserDefaults::pathForDomain(const std::string& name) const {
    return m_directory + "/" + name + ".plist";
}

// The caller holds m_mutex. A problem is reported only by the call that reads the file; later
// calls clear the text and return the remembered domain.
UserDefaults::Domain& UserDefaults::load(const std::string& name, std::string* problem) {
    Domain& domain = m_domains[name];
    if (problem) {
        problem->clear();
    }
    if (domain.loaded) {
        return domain;
    }
    // Set before reading, so a missing or malformed file is not tried again on each request; the
    // value then stays empty.
    domain.loaded = true;
    std::string error;
    const auto text = readFileBounded(pathForDomain(name), kMaxPropertyListBytes, &error);
    if (!text) {
        if (problem) {
            *problem = error;
        }
        return domain;
    }
    auto value = readPropertyList(text->data(), text->size());
    if (!value || value->kind() != Value::Kind::Dictionary) {
        if (problem) {
            *problem = "not a property-list dictionary: '" + pathForDomain(name) + "'";
        }
        return domain;
    }
    domain.value = std::move(value);
    return domain;
}

std::optional<Value> UserDefaults::persistentDomain(const std::string& name, std::string* problem) {
    if (!validDomainName(name)) {
        return std::nullopt;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // The result is built before the lock is released, so another thread cannot replace the domain
    // meanwhile.
    return load(name, problem).value;
}

bool UserDefaults::setPersistentDomain(Value domain, const std::string& name) {
    if (!validDomainName(name) || domain.kind() != Value::Kind::Dictionary) {
        return false;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    Domain& entry = m_domains[name];
    // Keeps a later load from overwriting the new value with the file's content.
    entry.loaded = true;
    entry.value = std::move(domain);
    entry.changed = true;
    return true;
}

// A failed domain does not stop the others. It stays marked as changed, so the next call tries it
// again; with several failures, error holds the last one.
bool UserDefaults::synchronize(std::string* error) {
    std::lock_guard<std::mutex> lock(m_mutex);
    bool ok = true;
    for (auto& [name, domain] : m_domains) {
        if (!domain.changed || !domain.value) {
            continue;
        }
        std::string reason;
        const auto xml = writeXmlPropertyList(*domain.value);
        if (!xml) {
            reason = "the domain '" + name + "' cannot be written as a property list";
        } else if (!createDirectories(m_directory, 0700)) {
            reason = errnoText("cannot create", m_directory);
        } else if (writeFileAtomically(pathForDomain(name), xml->data(), xml->size(), 0600, &reason)) {
            domain.changed = false;
            continue;
        }
        ok = false;
        if (error) {
            *error = reason;
        }
    }
    return ok;
}

} // namespace qelp
