/* A C host on the installed package: the header's C view of the processor,
 * its records, constants and version. The same scene as the C++ consumer
 * must give motion.
 * usage: consumer_c EXPECTED_VERSION */
#define _POSIX_C_SOURCE 199309L

#include "KestMotionDetect.h"

#include <stdatomic.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "consumer_scene.h"

/* Checks the header's version string against the argument, then feeds generated frames to one
   region until its callback reports state 1. That callback and the main loop share only this flag,
   atomic because the region has a worker of its own. The exit status is 0 for motion, 1 for a
   failed step and 2 for a wrong argument count. */
static atomic_int gMotion;

static void OnMotion(int32_t regionId, FrameTime time, int32_t state, uint64_t context)
{
    (void)context;
    printf("region %d: state %d at %lld ticks\n", (int)regionId, (int)state, (long long)time);
    /* Nothing clears the flag, so a later change of state cannot undo a motion already seen. */
    if (state == 1)
        atomic_store(&gMotion, 1);
}

static void SleepMs(long ms)
{
    struct timespec t;
    /* nanosleep wants tv_nsec below one second: 1500 ms becomes 1 s and 500000000 ns. */
    t.tv_sec = ms / 1000;
    t.tv_nsec = (ms % 1000) * 1000000L;
    nanosleep(&t, NULL);
}

int main(int argc, char** argv)
{
    static uint8_t frame[kScenePitch * kSceneHeight];
    uint16_t map[kSceneBlocks];
    struct MotionRegionConfig region;
    KestProcessor* p;
    int i, waited;

    if (argc != 2) {
        fprintf(stderr, "usage: consumer_c EXPECTED_VERSION\n");
        return 2;
    }
#ifndef KEST_MOTION_VERSION_MAJOR
    fprintf(stderr, "the installed header has no version\n");
    return 1;
#else
    printf("header version %d.%d.%d\n", KEST_MOTION_VERSION_MAJOR, KEST_MOTION_VERSION_MINOR,
           KEST_MOTION_VERSION_PATCH);
    if (strcmp(KEST_MOTION_VERSION_STRING, argv[1]) != 0) {
        fprintf(stderr, "expected version %s\n", argv[1]);
        return 1;
    }
#endif

    p = CreateVideoProcessor(); /* the view, in C */
    if (!p) {
        fprintf(stderr, "CreateVideoProcessor gave null\n");
        return 1;
    }
    KestProcessorInitialize(p, kSceneWidth, kSceneHeight);
    region = SceneRegion(map, OnMotion);
    if (KestProcessorSetParam(p, VP_PARAM_MOTION_REGION, &region) != S_OK) {
        fprintf(stderr, "the region was refused\n");
        KestProcessorDestroy(p);
        return 1;
    }

    for (i = 0; i < kSceneFrames && !atomic_load(&gMotion); ++i) {
        /* The time follows the frame index, not the clock, so the sleep below does not alter it. */
        FrameTime time = (FrameTime)i * kSceneFrameTicks;
        SceneFrame(frame, i);
        KestProcessorSetParam(p, VP_PARAM_FRAME_TIME, &time);
        if (KestProcessorProcessFrame(p, frame, sizeof(frame), kScenePitch) != 0) {
            fprintf(stderr, "frame %d was refused\n", i);
            KestProcessorDestroy(p);
            return 1;
        }
        SleepMs(4);
    }
    /* A report can come after the last frame, so poll in 10 ms steps, at most 1000 of them. */
    for (waited = 0; !atomic_load(&gMotion) && waited < 10000; waited += 10)
        SleepMs(10);
    KestProcessorDestroy(p); /* waits for the region's worker */
    /* Read again after the destroy, so a report made while the worker finishes still counts. */
    if (!atomic_load(&gMotion)) {
        fprintf(stderr, "no motion reported for the moving square\n");
        return 1;
    }
    printf("motion reported\n");
    return 0;
}
