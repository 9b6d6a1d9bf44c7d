#include <cstring>

#include "kest_feed.h"
#include "luma_kernels.h"

static void LumaRowC(const uint8_t* luma, uint8_t* yuy2, uint32_t width)
{
    for (uint32_t x = 0; x < width; ++x) {
        yuy2[2 * x] = luma[x];
        yuy2[2 * x + 1] = 128;
    }
}

static const KestFeedKernels kKernelsC = {"c", LumaRowC};

void KestLumaRowCTail(const uint8_t* luma, uint8_t* yuy2, uint32_t width)
{
    LumaRowC(luma, yuy2, width);
}

const KestFeedKernels& KestFeedKernelsC()
{
    return kKernelsC;
}

const KestFeedKernels* KestFeedKernelsNamed(const char* name)
{
    if (std::strcmp(name, "c") == 0)
        return &kKernelsC;
#if KEST_FEED_SSE2
    if (std::strcmp(name, "sse2") == 0)
        return &KestFeedKernelsSse2();
#endif
    return nullptr;
}

const KestFeedKernels& KestFeedKernelsBest()
{
    // SSE2 is part of every x86-64 processor; other machines take C.
#if KEST_FEED_SSE2
    return KestFeedKernelsSse2();
#else
    return kKernelsC;
#endif
}

void KestLumaToYuy2(const uint8_t* luma, ptrdiff_t lumaStride, uint32_t width, uint32_t height,
                    uint8_t* yuy2, uint32_t pitch)
{
    const KestLumaRowFunction row = KestFeedKernelsBest().lumaRow;
    for (uint32_t y = 0; y < height; ++y)
        row(luma + ptrdiff_t(y) * lumaStride, yuy2 + size_t(y) * pitch, width);
}
