// The block-matching motion test on two half-scale frames.
//
// The frame is cut into blocks of blockWidth x blockHeight pixels
// (blockWidth/2 x blockHeight/2 samples). For every block whose sensitivity
// entry has a radius below 40, the current block is copied into blockScratch
// and sought in the reference within +-radius samples (positions clipped to
// the half-scale image). A position matches when its sum of absolute
// differences is at most threshold x samples (threshold capped at 20). The
// first block without a match ends the test with 1; otherwise the result is 0.
// Blocks are visited row by row, left to right, so blockScratch afterwards
// holds the last block tested.
//
// Sums and limits are 64-bit, so every block size up to 65520 x 65520 pixels
// is exact.
//
// Preconditions (the detector establishes them; tests calling these entry
// points directly must establish them too):
// - grid comes from KestBlockGridOf (an empty grid gives 0 without reading
//   anything).
// - sensitivityMap holds at least grid.Blocks() entries.
// - blockScratch holds grid.w x grid.h bytes; nothing past them is touched.
// - Each frame holds grid.fh rows of grid.fw samples at its stride
//   (stride >= grid.fw), AND its allocation continues for at least
//   kHalfLumaPadding readable bytes after the last sample of its last row,
//   i.e. (fh - 1) x stride + fw + kHalfLumaPadding bytes. Kernels may load
//   into those bytes, each at most its stated over-read, which a
//   static_assert holds against kHalfLumaPadding (block_match_kernels.h);
//   their values never affect a result. The history's frames carry that
//   padding.
// - When the grid has no block, or every block is ignored, neither frame is
//   read (null frames are then allowed).
#ifndef KEST_DETECT_BLOCK_MATCH_H
#define KEST_DETECT_BLOCK_MATCH_H

#include <stdint.h>

#include "block_grid.h"
#include "shared_sums.h"

// Room for what the tolerant policy keeps during one test (the options that
// tune the matching, BlockMatchPolicy): the reference's phases around a
// block, the images' projections, the blocks left for a second look. Its
// owner sizes it with KestWorkspaceBytes for its grid and gives it, where
// the policy needs it, with every input.
struct BlockMatchWorkspace {
    uint8_t* window;       // KestWindowBytes(grid): the phases of one window
    uint64_t* projections; // 2 x (grid.fw + grid.fh): both images' row and column sums
    uint8_t* pending;      // (grid.Blocks() + 7) / 8: blocks left for the plain rule
};

struct BlockMatchInput {
    const uint8_t* current;
    const uint8_t* reference;
    uint32_t currentStride;
    uint32_t referenceStride;
    BlockGrid grid;                 // from KestBlockGridOf
    const uint16_t* sensitivityMap; // at least grid.Blocks() entries
    uint8_t* blockScratch;          // grid.w x grid.h bytes
    // The zero-displacement sums of these two frames in this grid, shared
    // by every test of them (shared_sums.h), or none.
    SharedSums shared = {nullptr, nullptr};
    // With half-pixel matching: the reference's luma plane (half_luma.h),
    // KestLumaRows(2 fh) rows of (fw & ~7) x 2 + 1 bytes at referenceLumaStride,
    // from which its phases are made; current and reference are then mean
    // images.
    const uint8_t* referenceLuma = nullptr;
    uint64_t referenceLumaStride = 0;
    // Where the tolerant policy needs room (null for the contract's).
    const BlockMatchWorkspace* workspace = nullptr;
};

// The product path: 1 = motion, 0 = no motion. Allocates nothing.
int32_t KestBlockMatch(const BlockMatchInput& in);

// How a region decides, beyond the contract's "one failing block is motion".
// The default policy is exactly KestBlockMatch.
struct BlockMatchPolicy {
    uint32_t minFailing = 1;    // failing blocks that make motion; the walk stops at that many
    bool everyBlock = false;    // visit every block all the same, for the report
    bool edgeAware = false;     // also positions reaching past the frame, on the part inside
    bool lightTolerant = false; // also after the mean difference is taken away
    // The tolerant policy (block_match_tolerant.h), any of them set:
    uint32_t noiseFloor = 0;  // a sample's difference counts above this, 0..kNoiseFloorMax
    bool halfPixel = false;   // also the reference's phases (the input's luma)
    uint32_t globalShift = 0; // the picture's displacement within +-2 x this many pixels
    uint32_t speckShare = 0;  // sixteenths of the tested blocks that switch to eroded differences

    bool Tolerant() const { return noiseFloor || halfPixel || globalShift || speckShare; }
};

// Bytes of the workspace parts for a grid (0 where the grid has no block or
// the size would not fit 64 bits): the window of one phase around a block at
// the largest radius, the projections, the pending bits.
uint64_t KestWindowBytes(const BlockGrid& grid);
uint64_t KestProjectionBytes(const BlockGrid& grid);
uint64_t KestPendingBytes(const BlockGrid& grid);

// Which blocks failed. failedBits, when given, holds grid.Blocks() bits in
// map order (block i in bit i % 8 of byte i / 8); the walk clears them.
struct BlockMatchResult {
    uint8_t* failedBits = nullptr;
    uint64_t failing = 0;                                                // failing blocks found
    uint32_t firstColumn = 0, firstRow = 0, lastColumn = 0, lastRow = 0; // their bounding box
    bool complete = false; // every tested block was visited
};

// 1 when at least policy.minFailing blocks fail, else 0; result says which
// failed among those visited.
int32_t KestBlockMatchDetailed(const BlockMatchInput& in, const BlockMatchPolicy& policy,
                               BlockMatchResult* result);

// For tools: visits every block instead of stopping at the first one without
// a match. blockFailed receives rows x columns bytes in map order: 1 for a
// tested block without a match, 0 for a matched or ignored block. Returns 1
// when any block failed, else 0. blockScratch afterwards holds the last
// tested block of the grid.
int32_t KestBlockMatchAll(const BlockMatchInput& in, uint8_t* blockFailed);

#endif
