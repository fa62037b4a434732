#include "framework/qel_core_api.h"
#include "framework/qel_export.h"
#include "plugins/sound/sound_in.h"

// The sound component's create function, exported under its own name as well as handed to the
// registry.
QEL_EXPORT int QELCSoundIn_CreateInstance(const char* classId, const char* interfaceId, void** out) {
    return QELCreateInstance<QELCSoundIn>(classId, interfaceId, out);
}

// The plug-in's registration entry: the sound component's one class.
QEL_EXPORT int QELRegisterBundlesEntry(QELRegisterClassFn registerClass) {
    if (!registerClass) return QEL_E_ARG;
    return registerClass(QELCSoundIn_Info<>::ClassId(), &QELCSoundIn_CreateInstance);
}
