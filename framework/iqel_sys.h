#pragma once

#include <cstdint>

#include "framework/qel_bundle.h"

struct _HQEL_WORLD;

// The remote system object: iQELBundle followed by its own operations.
class iQELSys : public iQELBundle {
public:
    virtual QELResult GetFlags(uint32_t* out) = 0;                            // 29
    virtual QELResult SetFlags(uint32_t flags) = 0;                           // 30
    virtual QELResult GetUserId(uint32_t* out) = 0;                           // 31
    // The text stays the object's, valid while it lives.
    virtual QELResult GetUserName(const char** out) = 0;                      // 32
    virtual QELResult GetWorld(_HQEL_WORLD* out) = 0;                         // 33
    // NULL resets the world record.
    virtual QELResult SetWorld(const _HQEL_WORLD* world) = 0;                 // 34
    // The first desktop, with a reference when addRef is not 0.
    virtual QELResult GetListItem(iQELBundle** out, int addRef) = 0;          // 35
    virtual QELResult Start(iQELVars* values) = 0;                            // 36
    virtual QELResult Stop() = 0;                                             // 37
    // A mouse record of 8 bytes; size is not used.
    virtual QELResult InputMouse(const void* record, uint32_t size) = 0;      // 38
    // A key record of 4 bytes; size is not used.
    virtual QELResult InputKey(const void* record, uint32_t size) = 0;        // 39

protected:
    ~iQELSys() = default;
};
