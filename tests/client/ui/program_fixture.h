#pragma once

// What the program's tests share: the application made as the program makes it, with LAN
// discovery off and (unless the caller brings its own) private settings homes, and the session's
// plug-ins loaded through the core. Once per process.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <initializer_list>
#include <string>

#include "framework/iqel_peer.h"
#include "framework/qel_core.h"
#include "platform/gui/application.h"
#include "tests/support/session/peer_support.h"

namespace program_test {

inline void StartProgram(const char* name, bool privateHomes,
                         std::initializer_list<const char*> plugins = {"libqelcsys.so"}) {
    if (privateHomes) {
        char dir[] = "/tmp/qelprog-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        ::setenv("XDG_CONFIG_HOME", (std::string(dir) + "/config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (std::string(dir) + "/data").c_str(), 1);
        // The badge's signal and the keyring stay off the user's session bus.
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    ::setenv("QEL_DISCOVERY", "0", 1);
    static int argc = 1;
    static std::string program;
    program = name;
    static char* argv[] = {program.data(), nullptr};
    new qelp::Application(argc, argv);
    const char* bin = std::getenv("QEL_LIBRARY_BIN");
    ASSERT_NE(bin, nullptr);
    for (const char* plugin : plugins) {
        void* module = nullptr;
        ASSERT_EQ(QELCoreLoadModule((std::string(bin) + "/" + plugin).c_str(), &module), QEL_OK) << plugin;
    }
    // The peer's plug-in is loaded by making a peer, as the peer tests do; the peer is not kept.
    std::string error;
    iQELPeer* peer = session_test::CreatePeer(&error);
    ASSERT_NE(peer, nullptr) << error;
    peer->Release();
}

} // namespace program_test
