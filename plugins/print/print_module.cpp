#include "framework/qel_classes.h"
#include "framework/qel_core_api.h"
#include "framework/qel_export.h"
#include "plugins/print/cln_print.h"

// The print component's create function, exported under its own name as well as handed to the
// registry.
QEL_EXPORT int QELClnPrint_CreateInstance(const char* classId, const char* interfaceId, void** out) {
    return QELCreateInstance<QELClnPrint>(classId, interfaceId, out);
}

// The plug-in's one entry: registers the print component's class.
QEL_EXPORT int QELRegisterBundlesEntry(QELRegisterClassFn registerClass) {
    if (!registerClass) return QEL_E_ARG;
    return registerClass(QELClnPrint_Info<>::ClassId(), &QELClnPrint_CreateInstance);
}
