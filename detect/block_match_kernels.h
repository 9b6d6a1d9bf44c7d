// The block match's kernel table (docs/kernels.md): the slots the product
// path calls, their C twins in block_match_c.cpp, and one file per
// instruction set, block_match_<set>.cpp, overriding some of them with its
// leaves run in the control flow of block_match_search.h.
//
// Every slot reads frame rows (the current or the reference frame) and may
// load up to its stated over-read past the last sample of a row it reads:
// bytes of the next row, or of the padding after the last row, whose values
// never affect a result. Each set states that number for each of its
// kernels as a constant held against kHalfLumaPadding by a static_assert,
// and records it in the table, where the tests hold the kernel to it.
// No slot loads past blockScratch or writes past a block.
#ifndef KEST_DETECT_BLOCK_MATCH_KERNELS_H
#define KEST_DETECT_BLOCK_MATCH_KERNELS_H

#include <stddef.h>
#include <stdint.h>

#include "half_luma.h"
#include "kest_kernel_sets.h"

struct BlockMatchKernels;

// The search of one tested block. Positions (x, y) are admitted for
// xMin <= x <= xMax and yMin <= y <= yMax, the block's window clipped to the
// half-scale image (so x + w <= fw and y + h <= fh).
struct BlockSearch {
    // The table the search runs with: a slot may use its other slots.
    const BlockMatchKernels* kernels;
    const uint8_t* scratch;   // h rows of w bytes: the current block
    const uint8_t* reference; // sample (x, y) at y * referenceStride + x
    size_t referenceStride;
    uint64_t limit; // a position matches when its sum <= limit
    uint32_t w;     // a non-zero multiple of 8
    uint32_t h;     // a non-zero multiple of 8
    uint32_t x0;    // the block's own position
    uint32_t y0;
    uint32_t xMin;
    uint32_t xMax;
    uint32_t yMin;
    uint32_t yMax;
};

// Zero-displacement sums of a run of count neighbouring blocks of one block
// row (count >= 1): sums[k] is the sum of absolute differences of the block
// k x w samples right of cur against the block as far right of ref, both read
// in place. The walk sums runs of at most kZeroSumRun blocks into its own
// buffer, and whole block rows into shared sums, so a kernel takes any count.
// 128 covers a block row of 1080p in the smallest blocks and keeps the walk's
// frame under the 4 KiB a Windows thread's stack grows by.
static const uint32_t kZeroSumRun = 128;
typedef void (*ZeroSumsFn)(const uint8_t* cur, size_t curStride, const uint8_t* ref,
                           size_t refStride, uint32_t w, uint32_t h, uint32_t count,
                           uint64_t* sums);

// True when an admitted position of window row yA, or (count 2) of row yB, is
// within the limit.
typedef bool (*SearchRowsFn)(const BlockSearch& s, uint32_t yA, uint32_t yB, uint32_t count);

// Copies the h rows of w samples at src (row stride srcStride) to dst, row
// after row (w x h bytes).
typedef void (*CopyBlockFn)(const uint8_t* src, size_t srcStride, uint8_t* dst, uint32_t w,
                            uint32_t h);

// True when the sum at position (x, y) is within the limit.
typedef bool (*PositionWithinLimitFn)(const BlockSearch& s, uint32_t x, uint32_t y);

// The search of a run of neighbouring tested blocks of one block row, side
// by side, each with the same radius and a window that the image does not
// clip left or right: block n lies at (x0 + n * w, y0), and its positions
// (x, y) are admitted for |x - x0 - n * w| <= radius and yMin <= y <= yMax.
// Few positions a row fill few lanes of one block's tiles, where one load of
// the run's row at a displacement holds that displacement's samples of every
// block.
static const uint32_t kRunSearchBlocks = 4;
struct BlockRunSearch {
    const uint8_t* current; // block 0's first sample, the run read in place
    size_t currentStride;
    const uint8_t* reference; // sample (x, y) at y * referenceStride + x
    size_t referenceStride;
    uint64_t limits[kRunSearchBlocks]; // block n matches where its sum <= limits[n]
    uint32_t count;                    // 1 to kRunSearchBlocks blocks
    uint32_t w;                        // a non-zero multiple of 8
    uint32_t h;                        // a non-zero multiple of 8
    uint32_t x0;
    uint32_t y0;
    uint32_t radius; // radius <= x0 and x0 + count * w + radius <= the image's width
    uint32_t yMin;
    uint32_t yMax;
};

// Bit n set when block n of the run has an admitted position within its limit.
typedef uint32_t (*SearchRunFn)(const BlockRunSearch& s);

