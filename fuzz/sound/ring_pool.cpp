// Keeps the blocks of the player's ring from one input to the next. Every input starts a player,
// and its ring is hundreds of kilobytes to over a hundred megabytes: as a fresh mapping from the
// sanitizer's allocator and back (its shadow poisoned on the way in and on the way out), and
// cleared whole for its next use, each one cost more than the rest of an input. The target links
// with calloc, free and realloc wrapped; blocks of ring size come from here, all others from the
// allocator as before.
//
// A block is a mapping of its own, handed out zeroed as calloc does. Only what an input touched is
// cleared for the next: on release the kernel drops the block's pages (they read as zeros again
// and only those written come back), so a release costs the pages the ring used, not its size.
// A block is not a heap block, so that the leak checker, which reads every live heap block, never
// reads one while it is closed:
// - past the requested size lies a guard that the sanitizer reports on (use-after-poison);
// - a released block's whole pages are closed: a use after release faults (a SEGV report with the
//   stack of the use); its part page, if any, is poisoned. The pages carry a protection key of
//   the pool's, whose access the fuzzing thread turns off and on without a system call; where the
//   machine has no keys, a released block is a fresh mapping without access, reopened with
//   mprotect. A key is shared by several blocks: it closes when none of them is in use.
// - a block still in use when the component is gone is a ring that outlived its player:
//   RingPoolCheckReleased reports it, in place of the leak report a heap block would give.

#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <mutex>

#include "fuzz/sound/ring_pool.h"

extern "C" void* __real_calloc(size_t count, size_t size);
extern "C" void __real_free(void* block);
extern "C" void* __real_realloc(void* block, size_t size);

namespace {

// Ring sizes: the smallest ring is 131072 frames of a byte; the largest is what the ring's
// storage allows in all (128 MiB).
constexpr size_t kMin = size_t(128) << 10;
constexpr size_t kMax = size_t(128) << 20;
// Past the requested size: an overrun lands here, poisoned.
constexpr size_t kGuard = 4096;
// A non-interleaved form has a block per channel (up to 32), and a restart may make a ring
// while the old one is still held. Free blocks of other sizes are given back when none is left.
constexpr int kSlots = 72;

struct Slot {
    int key = -1; // the protection key of its whole pages, or -1
    uint8_t* block = nullptr;
    size_t size = 0;    // requested
    size_t mapped = 0;  // the mapping: the size and the guard, in whole pages
    uint64_t used = 0;  // when it was last handed out; 0 while free
    uint64_t freed = 0; // when it was last released
};

std::mutex g_lock;
Slot g_slots[kSlots];
uint64_t g_clock = 0;
size_t g_page = 0;
// Every block the pool ever mapped lies in [g_low, g_high): a free of anything else (nearly every
// free of the process comes here) is passed on without the lock or a search.
std::atomic<uintptr_t> g_low{UINTPTR_MAX};
std::atomic<uintptr_t> g_high{0};

// The pool's protection keys and how many blocks of each are in use. g_keys stays 0 without them.
constexpr int kMaxKeys = 8;
int g_keys = -1;
int g_key[kMaxKeys];
int g_keyUsers[kMaxKeys];

void AllocateKeys() {
    g_keys = 0;
    while (g_keys < kMaxKeys) {
        const int key = pkey_alloc(0, 0);
        if (key < 0) break;
        g_key[g_keys++] = key;
    }
}

void KeyUser(int index, int change) {
    const int before = g_keyUsers[index];
    g_keyUsers[index] += change;
    if (before == 0 && g_keyUsers[index] > 0)
        pkey_set(g_key[index], 0);
    else if (before > 0 && g_keyUsers[index] == 0)
        pkey_set(g_key[index], PKEY_DISABLE_ACCESS);
}

size_t PageDown(size_t n) {
    return n & ~(g_page - 1);
}

size_t PageUp(size_t n) {
    return PageDown(n + g_page - 1);
}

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

// A fresh block: the mapping is zeroed and open; the guard (and the rest of its last page) is
// poisoned for as long as the block exists.
bool Map(Slot& slot, size_t bytes) {
    const size_t mapped = PageUp(bytes + kGuard);
    void* at =
        mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (at == MAP_FAILED) return false;
    slot.block = static_cast<uint8_t*>(at);
    const auto low = reinterpret_cast<uintptr_t>(at);
    if (low < g_low.load(std::memory_order_relaxed)) g_low.store(low, std::memory_order_relaxed);
    if (low + mapped > g_high.load(std::memory_order_relaxed))
        g_high.store(low + mapped, std::memory_order_relaxed);
    slot.size = bytes;
    slot.mapped = mapped;
    slot.key = -1;
    const size_t whole = PageDown(bytes);
    if (g_keys > 0 && whole) {
        const int index = int((low / g_page) % uint64_t(g_keys));
        if (pkey_mprotect(slot.block, whole, PROT_READ | PROT_WRITE, g_key[index]) == 0) {
            slot.key = index;
            KeyUser(index, +1);
        }
    }
    ASAN_POISON_MEMORY_REGION(slot.block + bytes, mapped - bytes);
    return true;
}

void Unmap(Slot& slot) {
    // The shadow of the range goes back to addressable for whatever is mapped there next.
    if (slot.key < 0) mprotect(slot.block, slot.mapped, PROT_READ | PROT_WRITE);
    ASAN_UNPOISON_MEMORY_REGION(slot.block, slot.mapped);
    munmap(slot.block, slot.mapped);
    slot = Slot{};
}

// Reopens a released block: its whole pages read as zeros (the kernel dropped them), its part page
// was cleared on release.
void Open(Slot& slot) {
    const size_t whole = PageDown(slot.size);
    if (slot.key >= 0)
        KeyUser(slot.key, +1);
    else if (whole && mprotect(slot.block, whole, PROT_READ | PROT_WRITE) != 0)
        Fault("reopening", slot.block);
    ASAN_UNPOISON_MEMORY_REGION(slot.block + whole, slot.size - whole);
}

void Close(Slot& slot) {
    const size_t whole = PageDown(slot.size);
    std::memset(slot.block + whole, 0, slot.size - whole);
    ASAN_POISON_MEMORY_REGION(slot.block + whole, slot.size - whole);
    if (!whole) return;
    if (slot.key >= 0) {
        if (madvise(slot.block, whole, MADV_DONTNEED) != 0) std::memset(slot.block, 0, whole);
        KeyUser(slot.key, -1);
        return;
    }
    // A fresh closed mapping in place: the pages written are dropped and the block is closed in
    // one call.
    if (mmap(slot.block, whole, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0) ==
        MAP_FAILED) {
        std::memset(slot.block, 0, whole);
        ASAN_POISON_MEMORY_REGION(slot.block, whole);
    }
}

bool MaybePooled(void* block) {
    const auto at = reinterpret_cast<uintptr_t>(block);
    return at >= g_low.load(std::memory_order_relaxed) && at < g_high.load(std::memory_order_relaxed);
}

} // namespace

