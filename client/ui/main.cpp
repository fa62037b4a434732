/*
 * Starts the client, opens the files named on the command line and runs the event loop. SIGTERM
 * and SIGINT leave by the same way as the Quit item: the handler writes a byte to a pipe, and a
 * notifier in the event loop reads it and calls terminate.
 */
#include <signal.h>
#include <unistd.h>

#include <QSocketNotifier>

#include <string>
#include <vector>

#include "client/core/startup.h"
#include "client/ui/application.h"
#include "platform/base/log_functions.h"

namespace {

int g_signalPipe[2] = {-1, -1};

void onSignal(int) {
    const char byte = 1;
    // Only async-signal-safe work here: the event loop reads the pipe and quits.
    [[maybe_unused]] const ssize_t n = ::write(g_signalPipe[1], &byte, 1);
}

// The files named on the command line: every argument except "-d" and its value.
std::vector<std::string> filesToOpen(int argc, char** argv) {
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        if (!argv[i] || !*argv[i]) {
            continue;
        }
        // Steps over the option's value too: "-d 3 a.x" yields only a.x.
        if (qelc::isLogLevelOption(argv[i])) {
            ++i;
            continue;
        }
        files.emplace_back(argv[i]);
    }
    return files;
}

} // namespace

int main(int argc, char** argv) {
    qelc::setLibraryEnvironment(qelc::executableDirectory(argc > 0 ? argv[0] : nullptr));
    qelc::startLogAndConfiguration(argc, argv);
    // Collected before QELCApplication receives argc by reference and could change it.
    const std::vector<std::string> files = filesToOpen(argc, argv);

    int result = 0;
    try {
        QELCApplication app(argc, argv);
        // The handlers need a pipe to write to. If pipe() fails they are not installed, and both
        // signals keep their earlier disposition.
        if (::pipe(g_signalPipe) == 0) {
            struct sigaction action {};
            action.sa_handler = onSignal;
            sigemptyset(&action.sa_mask);
            ::sigaction(SIGTERM, &action, nullptr);
            ::sigaction(SIGINT, &action, nullptr);
        }
        QSocketNotifier notifier(g_signalPipe[0], QSocketNotifier::Read);
        QObject::connect(&notifier, &QSocketNotifier::activated, [&app] {
            char byte;
            // Takes one byte per activation. If more are waiting the notifier fires again, and
            // terminate ignores the repeated request.
            [[maybe_unused]] const ssize_t n = ::read(g_signalPipe[0], &byte, 1);
            app.terminate();
        });

        app.delegate().applicationWillFinishLaunching();
        for (const std::string& file : files) {
            app.delegate().openFile(file);
        }
        app.delegate().applicationDidFinishLaunching(files.empty());
        result = app.exec();
        __NSDHLogPefix(8, "Event loop ended; shutting down");
    } catch (const std::exception& e) {
        // Nothing may leave the event loop: the process ends deliberately with the reason.
        std::fprintf(stderr, "qelclient: fatal: %s\n", e.what());
        std::abort();
    } catch (...) {
        std::fprintf(stderr, "qelclient: fatal: unknown exception\n");
        std::abort();
    }
    return result;
}
