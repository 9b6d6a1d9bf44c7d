// The AVX2 set of the block match: the zero-displacement sums, read row after
// row, the first block over its limit, eight at a step, and the leaves of the
// search rows (tiles of 32 positions, of 2 x 16, and shuffle tiles for narrow
// windows) and of the run search (four blocks 8 samples wide side by side);
// block_match_search.h holds the control flow they run in. The other slots
// come from the sets below it.
// Every kernel carries the avx2 target itself, and so do the templates of
// block_match_search.h compiled here (KEST_SEARCH_TARGET), so that with GCC
// and Clang no AVX2 code can reach a shared inline function: those templates
// are static, and instantiated here with this file's leaves only. clang-cl
// declares the AVX2 intrinsics only in a file compiled for AVX2 as a whole,
// so the file calls no inline function another file shares. The registry
// runs the set's fill only where the CPU and OS support AVX2.
#include <immintrin.h>
#include <string.h>

#define KEST_AVX2 __attribute__((target("avx2")))
#define KEST_SEARCH_TARGET KEST_AVX2

#include "block_grid.h"
#include "block_match_search.h"

static const int64_t kNeverMatches = (int64_t)1 << 62; // see block_match_sse2.cpp

// Tiles of 32 run while more than 16 positions are admitted, pair tiles of
// 16 while at least kTileMinimum are. A tile's loads reach the samples of its
// last position: past the last sample an admitted position reads (the last
// of its row when the window is clipped at the frame's right edge) by the
// tile's positions less those that are certainly admitted.
static const uint32_t kTile32Positions = 32;
static const uint32_t kTile16PairPositions = 16;
static const uint32_t kTile32OverRead = kTile32Positions - (kTile16PairPositions + 1);
static const uint32_t kTile16PairOverRead = kTile16PairPositions - kTileMinimum;
static_assert(kTile32OverRead <= kHalfLumaPadding,
              "the frames' padding must cover the 32-position tiles' loads on the last row");
static_assert(kTile16PairOverRead <= kHalfLumaPadding,
              "the frames' padding must cover the pair tiles' loads on the last row");
static const uint32_t kWideTilesOverRead =
    kTile32OverRead > kTile16PairOverRead ? kTile32OverRead : kTile16PairOverRead;

KEST_AVX2 static inline __m256i Load32(const uint8_t* p)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

