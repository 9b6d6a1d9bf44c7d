// The block match's walk over the block grid, shared by every kernel set:
// block order, ignored blocks, the copy into blockScratch and the window
// clipped to the half-scale image. The kernels come from a table
// (block_match_kernels.h).
#include <string.h>

#include "block_match_internal.h"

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
// tested blocks.
struct NearestFirstTester {
    NearestFirstTester(const BlockMatchKernels& kernels, const BlockMatchPolicy& p)
        : k(kernels), policy(p), secondChance(p.edgeAware || p.lightTolerant)
    {
    }

    const BlockMatchKernels k; // a copy: one load less per call
    const BlockMatchPolicy policy;
    const bool secondChance;
    bool copiedLast = false; // blockScratch holds the block tested last
    // Zero-displacement sums of the run of tested blocks that holds the
    // current one: blocks runStart to runStart + runLength - 1.
    size_t runStart = 0;
    uint32_t runLength = 0;
    uint64_t runSums[kZeroSumRun];

    // Sums a run of neighbouring tested blocks in one pass and keeps the
    // sums for their turns. The run stops at the first ignored block, so an
    // ignored block's samples are never read.
    uint64_t ZeroDisplacementSum(const BlockMatchInput& in, const BlockGrid& g, const BlockAt& b)
    {
        if (b.index - runStart < runLength)
            return runSums[b.index - runStart];
        const uint32_t columnsLeft = g.columns - b.j;
        uint32_t n = 1;
        while (n < columnsLeft && n < kZeroSumRun &&
               KestEntryTested(in.sensitivityMap[b.index + n]))
            ++n;
        k.zeroSums(CurrentBlock(in, g, b.i, b.j), in.currentStride, ReferenceBlock(in, g, b.i, b.j),
                   in.referenceStride, g.w, g.h, n, runSums);
        runStart = b.index;
        runLength = n;
        return runSums[0];
    }

    bool Test(const BlockMatchInput& in, const BlockGrid& g, const BlockAt& b)
    {
        if (ZeroDisplacementSum(in, g, b) <= KestSensitivityOf(b.entry).MatchLimit(g)) {
            copiedLast = false;
            return true;
        }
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
        return shift != 0 &&
               k.rectSums(cur, g.w, ref, in.referenceStride, width, height, shift).sad <= limit;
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
            const size_t index = (size_t)g.IndexOf(i, j);
            const uint16_t entry = in.sensitivityMap[index];
            if (!KestEntryTested(entry))
                continue;
            last = BlockAt{i, j, index, entry};
            tested = true;
            if (tester.Test(in, g, last))
                continue;
            // A block without a match has always been copied.
            NoteFailure(last, result);
            if (result->failing >= needed && !policy.everyBlock)
                return 1;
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
    NearestFirstTester tester(k, BlockMatchPolicy());
    BlockMatchResult result;
    return VisitBlocks(in, tester, BlockMatchPolicy(), &result);
}

int32_t KestBlockMatchAllWith(const BlockMatchKernels& k, const BlockMatchInput& in,
                              uint8_t* blockFailed)
{
    NearestFirstTester tester(k, BlockMatchPolicy());
    return VisitEveryBlock(in, tester, blockFailed);
}

int32_t KestBlockMatchDetailedWith(const BlockMatchKernels& k, const BlockMatchInput& in,
                                   const BlockMatchPolicy& policy, BlockMatchResult* result)
{
    NearestFirstTester tester(k, policy);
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
