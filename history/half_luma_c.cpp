// The C set of the half-scale extraction: the reference row reduction.
#include "half_luma_kernels.h"

static void ExtractRow(const uint8_t* src, uint8_t* dst, uint32_t pixels, uint64_t)
{
    for (uint32_t j = 0; j < pixels / 2; ++j)
        dst[j] = src[4 * (uint64_t)j];
}

void KestHalfLumaC(HalfLumaKernels* k)
{
    k->extractRow = ExtractRow;
    k->extractRowOverRead = 0;
}