KEST_AVX2 static inline __m128i Load16(const uint8_t* p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// 16 bytes of row a in the low half, 16 bytes of row b in the high half.
KEST_AVX2 static inline __m256i Load16Twice(const uint8_t* a, const uint8_t* b)
{
    return _mm256_inserti128_si256(_mm256_castsi128_si256(Load16(a)), Load16(b), 1);
}

// An 8-byte chunk of the current block in all four 64-bit lanes.
KEST_AVX2 static inline __m256i Broadcast8(const uint8_t* p)
{
    int64_t v;
    memcpy(&v, p, 8);
    return _mm256_set1_epi64x(v);
}

namespace {

// Start value of an accumulator whose lanes hold positions x + offsets: 0
// where admitted, kNeverMatches past xMax. Only called when x + 31 > xMax
// (or + 15 for pair tiles), so x - xMax lies in -31 .. 0.
KEST_AVX2 static inline __m256i MaskedStart(uint32_t x, uint32_t xMax, __m256i offsets)
{
    const __m256i past = _mm256_add_epi64(_mm256_set1_epi64x((int64_t)x - (int64_t)xMax), offsets);
    return _mm256_and_si256(_mm256_cmpgt_epi64(past, _mm256_setzero_si256()),
                            _mm256_set1_epi64x(kNeverMatches));
}

// True when every lane of every accumulator exceeds the limit (the sign bit of
// limit - acc; both far below 2^63).
template <uint32_t kAccs> KEST_AVX2 static inline bool AllOver(__m256i limit, const __m256i* acc)
{
    __m256i over = _mm256_sub_epi64(limit, acc[0]);
#pragma GCC unroll 7
    for (uint32_t d = 1; d < kAccs; ++d)
        over = _mm256_and_si256(over, _mm256_sub_epi64(limit, acc[d]));
    return _mm256_movemask_pd(_mm256_castsi256_pd(over)) == 0xF;
}

// Positions x .. x + 31 of row y; accumulator d holds x + d + 8q in lane q.
// One unaligned 32-byte load of the reference at x + d against a current
// 8-byte chunk repeated four times gives four positions. kW8: blocks 8
// samples wide.
template <bool kW8> struct Tile32 {
    static const uint32_t kPositions = kTile32Positions;
    const BlockSearch& s;
    const uint8_t* cur;
    const uint8_t* ref;
    __m256i limit;
    __m256i acc[8];
    KEST_AVX2 Tile32(const BlockSearch& search, uint32_t x, uint32_t y)
        : s(search), cur(search.scratch),
          ref(search.reference + (size_t)y * search.referenceStride + x),
          limit(_mm256_set1_epi64x((int64_t)search.limit))
    {
        const bool full = x + 31 <= s.xMax;
#pragma GCC unroll 8
        for (uint32_t d = 0; d < 8; ++d)
            acc[d] = full ? _mm256_setzero_si256()
                          : MaskedStart(x, s.xMax, _mm256_setr_epi64x(d, d + 8, d + 16, d + 24));
    }
    template <uint32_t kRows> KEST_AVX2 void AddRows()
    {
        const uint32_t w = kW8 ? 8 : s.w;
        for (uint32_t r = 0; r < kRows; ++r, cur += w, ref += s.referenceStride) {
            for (uint32_t m = 0; m < w; m += 8) {
                const __m256i chunk = Broadcast8(cur + m);
#pragma GCC unroll 8
                for (uint32_t d = 0; d < 8; ++d)
                    acc[d] = _mm256_add_epi64(acc[d], _mm256_sad_epu8(Load32(ref + m + d), chunk));
            }
        }
    }
    KEST_AVX2 bool Settled() const
    {
        return AllOver<8>(limit, acc);
    }
};

// Positions x .. x + 15 of rows ya (lanes 0, 1) and yb (lanes 2, 3):
// accumulator d holds x + d and x + d + 8 of each row.
template <bool kW8> struct Tile16Pair {
    const BlockSearch& s;
    const uint8_t* cur;
    const uint8_t* refA;
    const uint8_t* refB;
    __m256i limit;
    __m256i acc[8];
    KEST_AVX2 Tile16Pair(const BlockSearch& search, uint32_t x, uint32_t ya, uint32_t yb)
        : s(search), cur(search.scratch),
          refA(search.reference + (size_t)ya * search.referenceStride + x),
          refB(search.reference + (size_t)yb * search.referenceStride + x),
          limit(_mm256_set1_epi64x((int64_t)search.limit))
    {
        const bool full = x + 15 <= s.xMax;
#pragma GCC unroll 8
        for (uint32_t d = 0; d < 8; ++d)
            acc[d] = full ? _mm256_setzero_si256()
                          : MaskedStart(x, s.xMax, _mm256_setr_epi64x(d, d + 8, d, d + 8));
    }
    template <uint32_t kRows> KEST_AVX2 void AddRows()
    {
        const uint32_t w = kW8 ? 8 : s.w;
        for (uint32_t r = 0; r < kRows;
             ++r, cur += w, refA += s.referenceStride, refB += s.referenceStride) {
            for (uint32_t m = 0; m < w; m += 8) {
                const __m256i chunk = Broadcast8(cur + m);
#pragma GCC unroll 8
                for (uint32_t d = 0; d < 8; ++d)
                    acc[d] = _mm256_add_epi64(
                        acc[d], _mm256_sad_epu8(Load16Twice(refA + m + d, refB + m + d), chunk));
            }
        }
    }
    KEST_AVX2 bool Settled() const
    {
        return AllOver<8>(limit, acc);
    }
};

// Windows of at most kShuffleTilePositions positions a row, as a radius of 2
// or 3 gives: the 8-byte parts of all of them come out of one 16-byte load of
// the row at the window's left edge, spread over the lanes by byte shuffles,
// so that the lanes hold only admitted positions (a tile of 16 would fill 5
// of them). With two window rows a register holds positions p and p + 1 of
// each row; with one, positions p to p + 3. A shuffle costs no more than the
// load it saves.
static const uint32_t kShuffleTilePositions = 8;
// The load reaches 15 bytes past the window's left edge in a block's last
// 8-byte part, and an admitted position reads up to 7 past it.
static const uint32_t kShuffleTileOverRead = 15 - 7;
static_assert(kShuffleTileOverRead <= kHalfLumaPadding,
              "the frames' padding must cover the shuffle tiles' loads on the last row");

// The byte order that gives lanes (positions) p, p + 1 from each 128-bit half
// (two rows), or p .. p + 3 from one row in both halves.
KEST_AVX2 static inline __m256i ShuffleFor(bool pair, uint32_t p)
{
    const __m256i twoRows = _mm256_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 1, 2, 3, 4, 5, 6, 7, 8, 0, 1,
                                             2, 3, 4, 5, 6, 7, 1, 2, 3, 4, 5, 6, 7, 8);
    const __m256i oneRow = _mm256_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 1, 2, 3, 4, 5, 6, 7, 8, 2, 3, 4,
                                            5, 6, 7, 8, 9, 3, 4, 5, 6, 7, 8, 9, 10);
    return _mm256_add_epi8(pair ? twoRows : oneRow, _mm256_set1_epi8((char)p));
}

