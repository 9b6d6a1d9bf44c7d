// A detector whose wake event or worker thread cannot be created, at
// construction or when Reset starts its new worker: it stays inert (no
// callbacks, whatever the frames show), the rest of the processor works,
// and destruction still returns.
#include <gtest/gtest.h>

#include <vector>

#include "kest_platform.h"
#include "reliability_support.h"

namespace {

using namespace kest_reliability;

const uint32_t kWidth = 160;
const uint32_t kHeight = 120;
const uint32_t kPitch = kWidth * 2;
const std::chrono::seconds kBound(10);

class CreationFailure : public ::testing::Test {
protected:
    void SetUp() override
    {
        KestFaultInjectEvents(0);
        KestFaultInjectThreads(0);
        frame_.assign((size_t)kPitch * kHeight, 0);
        processor_ = CreateVideoProcessor();
        ASSERT_NE(processor_, nullptr);
        processor_->Initialize(kWidth, kHeight);
    }
    void TearDown() override
    {
        KestFaultInjectEvents(0);
        KestFaultInjectThreads(0);
        Destroy();
        EXPECT_EQ(TrackerPool::Get().Breaches(), 0) << TrackerPool::Get().FirstBreach();
    }

    // Destruction must return even for detectors that never had a worker.
    void Destroy()
    {
        if (!processor_)
            return;
        CallWithin(kBound, "destroying the processor", [this] { delete processor_; });
        processor_ = nullptr;
    }

    int32_t AddRegion(int32_t id, uint64_t* context, uint16_t holdSeconds = 1)
    {
        *context = TrackerPool::Get().Place(id);
        RegionRecord record(id, kWidth, kHeight, 40, holdSeconds, *context);
        return processor_->SetParam(VP_PARAM_MOTION_REGION, &record.config);
    }

    void Frames(int n, bool moving, int64_t stepMs = 40)
    {
        for (int i = 0; i < n; ++i) {
            FrameTime t = time_;
            time_ += stepMs * kMs;
            DrawScene(frame_.data(), kWidth, kHeight, kPitch, index_++, moving);
            ASSERT_EQ(processor_->SetParam(VP_PARAM_FRAME_TIME, &t), S_FALSE);
            ASSERT_EQ(processor_->ProcessFrame(frame_.data(), frame_.size(), kPitch), S_OK);
        }
    }

    // Still frames 400 ms apart until the tracker has n calls. The history
    // keeps only about half a second, so a worker that lags behind the frames
    // skips the times whose frames are gone; each frame therefore waits a
    // little for the callback before the next one comes. Fails after kBound.
    bool StillUntil(uint64_t context, int32_t n)
    {
        auto deadline = std::chrono::steady_clock::now() + kBound;
        while (std::chrono::steady_clock::now() < deadline) {
            Frames(1, false, 400);
            if (TrackerPool::Get().WaitForCalls(context, n, std::chrono::milliseconds(200)))
                return true;
        }
        return false;
    }

    int32_t Status()
    {
        int32_t status = -1;
        EXPECT_EQ(processor_->GetParam(VP_PARAM_MOTION_STATUS, &status), S_FALSE);
        return status;
    }

    static int32_t Calls(uint64_t context) { return TrackerPool::Get().At(context).calls.load(); }

