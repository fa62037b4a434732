// Keeps the blocks of the player's ring from one input to the next. Every input starts a player,
// and its ring is hundreds of kilobytes: as a fresh mapping from the sanitizer's allocator and
// back, each one cost more than the rest of an input. The target links with calloc and free
// wrapped; blocks of ring size come from here, all others from the allocator as before.
//
// A kept block stays what the allocator made: a heap block, with the bytes past the requested
// size and the whole block while it is free marked unaddressable, so that reads past the ring or
// after its release are reported as before. It is cleared on its release, so that it is handed
// out again zeroed, as calloc does.

#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

extern "C" void* __real_calloc(size_t count, size_t size);
extern "C" void __real_free(void* block);
extern "C" void* __real_realloc(void* block, size_t size);

namespace {

// Ring sizes: a few seconds of the forms the player takes, up to the larger forms' rings. Blocks
// above kMax would cost more to clear than to map afresh.
constexpr size_t kMin = size_t(256) << 10;
constexpr size_t kMax = size_t(8) << 20;
// Past the requested size: an overrun lands here, marked unaddressable.
constexpr size_t kGuard = 4096;
constexpr int kSlots = 16;

struct Slot {
    void* block = nullptr;
    size_t size = 0;
    bool used = false;
};

std::mutex g_lock;
Slot g_slots[kSlots];

Slot* Find(void* block) {
    for (Slot& slot : g_slots)
        if (slot.block && slot.block == block) return &slot;
    return nullptr;
}

[[noreturn]] void Fault(const char* what, void* block) {
    std::fprintf(stderr, "ring pool: %s of %p\n", what, block);
    __sanitizer_print_stack_trace();
    std::abort();
}

} // namespace

extern "C" void* __wrap_calloc(size_t count, size_t size) {
    size_t bytes = 0;
    if (__builtin_mul_overflow(count, size, &bytes) || bytes < kMin || bytes > kMax)
        return __real_calloc(count, size);
    std::lock_guard<std::mutex> lock(g_lock);
    Slot* empty = nullptr;
    for (Slot& slot : g_slots) {
        if (slot.block && !slot.used && slot.size == bytes) {
            slot.used = true;
            ASAN_UNPOISON_MEMORY_REGION(slot.block, bytes);
            return slot.block;
        }
        if (!slot.block && !empty) empty = &slot;
    }
    if (!empty) return __real_calloc(count, size);
    auto* block = static_cast<uint8_t*>(__real_calloc(1, bytes + kGuard));
    if (!block) return nullptr;
    ASAN_POISON_MEMORY_REGION(block + bytes, kGuard);
    *empty = {block, bytes, true};
    return block;
}

extern "C" void __wrap_free(void* block) {
    if (!block) return;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        if (Slot* slot = Find(block)) {
            if (!slot->used) Fault("double free", block);
            slot->used = false;
            std::memset(block, 0, slot->size);
            ASAN_POISON_MEMORY_REGION(block, slot->size);
            return;
        }
    }
    __real_free(block);
}

extern "C" void* __wrap_realloc(void* block, size_t size) {
    if (block) {
        std::lock_guard<std::mutex> lock(g_lock);
        // The ring never grows in place; a kept block would leave the pool's books.
        if (Find(block)) Fault("realloc", block);
    }
    return __real_realloc(block, size);
}
