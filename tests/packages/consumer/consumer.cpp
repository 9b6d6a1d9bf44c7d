// A C++ host on the installed package: the header's version, a processor
// from the factory, one region over the whole frame, and a moving square
// that must be reported as motion.
// usage: consumer_cpp EXPECTED_VERSION
#include "KestMotionDetect.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "consumer_scene.h"

static std::atomic<int> gMotion(0);

static void OnMotion(int32_t regionId, FrameTime time, int32_t state, uint64_t context)
{
    (void)context;
    std::printf("region %d: state %d at %lld ticks\n", (int)regionId, (int)state, (long long)time);
    if (state == 1)
        gMotion.store(1);
}

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: consumer_cpp EXPECTED_VERSION\n");
        return 2;
    }
#ifndef KEST_MOTION_VERSION_MAJOR
    std::fprintf(stderr, "the installed header has no version\n");
    return 1;
#else
    std::printf("header version %d.%d.%d (%s)\n", KEST_MOTION_VERSION_MAJOR,
                KEST_MOTION_VERSION_MINOR, KEST_MOTION_VERSION_PATCH, KEST_MOTION_VERSION_STRING);
    if (std::strcmp(KEST_MOTION_VERSION_STRING, argv[1]) != 0) {
        std::fprintf(stderr, "expected version %s\n", argv[1]);
        return 1;
    }
#endif

    CKestBaseVideoProcessor* p = CreateVideoProcessor();
    if (!p) {
        std::fprintf(stderr, "CreateVideoProcessor gave null\n");
        return 1;
    }
    p->Initialize(kSceneWidth, kSceneHeight);
    uint16_t map[kSceneBlocks];
    const MotionRegionConfig region = SceneRegion(map, OnMotion);
    if (p->SetParam(VP_PARAM_MOTION_REGION, &region) != S_OK) {
        std::fprintf(stderr, "the region was refused\n");
        delete p;
        return 1;
    }

    // Frames are handed over a little faster than real time; the workers
    // keep up with a frame this small.
    std::vector<uint8_t> frame(kScenePitch * kSceneHeight);
    for (int i = 0; i < kSceneFrames && !gMotion.load(); ++i) {
        SceneFrame(frame.data(), i);
        FrameTime time = (FrameTime)i * kSceneFrameTicks;
        p->SetParam(VP_PARAM_FRAME_TIME, &time);
        if (p->ProcessFrame(frame.data(), frame.size(), kScenePitch) != 0) {
            std::fprintf(stderr, "frame %d was refused\n", i);
            delete p;
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(4));
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!gMotion.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    delete p; // waits for the region's worker
    if (!gMotion.load()) {
        std::fprintf(stderr, "no motion reported for the moving square\n");
        return 1;
    }
    std::printf("motion reported\n");
    return 0;
}
