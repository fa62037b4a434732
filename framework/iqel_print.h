/*
 * Declares the abstract contract of the print component, whose operations are reached by slot
 * number, so the order of declaration must not change.
 */
#pragma once

#include <cstdint>

#include "framework/qel_bundle.h"
#include "framework/qel_result.h"

constexpr uint16_t QEL_MODULE_PRINT = QELCC2("pr"); // module code on the wire

// The second letter 'e' marks an event; handlers match the code as a whole integer, so the
// capitals matter.
constexpr uint32_t QEL_PRINT_EVENT_PRINT = QELCC("PePr");
constexpr uint32_t QEL_PRINT_EVENT_DEVICES = QELCC("PeDv");

struct _HQEL_MPRINT;

// The print component: iQELBundle followed by its own operations.
class iQELPrint : public iQELBundle {
public:
    virtual QELResult GetCaps(unsigned* out) = 0;      // 29
    virtual QELResult GetState(unsigned* out) = 0;     // 30
    virtual QELResult GetMode(_HQEL_MPRINT* out) = 0;  // 31
    // The record is not const, so an implementation may write to the caller's copy.
    virtual QELResult SetMode(_HQEL_MPRINT* mode) = 0; // 32
    virtual QELResult Cancel(unsigned job) = 0;        // 33
    virtual QELResult Start() = 0;                     // 34
    virtual QELResult Stop() = 0;                      // 35
    virtual QELResult Clear() = 0;                     // 36

protected:
    ~iQELPrint() = default;
};
