// The half-scale extraction's kernel table (docs/kernels.md): the reductions
// of one row (every second luma sample, the 2 x 2 mean of two rows, the luma
// of every pixel); their C twins in half_luma_c.cpp and one file per
// instruction set, half_luma_<set>.cpp.
#ifndef KEST_HISTORY_HALF_LUMA_KERNELS_H
#define KEST_HISTORY_HALF_LUMA_KERNELS_H

#include <stdint.h>

#include "kest_kernel_sets.h"

// A host's frame may end with the last byte that KestHalfLumaBytesRead
// counts: an extraction kernel may load nothing past the bytes of its row.
// Each set states its kernels' over-read as a constant that a static_assert
// holds against this, and records it in the table for the tests.
static const uint32_t kHostFramePadding = 0;

// Samples 0 .. pixels / 2 - 1 of one output row: sample j is src[4 j].
// pixels is a non-zero multiple of kHalfLumaPixelRun; the kernel reads the
// 2 x pixels bytes at src and writes the pixels / 2 bytes at dst, nothing
// else. prefetchAhead, when not 0, is the distance in bytes from src to the
// next row to be read, which the kernel may ask the cache for (a prefetch
// never faults).
typedef void (*ExtractRowFn)(const uint8_t* src, uint8_t* dst, uint32_t pixels,
                             uint64_t prefetchAhead);

// Samples 0 .. pixels / 2 - 1 of one row of the mean image: sample j is
// (Y(a, 2j) + Y(a, 2j + 1) + Y(b, 2j) + Y(b, 2j + 1) + 2) >> 2, where Y(a, k)
// is rowA[2 k], the luma of pixel k of the upper of the two source rows, and
// Y(b, k) rowB[2 k]. pixels is a non-zero multiple of kHalfLumaPixelRun; the
// kernel reads the 2 x pixels bytes at each row and writes the pixels / 2
// bytes at dst. prefetchAhead as for ExtractRowFn, from each row.
typedef void (*MeanRowFn)(const uint8_t* rowA, const uint8_t* rowB, uint8_t* dst, uint32_t pixels,
                          uint64_t prefetchAhead);

// The luma of pixels 0 .. pixels - 1 of one row: dst[k] is src[2 k]. pixels
// is a non-zero multiple of kHalfLumaPixelRun; the kernel reads the 2 x pixels
// bytes at src and writes the pixels bytes at dst.
typedef void (*LumaRowFn)(const uint8_t* src, uint8_t* dst, uint32_t pixels);

struct HalfLumaKernels {
    ExtractRowFn extractRow;
    MeanRowFn meanRow;
    LumaRowFn lumaRow;
    // Stated: bytes past a row's 2 x pixels each kernel may load.
    uint32_t extractRowOverRead;
    uint32_t meanRowOverRead;
    uint32_t lumaRowOverRead;
};

// The sets this build has, weakest first (half_luma_kernels.cpp).
KestKernelRegistry<HalfLumaKernels> KestHalfLumaSets();

// The table of the strongest set this CPU runs, chosen on the first call.
HalfLumaKernels KestHalfLumaKernels();

// ExtractHalfLuma with the given table.
void KestExtractHalfLumaWith(const HalfLumaKernels& k, const uint8_t* frame, uint8_t* dst,
                             uint32_t pitch, uint32_t width, uint32_t height);

#endif
