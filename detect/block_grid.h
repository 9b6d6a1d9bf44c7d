// How a region's frame is cut into blocks, and what a block's sensitivity
// entry says. The detector, the block matching, the tests' reference and the
// host tool all take the grid and the entries from here.
#ifndef KEST_DETECT_BLOCK_GRID_H
#define KEST_DETECT_BLOCK_GRID_H

#include <stdint.h>

#include "KestMotionDetect.h"

// Block sizes are whole multiples of this many frame pixels, so that a block
// is a whole number of 8-sample chunks of the half-scale image.
static const uint32_t kBlockSizeStep = VP_BLOCK_SIZE_STEP;
// The largest multiple of kBlockSizeStep that a 16-bit field holds.
static const uint32_t kLargestBlockSize = VP_BLOCK_SIZE_MAX;

// A size the host asked for, brought to a block size (VP_BLOCK_SIZE): rounded
// up to a multiple of 16; 0 is taken as 16 and anything above 65520 as 65520,
// where rounding up would leave 16 bits.
inline uint16_t KestRoundBlockSize(uint16_t requested)
{
    return (uint16_t)VP_BLOCK_SIZE((uint32_t)requested);
}

// The grid of whole blocks over a frame. Pixels right of the last block
// column or below the last block row belong to no block.
struct BlockGrid {
    uint32_t columns;
    uint32_t rows;
    uint32_t blockWidth;  // frame pixels, a non-zero multiple of 16
    uint32_t blockHeight; // frame rows, a non-zero multiple of 16
    uint32_t w;           // a block in half-scale samples: blockWidth / 2
    uint32_t h;           // blockHeight / 2
    uint32_t fw;          // the half-scale frame, which bounds every search
    uint32_t fh;

    bool Empty() const { return columns == 0 || rows == 0; }
    uint64_t Blocks() const { return (uint64_t)columns * rows; }
    // The block's entry in the sensitivity map, and its top-left sample.
    uint64_t IndexOf(uint32_t row, uint32_t column) const
    {
        return (uint64_t)row * columns + column;
    }
    uint32_t X0(uint32_t column) const { return column * w; }
    uint32_t Y0(uint32_t row) const { return row * h; }
};

// The grid of blockWidth x blockHeight blocks over a frame of frameWidth x
// frameHeight pixels. Block sizes that are not non-zero multiples of 16 lie
// outside every caller's contract and give an empty grid, never a division
// by zero.
BlockGrid KestBlockGridOf(uint32_t frameWidth, uint32_t frameHeight, uint32_t blockWidth,
                          uint32_t blockHeight);

// One 16-bit entry of the sensitivity map: the low byte is the search radius
// in half-scale samples, 40 or more ignoring the block; the high byte is the
// threshold, the mean absolute difference per sample that still matches,
// taken as 20 when above.
static const uint32_t kIgnoredRadius = VP_RADIUS_MAX + 1;
static const uint32_t kThresholdCap = VP_THRESHOLD_MAX;

struct SensitivityEntry {
    bool tested;
    uint32_t radius;    // 0 to 39 when tested
    uint32_t threshold; // after the cap

    // A position matches when its sum of absolute differences is at most
    // this; 64-bit, so every block size is exact.
    uint64_t MatchLimit(const BlockGrid& g) const { return (uint64_t)threshold * g.w * g.h; }
};

inline bool KestEntryTested(uint16_t entry)
{
    return VP_ENTRY_TESTED(entry);
}

inline SensitivityEntry KestSensitivityOf(uint16_t entry)
{
    SensitivityEntry e;
    e.tested = KestEntryTested(entry);
    e.radius = entry & 0xFFu;
    e.threshold = (uint32_t)(entry >> 8) > kThresholdCap ? kThresholdCap : (uint32_t)(entry >> 8);
    return e;
}

// The entry for a radius and a threshold, each 0 to 255.
inline uint16_t KestSensitivityEntry(uint32_t radius, uint32_t threshold)
{
    return VP_SENSITIVITY_ENTRY(radius, threshold);
}

// The entry that makes the test skip a block.
static const uint16_t kIgnoredEntry = VP_IGNORED_ENTRY;

// A displacement that reaches past the frame is compared on the part of the
// block inside it, when that part holds at least half of the block.
inline bool KestOverlapLargeEnough(uint64_t overlapSamples, const BlockGrid& g)
{
    return 2 * overlapSamples >= (uint64_t)g.w * g.h;
}

// The light shift between a block and a position: the difference of their
// sums over the n samples compared, as a mean per sample rounded half away
// from zero, bounded to +-kLightShiftMax levels.
static const int32_t kLightShiftMax = VP_LIGHT_SHIFT_MAX;

// The bounds of the detection options that tune the matching: the noise
// floor in levels, the global displacement in half-scale samples (the
// estimate reaches twice as many pixels), the speck switch's share in
// sixteenths of the tested blocks.
static const uint32_t kNoiseFloorMax = VP_NOISE_FLOOR_MAX;
static const uint32_t kGlobalShiftMax = VP_GLOBAL_SHIFT_MAX;
static const uint32_t kSpeckShareMax = VP_SPECK_SHARE_MAX;

inline int32_t KestLightShift(uint64_t blockSum, uint64_t positionSum, uint64_t n)
{
    const bool up = positionSum >= blockSum;
    const uint64_t diff = up ? positionSum - blockSum : blockSum - positionSum;
    const uint64_t mean = (2 * diff + n) / (2 * n);
    const int32_t bounded = mean > (uint64_t)kLightShiftMax ? kLightShiftMax : (int32_t)mean;
    return up ? bounded : -bounded;
}

#endif
