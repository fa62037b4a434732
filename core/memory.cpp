// The process-wide heap that crosses modules, and id generation.
#include <malloc.h>
#include <sched.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/core.h"

namespace {

// Large blocks that were freed are kept for the next allocation of about their size instead of
// going back to the C library, which hands memory of that size back to the system at once (or
// after a few such frees) so that every following block of a stream of large messages or records
// is faulted in and zeroed page by page again. Only whole C-library blocks are kept, so a kept
// block is still one that free() and realloc() take.
constexpr size_t kKeepSmallest = 128 * 1024;
constexpr size_t kKeepLargest = 16u << 20;
constexpr size_t kKeepBytes = 64u << 20;
constexpr int kKeepCount = 64;

struct KeptBlocks {
    std::mutex lock;
    void* blocks[kKeepCount];
    size_t sizes[kKeepCount];
    int count = 0;
    size_t bytes = 0;
};

// Under the address sanitizer every block goes back at once, so a use after free stays visible.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kKeep = false;
#elif defined(__has_feature)
constexpr bool kKeep = !__has_feature(address_sanitizer);
#else
constexpr bool kKeep = true;
#endif

// Never destroyed: modules free blocks until the very end of the process.
KeptBlocks& Kept() {
    static KeptBlocks* kept = new KeptBlocks;
    return *kept;
}

void DropAt(KeptBlocks& k, int i) {
    k.bytes -= k.sizes[i];
    for (int j = i + 1; j < k.count; ++j) {
        k.blocks[j - 1] = k.blocks[j];
        k.sizes[j - 1] = k.sizes[j];
    }
    --k.count;
}

// A kept block of at least size bytes and at most twice that, the most recently kept first.
void* TakeKept(size_t size) {
    if (!kKeep || size < kKeepSmallest || size > kKeepLargest) return nullptr;
    KeptBlocks& k = Kept();
    std::lock_guard<std::mutex> guard(k.lock);
    for (int i = k.count - 1; i >= 0; --i) {
        if (k.sizes[i] >= size && k.sizes[i] / 2 <= size) {
            void* block = k.blocks[i];
            DropAt(k, i);
            return block;
        }
    }
    return nullptr;
}

// True when the block is kept; the oldest kept blocks make room for it.
bool Keep(void* block) {
    if (!kKeep) return false;
    const size_t size = malloc_usable_size(block);
    if (size < kKeepSmallest || size > kKeepLargest) return false;
    void* dropped[kKeepCount];
    int ndropped = 0;
    {
        KeptBlocks& k = Kept();
        std::lock_guard<std::mutex> guard(k.lock);
        while (k.count > 0 && (k.count == kKeepCount || k.bytes + size > kKeepBytes)) {
            dropped[ndropped++] = k.blocks[0];
            DropAt(k, 0);
        }
        k.blocks[k.count] = block;
        k.sizes[k.count] = size;
        ++k.count;
        k.bytes += size;
    }
    for (int i = 0; i < ndropped; ++i)
        free(dropped[i]);
    return true;
}

} // namespace

int QELMallocEntry(size_t size, void** out) {
    if (!out)
        return QEL_E_CRITICAL;
    *out = TakeKept(size);
    if (!*out)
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
    *out = block ? nullptr : TakeKept(size);
    if (block && size >= kKeepSmallest && size <= kKeepLargest) {
        // A block that grows step by step (a part read as its bytes arrive) moves into a kept
        // block of its new size, or stays where it is while it still fits at least half of it,
        // instead of new memory that is faulted in afresh for every large part of a stream.
        const size_t usable = malloc_usable_size(block);
        if (usable >= size && usable / 2 <= size) {
            *out = block;
            return QEL_OK;
        }
        if (usable < size) {
            if (void* kept = TakeKept(size)) {
                std::memcpy(kept, block, usable);
                QELFreeEntry(block);
                *out = kept;
                return QEL_OK;
            }
        }
    }
    if (!*out)
        *out = realloc(block, size);
    if (!*out) {
        sched_yield();
        *out = realloc(block, size);
    }
    return *out ? QEL_OK : QEL_E_CRITICAL;
}

int QELFreeEntry(void* block) {
    if (block && !Keep(block))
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