// kNeverMatches in the lanes of positions past the window (n admitted).
KEST_AVX2 static inline __m256i ShuffleTileStart(bool pair, uint32_t p, uint32_t n)
{
    const __m256i positions =
        pair ? _mm256_setr_epi64x(p, p + 1, p, p + 1) : _mm256_setr_epi64x(p, p + 1, p + 2, p + 3);
    return _mm256_and_si256(_mm256_cmpgt_epi64(positions, _mm256_set1_epi64x((int64_t)n - 1)),
                            _mm256_set1_epi64x(kNeverMatches));
}

// Rows ya and yb (kPair) or ya alone, every admitted position, with kAccs
// registers.
template <uint32_t kAccs, bool kPair, bool kW8> struct ShuffleTile {
    const BlockSearch& s;
    const uint8_t* cur;
    const uint8_t* refA;
    const uint8_t* refB;
    __m256i limit;
    __m256i acc[kAccs];
    __m256i order[kAccs];
    KEST_AVX2 ShuffleTile(const BlockSearch& search, uint32_t ya, uint32_t yb)
        : s(search), cur(search.scratch),
          refA(search.reference + (size_t)ya * search.referenceStride + search.xMin),
          refB(search.reference + (size_t)yb * search.referenceStride + search.xMin),
          limit(_mm256_set1_epi64x((int64_t)search.limit))
    {
        const uint32_t n = s.xMax - s.xMin + 1;
        const uint32_t step = kPair ? 2 : 4;
#pragma GCC unroll 4
        for (uint32_t j = 0; j < kAccs; ++j) {
            order[j] = ShuffleFor(kPair, step * j);
            acc[j] = ShuffleTileStart(kPair, step * j, n);
        }
    }
    template <uint32_t kRows> KEST_AVX2 void AddRows()
    {
        const uint32_t w = kW8 ? 8 : s.w;
        for (uint32_t r = 0; r < kRows;
             ++r, cur += w, refA += s.referenceStride, refB += s.referenceStride) {
            for (uint32_t m = 0; m < w; m += 8) {
                const __m256i chunk = Broadcast8(cur + m);
                const __m256i bytes = kPair ? Load16Twice(refA + m, refB + m)
                                            : _mm256_broadcastsi128_si256(Load16(refA + m));
#pragma GCC unroll 4
                for (uint32_t j = 0; j < kAccs; ++j)
                    acc[j] = _mm256_add_epi64(
                        acc[j], _mm256_sad_epu8(_mm256_shuffle_epi8(bytes, order[j]), chunk));
            }
        }
    }
    KEST_AVX2 bool Settled() const
    {
        return AllOver<kAccs>(limit, acc);
    }
};

