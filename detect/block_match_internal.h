// Internals of the block match shared by its kernels, its tests and its
// benchmark: the per-block search description, the kernels and the explicit
// kernel choice.
#ifndef KEST_DETECT_BLOCK_MATCH_INTERNAL_H
#define KEST_DETECT_BLOCK_MATCH_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "block_match.h"

// The search of one tested block. Positions (x, y) are admitted for
// xMin <= x <= xMax and yMin <= y <= yMax, the block's window clipped to the
// half-scale image.
struct BlockSearch {
    const uint8_t* scratch;   // h rows of w bytes: the current block
    const uint8_t* reference; // sample (x, y) at y * referenceStride + x
    size_t referenceStride;
    uint64_t limit; // a position matches when its sum <= limit
    uint32_t w;
    uint32_t h;
    uint32_t x0; // the block's own position
    uint32_t y0;
    uint32_t xMin;
    uint32_t xMax;
    uint32_t yMin;
    uint32_t yMax;
};

// The search of tested block (i, j), whose entry is given.
void KestDescribeBlock(const BlockMatchInput& in, uint32_t i, uint32_t j, uint16_t entry,
                       BlockSearch* s);

// ---- Kernels (block_match_sse2.cpp, block_match_avx2.cpp) ----

// Copies the h rows of w samples at src (row stride srcStride) to dst, row
// after row, in 16-byte chunks and a final 8-byte chunk when w is an odd
// multiple of 8.
void CopyBlockSse2(const uint8_t* src, size_t srcStride, uint8_t* dst, uint32_t w, uint32_t h);

// True when position (x, y) is within the limit; gives up once a partial sum
// exceeds it.
bool PositionWithinLimitSse2(const BlockSearch& s, uint32_t x, uint32_t y);

// Copies the block like CopyBlockSse2 and returns its sum against the
// reference block at refBlock (the zero displacement) on the way.
uint64_t CopyBlockAndSumSse2(const uint8_t* cur, size_t curStride, const uint8_t* refBlock,
                             size_t refStride, uint8_t* dst, uint32_t w, uint32_t h);

// Sum of the block at cur against the reference block at ref (the zero
// displacement), read in place without a copy.
uint64_t ZeroDisplacementSumSse2(const uint8_t* cur, size_t curStride, const uint8_t* ref,
                                 size_t refStride, uint32_t w, uint32_t h);
// Zero-displacement sums of count neighbouring blocks of one block row at
// once (count at most kZeroSumRun): sums[k] for the block k x w samples right
// of cur. Blocks 8 samples wide go two per 16-byte load.
static const uint32_t kZeroSumRun = 64;
void ZeroDisplacementSumsSse2(const uint8_t* cur, size_t curStride, const uint8_t* ref,
                              size_t refStride, uint32_t w, uint32_t h, uint32_t count,
                              uint64_t* sums);

// True when an admitted position of window row yA, or (count 2) of row yB, is
// within the limit. Several neighbouring positions per instruction.
typedef bool (*BlockRowsFn)(const BlockSearch& s, uint32_t yA, uint32_t yB, uint32_t count);
bool SearchRowsSse2(const BlockSearch& s, uint32_t yA, uint32_t yB, uint32_t count);
bool SearchRowsAvx2(const BlockSearch& s, uint32_t yA, uint32_t yB,
                    uint32_t count); // AVX2 CPUs only

// ---- Kernel choice (block_match.cpp) ----

enum BlockKernel : int32_t {
    kBlockKernelSse2 = 1,
    kBlockKernelAvx2 = 2,
};

// The best kernel that this CPU and OS support; computed once, race-free.
int32_t KestBlockKernelBest();

// The product path with an explicit kernel (a kernel the CPU lacks falls back
// to SSE2). Tests use it to cover every variant.
int32_t KestBlockMatchWithKernel(const BlockMatchInput& in, int32_t kernel);
int32_t KestBlockMatchAllWithKernel(const BlockMatchInput& in, uint8_t* blockFailed,
                                    int32_t kernel);

#endif
