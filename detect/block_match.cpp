// The block match's walk over the block grid, shared by every kernel set:
// block order, ignored blocks, the copy into blockScratch and the window
// clipped to the half-scale image. The kernels come from a table
// (block_match_kernels.h).
#include <string.h>

#include "auto_lock.h"
#include "block_match_internal.h"
#include "kest_atomic.h"
#include "kest_debug.h"
#include "kest_memory.h"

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

// The shared sums' layout: a header, then one state per block row, each on a
// cache line of its own (tests that fill rows side by side would otherwise
// take the line from each other at every row), then the sums in map order.
// A row's state goes from empty to filling (claimed by one test) to done, and
// a done row is never written again.
static const uint64_t kCacheLine = 64;
enum SharedRowState { kRowEmpty = 0, kRowFilling = 1, kRowDone = 2 };

struct SharedSumsHeader {
    uint64_t sleepers; // atomic: tests asleep until a row is done
};
static_assert(sizeof(SharedSumsHeader) <= kCacheLine, "the header takes one line");

uint64_t KestSharedSumsClearBytes(const BlockGrid& g)
{
    uint64_t bytes;
    if (g.Empty() || !KestSizeMul((uint64_t)g.rows + 1, kCacheLine, &bytes))
        return 0;
    return bytes;
}

uint64_t KestSharedSumsBytes(const BlockGrid& g)
{
    const uint64_t states = KestSharedSumsClearBytes(g);
    uint64_t sums, bytes;
    if (states == 0 || !KestSizeMul(g.Blocks(), sizeof(uint64_t), &sums) ||
        !KestSizeAdd(states, sums, &bytes))
        return 0;
    return bytes;
}

// Where one tested block sits: block row i, column j, its map index and entry.
struct BlockAt {
    uint32_t i;
    uint32_t j;
    size_t index;
    uint16_t entry;
};

// The product test of one block: zero displacement first, read in place, then
// the window's rows by increasing distance from the block's own row, so that a
// block that moved a little is found early. The order changes only how soon a
// match is found: every admitted position is still tried before the block
// fails.
//
// Only what blockScratch holds after the call can be seen of the copies, so a
// block that matches at once is not copied; the walk copies the last tested
// block at the end if its test did not. Zero-displacement sums are taken for
// runs of neighbouring blocks at once, which reads nothing but samples of
// tested blocks, or whole block rows at once from the shared sums when the
// input has them. Neighbouring blocks that fail there, with one radius and
// windows inside the image left and right, are searched as one run where the
// table has a run search for their width (a block's verdict does not depend
// on the order its positions are tried in); their samples are read in place,
// so none of them is copied but for a second chance or as the last tested.
struct NearestFirstTester {
    NearestFirstTester(const BlockMatchKernels& kernels, const BlockMatchPolicy& p,
                       const BlockGrid& g)
        : k(kernels), policy(p), secondChance(p.edgeAware || p.lightTolerant),
          limitUnit(KestSensitivityOf((uint16_t)(1u << 8)).MatchLimit(g))
    {
    }

    const BlockMatchKernels k; // a copy: one load less per call
    const BlockMatchPolicy policy;
    const bool secondChance;
    // The match limit of threshold 1: every entry's limit is its capped
    // threshold times this.
    const uint64_t limitUnit;
    uint64_t LimitOf(uint16_t entry) const
    {
        return KestSensitivityOf(entry).threshold * limitUnit;
    }
    bool copiedLast = false; // blockScratch holds the block tested last
    // Zero-displacement sums of the run of blocks that holds the current
    // one: blocks runStart to runEnd - 1, at run[0] on. The walk only goes
    // on, so a block before runEnd is never before runStart.
    size_t runStart = 0;
    size_t runEnd = 0;
    const uint64_t* run = ownSums;
    uint64_t ownSums[kZeroSumRun];
    // Makes the run hold tested block b. Out of line: the loop that calls it
    // keeps its registers.
    __attribute__((noinline)) void TakeRunOf(const BlockMatchInput& in, const BlockGrid& g,
                                             const BlockAt& b)
    {
        AskForEntries(in, g, b.i + 1);
        if (in.shared.bytes)
            TakeSharedRow(in, g, b.i);
        else
            SumOwnRun(in, g, b);
    }

    // The map is read once an evaluation, a block row at a time, with the
    // frames' sums in between: the entries of the next row are asked for
    // while this row's sums are taken, so that they are there when the walk
    // comes to them. Always inline, as AskForRun: the compiler takes a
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

