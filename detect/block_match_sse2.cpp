// The SSE2 set of the block match: every slot but firstOverLimit. The search
// rows and the run search are the control flow of block_match_search.h over
// this file's leaves.
//
// Sums are accumulated in 64-bit lanes: PSADBW leaves each partial sum in a
// 64-bit half with its upper bits zero, so a 64-bit addition costs the same
// as a 32-bit one and stays exact for every block size.
#include <emmintrin.h>

#include "block_match_search.h"

namespace {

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

// 16-byte chunks and a final 8-byte chunk when w is an odd multiple of 8:
// exactly the block's samples.
static void CopyBlock(const uint8_t* src, size_t srcStride, uint8_t* dst, uint32_t w, uint32_t h)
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

// One position: rows in pairs, four at a step (KestPositionRows). Loads
// exactly the samples of the position.
struct Position {
    const BlockSearch& s;
    const uint8_t* ref;
    uint32_t k;
    __m128i acc;
    Position(const BlockSearch& search, uint32_t x, uint32_t y)
        : s(search), ref(search.reference + (size_t)y * search.referenceStride + x), k(0),
          acc(_mm_setzero_si128())
    {
    }
    template <uint32_t kRows> void AddRows()
    {
        for (uint32_t r = 0; r < kRows; r += 2, k += 2, ref += 2 * s.referenceStride)
            acc = _mm_add_epi64(acc, RowPairSad(s, ref, k));
    }
    bool Over() const { return LaneTotal(acc) > s.limit; }
};

static bool PositionWithinLimit(const BlockSearch& s, uint32_t x, uint32_t y)
{
    Position position(s, x, y);
    return KestPositionRows(position, s.h);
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

static const uint32_t kTile16Positions = 16;

// A tile starts where at least kTileMinimum positions are admitted, and its
// loads reach the samples of its last position: at most this many columns
// past the last sample an admitted position reads, the last of its row when
// the window is clipped at the frame's right edge.
static const uint32_t kSearchRowsOverRead = kTile16Positions - kTileMinimum;
static_assert(kSearchRowsOverRead <= kHalfLumaPadding,
              "the frames' padding must cover the tiles' loads on the last row");

// Positions x .. x + 15 of row y (those past xMax never count). Accumulator d
// holds positions x + d (low lane) and x + d + 8 (high lane): one unaligned
// 16-byte load of the reference at x + d against a current 8-byte chunk
// repeated in both halves gives both. Settled once every lane exceeds the
// limit. kW8: blocks 8 samples wide.
template <bool kW8> struct Tile16 {
    static const uint32_t kPositions = kTile16Positions;
    const BlockSearch& s;
    const uint8_t* cur;
    const uint8_t* ref;
    __m128i limit;
    __m128i acc[8];
    Tile16(const BlockSearch& search, uint32_t x, uint32_t y)
        : s(search), cur(search.scratch),
          ref(search.reference + (size_t)y * search.referenceStride + x),
          limit(_mm_set1_epi64x((int64_t)search.limit))
    {
#pragma GCC unroll 8
        for (uint32_t d = 0; d < 8; ++d)
            acc[d] = Tile16Start(x, s.xMax, d);
    }
    template <uint32_t kRows> void AddRows()
    {
        const uint32_t w = kW8 ? 8 : s.w;
        for (uint32_t r = 0; r < kRows; ++r, cur += w, ref += s.referenceStride) {
            for (uint32_t m = 0; m < w; m += 8) {
                const __m128i chunk = LoadLow8(cur + m);
                const __m128i twice = _mm_unpacklo_epi64(chunk, chunk);
#pragma GCC unroll 8
                for (uint32_t d = 0; d < 8; ++d)
                    acc[d] = _mm_add_epi64(acc[d], _mm_sad_epu8(Load16(ref + m + d), twice));
            }
        }
    }
    bool Settled() const
    {
        return AllOver16(limit, acc);
    }
};

// The sum of one block read in place: exactly its samples.
static uint64_t ZeroDisplacementSum(const uint8_t* cur, size_t curStride, const uint8_t* ref,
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
static void TwoBlockSums8(const uint8_t* cur, size_t curStride, const uint8_t* ref,
                          size_t refStride, uint32_t h, uint64_t* sums)
{
    __m128i acc = _mm_setzero_si128();
    for (uint32_t k = 0; k < h; ++k, cur += curStride, ref += refStride)
        acc = _mm_add_epi64(acc, _mm_sad_epu8(Load16(cur), Load16(ref)));
    sums[0] = (uint64_t)_mm_cvtsi128_si64(acc);
    sums[1] = (uint64_t)_mm_cvtsi128_si64(_mm_unpackhi_epi64(acc, acc));
}

// Blocks 8 samples wide go two per 16-byte load (block_match_search.h).
static void ZeroSums(const uint8_t* cur, size_t curStride, const uint8_t* ref, size_t refStride,
                     uint32_t w, uint32_t h, uint32_t count, uint64_t* sums)
{
    KestZeroSumsByBlock<TwoBlockSums8, ZeroDisplacementSum>(cur, curStride, ref, refStride, w, h,
                                                            count, sums);
}

// Eight samples at a time with 8-byte loads, which stay inside the
// rectangles; the last width mod 8 samples of a row one by one. With a shift
// the differences are taken in 16 bits (|c + shift - r| <= 255 + 64), summed
// in pairs into 32-bit lanes per row and then into 64 bits.
static RectSums RectSumsOf(const uint8_t* cur, size_t curStride, const uint8_t* ref,
                           size_t refStride, uint32_t width, uint32_t height, int32_t shift)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i shift16 = _mm_set1_epi16((int16_t)shift);
    const __m128i ones = _mm_set1_epi16(1);
    const uint32_t wide = width & ~7u;
    __m128i sad = zero, curSum = zero, refSum = zero;
    uint64_t tailSad = 0, tailCur = 0, tailRef = 0;
    for (uint32_t k = 0; k < height; ++k, cur += curStride, ref += refStride) {
        __m128i rowSad = zero;
        for (uint32_t m = 0; m < wide; m += 8) {
            const __m128i c = LoadLow8(cur + m), r = LoadLow8(ref + m);
            curSum = _mm_add_epi64(curSum, _mm_sad_epu8(c, zero));
            refSum = _mm_add_epi64(refSum, _mm_sad_epu8(r, zero));
            if (shift == 0) {
                sad = _mm_add_epi64(sad, _mm_sad_epu8(c, r));
                continue;
            }
            const __m128i d = _mm_sub_epi16(_mm_add_epi16(_mm_unpacklo_epi8(c, zero), shift16),
                                            _mm_unpacklo_epi8(r, zero));
            const __m128i magnitude = _mm_max_epi16(d, _mm_sub_epi16(zero, d));
            rowSad = _mm_add_epi32(rowSad, _mm_madd_epi16(magnitude, ones));
        }
        sad = _mm_add_epi64(
            sad, _mm_add_epi64(_mm_unpacklo_epi32(rowSad, zero), _mm_unpackhi_epi32(rowSad, zero)));
        for (uint32_t m = wide; m < width; ++m) {
            const int32_t d = (int32_t)cur[m] + shift - (int32_t)ref[m];
            tailSad += (uint64_t)(d < 0 ? -d : d);
            tailCur += cur[m];
            tailRef += ref[m];
        }
    }
    RectSums s;
    s.sad = LaneTotal(sad) + tailSad;
    s.currentSum = LaneTotal(curSum) + tailCur;
    s.referenceSum = LaneTotal(refSum) + tailRef;
    return s;
}

// ---- Runs of blocks 8 samples wide ----

// Two blocks side by side, 8 samples wide: one 16-byte load of a run's row at
// a displacement holds that displacement's row of both, one block a lane,
// against the same load of the current run, so the lanes are full at any
// radius, where one block's tiles at radius 2 fill 5 of 16. A run goes two
// blocks at a time; a last block alone takes 8-byte loads. Loads are exactly
// the samples of admitted positions.
static const uint32_t kRunWidth = 8;
static const uint32_t kSearchRunOverRead = 0;
static_assert(kSearchRunOverRead <= kHalfLumaPadding,
              "the frames' padding must cover the run search's loads on the last row");

template <bool kPair> static inline __m128i LoadRunPart(const uint8_t* p)
{
    return kPair ? Load16(p) : LoadLow8(p);
}

// Two blocks (kPair), or one: their limits, one a lane, and where they lie.
template <bool kPair> struct RunPair {
    const BlockRunSearch& s;
    const uint8_t* cur;
    uint32_t x0;
    __m128i limits;
    RunPair(const BlockRunSearch& search, uint32_t first, uint32_t)
        : s(search), cur(search.current + (size_t)first * kRunWidth),
          x0(search.x0 + first * kRunWidth),
          limits(_mm_set_epi64x(kPair ? (int64_t)search.limits[first + 1] : 0,
                                (int64_t)search.limits[first]))
    {
    }
};

// kAccs displacements side by side from the reference row at ref on:
// accumulator j holds displacement j of both blocks. open: the lanes with a
// displacement still within their limits, not settled (a block matched
// already, or the lane of a block alone).
template <uint32_t kAccs, bool kPair> struct RunPairTile {
    const size_t curStride;
    const size_t refStride;
    const uint8_t* cur;
    const uint8_t* ref;
    __m128i limits;
    uint32_t open;
    __m128i acc[kAccs];
    RunPairTile(const RunPair<kPair>& pair, const uint8_t* row, uint32_t settled)
        : curStride(pair.s.currentStride), refStride(pair.s.referenceStride), cur(pair.cur),
          ref(row), limits(pair.limits), open(~settled & 3)
    {
#pragma GCC unroll 8
        for (uint32_t j = 0; j < kAccs; ++j)
            acc[j] = _mm_setzero_si128();
    }
    template <uint32_t kRows> void AddRows()
    {
#pragma GCC unroll 4
        for (uint32_t r = 0; r < kRows; ++r, cur += curStride, ref += refStride) {
            const __m128i blocks = LoadRunPart<kPair>(cur);
#pragma GCC unroll 8
            for (uint32_t j = 0; j < kAccs; ++j)
                acc[j] = _mm_add_epi64(acc[j], _mm_sad_epu8(LoadRunPart<kPair>(ref + j), blocks));
        }
    }
    // Clears the lanes over their limits at every displacement.
    bool Settled()
    {
        __m128i over = OverLimit(limits, acc[0]);
#pragma GCC unroll 8
        for (uint32_t j = 1; j < kAccs; ++j)
            over = _mm_and_si128(over, OverLimit(limits, acc[j]));
        open &= ~(uint32_t)_mm_movemask_pd(_mm_castsi128_pd(over));
        return open == 0;
    }
    uint32_t Open() const
    {
        return open;
    }
};

// The SSE2 set's leaves for the search's control flow (block_match_search.h).
struct Sse2Search : KestOneRowTiles {
    template <bool kW8> using RowTile = Tile16<kW8>;
    static bool CheckPosition(const BlockSearch& s, uint32_t x, uint32_t y)
    {
        return PositionWithinLimit(s, x, y);
    }
    static const uint32_t kRunGroup = 2;
    template <bool kWhole> using RunGroup = RunPair<kWhole>;
    template <uint32_t kAccs, bool kWhole> using RunTile = RunPairTile<kAccs, kWhole>;
};

} // namespace

static bool SearchRows(const BlockSearch& s, uint32_t yA, uint32_t yB, uint32_t count)
{
    return KestSearchRows<Sse2Search>(s, yA, yB, count);
}

static uint32_t SearchRun(const BlockRunSearch& s)
{
    return KestSearchRun<Sse2Search>(s);
}

void KestBlockMatchSse2(BlockMatchKernels* k)
{
    k->zeroSums = ZeroSums;
    k->searchRows = SearchRows;
    k->copyBlock = CopyBlock;
    k->positionWithinLimit = PositionWithinLimit;
    k->rectSums = RectSumsOf;
    k->zeroSumsOverRead = 0;
    k->searchRowsOverRead = kSearchRowsOverRead;
    k->copyBlockOverRead = 0;
    k->positionOverRead = 0;
    k->searchRun = SearchRun;
    k->searchRunWidth = kRunWidth;
    k->searchRunOverRead = kSearchRunOverRead;
}
