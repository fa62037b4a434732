/*
 * Loads the peer library through the core and creates peers from it, and captures the core's log
 * lines for tests. The log callback is a plain function without a context argument, so it reaches
 * the current capture through a global list guarded by a mutex. That allows one LogCapture at a
 * time.
 */
#include "tests/support/session/peer_support.h"

#include <cstdlib>

#include "framework/qel_classes.h"
#include "framework/qel_core.h"

namespace session_test {

namespace {

std::mutex g_logMutex;
std::vector<LogLine>* g_lines = nullptr;

int CollectLine(int level, int flags, int code, const char*, const char*, const char* text) {
    std::lock_guard<std::mutex> lock(g_logMutex);
    // Lines that arrive with no capture active are dropped, and a null text is stored as an empty
    // string.
    if (g_lines) g_lines->push_back({level, flags, code, text ? text : ""});
    return 0;
}

} // namespace

iQELPeer* CreatePeer(std::string* error) {
    static std::once_flag once;
    static int loaded = -1;
    // The library is loaded once per process. A failed load is not tried again; later calls report
    // the same code.
    std::call_once(once, [] {
        const char* dir = std::getenv("QEL_LIBRARY_BIN");
        // Without the variable the path is ./libqelcpeer.so, relative to the working directory.
        const std::string path = std::string(dir ? dir : ".") + "/libqelcpeer.so";
        void* module = nullptr;
        loaded = QELCoreLoadModule(path.c_str(), &module);
    });
    if (loaded != 0) {
        if (error) *error = "libqelcpeer could not be loaded through the core: " + std::to_string(loaded);
        return nullptr;
    }
    void* out = nullptr;
    const int created = QELCoreCreateBundle(QELClnPeer_Info<>::ClassId(), QEL_IID_PEER, &out);
    if (created != 0 || !out) {
        if (error) *error = "the peer could not be created: " + std::to_string(created);
        return nullptr;
    }
    return static_cast<iQELPeer*>(out);
}

LogCapture::LogCapture() {
    {
        // The list exists before the callback is registered, so no early line is lost. The inner
        // scope frees the mutex first, because CollectLine takes it too.
        std::lock_guard<std::mutex> lock(g_logMutex);
        g_lines = new std::vector<LogLine>();
    }
    QELCoreLogStart(nullptr, QEL_LOG_LEVEL_DEFAULT, 0);
    QELCoreLogRegCb(&CollectLine);
}

LogCapture::~LogCapture() {
    // Called without the lock, since a callback in progress may be waiting for it. One that still
    // runs later finds g_lines null.
    QELCoreLogUnregCb(&CollectLine);
    std::lock_guard<std::mutex> lock(g_logMutex);
    delete g_lines;
    g_lines = nullptr;
}

std::vector<LogLine> LogCapture::Lines() const {
    std::lock_guard<std::mutex> lock(g_logMutex);
    return g_lines ? *g_lines : std::vector<LogLine>();
}

bool LogCapture::Contains(const std::string& text) const {
    // Works on a copy and compares whole lines, so a mere substring does not match.
    for (const LogLine& line : Lines())
        if (line.text == text) return true;
    return false;
}

} // namespace session_test
