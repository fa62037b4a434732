#pragma once

#include <cstdint>
#include <cstring>

#include "framework/qel_obj.h"

// What the bytes of a typed value are. The native protocol carries the low 16 bits.
using QELValueKind = uint32_t;

// A typed value: a kind, a size and a buffer from the core's allocator, so that a value made in
// one deliverable can be changed and destroyed in another. Not reference counted: one owner.
class iQELVar : public iQELObj {
public:
    virtual QELResult CopyFrom(iQELVar* src) = 0;                                       // slot 1
    virtual QELResult Clone(iQELVar** out) = 0;                                         // slot 2
    virtual QELResult GetKind(uint32_t* out) = 0;                                       // slot 3
    virtual QELResult GetSize(uint32_t* out) = 0;                                       // slot 4
    // The value's own buffer, not a copy; NULL when empty.
    virtual QELResult GetData(void** out) = 0;                                          // slot 5
    // Takes over a buffer from the core's allocator without copying it.
    virtual QELResult AttachData(uint32_t kind, uint32_t size, void* buffer) = 0;       // slot 6
    virtual QELResult SetData(uint32_t kind, uint32_t size, const void* data) = 0;      // slot 7
    virtual QELResult CopyData(uint32_t* inOutSize, void* buffer) = 0;                  // slot 8
    virtual QELResult Resize(uint32_t size) = 0;                                        // slot 9

protected:
    ~iQELVar() = default;
};

// Size of a pointer-carrying value (kinds 68, 84, 86): the address as the process holds it.
constexpr uint32_t QEL_ADDRESS_VALUE_SIZE = uint32_t(sizeof(void*));

// The fixed byte size of a kind, or 0 for a kind of variable length or one the table does not
// know. The fixed size is a minimum: a value may hold more bytes, never fewer.
// Kinds 68, 84 and 86 hold an address and are therefore pointer-sized.
constexpr uint32_t QELValueKindSize(QELValueKind kind) {
    switch (kind) {
    case 5: case 6: case 36:
        return 1;
    case 4: case 35:
        return 2;
    case 1: case 3: case 32: case 34: case 37: case 65: case 67: case 70: case 78: case 83:
    case 85: case 87: case 88: case 95:
        return 4;
    case 68: case 84: case 86:
        return QEL_ADDRESS_VALUE_SIZE;
    case 38: case 69: case 76: case 77: case 96: case 98: case 99:
        return 8;
    case 74:
        return 12;
    case 80: case 90:
        return 16;
    case 71: case 73: case 89: case 94:
        return 20;
    case 75: case 97:
        return 24;
    case 91:
        return 28;
    case 79:
        return 40;
    case 92:
        return 52;
    case 72:
        return 72;
    case 81:
        return 136;
    case 82:
        return 344;
    case 93:
        return 852;
    default:
        return 0;
    }
}

// True for the kinds whose bytes are an address in this process (message references, value-list
// references). Such a value must only ever be built locally, never taken from a peer.
constexpr bool QELValueKindIsAddress(QELValueKind kind) { return kind == 68 || kind == 84 || kind == 86; }

// Inline accessors: each returns 0 (NULL) when the value is NULL or the operation fails.

inline uint32_t QELGetVarKind(iQELVar* v) {
    uint32_t kind = 0;
    if (!v || v->GetKind(&kind) != 0)
        return 0;
    return kind;
}

inline void* QELGetVarData(iQELVar* v) {
    void* data = nullptr;
    if (!v || v->GetData(&data) != 0)
        return nullptr;
    return data;
}

// The value as u32: a value shorter than 4 bytes fills only the first bytes, a longer or empty
// one gives 0.
inline uint32_t QELGetVarU32(iQELVar* v) {
    uint32_t value = 0;
    uint32_t size = sizeof(value);
    if (!v || v->CopyData(&size, &value) != 0)
        return 0;
    return value;
}

// The address held by a pointer-carrying value (kinds 68, 84, 86), or NULL when the value is not
// exactly pointer-sized.
inline void* QELGetVarAddress(iQELVar* v) {
    void* address = nullptr;
    uint32_t size = 0;
    if (!v || v->GetSize(&size) != 0 || size != sizeof(address))
        return nullptr;
    if (v->CopyData(&size, &address) != 0)
        return nullptr;
    return address;
}
