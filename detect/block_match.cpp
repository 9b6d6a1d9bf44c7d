// The block match's walk over the block grid, shared by every kernel set:
// block order, ignored blocks, the copy into blockScratch and the window
// clipped to the half-scale image. The kernels come from a table
// (block_match_kernels.h). Its parts, one job each: the run of
// zero-displacement sums that holds a block (its own, or a row of the shared
// sums, shared_sums.h), the in-place test over a stretch of it, the runs of
// blocks searched together, one block's window, the second chance, and the
// tester that puts them together for the visit of the blocks.
#include <string.h>

#include "block_match_internal.h"
#include "block_match_search.h"
#include "block_match_tolerant.h"
#include "kest_debug.h"

static uint32_t LowerBound(uint32_t at, uint32_t radius)
{
    return at > radius ? at - radius : 0;
}

// at + radius, but not past last (at <= last always holds).
static uint32_t UpperBound(uint32_t at, uint32_t radius, uint32_t last)
{
    return last - at > radius ? at + radius : last;
}

void KestDescribeBlock(const BlockMatchInput& in, uint32_t i, uint32_t j, uint16_t entry,
                       BlockSearch* s)
{
    const BlockGrid& g = in.grid;
    const SensitivityEntry e = KestSensitivityOf(entry);
    const uint32_t radius = e.radius;
    s->kernels = nullptr;
    s->scratch = in.blockScratch;
    s->reference = in.reference;
    s->referenceStride = in.referenceStride;
    s->limit = e.MatchLimit(g);
    s->w = g.w;
    s->h = g.h;
    s->x0 = g.X0(j);
    s->y0 = g.Y0(i);
    // Every block lies inside the image: x0 <= fw - w and y0 <= fh - h.
    s->xMin = LowerBound(s->x0, radius);
    s->xMax = UpperBound(s->x0, radius, g.fw - g.w);
    s->yMin = LowerBound(s->y0, radius);
    s->yMax = UpperBound(s->y0, radius, g.fh - g.h);
}

static const uint8_t* CurrentBlock(const BlockMatchInput& in, const BlockGrid& g, uint32_t i,
                                   uint32_t j)
{
    return in.current + (size_t)i * g.h * in.currentStride + (size_t)j * g.w;
}

static const uint8_t* ReferenceBlock(const BlockMatchInput& in, const BlockGrid& g, uint32_t i,
                                     uint32_t j)
{
    return in.reference + (size_t)i * g.h * in.referenceStride + (size_t)j * g.w;
}

static void CopyToScratch(const BlockMatchKernels& k, const BlockMatchInput& in, const BlockGrid& g,
                          uint32_t i, uint32_t j)
{
    k.copyBlock(CurrentBlock(in, g, i, j), in.currentStride, in.blockScratch, g.w, g.h);
}

// Where one tested block sits: block row i, column j, its map index and entry.
struct BlockAt {
    uint32_t i;
    uint32_t j;
    size_t index;
    uint16_t entry;
};

// The limits of the map's entries: every entry's limit is its capped
// threshold times the limit of threshold 1.
struct MatchLimits {
    explicit MatchLimits(const BlockGrid& g)
        : unit(KestSensitivityOf((uint16_t)(1u << 8)).MatchLimit(g))
    {
    }
    const uint64_t unit;
    uint64_t Of(uint16_t entry) const { return KestSensitivityOf(entry).threshold * unit; }
};

static const uint64_t kCacheLine = 64;

// ---- The zero-displacement sums of the run that holds a block ----

// Zero-displacement sums are taken for runs of neighbouring blocks at once,
// which reads nothing but samples of tested blocks, or whole block rows at
// once from the shared sums when the input has them. The run holds blocks
// start to end - 1, at sums[0] on; the walk only goes on, so a block before
// end is never before start.
struct ZeroSumRun {
    size_t start = 0;
    size_t end = 0;
    const uint64_t* sums = own;
    uint64_t own[kZeroSumRun];