// A shuffle tile with kAccs registers, for KestWithCount.
template <bool kPair, bool kW8> struct ShuffleTileCall {
    const BlockSearch& s;
    uint32_t ya;
    uint32_t yb;
    template <uint32_t kAccs> KEST_AVX2 bool Of() const
    {
        ShuffleTile<kAccs, kPair, kW8> tile(s, ya, yb);
        return KestSumTileRows(tile, s.h);
    }
};

// ---- Runs of blocks 8 samples wide ----

// Four blocks side by side, 8 samples wide: one 32-byte load of a run's row
// at a displacement holds that displacement's row of all four blocks, one
// block a lane, against the same load of the current run; a radius of 2
// fills every lane, where one block's shuffle tiles fill 5 of 8. Shorter runs
// load only their blocks' lanes (masked loads fault nowhere else). Loads are
// exactly the samples of admitted positions.
static const uint32_t kRunWidth = 8;
static const uint32_t kSearchRunOverRead = 0;
static_assert(kSearchRunOverRead <= kHalfLumaPadding,
              "the frames' padding must cover the run search's loads on the last row");
static_assert(kRunSearchBlocks * kRunWidth == 32, "a run's row is one 32-byte load");

template <bool kFull> KEST_AVX2 static inline __m256i LoadRun(const uint8_t* p, __m256i lanes)
{
    return kFull ? Load32(p) : _mm256_maskload_epi64(reinterpret_cast<const long long*>(p), lanes);
}

// The whole run (kFull: four blocks) as one group: its limits, one a lane,
// and the lanes of its blocks.
template <bool kFull> struct RunGroupOf4 {
    const BlockRunSearch& s;
    const uint8_t* cur;
    uint32_t x0;
    __m256i limits;
    __m256i lanes;
    KEST_AVX2 RunGroupOf4(const BlockRunSearch& search, uint32_t, uint32_t blocks)
        : s(search), cur(search.current), x0(search.x0),
          limits(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(search.limits))),
          lanes(_mm256_cmpgt_epi64(_mm256_set1_epi64x(blocks), _mm256_setr_epi64x(0, 1, 2, 3)))
    {
    }
};

// kAccs displacements side by side from the reference row at ref on:
// accumulator j holds displacement j of every block. open: the lanes with a
// displacement still within their limits, not settled (a block matched
// already, or a lane past the run).
template <uint32_t kAccs, bool kFull> struct RunTileOf4 {
    const BlockRunSearch& s;
    const uint8_t* cur;
    const uint8_t* ref;
    __m256i limits;
    __m256i lanes;
    uint32_t open;
    __m256i acc[kAccs];
    KEST_AVX2 RunTileOf4(const RunGroupOf4<kFull>& group, const uint8_t* row, uint32_t settled)
        : s(group.s), cur(group.cur), ref(row), limits(group.limits), lanes(group.lanes),
          open(~settled & 0xF)
    {
#pragma GCC unroll 8
        for (uint32_t j = 0; j < kAccs; ++j)
            acc[j] = _mm256_setzero_si256();
    }
    template <uint32_t kRows> KEST_AVX2 void AddRows()
    {
#pragma GCC unroll 4
        for (uint32_t r = 0; r < kRows; ++r, cur += s.currentStride, ref += s.referenceStride) {
            const __m256i blocks = LoadRun<kFull>(cur, lanes);
#pragma GCC unroll 8
            for (uint32_t j = 0; j < kAccs; ++j)
                acc[j] = _mm256_add_epi64(acc[j],
                                          _mm256_sad_epu8(LoadRun<kFull>(ref + j, lanes), blocks));
        }
    }
    // Clears the lanes over their limits at every displacement.
    KEST_AVX2 bool Settled()
    {
        __m256i over = _mm256_sub_epi64(limits, acc[0]);
#pragma GCC unroll 8
        for (uint32_t j = 1; j < kAccs; ++j)
            over = _mm256_and_si256(over, _mm256_sub_epi64(limits, acc[j]));
        open &= ~(uint32_t)_mm256_movemask_pd(_mm256_castsi256_pd(over));
        return open == 0;
    }
    KEST_AVX2 uint32_t Open() const
    {
        return open;
    }
};

