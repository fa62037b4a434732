// libqelcsys: the remote objects on the window layer. The module's only export registers the
// system object's classes; loading it installs the host that backs the objects.

#include "framework/qel_export.h"
#include "sys/objects/cln_sys.h"
#include "sys/plugin/gui_host.h"
#include "sys/session/session_window.h"

QEL_EXPORT int QELRegisterBundlesEntry(QELRegisterClassFn registerClass) {
    // Lives as long as the module: the objects it serves die before the module is unloaded.
    static QELGuiSysHost host;
    QELSetSysHost(&host);
    QELCSessionWindowRegisterClass();
    return QELRegisterSysClasses(registerClass);
}