    uint64_t SumOf(size_t index) const { return sums[index - start]; }

    // Makes the run hold tested block b. Out of line: the loop that calls it
    // keeps its registers.
    __attribute__((noinline)) void Take(const BlockMatchKernels& k, const BlockMatchInput& in,
                                        const BlockGrid& g, const BlockAt& b)
    {
        AskForEntries(in, g, b.i + 1);
        if (in.shared.bytes)
            TakeSharedRow(k, in, g, b.i);
        else
            SumOwnRun(k, in, g, b);
    }

    // The map is read once an evaluation, a block row at a time, with the
    // frames' sums in between: the entries of the next row are asked for
    // while this row's sums are taken, so that they are there when the walk
    // comes to them. Always inline, as AskForRow: the compiler takes a
    // function that only prefetches for one without effects, and drops calls
    // to it.
    __attribute__((always_inline)) static void AskForEntries(const BlockMatchInput& in,
                                                             const BlockGrid& g, uint32_t i)
    {
        if (i >= g.rows)
            return;
        const uintptr_t from = (uintptr_t)(in.sensitivityMap + g.IndexOf(i, 0));
        const uintptr_t end = from + (uintptr_t)g.columns * sizeof(uint16_t);
        for (uintptr_t at = from & ~(uintptr_t)(kCacheLine - 1); at < end; at += kCacheLine)
            __builtin_prefetch((const void*)at);
    }

    // A run of neighbouring tested blocks in one pass. The run stops at the
    // first ignored block, so an ignored block's samples are never read.
    void SumOwnRun(const BlockMatchKernels& k, const BlockMatchInput& in, const BlockGrid& g,
                   const BlockAt& b)
    {
        const uint32_t columnsLeft = g.columns - b.j;
        uint32_t n = 1;
        while (n < columnsLeft && n < kZeroSumRun &&
               KestEntryTested(in.sensitivityMap[b.index + n]))
            ++n;
        k.zeroSums(CurrentBlock(in, g, b.i, b.j), in.currentStride, ReferenceBlock(in, g, b.i, b.j),
                   in.referenceStride, g.w, g.h, n, own);
        sums = own;
        start = b.index;
        end = b.index + n;
    }

    // Block row i of the shared sums (shared_sums.h).
    void TakeSharedRow(const BlockMatchKernels& k, const BlockMatchInput& in, const BlockGrid& g,
                       uint32_t i)
    {
        const SharedSumsSource source = {k.zeroSums,       in.current,         in.reference,
                                         in.currentStride, in.referenceStride, &g};
        bool filledElsewhere = false;
        sums = KestTakeSharedRow(in.shared, source, i, &filledElsewhere);
        start = (size_t)g.IndexOf(i, 0);
        end = start + g.columns;
        if (filledElsewhere)
            AskForRow();
    }

    // A row another test filled lies in that test's cache: all its lines are
    // asked for at once rather than one by one as the walk comes to them.
    __attribute__((always_inline)) void AskForRow() const
    {
        const uintptr_t from = (uintptr_t)sums;
        const uintptr_t last = from + (uintptr_t)(end - start) * sizeof(uint64_t);
        for (uintptr_t at = from; at < last; at += kCacheLine)
            __builtin_prefetch((const void*)at);
    }
};

