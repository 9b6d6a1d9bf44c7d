// The control flow of the block match's search, written once for every
// kernel set (docs/kernels.md): the order of a window's rows, the give-up
// schedule of a tile and of a position, the sweep of a window row with its
// fallback, the switch from a count of displacements to the leaf written for
// it, the cut of a run of blocks into the groups a set searches side by side,
// and the block-by-block order of the zero-displacement sums.
//
// A set's file holds only its leaves: fixed-shape pieces that know its
// registers (a tile's start, the sum of its next 2 or 4 rows, its check), and
// builds the slots of its table by handing them to these templates, which
// inline them. A slot is then one function with no call inside its loops, as
// fast as one written out by hand. Every function template here is static,
// and every template is instantiated with leaves of the including file (in an
// unnamed namespace), so no set's code reaches another's; a file whose leaves
// carry a target attribute defines KEST_SEARCH_TARGET to it before it
// includes this header (once, first).
#ifndef KEST_DETECT_BLOCK_MATCH_SEARCH_H
#define KEST_DETECT_BLOCK_MATCH_SEARCH_H

#include <stddef.h>
#include <stdint.h>

#include "block_match_kernels.h"

#ifndef KEST_SEARCH_TARGET
#define KEST_SEARCH_TARGET
#endif

// Inlined into its caller whatever the compiler's estimate of its size: a
// template here holds a loop of its caller, whose registers it must keep.
#define KEST_SEARCH_INLINE __attribute__((always_inline)) KEST_SEARCH_TARGET inline

// Window rows by increasing distance from the block's own row y0, above
// before below: visit(ya, yb, count) with count 2 for the rows d above and d
// below, and 1 for y0 itself and where only one of the two is admitted (yb
// then ya). Stops, with true, once visit returns true. A block that moved a
// little is found early; every admitted row is still visited before false.
template <typename Visit>
KEST_SEARCH_INLINE static bool KestNearestRowsFirst(uint32_t y0, uint32_t yMin, uint32_t yMax,
                                                    Visit& visit)
{
    // One call of visit, which is inlined once.
    for (uint32_t d = 0;; ++d) {
        const bool up = d <= y0 - yMin;
        const bool down = d != 0 && d <= yMax - y0;
        if (!up && !down)
            return false;
        const uint32_t ya = up ? y0 - d : y0 + d;
        if (visit(ya, up && down ? y0 + d : ya, up && down ? 2 : 1))
            return true;
    }
}

// The give-up schedule of a tile of positions side by side: partial sums only
// grow, so a tile is given up once it is settled (no position in it can match
// any more), checked after rows 2 and 4 and then every four rows. A check per
// row costs more than it saves, and the early one already settles most
// positions that do not match at all. h is a multiple of 8, so the last check
// follows the last row. The tile's leaves: AddRows<kRows>() adds its next
// kRows rows (2 or 4), Settled() checks. True when every row was added
// without the tile being settled.
template <typename Tile> KEST_SEARCH_INLINE static bool KestSumTileRows(Tile& tile, uint32_t h)
{
    tile.template AddRows<2>();
    if (tile.Settled())
        return false;
    tile.template AddRows<2>();
    if (tile.Settled())
        return false;
    for (uint32_t k = 4; k < h; k += 4) {
        tile.template AddRows<4>();
        if (tile.Settled())
            return false;
    }
    return true;
}

// The give-up schedule of one position: its sum is checked every four rows
// (one position's check costs about as much as the rows it could save, so
// not more often), and against the limit after the last. The position's
// leaves: AddRows<4>() and Over(). True when the position is within the limit.
template <typename Position>
KEST_SEARCH_INLINE static bool KestPositionRows(Position& position, uint32_t h)
{
    for (uint32_t k = 4; k < h; k += 4) {
        position.template AddRows<4>();
        if (position.Over())
            return false;
    }
    position.template AddRows<4>();
    return !position.Over();
}

// f.template Of<n>() for a count n of 1 to kMax (more: kMax), so that the
// count of registers a leaf is compiled for follows a count known only at
// run time: the leaf keeps each register in a register.
template <uint32_t kMax, typename F>
KEST_SEARCH_INLINE static auto KestWithCount(uint32_t n, const F& f) -> decltype(f.template Of<1>())
{
    static_assert(kMax >= 1 && kMax <= 8, "counts of 1 to 8");
    switch (n) {
    case 1:
        return f.template Of<1>();
    case 2:
        return f.template Of<(kMax < 2 ? kMax : 2)>();
    case 3:
        return f.template Of<(kMax < 3 ? kMax : 3)>();
    case 4:
        return f.template Of<(kMax < 4 ? kMax : 4)>();
    case 5:
        return f.template Of<(kMax < 5 ? kMax : 5)>();
    case 6:
        return f.template Of<(kMax < 6 ? kMax : 6)>();
    case 7:
        return f.template Of<(kMax < 7 ? kMax : 7)>();
    default:
        return f.template Of<kMax>();
    }
}

