#include "framework/qel_classes.h"
#include "framework/qel_core_api.h"
#include "framework/qel_export.h"
#include "plugins/print/cln_print.h"

// The plug-in's one entry: registers the print component's class.
QEL_EXPORT int QELRegisterBundlesEntry(QELRegisterClassFn registerClass) {
    if (!registerClass) return QEL_E_ARG;
    return registerClass(QELClnPrint_Info<>::ClassId(), &QELCreateInstance<QELClnPrint>);
}
