// The half-scale extraction's kernel sets. Adding one is its file,
// half_luma_<set>.cpp, and its entry here.
#include "half_luma_kernels.h"

// Each declaration's guard must match the one around its entry in kSets, or the table names an
// undeclared function.
void KestHalfLumaC(HalfLumaKernels* k);
#if KEST_KERNEL_SET_SSE2
void KestHalfLumaSse2(HalfLumaKernels* k);
#endif
#if KEST_KERNEL_SET_AVX2
void KestHalfLumaAvx2(HalfLumaKernels* k);
#endif
#if KEST_KERNEL_SET_NEON
void KestHalfLumaNeon(HalfLumaKernels* k);
#endif

// Weakest first, as the header promises, so a new set's position matters. The C entry is unguarded
// and present in every build.
static const KestKernelSet<HalfLumaKernels> kSets[] = {
    {"c", 0, KestHalfLumaC},
#if KEST_KERNEL_SET_SSE2
    {"sse2", kCpuSse2, KestHalfLumaSse2},
#endif
#if KEST_KERNEL_SET_AVX2
    {"avx2", kCpuAvx2, KestHalfLumaAvx2},
#endif
#if KEST_KERNEL_SET_NEON
    {"neon", kCpuNeon, KestHalfLumaNeon},
#endif
};

KestKernelRegistry<HalfLumaKernels> KestHalfLumaSets()
{
    return {kSets, sizeof(kSets) / sizeof(kSets[0])};
}

// Static so that the choice made on the first call outlives it.
static KestKernelChoice<HalfLumaKernels> choice;

HalfLumaKernels KestHalfLumaKernels()
{
    return KestChosenKernels(&choice, KestHalfLumaSets());
}
