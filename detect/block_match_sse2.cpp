// SSE2 kernels of the block match.
//
// Sums are accumulated in 64-bit lanes: PSADBW leaves each partial sum in a
// 64-bit half with its upper bits zero, so a 64-bit addition costs the same
// as a 32-bit one and stays exact for every block size.
#include <emmintrin.h>
#include <string.h>

#include "block_match_internal.h"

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

// Start values of accumulator d of a 16-position tile at x: 0 in the lanes of
// admitted positions (x + d, x + d + 8), kNeverMatches in those past xMax.
static inline __m128i Tile16Start(uint32_t x, uint32_t xMax, uint32_t d)
{
    if (x + 15 <= xMax)
        return _mm_setzero_si128();
    // Here xMax - 15 < x <= xMax, so x + d - xMax lies in -15 .. 7 and 32-bit
    // compares suffice; both halves of a 64-bit lane compare the same position.
    const __m128i past = _mm_set1_epi32((int32_t)(x + d - xMax));
    const __m128i over =
        _mm_cmpgt_epi32(_mm_add_epi32(past, _mm_set_epi32(8, 8, 0, 0)), _mm_setzero_si128());
    return _mm_and_si128(over, _mm_set1_epi64x(kNeverMatches));
}

static inline bool AllOver16(__m128i limit, const __m128i* acc)
{
    __m128i over = OverLimit(limit, acc[0]);
#pragma GCC unroll 7
    for (uint32_t d = 1; d < 8; ++d)
        over = _mm_and_si128(over, OverLimit(limit, acc[d]));
    return BothOver(over);
}

// Positions x .. x + 15 of row y (those past xMax never count). Accumulator d
// holds positions x + d (low lane) and x + d + 8 (high lane): one unaligned
// 16-byte load of the reference at x + d against a current 8-byte chunk
// repeated in both halves gives both. Reads reach x + w + 14 of each row, which
// the frame padding covers on the last row. The tile is given up once every
// lane exceeds the limit (partial sums only grow), checked after rows 2 and 4
// and then every four rows. kW8: blocks 8 samples wide.
template <bool kW8> static bool Tile16WithinLimitSse2(const BlockSearch& s, uint32_t x, uint32_t y)
{
    const uint32_t w = kW8 ? 8 : s.w;
    __m128i acc[8];
#pragma GCC unroll 8
    for (uint32_t d = 0; d < 8; ++d)
        acc[d] = Tile16Start(x, s.xMax, d);
    const __m128i limit = _mm_set1_epi64x((int64_t)s.limit);
    const uint8_t* cur = s.scratch;
    const uint8_t* ref = s.reference + (size_t)y * s.referenceStride + x;
    for (uint32_t k = 0, rows = 2; k < s.h; k += rows, rows = k < 4 ? 2 : 4) {
        for (uint32_t r = 0; r < rows; ++r, cur += w, ref += s.referenceStride) {
            for (uint32_t m = 0; m < w; m += 8) {
                const __m128i chunk = LoadLow8(cur + m);
                const __m128i twice = _mm_unpacklo_epi64(chunk, chunk);
#pragma GCC unroll 8
                for (uint32_t d = 0; d < 8; ++d)
                    acc[d] = _mm_add_epi64(acc[d], _mm_sad_epu8(Load16(ref + m + d), twice));
            }
        }
        // h is a multiple of 8: the last check comes after the last row.
        if (AllOver16(limit, acc))
            return false;
    }
    return true;
}

// Rows of fewer admitted positions than this go one position at a time.
static const uint32_t kTileMinimum = 4;

static bool SearchRowSse2(const BlockSearch& s, uint32_t y)
{
    for (uint32_t x = s.xMin;; x += 16) {
        const uint32_t left = s.xMax - x + 1;
        if (left < kTileMinimum) {
            for (; x <= s.xMax; ++x)
                if (PositionWithinLimitSse2(s, x, y))
                    return true;
            return false;
        }
        if (s.w == 8 ? Tile16WithinLimitSse2<true>(s, x, y) : Tile16WithinLimitSse2<false>(s, x, y))
            return true;
        if (left <= 16)
            return false;
    }
}

bool SearchRowsSse2(const BlockSearch& s, uint32_t yA, uint32_t yB, uint32_t count)
{
    return SearchRowSse2(s, yA) || (count == 2 && SearchRowSse2(s, yB));
}

