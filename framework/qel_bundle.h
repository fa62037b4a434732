#pragma once

#include <cstdint>

#include "framework/qel_list.h"
#include "framework/qel_obj.h"
#include "framework/qel_result.h"
#include "framework/qel_var.h"

class iQELBundle;

// An event sink. Not reference counted; a bundle stores only a plain pointer to it, so the owner
// unsubscribes before the sink goes away. The args are lent for the duration of the call.
class iQELBundleEvent : public iQELObj {
public:
    virtual QELResult OnEvent(iQELBundle* sender, uint32_t code, iQELVars* args) = 0; // slot 1

protected:
    ~iQELBundleEvent() = default;
};

// The system's component: a reference-counted object with a parent, an id, parameters,
// operations and events, all addressed by four-character codes. Component interfaces continue
// from slot 29.
class iQELBundle : public iQELRef {
public:
    virtual QELResult GetParent(iQELBundle** out, uint32_t addRef) = 0;                   // 4
    virtual QELResult SetParent(iQELBundle* parent) = 0;                                  // 5
    virtual QELResult AddChild(iQELBundle* child) = 0;                                    // 6
    virtual QELResult DeleteChild(iQELBundle* child) = 0;                                 // 7
    virtual QELResult DeleteAllChildren() = 0;                                            // 8
    virtual QELResult RemoveChild(iQELBundle* child) = 0;                                 // 9
    virtual QELResult RemoveAllChildren() = 0;                                            // 10
    virtual QELResult FindChild(iQELBundle** out, uint32_t code, iQELVar* value, uint32_t recursive,
                                uint32_t addRef) = 0;                                     // 11
    virtual QELResult GetId(uint32_t* out) = 0;                                           // 12
    virtual QELResult SetId(uint32_t id) = 0;                                             // 13
    virtual QELResult GetInterfaceName(const char** out) = 0;                             // 14
    virtual QELResult GetInterfaceId(const char** out) = 0;                               // 15
    virtual QELResult GetClassName(const char** out) = 0;                                 // 16
    virtual QELResult GetClassId(const char** out) = 0;                                   // 17
    // The list stays the bundle's: no reference is added.
    virtual QELResult GetList(iQELList** out, uint32_t code) = 0;                         // 18
    // The value stays the bundle's: the caller neither releases nor keeps it.
    virtual QELResult GetParam(iQELVar** out, uint32_t code) = 0;                         // 19
    virtual QELResult SetParam(uint32_t code, iQELVar* value) = 0;                        // 20
    virtual QELResult GetUserData(iQELVar** out) = 0;                                     // 21
    virtual QELResult SetUserData(iQELVar* value) = 0;                                    // 22
    virtual QELResult DoOper(uint32_t code, iQELVars* in, iQELVars* out) = 0;             // 23
    // codes: a list ended by 0, or NULL for every code; lower orders are called first.
    virtual QELResult AddEvent(iQELBundleEvent* handler, const uint32_t* codes, uint32_t order) = 0; // 24
    virtual QELResult RemoveEvent(iQELBundleEvent* handler) = 0;                          // 25
    virtual QELResult FireEvent(uint32_t code, iQELVars* args) = 0;                       // 26
    virtual QELResult ProcessPeerEvent(uint32_t code, iQELVars* args) = 0;                // 27
    virtual QELResult DoAction(uint32_t action) = 0;                                      // 28

protected:
    ~iQELBundle() = default;
};

// Inline accessors: each returns NULL when the bundle is NULL or the operation fails.

inline const char* QELGetBundleIid(iQELBundle* bundle) {
    const char* iid = nullptr;
    if (!bundle || bundle->GetInterfaceId(&iid) != 0)
        return nullptr;
    return iid;
}

// The parameter's value, owned by the bundle.
inline iQELVar* QELGetBundleParam(iQELBundle* bundle, uint32_t code) {
    iQELVar* value = nullptr;
    if (!bundle || bundle->GetParam(&value, code) != 0)
        return nullptr;
    return value;
}
