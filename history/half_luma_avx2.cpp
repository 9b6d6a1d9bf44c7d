// The AVX2 set of the half-scale extraction.
//
// Every kernel carries the avx2 target itself, so that with GCC and Clang no
// AVX2 code can reach a shared inline function; clang-cl compiles the file
// for AVX2 as a whole. The registry runs the set's fill only where the CPU
// and OS support AVX2.
#include <immintrin.h>

#include "half_luma_kernels.h"

#define KEST_AVX2 __attribute__((target("avx2")))

// Steps of 64 and 16 pixels load exactly the bytes of the row.
static const uint32_t kExtractRowOverRead = 0;
static_assert(kExtractRowOverRead <= kHostFramePadding,
              "a host's frame has nothing readable past its rows");

KEST_AVX2 static inline __m256i Load32(const uint8_t* p)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// The luma of the even pixels of 64 source pixels (128 bytes), as 32 bytes:
// the AND keeps byte 0 of every 32-bit group (Y0 of pixel 2j), two packs
// bring them together (exact: every lane is at most 255), and the packs work
// within 128-bit halves, so a last permutation puts the eight 4-byte groups in
// order.
KEST_AVX2 static inline __m256i EvenLuma64(const uint8_t* src)
{
    const __m256i mask = _mm256_set1_epi32(0xFF);
    const __m256i a = _mm256_and_si256(Load32(src), mask);
    const __m256i b = _mm256_and_si256(Load32(src + 32), mask);
    const __m256i c = _mm256_and_si256(Load32(src + 64), mask);
    const __m256i d = _mm256_and_si256(Load32(src + 96), mask);
    const __m256i bytes = _mm256_packus_epi16(_mm256_packus_epi32(a, b), _mm256_packus_epi32(c, d));
    return _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

// 16 source pixels (32 bytes) to 8 samples.
KEST_AVX2 static inline void TailStep(const uint8_t* src, uint8_t* dst)
{
    const __m256i mask = _mm256_set1_epi32(0xFF);
    const __m256i a = _mm256_and_si256(Load32(src), mask);
    const __m256i words = _mm256_packus_epi32(a, a);         // per half: 4 words, twice
    const __m256i bytes = _mm256_packus_epi16(words, words); // per half: 4 bytes, 4 times
    const __m128i low = _mm256_castsi256_si128(bytes);
    const __m128i high = _mm256_extracti128_si256(bytes, 1);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), _mm_unpacklo_epi32(low, high));
}

// As the SSE2 set: a prefetch of the next row read, one per cache line of
// this one, hides the latency the hardware prefetcher leaves at every row of
// a large frame. A prefetch never faults, and the address is formed as an
// integer.
KEST_AVX2 static inline void PrefetchAhead(const uint8_t* src, uint64_t ahead)
{
    _mm_prefetch((const char*)((uintptr_t)src + ahead), _MM_HINT_T0);
    _mm_prefetch((const char*)((uintptr_t)src + ahead + 64), _MM_HINT_T0);
}

KEST_AVX2 static void ExtractRow(const uint8_t* src, uint8_t* dst, uint32_t pixels, uint64_t ahead)
{
    const uint64_t pixels64 = pixels & ~63u;
    uint64_t done = 0; // source pixels; 2*done needs 33 bits
    for (; done < pixels64; done += 64) {
        if (ahead)
            PrefetchAhead(src + 2 * done, ahead);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + done / 2), EvenLuma64(src + 2 * done));
    }
    for (; done < pixels; done += 16)
        TailStep(src + 2 * done, dst + done / 2);
}

// The means of 8 output samples (16 pixels of each row, 32 bytes) in 32-bit
// lanes, each 128-bit half holding four: the rows' luma in 16-bit lanes
// added (at most 510), each pixel pair's lanes added by VPMADDWD, then
// (sum + 2) >> 2.
KEST_AVX2 static inline __m256i MeanOf8(const uint8_t* a, const uint8_t* b)
{
    const __m256i mask = _mm256_set1_epi16(0x00FF);
    const __m256i rows =
        _mm256_add_epi16(_mm256_and_si256(Load32(a), mask), _mm256_and_si256(Load32(b), mask));
    const __m256i sums = _mm256_madd_epi16(rows, _mm256_set1_epi16(1));
    return _mm256_srli_epi32(_mm256_add_epi32(sums, _mm256_set1_epi32(2)), 2);
}

