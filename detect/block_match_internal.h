// Internals of the block match shared by its tests, its benchmark and the
// test-only oracles: the per-block search description and the walk with an
// explicit kernel table.
#ifndef KEST_DETECT_BLOCK_MATCH_INTERNAL_H
#define KEST_DETECT_BLOCK_MATCH_INTERNAL_H

#include <stdint.h>

#include "block_match.h"
#include "block_match_kernels.h"

// The search of tested block (i, j), whose entry is given; no kernel table
// yet.
void KestDescribeBlock(const BlockMatchInput& in, uint32_t i, uint32_t j, uint16_t entry,
                       BlockSearch* s);

// The product path with the given kernel table (KestBlockMatch uses the
// table of the strongest set the CPU runs). Tests and benchmarks use it to
// run every set by name.
int32_t KestBlockMatchWith(const BlockMatchKernels& k, const BlockMatchInput& in);
int32_t KestBlockMatchAllWith(const BlockMatchKernels& k, const BlockMatchInput& in,
                              uint8_t* blockFailed);
int32_t KestBlockMatchDetailedWith(const BlockMatchKernels& k, const BlockMatchInput& in,
                                   const BlockMatchPolicy& policy, BlockMatchResult* result);

#endif
