// The CPU-features service: which instruction-set extensions this CPU and
// its operating system let the library run. One implementation per
// architecture the build has kernel sets for (kest_cpu_<arch>.cpp); the
// others, and the scalar-only build, report none.
#ifndef KEST_PLATFORM_CPU_H
#define KEST_PLATFORM_CPU_H

#include <stdint.h>

// Feature bits. An extension counts only when the OS also saves its
// registers on a context switch.
static const uint32_t kCpuSse2 = 1u << 0;
static const uint32_t kCpuAvx2 = 1u << 1;
// Advanced SIMD of AArch64: part of the architecture, so every aarch64 CPU has it.
static const uint32_t kCpuNeon = 1u << 2;

// The features, detected on the first call and kept; any thread may call it
// at any time (a race only repeats the detection, which gives the same
// answer).
uint32_t KestCpuFeatures();

#endif
