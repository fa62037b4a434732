#pragma once

#include <cstdint>

#include "framework/qel_bundle.h"
#include "framework/qel_result.h"

constexpr uint16_t QEL_MODULE_APP = QELCC2("ap"); // module code on the wire

constexpr uint32_t QEL_APP_PARAM_FLAGS = QELCC("apfl");
constexpr uint32_t QEL_APP_LIST_WINDOWS = QELCC("alwn");
constexpr uint32_t QEL_APP_EVENT_NEW_WINDOW = QELCC("aenw");
constexpr uint32_t QEL_APP_EVENT_CLOSED = QELCC("aecl");

// A remote application: iQELBundle followed by its own operations.
class iQELApp : public iQELBundle {
public:
    virtual QELResult GetFlags(uint32_t* out) = 0; // 29
    virtual QELResult GetState(uint32_t* out) = 0; // 30
    // Two slots that take one pointer and are not implemented by the client (-2).
    virtual QELResult Unused31(void* arg) = 0; // 31
    virtual QELResult Unused32(void* arg) = 0; // 32
    virtual QELResult Close() = 0;             // 33
    virtual QELResult Hide() = 0;              // 34
    virtual QELResult Show() = 0;              // 35
    virtual QELResult Activate() = 0;          // 36
    virtual QELResult Deactivate() = 0;        // 37

protected:
    ~iQELApp() = default;
};
