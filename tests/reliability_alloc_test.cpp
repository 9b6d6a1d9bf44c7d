// Allocation-failure injection over a whole processor lifetime: the
// allocations of a full scenario are counted, then the scenario is rerun once
// for each of them with exactly that one failing. Every failure must give its
// documented answer, the processor must keep working afterwards, and nothing
// may leak. Both threading modes: a worker per region, and the evaluation
// pool, whose making is one of the scenario's steps.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kest_memory.h"
#include "reliability_support.h"

namespace {

using namespace kest_reliability;

const uint32_t kMaxWidth = 320;
const uint32_t kMaxHeight = 240;
const uint32_t kPitch = kMaxWidth * 2;

// The allocations a detector makes when it is created and configured, in the
// order the detector makes them: the object, its wake event and its worker's
// thread record (POSIX layer), the map copy, the block scratch buffer. On the
// pool a detector has neither event nor thread.
enum Cause { kNone, kObject, kEvent, kThread, kMap, kScratch };
const Cause kRegionAllocations[] = {kObject, kEvent, kThread, kMap, kScratch};
const Cause kPooledRegionAllocations[] = {kObject, kMap, kScratch};

// The pool the scenario makes: two threads, each with its event and its
// thread record (POSIX layer), behind the pool and its table of threads.
const uint32_t kPoolThreads = 2;
const uint64_t kPoolAllocations = 2 + 2 * kPoolThreads;

const char* CauseName(Cause c)
{
    static const char* names[] = {"none", "detector", "event", "thread", "map copy", "scratch"};
    return names[c];
}

// What the host can know of the region table: a slot's occupant and the
// region identifier it answers to.
struct Slot {
    bool occupied = false;
    int32_t id = 0;
    uint64_t context = 0;
};

enum StepKind { kCreate, kPool, kInit, kRegion, kFrames, kReset, kDestroy };

struct Step {
    StepKind kind;
    uint32_t a; // width, region id or frame count
    uint32_t b; // height or interval
};

// Create (and, for the pool, join it), initialize, three regions, frames, a
// replacement, reset, frames, a size change, a region on the new size,
// frames, destroy.
const Step kScenario[] = {
    {kCreate, 0, 0},   {kPool, 0, 0},    {kInit, 160, 120}, {kRegion, 1, 40}, {kRegion, 2, 80},
    {kRegion, 3, 120}, {kFrames, 8, 0},  {kRegion, 2, 200}, {kReset, 0, 0},   {kFrames, 4, 0},
    {kInit, 176, 144}, {kRegion, 4, 40}, {kFrames, 3, 0},   {kDestroy, 0, 0},
};
const size_t kSteps = sizeof kScenario / sizeof kScenario[0];

// Heap the C runtime may keep for itself between runs (thread bookkeeping);
// far below what any object of the library leaked once would show.
const uint64_t kHeapSlack = 512;

std::string StepName(const Step& s)
{
    switch (s.kind) {
    case kCreate:
        return "create";
    case kPool:
        return "the evaluation pool";
    case kInit:
        return "Initialize(" + std::to_string(s.a) + "x" + std::to_string(s.b) + ")";
    case kRegion:
        return "region " + std::to_string(s.a);
    case kFrames:
        return std::to_string(s.a) + " frames";
    case kReset:
        return "Reset";
    default:
        return "destroy";
    }
}

class Scenario {
public:
    Scenario(std::vector<uint8_t>& frame, bool onPool) : frame_(frame), onPool_(onPool) {}

    // failStep/failIndex: the step and the allocation within it that fails
    // (failStep == kSteps: none). With counts given, records the allocations
    // of every step instead (injection must be off).
    void Run(size_t failStep, uint64_t failIndex, std::vector<uint64_t>* counts)
    {
        for (size_t i = 0; i < kSteps; ++i) {
            Cause cause = kNone;
            if (i == failStep && kScenario[i].kind == kRegion) {
                const size_t made = pooled_ ? 3 : 5;
                ASSERT_LE(failIndex, made) << "a region step makes " << made << " allocations";
                cause = pooled_ ? kPooledRegionAllocations[failIndex - 1]
                                : kRegionAllocations[failIndex - 1];
            }
            RunStep(kScenario[i], i == failStep, cause);
            if (counts)
                counts->push_back(KestFaultInjectAlloc(0));
            if (!processor_ && kScenario[i].kind != kDestroy)
                return;
            if (i + 1 < kSteps && kScenario[i + 1].kind == kDestroy) {
                Recover();
                if (counts)
                    KestFaultInjectAlloc(0); // the recovery is not one of the points
            }
        }
    }

private:
    void RunStep(const Step& s, bool failing, Cause cause)
    {
        SCOPED_TRACE(StepName(s));
        switch (s.kind) {
        case kCreate:
            processor_ = CreateVideoProcessor();
            if (failing) {
                EXPECT_EQ(processor_, nullptr) << "the factory must give null";
            } else {
                ASSERT_NE(processor_, nullptr);
            }
            break;
        case kPool:
            JoinPool(failing);
            break;
        case kInit:
            Initialize(s.a, s.b, failing);
            break;
        case kRegion:
            Region((int32_t)s.a, (uint16_t)s.b, cause);
            break;
        case kFrames:
            for (uint32_t i = 0; i < s.a; ++i)
                Frame(true);
            break;
        case kReset:
            // A restart whose worker cannot start is not reported.
            EXPECT_EQ(processor_->Reset(), S_OK);
            break;
        case kDestroy:
            delete processor_;
            processor_ = nullptr;
            for (Slot& slot : slots_)
                TrackerPool::Get().Retire(slot.context);
            break;
        }
    }

