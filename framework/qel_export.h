#pragma once

// Marks a function that a deliverable exports by name. Every deliverable is built with hidden
// visibility and a linker version script; this only makes the intent visible in the source.
#define QEL_EXPORT extern "C" __attribute__((visibility("default")))
