#pragma once

#include <cstdint>

#include "framework/qel_list.h"
#include "framework/qel_obj.h"

// One message of the native protocol: a type and an ordered list of typed values, its parts.
// Not reference counted: one owner at a time.
class iQELMsg : public iQELObj {
public:
    // Releases every current part, stores type and appends clones of vars' values.
    virtual QELResult Init(uint32_t type, iQELVars* vars) = 0; // slot 1
    virtual QELResult GetType(uint32_t* out) = 0;             // slot 2
    // The message's own parts list: no reference, valid while the message lives.
    virtual QELResult GetVars(iQELVars** out) = 0;            // slot 3
    // A deep copy: every value is cloned.
    virtual QELResult CopyFrom(iQELMsg* src) = 0;             // slot 4

protected:
    ~iQELMsg() = default;
};
