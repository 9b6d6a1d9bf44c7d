// SSE2 kernels of the block test.
//
// Sums are accumulated in 64-bit lanes: PSADBW leaves each partial sum in a
// 64-bit half with its upper bits zero, so a 64-bit addition costs the same
// as a 32-bit one and stays exact for every block size.
#include <emmintrin.h>
#include <string.h>

#include "block_test_internal.h"

// Far above any sum (at most 255 x 32760 x 32760 < 2^39) and any limit; a lane
// that starts here never matches and never wraps.
static const int64_t kNeverMatches = (int64_t)1 << 62;

static inline __m128i LoadLow8(const uint8_t* p)
{
    return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
}

static inline __m128i Load16(const uint8_t* p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

static inline uint64_t LaneTotal(__m128i acc)
{
    const __m128i high = _mm_unpackhi_epi64(acc, acc);
    return (uint64_t)_mm_cvtsi128_si64(_mm_add_epi64(acc, high));
}

// Sign bit of each 64-bit lane of limit - acc: set where acc exceeds the limit
// (both lie far below 2^63).
static inline __m128i OverLimit(__m128i limit, __m128i acc)
{
    return _mm_sub_epi64(limit, acc);
}

static inline bool BothOver(__m128i overLimitBits)
{
    return _mm_movemask_pd(_mm_castsi128_pd(overLimitBits)) == 3;
}

void CopyBlockSse2(const uint8_t* src, size_t srcStride, uint8_t* dst, uint32_t w, uint32_t h)
{
    for (uint32_t k = 0; k < h; ++k) {
        const uint8_t* from = src + (size_t)k * srcStride;
        uint8_t* to = dst + (size_t)k * w;
        uint32_t m = 0;
        for (; m + 16 <= w; m += 16)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(to + m), Load16(from + m));
        if (m < w)
            _mm_storel_epi64(reinterpret_cast<__m128i*>(to + m), LoadLow8(from + m));
    }
}

// ---- The faithful kernel ----

uint64_t PositionSumSse2(const BlockSearch& s, uint32_t x, uint32_t y)
{
    __m128i acc = _mm_setzero_si128();
    for (uint32_t k = 0; k < s.h; ++k) {
        const uint8_t* cur = s.scratch + (size_t)k * s.w;
        const uint8_t* ref = s.reference + (size_t)(y + k) * s.referenceStride + x;
        uint32_t m = 0;
        for (; m + 16 <= s.w; m += 16)
            acc = _mm_add_epi64(acc, _mm_sad_epu8(Load16(cur + m), Load16(ref + m)));
        if (m < s.w)
            acc = _mm_add_epi64(acc, _mm_sad_epu8(LoadLow8(cur + m), LoadLow8(ref + m)));
    }
    return LaneTotal(acc);
}

bool SearchBlockScanOrderSse2(const BlockSearch& s)
{
    for (uint32_t y = s.yMin; y <= s.yMax; ++y)
        for (uint32_t x = s.xMin; x <= s.xMax; ++x)
            if (PositionSumSse2(s, x, y) <= s.limit)
                return true;
    return false;
}

// ---- The product kernels ----

// Two rows' 8-byte chunks in one register: one PSADBW covers both.
static inline __m128i LoadTwoRows8(const uint8_t* first, const uint8_t* second)
{
    return _mm_unpacklo_epi64(LoadLow8(first), LoadLow8(second));
}

// Rows k and k + 1 of one position.
static inline __m128i RowPairSad(const BlockSearch& s, const uint8_t* ref, uint32_t k)
{
    const uint8_t* cur = s.scratch + (size_t)k * s.w;
    const uint8_t* curNext = cur + s.w;
    const uint8_t* refNext = ref + s.referenceStride;
    __m128i acc = _mm_setzero_si128();
    uint32_t m = 0;
    for (; m + 16 <= s.w; m += 16) {
        acc = _mm_add_epi64(acc, _mm_sad_epu8(Load16(cur + m), Load16(ref + m)));
        acc = _mm_add_epi64(acc, _mm_sad_epu8(Load16(curNext + m), Load16(refNext + m)));
    }
    if (m < s.w)
        acc = _mm_add_epi64(acc, _mm_sad_epu8(LoadTwoRows8(cur + m, curNext + m),
                                              LoadTwoRows8(ref + m, refNext + m)));
    return acc;
}

bool PositionWithinLimitSse2(const BlockSearch& s, uint32_t x, uint32_t y)
{
    __m128i acc = _mm_setzero_si128();
    // h is a multiple of 8: rows go in pairs, the partial sum is checked every
    // four rows (checking every row costs more than it saves).
    for (uint32_t k = 0; k < s.h; k += 2) {
        const uint8_t* ref = s.reference + (size_t)(y + k) * s.referenceStride + x;
        acc = _mm_add_epi64(acc, RowPairSad(s, ref, k));
        if ((k & 3) == 2 && k + 2 < s.h && LaneTotal(acc) > s.limit)
            return false;
    }
    return LaneTotal(acc) <= s.limit;
}

// Lane start value for position p: 0 when admitted, kNeverMatches when past xMax.
static inline int64_t LaneStart(uint32_t p, uint32_t xMax)
{
    return p <= xMax ? 0 : kNeverMatches;
}

// Positions x .. x + 15 of row y (those past xMax never count). Accumulator s
// holds positions x + s (low lane) and x + s + 8 (high lane): one unaligned
// 16-byte load of the reference at x + s against a current 8-byte chunk
// repeated in both halves gives both. Reads reach x + w + 14 of each row, which
// the frame padding covers on the last row.
static bool Tile16WithinLimitSse2(const BlockSearch& s, uint32_t x, uint32_t y)
{
    __m128i acc[8];
#pragma GCC unroll 8
    for (uint32_t d = 0; d < 8; ++d)
        acc[d] = _mm_set_epi64x(LaneStart(x + d + 8, s.xMax), LaneStart(x + d, s.xMax));
    const __m128i limit = _mm_set1_epi64x((int64_t)s.limit);
    for (uint32_t k = 0; k < s.h; ++k) {
        const uint8_t* cur = s.scratch + (size_t)k * s.w;
        const uint8_t* ref = s.reference + (size_t)(y + k) * s.referenceStride + x;
        for (uint32_t m = 0; m < s.w; m += 8) {
            const __m128i chunk = LoadLow8(cur + m);
            const __m128i twice = _mm_unpacklo_epi64(chunk, chunk);
#pragma GCC unroll 8
            for (uint32_t d = 0; d < 8; ++d)
                acc[d] = _mm_add_epi64(acc[d], _mm_sad_epu8(Load16(ref + m + d), twice));
        }
        if ((k & 3) == 3 || k + 1 == s.h) {
            __m128i over = OverLimit(limit, acc[0]);
#pragma GCC unroll 7
            for (uint32_t d = 1; d < 8; ++d)
                over = _mm_and_si128(over, OverLimit(limit, acc[d]));
            if (BothOver(over))
                return false;
        }
    }
    return true;
}

bool SearchRowSse2(const BlockSearch& s, uint32_t y)
{
    uint32_t x = s.xMin;
    while (x <= s.xMax) {
        const uint32_t left = s.xMax - x + 1;
        if (left < 8) {
            // Too few for a tile to pay: one position at a time.
            for (; x <= s.xMax; ++x)
                if (PositionWithinLimitSse2(s, x, y))
                    return true;
            return false;
        }
        if (Tile16WithinLimitSse2(s, x, y))
            return true;
        if (left <= 16)
            return false;
        x += 16;
    }
    return false;
}
