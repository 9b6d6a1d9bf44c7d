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

// ---- The tolerant policy's sums ----

// The floored difference of one sample pair, for the samples past the last
// whole chunk of a row.
static inline uint32_t FlooredDifference(uint8_t c, uint8_t r, int32_t shift, uint32_t floor)
{
    const int32_t d = (int32_t)c + shift - (int32_t)r;
    const uint32_t magnitude = (uint32_t)(d < 0 ? -d : d);
    return magnitude > floor ? magnitude - floor : 0;
}

// max(|c + shift - r| - floor, 0) of 8 samples in 16-bit lanes (at most
// 255 + 64), from the low 8 bytes of c and r.
static inline __m128i FlooredDifferences8(__m128i c, __m128i r, __m128i shift16, __m128i floor16)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i d = _mm_sub_epi16(_mm_add_epi16(_mm_unpacklo_epi8(c, zero), shift16),
                                    _mm_unpacklo_epi8(r, zero));
    return _mm_subs_epu16(_mm_max_epi16(d, _mm_sub_epi16(zero, d)), floor16);
}

// Without a shift the differences stay bytes: |c - r| as the OR of the two
// saturated subtractions, the floor taken off with saturation, PSADBW
// against 0 for the sum.
static inline __m128i FlooredBytesSad(__m128i c, __m128i r, __m128i floor8)
{
    const __m128i magnitude = _mm_or_si128(_mm_subs_epu8(c, r), _mm_subs_epu8(r, c));
    return _mm_sad_epu8(_mm_subs_epu8(magnitude, floor8), _mm_setzero_si128());
}

// 16- and 8-byte chunks, then the rest one sample at a time: exactly the
// rectangle's samples.
static uint64_t FlooredSad(const uint8_t* cur, size_t curStride, const uint8_t* ref,
                           size_t refStride, uint32_t width, uint32_t height, int32_t shift,
                           uint32_t floor)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i floor8 = _mm_set1_epi8((char)floor), floor16 = _mm_set1_epi16((int16_t)floor);
    const __m128i shift16 = _mm_set1_epi16((int16_t)shift), ones = _mm_set1_epi16(1);
    const uint32_t wide = width & ~7u;
    __m128i sum = zero;
    uint64_t tail = 0;
    for (uint32_t k = 0; k < height; ++k, cur += curStride, ref += refStride) {
        uint32_t m = 0;
        if (shift == 0) {
            for (; m + 16 <= width; m += 16)
                sum = _mm_add_epi64(sum, FlooredBytesSad(Load16(cur + m), Load16(ref + m), floor8));
            if (m < wide) {
                sum = _mm_add_epi64(sum,
                                    FlooredBytesSad(LoadLow8(cur + m), LoadLow8(ref + m), floor8));
                m += 8;
            }
        } else {
            __m128i row = zero; // 32-bit lanes: at most 319 x 2 a chunk
            for (; m < wide; m += 8) {
                const __m128i f =
                    FlooredDifferences8(LoadLow8(cur + m), LoadLow8(ref + m), shift16, floor16);
                row = _mm_add_epi32(row, _mm_madd_epi16(f, ones));
            }
            sum = _mm_add_epi64(
                sum, _mm_add_epi64(_mm_unpacklo_epi32(row, zero), _mm_unpackhi_epi32(row, zero)));
        }
        for (; m < width; ++m)
            tail += FlooredDifference(cur[m], ref[m], shift, floor);
    }
    return LaneTotal(sum) + tail;
}

// A lane that is no neighbour: above every difference, so that a least
// never takes it.
static const int16_t kNoNeighbour = 0x7FFF;

// The 8 columns from m of one row of the rectangle (valid of them, 1 to 8)
// as floored differences in 16-bit lanes, the lanes past valid none. A
// narrow last chunk goes through a copy, so that nothing past the row is read.
struct ErosionStrip {
    const uint8_t* cur;
    size_t curStride;
    const uint8_t* ref;
    size_t refStride;
    uint32_t width;
    uint32_t m;
    uint32_t valid;
    int32_t shift;
    uint32_t floor;
    __m128i shift16;
    __m128i floor16;
    __m128i validLanes; // all ones in lanes below valid

