#include "framework/qel_core_api.h"
#include "framework/qel_export.h"
#include "plugins/sound/sound_in.h"

// The plug-in's registration entry: the sound component's one class.
QEL_EXPORT int QELRegisterBundlesEntry(QELRegisterClassFn registerClass) {
    if (!registerClass) return QEL_E_ARG;
    return registerClass(QELCSoundIn_Info<>::ClassId(), &QELCreateInstance<QELCSoundIn>);
}
