#pragma once

// What the tests with stock RDP clients on a private X display share: the client process, shell
// commands, bounded polling and the colours of a window read from an X window dump.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace rdptest {

inline bool on_path(const char* tool) {
    std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// A client process in a process group of its own, stopped by its id when the test ends.
class Client {
public:
    explicit Client(std::vector<std::string> args) {
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        if (posix_spawnp(&m_pid, argv[0], nullptr, &attr, argv.data(), environ) != 0) m_pid = -1;
        posix_spawnattr_destroy(&attr);
    }
    ~Client() { stop(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool running() const { return m_pid > 0; }

    // True when the process ended by itself within limit.
    bool exits_within(std::chrono::milliseconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (m_pid > 0 && std::chrono::steady_clock::now() < deadline) {
            int status;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return m_pid <= 0;
    }

    void stop() {
        if (m_pid <= 0) return;
        ::kill(-m_pid, SIGTERM);
        if (!exits_within(std::chrono::seconds(5))) {
            ::kill(-m_pid, SIGKILL);
            int status;
            ::waitpid(m_pid, &status, 0);
        }
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
};

// Output of a shell command, "" when it fails.
inline std::string shell(const std::string& cmd) {
    std::string out;
    FILE* f = ::popen(cmd.c_str(), "r");
    if (!f) return out;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0)
        out.append(buf.data(), n);
    return ::pclose(f) == 0 ? out : std::string();
}

// The colours of a w x h area of a window as 0xRRGGBB values row by row, read from an X window
// dump (xwd) of it: a big-endian header, the colour map, then the pixels. Empty when the window
// could not be captured or the dump is not of 32-bit true-colour pixels.
inline std::vector<uint32_t> screenshot(const std::string& window, int x, int y, int w, int h) {
    std::string dump = shell("xwd -silent -id " + window);
    auto be32 = [&](size_t field) {
        size_t at = field * 4;
        if (at + 4 > dump.size()) return 0u;
        const auto* p = reinterpret_cast<const uint8_t*>(dump.data() + at);
        return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    };
    const uint32_t headerSize = be32(0), width = be32(4), height = be32(5), byteOrder = be32(7);
    const uint32_t bitsPerPixel = be32(11), bytesPerLine = be32(12), ncolors = be32(19);
    std::vector<uint32_t> colours;
    if (headerSize < 100 || bitsPerPixel != 32 || x < 0 || y < 0 || uint32_t(x + w) > width ||
        uint32_t(y + h) > height)
        return colours;
    const size_t pixels = size_t(headerSize) + size_t(ncolors) * 12;
    if (pixels + size_t(bytesPerLine) * height > dump.size()) return colours;
    for (int row = y; row < y + h; ++row)
        for (int col = x; col < x + w; ++col) {
            const auto* p =
                reinterpret_cast<const uint8_t*>(dump.data() + pixels + size_t(row) * bytesPerLine + col * 4);
            uint32_t v = byteOrder == 0 ? uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16
                                        : uint32_t(p[3]) | uint32_t(p[2]) << 8 | uint32_t(p[1]) << 16;
            colours.push_back(v & 0xFFFFFF);
        }
    return colours;
}

// Polls until the condition holds, within the limit.
template <typename F> bool eventually(F f, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// The first window whose name matches, as xdotool gives its id; "" when none shows within the
// limit.
inline std::string find_window(const std::string& name, std::chrono::milliseconds limit) {
    std::string window;
    eventually(
        [&] {
            window = shell("xdotool search --name '" + name + "' | head -n 1");
            while (!window.empty() && (window.back() == '\n' || window.back() == ' '))
                window.pop_back();
            return !window.empty();
        },
        limit);
    return window;
}

} // namespace rdptest