// ---- The zero-displacement sums ----

// The sums of a run of count blocks (ZeroSumsFn) block by block: blocks 8
// samples wide two at a time, where one register holds a row of both
// (kPairSums8), and the others, or a last one, alone (kBlockSum).
typedef void (*KestPairSums8Fn)(const uint8_t* cur, size_t curStride, const uint8_t* ref,
                                size_t refStride, uint32_t h, uint64_t* sums);
typedef uint64_t (*KestBlockSumFn)(const uint8_t* cur, size_t curStride, const uint8_t* ref,
                                   size_t refStride, uint32_t w, uint32_t h);
template <KestPairSums8Fn kPairSums8, KestBlockSumFn kBlockSum>
KEST_SEARCH_INLINE static void KestZeroSumsByBlock(const uint8_t* cur, size_t curStride,
                                                   const uint8_t* ref, size_t refStride, uint32_t w,
                                                   uint32_t h, uint32_t count, uint64_t* sums)
{
    uint32_t k = 0;
    if (w == 8) {
        for (; k + 2 <= count; k += 2)
            kPairSums8(cur + 8 * k, curStride, ref + 8 * k, refStride, h, sums + k);
    }
    for (; k < count; ++k)
        sums[k] = kBlockSum(cur + (size_t)k * w, curStride, ref + (size_t)k * w, refStride, w, h);
}

// ---- The search rows ----

// Rows of fewer admitted positions than this go one position at a time.
static const uint32_t kTileMinimum = 4;

// Tiles of Tile::kPositions positions of window row y from column x on, while
// more than `rest` positions are left (rest < Tile::kPositions). The first
// column left over, at most `rest` positions before xMax, or xMax + 1 once
// nothing is left or a tile matched (*matched then true).
template <typename Tile>
KEST_SEARCH_INLINE static uint32_t KestSweepRow(const BlockSearch& s, uint32_t x, uint32_t y,
                                                uint32_t rest, bool* matched)
{
    for (; s.xMax - x + 1 > rest; x += Tile::kPositions) {
        Tile tile(s, x, y);
        if (KestSumTileRows(tile, s.h)) {
            *matched = true;
            return s.xMax + 1;
        }
        if (s.xMax - x + 1 <= Tile::kPositions)
            return s.xMax + 1;
    }
    return x;
}

// The positions from column x to xMax of row ya, and of row yb (count 2),
// one at a time, through the set's position check.
template <typename Set>
KEST_SEARCH_INLINE static bool KestPositionsFrom(const BlockSearch& s, uint32_t x, uint32_t ya,
                                                 uint32_t yb, uint32_t count)
{
    for (uint32_t p = x; p <= s.xMax; ++p)
        if (Set::CheckPosition(s, p, ya) || (count == 2 && Set::CheckPosition(s, p, yb)))
            return true;
    return false;
}

// What a set whose search rows have tiles of one row only states: no narrow
// tiles, rows swept down to fewer than kTileMinimum positions, no rest tile.
struct KestOneRowTiles {
    static const uint32_t kNarrowPositions = 0;
    static const uint32_t kRowRest = kTileMinimum - 1;
    static const bool kRestTile = false;
};

// The search rows of a set: each row swept with the set's row tiles while
// more than Set::kRowRest positions are left; the rest, the same columns of
// both rows, in one tile over both rows where the set has one (Set::kRestTile)
// and at least kTileMinimum positions are left, else one position at a time.
// A set with narrow tiles (Set::kNarrowPositions, 0 for none) takes windows of
// at most that many positions a row with them instead (Set::NarrowRows). kW8:
// blocks 8 samples wide, which leaves may unroll.
template <typename Set, bool kW8>
KEST_SEARCH_INLINE static bool KestSearchRowsOf(const BlockSearch& s, uint32_t ya, uint32_t yb,
                                                uint32_t count)
{
    if constexpr (Set::kNarrowPositions != 0)
        if (s.xMax - s.xMin + 1 <= Set::kNarrowPositions)
            return Set::template NarrowRows<kW8>(s, ya, yb, count);
    bool matched = false;
    typedef typename Set::template RowTile<kW8> RowTile;
    const uint32_t rest = KestSweepRow<RowTile>(s, s.xMin, ya, Set::kRowRest, &matched);
    if (matched)
        return true;
    if (count == 2) {
        KestSweepRow<RowTile>(s, s.xMin, yb, Set::kRowRest, &matched);
        if (matched)
            return true;
    }
    // Both rows leave the same rest (they share the columns).
    if (rest > s.xMax)
        return false;
    if constexpr (Set::kRestTile) {
        if (s.xMax - rest + 1 >= kTileMinimum) {
            typename Set::template RestTile<kW8> tile(s, rest, ya, count == 2 ? yb : ya);
            return KestSumTileRows(tile, s.h);
        }
    }
    return KestPositionsFrom<Set>(s, rest, ya, yb, count);
}

