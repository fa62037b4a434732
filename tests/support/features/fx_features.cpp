// Registers stand-ins for the sound input engine, the print client and the menu mirror.

#include <cstring>

#include "framework/iqel_menu.h"
#include "framework/iqel_print.h"
#include "framework/iqel_sound.h"
#include "framework/qel_bundle_simple.h"
#include "framework/qel_classes.h"
#include "framework/qel_export.h"
#include "tests/support/features/feature_fixtures.h"

namespace {

template <typename I, typename Info> class Component : public QELBundleSimpleImpl<I, Info> {
public:
    QELResult GetParam(iQELVar** out, uint32_t code) override {
        uint32_t value;
        switch (code) {
        case kFxParamModeCount:
            value = m_modeCount;
            break;
        case kFxParamMode:
            value = m_mode;
            break;
        case kFxParamFormCount:
            value = m_formCount;
            break;
        case kFxParamForm:
            value = m_form;
            break;
        case QELCC("mpfl"):
            value = 0x8;
            break;
        // Other codes go to the base class, before the null check on out below.
        default:
            return QELBundleSimpleImpl<I, Info>::GetParam(out, code);
        }
        if (!out) return QEL_E_ARG;
        m_answer.SetData(3, sizeof(value), &value);
        *out = &m_answer;
        return QEL_OK;
    }

protected:
    // The counts tell "never set" from "set to 0": both leave the value at 0, but only the second
    // has a count above 0.
    uint32_t m_modeCount = 0, m_mode = 0, m_formCount = 0, m_form = 0;
    QELVarImpl<iQELVar> m_answer;
};

class FxSound : public Component<iQELSound, QELCSoundIn_Info<>> {
public:
    QELResult GetCaps(unsigned*) override { return QEL_E_NOT_IMPLEMENTED; }
    QELResult GetState(unsigned*) override { return QEL_E_NOT_IMPLEMENTED; }
    QELResult GetMode(_HQEL_MSOUND*) override { return QEL_E_NOT_IMPLEMENTED; }
    QELResult SetMode(_HQEL_MSOUND* mode) override {
        ++m_modeCount;
        // Copies just the leading four bytes, so mode must point to at least that many. Calls
        // whose first words are 5 and then 7 leave a count of 2 and a value of 7.
        std::memcpy(&m_mode, mode, sizeof(m_mode));
        return QEL_OK;
    }
    QELResult SetForm(_HQEL_FSOUND* form) override {
        ++m_formCount;
        std::memcpy(&m_form, form, sizeof(m_form));
        return QEL_OK;
    }
    QELResult GetForm(_HQEL_FSOUND*) override { return QEL_E_NOT_IMPLEMENTED; }
    QELResult GetForms(iQELVar*) override { return QEL_E_NOT_IMPLEMENTED; }
    QELResult Mute(int) override { return QEL_E_NOT_IMPLEMENTED; }
    QELResult Start() override { return QEL_E_NOT_IMPLEMENTED; }
    QELResult Stop() override { return QEL_E_NOT_IMPLEMENTED; }
};

class FxPrint : public Component<iQELPrint, QELClnPrint_Info<>> {
public:
    QELResult GetCaps(unsigned*) override { return QEL_E_NOT_IMPLEMENTED; }
    QELResult GetState(unsigned*) override { return QEL_E_NOT_IMPLEMENTED; }
    QELResult GetMode(_HQEL_MPRINT*) override { return QEL_E_NOT_IMPLEMENTED; }
    QELResult SetMode(_HQEL_MPRINT*) override { return QEL_E_NOT_IMPLEMENTED; }
    QELResult Cancel(unsigned) override { return QEL_E_NOT_IMPLEMENTED; }
    QELResult Start() override { return QEL_E_NOT_IMPLEMENTED; }
    QELResult Stop() override { return QEL_E_NOT_IMPLEMENTED; }
    QELResult Clear() override { return QEL_E_NOT_IMPLEMENTED; }
};

class FxMenuMirror : public Component<iQELMenu, QELMenuMirror_Info<>> {};

} // namespace

// Stops at the first non-zero result and returns it; classes registered before that are not
// withdrawn here.
QEL_EXPORT int QELRegisterBundlesEntry(QELRegisterClassFn registerClass) {
    int result = registerClass(QELCSoundIn_Info<>::ClassId(), &QELCreateInstance<FxSound>);
    if (result == 0) result = registerClass(QELClnPrint_Info<>::ClassId(), &QELCreateInstance<FxPrint>);
    if (result == 0)
        result = registerClass(QELMenuMirror_Info<>::ClassId(), &QELCreateInstance<FxMenuMirror>);
    return result;
}
