/* The scene the consumers feed (also the Windows host on the release
 * archive, which has no C runtime headers): a still, textured background,
 * then a bright square that moves across it. */
#ifndef KEST_CONSUMER_SCENE_H
#define KEST_CONSUMER_SCENE_H

#include <stdint.h>

enum {
    kSceneWidth = 160,
    kSceneHeight = 128,
    kScenePitch = kSceneWidth * 2,
    kSceneStillFrames = 12,
    kSceneFrames = 150,
    kSquare = 32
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

#endif