    // Sums a run of neighbouring tested blocks in one pass and keeps the
    // sums for their turns. The run stops at the first ignored block, so an
    // ignored block's samples are never read.
    void SumOwnRun(const BlockMatchInput& in, const BlockGrid& g, const BlockAt& b)
    {
        const uint32_t columnsLeft = g.columns - b.j;
        uint32_t n = 1;
        while (n < columnsLeft && n < kZeroSumRun &&
               KestEntryTested(in.sensitivityMap[b.index + n]))
            ++n;
        k.zeroSums(CurrentBlock(in, g, b.i, b.j), in.currentStride, ReferenceBlock(in, g, b.i, b.j),
                   in.referenceStride, g.w, g.h, n, ownSums);
        run = ownSums;
        runStart = b.index;
        runEnd = b.index + n;
    }

    static SharedSumsHeader* Header(const BlockMatchInput& in)
    {
        return reinterpret_cast<SharedSumsHeader*>(in.shared.bytes);
    }
    static int32_t* State(const BlockMatchInput& in, uint32_t i)
    {
        return reinterpret_cast<int32_t*>(in.shared.bytes + ((uint64_t)i + 1) * kCacheLine);
    }
    static uint64_t* SharedRow(const BlockMatchInput& in, const BlockGrid& g, uint32_t i)
    {
        return reinterpret_cast<uint64_t*>(in.shared.bytes + KestSharedSumsClearBytes(g)) +
               (uint64_t)i * g.columns;
    }

    // Row i of the shared sums as the current run: done already, or filled
    // here, or waited for while another test fills it, this test meanwhile
    // filling rows nobody has claimed. Rows are claimed and filled a band at
    // a time, and a test that helps starts halfway into the largest stretch
    // nobody has claimed: each test reads the frames in order over long
    // stretches, which is what lets them stream from memory (rows taken in
    // turn by several tests cost far more in all), while a test that ends
    // early has filled at most a band it did not need.
    void TakeSharedRow(const BlockMatchInput& in, const BlockGrid& g, uint32_t i)
    {
        for (;;) {
            const int32_t state = KestAtomicLoad32(State(in, i));
            if (state == kRowDone) {
                TakeSharedRun(in, g, i);
                AskForRun();
                return;
            }
            if (state == kRowEmpty) {
                const uint32_t claimed = ClaimBand(in, g, i);
                if (claimed) {
                    FillSharedRows(in, g, i, claimed);
                    TakeSharedRun(in, g, i);
                    return;
                }
                continue;
            }
            if (!HelpFill(in, g, i))
                WaitForRow(in, i);
        }
    }

    // Claims the rows from `first` on, up to a band's worth, that nobody has
    // claimed; how many (0 when another test claimed `first` first).
    static uint32_t ClaimBand(const BlockMatchInput& in, const BlockGrid& g, uint32_t first)
    {
        // A band holds at least kBandBytes of each frame: few enough claims
        // that the frames stream, few enough rows that an early end of the
        // walk leaves little filled for nothing.
        static const uint64_t kBandBytes = 64 * 1024;
        const uint64_t rowBytes = (uint64_t)g.h * in.currentStride;
        const uint64_t band = rowBytes >= kBandBytes ? 1 : (kBandBytes + rowBytes - 1) / rowBytes;
        uint32_t n = 0;
        while (n < band && first + n < g.rows &&
               KestAtomicCompareExchange32(State(in, first + n), kRowEmpty, kRowFilling))
            ++n;
        return n;
    }

    // Fills the `count` rows from `first` on, claimed already.
    void FillSharedRows(const BlockMatchInput& in, const BlockGrid& g, uint32_t first,
                        uint32_t count) const
    {
        for (uint32_t i = first; i < first + count; ++i) {
            // In one call: a kernel may read the row's samples row after row.
            k.zeroSums(CurrentBlock(in, g, i, 0), in.currentStride, ReferenceBlock(in, g, i, 0),
                       in.referenceStride, g.w, g.h, g.columns, SharedRow(in, g, i));
            KestAtomicStore32(State(in, i), kRowDone);
            // A sleeper counts itself before it looks at the state: it sees
            // the row done, or it is counted here and woken (both
            // sequentially consistent).
            if (KestAtomicLoad64(&Header(in)->sleepers) != 0) {
                CAutoLock lock(in.shared.lock);
                KestConditionWakeAll(in.shared.filled);
            }
        }
    }

    // While another test fills row i: claims a band in the longest stretch
    // of unclaimed rows after it and fills it. False when no row after i is
    // unclaimed.
    bool HelpFill(const BlockMatchInput& in, const BlockGrid& g, uint32_t i) const
    {
        uint32_t bestStart = 0, bestLength = 0;
        for (uint32_t r = i + 1; r < g.rows;) {
            if (KestAtomicLoad32(State(in, r)) != kRowEmpty) {
                ++r;
                continue;
            }
            uint32_t end = r + 1;
            while (end < g.rows && KestAtomicLoad32(State(in, end)) == kRowEmpty)
                ++end;
            if (end - r > bestLength) {
                bestStart = r;
                bestLength = end - r;
            }
            r = end;
        }
        if (bestLength == 0)
            return false;
        // A stretch right after a row being filled is where that row's
        // walker goes on: this test starts halfway, leaving it the front.
        const bool headedFor = KestAtomicLoad32(State(in, bestStart - 1)) == kRowFilling;
        const uint32_t start = headedFor ? bestStart + bestLength / 2 : bestStart;
        const uint32_t claimed = ClaimBand(in, g, start);
        if (claimed)
            FillSharedRows(in, g, start, claimed);
        return true;
    }

