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
#ifndef KEST_DETECT_BLOCK_TEST_H
#define KEST_DETECT_BLOCK_TEST_H

#include <stdint.h>

struct BlockTestInput {
    const uint8_t* current;
    const uint8_t* reference;
    uint32_t currentStride;
    uint32_t referenceStride;
    uint32_t frameWidth;      // full-frame pixels
    uint32_t frameHeight;     // full-frame rows
    uint32_t blockWidth;      // full-frame pixels, non-zero multiple of 16
    uint32_t blockHeight;     // full-frame rows, non-zero multiple of 16
    const uint16_t* sensitivityMap;  // at least rows x columns entries
    uint8_t* blockScratch;    // (blockWidth/2) x (blockHeight/2) bytes
};

// The product path: 1 = motion, 0 = no motion. Allocates nothing.
int32_t RunBlockTest(const BlockTestInput& in);

#endif
