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

static void CopyRows(const uint8_t* luma, ptrdiff_t lumaStride, uint32_t width, uint32_t height,
                     uint8_t* yuy2, uint32_t pitch, uint32_t step)
{
    const KestLumaRowFunction row = KestFeedKernelsBest().lumaRow;
    for (uint32_t y = 0; y < height; y += step)
        row(luma + ptrdiff_t(y) * lumaStride, yuy2 + size_t(y) * pitch, width);
}

void KestLumaToYuy2(const uint8_t* luma, ptrdiff_t lumaStride, uint32_t width, uint32_t height,
                    uint8_t* yuy2, uint32_t pitch)
{
    CopyRows(luma, lumaStride, width, height, yuy2, pitch, 1);
}

// Sample j of row i of the half-scale frame is the luma of pixel 2 j of row
// 2 i (the header's rule of the block grid): a copy of the other rows would
// be read by nobody.
void KestLumaToYuy2LibraryRows(const uint8_t* luma, ptrdiff_t lumaStride, uint32_t width,
                               uint32_t height, uint8_t* yuy2, uint32_t pitch)
{
    CopyRows(luma, lumaStride, width, height, yuy2, pitch, 2);
}
