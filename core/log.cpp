// The process log: a file, the system log (level 33 only) and registered callbacks.
#include <syslog.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "core/core.h"
#include "framework/qel_vector.h"

namespace qelcore {
namespace {

constexpr int kLevelMax = 127;
constexpr size_t kTextSize = 65535;

struct QELLogger {
    FILE* file = nullptr;
    std::atomic<int> level{-1}; // read without the lock by the level tests
    char path[1024] = {};
    char text[kTextSize] = {};
    char timestamp[32] = {};
    QELVector<QELLogCallback> callbacks;
};

xtl::mutex_impl<int>& LogLock() {
    return ImmortalMutex(LOG_LOCK);
}

// Created on first use and never freed: threads of plug-ins may log while the process exits.
// Unloading the library stops the log and drops the callbacks (see below).
QELLogger& Logger() {
    static QELLogger* logger = new QELLogger();
    return *logger;
}

const char* Letter(int flags) {
    if (flags & QEL_LOG_FATAL) return "F";
    if (flags & QEL_LOG_ERROR) return "E";
    if (flags & QEL_LOG_WARNING) return "W";
    if (flags & QEL_LOG_INFO) return "I";
    if (flags & QEL_LOG_NOTICE) return "N";
    return "U";
}

void ReplaceBreaks(char* s) {
    for (; *s; ++s)
        if (*s == '\n') *s = ' ';
}

void WriteLine(int level, int flags, int code, const char* fmt, va_list args) {
    QELLogger& log = Logger();
    if (level < 0 || level > kLevelMax || level > log.level.load(std::memory_order_relaxed)) return;
    // The callbacks run after the lock is released, on copies: a callback may log, create a
    // component or wait for another thread that logs.
    std::vector<QELLogCallback> callbacks;
    std::string text;
    char timestamp[sizeof log.timestamp];
    char letter[2];
    {
        Hold hold(LogLock());

        char* worked = log.text;
        char* copy = nullptr;
        if (fmt) {
            vsnprintf(log.text, kTextSize - 1, fmt, args);
            if (flags & QEL_LOG_KEEP_BREAKS) {
                copy = strdup(log.text);
                // Without the copy the sinks and the callbacks share the text with spaces.
                if (copy) worked = copy;
            }
            ReplaceBreaks(worked);
        } else {
            log.text[0] = '\0';
        }

        time_t now = time(nullptr);
        struct tm tm;
        if (localtime_r(&now, &tm)) strftime(log.timestamp, sizeof log.timestamp, "%m.%d.%y %H:%M:%S", &tm);

        std::snprintf(letter, sizeof letter, "%s", Letter(flags));
        if (level == QEL_LOG_LEVEL_SYSLOG) {
            int priority = (flags & QEL_LOG_ERROR)     ? LOG_ERR
                           : (flags & QEL_LOG_WARNING) ? LOG_WARNING
                                                       : LOG_NOTICE;
            syslog(priority, "Talvo[%s]: %s", letter, worked);
        }
        if (log.file) {
            fprintf(log.file, "%s [%s][%06d] %s\n", log.timestamp, letter, code, worked);
            fflush(log.file);
        }
        free(copy);
        if (log.callbacks.Size() == 0) return;
        try {
            for (uint32_t i = 0; i < log.callbacks.Size(); ++i)
                callbacks.push_back(log.callbacks[i]);
            text = log.text;
        } catch (...) {
            return;
        }
        std::memcpy(timestamp, log.timestamp, sizeof timestamp);
    }

    for (QELLogCallback callback : callbacks)
        callback(level, flags, code, timestamp, letter, text.c_str());
}

void WriteLineF(int level, int flags, int code, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    WriteLine(level, flags, code, fmt, args);
    va_end(args);
}

// When the library is unloaded the log stops and forgets its callbacks, whose code may be gone.
__attribute__((destructor)) void StopOnUnload() {
    QELLogStopEntry();
    Hold hold(LogLock());
    Logger().callbacks.Clear();
}

} // namespace
} // namespace qelcore

using namespace qelcore;

int QELLogEntry(int level, int flags, int code, const char* fmt, ...) {
    QELLogger& log = Logger();
    if (log.level.load(std::memory_order_relaxed) < level) return 1;
    if (!fmt) {
        // The text of the code is data, never a format.
        const char* text = nullptr;
        if (QELErrToStrEntry(code, &text) == QEL_OK)
            WriteLineF(level, flags, code, "%s", text);
        else
            WriteLineF(level, flags, code, nullptr);
        return 0;
    }
    va_list args;
    va_start(args, fmt);
    WriteLine(level, flags, code, fmt, args);
    va_end(args);
    return 0;
}

int QELLogStartEntry(const char* path, int level, int append) {
    QELLogger& log = Logger();
    Hold hold(LogLock());
    if (level < 0 || level > kLevelMax || log.level.load() >= 0) return 1;
    if (path && *path) {
        log.file = fopen(path, append ? "a" : "w");
        if (log.file) {
            strncpy(log.path, path, sizeof log.path - 1);
            log.path[sizeof log.path - 1] = '\0';
        }
    }
    log.level.store(level);
    return 0;
}

int QELLogStopEntry() {
    QELLogger& log = Logger();
    Hold hold(LogLock());
    log.level.store(-1);
    if (log.file) {
        fclose(log.file);
        log.file = nullptr;
        log.path[0] = '\0';
    }
    return 0;
}

int QELLogRegCbEntry(QELLogCallback callback) {
    if (!callback) return 1;
    QELLogger& log = Logger();
    Hold hold(LogLock());
    for (uint32_t i = 0; i < log.callbacks.Size(); ++i)
        if (log.callbacks[i] == callback) return 1;
    log.callbacks.PushBack(callback);
    return 0;
}

int QELLogUnregCbEntry(QELLogCallback callback) {
    if (!callback) return 1;
    QELLogger& log = Logger();
    Hold hold(LogLock());
    for (uint32_t i = 0; i < log.callbacks.Size(); ++i) {
        if (log.callbacks[i] == callback) {
            log.callbacks.Erase(log.callbacks.At(i));
            return 0;
        }
    }
    return 1;
}

int QELLogLevelEntry(int* out) {
    if (!out) return 1;
    *out = Logger().level.load(std::memory_order_relaxed);
    return 0;
}
