#pragma once

// Reading the values of a native server message, for the socket adapter's translation: every
// read is bounded by the value's own size.

#include <cstdint>

#include "framework/qel_list.h"
#include "framework/qel_session_msgs.h"

namespace rdp_values {

// Value i, or nullptr when the list has none there.
inline iQELVar* At(iQELVars* parts, uint32_t i) {
    iQELObj* o = nullptr;
    if (!parts || parts->GetAt(&o, i) != QEL_OK || !o) return nullptr;
    return static_cast<iQELVar*>(o);
}

// The data of a value when it holds at least `need` bytes; its size and kind through the
// optional outputs.
inline const uint8_t* Data(iQELVar* v, uint32_t need, uint32_t* size = nullptr, uint32_t* kind = nullptr) {
    uint32_t n = 0;
    void* d = nullptr;
    if (!v || v->GetSize(&n) != QEL_OK || n < need || v->GetData(&d) != QEL_OK || !d) return nullptr;
    if (size) *size = n;
    if (kind && v->GetKind(kind) != QEL_OK) return nullptr;
    return static_cast<const uint8_t*>(d);
}

// Value i's data when it holds at least `need` bytes; its size through `size`.
inline const uint8_t* ValueData(iQELVars* parts, uint32_t i, uint32_t need, uint32_t* size = nullptr) {
    return rdp_values::Data(rdp_values::At(parts, i), need, size);
}

inline uint32_t ValueU32(iQELVars* parts, uint32_t i) {
    const uint8_t* d = ValueData(parts, i, 4);
    return d ? qel_wire::GetU32(d) : 0;
}

constexpr uint16_t kModuleWindow = QELCC2("wn");
constexpr uint16_t kModuleApp = QELCC2("ap");

} // namespace rdp_values
