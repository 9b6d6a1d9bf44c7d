/* The scene the consumers feed (also the Windows host on the release
 * archive, which has no C runtime headers): a still, textured background,
 * then a bright square that moves across it; and the one region, over the
 * whole frame, that must report it. */
#ifndef KEST_CONSUMER_SCENE_H
#define KEST_CONSUMER_SCENE_H

#include <stdint.h>

#include "KestMotionDetect.h"

enum {
    kSceneWidth = 160,
    kSceneHeight = 128,
    kScenePitch = kSceneWidth * 2,
    kSceneStillFrames = 12,
    kSceneFrames = 150,
    kSquare = 32,
    kSceneBlocks = (kSceneWidth / 16) * (kSceneHeight / 16)
};
/* 25 frames per second in 100-ns ticks. */
static const int64_t kSceneFrameTicks = 400000;

/* Fills one YUY2 frame: luma from a fixed pseudo-random texture, the square
 * from frame kSceneStillFrames on, moving 4 pixels per frame. */
static void SceneFrame(uint8_t* frame, int index)
{
    uint32_t seed = 12345u;
    int x, y;
    for (y = 0; y < kSceneHeight; ++y) {
        for (x = 0; x < kSceneWidth; ++x) {
            seed = seed * 1103515245u + 12345u;
            frame[y * kScenePitch + 2 * x] = (uint8_t)(40 + (seed >> 16) % 120);
            frame[y * kScenePitch + 2 * x + 1] = 128;
        }
    }
    if (index >= kSceneStillFrames) {
        int left = ((index - kSceneStillFrames) * 4) % (kSceneWidth - kSquare);
        for (y = 48; y < 48 + kSquare; ++y)
            for (x = 2 * left; x < 2 * (left + kSquare); ++x)
                frame[y * kScenePitch + x] = 250;
    }
}

/* Region 1 over the whole frame: 16x16 blocks, threshold 5, radius 1, a
 * comparison 200 ms back. map holds kSceneBlocks entries. */
static struct MotionRegionConfig SceneRegion(uint16_t* map, MotionCallback callback)
{
    struct MotionRegionConfig region;
    int i;
    for (i = 0; i < kSceneBlocks; ++i)
        map[i] = (uint16_t)((5 << 8) | 1);
    region.reserved = 0;
    region.regionId = 1;
    region.enable = 1;
    region.intervalMs = 200;
    region.holdSeconds = 1;
    region.blockWidth = 16;
    region.blockHeight = 16;
    region.sensitivityMap = map;
    region.sensitivityCount = kSceneBlocks;
    region.callback = callback;
    region.context = 0;
    return region;
}

#endif
