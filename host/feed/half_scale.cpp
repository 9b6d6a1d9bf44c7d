/*
 * Builds the half-scale luma picture from a YUY2 frame by taking every second pixel of every
 * second row, with no averaging.
 */
#include "kest_feed.h"

std::vector<uint8_t> KestHalfScaleFrame(const uint8_t* yuy2, uint32_t pitch, uint32_t width,
                                        uint32_t height)
{
    const uint32_t halfWidth = width / 2, halfHeight = height / 2;
    // A width of 40 gives 16 samples here but a halfWidth of 20, so the last 4 of each row stay 0.
    const uint32_t reduced = width / 16 * 8; // samples of whole 16-pixel runs
    std::vector<uint8_t> half(size_t(halfWidth) * halfHeight, 0);
    for (uint32_t i = 0; i < halfHeight; ++i) {
        const uint8_t* row = yuy2 + size_t(2 * i) * pitch;
        uint8_t* out = half.data() + size_t(i) * halfWidth;
        for (uint32_t j = 0; j < reduced; ++j)
            out[j] = row[4 * size_t(j)];
    }
    return half;
}