// From column j of block row i on: the first tested block whose
// zero-displacement sum is above its limit, or g.columns. The tested blocks
// passed over matched in place; *lastMatched becomes the column of the last
// of them (unchanged when there is none). Most blocks of a still scene end
// here, a stretch of the current run at a time in the kernel.
static uint32_t SkipZeroMatches(const BlockMatchKernels& k, const MatchLimits& limits,
                                ZeroSumRun& run, const BlockMatchInput& in, const BlockGrid& g,
                                uint32_t i, uint32_t j, uint32_t* lastMatched)
{
    const size_t rowStart = (size_t)g.IndexOf(i, 0);
    const uint16_t* entries = in.sensitivityMap + rowStart;
    while (j < g.columns) {
        const uint16_t entry = entries[j];
        if (!KestEntryTested(entry)) {
            ++j;
            continue;
        }
        const size_t index = rowStart + j;
        if (index >= run.end)
            run.Take(k, in, g, BlockAt{i, j, index, entry});
        // A run lies in one block row and holds the block at j.
        KEST_ASSERT(run.start <= index && index < run.end && run.end <= rowStart + g.columns);
        // The block at j plainly first: next to a block that moved, most
        // blocks have moved too, and a call would cost more.
        if (run.SumOf(index) > limits.Of(entry))
            break;
        *lastMatched = j++;
        const uint32_t stretch = (uint32_t)(run.end - index - 1);
        if (stretch == 0)
            continue;
        uint32_t matched = stretch;
        const uint32_t over = k.firstOverLimit(run.sums + (index + 1 - run.start), entries + j,
                                               stretch, limits.unit, &matched);
        if (matched != stretch)
            *lastMatched = j + matched;
        j += over;
        if (over != stretch)
            break;
    }
    return j;
}

// ---- Runs of blocks searched together ----

// Neighbouring blocks that fail in place, with one radius and windows inside
// the image left and right, are searched as one run where the table has a run
// search for their width (a block's verdict does not depend on the order its
// positions are tried in); their samples are read in place. The verdicts of
// the last run searched: blocks start to end - 1, bit n set where block
// start + n matched. The walk only goes on, so a block before end is never
// before start.
struct SearchedRun {
    size_t start = 0;
    size_t end = 0;
    uint32_t matches = 0;

    bool Matched(size_t index) const { return (matches >> (index - start)) & 1; }

    // Whether block b and n blocks after it (within the run of sums) make a
    // run the table searches together: block b + n tested, not matched in
    // place, with b's radius, and its window inside the image left and
    // right.
    static bool Joins(const MatchLimits& limits, const ZeroSumRun& run, const BlockMatchInput& in,
                      const BlockGrid& g, const BlockAt& b, uint32_t n, uint32_t radius)
    {
        const uint32_t j = b.j + n;
        if (j >= g.columns || b.index + n >= run.end)
            return false;
        const uint16_t entry = in.sensitivityMap[b.index + n];
        return KestEntryTested(entry) && KestSensitivityOf(entry).radius == radius &&
               run.SumOf(b.index + n) > limits.Of(entry) && g.X0(j) + g.w + radius <= g.fw;
    }

    // The run search of block b and the count - 1 blocks after it.
    static void Describe(const MatchLimits& limits, const BlockMatchInput& in, const BlockGrid& g,
                         const BlockAt& b, uint32_t count, uint32_t radius, BlockRunSearch* s)
    {
        s->current = CurrentBlock(in, g, b.i, b.j);
        s->currentStride = in.currentStride;
        s->reference = in.reference;
        s->referenceStride = in.referenceStride;
        for (uint32_t n = 0; n < kRunSearchBlocks; ++n)
            s->limits[n] = n < count ? limits.Of(in.sensitivityMap[b.index + n]) : 0;
        s->count = count;
        s->w = g.w;
        s->h = g.h;
        s->x0 = g.X0(b.j);
        s->y0 = g.Y0(b.i);
        s->radius = radius;
        s->yMin = LowerBound(s->y0, radius);
        s->yMax = UpperBound(s->y0, radius, g.fh - g.h);
    }

    void Keep(const BlockAt& b, uint32_t count, uint32_t found)
    {
        matches = found;
        start = b.index;
        end = b.index + count;
    }
};

// ---- One block's window ----

// The window's rows nearest the block's own first (block_match_search.h),
// two at a time where both are admitted.
static bool SearchWindow(const BlockMatchKernels& k, const BlockSearch& s)
{
    struct Rows {
        const BlockMatchKernels& k;
        const BlockSearch& s;
        bool operator()(uint32_t ya, uint32_t yb, uint32_t count) const
        {
            return k.searchRows(s, ya, yb, count);
        }
    } rows = {k, s};
    return KestNearestRowsFirst(s.y0, s.yMin, s.yMax, rows);
}

