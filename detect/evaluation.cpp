// Evaluation of one queued frame time: the two pinned frames, the block match,
// the motion state with its hold time, and the host's callback.
#include "motion_detector.h"

#include "block_match.h"
#include "frame_history.h"
#include "kest_atomic.h"

// Runs on the worker only. Both pins taken here are released on every path.
// Regions of the processor that compare the same two frames in the same
// block size share the frames' zero-displacement sums, kept with the pair in
// the history under the block size.
void CKestMotionDetector::EvaluateFrameTime(FrameTime t)
{
    const FrameTime r = KestTimeMinus(t, (int64_t)intervalMs * kTicksPerMillisecond);
    PairShareRequest share = {0, 0, 0};
    if (KestAtomicLoad32(&sharingSums))
        share = SumsShareRequest();
    FramePair pair;
    if (!frameHistory->PinFramePair(t, r, share, &pair))
        return;
    int32_t motion = DetectMotion(pair);
    UpdateReportedState(t, motion);
    frameHistory->UnpinFramePair(pair);
}

// The hold is measured from a last-motion time that already includes t, and
// the state is stored before the host hears of it.
void CKestMotionDetector::UpdateReportedState(FrameTime t, int32_t motion)
{
    FrameTime last = KestAtomicLoad64(&lastMotionTime);
    if (motion || last == kNoTime) {
        last = t;
        KestAtomicStore64(&lastMotionTime, t);
    }
    if (motion == reportedState)
        return;
    if (reportedState != 0 && KestTimeDiff(t, last) <= (int64_t)holdSeconds * kTicksPerSecond)
        return;
    reportedState = motion;
    callback(regionId, t, motion, context);
}

int32_t CKestMotionDetector::DetectMotion(const FramePair& pair)
{
    BlockMatchInput in;
    in.current = pair.current;
    in.reference = pair.reference;
    in.currentStride = pair.stride;
    in.referenceStride = pair.stride;
    in.shared = SharedSums{pair.shared, pair.shareLock, pair.shareProgress};
    in.grid = grid;
    in.sensitivityMap = sensitivityMap;
    in.blockScratch = blockScratch;
    return KestBlockMatch(in) ? 1 : 0;
}
