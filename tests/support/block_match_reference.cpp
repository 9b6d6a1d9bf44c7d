// The block match in plain scalar code, the reference for every kernel: each
// step as the test defines it, with no shortcut.
#include "block_match_oracles.h"

static uint64_t ScalarPositionSum(const uint8_t* scratch, uint32_t w, uint32_t h,
                                  const uint8_t* reference, size_t stride, int64_t x, int64_t y)
{
    uint64_t sum = 0;
    for (uint32_t k = 0; k < h; ++k) {
        const uint8_t* row = reference + (size_t)(y + k) * stride + (size_t)x;
        for (uint32_t m = 0; m < w; ++m) {
            int32_t d = (int32_t)scratch[(size_t)k * w + m] - (int32_t)row[m];
            sum += (uint64_t)(d < 0 ? -d : d);
        }
    }
    return sum;
}

static void ScalarCopyBlock(const uint8_t* src, size_t stride, uint8_t* dst, uint32_t w, uint32_t h)
{
    for (uint32_t k = 0; k < h; ++k)
        for (uint32_t m = 0; m < w; ++m)
            dst[(size_t)k * w + m] = src[(size_t)k * stride + m];
}

int32_t KestBlockMatchReference(const BlockMatchInput& in, const BlockScanProbe* probe)
{
    const BlockGrid& g = in.grid;
    if (g.Empty())
        return 0;
    const uint32_t w = g.w;
    const uint32_t h = g.h;
    const int64_t fw = g.fw;
    const int64_t fh = g.fh;
    for (uint32_t i = 0; i < g.rows; ++i) {
        for (uint32_t j = 0; j < g.columns; ++j) {
            const uint64_t index = g.IndexOf(i, j);
            const SensitivityEntry entry = KestSensitivityOf(in.sensitivityMap[index]);
            if (!entry.tested)
                continue;
            const int64_t radius = entry.radius;
            const uint64_t limit = entry.MatchLimit(g);
            const int64_t x0 = (int64_t)j * w;
            const int64_t y0 = (int64_t)i * h;
            ScalarCopyBlock(in.current + (size_t)y0 * in.currentStride + (size_t)x0,
                            in.currentStride, in.blockScratch, w, h);
            bool matched = false;
            for (int64_t dy = -radius; dy <= radius && !matched; ++dy) {
                for (int64_t dx = -radius; dx <= radius; ++dx) {
                    const int64_t x = x0 + dx;
                    const int64_t y = y0 + dy;
                    if (y < 0 || y > fh - h || x < 0 || x > fw - w)
                        continue;
                    const uint64_t sum = ScalarPositionSum(in.blockScratch, w, h, in.reference,
                                                           in.referenceStride, x, y);
                    if (probe)
                        probe->onPosition(probe->context, index, (uint32_t)x, (uint32_t)y, sum);
                    if (sum <= limit) {
                        matched = true;
                        break;
                    }
                }
            }
            if (!matched)
                return 1;
        }
    }
    return 0;
}