// ---- The second chance ----

// A block whose search failed may still match where the policy allows: at a
// displacement that reaches past the frame, on the part of the block inside
// it (edge-aware), or at any displacement of its window after the change of
// light between the block and the position is taken away (light-tolerant).
// Only failing blocks come here, so a static scene costs nothing more. The
// block is in blockScratch.
struct SecondChance {
    const BlockMatchPolicy& policy;

    bool Matches(const BlockMatchKernels& k, const BlockMatchInput& in, const BlockGrid& g,
                 const BlockAt& b) const
    {
        const SensitivityEntry e = KestSensitivityOf(b.entry);
        const int64_t radius = e.radius;
        const int64_t x0 = g.X0(b.j), y0 = g.Y0(b.i);
        for (int64_t dy = -radius; dy <= radius; ++dy) {
            for (int64_t dx = -radius; dx <= radius; ++dx) {
                if (MatchesAt(k, in, g, e, x0 + dx, y0 + dy))
                    return true;
            }
        }
        return false;
    }

    bool MatchesAt(const BlockMatchKernels& k, const BlockMatchInput& in, const BlockGrid& g,
                   const SensitivityEntry& e, int64_t x, int64_t y) const
    {
        const bool inside =
            x >= 0 && y >= 0 && x <= (int64_t)(g.fw - g.w) && y <= (int64_t)(g.fh - g.h);
        // An inside position failed the search already; without a change of
        // light there is nothing more to try there.
        if (inside ? !policy.lightTolerant : !policy.edgeAware)
            return false;
        // The part of the block that the position leaves inside the frame.
        const int64_t m0 = x < 0 ? -x : 0, k0 = y < 0 ? -y : 0;
        const int64_t m1 = x + g.w > g.fw ? g.fw - x : g.w, k1 = y + g.h > g.fh ? g.fh - y : g.h;
        if (m1 <= m0 || k1 <= k0)
            return false;
        const uint32_t width = (uint32_t)(m1 - m0), height = (uint32_t)(k1 - k0);
        const uint64_t n = (uint64_t)width * height;
        if (!KestOverlapLargeEnough(n, g))
            return false;
        const uint8_t* cur = in.blockScratch + (size_t)k0 * g.w + (size_t)m0;
        const uint8_t* ref =
            in.reference + (size_t)(y + k0) * in.referenceStride + (size_t)(x + m0);
        const uint64_t limit = (uint64_t)e.threshold * n;
        const RectSums plain = k.rectSums(cur, g.w, ref, in.referenceStride, width, height, 0);
        if (!inside && plain.sad <= limit)
            return true;
        if (!policy.lightTolerant)
            return false;
        const int32_t shift = KestLightShift(plain.currentSum, plain.referenceSum, n);
        if (shift == 0)
            return false;
        // A shift of s moves no sample's difference by more than |s|, so a
        // plain sum over the limit by more than n |s| stays over it shifted:
        // a textured object fails here without the second pass.
        const uint64_t mostGained = n * (uint64_t)(shift < 0 ? -shift : shift);
        if (plain.sad > limit + mostGained)
            return false;
        return k.rectSums(cur, g.w, ref, in.referenceStride, width, height, shift).sad <= limit;
    }
};

// ---- The test of one block ----

// The product test of one block: zero displacement first, read in place, then
// the window's rows by increasing distance from the block's own row, so that a
// block that moved a little is found early. The order changes only how soon a
// match is found: every admitted position is still tried before the block
// fails.
//
// Only what blockScratch holds after the call can be seen of the copies, so a
// block that matches at once is not copied; the walk copies the last tested
// block at the end if its test did not. Blocks searched in a run are read in
// place, so none of them is copied but for a second chance or as the last
// tested.
struct NearestFirstTester {
    NearestFirstTester(const BlockMatchKernels& kernels, const BlockMatchPolicy& p,
                       const BlockGrid& g)
        : k(kernels), limits(g), secondChance{p}, hasSecondChance(p.edgeAware || p.lightTolerant)
    {
    }