extern "C" void* __wrap_calloc(size_t count, size_t size) {
    size_t bytes = 0;
    if (__builtin_mul_overflow(count, size, &bytes) || bytes < kMin || bytes > kMax)
        return __real_calloc(count, size);
    std::lock_guard<std::mutex> lock(g_lock);
    if (!g_page) {
        g_page = size_t(sysconf(_SC_PAGESIZE));
        AllocateKeys();
    }
    Slot* empty = nullptr;
    Slot* oldest = nullptr;
    for (Slot& slot : g_slots) {
        if (slot.block && !slot.used && slot.size == bytes) {
            slot.used = ++g_clock;
            Open(slot);
            return slot.block;
        }
        if (!slot.block) {
            if (!empty) empty = &slot;
        } else if (!slot.used && (!oldest || slot.freed < oldest->freed)) {
            oldest = &slot;
        }
    }
    if (!empty && oldest) {
        Unmap(*oldest);
        empty = oldest;
    }
    if (!empty || !Map(*empty, bytes)) return __real_calloc(count, size);
    empty->used = ++g_clock;
    return empty->block;
}

extern "C" void __wrap_free(void* block) {
    if (!block) return;
    if (MaybePooled(block)) {
        std::lock_guard<std::mutex> lock(g_lock);
        if (Slot* slot = Find(block)) {
            if (!slot->used) Fault("double free", block);
            slot->used = 0;
            slot->freed = ++g_clock;
            Close(*slot);
            return;
        }
    }
    __real_free(block);
}

extern "C" void* __wrap_realloc(void* block, size_t size) {
    if (block && MaybePooled(block)) {
        std::lock_guard<std::mutex> lock(g_lock);
        // The ring never grows in place; a kept block would leave the pool's books.
        if (Find(block)) Fault("realloc", block);
    }
    return __real_realloc(block, size);
}

void RingPoolCheckReleased() {
    std::lock_guard<std::mutex> lock(g_lock);
    for (Slot& slot : g_slots)
        if (slot.used) Fault("a ring that outlived its component: no release", slot.block);
}