// Blocks 8 samples wide: two rows per register.
static uint64_t CopyBlockAndSum8(const uint8_t* cur, size_t curStride, const uint8_t* ref,
                                 size_t refStride, uint8_t* dst, uint32_t h)
{
    __m128i acc = _mm_setzero_si128();
    for (uint32_t k = 0; k < h; k += 2, cur += 2 * curStride, ref += 2 * refStride, dst += 16) {
        const __m128i c = LoadTwoRows8(cur, cur + curStride);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), c);
        acc = _mm_add_epi64(acc, _mm_sad_epu8(c, LoadTwoRows8(ref, ref + refStride)));
    }
    return LaneTotal(acc);
}

uint64_t CopyBlockAndSumSse2(const uint8_t* cur, size_t curStride, const uint8_t* ref,
                             size_t refStride, uint8_t* dst, uint32_t w, uint32_t h)
{
    if (w == 8)
        return CopyBlockAndSum8(cur, curStride, ref, refStride, dst, h);
    __m128i acc = _mm_setzero_si128();
    for (uint32_t k = 0; k < h; ++k) {
        const uint8_t* from = cur + (size_t)k * curStride;
        const uint8_t* other = ref + (size_t)k * refStride;
        uint8_t* to = dst + (size_t)k * w;
        uint32_t m = 0;
        for (; m + 16 <= w; m += 16) {
            const __m128i c = Load16(from + m);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(to + m), c);
            acc = _mm_add_epi64(acc, _mm_sad_epu8(c, Load16(other + m)));
        }
        if (m < w) {
            const __m128i c = LoadLow8(from + m);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(to + m), c);
            acc = _mm_add_epi64(acc, _mm_sad_epu8(c, LoadLow8(other + m)));
        }
    }
    return LaneTotal(acc);
}

uint64_t ZeroDisplacementSumSse2(const uint8_t* cur, size_t curStride, const uint8_t* ref,
                                 size_t refStride, uint32_t w, uint32_t h)
{
    __m128i acc = _mm_setzero_si128();
    if (w == 8) {
        for (uint32_t k = 0; k < h; k += 2, cur += 2 * curStride, ref += 2 * refStride)
            acc = _mm_add_epi64(acc, _mm_sad_epu8(LoadTwoRows8(cur, cur + curStride),
                                                  LoadTwoRows8(ref, ref + refStride)));
        return LaneTotal(acc);
    }
    for (uint32_t k = 0; k < h; ++k, cur += curStride, ref += refStride) {
        uint32_t m = 0;
        for (; m + 16 <= w; m += 16)
            acc = _mm_add_epi64(acc, _mm_sad_epu8(Load16(cur + m), Load16(ref + m)));
        if (m < w)
            acc = _mm_add_epi64(acc, _mm_sad_epu8(LoadLow8(cur + m), LoadLow8(ref + m)));
    }
    return LaneTotal(acc);
}

// One 16-byte load per row covers two blocks; PSADBW's two halves are the
// two blocks' partial sums.
static void PairSums8(const uint8_t* cur, size_t curStride, const uint8_t* ref, size_t refStride,
                      uint32_t h, uint64_t* sums)
{
    __m128i acc = _mm_setzero_si128();
    for (uint32_t k = 0; k < h; ++k, cur += curStride, ref += refStride)
        acc = _mm_add_epi64(acc, _mm_sad_epu8(Load16(cur), Load16(ref)));
    sums[0] = (uint64_t)_mm_cvtsi128_si64(acc);
    sums[1] = (uint64_t)_mm_cvtsi128_si64(_mm_unpackhi_epi64(acc, acc));
}

void ZeroDisplacementSumsSse2(const uint8_t* cur, size_t curStride, const uint8_t* ref,
                              size_t refStride, uint32_t w, uint32_t h, uint32_t count,
                              uint64_t* sums)
{
    uint32_t k = 0;
    if (w == 8) {
        for (; k + 2 <= count; k += 2)
            PairSums8(cur + 8 * k, curStride, ref + 8 * k, refStride, h, sums + k);
    }
    for (; k < count; ++k)
        sums[k] = ZeroDisplacementSumSse2(cur + (size_t)k * w, curStride, ref + (size_t)k * w,
                                          refStride, w, h);
}