template <typename Set>
KEST_SEARCH_INLINE static bool KestSearchRows(const BlockSearch& s, uint32_t ya, uint32_t yb,
                                              uint32_t count)
{
    return s.w == 8 ? KestSearchRowsOf<Set, true>(s, ya, yb, count)
                    : KestSearchRowsOf<Set, false>(s, ya, yb, count);
}

// ---- The run search ----

// Up to this many displacements of a window row go side by side, one
// register each.
static const uint32_t kRunTileDisplacements = 8;

// One tile of the run search: kAccs displacements side by side from the
// reference row at `row` on, for the blocks of a group (bits), given up once
// every block is settled (matched already, or over its limit at every
// displacement).
template <typename Set, bool kWhole> struct KestRunTileCall {
    const typename Set::template RunGroup<kWhole>& group;
    const uint8_t* row;
    uint32_t settled;
    template <uint32_t kAccs> KEST_SEARCH_INLINE uint32_t Of() const
    {
        typename Set::template RunTile<kAccs, kWhole> tile(group, row, settled);
        return KestSumTileRows(tile, group.s.h) ? tile.Open() : 0;
    }
};

// The window rows of one group, nearest first, each a tile of up to
// kRunTileDisplacements displacements at a time; ends once every block of
// the group matched.
template <typename Set, bool kWhole> struct KestRunGroupRows {
    const typename Set::template RunGroup<kWhole>& group;
    uint32_t all;
    uint32_t matched;
    // Row ya, then row yb (count 2): one copy of the loop.
    KEST_SEARCH_INLINE bool operator()(uint32_t ya, uint32_t yb, uint32_t count)
    {
        const BlockRunSearch& s = group.s;
        const uint32_t positions = 2 * s.radius + 1;
        for (uint32_t n = 0; n < count; ++n) {
            const uint32_t y = n == 0 ? ya : yb;
            const uint8_t* row =
                s.reference + (size_t)y * s.referenceStride + (group.x0 - s.radius);
            for (uint32_t dx = 0; dx < positions; dx += kRunTileDisplacements) {
                const KestRunTileCall<Set, kWhole> tile = {group, row + dx, matched | ~all};
                matched |= KestWithCount<kRunTileDisplacements>(positions - dx, tile);
                if (matched == all)
                    return true;
            }
        }
        return false;
    }
};

// The blocks `first` to first + blocks - 1 of the run (bits from bit 0),
// side by side: kWhole when they are Set::kRunGroup blocks.
template <typename Set, bool kWhole>
KEST_SEARCH_INLINE static uint32_t KestSearchRunGroup(const BlockRunSearch& s, uint32_t first,
                                                      uint32_t blocks)
{
    const typename Set::template RunGroup<kWhole> group(s, first, blocks);
    KestRunGroupRows<Set, kWhole> rows = {group, (1u << blocks) - 1, 0};
    KestNearestRowsFirst(s.y0, s.yMin, s.yMax, rows);
    return rows.matched;
}

// A run cut into groups of Set::kRunGroup blocks, a shorter last group with
// the leaves for part of a group.
template <typename Set> KEST_SEARCH_INLINE static uint32_t KestSearchRun(const BlockRunSearch& s)
{
    if constexpr (Set::kRunGroup >= kRunSearchBlocks) // the whole run in one group
        return s.count == Set::kRunGroup ? KestSearchRunGroup<Set, true>(s, 0, s.count)
                                         : KestSearchRunGroup<Set, false>(s, 0, s.count);
    uint32_t matches = 0, n = 0;
    for (; n + Set::kRunGroup <= s.count; n += Set::kRunGroup)
        matches |= KestSearchRunGroup<Set, true>(s, n, Set::kRunGroup) << n;
    if (n < s.count)
        matches |= KestSearchRunGroup<Set, false>(s, n, s.count - n) << n;
    return matches;
}

#endif