    __m128i Row(uint32_t k) const
    {
        const uint8_t* c = cur + k * curStride + m;
        const uint8_t* r = ref + k * refStride + m;
        if (valid == 8)
            return FlooredDifferences8(LoadLow8(c), LoadLow8(r), shift16, floor16);
        uint8_t cBytes[8] = {0}, rBytes[8] = {0};
        for (uint32_t n = 0; n < valid; ++n) {
            cBytes[n] = c[n];
            rBytes[n] = r[n];
        }
        const __m128i d = FlooredDifferences8(LoadLow8(cBytes), LoadLow8(rBytes), shift16, floor16);
        return _mm_or_si128(_mm_and_si128(validLanes, d),
                            _mm_andnot_si128(validLanes, _mm_set1_epi16(kNoNeighbour)));
    }

    // The least of each lane's own difference and of its left and right
    // neighbours in row k; the chunk's edge lanes take theirs from the
    // columns beside it, where the rectangle has them.
    __m128i AcrossRow(__m128i d, uint32_t k) const
    {
        const uint8_t* c = cur + k * curStride;
        const uint8_t* r = ref + k * refStride;
        const int leftOuter =
            m > 0 ? (int)FlooredDifference(c[m - 1], r[m - 1], shift, floor) : kNoNeighbour;
        const int rightOuter =
            m + 8 < width ? (int)FlooredDifference(c[m + 8], r[m + 8], shift, floor) : kNoNeighbour;
        const __m128i left = _mm_insert_epi16(_mm_slli_si128(d, 2), leftOuter, 0);
        const __m128i right = _mm_insert_epi16(_mm_srli_si128(d, 2), rightOuter, 7);
        return _mm_min_epi16(d, _mm_min_epi16(left, right));
    }
};

// Strip by strip of 8 columns, row by row down each: the rows above and
// below held in registers, each row's differences taken once.
static uint64_t ErodedSad(const uint8_t* cur, size_t curStride, const uint8_t* ref,
                          size_t refStride, uint32_t width, uint32_t height, int32_t shift,
                          uint32_t floor)
{
    const __m128i none = _mm_set1_epi16(kNoNeighbour), ones = _mm_set1_epi16(1);
    const __m128i lanes = _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7);
    uint64_t total = 0;
    for (uint32_t m = 0; m < width; m += 8) {
        const uint32_t valid = width - m < 8 ? width - m : 8;
        const ErosionStrip strip = {cur,
                                    curStride,
                                    ref,
                                    refStride,
                                    width,
                                    m,
                                    valid,
                                    shift,
                                    floor,
                                    _mm_set1_epi16((int16_t)shift),
                                    _mm_set1_epi16((int16_t)floor),
                                    _mm_cmplt_epi16(lanes, _mm_set1_epi16((int16_t)valid))};
        __m128i above = none, here = strip.Row(0);
        __m128i sum = _mm_setzero_si128(); // 32-bit lanes: at most 638 a row
        for (uint32_t k = 0; k < height; ++k) {
            const __m128i below = k + 1 < height ? strip.Row(k + 1) : none;
            const __m128i least =
                _mm_min_epi16(strip.AcrossRow(here, k), _mm_min_epi16(above, below));
            sum = _mm_add_epi32(sum, _mm_madd_epi16(_mm_and_si128(least, strip.validLanes), ones));
            above = here;
            here = below;
        }
        const __m128i pairs = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0x4E));
        total += (uint32_t)_mm_cvtsi128_si32(_mm_add_epi32(pairs, _mm_shuffle_epi32(pairs, 0xB1)));
    }
    return total;
}

// The sums of the byte pairs of 16 luma bytes, 8 16-bit lanes.
static inline __m128i PairSums(__m128i bytes)
{
    return _mm_add_epi16(_mm_and_si128(bytes, _mm_set1_epi16(0x00FF)), _mm_srli_epi16(bytes, 8));
}

// 8 samples from 16 luma bytes of each of the two rows: (sum + 2) >> 2.
static inline __m128i Means8(const uint8_t* a, const uint8_t* b)
{
    const __m128i sums = _mm_add_epi16(PairSums(Load16(a)), PairSums(Load16(b)));
    return _mm_srli_epi16(_mm_add_epi16(sums, _mm_set1_epi16(2)), 2);
}

