#include "platform/print/job_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/base/user_dirs.h"

namespace qelp::print {

namespace {

// Enough for a queue of jobs of the same name; a name still taken after that many is an attack
// or a leak, and the job fails rather than looping.
constexpr int kMaxSuffix = 1000;

} // namespace

std::string JobDirectory() {
    return privateTemporaryDirectory("qelclient-print");
}

bool JobFile::Create(const std::string& directory, const std::string& base, const std::string& extension) {
    Remove();
    if (directory.empty() || base.empty() || base == "." || base == ".." ||
        base.find('/') != std::string::npos || extension.find('/') != std::string::npos)
        return false;
    for (int n = 0; n < kMaxSuffix; ++n) {
        std::string path =
            directory + "/" + base + (n ? "-" + std::to_string(n) : std::string()) + "." + extension;
        const int fd =
            ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_APPEND, 0600);
        if (fd >= 0) {
            m_fd = fd;
            m_size = 0;
            m_tooLarge = false;
            m_path = std::move(path);
            return true;
        }
        if (errno != EEXIST) return false;
    }
    return false;
}

bool JobFile::Append(const void* data, size_t size) {
    if (m_fd < 0) return false;
    if (size > m_limit - m_size) {
        m_tooLarge = true;
        return false;
    }
    m_size += size;
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t written = ::write(m_fd, bytes, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes += written;
        size -= size_t(written);
    }
    return true;
}

bool JobFile::Close() {
    if (m_fd < 0) return !m_path.empty();
    const int fd = m_fd;
    m_fd = -1;
    // A full disk can show only here, as the last writes reach it.
    const bool synced = ::fsync(fd) == 0;
    return ::close(fd) == 0 && synced;
}

void JobFile::Remove() {
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    if (!m_path.empty()) {
        ::unlink(m_path.c_str());
        m_path.clear();
    }
}

} // namespace qelp::print
