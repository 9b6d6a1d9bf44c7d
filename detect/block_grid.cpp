/*
 * Turns frame and block sizes in pixels into block counts and half-scale sample sizes, checking
 * the block sizes first.
 */
#include "block_grid.h"

static bool BlockSizeUsable(uint32_t size)
{
    return size != 0 && size % kBlockSizeStep == 0;
}

BlockGrid KestBlockGridOf(uint32_t frameWidth, uint32_t frameHeight, uint32_t blockWidth,
                          uint32_t blockHeight)
{
    BlockGrid g;
    if (!BlockSizeUsable(blockWidth) || !BlockSizeUsable(blockHeight)) {
        // Zero rows and columns make Empty() true.
        g.columns = g.rows = g.blockWidth = g.blockHeight = g.w = g.h = g.fw = g.fh = 0;
        return g;
    }
    g.columns = VP_BLOCK_COLUMNS(frameWidth, blockWidth);
    g.rows = VP_BLOCK_ROWS(frameHeight, blockHeight);
    g.blockWidth = blockWidth;
    g.blockHeight = blockHeight;
    g.w = blockWidth / 2;
    g.h = blockHeight / 2;
    // Halving drops an odd last pixel: 641 gives 320.
    g.fw = frameWidth / 2;
    g.fh = frameHeight / 2;
    return g;
}
