// qel-demo-server: a native server on loopback to try the client against.
//
//   qel-demo-server [--port N] [--user NAME] [--password TEXT] [--fps N] [--rdp PORT] [--desktop]
//
// --rdp also serves RDP clients (xfreerdp /sec:rdp) on 127.0.0.1:PORT, with the same login.
// --desktop serves a full session, one desktop window, instead of the application's windows.
// The user and password may also come from QEL_DEMO_USER and QEL_DEMO_PASSWORD. Without a
// password one is generated and printed once on start: there is no built-in one.

#include <signal.h>
#include <sys/random.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "framework/qel_core.h"
#include "tools/demo-server/demo_server.h"
#include "tools/demo-server/rdp_demo.h"

namespace {

void Usage() {
    std::fprintf(stderr,
                 "usage: qel-demo-server [--port N] [--user NAME] [--password TEXT] [--fps N] [--rdp PORT] "
                 "[--desktop]\n");
}

std::string GeneratedPassword() {
    static const char kAlphabet[] = "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    unsigned char bytes[16];
    if (getrandom(bytes, sizeof(bytes), 0) != ssize_t(sizeof(bytes))) return {};
    std::string out;
    for (unsigned char b : bytes)
        out.push_back(kAlphabet[b % (sizeof(kAlphabet) - 1)]);
    return out;
}

bool ParseNumber(const char* text, long low, long high, long* out) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (errno || !end || *end || end == text || v < low || v > high) return false;
    *out = v;
    return true;
}

// The staged libraries: the bundle's Frameworks folder beside the program's ($QEL_LIBRARY_BIN
// overrides it), else the build's.
std::string LibraryDir() {
    if (const char* set = std::getenv("QEL_LIBRARY_BIN"); set && *set) return set;
    char dir[4096];
    if (QELBundleFolder(nullptr, "Frameworks", dir, sizeof(dir) - 1) &&
        ::access((std::string(dir) + "/libqelnet.so").c_str(), R_OK) == 0)
        return dir;
    return QEL_DEMO_LIBRARY_DIR;
}

} // namespace

int main(int argc, char** argv) {
    qel_demo::Options options;
    long rdpPort = -1;
    if (const char* user = std::getenv("QEL_DEMO_USER")) options.user = user;
    if (const char* password = std::getenv("QEL_DEMO_PASSWORD")) options.password = password;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        long number = 0;
        if (arg == "--help" || arg == "-h") {
            Usage();
            return 0;
        } else if (arg == "--desktop") {
            options.desktop = true;
            continue;
        } else if (!value) {
            Usage();
            return 2;
        } else if (arg == "--port" && ParseNumber(value, 0, 65535, &number)) {
            options.port = uint16_t(number);
        } else if (arg == "--fps" && ParseNumber(value, 1, 60, &number)) {
            options.framesPerSecond = int(number);
        } else if (arg == "--rdp" && ParseNumber(value, 0, 65535, &number)) {
            rdpPort = number;
        } else if (arg == "--user") {
            options.user = value;
        } else if (arg == "--password") {
            options.password = value;
        } else {
            Usage();
            return 2;
        }
        ++i;
    }
    if (options.user.empty()) options.user = std::getenv("USER") ? std::getenv("USER") : "demo";
    const bool generated = options.password.empty();
    if (generated) options.password = GeneratedPassword();
    if (options.password.empty()) {
        std::fprintf(stderr, "qel-demo-server: no password could be generated\n");
        return 1;
    }

    // Blocked before the server's threads start, so that only sigwait sees them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    qel_demo::DemoServer server(options);
    std::string error;
    if (!server.Start(LibraryDir(), &error)) {
        std::fprintf(stderr, "qel-demo-server: %s\n", error.c_str());
        return 1;
    }
    std::printf("qel-demo-server: listening on 127.0.0.1:%u as user \"%s\"\n", unsigned(server.Port()),
                options.user.c_str());
    std::unique_ptr<qel_demo::DemoServer> rdp;
    if (rdpPort >= 0 && !(rdp = qel_demo::StartRdpDemo(options, uint16_t(rdpPort), LibraryDir(), &error))) {
        std::fprintf(stderr, "qel-demo-server: RDP: %s\n", error.c_str());
        return 1;
    }
    if (rdp) std::printf("qel-demo-server: RDP clients on 127.0.0.1:%u\n", unsigned(rdp->Port()));
    if (generated) std::printf("qel-demo-server: generated password: %s\n", options.password.c_str());
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stop, &signal);
    if (rdp) rdp->Stop();
    server.Stop();
    return 0;
}