// Over a rectangle of width x height samples (width and height from 1, any
// value) of the current block (row stride curStride) and of the reference
// (row stride refStride): the sum of |current + shift - reference| in exact
// integers, and the sums of each side's samples. The second chance of a
// block (edge-aware and light-tolerant matching) compares with it the part
// of a block inside the frame, and a block after a change of light; shift is
// within +-kLightShiftMax. It reads nothing outside the two rectangles.
struct RectSums {
    uint64_t sad;
    uint64_t currentSum;
    uint64_t referenceSum;
};
typedef RectSums (*RectSumsFn)(const uint8_t* cur, size_t curStride, const uint8_t* ref,
                               size_t refStride, uint32_t width, uint32_t height, int32_t shift);

// Of a stretch of count blocks of one block row (count >= 1), given their
// zero-displacement sums and map entries: the index of the first tested block
// whose sum is above its match limit, or count when there is none. A limit is
// the entry's threshold after the cap times `unit`, the limit of threshold 1
// (SensitivityEntry::MatchLimit, at most UINT32_MAX for any block size);
// sums are any 64-bit values, ignored where the entry is not tested.
// *lastMatched becomes the index of the last tested block before the one
// returned (unchanged when there is none). The walk's tight loop over a still
// scene: most blocks end here. Reads sums[0..count) and entries[0..count)
// only, and no frame row.
typedef uint32_t (*FirstOverLimitFn)(const uint64_t* sums, const uint16_t* entries, uint32_t count,
                                     uint64_t unit, uint32_t* lastMatched);

// Over a rectangle of width x height samples (width and height from 1, any
// value) of the current block and of the reference, as for RectSumsFn: the
// sum of max(|current + shift - reference| - floor, 0) in exact integers, so
// that a sample's difference counts only above the noise floor. shift is
// within +-kLightShiftMax, floor at most kNoiseFloorMax. Reads nothing
// outside the two rectangles.
typedef uint64_t (*FlooredSadFn)(const uint8_t* cur, size_t curStride, const uint8_t* ref,
                                 size_t refStride, uint32_t width, uint32_t height, int32_t shift,
                                 uint32_t floor);

// The same floored differences, each first replaced by the least of itself
// and of those of its neighbours left, right, above and below that lie in
// the rectangle (an erosion over a cross), then summed: a change narrower
// than three samples in both directions, a speck, adds nothing, while a wider
// one keeps its core. Reads nothing outside the two rectangles.
typedef uint64_t (*ErodedSadFn)(const uint8_t* cur, size_t curStride, const uint8_t* ref,
                                size_t refStride, uint32_t width, uint32_t height, int32_t shift,
                                uint32_t floor);

// width x height samples of the mean image made from a luma plane (width and
// height from 1): sample (i, j), at dst + i x dstStride + j, is the rounded
// mean (sum + 2) >> 2 of the luma at (2i, 2j), (2i, 2j + 1), (2i + 1, 2j) and
// (2i + 1, 2j + 1), row r of the luma at luma + r x lumaStride. Started one
// pixel right or down of a frame's own origin it gives the phases of the
// frame's mean image. Reads the 2 x width bytes of each of the 2 x height
// luma rows, writes the width bytes of each of the height rows at dst.
typedef void (*MeanSamplesFn)(const uint8_t* luma, size_t lumaStride, uint8_t* dst,
                              size_t dstStride, uint32_t width, uint32_t height);

// The row and column sums of an image of width x height samples (both from
// 1): rows[i] is the sum of row i, columns[j] of column j. Reads exactly the
// image's samples; writes rows[0..height) and columns[0..width).
typedef void (*ProjectionsFn)(const uint8_t* image, size_t stride, uint32_t width, uint32_t height,
                              uint64_t* rows, uint64_t* columns);

struct BlockMatchKernels {
    ZeroSumsFn zeroSums;
    FirstOverLimitFn firstOverLimit;
    SearchRowsFn searchRows;
    CopyBlockFn copyBlock;
    PositionWithinLimitFn positionWithinLimit;
    RectSumsFn rectSums;
    SearchRunFn searchRun;
    FlooredSadFn flooredSad;
    ErodedSadFn erodedSad;
    MeanSamplesFn meanSamples;
    ProjectionsFn projections;
    // The block width searchRun is written for: the walk hands it runs of
    // blocks this wide, and searches other blocks one by one (0: every block).
    uint32_t searchRunWidth;
    // Stated over-reads: bytes past the last sample of a frame row that each
    // slot may load (rectSums, flooredSad, erodedSad, meanSamples and
    // projections load none, by their definitions).
    uint32_t zeroSumsOverRead;
    uint32_t searchRowsOverRead;
    uint32_t copyBlockOverRead;
    uint32_t positionOverRead;
    uint32_t searchRunOverRead;
};

// The sets this build has, weakest first (block_match_kernels.cpp).
KestKernelRegistry<BlockMatchKernels> KestBlockMatchSets();

// The table of the strongest set this CPU runs, chosen on the first call.
BlockMatchKernels KestBlockMatchKernels();

#endif
