#pragma once

// Hot pixel loops are compiled twice with GCC, for AVX2 and for the x86-64 baseline, and the
// loader picks the variant the processor runs. Not under ThreadSanitizer: the loader runs the
// variant resolver before the sanitizer's runtime is set up, and the instrumented resolver crashes.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
#define QEL_SIMD_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define QEL_SIMD_CLONES
#endif