    const BlockMatchKernels k; // a copy: one load less per call
    const MatchLimits limits;
    const SecondChance secondChance;
    const bool hasSecondChance;
    bool copiedLast = false; // blockScratch holds the block tested last
    ZeroSumRun run;
    SearchedRun searched;

    uint32_t SkipZeroMatches(const BlockMatchInput& in, const BlockGrid& g, uint32_t i, uint32_t j,
                             uint32_t* lastMatched)
    {
        return ::SkipZeroMatches(k, limits, run, in, g, i, j, lastMatched);
    }

    // A tested block that did not match in place: sought with the tested
    // blocks after it that did not either, where the table searches such
    // runs (read in place, so copied only for a second chance), or else
    // copied and then sought.
    bool Search(const BlockMatchInput& in, const BlockGrid& g, const BlockAt& b)
    {
        if (b.index >= searched.end && k.searchRunWidth == g.w)
            SearchRunFrom(in, g, b);
        if (b.index >= searched.end)
            return SearchAlone(in, g, b);
        copiedLast = false;
        if (searched.Matched(b.index))
            return true;
        if (!hasSecondChance)
            return false;
        CopyToScratch(k, in, g, b.i, b.j);
        copiedLast = true;
        return secondChance.Matches(k, in, g, b);
    }

    // Searches block b with the blocks after it that join its run, when at
    // least two do, and keeps their verdicts.
    void SearchRunFrom(const BlockMatchInput& in, const BlockGrid& g, const BlockAt& b)
    {
        const uint32_t radius = KestSensitivityOf(b.entry).radius;
        if (g.X0(b.j) < radius)
            return;
        uint32_t count = 0;
        while (count < kRunSearchBlocks && SearchedRun::Joins(limits, run, in, g, b, count, radius))
            ++count;
        if (count < 2)
            return;
        BlockRunSearch s;
        SearchedRun::Describe(limits, in, g, b, count, radius, &s);
        searched.Keep(b, count, k.searchRun(s));
    }

    // One block: copied, then sought.
    bool SearchAlone(const BlockMatchInput& in, const BlockGrid& g, const BlockAt& b)
    {
        BlockSearch s;
        KestDescribeBlock(in, b.i, b.j, b.entry, &s);
        s.kernels = &k;
        CopyToScratch(k, in, g, b.i, b.j);
        copiedLast = true;
        return SearchWindow(k, s) || (hasSecondChance && secondChance.Matches(k, in, g, b));
    }
};

// Records failing block b: its bit, its count and the bounding box.
static void NoteFailure(const BlockAt& b, BlockMatchResult* r)
{
    if (r->failedBits)
        r->failedBits[b.index / 8] |= (uint8_t)(1u << (b.index % 8));
    if (r->failing == 0) {
        r->firstColumn = r->lastColumn = b.j;
        r->firstRow = r->lastRow = b.i;
    } else {
        r->firstColumn = b.j < r->firstColumn ? b.j : r->firstColumn;
        r->lastColumn = b.j > r->lastColumn ? b.j : r->lastColumn;
        r->lastRow = b.i; // rows are visited in order
    }
    ++r->failing;
}

