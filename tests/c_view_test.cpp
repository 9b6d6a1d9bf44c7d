// The processor reached only through the header's C view, from C++: every
// entry of the function table on a real processor from the exported factory.
// A table one entry off calls the wrong operation, and these results tell the
// operations apart; a swapped pair of destructors leaves every processor
// allocated, which the heap shows.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "KestMotionDetect.h"
#include "consumer_scene.h"
#include "reliability_support.h"

namespace {

struct ViewDeleter {
    void operator()(KestProcessor* p) const { KestProcessorDestroy(p); }
};
using View = std::unique_ptr<KestProcessor, ViewDeleter>;

View NewView()
{
    View p(KestProcessorCreate());
    EXPECT_NE(p, nullptr);
    return p;
}

TEST(CView, ResultsTellEveryEntryApart)
{
    View p = NewView();
    ASSERT_NE(p, nullptr);
    // Every answer here differs from the one its neighbours in the table
    // would give.
    EXPECT_EQ(KestProcessorProcessFrame(p.get(), nullptr, 0, 0), S_FALSE);
    EXPECT_EQ(KestProcessorReserved3(p.get()), S_OK);
    int32_t status = 0x55;
    EXPECT_EQ(KestProcessorSetParam(p.get(), VP_PARAM_MOTION_STATUS, &status), S_FALSE);
    EXPECT_EQ(status, 0x55) << "SetParam wrote its value";
    EXPECT_EQ(KestProcessorGetParam(p.get(), VP_PARAM_MOTION_STATUS, &status), S_FALSE);
    EXPECT_EQ(status, 0) << "GetParam did not write the status";
    EXPECT_EQ(KestProcessorGetParam(p.get(), VP_PARAM_MOTION_STATUS, nullptr), E_POINTER);
    EXPECT_EQ(KestProcessorReserved2(p.get()), S_OK);
    EXPECT_EQ(KestProcessorReset(p.get()), S_OK);
    EXPECT_EQ(KestProcessorReserved1(p.get()), S_OK);
}

TEST(CView, FieldsFollowTheTablePointer)
{
    View p = NewView();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->tag, 0);
    EXPECT_EQ(p->frameWidth, 0u);
    EXPECT_EQ(p->frameHeight, 0u);
    KestProcessorSetTag(p.get(), -42);
    EXPECT_EQ(p->tag, -42);
    KestProcessorInitialize(p.get(), 64, 48);
    EXPECT_EQ(p->frameWidth, 64u);
    EXPECT_EQ(p->frameHeight, 48u);
    EXPECT_EQ(p->tag, -42);
}

TEST(CView, DestroyFreesTheProcessor)
{
    KestProcessorDestroy(nullptr); // as `delete nullptr`
    KestProcessorDestroy(KestProcessorCreate());
    const uint64_t before = kest_reliability::HeapBytesInUse();
    const int kRounds = 500;
    for (int i = 0; i < kRounds; ++i) {
        KestProcessor* p = KestProcessorCreate();
        ASSERT_NE(p, nullptr);
        KestProcessorInitialize(p, 64, 48);
        KestProcessorDestroy(p);
    }
    // A destructor that does not free would keep every processor (each is
    // far more than a few bytes).
    EXPECT_LT(kest_reliability::HeapBytesInUse(), before + kRounds * 16)
        << "the destroyed processors stayed on the heap";
}

std::mutex gMotionLock;
std::vector<RegionBlockReport> gMotionReports;

void OnMotion(int32_t regionId, FrameTime, int32_t state, uint64_t context)
{
    RegionBlockReport report;
    std::memset(&report, 0, sizeof report);
    report.size = sizeof report;
    report.regionId = regionId;
    KestProcessor* p = reinterpret_cast<KestProcessor*>(static_cast<uintptr_t>(context));
    if (state == 1 && KestProcessorGetParam(p, VP_PARAM_REGION_BLOCKS, &report) == S_OK) {
        std::lock_guard<std::mutex> hold(gMotionLock);
        gMotionReports.push_back(report);
    }
}

// A whole host through the view: a region, frames, the wait and the block
// report, from the callback, of the square that moves through the scene.
TEST(CView, HostSeesTheMovingSquare)
{
    View p = NewView();
    ASSERT_NE(p, nullptr);
    KestProcessorInitialize(p.get(), kSceneWidth, kSceneHeight);
    uint16_t map[kSceneBlocks];
    MotionRegionConfig region = SceneRegion(map, OnMotion);
    region.context = reinterpret_cast<uintptr_t>(p.get());
    ASSERT_EQ(KestProcessorSetParam(p.get(), VP_PARAM_MOTION_REGION, &region), S_OK);
    std::vector<uint8_t> frame(kScenePitch * kSceneHeight);
    EvaluationWait wait = {sizeof wait, VP_WAIT_FOREVER};
    for (int i = 0; i < kSceneStillFrames + 10; ++i) {
        SceneFrame(frame.data(), i);
        FrameTime time = i * kSceneFrameTicks;
        EXPECT_EQ(KestProcessorSetParam(p.get(), VP_PARAM_FRAME_TIME, &time), S_FALSE);
        ASSERT_EQ(KestProcessorProcessFrame(p.get(), frame.data(), frame.size(), kScenePitch),
                  S_OK);
        ASSERT_EQ(KestProcessorSetParam(p.get(), VP_PARAM_WAIT_FOR_EVALUATION, &wait), S_OK);
    }
    p.reset();
    std::lock_guard<std::mutex> hold(gMotionLock);
    ASSERT_EQ(gMotionReports.size(), 1u);
    const RegionBlockReport& r = gMotionReports[0];
    // The square's rows, 48 to 79, are block rows 3 and 4.
    EXPECT_GE(r.failingBlocks, 1u);
    EXPECT_GE(r.firstRow, 3u);
    EXPECT_LE(r.lastRow, 4u);
    EXPECT_GE(r.time, kSceneStillFrames * kSceneFrameTicks);
}

} // namespace
