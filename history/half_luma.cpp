// The half-scale extraction's walk over the rows, shared by every kernel set.
#include "half_luma.h"

#include "half_luma_kernels.h"

void KestExtractHalfLumaWith(const HalfLumaKernels& k, const uint8_t* frame, uint8_t* dst,
                             uint32_t pitch, uint32_t width, uint32_t height)
{
    const uint32_t pixels = KestHalfLumaSourceWidth(width);
    // Below 16 pixels no sample is written: skip the rows rather than walk
    // up to 2^31 of them for nothing.
    if (pixels == 0)
        return;
    const uint64_t rows = height / 2;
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
    if (height < 2 || width16 == 0)
        return 0;
    // At most 2*(2^31-2)*(2^32-1) + 2*(2^32-16), below 2^64.
    return 2 * (uint64_t)(height / 2 - 1) * pitch + 2 * width16;
}