// The AVX2 set's leaves for the search's control flow (block_match_search.h).
// Rests of fewer than kTileMinimum columns go one position at a time,
// through the position check of the search's table.
struct Avx2Search {
    static const uint32_t kNarrowPositions = kShuffleTilePositions;
    static const uint32_t kRowRest = kTile16PairPositions;
    static const bool kRestTile = true;
    template <bool kW8> using RowTile = Tile32<kW8>;
    template <bool kW8> using RestTile = Tile16Pair<kW8>;
    template <bool kW8>
    KEST_AVX2 static bool NarrowRows(const BlockSearch& s, uint32_t ya, uint32_t yb, uint32_t count)
    {
        const uint32_t n = s.xMax - s.xMin + 1;
        if (count == 1)
            return KestWithCount<2>((n + 3) / 4, ShuffleTileCall<false, kW8>{s, ya, ya});
        return KestWithCount<4>((n + 1) / 2, ShuffleTileCall<true, kW8>{s, ya, yb});
    }
    KEST_AVX2 static bool CheckPosition(const BlockSearch& s, uint32_t x, uint32_t y)
    {
        return s.kernels->positionWithinLimit(s, x, y);
    }
    static const uint32_t kRunGroup = kRunSearchBlocks;
    template <bool kWhole> using RunGroup = RunGroupOf4<kWhole>;
    template <uint32_t kAccs, bool kWhole> using RunTile = RunTileOf4<kAccs, kWhole>;
};

} // namespace

KEST_AVX2 static bool SearchRows(const BlockSearch& s, uint32_t ya, uint32_t yb, uint32_t count)
{
    return KestSearchRows<Avx2Search>(s, ya, yb, count);
}

KEST_AVX2 static uint32_t SearchRun(const BlockRunSearch& s)
{
    return KestSearchRun<Avx2Search>(s);
}

// ---- Zero-displacement sums ----

// The sums read each frame row after row across the whole run, adding every
// row's part into sums: the run's h rows lie next to each other in memory, so
// both frames stream from memory in order. Read block by block, h rows at a
// time, the same bytes come as 2h short streams, which the hardware
// prefetcher follows far less well. Loads are exactly the run's samples.
static const uint32_t kZeroSumsOverRead = 0;

KEST_AVX2 static inline __m256i Sad32(const uint8_t* a, const uint8_t* b)
{
    return _mm256_sad_epu8(Load32(a), Load32(b));
}

KEST_AVX2 static inline __m128i Sad16(const uint8_t* a, const uint8_t* b)
{
    return _mm_sad_epu8(Load16(a), Load16(b));
}

KEST_AVX2 static inline __m128i Sad8(const uint8_t* a, const uint8_t* b)
{
    return _mm_sad_epu8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a)),
                        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b)));
}

KEST_AVX2 static inline void Add4(uint64_t* sums, __m256i v)
{
    __m256i* at = reinterpret_cast<__m256i*>(sums);
    _mm256_storeu_si256(at, _mm256_add_epi64(_mm256_loadu_si256(at), v));
}

KEST_AVX2 static inline void Add2(uint64_t* sums, __m128i v)
{
    __m128i* at = reinterpret_cast<__m128i*>(sums);
    _mm_storeu_si128(at, _mm_add_epi64(_mm_loadu_si128(at), v));
}

KEST_AVX2 static inline uint64_t Total(__m128i v)
{
    return (uint64_t)_mm_cvtsi128_si64(_mm_add_epi64(v, _mm_unpackhi_epi64(v, v)));
}

