// The kernel sets of the luma copy, for the files that define them.
#ifndef KEST_FEED_LUMA_KERNELS_H
#define KEST_FEED_LUMA_KERNELS_H

#include "kest_feed.h"

// The C row, for the samples a wide kernel leaves at the end of a row.
void KestLumaRowCTail(const uint8_t* luma, uint8_t* yuy2, uint32_t width);

#if KEST_FEED_SSE2
const KestFeedKernels& KestFeedKernelsSse2();
#endif

#endif
