/*
 * Feeds frames to a processor and tracks how many it has evaluated. StartScan picks the mode; then
 * each frame goes through BeforeFrame, HandOver and KeepWithin in that order. WaitForEvaluation,
 * which the others rely on, moves the evaluated count up to the handed count.
 */
#include "frame_intake.h"

#include <algorithm>

#include "kest_feed.h"

namespace kest_tool {
namespace {

// A wait lasts at most this long in one call (lossless intake, waits for
// evaluation), so that an interruption is seen between calls.
const uint32_t kWaitSliceMs = 1000;

} // namespace

// Both arguments are kept as references and must outlive this object.
FrameIntake::FrameIntake(CKestBaseVideoProcessor& target, const std::atomic<bool>& flag)
    : processor(target), interrupted(flag)
{
}

bool FrameIntake::StartScan(bool eachFrame)
{
    // A zero timeout makes this a probe: S_FALSE is read as the library lacking the wait.
    EvaluationWait probe = {sizeof(EvaluationWait), 0};
    if (processor.SetParam(VP_PARAM_WAIT_FOR_EVALUATION, &probe) == S_FALSE)
        return false;
    if (eachFrame) {
        scan = Scan::kWaitPerFrame;
        return true;
    }
    const LosslessIntake intake = {sizeof(LosslessIntake), 1, kWaitSliceMs};
    scan = processor.SetParam(VP_PARAM_LOSSLESS_INTAKE, &intake) == S_OK ? Scan::kLossless
                                                                         : Scan::kWaitPerFrame;
    return true;
}

bool FrameIntake::WaitForEvaluation(uint32_t timeoutMs)
{
    EvaluationWait wait = {sizeof(EvaluationWait), std::min(timeoutMs, kWaitSliceMs)};
    for (;;) {
        const int32_t result = processor.SetParam(VP_PARAM_WAIT_FOR_EVALUATION, &wait);
        if (result == S_OK) {
            // Correct because frames are handed over on this same thread, so handed cannot grow
            // during the wait.
            evaluated = handed;
            if (onEvaluated)
                onEvaluated();
            return true;
        }
        if (result != VP_E_TIMEOUT || timeoutMs == 0 || interrupted.load())
            return false;
    }
}

void FrameIntake::BeforeFrame(int64_t t)
{
    // The other scan mode needs no wait here, as HandOver has already waited after the previous
    // frame.
    if (scan == Scan::kLossless && handed > 0 && KestWrappingDiff(t, previousTime) <= 0)
        WaitForEvaluation(VP_WAIT_FOREVER);
    previousTime = t;
}

int32_t FrameIntake::HandOver(const uint8_t* data, uint64_t length, uint32_t pitch, int64_t t)
{
    FrameTime time = t;
    processor.SetParam(VP_PARAM_FRAME_TIME, &time);
    int32_t result;
    for (;;) {
        result = processor.ProcessFrame(data, length, pitch);
        if (result != VP_E_TIMEOUT || interrupted.load())
            break;
    }
    ++handed;
    if (scan == Scan::kWaitPerFrame)
        WaitForEvaluation(VP_WAIT_FOREVER);
    return result;
}

void FrameIntake::KeepWithin(uint64_t mostAhead)
{
    if (scan != Scan::kLossless)
        return;
    // The zero-timeout look comes first because success refreshes evaluated without blocking. With
    // mostAhead 8, handed 20 and evaluated 12, a failed look leads to the full wait.
    if (!WaitForEvaluation(0) && handed - evaluated >= mostAhead)
        WaitForEvaluation(VP_WAIT_FOREVER);
}

} // namespace kest_tool
