// CPU features of AArch64. Advanced SIMD (NEON) is mandatory in the
// architecture and its registers are always saved by the OS, so there is
// nothing to ask the CPU: the answer is known when the library is built.
#include "kest_cpu.h"

#if !defined(__aarch64__) || !defined(__ARM_NEON)
#error "kest_cpu_arm64.cpp is built for AArch64 only, where NEON is part of the architecture"
#endif

uint32_t KestCpuFeatures()
{
    return kCpuNeon;
}
