#pragma once

#include <cstdint>
#include <string>

// The program's start-up steps that need no GUI: the directories, the command line, the log and
// the plug-ins.

namespace qelc {

// The directory part of a program path: a "/" or "\" is cut off with everything after it, a ":"
// stays and only what follows it goes. Empty for an empty path, one that begins with "." or one
// without a separator. At most 1023 characters of the path are looked at.
std::string cutAtLastSeparator(const std::string& path);
std::string executableDirectoryFromArgv0(const char* argv0);
// The running program's directory from /proc/self/exe; from argv[0] only when that cannot be read,
// since argv[0] is a bare name when the program was started through PATH.
std::string executableDirectory(const char* argv0);

// Sets QEL_LIBRARY_BIN (kept when set, else the bundle directory + "/Frameworks") and always
// QEL_LIBRARY_RES = QEL_LIBRARY_BIN + "/../Resources". Returns the library directory.
std::string setLibraryEnvironment(const std::string& executableDir);

// The log level of "-d LEVEL" (any case, the last one wins, atoi rules); -1 without one.
int logLevelFromArguments(int argc, char** argv);
// Whether the argument is "-d" in any case.
bool isLogLevelOption(const char* argument);

// "[" letter "][" code "] " text and a newline on standard output, whole under a process mutex.
int QELCConsoleLogCallback(int level, int flags, int code, const char* timestamp, const char* letter,
                           const char* text);

// Steps of the main function before the event loop: configuration, directories, log, exit handler.
// Returns the level in effect.
int startLogAndConfiguration(int argc, char** argv);
// The exit handler's work (flush, console callback off, log stopped); safe to call more than once.
void QELCExitHandler();

// The six plug-ins, loaded in field order and unloaded menu first (see unloadLibs).
class QELCPlugins {
public:
    enum Index { Net, Sys, Peer, Menu, Print, Sound, Count };
    static const char* fileName(int index);

    // Loads every plug-in that is not loaded; one that fails is logged by name and left out.
    void loadLibs();
    // menu, peer, system, network, print, sound.
    void unloadLibs();
    bool isLoaded(int index) const { return m_handles[index] != nullptr; }

private:
    void* m_handles[Count] = {};
};

} // namespace qelc