    // Row i is being filled and every later row is claimed: the wait is for
    // one row at most, so the test watches the state for a while, and only
    // then sleeps (its filler may have been put aside by the system).
    static void WaitForRow(const BlockMatchInput& in, uint32_t i)
    {
        static const uint32_t kWatches = 1u << 14;
        for (uint32_t n = 0; n < kWatches; ++n)
            if (KestAtomicLoad32(State(in, i)) == kRowDone)
                return;
        SharedSumsHeader* h = Header(in);
        KestAtomicAdd64(&h->sleepers, 1);
        {
            CAutoLock lock(in.shared.lock);
            while (KestAtomicLoad32(State(in, i)) != kRowDone)
                KestConditionWait(in.shared.filled, in.shared.lock);
        }
        KestAtomicAdd64(&h->sleepers, UINT64_MAX);
    }

    void TakeSharedRun(const BlockMatchInput& in, const BlockGrid& g, uint32_t i)
    {
        runStart = (size_t)g.IndexOf(i, 0);
        runEnd = runStart + g.columns;
        run = SharedRow(in, g, i);
    }

    // A row another test filled lies in that test's cache: all its lines are
    // asked for at once rather than one by one as the walk comes to them.
    __attribute__((always_inline)) void AskForRun() const
    {
        const uintptr_t from = (uintptr_t)run;
        const uintptr_t end = from + (uintptr_t)(runEnd - runStart) * sizeof(uint64_t);
        for (uintptr_t at = from; at < end; at += kCacheLine)
            __builtin_prefetch((const void*)at);
    }