// Visits the blocks in map order until the policy has what it needs: the
// first minFailing failing blocks, or every block. Afterwards blockScratch
// holds the last block tested.
template <typename Tester>
static int32_t VisitBlocks(const BlockMatchInput& in, Tester& tester,
                           const BlockMatchPolicy& policy, BlockMatchResult* result)
{
    const BlockGrid& g = in.grid;
    *result = BlockMatchResult{result->failedBits};
    if (result->failedBits)
        memset(result->failedBits, 0, (size_t)((g.Blocks() + 7) / 8));
    const uint64_t needed = policy.minFailing ? policy.minFailing : 1;
    BlockAt last = {0, 0, 0, 0};
    bool tested = false;
    for (uint32_t i = 0; i < g.rows; ++i) {
        for (uint32_t j = 0; j < g.columns; ++j) {
            uint32_t matched = g.columns;
            j = tester.SkipZeroMatches(in, g, i, j, &matched);
            if (matched != g.columns) {
                const size_t index = (size_t)g.IndexOf(i, matched);
                last = BlockAt{i, matched, index, in.sensitivityMap[index]};
                tested = true;
                tester.copiedLast = false;
            }
            if (j == g.columns)
                break;
            const size_t index = (size_t)g.IndexOf(i, j);
            last = BlockAt{i, j, index, in.sensitivityMap[index]};
            tested = true;
            if (tester.Search(in, g, last))
                continue;
            NoteFailure(last, result);
            if (result->failing >= needed && !policy.everyBlock) {
                if (!tester.copiedLast)
                    CopyToScratch(tester.k, in, g, last.i, last.j);
                return 1;
            }
        }
    }
    if (tested && !tester.copiedLast)
        CopyToScratch(tester.k, in, g, last.i, last.j);
    result->complete = true;
    return result->failing >= needed ? 1 : 0;
}

// Every failing block, one byte each: the form the tools draw from.
template <typename Tester>
static int32_t VisitEveryBlock(const BlockMatchInput& in, Tester& tester, uint8_t* blockFailed)
{
    BlockMatchPolicy policy;
    policy.everyBlock = true;
    BlockMatchResult result;
    // The bits go into the front of the bytes and are spread out from the
    // end backwards: byte b is written only after every bit it held was read.
    result.failedBits = blockFailed;
    const int32_t motion = VisitBlocks(in, tester, policy, &result);
    for (uint64_t b = in.grid.Blocks(); b-- > 0;)
        blockFailed[b] = (blockFailed[b / 8] >> (b % 8)) & 1;
    return motion;
}

// ---- The tolerant policy ----

static uint64_t TestedBlocks(const BlockMatchInput& in)
{
    uint64_t tested = 0;
    for (uint64_t b = 0; b < in.grid.Blocks(); ++b)
        tested += KestEntryTested(in.sensitivityMap[b]) ? 1 : 0;
    return tested;
}

// The blocks left for a second look, a bit each in map order.
struct PendingBlocks {
    uint8_t* bits;

    void Clear(const BlockGrid& g) { memset(bits, 0, (size_t)KestPendingBytes(g)); }
    void Mark(size_t index) { bits[index / 8] |= (uint8_t)(1u << (index % 8)); }
    bool Marked(size_t index) const { return (bits[index / 8] >> (index % 8)) & 1; }
};

