#pragma once

// Hot pixel loops are compiled twice with GCC, for AVX2 and for the x86-64 baseline, and the
// loader picks the variant the processor runs.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define QEL_SIMD_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define QEL_SIMD_CLONES
#endif
