/*
 * Finds the program's directory, sets the library environment, starts configuration and logging,
 * and loads and unloads the plug-ins. startLogAndConfiguration registers an exit handler that
 * takes the logging down again in reverse: console callback first, then the log. Two atomic flags
 * record whether the callback is registered and whether the exit work has run, and one mutex keeps
 * console lines from mixing.
 */
#include "client/core/startup.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "client/core/cfg.h"
#include "framework/qel_core.h"
#include "sys/util/qel_paths.h"

namespace qelc {

namespace {

constexpr size_t kMaxPath = 1023;

std::recursive_mutex& consoleMutex() {
    // Never destroyed: threads may still log while the process's statics go away.
    static auto* mutex = new std::recursive_mutex;
    return *mutex;
}

std::atomic<bool> g_consoleRegistered{false};
std::atomic<bool> g_exitDone{false};

void exitHandler() {
    QELCExitHandler();
}

} // namespace

// "/opt/app/bin" gives "/opt/app", "C:prog" gives "C:" and "/prog" gives an empty string. A path
// without a separator comes back unchanged, so callers that need a directory must check first.
std::string cutAtLastSeparator(const std::string& path) {
    const size_t at = path.find_last_of("/\\:");
    if (at == std::string::npos) {
        return path;
    }
    return path[at] == ':' ? path.substr(0, at + 1) : path.substr(0, at);
}

std::string executableDirectoryFromArgv0(const char* argv0) {
    if (!argv0 || !*argv0) {
        return {};
    }
    std::string copy(argv0, strnlen(argv0, kMaxPath));
    if (copy[0] == '.' || copy.find_first_of("/\\:") == std::string::npos) {
        return {};
    }
    return cutAtLastSeparator(copy);
}

std::string executableDirectory(const char* argv0) {
    char buffer[PATH_MAX];
    // readlink writes no terminator, so the string is built from the returned length. A failure or
    // a result above kMaxPath falls through to argv[0].
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n > 0 && static_cast<size_t>(n) <= kMaxPath) {
        return cutAtLastSeparator(std::string(buffer, static_cast<size_t>(n)));
    }
    return executableDirectoryFromArgv0(argv0);
}

std::string setLibraryEnvironment(const std::string& executableDir) {
    std::string library;
    if (const char* set = ::getenv("QEL_LIBRARY_BIN")) {
        library = set;
    } else {
        // Goes up one level first: "/opt/app/bin" leads to "/opt/app/Frameworks".
        library = cutAtLastSeparator(executableDir) + "/Frameworks";
    }
    ::setenv("QEL_LIBRARY_BIN", library.c_str(), 1);
    ::setenv("QEL_LIBRARY_RES", (library + "/../Resources").c_str(), 1);
    return library;
}

bool isLogLevelOption(const char* argument) {
    return argument && ::strcasecmp(argument, "-d") == 0;
}

int logLevelFromArguments(int argc, char** argv) {
    int level = -1;
    for (int i = 1; i < argc; ++i) {
        if (!argv[i] || !*argv[i]) {
            continue;
        }
        // The value is consumed with its option, so "-d -d 3" yields 0: the second "-d" is read as
        // a number and the 3 is passed over. A "-d" at the very end has no value and is ignored.
        if (isLogLevelOption(argv[i]) && i + 1 < argc) {
            level = argv[i + 1] ? ::atoi(argv[i + 1]) : 0;
            ++i;
        }
    }
    return level;
}

int QELCConsoleLogCallback(int, int, int code, const char*, const char* letter, const char* text) {
    std::lock_guard<std::recursive_mutex> lock(consoleMutex());
    std::fprintf(stdout, "[%s][%d] %s\n", letter ? letter : "", code, text ? text : "");
    std::fflush(stdout);
    return 0;
}

int startLogAndConfiguration(int argc, char** argv) {
    int level = logLevelFromArguments(argc, argv);
    QELCCfg::Instance().Init(0xFFFFFFFFu);
    CreateDirectoryIfMissing(GetLogsDirectoryFS());
    CreateDirectoryIfMissing(GetAppSupportDirectoryFS());
    std::string logFile;
    // Only an explicit level of 0 or more brings in a log file; without one, or with a negative
    // number, the log starts with an empty file name at the default level.
    if (level >= 0) {
        const char* path = GetLogFilePathFS();
        logFile = path ? path : "";
    } else {
        level = QEL_LOG_LEVEL_DEFAULT;
    }
    if (QELCoreLogStart(logFile.c_str(), level, 0) != 0) {
        std::lock_guard<std::recursive_mutex> lock(consoleMutex());
        std::fprintf(stdout, "WARNING: Log could not be started for \"%s\"\n", logFile.c_str());
        std::fflush(stdout);
    } else if (QELCoreLogRegCb(&QELCConsoleLogCallback) == 0) {
        g_consoleRegistered = true;
    }
    ::atexit(&exitHandler);
    return level;
}

void QELCExitHandler() {
    // The exchange lets one caller through, so a direct call followed by the atexit one does the
    // work once.
    if (g_exitDone.exchange(true)) {
        return;
    }
    QELCCfg::Instance().Flush();
    if (g_consoleRegistered.exchange(false)) {
        QELCoreLogUnregCb(&QELCConsoleLogCallback);
    }
    QELCoreLogStop();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

const char* QELCPlugins::fileName(int index) {
    // The order must match enum Index, because the same number selects the name and the handle.
    static const char* const names[Count] = {"libqelnet.so",   "libqelcsys.so",   "libqelcpeer.so",
                                             "libqelcmenu.so", "libqelcprint.so", "libqelcsound.so"};
    return index >= 0 && index < Count ? names[index] : nullptr;
}

void QELCPlugins::loadLibs() {
    for (int i = 0; i < Count; ++i) {
        if (m_handles[i]) {
            continue;
        }
        char path[kMaxPath + 1];
        if (!QELLibraryPath(fileName(i), path, kMaxPath)) {
            QELCoreLogFn()(QEL_LOG_LEVEL_DEFAULT, QEL_LOG_ERROR, 0, "QELCln: Plug-in path too long: %s",
                           fileName(i));
            continue;
        }
        const int result = QELCoreLoadModule(path, &m_handles[i]);
        if (result != 0 || !m_handles[i]) {
            // Clears whatever a failed load left in the slot, so isLoaded stays false, unloadLibs
            // skips it and a later loadLibs tries again.
            m_handles[i] = nullptr;
            QELCoreLogFn()(QEL_LOG_LEVEL_DEFAULT, QEL_LOG_WARNING, result, "QELCln: Plug-in missing: %s",
                           path);
        } else {
            QELCoreLogFn()(QEL_LOG_LEVEL_DEFAULT, QEL_LOG_INFO, 0, "QELCln: Plug-in loaded: %s", fileName(i));
        }
    }
}

void QELCPlugins::unloadLibs() {
    // Differs from the loading order on purpose of the list alone: the loop follows these entries,
    // so a new plug-in must be added here too or it stays loaded.
    static const int order[Count] = {Menu, Peer, Sys, Net, Print, Sound};
    for (int i : order) {
        if (m_handles[i]) {
            const int result = QELCoreUnloadModule(m_handles[i]);
            m_handles[i] = nullptr;
            QELCoreLogFn()(QEL_LOG_LEVEL_DEFAULT, QEL_LOG_INFO, result, "QELCln: Plug-in unloaded: %s",
                           fileName(i));
        }
    }
}

} // namespace qelc
