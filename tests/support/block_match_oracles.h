// What the block match's kernels are checked and measured against; test and
// benchmark code only.
#ifndef KEST_TESTS_BLOCK_MATCH_ORACLES_H
#define KEST_TESTS_BLOCK_MATCH_ORACLES_H

#include <stdint.h>

#include <stddef.h>

#include "block_match.h"

// Observes the reference's scan: called for every admitted position, in scan
// order, with its sum.
struct BlockScanProbe {
    void (*onPosition)(void* context, uint64_t blockIndex, uint32_t x, uint32_t y, uint64_t sum);
    void* context;
};

// Plain scalar twin of the whole test, written straight from its definition.
int32_t KestBlockMatchReference(const BlockMatchInput& in, const BlockScanProbe* probe = nullptr);

// The same under a detection policy: the contract's search, then for a block
// it failed the second chance the policy gives (every position of the
// unclipped window reaching past the frame on at least half the block, and
// positions after the light shift), recorded in result as the product does.
// Under the tolerant policy (block_match_tolerant.h): the quick tests, the
// suspects, the switch and every image, window and position of the second
// look, each sample taken as its definition says (phases from the luma,
// the displacement from the sums of every row and column).
int32_t KestBlockMatchReferenceWith(const BlockMatchInput& in, const BlockMatchPolicy& policy,
                                    BlockMatchResult* result,
                                    const BlockScanProbe* probe = nullptr);

#if KEST_KERNEL_SET_SSE2
// The faithful kernel: the same block order, each window in scan order, in
// SSE2 (built where the SSE2 set is).
int32_t KestBlockMatchFaithful(const BlockMatchInput& in);
int32_t KestBlockMatchAllFaithful(const BlockMatchInput& in, uint8_t* blockFailed);
#endif

#endif
