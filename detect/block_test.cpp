// The block test's walk over the block grid, shared by every kernel: block
// order, ignored blocks, threshold cap, match limit, the copy into
// blockScratch and the window clipped to the half-scale image.
#include <string.h>

#include "block_test_internal.h"


struct BlockGrid {
    uint32_t columns;
    uint32_t rows;
    uint32_t w;
    uint32_t h;
    uint32_t fw;   // half-scale width and height: the clip bounds
    uint32_t fh;
};

// Block sizes that are not non-zero multiples of 16 break the callers'
// contract; they give an empty grid rather than a division by zero or
// kernels running on partial chunks.
static bool BlockSizeUsable(const BlockTestInput& in)
{
    return in.blockWidth != 0 && in.blockHeight != 0 && in.blockWidth % 16 == 0 &&
           in.blockHeight % 16 == 0;
}

static BlockGrid GridOf(const BlockTestInput& in)
{
    BlockGrid g;
    if (!BlockSizeUsable(in)) {
        g.columns = g.rows = g.w = g.h = g.fw = g.fh = 0;
        return g;
    }
    g.columns = in.frameWidth / in.blockWidth;
    g.rows = in.frameHeight / in.blockHeight;
    g.w = in.blockWidth / 2;
    g.h = in.blockHeight / 2;
    g.fw = in.frameWidth / 2;
    g.fh = in.frameHeight / 2;
    return g;
}

static uint32_t LowerBound(uint32_t at, uint32_t radius)
{
    return at > radius ? at - radius : 0;
}

// at + radius, but not past last (at <= last always holds).
static uint32_t UpperBound(uint32_t at, uint32_t radius, uint32_t last)
{
    return last - at > radius ? at + radius : last;
}

// Describes block (i, j) with its entry, or returns false for an ignored one.
static bool DescribeBlock(const BlockTestInput& in, const BlockGrid& g, uint32_t i, uint32_t j,
                          uint16_t entry, BlockSearch* s)
{
    const uint32_t radius = entry & 0xFFu;
    if (radius >= kIgnoredRadius)
        return false;
    uint32_t threshold = entry >> 8;
    if (threshold > kThresholdCap)
        threshold = kThresholdCap;
    s->scratch = in.blockScratch;
    s->reference = in.reference;
    s->referenceStride = in.referenceStride;
    s->limit = (uint64_t)threshold * g.w * g.h;
    s->w = g.w;
    s->h = g.h;
    s->x0 = j * g.w;
    s->y0 = i * g.h;
    // Every block lies inside the image: x0 <= fw - w and y0 <= fh - h.
    s->xMin = LowerBound(s->x0, radius);
    s->xMax = UpperBound(s->x0, radius, g.fw - g.w);
    s->yMin = LowerBound(s->y0, radius);
    s->yMax = UpperBound(s->y0, radius, g.fh - g.h);
    return true;
}

static const uint8_t* CurrentBlock(const BlockTestInput& in, const BlockSearch& s)
{
    return in.current + (size_t)s.y0 * in.currentStride + s.x0;
}

// The faithful test of one block: copy, then the window in scan order.
struct ScanOrderTester {
    bool Test(const BlockTestInput& in, const BlockSearch& s) const
    {
        CopyBlockSse2(CurrentBlock(in, s), in.currentStride, in.blockScratch, s.w, s.h);
        return SearchBlockScanOrderSse2(s);
    }
};

// The product test of one block: zero displacement first (summed while
// copying), then the window's rows by increasing distance from the block's own
// row, so that a block that moved a little is found early. The order changes
// only how soon a match is found: every admitted position is still tried
// before the block fails.
struct NearestFirstTester {
    BlockRowsFn rows;

    bool Test(const BlockTestInput& in, const BlockSearch& s) const
    {
        const uint8_t* refBlock = s.reference + (size_t)s.y0 * s.referenceStride + s.x0;
        if (CopyBlockAndSumSse2(CurrentBlock(in, s), in.currentStride, refBlock, s.referenceStride,
                                in.blockScratch, s.w, s.h) <= s.limit)
            return true;
        if (rows(s, s.y0, s.y0, 1))
            return true;
        for (uint32_t d = 1;; ++d) {
            const bool up = d <= s.y0 - s.yMin;
            const bool down = d <= s.yMax - s.y0;
            if (up && down) {
                if (rows(s, s.y0 - d, s.y0 + d, 2))
                    return true;
            } else if (up || down) {
                if (rows(s, up ? s.y0 - d : s.y0 + d, 0, 1))
                    return true;
            } else {
                return false;
            }
        }
    }
};

// Visits the blocks in map order. Without blockFailed the first block without
// a match ends the walk with 1; with it every block is visited and recorded.
template <typename Tester>
static int32_t VisitBlocks(const BlockTestInput& in, const Tester& tester, uint8_t* blockFailed)
{
    const BlockGrid g = GridOf(in);
    if (g.rows == 0 || g.columns == 0)
        return 0;
    if (blockFailed)
        memset(blockFailed, 0, (size_t)g.rows * g.columns);
    int32_t failed = 0;
    for (uint32_t i = 0; i < g.rows; ++i) {
        for (uint32_t j = 0; j < g.columns; ++j) {
            const size_t index = (size_t)i * g.columns + j;
            BlockSearch s;
            if (!DescribeBlock(in, g, i, j, in.sensitivityMap[index], &s))
                continue;
            if (tester.Test(in, s))
                continue;
            if (!blockFailed)
                return 1;
            blockFailed[index] = 1;
            failed = 1;
        }
    }
    return failed;
}

static NearestFirstTester ProductTester(int32_t kernel)
{
    NearestFirstTester t;
    t.rows = (kernel == kBlockKernelAvx2 && BlockKernelBest() == kBlockKernelAvx2) ? SearchRowsAvx2
                                                                                  : SearchRowsSse2;
    return t;
}

int32_t RunBlockTestScanOrderSse2(const BlockTestInput& in)
{
    return VisitBlocks(in, ScanOrderTester(), nullptr);
}

int32_t RunBlockTestAllBlocksScanOrderSse2(const BlockTestInput& in, uint8_t* blockFailed)
{
    return VisitBlocks(in, ScanOrderTester(), blockFailed);
}

int32_t RunBlockTestWithKernel(const BlockTestInput& in, int32_t kernel)
{
    return VisitBlocks(in, ProductTester(kernel), nullptr);
}

int32_t RunBlockTestAllBlocksWithKernel(const BlockTestInput& in, uint8_t* blockFailed, int32_t kernel)
{
    return VisitBlocks(in, ProductTester(kernel), blockFailed);
}

int32_t RunBlockTest(const BlockTestInput& in)
{
    return RunBlockTestWithKernel(in, BlockKernelBest());
}

int32_t RunBlockTestAllBlocks(const BlockTestInput& in, uint8_t* blockFailed)
{
    return RunBlockTestAllBlocksWithKernel(in, blockFailed, BlockKernelBest());
}