    // Without the pool the step asks for nothing; a pool that cannot be made
    // leaves the processor with a worker per region.
    void JoinPool(bool failing)
    {
        if (!onPool_)
            return;
        EvaluationPool pool = {sizeof pool, 1, kPoolThreads};
        const int32_t result = processor_->SetParam(VP_PARAM_EVALUATION_POOL, &pool);
        EXPECT_EQ(result, failing ? E_OUTOFMEMORY : S_OK);
        pooled_ = result == S_OK;
    }

    void Initialize(uint32_t w, uint32_t h, bool failing)
    {
        processor_->Initialize(w, h);
        if (w == width_ && h == height_)
            return;
        for (Slot& slot : slots_) {
            TrackerPool::Get().Retire(slot.context);
            slot = Slot();
        }
        width_ = w;
        height_ = h;
        hasHistory_ = !failing; // the only allocation here is the history
        CheckStatus();
    }

    void Region(int32_t id, uint16_t intervalMs, Cause cause)
    {
        uint64_t context = TrackerPool::Get().Place(id);
        RegionRecord record(id, width_, height_, intervalMs, 1, context);
        int32_t result = processor_->SetParam(VP_PARAM_MOTION_REGION, &record.config);

        int found = -1;
        for (int i = 0; i < 3 && found < 0; ++i)
            if (slots_[i].occupied && slots_[i].id == id)
                found = i;
        if (found >= 0) {
            TrackerPool::Get().Retire(slots_[found].context);
            slots_[found] = Slot();
        }
        int slot = found;
        for (int i = 0; i < 3 && slot < 0; ++i)
            if (!slots_[i].occupied)
                slot = i;
        // A refused record leaves an inert region under its own identifier,
        // so every record finds its region or a free slot.
        ASSERT_GE(slot, 0);

        int32_t expected = cause == kNone ? S_OK : cause == kObject ? VP_E_NO_MEMORY : E_FAIL;
        EXPECT_EQ(result, expected) << "failing allocation: " << CauseName(cause);
        if (result != S_OK)
            TrackerPool::Get().Retire(context); // inert: must never call back
        if (cause != kObject) {
            slots_[slot].occupied = true;
            slots_[slot].id = id;
            slots_[slot].context = context;
        }
        CheckStatus();
    }

    void Frame(bool moving)
    {
        FrameTime t = time_;
        time_ += 40 * kMs;
        DrawScene(frame_.data(), width_, height_, kPitch, index_++, moving);
        EXPECT_EQ(processor_->SetParam(VP_PARAM_FRAME_TIME, &t), S_FALSE);
        // A frame the history could not keep is still taken.
        EXPECT_EQ(processor_->ProcessFrame(frame_.data(), frame_.size(), kPitch),
                  hasHistory_ ? S_OK : S_FALSE);
    }

    void CheckStatus()
    {
        int32_t status = -1;
        EXPECT_EQ(processor_->GetParam(VP_PARAM_MOTION_STATUS, &status), S_FALSE);
        bool any = slots_[0].occupied || slots_[1].occupied || slots_[2].occupied;
        EXPECT_EQ(status, any ? 1 : 0);
    }

    // With no failure left to come: a new size gives a new history, a new
    // region on it must report the motion of the next frames.
    void Recover()
    {
        SCOPED_TRACE("recovery after the failure");
        Initialize(kMaxWidth, kMaxHeight, false);
        uint64_t context = TrackerPool::Get().Place(9);
        RegionRecord record(9, width_, height_, 40, 1, context);
        ASSERT_EQ(processor_->SetParam(VP_PARAM_MOTION_REGION, &record.config), S_OK);
        slots_[0] = Slot{true, 9, context};
        for (int i = 0; i < 4; ++i)
            Frame(true);
        EXPECT_TRUE(TrackerPool::Get().WaitForCalls(context, 1, std::chrono::seconds(10)))
            << "a region added after the failure reported no motion";
    }

