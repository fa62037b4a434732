#pragma once

#include <atomic>

// What a work module counts, read by the test that loads it.
struct UnloadCounters {
    std::atomic<int> made{0};      // captures made
    std::atomic<int> destroyed{0}; // captures destroyed
    std::atomic<int> ran{0};       // tasks and timer firings run
    std::atomic<int> entries{0};   // calls of the unload entry
};

// Exported by the module: queues its work on the main loop, counted in the counters.
using ModulePostWorkFn = void (*)(UnloadCounters*);