// Blocks 8 wide: a 64-bit lane is one block's part of the row.
KEST_AVX2 static void AddRowOf8(const uint8_t* cur, const uint8_t* ref, uint32_t count,
                                uint64_t* sums)
{
    uint32_t n = 0;
    for (; n + 4 <= count; n += 4)
        Add4(sums + n, Sad32(cur + 8 * n, ref + 8 * n));
    for (; n + 2 <= count; n += 2)
        Add2(sums + n, Sad16(cur + 8 * n, ref + 8 * n));
    if (n < count)
        sums[n] += (uint64_t)_mm_cvtsi128_si64(Sad8(cur + 8 * n, ref + 8 * n));
}

// Blocks 16 wide: two lanes a block, added pairwise.
KEST_AVX2 static void AddRowOf16(const uint8_t* cur, const uint8_t* ref, uint32_t count,
                                 uint64_t* sums)
{
    uint32_t n = 0;
    for (; n + 2 <= count; n += 2) {
        const __m256i sad = Sad32(cur + 16 * n, ref + 16 * n);
        const __m256i pairs = _mm256_add_epi64(sad, _mm256_srli_si256(sad, 8));
        Add2(sums + n, _mm256_castsi256_si128(_mm256_permute4x64_epi64(pairs, 0x08)));
    }
    if (n < count)
        sums[n] += Total(Sad16(cur + 16 * n, ref + 16 * n));
}

// Any other width (a multiple of 8): block by block, in 32-, 16- and 8-byte
// parts.
KEST_AVX2 static void AddRowOfAny(const uint8_t* cur, const uint8_t* ref, uint32_t w,
                                  uint32_t count, uint64_t* sums)
{
    for (uint32_t n = 0; n < count; ++n, cur += w, ref += w) {
        __m256i wide = _mm256_setzero_si256();
        __m128i narrow = _mm_setzero_si128();
        uint32_t m = 0;
        for (; m + 32 <= w; m += 32)
            wide = _mm256_add_epi64(wide, Sad32(cur + m, ref + m));
        if (m + 16 <= w) {
            narrow = Sad16(cur + m, ref + m);
            m += 16;
        }
        if (m < w)
            narrow = _mm_add_epi64(narrow, Sad8(cur + m, ref + m));
        narrow = _mm_add_epi64(
            narrow, _mm_add_epi64(_mm256_castsi256_si128(wide), _mm256_extracti128_si256(wide, 1)));
        sums[n] += Total(narrow);
    }
}

KEST_AVX2 static void ZeroSums(const uint8_t* cur, size_t curStride, const uint8_t* ref,
                               size_t refStride, uint32_t w, uint32_t h, uint32_t count,
                               uint64_t* sums)
{
    memset(sums, 0, (size_t)count * sizeof(uint64_t));
    for (uint32_t k = 0; k < h; ++k, cur += curStride, ref += refStride) {
        if (w == 8)
            AddRowOf8(cur, ref, count, sums);
        else if (w == 16)
            AddRowOf16(cur, ref, count, sums);
        else
            AddRowOfAny(cur, ref, w, count, sums);
    }
}

// The entry rules, in the file's own copy (see the file's head).
static bool EntryTested(uint16_t entry)
{
    return (entry & 0xFFu) < kIgnoredRadius;
}

static uint64_t LimitOf(uint16_t entry, uint64_t unit)
{
    const uint32_t threshold = (uint32_t)entry >> 8;
    return (threshold > kThresholdCap ? kThresholdCap : threshold) * unit;
}

// The first block from k on over its limit, plainly: the rest after the
// groups of the vector loop.
static uint32_t FirstOverLimitFrom(const uint64_t* sums, const uint16_t* entries, uint32_t k,
                                   uint32_t count, uint64_t unit)
{
    for (; k < count; ++k)
        if (EntryTested(entries[k]) && sums[k] > LimitOf(entries[k], unit))
            return k;
    return count;
}

