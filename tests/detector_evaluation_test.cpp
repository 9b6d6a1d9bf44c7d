// Evaluation of queued times: the hold rule, skipped times and their pins,
// and the comparison interval.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "detector_support.h"

namespace kest_test {
namespace {

using Probe = CKestMotionDetectorProbe;

struct HoldStep {
    FrameTime t;
    int32_t motion;
    int32_t reports;      // state reported by this step, or -1 for none
    int32_t state;        // reportedState afterwards
    FrameTime lastMotion; // lastMotionTime afterwards
};

static const FrameTime kWrapLast = INT64_MAX - 2 * kSec;

// Hold of 5 s. The comparison is strict: a frame exactly 5 s after the last
// motion changes nothing, the next tick reports. Times may wrap.
static const HoldStep kHoldSteps[] = {
    {0, 0, -1, 0, 0}, // first frame sets the last-motion time
    {1 * kSec, 0, -1, 0, 0},
    {2 * kSec, 1, 1, 1, 2 * kSec}, // motion is reported at once
    {4 * kSec, 0, -1, 1, 2 * kSec},
    {7 * kSec, 0, -1, 1, 2 * kSec},    // exactly the hold
    {7 * kSec + 1, 0, 0, 0, 2 * kSec}, // one tick past it
    {8 * kSec, 1, 1, 1, 8 * kSec},
    {11 * kSec, 1, -1, 1, 11 * kSec}, // motion again: no call, hold restarts
    {16 * kSec, 0, -1, 1, 11 * kSec},
    {16 * kSec + 1, 0, 0, 0, 11 * kSec},
    {17 * kSec, 0, -1, 0, 11 * kSec},
    {kWrapLast, 1, 1, 1, kWrapLast},
    {INT64_MIN + 3 * kSec - 1, 0, -1, 1, kWrapLast}, // exactly 5 s across the wrap
    {INT64_MIN + 3 * kSec, 0, 0, 0, kWrapLast},
};

TEST(DetectorEvaluation, HoldRule)
{
    Rig rig(10, 5);
    ASSERT_EQ(S_OK, rig.configured);
    size_t calls = 0;
    for (const HoldStep& s : kHoldSteps) {
        SCOPED_TRACE(testing::Message() << "step at " << s.t << ", motion " << s.motion);
        Probe::UpdateReportedState(rig.detector, s.t, s.motion);
        std::vector<Call> made = rig.recorder.Calls();
        if (s.reports < 0) {
            EXPECT_EQ(calls, made.size());
        } else {
            ASSERT_EQ(calls + 1, made.size());
            EXPECT_EQ((Call{7, s.t, s.reports, false}), made.back());
        }
        calls = made.size();
        EXPECT_EQ(s.state, Probe::ReportedState(rig.detector));
        EXPECT_EQ(s.lastMotion, Probe::LastMotionTime(rig.detector));
    }
}

// Clear waits for every pin, so it returns only if each evaluation released
// what it took.
static void ExpectClearReturns(Rig& rig)
{
    std::atomic<bool> cleared(false);
    CKestFrameHistory* history = rig.history.get();
    std::thread clearer([&] {
        history->Clear();
        cleared = true;
    });
    if (!rig.recorder.WaitFor([&] { return cleared.load(); })) {
        ADD_FAILURE() << "a pin was never released; Clear is still waiting";
        std::fflush(stdout);
        std::_Exit(1);
    }
    clearer.join();
}

TEST(DetectorEvaluation, SkippedTimesReleaseTheirPins)
{
    Rig rig(10, 1);
    ASSERT_EQ(S_OK, rig.configured);
    rig.history.Store(1 * kSec, 0);
    rig.history.Store(2 * kSec, 200);
    CKestMotionDetector* d = rig.detector;
    ASSERT_EQ(0, d->PostFrameTime(1 * kSec / 2));       // no frame covers it
    ASSERT_EQ(0, d->PostFrameTime(1 * kSec + 5 * kMs)); // none covers its reference
    ASSERT_EQ(0, d->PostFrameTime(2 * kSec + 5 * kMs)); // both found: motion
    ASSERT_TRUE(rig.WaitReadIndex(3));
    std::vector<Call> expected = {{7, 2 * kSec + 5 * kMs, 1, true}};
    EXPECT_EQ(expected, rig.recorder.Calls());
    ExpectClearReturns(rig);
}

// With interval 0 every frame is compared with itself (pinned and released
// twice), whatever the frames around it hold.
TEST(DetectorEvaluation, IntervalZeroNeverReports)
{
    Rig rig(0, 1);
    ASSERT_EQ(S_OK, rig.configured);
    rig.history.Store(1 * kSec, 0);
    rig.history.Store(2 * kSec, 200);
    rig.history.Store(3 * kSec, 0);
    rig.history.Store(4 * kSec, 200);
    const FrameTime times[] = {1 * kSec, 2 * kSec, 2 * kSec + 5 * kMs, 3 * kSec, 4 * kSec};
    for (FrameTime t : times)
        ASSERT_EQ(0, rig.detector->PostFrameTime(t));
    ASSERT_TRUE(rig.WaitReadIndex(5));
    EXPECT_TRUE(rig.recorder.Calls().empty());
    ExpectClearReturns(rig);
}

} // namespace
} // namespace kest_test
