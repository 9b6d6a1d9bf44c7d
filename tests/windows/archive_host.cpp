// A Windows host on the release archive alone: its header (with the
// version header beside it), its import library and its DLL, built by
// clang-cl as a Windows team builds. The moving square of the consumers'
// scene must be reported as motion. scripts/test.d/25-windows-archive
// builds and runs it; KEST_EXPECTED_VERSION is the project version.
#include "KestMotionDetect.h"
#include "consumer_scene.h"
#include "test_support.h"

extern "C" __declspec(dllimport) void Sleep(uint32_t milliseconds);

static void* gMotion;

static void OnMotion(int32_t regionId, FrameTime time, int32_t state, uint64_t context)
{
    (void)regionId;
    (void)time;
    (void)context;
    if (state == 1)
        SetEvent(gMotion);
}

static bool SameText(const char* a, const char* b)
{
    while (*a && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

static void TestVersion()
{
#ifndef KEST_MOTION_VERSION_MAJOR
    TestFail(__FILE__, __LINE__, "the archive's header has no version");
#else
    KEST_CHECK(SameText(KEST_MOTION_VERSION_STRING, KEST_EXPECTED_VERSION));
    TestPrint("header version " KEST_MOTION_VERSION_STRING "\n");
#endif
}

static uint8_t gFrame[kScenePitch * kSceneHeight];

static void TestMovingSquareIsMotion()
{
    gMotion = CreateEventW(nullptr, 1, 0, nullptr);
    CKestBaseVideoProcessor* p = CreateVideoProcessor();
    KEST_CHECK(p != nullptr);
    if (!p)
        return;
    p->Initialize(kSceneWidth, kSceneHeight);
    uint16_t map[kSceneBlocks];
    const MotionRegionConfig region = SceneRegion(map, OnMotion);
    KEST_CHECK_EQ(p->SetParam(VP_PARAM_MOTION_REGION, &region), S_OK);
    bool seen = false;
    for (int i = 0; i < kSceneFrames && !seen; ++i) {
        SceneFrame(gFrame, i);
        FrameTime time = (FrameTime)i * kSceneFrameTicks;
        p->SetParam(VP_PARAM_FRAME_TIME, &time);
        KEST_CHECK_EQ(p->ProcessFrame(gFrame, sizeof(gFrame), kScenePitch), 0);
        Sleep(4);
        seen = WaitForSingleObject(gMotion, 0) == kWaitObject0;
    }
    KEST_CHECK_EQ(WaitForSingleObject(gMotion, kTestWaitMs), kWaitObject0);
    delete p;
    CloseHandle(gMotion);
}

void RunTests()
{
    TestVersion();
    TestMovingSquareIsMotion();
}