    std::vector<uint8_t>& frame_;
    const bool onPool_;
    bool pooled_ = false;
    CKestBaseVideoProcessor* processor_ = nullptr;
    Slot slots_[3];
    uint32_t width_ = 0;
    uint32_t height_ = 0;
    bool hasHistory_ = false;
    FrameTime time_ = 1000 * kMs;
    uint32_t index_ = 0;
};

// The threading mode: true for the evaluation pool.
class AllocationFailure : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        KestFaultInjectAlloc(0);
        frame_.assign((size_t)kPitch * kMaxHeight, 0);
        TrackerPool::Get();
    }
    void TearDown() override
    {
        KestFaultInjectAlloc(0);
        EXPECT_EQ(TrackerPool::Get().Breaches(), 0) << TrackerPool::Get().FirstBreach();
    }

    std::vector<uint64_t> CountAllocations()
    {
        std::vector<uint64_t> counts;
        KestFaultInjectAlloc(0);
        Scenario(frame_, GetParam()).Run(kSteps, 0, &counts);
        return counts;
    }

    std::vector<uint8_t> frame_;
};

TEST_P(AllocationFailure, ScenarioAllocatesTheSameEveryTime)
{
    // Only host threads allocate, so the sequence does not depend on timing.
    std::vector<uint64_t> first = CountAllocations();
    std::vector<uint64_t> second = CountAllocations();
    EXPECT_EQ(first, second);
    ASSERT_EQ(first.size(), kSteps);
    EXPECT_EQ(first[0], 1u) << "create: the manager only";
    for (size_t i = 0; i < kSteps; ++i) {
        if (kScenario[i].kind == kPool) {
            EXPECT_EQ(first[i], GetParam() ? kPoolAllocations : 0u) << "the pool and its threads";
        }
        if (kScenario[i].kind == kInit) {
            EXPECT_EQ(first[i], 1u) << StepName(kScenario[i]) << ": the history only";
        }
        if (kScenario[i].kind == kRegion) {
            EXPECT_EQ(first[i], GetParam() ? 3u : 5u) << StepName(kScenario[i]);
        }
        if (kScenario[i].kind == kDestroy) {
            EXPECT_EQ(first[i], 0u) << "destruction allocates nothing";
        }
    }
}

TEST_P(AllocationFailure, EveryAllocationOfTheScenarioMayFail)
{
    std::vector<uint64_t> counts = CountAllocations();
    ASSERT_EQ(counts.size(), kSteps);
    uint64_t total = 0;
    for (uint64_t c : counts)
        total += c;
    ASSERT_GT(total, 20u);

    uint64_t exercised = 0;
    uint64_t heapBefore = HeapBytesInUse(); // after two whole runs: caches are warm
    for (uint64_t k = 1; k <= total; ++k) {
        size_t step = 0;
        uint64_t before = 0;
        while (before + counts[step] < k)
            before += counts[step++];
        SCOPED_TRACE("allocation " + std::to_string(k) + " of " + std::to_string(total) + ": " +
                     StepName(kScenario[step]) + ", its allocation " + std::to_string(k - before));
        KestFaultInjectAlloc(k);
        Scenario(frame_, GetParam()).Run(step, k - before, nullptr);
        // The one failure must have happened where the count said.
        EXPECT_GE(KestFaultInjectAlloc(0), k);
        // Everything the processor held is back: a leak on a failure path
        // shows here, at the point that caused it.
        uint64_t heapAfter = HeapBytesInUse();
        EXPECT_LE(heapAfter, heapBefore + kHeapSlack) << "heap grew by " << heapAfter - heapBefore;
        ++exercised;
        if (HasFatalFailure() || ::testing::Test::HasFailure())
            break;
    }
    EXPECT_EQ(exercised, total);
    printf("allocation failure points exercised: %llu of %llu\n", (unsigned long long)exercised,
           (unsigned long long)total);
}

INSTANTIATE_TEST_SUITE_P(ThreadingModes, AllocationFailure, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& mode) {
                             return std::string(mode.param ? "Pool" : "Workers");
                         });

// A block larger than the frame leaves the region without any block to test;
// its scratch buffer must not be allocated at the block's size (up to 1 GiB).
TEST(OversizedBlocks, TakeNoScratchOfTheirSize)
{
    CKestBaseVideoProcessor* processor = CreateVideoProcessor();
    ASSERT_NE(processor, nullptr);
    processor->Initialize(160, 120);
    uint64_t before = HeapBytesInUse();
    for (int32_t id = 1; id <= 3; ++id) {
        RegionRecord record(id, 160, 120, 40, 1, 0);
        record.config.blockWidth = 65520;
        record.config.blockHeight = 65520;
        record.config.sensitivityCount = 0; // no block: no entry needed
        EXPECT_EQ(processor->SetParam(VP_PARAM_MOTION_REGION, &record.config), S_OK);
    }
    uint64_t grown = HeapBytesInUse() - before;
    EXPECT_LT(grown, 1u << 20) << "three regions without blocks hold " << grown << " bytes";
    delete processor;
}

} // namespace