    // From column j of block row i on: the first tested block whose
    // zero-displacement sum is above its limit, or g.columns. The tested
    // blocks passed over matched in place; *lastMatched becomes the column of
    // the last of them (unchanged when there is none). Most blocks of a still
    // scene end here, a stretch of the current run at a time in the kernel.
    uint32_t SkipZeroMatches(const BlockMatchInput& in, const BlockGrid& g, uint32_t i, uint32_t j,
                             uint32_t* lastMatched)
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
            if (index >= runEnd)
                TakeRunOf(in, g, BlockAt{i, j, index, entry});
            // A run lies in one block row and holds the block at j.
            KEST_ASSERT(runStart <= index && index < runEnd && runEnd <= rowStart + g.columns);
            // The block at j plainly first: next to a block that moved,
            // most blocks have moved too, and a call would cost more.
            if (run[index - runStart] > LimitOf(entry))
                break;
            *lastMatched = j++;
            const uint32_t stretch = (uint32_t)(runEnd - index - 1);
            if (stretch == 0)
                continue;
            uint32_t matched = stretch;
            const uint32_t over = k.firstOverLimit(run + (index + 1 - runStart), entries + j,
                                                   stretch, limitUnit, &matched);
            if (matched != stretch)
                *lastMatched = j + matched;
            j += over;
            if (over != stretch)
                break;
        }
        return j;
    }

    // The verdicts of the last run of blocks searched together: blocks
    // searchedStart to searchedEnd - 1, bit n set where block searchedStart
    // + n matched. The walk only goes on, so a block before searchedEnd is
    // never before searchedStart.
    size_t searchedStart = 0;
    size_t searchedEnd = 0;
    uint32_t searchedMatches = 0;

    // A tested block that did not match in place: sought with the tested
    // blocks after it that did not either, where the table searches such
    // runs (read in place, so copied only for a second chance), or else
    // copied and then sought.
    bool Search(const BlockMatchInput& in, const BlockGrid& g, const BlockAt& b)
    {
        if (b.index >= searchedEnd && k.searchRunWidth == g.w)
            SearchRunFrom(in, g, b);
        if (b.index >= searchedEnd)
            return SearchAlone(in, g, b);
        copiedLast = false;
        if ((searchedMatches >> (b.index - searchedStart)) & 1)
            return true;
        if (!secondChance)
            return false;
        CopyToScratch(k, in, g, b.i, b.j);
        copiedLast = true;
        return SecondChance(in, g, b);
    }

    // Whether block b and n blocks after it (within the run of sums) make a
    // run the table searches together: block b + n tested, not matched in
    // place, with b's radius, and its window inside the image left and right.
    bool JoinsRun(const BlockMatchInput& in, const BlockGrid& g, const BlockAt& b, uint32_t n,
                  uint32_t radius) const
    {
        const uint32_t j = b.j + n;
        if (j >= g.columns || b.index + n >= runEnd)
            return false;
        const uint16_t entry = in.sensitivityMap[b.index + n];
        return KestEntryTested(entry) && KestSensitivityOf(entry).radius == radius &&
               run[b.index + n - runStart] > LimitOf(entry) && g.X0(j) + g.w + radius <= g.fw;
    }

    // Searches block b with the blocks after it that join its run, when at
    // least two do, and keeps their verdicts.
    void SearchRunFrom(const BlockMatchInput& in, const BlockGrid& g, const BlockAt& b)
    {
        const uint32_t radius = KestSensitivityOf(b.entry).radius;
        if (g.X0(b.j) < radius)
            return;
        uint32_t count = 0;
        while (count < kRunSearchBlocks && JoinsRun(in, g, b, count, radius))
            ++count;
        if (count < 2)
            return;
        BlockRunSearch s;
        s.current = CurrentBlock(in, g, b.i, b.j);
        s.currentStride = in.currentStride;
        s.reference = in.reference;
        s.referenceStride = in.referenceStride;
        for (uint32_t n = 0; n < kRunSearchBlocks; ++n)
            s.limits[n] = n < count ? LimitOf(in.sensitivityMap[b.index + n]) : 0;
        s.count = count;
        s.w = g.w;
        s.h = g.h;
        s.x0 = g.X0(b.j);
        s.y0 = g.Y0(b.i);
        s.radius = radius;
        s.yMin = LowerBound(s.y0, radius);
        s.yMax = UpperBound(s.y0, radius, g.fh - g.h);
        searchedMatches = k.searchRun(s);
        searchedStart = b.index;
        searchedEnd = b.index + count;
    }

    // One block: copied, then sought.
    bool SearchAlone(const BlockMatchInput& in, const BlockGrid& g, const BlockAt& b)
    {
        BlockSearch s;
        KestDescribeBlock(in, b.i, b.j, b.entry, &s);
        s.kernels = &k;
        CopyToScratch(k, in, g, b.i, b.j);
        copiedLast = true;
        return SearchWindow(s) || (secondChance && SecondChance(in, g, b));
    }

    // A block whose search failed may still match where the policy allows:
    // at a displacement that reaches past the frame, on the part of the block
    // inside it (edge-aware), or at any displacement of its window after the
    // change of light between the block and the position is taken away
    // (light-tolerant). Only failing blocks come here, so a static scene
    // costs nothing more.
    bool SecondChance(const BlockMatchInput& in, const BlockGrid& g, const BlockAt& b) const
    {
        const SensitivityEntry e = KestSensitivityOf(b.entry);
        const int64_t radius = e.radius;
        const int64_t x0 = g.X0(b.j), y0 = g.Y0(b.i);
        for (int64_t dy = -radius; dy <= radius; ++dy) {
            for (int64_t dx = -radius; dx <= radius; ++dx) {
                if (MatchesAt(in, g, e, x0 + dx, y0 + dy))
                    return true;
            }
        }
        return false;
    }

    bool MatchesAt(const BlockMatchInput& in, const BlockGrid& g, const SensitivityEntry& e,
                   int64_t x, int64_t y) const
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

    bool SearchWindow(const BlockSearch& s) const
    {
        if (k.searchRows(s, s.y0, s.y0, 1))
            return true;
        for (uint32_t d = 1;; ++d) {
            const bool up = d <= s.y0 - s.yMin;
            const bool down = d <= s.yMax - s.y0;
            if (up && down) {
                if (k.searchRows(s, s.y0 - d, s.y0 + d, 2))
                    return true;
            } else if (up || down) {
                if (k.searchRows(s, up ? s.y0 - d : s.y0 + d, 0, 1))
                    return true;
            } else {
                return false;
            }
        }
    }
};

// Visits the blocks in map order. Without blockFailed the first block without
// a match ends the walk with 1; with it every block is visited and recorded.
// Afterwards blockScratch holds the last block tested.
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

int32_t KestBlockMatchDetailedWith(const BlockMatchKernels& k, const BlockMatchInput& in,
                                   const BlockMatchPolicy& policy, BlockMatchResult* result)
{
    NearestFirstTester tester(k, policy, in.grid);
    return VisitBlocks(in, tester, policy, result);
}

#if KEST_TEST_HOOKS
uint64_t KestSharedSumsSleepersForTest(const uint8_t* sharedSums)
{
    return KestAtomicLoad64(&reinterpret_cast<const SharedSumsHeader*>(sharedSums)->sleepers);
}
#endif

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
