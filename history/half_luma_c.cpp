// The C set of the half-scale extraction: the reference row reductions.
#include "half_luma_kernels.h"

static void ExtractRow(const uint8_t* src, uint8_t* dst, uint32_t pixels, uint64_t)
{
    // The index is widened before multiplying because 4 * j approaches 2 * pixels, which can pass
    // 32 bits.
    for (uint32_t j = 0; j < pixels / 2; ++j)
        dst[j] = src[4 * (uint64_t)j];
}

static void MeanRow(const uint8_t* rowA, const uint8_t* rowB, uint8_t* dst, uint32_t pixels,
                    uint64_t)
{
    for (uint64_t j = 0; j < pixels / 2; ++j) {
        const uint32_t sum =
            (uint32_t)rowA[4 * j] + rowA[4 * j + 2] + rowB[4 * j] + rowB[4 * j + 2];
        // Adding 2 before the shift rounds halves up: luma 1, 2, 1, 2 sum to 6, and 8 >> 2 is 2.
        // The largest sum, 1020, gives 255, so the cast loses nothing.
        dst[j] = (uint8_t)((sum + 2) >> 2);
    }
}

static void LumaRow(const uint8_t* src, uint8_t* dst, uint32_t pixels)
{
    for (uint64_t k = 0; k < pixels; ++k)
        dst[k] = src[2 * k];
}

void KestHalfLumaC(HalfLumaKernels* k)
{
    k->extractRow = ExtractRow;
    k->meanRow = MeanRow;
    k->lumaRow = LumaRow;
    k->extractRowOverRead = 0;
    k->meanRowOverRead = 0;
    k->lumaRowOverRead = 0;
}
