// The process-wide heap that crosses modules, and id generation.
#include <sched.h>

#include <cstdint>
#include <cstdlib>

#include "core/core.h"

int QELMallocEntry(size_t size, void** out) {
    if (!out)
        return QEL_E_CRITICAL;
    *out = malloc(size);
    if (!*out) {
        sched_yield();
        *out = malloc(size);
    }
    return *out ? QEL_OK : QEL_E_CRITICAL;
}

int QELReallocEntry(void* block, size_t size, void** out) {
    if (!out)
        return QEL_E_CRITICAL;
    // realloc to 0 bytes frees the block and returns NULL on this C library, after which a retry
    // would touch freed memory; a block of at least one byte keeps the caller's block valid.
    if (size == 0)
        size = 1;
    *out = realloc(block, size);
    if (!*out) {
        sched_yield();
        *out = realloc(block, size);
    }
    return *out ? QEL_OK : QEL_E_CRITICAL;
}

int QELFreeEntry(void* block) {
    free(block);
    return QEL_OK;
}

int QELGenIdEntry(void* counter, void* out, int width) {
    if (!out || (width != 2 && width != 4))
        return QEL_E_ARG;
    static uint32_t processCounter32 = 0;
    static uint16_t processCounter16 = 0;
    qelcore::Hold hold(qelcore::ImmortalMutex(qelcore::ID_LOCK));
    if (width == 4) {
        uint32_t* c = counter ? static_cast<uint32_t*>(counter) : &processCounter32;
        uint32_t v = *c + 1;
        // 0 and 0xFFFFFF00 are never handed out.
        if (v == 0 || v == 0xFFFFFF00u)
            v = 1;
        *c = v;
        *static_cast<uint32_t*>(out) = v;
    } else {
        uint16_t* c = counter ? static_cast<uint16_t*>(counter) : &processCounter16;
        uint16_t v = uint16_t(*c + 1);
        if (v == 0 || v > 0xFF00u)
            v = 1;
        *c = v;
        *static_cast<uint16_t*>(out) = v;
    }
    return QEL_OK;
}