// 16 and 8 samples a step from exactly their 32 and 16 luma bytes of each
// row, the rest one at a time.
static void MeanSamples(const uint8_t* luma, size_t lumaStride, uint8_t* dst, size_t dstStride,
                        uint32_t width, uint32_t height)
{
    for (uint32_t i = 0; i < height; ++i, luma += 2 * lumaStride, dst += dstStride) {
        const uint8_t* a = luma;
        const uint8_t* b = luma + lumaStride;
        uint32_t j = 0;
        for (; j + 16 <= width; j += 16)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + j),
                             _mm_packus_epi16(Means8(a + 2 * j, b + 2 * j),
                                              Means8(a + 2 * j + 16, b + 2 * j + 16)));
        if (j + 8 <= width) {
            const __m128i means = Means8(a + 2 * j, b + 2 * j);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + j), _mm_packus_epi16(means, means));
            j += 8;
        }
        for (; j < width; ++j)
            dst[j] =
                (uint8_t)(((uint32_t)a[2 * j] + a[2 * j + 1] + b[2 * j] + b[2 * j + 1] + 2) >> 2);
    }
}

// Column sums of a strip of 16 columns gather in 16-bit lanes for at most
// 257 rows (255 x 257 < 65536), then go into the 64-bit sums.
static const uint32_t kRowsPer16BitSum = 256;

static void AddColumnStrip(const uint8_t* image, size_t stride, uint32_t height, uint64_t* columns)
{
    const __m128i zero = _mm_setzero_si128();
    for (uint32_t i0 = 0; i0 < height; i0 += kRowsPer16BitSum) {
        const uint32_t end = height - i0 < kRowsPer16BitSum ? height : i0 + kRowsPer16BitSum;
        __m128i low = zero, high = zero;
        for (uint32_t i = i0; i < end; ++i) {
            const __m128i v = Load16(image + i * stride);
            low = _mm_add_epi16(low, _mm_unpacklo_epi8(v, zero));
            high = _mm_add_epi16(high, _mm_unpackhi_epi8(v, zero));
        }
        uint16_t sums[16];
        _mm_storeu_si128(reinterpret_cast<__m128i*>(sums), low);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(sums + 8), high);
        for (uint32_t j = 0; j < 16; ++j)
            columns[j] += sums[j];
    }
}

// Each row's sum by PSADBW against 0; the columns strip by strip of 16,
// the rest one at a time. Loads are exactly the image's samples.
static void Projections(const uint8_t* image, size_t stride, uint32_t width, uint32_t height,
                        uint64_t* rows, uint64_t* columns)
{
    const __m128i zero = _mm_setzero_si128();
    for (uint32_t i = 0; i < height; ++i) {
        const uint8_t* row = image + i * stride;
        __m128i sum = zero;
        uint32_t j = 0;
        for (; j + 16 <= width; j += 16)
            sum = _mm_add_epi64(sum, _mm_sad_epu8(Load16(row + j), zero));
        if (j + 8 <= width) {
            sum = _mm_add_epi64(sum, _mm_sad_epu8(LoadLow8(row + j), zero));
            j += 8;
        }
        uint64_t tail = 0;
        for (; j < width; ++j)
            tail += row[j];
        rows[i] = LaneTotal(sum) + tail;
    }
    for (uint32_t j = 0; j < width; ++j)
        columns[j] = 0;
    uint32_t j = 0;
    for (; j + 16 <= width; j += 16)
        AddColumnStrip(image + j, stride, height, columns + j);
    for (; j < width; ++j)
        for (uint32_t i = 0; i < height; ++i)
            columns[j] += image[i * stride + j];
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
    k->flooredSad = FlooredSad;
    k->erodedSad = ErodedSad;
    k->meanSamples = MeanSamples;
    k->projections = Projections;
    k->zeroSumsOverRead = 0;
    k->searchRowsOverRead = kSearchRowsOverRead;
    k->copyBlockOverRead = 0;
    k->positionOverRead = 0;
    k->searchRun = SearchRun;
    k->searchRunWidth = kRunWidth;
    k->searchRunOverRead = kSearchRunOverRead;
}