// The walk of the tolerant policy (block_match_tolerant.h): the blocks in map
// order, each through the quick tests (zero displacement plain, as the
// contract's walk takes it, then floored and light-shifted, and the global
// displacement's own position). A suspect, a block that fails them, is
// decided at once with floored differences (the contract's window first)
// unless the speck switch may apply; then the suspects wait until every
// block is seen, and are decided with eroded differences when they are at
// least speckShare / 16 of the tested blocks, with the floored ones
// otherwise. The walk stops at minFailing failures, or goes on with
// everyBlock.
template <typename Tester>
static int32_t VisitTolerant(const BlockMatchInput& in, Tester& tester,
                             const BlockMatchPolicy& policy, BlockMatchResult* result)
{
    const BlockGrid& g = in.grid;
    *result = BlockMatchResult{result->failedBits};
    if (result->failedBits)
        memset(result->failedBits, 0, (size_t)((g.Blocks() + 7) / 8));
    const uint64_t needed = policy.minFailing ? policy.minFailing : 1;
    const bool switchable = policy.speckShare && in.workspace && in.workspace->pending;
    PendingBlocks pending = {switchable ? in.workspace->pending : nullptr};
    if (switchable)
        pending.Clear(g);
    TolerantTests tolerant(tester.k, in, policy);
    uint64_t suspects = 0;
    for (uint32_t i = 0; i < g.rows; ++i) {
        for (uint32_t j = 0; j < g.columns; ++j) {
            uint32_t matched = g.columns;
            j = tester.SkipZeroMatches(in, g, i, j, &matched);
            if (j == g.columns)
                break;
            const size_t index = (size_t)g.IndexOf(i, j);
            const BlockAt b = {i, j, index, in.sensitivityMap[index]};
            if (tolerant.QuickMatch(i, j, b.entry, tester.run.SumOf(index)))
                continue;
            ++suspects;
            if (switchable) {
                pending.Mark(index);
                continue;
            }
            if (tester.Search(in, g, b) || tolerant.Matches(i, j, b.entry, Differences::kFloored))
                continue;
            NoteFailure(b, result);
            if (result->failing >= needed && !policy.everyBlock)
                return 1;
        }
    }
    if (suspects && switchable) {
        const uint32_t share =
            policy.speckShare > kSpeckShareMax ? kSpeckShareMax : policy.speckShare;
        const bool eroded = 16 * suspects >= (uint64_t)share * TestedBlocks(in);
        for (size_t index = 0; index < g.Blocks(); ++index) {
            if (!pending.Marked(index))
                continue;
            const BlockAt b = {(uint32_t)(index / g.columns), (uint32_t)(index % g.columns), index,
                               in.sensitivityMap[index]};
            const bool matches =
                eroded ? tolerant.Matches(b.i, b.j, b.entry, Differences::kEroded)
                       : tester.SearchAlone(in, g, b) ||
                             tolerant.Matches(b.i, b.j, b.entry, Differences::kFloored);
            if (matches)
                continue;
            NoteFailure(b, result);
            if (result->failing >= needed && !policy.everyBlock)
                return 1;
        }
    }
    result->complete = true;
    return result->failing >= needed ? 1 : 0;
}

int32_t KestBlockMatchWith(const BlockMatchKernels& k, const BlockMatchInput& in)
{
    NearestFirstTester tester(k, BlockMatchPolicy(), in.grid);
    BlockMatchResult result;
    return VisitBlocks(in, tester, BlockMatchPolicy(), &result);
}

int32_t KestBlockMatchAllWith(const BlockMatchKernels& k, const BlockMatchInput& in,
                              uint8_t* blockFailed)
{
    NearestFirstTester tester(k, BlockMatchPolicy(), in.grid);
    return VisitEveryBlock(in, tester, blockFailed);
}

// The tolerant policy's walk searches the contract's window itself, without
// the second chance of the edge-aware and light-tolerant rules, which its
// own tests take.
int32_t KestBlockMatchDetailedWith(const BlockMatchKernels& k, const BlockMatchInput& in,
                                   const BlockMatchPolicy& policy, BlockMatchResult* result)
{
    if (policy.Tolerant()) {
        BlockMatchPolicy window = policy;
        window.edgeAware = window.lightTolerant = false;
        NearestFirstTester tester(k, window, in.grid);
        return VisitTolerant(in, tester, policy, result);
    }
    NearestFirstTester tester(k, policy, in.grid);
    return VisitBlocks(in, tester, policy, result);
}

int32_t KestBlockMatch(const BlockMatchInput& in)
{
    return KestBlockMatchWith(KestBlockMatchKernels(), in);
}

int32_t KestBlockMatchAll(const BlockMatchInput& in, uint8_t* blockFailed)
{
    return KestBlockMatchAllWith(KestBlockMatchKernels(), in, blockFailed);
}

int32_t KestBlockMatchDetailed(const BlockMatchInput& in, const BlockMatchPolicy& policy,
                               BlockMatchResult* result)
{
    return KestBlockMatchDetailedWith(KestBlockMatchKernels(), in, policy, result);
}
