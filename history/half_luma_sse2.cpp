// The SSE2 set of the half-scale extraction.
#include <emmintrin.h>

#include "half_luma_kernels.h"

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

// Steps of 32 and 16 pixels load exactly the bytes of the row.
static const uint32_t kExtractRowOverRead = 0;
static_assert(kExtractRowOverRead <= kHostFramePadding,
              "a host's frame has nothing readable past its rows");

// Frames arrive from memory, and a row of a large frame is about a page: the
// hardware prefetcher starts afresh on every row. Asking for the next row read
// (two rows down) while this one is reduced hides that latency. A prefetch
// never faults, and the address is formed as an integer.
static inline void PrefetchAhead(const uint8_t* src, uint64_t ahead)
{
    _mm_prefetch((const char*)((uintptr_t)src + ahead), _MM_HINT_T0);
}

static void ExtractRow(const uint8_t* src, uint8_t* dst, uint32_t pixels, uint64_t ahead)
{
    // A plain constant: built in a register per call, shared by nothing.
    const __m128i mask = _mm_set1_epi16(0x00FF);
    const uint64_t pixels32 = pixels & ~31u;
    uint64_t done = 0; // source pixels; 2*done needs 33 bits
    for (; done < pixels32; done += 32) {
        if (ahead)
            PrefetchAhead(src + 2 * done, ahead);
        MainStep(src + 2 * done, dst + done / 2, mask);
    }
    if (done < pixels)
        TailStep(src + 2 * done, dst + done / 2, mask);
}

// The sums of the four luma of 8 output samples (16 pixels of each row, 32
// bytes), rounded and divided: (a + b + c + d + 2) >> 2 in 32-bit lanes. The
// AND keeps each pixel's luma in a 16-bit lane, the rows are added (at most
// 510), and PMADDWD adds the lanes of each pixel pair.
static inline __m128i MeanOf4(const uint8_t* a, const uint8_t* b, __m128i mask)
{
    const __m128i rows = _mm_add_epi16(_mm_and_si128(_mm_loadu_si128((const __m128i*)a), mask),
                                       _mm_and_si128(_mm_loadu_si128((const __m128i*)b), mask));
    const __m128i sums = _mm_madd_epi16(rows, _mm_set1_epi16(1));
    return _mm_srli_epi32(_mm_add_epi32(sums, _mm_set1_epi32(2)), 2);
}

// 8 samples from 16 pixels of each row, as 8 16-bit lanes (each at most 255,
// so the signed pack is exact).
static inline __m128i MeanOf8(const uint8_t* a, const uint8_t* b, __m128i mask)
{
    return _mm_packs_epi32(MeanOf4(a, b, mask), MeanOf4(a + 16, b + 16, mask));
}

// Steps of 32 and 16 pixels load exactly the bytes of both rows.
static const uint32_t kMeanRowOverRead = 0;
static_assert(kMeanRowOverRead <= kHostFramePadding,
              "a host's frame has nothing readable past its rows");

static void MeanRow(const uint8_t* rowA, const uint8_t* rowB, uint8_t* dst, uint32_t pixels,
                    uint64_t ahead)
{
    const __m128i mask = _mm_set1_epi16(0x00FF);
    const uint64_t pixels32 = pixels & ~31u;
    uint64_t done = 0;
    for (; done < pixels32; done += 32) {
        const uint8_t* a = rowA + 2 * done;
        const uint8_t* b = rowB + 2 * done;
        if (ahead) {
            PrefetchAhead(a, ahead);
            PrefetchAhead(b, ahead);
        }
        const __m128i samples =
            _mm_packus_epi16(MeanOf8(a, b, mask), MeanOf8(a + 32, b + 32, mask));
        _mm_storeu_si128((__m128i*)(dst + done / 2), samples);
    }
    if (done < pixels) {
        const __m128i samples =
            _mm_packus_epi16(MeanOf8(rowA + 2 * done, rowB + 2 * done, mask), mask);
        _mm_storel_epi64((__m128i*)(dst + done / 2), samples);
    }
}

// 16 pixels (32 bytes) a step, exactly the row's bytes.
static const uint32_t kLumaRowOverRead = 0;
static_assert(kLumaRowOverRead <= kHostFramePadding,
              "a host's frame has nothing readable past its rows");

static void LumaRow(const uint8_t* src, uint8_t* dst, uint32_t pixels)
{
    const __m128i mask = _mm_set1_epi16(0x00FF);
    for (uint64_t done = 0; done < pixels; done += 16) {
        const __m128i lo = _mm_and_si128(_mm_loadu_si128((const __m128i*)(src + 2 * done)), mask);
        const __m128i hi =
            _mm_and_si128(_mm_loadu_si128((const __m128i*)(src + 2 * done + 16)), mask);
        _mm_storeu_si128((__m128i*)(dst + done), _mm_packus_epi16(lo, hi));
    }
}

void KestHalfLumaSse2(HalfLumaKernels* k)
{
    k->extractRow = ExtractRow;
    k->meanRow = MeanRow;
    k->lumaRow = LumaRow;
    k->extractRowOverRead = kExtractRowOverRead;
    k->meanRowOverRead = kMeanRowOverRead;
    k->lumaRowOverRead = kLumaRowOverRead;
}
