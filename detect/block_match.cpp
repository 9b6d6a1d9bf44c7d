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
    explicit NearestFirstTester(const BlockMatchKernels& kernels) : k(kernels) {}

    const BlockMatchKernels k; // a copy: one load less per call
    bool copiedLast = false;   // blockScratch holds the block tested last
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
        return SearchWindow(s);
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
template <typename Tester>
static int32_t VisitBlocks(const BlockMatchInput& in, Tester& tester, uint8_t* blockFailed)
{
    const BlockGrid& g = in.grid;
    if (g.Empty())
        return 0;
    if (blockFailed)
        memset(blockFailed, 0, (size_t)g.Blocks());
    int32_t failed = 0;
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
            if (!blockFailed)
                return 1;
            blockFailed[index] = 1;
            failed = 1;
        }
    }
    if (tested && !tester.copiedLast)
        CopyToScratch(tester.k, in, g, last.i, last.j);
    return failed;
}

int32_t KestBlockMatchWith(const BlockMatchKernels& k, const BlockMatchInput& in)
{
    NearestFirstTester tester(k);
    return VisitBlocks(in, tester, nullptr);
}

int32_t KestBlockMatchAllWith(const BlockMatchKernels& k, const BlockMatchInput& in,
                              uint8_t* blockFailed)
{
    NearestFirstTester tester(k);
    return VisitBlocks(in, tester, blockFailed);
}

int32_t KestBlockMatch(const BlockMatchInput& in)
{
    return KestBlockMatchWith(KestBlockMatchKernels(), in);
}

int32_t KestBlockMatchAll(const BlockMatchInput& in, uint8_t* blockFailed)
{
    return KestBlockMatchAllWith(KestBlockMatchKernels(), in, blockFailed);
}
