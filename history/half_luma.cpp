// The half-scale extraction's walk over the rows, shared by every kernel set.
#include "half_luma.h"

#include <string.h>

#include "half_luma_kernels.h"

void KestExtractHalfLumaWith(const HalfLumaKernels& k, const uint8_t* frame, uint8_t* dst,
                             uint32_t pitch, uint32_t width, uint32_t height)
{
    // Rounds down to whole runs of 16: a width of 40 gives 32 pixels, so 16 samples are written
    // per row.
    const uint32_t pixels = KestHalfLumaSourceWidth(width);
    // Below 16 pixels no sample is written: skip the rows rather than walk
    // up to 2^31 of them for nothing.
    if (pixels == 0)
        return;
    const uint64_t rows = height / 2;
    // Rows are spaced by the full half width, not by the samples written. At width 40 they start
    // 20 bytes apart, and the last 4 bytes of each keep whatever dst held.
    const uint64_t stride = width / 2;
    for (uint64_t i = 0; i < rows; ++i)
        k.extractRow(frame + 2 * i * pitch, dst + i * stride, pixels,
                     i + 1 < rows ? 2 * (uint64_t)pitch : 0);
}

void ExtractHalfLuma(const uint8_t* frame, uint8_t* dst, uint32_t pitch, uint32_t width,
                     uint32_t height)
{
    KestExtractHalfLumaWith(KestHalfLumaKernels(), frame, dst, pitch, width, height);
}

uint64_t KestHalfLumaBytesRead(uint32_t pitch, uint32_t width, uint32_t height)
{
    uint64_t width16 = KestHalfLumaSourceWidth(width);
    // Must come before the subtraction below: with height 0 or 1, height / 2 - 1 would wrap around
    // in 32 bits.
    if (height < 2 || width16 == 0)
        return 0;
    // At most 2*(2^31-2)*(2^32-1) + 2*(2^32-16), below 2^64.
    return 2 * (uint64_t)(height / 2 - 1) * pitch + 2 * width16;
}

// Each output row takes its two source rows once, for every reduction asked
// for; the second and later reads of a row come from the cache.
static void ReduceRows(const HalfLumaKernels& k, const uint8_t* rowA, const uint8_t* rowB,
                       uint64_t i, uint64_t ahead, uint32_t pixels, uint32_t width,
                       const ReducedPlanes& planes)
{
    const uint64_t stride = width / 2;
    // The distance to the next row pair goes to one kernel only: to meanRow when the mean is asked
    // for, otherwise to extractRow.
    if (planes.point)
        k.extractRow(rowA, planes.point + i * stride, pixels, planes.mean ? 0 : ahead);
    if (planes.mean)
        k.meanRow(rowA, rowB, planes.mean + i * stride, pixels, ahead);
    if (planes.luma) {
        const uint64_t lumaStride = KestLumaStride(width);
        uint8_t* lumaA = planes.luma + 2 * i * lumaStride;
        uint8_t* lumaB = lumaA + lumaStride;
        k.lumaRow(rowA, lumaA, pixels);
        k.lumaRow(rowB, lumaB, pixels);
        // Fills the extra column from its left neighbour. The caller has already returned for
        // pixels == 0, so the index cannot wrap.
        lumaA[pixels] = lumaA[pixels - 1];
        lumaB[pixels] = lumaB[pixels - 1];
    }
}

void KestReduceFrameWith(const HalfLumaKernels& k, const uint8_t* frame, uint32_t pitch,
                         uint32_t width, uint32_t height, const ReducedPlanes& planes)
{
    const uint32_t pixels = KestHalfLumaSourceWidth(width);
    const uint64_t rows = height / 2;
    // Both tests guard later arithmetic: pixels - 1 in ReduceRows and 2 * rows - 1 below.
    if (pixels == 0 || rows == 0)
        return;
    for (uint64_t i = 0; i < rows; ++i) {
        const uint8_t* rowA = frame + 2 * i * pitch;
        ReduceRows(k, rowA, rowA + pitch, i, i + 1 < rows ? 2 * (uint64_t)pitch : 0, pixels, width,
                   planes);
    }
    // Runs after the loop because the last row must be complete, extra column included, before it
    // is copied. With height 5, rows is 2 and row 3 is copied to row 4.
    if (planes.luma) {
        const uint64_t lumaStride = KestLumaStride(width);
        uint8_t* last = planes.luma + (2 * rows - 1) * lumaStride;
        memcpy(last + lumaStride, last, (size_t)lumaStride);
    }
}

void KestReduceFrame(const uint8_t* frame, uint32_t pitch, uint32_t width, uint32_t height,
                     const ReducedPlanes& planes)
{
    KestReduceFrameWith(KestHalfLumaKernels(), frame, pitch, width, height, planes);
}

uint64_t KestReductionBytesRead(uint32_t reductions, uint32_t pitch, uint32_t width,
                                uint32_t height)
{
    // The point image skips odd rows, so its last read ends one pitch earlier. For pitch 100,
    // width 40 and height 5 it needs 264 bytes, while mean or luma needs 3 * 100 + 64 = 364.
    if ((reductions & (kReduceMean | kReduceLuma)) == 0)
        return KestHalfLumaBytesRead(pitch, width, height);
    const uint64_t width16 = KestHalfLumaSourceWidth(width);
    if (height < 2 || width16 == 0)
        return 0;
    // At most (2^32-2)*(2^32-1) + 2*(2^32-16), below 2^64.
    return (2 * (uint64_t)(height / 2) - 1) * pitch + 2 * width16;
}
