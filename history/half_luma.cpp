// Placeholder until the extraction lands.
#include "half_luma.h"

void ExtractHalfLuma(const uint8_t* frame, uint8_t* dst, uint32_t pitch, uint32_t width,
                     uint32_t height)
{
    ExtractHalfLumaScalar(frame, dst, pitch, width, height);
}

void ExtractHalfLumaScalar(const uint8_t* frame, uint8_t* dst, uint32_t pitch, uint32_t width,
                           uint32_t height)
{
    uint32_t written = (width & ~15u) / 2;
    for (uint64_t i = 0; i < height / 2; ++i)
        for (uint64_t j = 0; j < written; ++j)
            dst[i * (width / 2) + j] = frame[2 * i * pitch + 4 * j];
}

uint64_t HalfLumaBytesRead(uint32_t pitch, uint32_t width, uint32_t height)
{
    uint64_t w16 = width & ~15u;
    if (height < 2 || w16 == 0)
        return 0;
    return 2 * (uint64_t)(height / 2 - 1) * pitch + 2 * w16;
}