// 32 samples from 64 pixels of each row: the packs work within 128-bit
// halves, so a last permutation puts the eight 4-byte groups in order, as in
// EvenLuma64 (every lane is at most 255: both packs are exact).
KEST_AVX2 static inline __m256i MeanOf32(const uint8_t* a, const uint8_t* b)
{
    const __m256i words0 = _mm256_packs_epi32(MeanOf8(a, b), MeanOf8(a + 32, b + 32));
    const __m256i words1 = _mm256_packs_epi32(MeanOf8(a + 64, b + 64), MeanOf8(a + 96, b + 96));
    const __m256i bytes = _mm256_packus_epi16(words0, words1);
    return _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

// 8 samples from 16 pixels of each row.
KEST_AVX2 static inline void MeanTail(const uint8_t* a, const uint8_t* b, uint8_t* dst)
{
    const __m256i means = MeanOf8(a, b);
    const __m256i words = _mm256_packs_epi32(means, means);
    const __m256i bytes = _mm256_packus_epi16(words, words);
    const __m128i low = _mm256_castsi256_si128(bytes);
    const __m128i high = _mm256_extracti128_si256(bytes, 1);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), _mm_unpacklo_epi32(low, high));
}

// Steps of 64 and 16 pixels load exactly the bytes of both rows.
static const uint32_t kMeanRowOverRead = 0;
static_assert(kMeanRowOverRead <= kHostFramePadding,
              "a host's frame has nothing readable past its rows");

KEST_AVX2 static void MeanRow(const uint8_t* rowA, const uint8_t* rowB, uint8_t* dst,
                              uint32_t pixels, uint64_t ahead)
{
    const uint64_t pixels64 = pixels & ~63u;
    uint64_t done = 0;
    for (; done < pixels64; done += 64) {
        if (ahead) {
            PrefetchAhead(rowA + 2 * done, ahead);
            PrefetchAhead(rowB + 2 * done, ahead);
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + done / 2),
                            MeanOf32(rowA + 2 * done, rowB + 2 * done));
    }
    for (; done < pixels; done += 16)
        MeanTail(rowA + 2 * done, rowB + 2 * done, dst + done / 2);
}

// 32 and 16 pixels a step, exactly the row's bytes.
static const uint32_t kLumaRowOverRead = 0;
static_assert(kLumaRowOverRead <= kHostFramePadding,
              "a host's frame has nothing readable past its rows");

KEST_AVX2 static void LumaRow(const uint8_t* src, uint8_t* dst, uint32_t pixels)
{
    const __m256i mask = _mm256_set1_epi16(0x00FF);
    const uint64_t pixels32 = pixels & ~31u;
    uint64_t done = 0;
    for (; done < pixels32; done += 32) {
        const __m256i lo = _mm256_and_si256(Load32(src + 2 * done), mask);
        const __m256i hi = _mm256_and_si256(Load32(src + 2 * done + 32), mask);
        // The pack works within 128-bit halves: 64-bit groups 0, 2, 1, 3.
        const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(lo, hi), 0xD8);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + done), bytes);
    }
    if (done < pixels) {
        const __m256i lo = _mm256_and_si256(Load32(src + 2 * done), mask);
        const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(lo, lo), 0xD8);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + done), _mm256_castsi256_si128(bytes));
    }
}

void KestHalfLumaAvx2(HalfLumaKernels* k)
{
    k->extractRow = ExtractRow;
    k->meanRow = MeanRow;
    k->lumaRow = LumaRow;
    k->extractRowOverRead = kExtractRowOverRead;
    k->meanRowOverRead = kMeanRowOverRead;
    k->lumaRowOverRead = kLumaRowOverRead;
}