// The constants of the vector loop.
struct LimitLanes {
    __m256i units;   // the unit in every 64-bit lane (at most 32 bits)
    __m256i ignored; // kIgnoredRadius
    __m256i cap;     // kThresholdCap
    __m256i lowByte;
    __m256i sign; // flips the sign bit: unsigned order in signed compares
};

// Four blocks from k on: all ones in the lane of each tested block over its
// limit. Each entry is widened to a 64-bit lane, its limit the capped
// threshold times the unit in one 32 x 32-bit multiply.
KEST_AVX2 static inline __m256i OverLanes(const uint64_t* sums, const uint16_t* entries, uint32_t k,
                                          const LimitLanes& c)
{
    int64_t four;
    memcpy(&four, entries + k, sizeof four);
    const __m256i e = _mm256_cvtepu16_epi64(_mm_cvtsi64_si128(four));
    const __m256i tested = _mm256_cmpgt_epi64(c.ignored, _mm256_and_si256(e, c.lowByte));
    const __m256i threshold = _mm256_min_epu32(_mm256_srli_epi64(e, 8), c.cap);
    const __m256i limit = _mm256_xor_si256(_mm256_mul_epu32(threshold, c.units), c.sign);
    const __m256i sum =
        _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(sums + k)), c.sign);
    return _mm256_and_si256(_mm256_cmpgt_epi64(sum, limit), tested);
}

KEST_AVX2 static inline uint32_t LaneBits(__m256i lanes)
{
    return (uint32_t)_mm256_movemask_pd(_mm256_castsi256_pd(lanes));
}

// Eight blocks a step, then four, then one at a time; only the step that
// holds a block over its limit looks at which. The last tested block before
// the one found is looked for afterwards, backwards: in a still scene it is
// the one right before.
KEST_AVX2 static uint32_t FirstOverLimit(const uint64_t* sums, const uint16_t* entries,
                                         uint32_t count, uint64_t unit, uint32_t* lastMatched)
{
    uint32_t k = 0;
    uint32_t first = count;
    if (unit <= UINT32_MAX) {
        const LimitLanes c = {_mm256_set1_epi64x((int64_t)unit), _mm256_set1_epi64x(kIgnoredRadius),
                              _mm256_set1_epi64x(kThresholdCap), _mm256_set1_epi64x(0xFF),
                              _mm256_set1_epi64x(INT64_MIN)};
        uint32_t over = 0;
        for (; k + 8 <= count; k += 8) {
            const __m256i a = OverLanes(sums, entries, k, c);
            const __m256i b = OverLanes(sums, entries, k + 4, c);
            if (!_mm256_testz_si256(_mm256_or_si256(a, b), _mm256_or_si256(a, b))) {
                over = LaneBits(a) | LaneBits(b) << 4;
                break;
            }
        }
        if (!over && k + 4 <= count) {
            over = LaneBits(OverLanes(sums, entries, k, c));
            if (!over)
                k += 4;
        }
        first = over ? k + (uint32_t)__builtin_ctz(over)
                     : FirstOverLimitFrom(sums, entries, k, count, unit);
    } else {
        first = FirstOverLimitFrom(sums, entries, 0, count, unit);
    }
    for (uint32_t b = first; b-- > 0;)
        if (EntryTested(entries[b])) {
            *lastMatched = b;
            break;
        }
    return first;
}

static const uint32_t kSearchRowsOverRead =
    kWideTilesOverRead > kShuffleTileOverRead ? kWideTilesOverRead : kShuffleTileOverRead;

void KestBlockMatchAvx2(BlockMatchKernels* k)
{
    k->zeroSums = ZeroSums;
    k->firstOverLimit = FirstOverLimit;
    k->searchRows = SearchRows;
    k->zeroSumsOverRead = kZeroSumsOverRead;
    k->searchRowsOverRead = kSearchRowsOverRead;
    k->searchRun = SearchRun;
    k->searchRunWidth = kRunWidth;
    k->searchRunOverRead = kSearchRunOverRead;
}
