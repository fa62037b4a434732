// Job documents as the print fuzz target keeps them: in memory. It links in place of the
// platform's job_file.cpp, so that no input makes, writes, syncs and deletes files in a private
// directory (every job's first and last chunks cost more in system calls than the component's
// work on the job). The real store's behaviour on disk is the platform tests' to check.
//
// What the component hands it is checked as the real store would be: the name of a document is
// made from a job header that the server chose, and a name the real store would refuse (empty,
// dots only, with a '/') is a fault of the component's naming here, reported at once; the size
// limit holds as on disk. The target's printing system asks whether a path it is given is that of
// a closed document (MemoryJobFileReady).

#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/print/memory_job_file.h"
#include "platform/print/job_file.h"

namespace {

// The one document that exists, if any: its path and whether it was closed whole.
std::string g_path;
bool g_closed = false;

bool PlainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

[[noreturn]] void Fault(const char* what, const std::string& name) {
    std::fprintf(stderr, "job document: %s: \"%s\"\n", what, name.c_str());
    std::abort();
}

} // namespace

bool MemoryJobFileReady(const std::string& path) {
    return !path.empty() && path == g_path && g_closed;
}

namespace qelp::print {

std::string JobDirectory() {
    return "/run/user/qelprint-fuzz";
}

bool JobFile::Create(const std::string& directory, const std::string& base, const std::string& extension) {
    Remove();
    if (directory.empty()) return false;
    if (!PlainName(base)) Fault("not a plain file name", base);
    if (extension.find('/') != std::string::npos) Fault("an extension with a '/'", extension);
    // One component and one job at a time: a second document while one exists would be a job
    // that the component lost track of.
    if (!g_path.empty()) Fault("a second document while one exists", g_path);
    m_fd = 0;
    m_size = 0;
    m_tooLarge = false;
    m_path = directory + "/" + base + "." + extension;
    g_path = m_path;
    g_closed = false;
    return true;
}

bool JobFile::Append(const void*, size_t size) {
    if (m_fd < 0) return false;
    if (size > m_limit - m_size) {
        m_tooLarge = true;
        return false;
    }
    m_size += size;
    return true;
}

bool JobFile::Close() {
    if (m_fd < 0) return !m_path.empty();
    m_fd = -1;
    g_closed = true;
    return true;
}

void JobFile::Remove() {
    m_fd = -1;
    if (!m_path.empty()) {
        if (m_path == g_path) {
            g_path.clear();
            g_closed = false;
        }
        m_path.clear();
    }
}

} // namespace qelp::print
