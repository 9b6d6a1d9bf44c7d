// Evaluation of one queued frame time: the two pinned frames, the block match,
// the motion state with its hold time, and the host's callback.
#include "motion_detector.h"

#include "block_match.h"
#include "frame_history.h"
#include "kest_atomic.h"

// Runs on the worker only. Both pins taken here are released on every path,
// by the time the evaluation returns.
// Regions of the processor that compare the same two frames in the same
// block size share the frames' zero-displacement sums (shared_sums.h), kept
// with the pair in the history under the block size.
void CKestMotionDetector::EvaluateFrameTime(FrameTime t)
{
    TakePendingOptions();
    const FrameTime r = KestTimeMinus(t, (int64_t)intervalMs * kTicksPerMillisecond);
    CKestSumsSharing* sharing = KestAtomicLoadPointer(&sumsSharing);
    const PairShareRequest share = sharing ? OwnShareRequest() : PairShareRequest{0, 0, 0};
    if (!frameHistory->PinFramePair(t, r, share, &heldPair, options.Reductions()))
        return;
    holdsPair = true;
    int32_t motion = DetectMotion(heldPair, sharing);
    // Published before the callback, so that the callback reads this
    // evaluation's report.
    PublishReport(t, matchResult);
    // The callback may release the detector from its owner, and the pair
    // with it (ReleaseFromOwnCallback).
    UpdateReportedState(t, motion);
    ReleasePair();
}

// The hold is measured from a last-motion time that already includes t, and
// the state is stored before the host hears of it. While no motion is
// reported, failing evaluations count as motion only once they have lasted
// the minimum duration; the hold after it is the contract's.
void CKestMotionDetector::UpdateReportedState(FrameTime t, int32_t failed)
{
    if (!failed)
        failingSince = kNoTime;
    else if (failingSince == kNoTime)
        failingSince = t;
    int32_t motion = failed;
    if (failed && reportedState == 0 && options.minDurationTicks > 0 &&
        KestTimeDiff(t, failingSince) < options.minDurationTicks)
        motion = 0;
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
    HandOffBeforeCallback();
    callback(regionId, t, motion, context);
}

int32_t CKestMotionDetector::DetectMotion(const FramePair& pair, CKestSumsSharing* sharing)
{
    // The pair was pinned for the images the options compare.
    const bool mean = (options.Reductions() & kReduceMean) != 0;
    BlockMatchInput in;
    in.current = mean ? pair.currentMean : pair.current;
    in.reference = mean ? pair.referenceMean : pair.reference;
    in.currentStride = pair.stride;
    in.referenceStride = pair.stride;
    in.shared = SharedSums{pair.shared, sharing};
    in.grid = grid;
    in.sensitivityMap = sensitivityMap;
    in.blockScratch = blockScratch;
    in.referenceLuma = pair.referenceLuma;
    in.referenceLumaStride = pair.lumaStride;
    in.workspace = &workspace;
    matchResult.failedBits = workBits;
    return KestBlockMatchDetailed(in, options.Policy(), &matchResult);
}
