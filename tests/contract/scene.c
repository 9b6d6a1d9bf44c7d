/*
 * Draws repeatable YUY2 frames and works out which motion callback they should lead to. Frames
 * from SceneRender go through SceneReduce to half-scale luma; SceneDetectMotion compares two such
 * planes block by block, and SceneApplyVerdict turns its 0 or 1 into a state change. Nothing is
 * kept between calls except the caller's SceneRegionState, so verdicts must be applied in order of
 * time. The caller owns and sizes the buffers.
 */
#include "scene.h"

#include <stdlib.h>

static uint32_t Hash(uint32_t x)
{
    x ^= x >> 16;
    x *= 0x7feb352dU;
    x ^= x >> 15;
    x *= 0x846ca68bU;
    x ^= x >> 16;
    return x;
}

static int Clamp(int v)
{
    return v < 0 ? 0 : v > 255 ? 255 : v;
}

void SceneRender(uint8_t* frame, uint32_t width, uint32_t height, uint32_t pitch,
                 uint32_t frameIndex, int noise, int brightness, const SceneObject* object)
{
    for (uint32_t y = 0; y < height; ++y) {
        uint8_t* row = frame + (uint64_t)y * pitch;
        for (uint32_t x = 0; x < width; ++x) {
            /* A texture with detail at every scale, so that a displaced
             * block does not match by accident. */
            int luma = 40 + (int)(Hash(x * 7919u + y * 104729u) % 160u);
            if (object && object->present && (int)x >= object->x &&
                (int)x < object->x + object->size && (int)y >= object->y &&
                (int)y < object->y + object->size)
                luma = (((x - object->x) / 4 + (y - object->y) / 4) & 1) ? 250 : 5;
            /* The remainder lies in 0 to 2 * noise, so with noise 3 the shift runs from -3 to 3.
               The frame index feeds only this hash; without noise, equal arguments give equal
               frames whatever the index. */
            if (noise > 0)
                luma += (int)(Hash(frameIndex * 0x9E3779B9u + y * width + x) %
                              (uint32_t)(2 * noise + 1)) -
                        noise;
            luma = Clamp(luma + brightness);
            row[2 * x] = (uint8_t)luma;
            row[2 * x + 1] = (uint8_t)(x & 1 ? 0x90 : 0x70);
        }
        /* Padding gets a value of its own, so a reader that takes pitch for the row length picks
           up bytes that are no part of the picture. */
        for (uint32_t b = 2 * width; b < pitch; ++b)
            row[b] = 0xEE;
    }
}

void SceneReduce(const uint8_t* frame, uint32_t width, uint32_t height, uint32_t pitch,
                 uint8_t* half)
{
    /* Only whole groups of 16 pixels are sampled: width 40 gives 20 columns, of which 16 are
       written and the last 4 stay 0. */
    uint32_t hw = width / 2, hh = height / 2, written = (width / 16) * 8;
    for (uint32_t i = 0; i < hh; ++i)
        for (uint32_t j = 0; j < hw; ++j)
            half[(uint64_t)i * hw + j] =
                j < written ? frame[2 * (uint64_t)i * pitch + 4 * (uint64_t)j] : 0;
}

static int BlockMatches(const uint8_t* cur, const uint8_t* ref, uint32_t fw, uint32_t fh,
                        uint32_t x0, uint32_t y0, uint32_t w, uint32_t h, int radius,
                        uint64_t limit)
{
    for (int dy = -radius; dy <= radius; ++dy) {
        for (int dx = -radius; dx <= radius; ++dx) {
            int64_t x = (int64_t)x0 + dx, y = (int64_t)y0 + dy;
            /* Candidates must lie wholly inside the reference, so blocks at the frame's edge have
               fewer positions to match. */
            if (x < 0 || y < 0 || x > (int64_t)fw - (int64_t)w || y > (int64_t)fh - (int64_t)h)
                continue;
            uint64_t sum = 0;
            for (uint32_t k = 0; k < h; ++k)
                for (uint32_t m = 0; m < w; ++m) {
                    int a = cur[(uint64_t)(y0 + k) * fw + x0 + m];
                    int b = ref[(uint64_t)(y + k) * fw + (uint64_t)x + m];
                    sum += (uint64_t)abs(a - b);
                }
            if (sum <= limit)
                return 1;
        }
    }
    return 0;
}

static uint32_t RoundBlock(uint32_t v)
{
    if (v == 0)
        return 16;
    return (v + 15) / 16 * 16;
}

int SceneDetectMotion(const uint8_t* current, const uint8_t* reference, uint32_t width,
                      uint32_t height, const MotionRegionConfig* region)
{
    uint32_t bw = RoundBlock(region->blockWidth), bh = RoundBlock(region->blockHeight);
    uint32_t cols = width / bw, rows = height / bh;
    uint32_t w = bw / 2, h = bh / 2, fw = width / 2, fh = height / 2;
    for (uint32_t i = 0; i < rows; ++i) {
        for (uint32_t j = 0; j < cols; ++j) {
            /* The low byte is the search radius, the high byte the mean difference allowed per
               sample. 0x1400 means radius 0 and 20 per sample: a 16 x 16 block is 8 x 8 here, so
               its limit is 1280. */
            uint16_t e = region->sensitivityMap[i * cols + j];
            int radius = e & 0xFF;
            uint32_t t = e >> 8;
            if (radius >= 40)
                continue;
            if (t > 20)
                t = 20;
            if (!BlockMatches(current, reference, fw, fh, j * w, i * h, w, h, radius,
                              (uint64_t)t * w * h))
                return 1;
        }
    }
    return 0;
}

int SceneApplyVerdict(SceneRegionState* s, const MotionRegionConfig* region, int64_t t, int motion,
                      int32_t* newState)
{
    uint32_t hold = region->holdSeconds == 0   ? 1
                    : region->holdSeconds > 30 ? 30
                                               : region->holdSeconds;
    if (motion || !s->hasLastMotion) {
        s->lastMotionTime = t;
        s->hasLastMotion = 1;
    }
    /* Motion is reported at once, stillness only after more than the hold. Times count 10,000,000
       to the second, so a hold of 5 needs a gap above 50,000,000. */
    if (motion != s->reportedState &&
        (s->reportedState == 0 || t - s->lastMotionTime > (int64_t)hold * 10000000)) {
        s->reportedState = motion;
        *newState = motion;
        return 1;
    }
    return 0;
}
