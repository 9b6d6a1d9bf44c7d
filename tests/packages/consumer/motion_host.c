/* A host in C: raw YUY2 frames of 320x240 at 25 fps from a file, one region
 * over the whole picture, a line for every change of its state with where the
 * library found the motion (block columns:rows, first:last). usage: motion_host FRAMES */
#include <stdint.h>
#include <stdio.h>

#include "KestMotionDetect.h"

enum { W = 320, H = 240, BLOCKS = (W / 16) * (H / 16) };

static void OnMotion(int32_t region, FrameTime time, int32_t state, uint64_t processor)
{
    RegionBlockReport r = {.size = sizeof r, .regionId = region};
    KestProcessorGetParam((KestProcessor*)(uintptr_t)processor, VP_PARAM_REGION_BLOCKS, &r);
    printf("%lld ms: %s, failing blocks %u in %u:%u:%u:%u\n", (long long)time / 10000,
           state ? "motion" : "still", r.failingBlocks, r.firstColumn, r.firstRow, r.lastColumn,
           r.lastRow);
}

int main(int argc, char** argv)
{
    static uint8_t frame[W * H * 2];
    uint16_t map[BLOCKS];
    KestProcessor* p = KestProcessorCreate();
    FILE* in = argc == 2 ? fopen(argv[1], "rb") : NULL;
    if (!p || !in)
        return 1;
    for (int i = 0; i < BLOCKS; ++i)
        map[i] = 5 << 8 | 2; /* threshold 5, search radius 2 */
    MotionRegionConfig region = {0, 1, 1, 200, 1, 16, 16, map, BLOCKS, OnMotion, (uintptr_t)p};
    EvaluationWait wait = {sizeof wait, VP_WAIT_FOREVER}; /* from a file: evaluate every frame */
    KestProcessorInitialize(p, W, H);
    KestProcessorSetParam(p, VP_PARAM_MOTION_REGION, &region);
    for (FrameTime t = 0; fread(frame, sizeof frame, 1, in) == 1; t += 400000) {
        KestProcessorSetParam(p, VP_PARAM_FRAME_TIME, &t);
        KestProcessorProcessFrame(p, frame, sizeof frame, W * 2);
        KestProcessorSetParam(p, VP_PARAM_WAIT_FOR_EVALUATION, &wait);
    }
    KestProcessorDestroy(p);
}
