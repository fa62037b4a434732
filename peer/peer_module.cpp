#include "framework/qel_classes.h"
#include "framework/qel_core_api.h"
#include "framework/qel_export.h"
#include "peer/cln_peer.h"

// The plug-in's one entry: registers the session peer's class.
QEL_EXPORT int QELRegisterBundlesEntry(QELRegisterClassFn registerClass) {
    if (!registerClass) return QEL_E_ARG;
    return registerClass(QELClnPeer_Info<>::ClassId(), &QELCreateInstance<QELClnPeer>);
}
