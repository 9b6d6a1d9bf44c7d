// The detector's queue of frame times and its worker: order, capacity,
// draining on destruction, restart, and wake-ups.
#include <thread>
#include <vector>

#include "detector_support.h"

namespace kest_test {
namespace {

using Probe = CKestMotionDetectorProbe;

TEST(DetectorQueue, FullAtOneHundredAndResumesWhenASlotFrees)
{
    Rig rig;
    ASSERT_EQ(S_OK, rig.configured);
    rig.Step(1 * kSec, true);  // reports 1
    rig.Step(3 * kSec, false); // reports 0
    rig.Step(5 * kSec, true);  // would report 1: dropped
    rig.Step(6 * kSec, true);  // reports 1
    rig.Step(8 * kSec, false); // would report 0: dropped
    rig.recorder.HoldFrom(1);
    CKestMotionDetector* d = rig.detector;

    ASSERT_EQ(0, d->PostFrameTime(1 * kSec));
    ASSERT_TRUE(rig.WaitCalls(1));
    ASSERT_EQ(0, d->PostFrameTime(3 * kSec));
    for (int i = 1; i <= 98; ++i) // before every stored frame: skipped
        ASSERT_EQ(0, d->PostFrameTime(-i));
    Probe::Queue full = Probe::QueueOf(d);
    EXPECT_EQ(100, full.Occupied());
    EXPECT_EQ(0, full.readIndex);
    EXPECT_EQ(0, full.writeIndex);
    EXPECT_EQ(1 * kSec, full.slots[0]) << "the time under evaluation keeps its slot";

    EXPECT_EQ(0, d->PostFrameTime(5 * kSec));
    Probe::Queue after = Probe::QueueOf(d);
    EXPECT_EQ(0, after.writeIndex);
    EXPECT_FALSE(after.Holds(5 * kSec));

    rig.recorder.Allow(1); // the worker moves on to 3 s and is held again
    ASSERT_TRUE(rig.WaitCalls(2));
    EXPECT_EQ(99, Probe::QueueOf(d).Occupied());
    EXPECT_EQ(0, d->PostFrameTime(6 * kSec));
    EXPECT_EQ(0, d->PostFrameTime(8 * kSec));
    Probe::Queue resumed = Probe::QueueOf(d);
    EXPECT_EQ(6 * kSec, resumed.slots[0]);
    EXPECT_EQ(1, resumed.writeIndex);
    EXPECT_FALSE(resumed.Holds(8 * kSec));

    rig.recorder.AllowAll();
    ASSERT_TRUE(rig.recorder.WaitFor([&] { return Probe::QueueOf(d).Occupied() == 0; }));
    std::vector<Call> expected = {
        {7, 1 * kSec, 1, true}, {7, 3 * kSec, 0, false}, {7, 6 * kSec, 1, false}};
    EXPECT_EQ(expected, rig.recorder.Calls());
}

// Every second frame shows motion and the frames lie farther apart than the
// hold, so every evaluation reports and the callbacks give the order.
TEST(DetectorQueue, OneHundredFiftyPostsInOrderWrapBothPositions)
{
    Rig rig;
    ASSERT_EQ(S_OK, rig.configured);
    const int kPosts = 150;
    for (int k = 0; k < kPosts; ++k)
        rig.Step((k + 1) * 2 * kSec, k % 2 == 0);
    for (int k = 0; k < kPosts; ++k) {
        ASSERT_EQ(0, rig.detector->PostFrameTime((k + 1) * 2 * kSec));
        ASSERT_TRUE(rig.WaitReadIndex((k + 1) % kTimeQueueSlots)) << "post " << k;
    }
    std::vector<Call> calls = rig.recorder.Calls();
    ASSERT_EQ((size_t)kPosts, calls.size());
    for (int k = 0; k < kPosts; ++k)
        EXPECT_EQ((Call{7, (k + 1) * 2 * kSec, k % 2 == 0 ? 1 : 0, false}), calls[k]);
    Probe::Queue q = Probe::QueueOf(rig.detector);
    EXPECT_EQ(50, q.readIndex);
    EXPECT_EQ(50, q.writeIndex);
    EXPECT_EQ(0, q.Occupied());
}

TEST(DetectorQueue, DestructionEvaluatesEveryQueuedTimeFirst)
{
    Rig rig;
    ASSERT_EQ(S_OK, rig.configured);
    rig.Step(1 * kSec, true);
    rig.Step(3 * kSec, false);
    rig.Step(4 * kSec, true);
    rig.recorder.HoldFrom(1);
    CKestMotionDetector* d = rig.detector;
    ASSERT_EQ(0, d->PostFrameTime(1 * kSec));
    ASSERT_TRUE(rig.WaitCalls(1));
    ASSERT_EQ(0, d->PostFrameTime(3 * kSec));
    ASSERT_EQ(0, d->PostFrameTime(4 * kSec));

    rig.detector = nullptr;
    std::thread destroyer([d] { delete d; });
    bool stopping = rig.recorder.WaitFor([&] { return Probe::StopRequested(d); });
    rig.recorder.AllowAll();
    destroyer.join();
    EXPECT_TRUE(stopping);
    std::vector<Call> expected = {
        {7, 1 * kSec, 1, true}, {7, 3 * kSec, 0, false}, {7, 4 * kSec, 1, false}};
    EXPECT_EQ(expected, rig.recorder.Calls());
}

// Restart is made while the worker is held in an evaluation with two times
// waiting behind it.
TEST(DetectorQueue, RestartDropsWaitingTimesAndKeepsSettingsAndState)
{
    Rig rig;
    ASSERT_EQ(S_OK, rig.configured);
    rig.Step(1 * kSec, true);  // reports 1
    rig.Step(3 * kSec, false); // dropped: would report 0
    rig.Step(4 * kSec, true);  // dropped
    rig.Step(5 * kSec, false); // first after the restart: hold starts here
    rig.Step(5 * kSec + 500 * kMs, false);
    rig.Step(6 * kSec + 500 * kMs, false); // more than 1 s after 5 s: reports 0
    rig.recorder.HoldFrom(1);
    CKestMotionDetector* d = rig.detector;
    const uint16_t* map = Probe::Map(d);
    ASSERT_EQ(0, d->PostFrameTime(1 * kSec));
    ASSERT_TRUE(rig.WaitCalls(1));
    ASSERT_EQ(0, d->PostFrameTime(3 * kSec));
    ASSERT_EQ(0, d->PostFrameTime(4 * kSec));

    std::thread restarter([d] { d->Restart(); });
    bool stopping = rig.recorder.WaitFor([&] { return Probe::StopRequested(d); });
    Probe::Queue whileStopping = Probe::QueueOf(d);
    rig.recorder.AllowAll();
    restarter.join();
    ASSERT_TRUE(stopping);
    EXPECT_EQ(0, whileStopping.Occupied());
    EXPECT_EQ(0, whileStopping.writeIndex);

    Probe::Queue q = Probe::QueueOf(d);
    EXPECT_EQ(0, q.readIndex);
    EXPECT_EQ(0, q.writeIndex);
    EXPECT_EQ(0, q.Occupied());
    EXPECT_EQ(kNoTime, Probe::LastMotionTime(d));
    EXPECT_EQ(1, Probe::ReportedState(d));
    EXPECT_FALSE(Probe::StopRequested(d));
    EXPECT_TRUE(Probe::HasWorker(d));
    EXPECT_EQ(7, d->RegionId());
    EXPECT_EQ(10, d->IntervalMs());
    EXPECT_EQ(1, Probe::HoldSeconds(d));
    EXPECT_EQ(16, Probe::BlockWidth(d));
    EXPECT_EQ(16, Probe::BlockHeight(d));
    EXPECT_EQ(map, Probe::Map(d));
    EXPECT_TRUE(Probe::HasScratch(d));
    EXPECT_EQ(1u, rig.recorder.Calls().size());

    ASSERT_EQ(0, d->PostFrameTime(5 * kSec));
    ASSERT_EQ(0, d->PostFrameTime(5 * kSec + 500 * kMs));
    ASSERT_EQ(0, d->PostFrameTime(6 * kSec + 500 * kMs));
    ASSERT_TRUE(rig.WaitReadIndex(3));
    std::vector<Call> calls = rig.recorder.Calls();
    ASSERT_EQ(2u, calls.size());
    EXPECT_EQ((Call{7, 6 * kSec + 500 * kMs, 0, false}), calls[1]);
    EXPECT_TRUE(calls[1].firstOnItsThread) << "reported from the new worker";
}

// The time whose frame started the history again after a step back of the
// clock rebases the region's times, in queue order; when the queue is full
// and that time is dropped, the next time taken does it instead. Here the
// region is in motion from 1 s with a hold of 1 s: 6 s, compared with the
// 1-s frame, is still, and would report it had the hold not been rebased on
// 6 s.
TEST(DetectorQueue, StepOfADroppedTimeMarksTheNextTimeTaken)
{
    for (bool dropped : {false, true}) {
        SCOPED_TRACE(dropped ? "the step's time dropped" : "the step's time queued");
        Rig rig;
        ASSERT_EQ(S_OK, rig.configured);
        rig.Step(1 * kSec, true); // reports 1
        rig.recorder.HoldFrom(1);
        CKestMotionDetector* d = rig.detector;
        ASSERT_EQ(0, d->PostFrameTime(1 * kSec));
        ASSERT_TRUE(rig.WaitCalls(1));
        for (int i = 1; i <= 99; ++i) // before every stored frame: skipped
            ASSERT_EQ(0, d->PostFrameTime(-i));
        if (dropped) {
            EXPECT_EQ(100, Probe::QueueOf(d).Occupied());
            ASSERT_EQ(0, d->PostFrameTime(5 * kSec, true));
            EXPECT_FALSE(Probe::QueueOf(d).Holds(5 * kSec));
        }
        rig.recorder.AllowAll();
        ASSERT_TRUE(rig.recorder.WaitFor([&] { return Probe::QueueOf(d).Occupied() == 0; }));
        ASSERT_EQ(0, d->PostFrameTime(6 * kSec, !dropped));
        ASSERT_TRUE(rig.recorder.WaitFor([&] { return Probe::QueueOf(d).Occupied() == 0; }));
        EXPECT_EQ(6 * kSec, Probe::LastMotionTime(d));
        EXPECT_EQ(1u, rig.recorder.Calls().size());
    }
}

// A time posted just after the worker found its queue empty, and before it
// went back to sleep, is evaluated without any further post.
TEST(DetectorQueue, TimePostedAsTheDrainEndsIsNotLeftWaiting)
{
    Rig rig;
    ASSERT_EQ(S_OK, rig.configured);
    rig.Step(1 * kSec, true);
    rig.recorder.onFirstDrain = [&rig] { rig.detector->PostFrameTime(1 * kSec); };
    ASSERT_EQ(0, rig.detector->PostFrameTime(-1)); // skipped: no frame that early
    ASSERT_TRUE(rig.WaitCalls(1));
    EXPECT_EQ((Call{7, 1 * kSec, 1, true}), rig.recorder.Calls()[0]);
}

} // namespace
} // namespace kest_test
