// The tolerant policy's tests of one block (BlockMatchPolicy: the noise
// floor, half-pixel matching, the global displacement, the speck switch),
// with the edge-aware and light-tolerant rules where the policy has them.
//
// What a block matches, for a region with these options: a position of one
// of the reference's images within a window, where
//   - the images are the reference's mean image and, with half-pixel
//     matching, its three phases (the mean started one pixel right, down, or
//     both, made from the reference's luma around the block when needed);
//   - the windows are the block's radius around its own position and, when
//     the global displacement (dy, dx) in pixels is not (0, 0), around
//     (floor((dy - py) / 2), floor((dx - px) / 2)) samples for the image of
//     phase (py, px), where its share of the displacement lies;
//   - a position matches as the edge-aware and light-tolerant rules say,
//     with each sample's difference floored (or floored and eroded).
// The quick tests are the position at zero displacement, the global
// displacement's own position (the phase it falls on), and, in the walk,
// the contract's window; a block that fails them is a suspect, decided with
// eroded differences when the speck switch finds enough suspects, with the
// floored ones otherwise. The walk (block_match.cpp) visits the blocks.
#ifndef KEST_DETECT_BLOCK_MATCH_TOLERANT_H
#define KEST_DETECT_BLOCK_MATCH_TOLERANT_H

#include <stdint.h>

#include "block_match.h"
#include "block_match_kernels.h"

enum class Differences { kFloored, kEroded };

// The global displacement in pixels: each axis from the two images' row and
// column sums, c the current image's, r the reference's, n of each, within
// +-2 g: the D that gives the least sum over the samples g + 1 .. n - g - 2
// of |2 c(j) - r(j + floor(D / 2)) - r(j + ceil(D / 2))| (the reference's
// sums taken half way between two samples at an odd D), tried in the order
// 0, -1, 1, -2, 2, ..., the first of equal sums kept. 0 when n < 2 g + 3.
int32_t KestAxisDisplacement(const uint64_t* c, const uint64_t* r, uint32_t n, uint32_t g);

// floor(d / 2) for any d.
inline int32_t KestFloorHalf(int32_t d)
{
    return d >= 0 ? d / 2 : -((1 - d) / 2);
}

// The tests of one evaluation: the input, its kernels and its policy, and
// the global displacement once it is asked for.
class TolerantTests {
public:
    TolerantTests(const BlockMatchKernels& kernels, const BlockMatchInput& input,
                  const BlockMatchPolicy& policy);

    // Block (i, j) with its entry, whose plain sum at zero displacement
    // zeroSum is over its limit: whether it matches at the floored (and
    // light-shifted) zero displacement or at the global displacement's own
    // position.
    bool QuickMatch(uint32_t i, uint32_t j, uint16_t entry, uint64_t zeroSum);
    // Whether block (i, j) matches anywhere its images and windows allow,
    // with the given differences.
    bool Matches(uint32_t i, uint32_t j, uint16_t entry, Differences differences);

private:
    // An image of the reference as far as it is made: frame sample (x, y) at
    // origin + (y - top) x stride + (x - left).
    struct View {
        const uint8_t* origin;
        uint64_t stride;
        int64_t left;
        int64_t top;
        const uint8_t* At(int64_t x, int64_t y) const
        {
            return origin + (uint64_t)(y - top) * stride + (uint64_t)(x - left);
        }
    };
    struct Phase {
        uint32_t py;
        uint32_t px;
    };

    bool GlobalMatch(uint32_t i, uint32_t j, const SensitivityEntry& e);
    bool SearchWindow(uint32_t i, uint32_t j, const SensitivityEntry& e, Phase phase, int64_t cy,
                      int64_t cx, Differences differences);
    bool MatchesAt(const View& view, uint32_t i, uint32_t j, const SensitivityEntry& e, int64_t x,
                   int64_t y, Differences differences) const;
    bool WithinLimit(const uint8_t* cur, const uint8_t* ref, uint64_t refStride, uint32_t width,
                     uint32_t height, int32_t shift, uint64_t plainSad, uint64_t limit,
                     Differences differences) const;
    View ImageAround(Phase phase, int64_t x, int64_t y, uint32_t width, uint32_t height);
    bool HasPhases() const;
    void EstimateGlobal();
    uint32_t Phases() const { return HasPhases() ? 4 : 1; }

    const BlockMatchKernels& k;
    const BlockMatchInput& in;
    const BlockMatchPolicy& policy;
    const uint32_t floor;
    bool estimated = false;
    int32_t dy = 0; // the global displacement in pixels, once estimated
    int32_t dx = 0;
};

#endif
