/* Synthetic YUY2 scenes and an independent model of what the library must
 * report for them: a plain reduction, a plain block match and the state rules,
 * written from the contract and sharing no code with the library. */
#ifndef KEST_CONTRACT_SCENE_H
#define KEST_CONTRACT_SCENE_H

#include <stdint.h>

#include "KestMotionDetect.h"

typedef struct SceneObject {
    int present;
    int x, y; /* top-left pixel, may lie partly outside */
    int size; /* square side in pixels */
} SceneObject;

/* Fills a width x height YUY2 frame (pitch bytes per row): a fixed texture,
 * per-frame noise of +-noise, a global brightness offset, and the object. */
void SceneRender(uint8_t* frame, uint32_t width, uint32_t height, uint32_t pitch,
                 uint32_t frameIndex, int noise, int brightness, const SceneObject* object);

/* Half-scale luma of a frame, (width/2) x (height/2). */
void SceneReduce(const uint8_t* frame, uint32_t width, uint32_t height, uint32_t pitch,
                 uint8_t* half);

/* The block match on two half-scale frames: 1 when some tested block has no
 * matching position within its radius. */
int SceneDetectMotion(const uint8_t* current, const uint8_t* reference, uint32_t width,
                      uint32_t height, const MotionRegionConfig* region);

/* The region's notification state. */
typedef struct SceneRegionState {
    int32_t reportedState;
    int64_t lastMotionTime;
    int hasLastMotion;
} SceneRegionState;

/* Applies one verdict at time t; returns 1 and sets *state when a callback
 * is due (with the new state), else 0. */
int SceneApplyVerdict(SceneRegionState* s, const MotionRegionConfig* region, int64_t t, int motion,
                      int32_t* newState);

#endif
