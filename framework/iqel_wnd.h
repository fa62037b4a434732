/*
 * Declares the abstract contract of a remote window, through which a caller reads its state and
 * geometry and asks it to change. Calls go through the virtual table, where these operations
 * follow iQELBundle's last slot, 28, so their order binds code that was compiled separately. An
 * operation inserted in the middle would make such callers reach the wrong one; only an addition
 * after slot 51 leaves the existing slots in place.
 */
#pragma once

#include <cstdint>

#include "framework/qel_bundle.h"
#include "framework/qel_result.h"

constexpr uint16_t QEL_MODULE_WND = QELCC2("wn"); // module code on the wire

constexpr uint32_t QEL_WND_PARAM_FLAGS = QELCC("wpfl");
constexpr uint32_t QEL_WND_EVENT_CLOSED = QELCC("wecl");
// The image request that a window raises as 'bedo'.
constexpr uint32_t QEL_WND_OPER_IMAGE = QELCC("wogi");

struct _QEL_RECT;

// A remote window: iQELBundle followed by its own operations.
class iQELWnd : public iQELBundle {
public:
    virtual QELResult GetFlags(uint32_t* out) = 0;                           // 29
    virtual QELResult GetState(uint32_t* out) = 0;                           // 30
    virtual QELResult GetZoom(int32_t* out) = 0;                             // 31
    virtual QELResult GetLevel(int32_t* out) = 0;                            // 32
    // addRef decides whether the caller receives a reference of its own, which it must then
    // release.
    virtual QELResult GetOwner(iQELWnd** out, bool addRef) = 0;              // 33
    virtual QELResult GetBounds(_QEL_RECT* out) = 0;                         // 34
    virtual QELResult SetBounds(const _QEL_RECT* bounds, uint32_t mask) = 0; // 35
    virtual QELResult GetSwitch(uint8_t* out) = 0;                           // 36
    virtual QELResult SetSwitch(uint8_t on) = 0;                             // 37
    // Two slots of one argument that the client does not implement (-2).
    virtual QELResult Unused38(void* arg) = 0;                   // 38
    virtual QELResult Unused39(void* arg) = 0;                   // 39
    // Close is at 40 because the two placeholders above hold 38 and 39; without them it would move
    // to 38 and each later slot would shift by two.
    virtual QELResult Close() = 0;                               // 40
    virtual QELResult Minimize() = 0;                            // 41
    virtual QELResult Maximize() = 0;                            // 42
    virtual QELResult Restore() = 0;                             // 43
    virtual QELResult Show() = 0;                                // 44
    virtual QELResult Hide() = 0;                                // 45
    virtual QELResult Enable() = 0;                              // 46
    virtual QELResult Disable() = 0;                             // 47
    virtual QELResult Activate() = 0;                            // 48
    virtual QELResult SetFocus() = 0;                            // 49
    virtual QELResult Invalidate(iQELVars* rects) = 0;           // 50
    virtual QELResult GetImage(iQELVars* in, iQELVars* out) = 0; // 51

protected:
    ~iQELWnd() = default;
};
