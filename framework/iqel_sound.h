/*
 * Declares the abstract contract of the sound component, whose mode and form records are only
 * declared here, so code that fills one needs its full definition as well.
 */
#pragma once

#include <cstdint>

#include "framework/qel_bundle.h"
#include "framework/qel_result.h"

constexpr uint16_t QEL_MODULE_SOUND = QELCC2("so"); // module code on the wire

// The family letter is 'v'; codes that begin with 's', such as 'semo', belong to the system
// object.
constexpr uint32_t QEL_SOUND_EVENT_PLAYED = QELCC("vetr");

struct _HQEL_MSOUND;
struct _HQEL_FSOUND;

// The sound component: iQELBundle followed by its own operations.
class iQELSound : public iQELBundle {
public:
    virtual QELResult GetCaps(unsigned* out) = 0;      // 29
    virtual QELResult GetState(unsigned* out) = 0;     // 30
    virtual QELResult GetMode(_HQEL_MSOUND* out) = 0;  // 31
    virtual QELResult SetMode(_HQEL_MSOUND* mode) = 0; // 32
    virtual QELResult SetForm(_HQEL_FSOUND* form) = 0; // 33
    virtual QELResult GetForm(_HQEL_FSOUND* out) = 0;  // 34
    // The answer goes into an iQELVar, not into a form record as with GetForm.
    virtual QELResult GetForms(iQELVar* out) = 0;      // 35
    virtual QELResult Mute(int on) = 0;                // 36
    virtual QELResult Start() = 0;                     // 37
    virtual QELResult Stop() = 0;                      // 38

protected:
    ~iQELSound() = default;
};
