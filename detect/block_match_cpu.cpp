// Which block-matching kernel this CPU and OS can run.
#if defined(_MSC_VER)
#include <intrin.h>
#else
#include <cpuid.h>
#endif

#include "block_match_internal.h"
#include "kest_atomic.h"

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

static int32_t DetectKernel()
{
    uint32_t r[4];
    Cpuid(0, 0, r);
    if (r[0] < 7)
        return kBlockKernelSse2;
    Cpuid(1, 0, r);
    const bool osxsave = (r[2] >> 27) & 1;
    const bool avx = (r[2] >> 28) & 1;
    if (!osxsave || !avx)
        return kBlockKernelSse2;
    if ((ReadXcr0() & 0x6) != 0x6) // XMM and YMM state
        return kBlockKernelSse2;
    Cpuid(7, 0, r);
    const bool avx2 = (r[1] >> 5) & 1;
    return avx2 ? kBlockKernelAvx2 : kBlockKernelSse2;
}

// 0 until the first call has looked; every caller computes the same value, so
// a race only repeats the detection.
static int32_t bestKernel = 0;

int32_t KestBlockKernelBest()
{
    int32_t kernel = KestAtomicLoad32(&bestKernel);
    if (kernel == 0) {
        kernel = DetectKernel();
        KestAtomicStore32(&bestKernel, kernel);
    }
    return kernel;
}
