// The network plug-in: its registration entry and what loading it sets up.
#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <csignal>
#include <cstring>

#include "framework/qel_classes.h"
#include "framework/qel_core.h"
#include "framework/qel_core_api.h"
#include "framework/qel_export.h"
#include "net/transport/channel.h"
#include "net/rdp/rdp_socket.h"
#include "net/transport/native_socket.h"

namespace {

// Static initialisation of the module, in this order: the garbage pool and its thread, the
// broken-pipe guard, the TLS library. None of them is undone at unloading but the pool, which the
// unload entry stops.
struct ModuleSetup {
    ModuleSetup() {
        QELNetGarbagePool();
        // A write to a connection that the peer has closed fails with an error instead of ending
        // the process. It stays so after the module is unloaded.
        std::signal(SIGPIPE, SIG_IGN);
        if (!tls_ready) {
            // The TLS library gets no clean-up at exit. When this module is its first user, the
            // library's own exit handler would be registered after the pool's destruction and so
            // run before it: the channels that the pool still holds at exit would then free their
            // TLS objects, and their threads end, in a library already torn down, which loses
            // those threads' per-thread state.
            OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
            SSL_library_init();
            SSL_load_error_strings();
            tls_ready = true;
        }
    }
    bool tls_ready = false;
};

const ModuleSetup g_setup;

} // namespace

QEL_EXPORT int QELRegisterBundlesEntry(QELRegisterClassFn reg) {
    int r = reg(QELSocket_Info<>::ClassId(), &QELCreateInstance<QELSocket>);
    if (r == 0) r = reg(QELChannel_Info<>::ClassId(), &QELCreateInstance<QELChannel>);
    if (r == 0) r = reg(RDPSocket_Info<>::ClassId(), &QELCreateInstance<RDPSocket>);
    return r;
}

// Called by the module loader before it closes the module: the pool's thread ends and what it
// held is released while the module's code is still mapped.
QEL_EXPORT void QELUnloadBundlesEntry() {
    QELNetGarbagePool().shut_down();
}
