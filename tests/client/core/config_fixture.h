/*
 * Helpers shared by the configuration tests. TempHome points the configuration at a throwaway
 * directory, the code under test writes its property list there, and plistlibLeaves reads that
 * file back through Python, so the check does not rest on the project's own reader. LogCapture
 * gathers log lines through a static callback into one static list, which successive captures
 * share.
 */
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "framework/qel_core.h"

namespace cfgtest {

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// The output of a command run through the shell (the tests' own fixed commands only).
inline std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
        return out;
    }
    std::array<char, 4096> buffer{};
    size_t n;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
        out.append(buffer.data(), n);
    }
    ::pclose(pipe);
    return out;
}

// path -> "type value" of every leaf of a property-list file, as Python's plistlib reads it.
inline std::map<std::string, std::string> plistlibLeaves(const std::string& file) {
    const char* source = std::getenv("QEL_SOURCE_DIR");
    const std::string script = std::string(source ? source : ".") + "/tests/client/core/plist_kinds.py";
    std::map<std::string, std::string> leaves;
    std::istringstream lines(run("/usr/bin/python3 " + script + " '" + file + "' 2>&1"));
    for (std::string line; std::getline(lines, line);) {
        const size_t tab = line.find('\t');
        if (tab == std::string::npos) {
            // A line without a tab is not a leaf, for instance Python's error text, which 2>&1
            // merges into the output. It is kept under "error" so a failed run shows up in the
            // map.
            leaves["error"] += line;
            continue;
        }
        std::string rest = line.substr(tab + 1);
        // The first tab after the path separates type from value: "/host/name", tab, "str", tab,
        // "'G'" becomes the entry "str 'G'".
        rest[rest.find('\t')] = ' ';
        leaves[line.substr(0, tab)] = rest;
    }
    return leaves;
}

// A private configuration home: $XDG_CONFIG_HOME points into a fresh directory for each test.
class TempHome : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/qelcfg-XXXXXX";
        // mkdtemp replaces the X characters in place, so the pattern must be a writable array and
        // is copied to m_root only afterwards.
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_root = pattern;
        m_config = m_root + "/config";
        ::setenv("XDG_CONFIG_HOME", m_config.c_str(), 1);
    }
    void TearDown() override {
        std::error_code ec;
        // Owner rights come back first, so a test that took them from the root does not block the
        // removal. With the error code neither call throws for a file system error.
        std::filesystem::permissions(m_root, std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(m_root, ec);
    }
    std::string defaultsDir() const { return m_config + "/qelclient"; }
    std::string defaultsFile() const { return defaultsDir() + "/qelclient.plist"; }

    std::string m_root;
    std::string m_config;
};

// Collects the lines of the core's log while alive.
class LogCapture {
public:
    LogCapture() {
        QELCoreLogStop();
        QELCoreLogRegCb(record);
        QELCoreLogStart(nullptr, 40, 0);
        // The list outlives each capture, so lines of an earlier one are dropped here.
        lines().clear();
    }
    ~LogCapture() {
        QELCoreLogUnregCb(record);
        QELCoreLogStop();
    }
    std::string text() {
        std::lock_guard<std::mutex> lock(mutex());
        std::string all;
        for (const auto& l : lines()) {
            all += l + "\n";
        }
        return all;
    }

private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& lines() {
        static std::vector<std::string> l;
        return l;
    }
    // Static because the log takes a plain function; the lock lets it run on another thread than
    // text().
    static int record(int, int, int, const char*, const char*, const char* text) {
        std::lock_guard<std::mutex> lock(mutex());
        lines().push_back(text ? text : "");
        return 0;
    }
};

} // namespace cfgtest
