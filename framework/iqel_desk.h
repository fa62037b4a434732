/*
 * Declares the abstract contract of a remote desktop that windows are added to and removed from,
 * called through numbered slots that continue from iQELBundle's last, 28.
 */
#pragma once

#include <cstdint>

#include "framework/iqel_wnd.h"
#include "framework/qel_bundle.h"
#include "framework/qel_result.h"

constexpr uint16_t QEL_MODULE_DESK = QELCC2("de"); // module code on the wire

// A remote desktop: iQELBundle followed by its own operations.
class iQELDesk : public iQELBundle {
public:
    virtual QELResult GetFlags(uint32_t* out) = 0;       // 29
    virtual QELResult GetState(uint32_t* out) = 0;       // 30
    virtual QELResult AddWindow(iQELWnd* window) = 0;    // 31
    virtual QELResult RemoveWindow(iQELWnd* window) = 0; // 32
    virtual QELResult DetachAllWindows() = 0;            // 33
    virtual QELResult Activate() = 0;                    // 34
    virtual QELResult Deactivate() = 0;                  // 35
    virtual QELResult Show() = 0;                        // 36
    virtual QELResult Hide() = 0;                        // 37

protected:
    // Protected and non-virtual, so it takes no slot and callers cannot delete a desk through this
    // interface; its life is governed by the reference count.
    ~iQELDesk() = default;
};
