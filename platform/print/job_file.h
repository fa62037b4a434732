#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qelp::print {

// The directory for job documents: private to the user (mode 0700, checked), empty when it
// cannot be had.
std::string JobDirectory();

// A job's document on disk. It is created exclusively, never through a link and never over an
// existing file, and removed when the object goes. It holds at most its limit: the directory is
// on the runtime tmpfs, in memory, and the bytes come from a server.
class JobFile {
public:
    static constexpr std::uint64_t kMaxBytes = std::uint64_t{512} << 20;

    explicit JobFile(std::uint64_t limit = kMaxBytes) : m_limit(limit) {}
    ~JobFile() { Remove(); }
    JobFile(const JobFile&) = delete;
    JobFile& operator=(const JobFile&) = delete;

    // Creates directory/base.extension, or directory/base-N.extension when that name is taken.
    // base must be a plain file name. False when no file could be made.
    bool Create(const std::string& directory, const std::string& base, const std::string& extension);
    // Writes every byte at the end of the file; false when the file is not open, a write fails or
    // the file would grow past its limit (then nothing is written and TooLarge() says so).
    bool Append(const void* data, size_t size);
    bool TooLarge() const { return m_tooLarge; }
    // Closes the file and keeps it; false when an earlier write may not have reached it.
    bool Close();
    // Closes and deletes the file.
    void Remove();

    bool IsOpen() const { return m_fd >= 0; }
    const std::string& Path() const { return m_path; }

private:
    std::uint64_t m_limit;
    std::uint64_t m_size = 0;
    bool m_tooLarge = false;
    int m_fd = -1;
    std::string m_path;
};

} // namespace qelp::print
