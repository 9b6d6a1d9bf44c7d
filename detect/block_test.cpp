// The block test's walk over the block grid, shared by every kernel: block
// order, ignored blocks, threshold cap, match limit, the copy into
// blockScratch and the window clipped to the half-scale image.
#include <string.h>

#include "block_test_internal.h"

typedef bool (*BlockSearchFn)(const BlockSearch& s);

struct BlockGrid {
    uint32_t columns;
    uint32_t rows;
    uint32_t w;
    uint32_t h;
    uint32_t fw;   // half-scale width and height: the clip bounds
    uint32_t fh;
};

static BlockGrid GridOf(const BlockTestInput& in)
{
    BlockGrid g;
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

// Visits the blocks in map order. Without blockFailed the first block without
// a match ends the walk with 1; with it every block is visited and recorded.
static int32_t VisitBlocks(const BlockTestInput& in, BlockSearchFn search, uint8_t* blockFailed)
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
            CopyBlockSse2(in.current + (size_t)s.y0 * in.currentStride + s.x0, in.currentStride,
                          in.blockScratch, s.w, s.h);
            if (search(s))
                continue;
            if (!blockFailed)
                return 1;
            blockFailed[index] = 1;
            failed = 1;
        }
    }
    return failed;
}

int32_t RunBlockTestScanOrderSse2(const BlockTestInput& in)
{
    return VisitBlocks(in, SearchBlockScanOrderSse2, nullptr);
}

int32_t RunBlockTest(const BlockTestInput& in)
{
    return VisitBlocks(in, SearchBlockScanOrderSse2, nullptr);
}

int32_t RunBlockTestAllBlocks(const BlockTestInput& in, uint8_t* blockFailed)
{
    return VisitBlocks(in, SearchBlockScanOrderSse2, blockFailed);
}
