#include "framework/qel_classes.h"
#include "framework/qel_core_api.h"
#include "framework/qel_export.h"
#include "plugins/menu/menus.h"

// The plug-in's one entry: the application's menu first, and the mirror only when that worked.
QEL_EXPORT int QELRegisterBundlesEntry(QELRegisterClassFn registerClass) {
    if (!registerClass) return QEL_E_ARG;
    const int result = registerClass(QELMenu_Info<>::ClassId(), &QELCreateInstance<QELMenu>);
    if (result != 0) return result;
    return registerClass(QELMenuMirror_Info<>::ClassId(), &QELCreateInstance<QELMenuMirror>);
}