    std::vector<uint8_t> frame_;
    CKestBaseVideoProcessor* processor_ = nullptr;
    FrameTime time_ = 5000 * kMs;
    uint32_t index_ = 0;
};

struct Failing {
    const char* what;
    void (*inject)(int32_t);
};
const Failing kFailings[] = {{"event", KestFaultInjectEvents}, {"thread", KestFaultInjectThreads}};

// A region whose event or thread is missing is refused as a configuration
// without a worker, stays in its slot, and never reports; the region beside
// it reports the same motion.
TEST_F(CreationFailure, DetectorWithoutEventOrThreadIsInert)
{
    for (const Failing& f : kFailings) {
        SCOPED_TRACE(f.what);
        uint64_t inert = 0;
        uint64_t healthy = 0;
        f.inject(1);
        EXPECT_EQ(AddRegion(1, &inert), E_FAIL);
        EXPECT_EQ(Status(), 1) << "the inert detector occupies its slot";
        ASSERT_EQ(AddRegion(2, &healthy), S_OK);
        Frames(6, true);
        EXPECT_TRUE(TrackerPool::Get().WaitForCalls(healthy, 1, kBound));
        // Reset cannot give it a worker it never had the event for, and must
        // not hang on it either.
        CallWithin(kBound, "Reset", [this] { EXPECT_EQ(processor_->Reset(), S_OK); });
        Frames(6, true);
        Destroy();
        EXPECT_EQ(Calls(inert), 0) << "an inert detector called back";
        SetUp();
    }
}

// A pool whose event or thread cannot be had is not made: the processor keeps
// a worker per region and works, and joins a pool once one can be made.
TEST_F(CreationFailure, PoolThatCannotBeMade)
{
    for (const Failing& f : kFailings) {
        SCOPED_TRACE(f.what);
        EvaluationPool pool = {sizeof pool, 1, VP_POOL_THREADS_MIN};
        f.inject(1);
        EXPECT_EQ(processor_->SetParam(VP_PARAM_EVALUATION_POOL, &pool), E_OUTOFMEMORY);
        f.inject(0);
        EvaluationPool seen = {sizeof seen, 7, 7};
        EXPECT_EQ(processor_->GetParam(VP_PARAM_EVALUATION_POOL, &seen), S_OK);
        EXPECT_EQ(seen.enable, 0u);
        EXPECT_EQ(seen.threads, 0u);
        uint64_t context = 0;
        ASSERT_EQ(AddRegion(1, &context), S_OK);
        Frames(4, true);
        EXPECT_TRUE(TrackerPool::Get().WaitForCalls(context, 1, kBound));
        Destroy();
        SetUp();
        EXPECT_EQ(processor_->SetParam(VP_PARAM_EVALUATION_POOL, &pool), S_OK);
        ASSERT_EQ(AddRegion(1, &context), S_OK);
        Frames(4, true);
        EXPECT_TRUE(TrackerPool::Get().WaitForCalls(context, 1, kBound));
        Destroy();
        SetUp();
    }
}

// Reset whose new worker cannot start: Reset still returns 0, that region
// falls silent while the others go on, and a later Reset revives it.
TEST_F(CreationFailure, ResetWhoseWorkerCannotStart)
{
    uint64_t first = 0;
    uint64_t second = 0;
    ASSERT_EQ(AddRegion(1, &first), S_OK);
    ASSERT_EQ(AddRegion(2, &second), S_OK);
    Frames(4, true);
    ASSERT_TRUE(TrackerPool::Get().WaitForCalls(first, 1, kBound));
    ASSERT_TRUE(TrackerPool::Get().WaitForCalls(second, 1, kBound));

    // Slots are restarted first to third: the first region's worker fails.
    KestFaultInjectThreads(1);
    CallWithin(kBound, "Reset", [this] { EXPECT_EQ(processor_->Reset(), S_OK); });
    KestFaultInjectThreads(0);
    EXPECT_EQ(Status(), 1);

    // Still frames for more than the hold: the second region reports the
    // return to no motion, the first stays silent.
    ASSERT_TRUE(StillUntil(second, 2));
    EXPECT_EQ(Calls(first), 1);

    // A Reset that can start the worker makes the region work again; it
    // kept its reported state (motion), so the still frames end it.
    CallWithin(kBound, "Reset", [this] { EXPECT_EQ(processor_->Reset(), S_OK); });
    EXPECT_TRUE(StillUntil(first, 2));
    Destroy();
    EXPECT_EQ(TrackerPool::Get().At(first).zeros.load(), 1);
    EXPECT_EQ(Calls(second), 2);
}

} // namespace
