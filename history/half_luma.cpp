#include "half_luma.h"

#include <emmintrin.h>

// Luma bytes of 16 pixels (32 source bytes), one per 16-bit lane, in the
// order bytes 0, 4, 8, ... 28. The first AND keeps the even bytes (Y0, Y1),
// the pack with saturation is exact because every lane is at most 255, and
// the second AND keeps the even pixels' Y0.
static inline __m128i EvenLuma16(const uint8_t* src, __m128i mask)
{
    __m128i lo = _mm_and_si128(_mm_loadu_si128((const __m128i*)src), mask);
    __m128i hi = _mm_and_si128(_mm_loadu_si128((const __m128i*)(src + 16)), mask);
    return _mm_and_si128(_mm_packus_epi16(lo, hi), mask);
}

// 32 source pixels (64 bytes) to 16 samples.
static inline void MainStep(const uint8_t* src, uint8_t* dst, __m128i mask)
{
    __m128i samples = _mm_packus_epi16(EvenLuma16(src, mask), EvenLuma16(src + 32, mask));
    _mm_storeu_si128((__m128i*)dst, samples);
}

// 16 source pixels (32 bytes) to 8 samples; only those 8 bytes are stored.
static inline void TailStep(const uint8_t* src, uint8_t* dst, __m128i mask)
{
    __m128i samples = _mm_packus_epi16(EvenLuma16(src, mask), mask);
    _mm_storel_epi64((__m128i*)dst, samples);
}

// Frames arrive from memory, and a row of a large frame is about a page: the
// hardware prefetcher starts afresh on every row. Asking for the next row read
// (two rows down) while this one is reduced hides that latency. A prefetch
// never faults, and the address is formed as an integer.
static inline void PrefetchAhead(const uint8_t* src, uint64_t ahead)
{
    _mm_prefetch((const char*)((uintptr_t)src + ahead), _MM_HINT_T0);
}

static void ExtractRow(const uint8_t* src, uint8_t* dst, uint32_t width, __m128i mask,
                       uint64_t ahead)
{
    uint64_t width32 = width & ~31u;
    uint64_t width16 = KestHalfLumaSourceWidth(width);
    uint64_t done = 0; // source pixels; 2*done needs 33 bits
    for (; done < width32; done += 32) {
        if (ahead)
            PrefetchAhead(src + 2 * done, ahead);
        MainStep(src + 2 * done, dst + done / 2, mask);
    }
    if (done < width16)
        TailStep(src + 2 * done, dst + done / 2, mask);
}

void ExtractHalfLuma(const uint8_t* frame, uint8_t* dst, uint32_t pitch, uint32_t width,
                     uint32_t height)
{
    // A plain constant: built in a register per call, shared by nothing.
    const __m128i mask = _mm_set1_epi16(0x00FF);
    // Below 16 pixels no sample is written: skip the rows rather than walk
    // up to 2^31 of them for nothing.
    if (KestHalfLumaSourceWidth(width) == 0)
        return;
    uint64_t rows = height / 2;
    uint64_t stride = width / 2;
    for (uint64_t i = 0; i < rows; ++i)
        ExtractRow(frame + 2 * i * pitch, dst + i * stride, width, mask,
                   i + 1 < rows ? 2 * (uint64_t)pitch : 0);
}

void ExtractHalfLumaScalar(const uint8_t* frame, uint8_t* dst, uint32_t pitch, uint32_t width,
                           uint32_t height)
{
    uint64_t rows = height / 2;
    uint64_t stride = width / 2;
    uint64_t written = KestHalfLumaSourceWidth(width) / 2;
    if (written == 0)
        return;
    for (uint64_t i = 0; i < rows; ++i) {
        const uint8_t* src = frame + 2 * i * pitch;
        uint8_t* out = dst + i * stride;
        for (uint64_t j = 0; j < written; ++j)
            out[j] = src[4 * j];
    }
}

uint64_t KestHalfLumaBytesRead(uint32_t pitch, uint32_t width, uint32_t height)
{
    uint64_t width16 = KestHalfLumaSourceWidth(width);
    if (height < 2 || width16 == 0)
        return 0;
    // At most 2*(2^31-2)*(2^32-1) + 2*(2^32-16), below 2^64.
    return 2 * (uint64_t)(height / 2 - 1) * pitch + 2 * width16;
}
