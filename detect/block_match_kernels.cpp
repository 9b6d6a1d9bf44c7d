// The block match's kernel sets. Adding one is its file,
// block_match_<set>.cpp, and its entry here.
#include "block_match_kernels.h"

// Lists the kernel sets built in and returns the table chosen from them. Each optional set's
// declaration and its kSets entry sit under the same macro and must change together. The static
// choice is passed to KestChosenKernels on every call.
void KestBlockMatchC(BlockMatchKernels* k);
#if KEST_KERNEL_SET_SSE2
void KestBlockMatchSse2(BlockMatchKernels* k);
#endif
#if KEST_KERNEL_SET_AVX2
void KestBlockMatchAvx2(BlockMatchKernels* k);
#endif
#if KEST_KERNEL_SET_NEON
void KestBlockMatchNeon(BlockMatchKernels* k);
#endif

// The C entry has no condition, so the array is never empty.
static const KestKernelSet<BlockMatchKernels> kSets[] = {
    {"c", 0, KestBlockMatchC},
#if KEST_KERNEL_SET_SSE2
    {"sse2", kCpuSse2, KestBlockMatchSse2},
#endif
#if KEST_KERNEL_SET_AVX2
    {"avx2", kCpuAvx2, KestBlockMatchAvx2},
#endif
#if KEST_KERNEL_SET_NEON
    {"neon", kCpuNeon, KestBlockMatchNeon},
#endif
};

KestKernelRegistry<BlockMatchKernels> KestBlockMatchSets()
{
    return {kSets, sizeof(kSets) / sizeof(kSets[0])};
}

static KestKernelChoice<BlockMatchKernels> choice;

BlockMatchKernels KestBlockMatchKernels()
{
    return KestChosenKernels(&choice, KestBlockMatchSets());
}
