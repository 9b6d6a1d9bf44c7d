#include <emmintrin.h>

#include "luma_kernels.h"

// 16 luma samples become 32 bytes per step; unaligned loads and stores, so
// any stride and pitch will do. Reads exactly width bytes of luma.
static void LumaRowSse2(const uint8_t* luma, uint8_t* yuy2, uint32_t width)
{
    const __m128i chroma = _mm_set1_epi8(char(0x80));
    uint32_t x = 0;
    for (; x + 16 <= width; x += 16) {
        __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(luma + x));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(yuy2 + 2 * x), _mm_unpacklo_epi8(y, chroma));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(yuy2 + 2 * x + 16),
                         _mm_unpackhi_epi8(y, chroma));
    }
    KestLumaRowCTail(luma + x, yuy2 + 2 * x, width - x);
}

static const KestFeedKernels kKernelsSse2 = {"sse2", LumaRowSse2};

const KestFeedKernels& KestFeedKernelsSse2()
{
    return kKernelsSse2;
}
