// CPU features of x86-64, from CPUID and the OS's enabled register state.
#if defined(_MSC_VER)
#include <intrin.h>
#else
#include <cpuid.h>
#endif

#include "kest_atomic.h"
#include "kest_cpu.h"

static void Cpuid(uint32_t leaf, uint32_t subleaf, uint32_t regs[4])
{
#if defined(_MSC_VER)
    int r[4];
    __cpuidex(r, (int)leaf, (int)subleaf);
    for (int n = 0; n < 4; ++n)
        regs[n] = (uint32_t)r[n];
#else
    __cpuid_count(leaf, subleaf, regs[0], regs[1], regs[2], regs[3]);
#endif
}

// XCR0: which register states the OS saves on a context switch. Only read
// once CPUID reports OSXSAVE.
static uint64_t ReadXcr0()
{
    uint32_t low, high;
    __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    return ((uint64_t)high << 32) | low;
}

static bool HasAvx2(uint32_t maxLeaf, const uint32_t leaf1[4])
{
    if (maxLeaf < 7)
        return false;
    const bool osxsave = (leaf1[2] >> 27) & 1;
    const bool avx = (leaf1[2] >> 28) & 1;
    if (!osxsave || !avx)
        return false;
    if ((ReadXcr0() & 0x6) != 0x6) // XMM and YMM state
        return false;
    uint32_t leaf7[4];
    Cpuid(7, 0, leaf7);
    return (leaf7[1] >> 5) & 1;
}

static uint32_t Detect()
{
    uint32_t r[4];
    Cpuid(0, 0, r);
    const uint32_t maxLeaf = r[0];
    if (maxLeaf < 1)
        return 0;
    uint32_t leaf1[4];
    Cpuid(1, 0, leaf1);
    uint32_t features = 0;
    if ((leaf1[3] >> 26) & 1)
        features |= kCpuSse2;
    if (HasAvx2(maxLeaf, leaf1))
        features |= kCpuAvx2;
    return features;
}

// Set in every value stored, so that a CPU without any feature is told apart
// from one not yet looked at.
static const int32_t kDetected = (int32_t)(1u << 30);
static int32_t detected = 0;

uint32_t KestCpuFeatures()
{
    int32_t value = KestAtomicLoad32(&detected);
    if (value == 0) {
        value = (int32_t)Detect() | kDetected;
        KestAtomicStore32(&detected, value);
    }
    return (uint32_t)(value & ~kDetected);
}
