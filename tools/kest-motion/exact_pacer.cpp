/*
 * Decides before each frame whether the pending ones must be evaluated first. WaitBefore stores
 * the new time in the shadow history, then checks that the first pending frame and its reference,
 * one interval earlier, are still found there. After a wait the caller reports Waited, which
 * empties the pending count; Fed then records the frame.
 */
#include "exact_pacer.h"

#include "frame_clock.h"

namespace kest_tool {

ExactPacer::ExactPacer(uint32_t longestIntervalMs)
    : shadow(longestIntervalMs), interval(int64_t(longestIntervalMs) * kTicksPerMs),
      queueRoom(kest_analysis::TimeQueueSlots() - 1)
{
}

bool ExactPacer::WaitBefore(uint64_t sequence, int64_t t)
{
    // Subtracting as unsigned avoids signed overflow; an equal time does not count as forward.
    bool forward = !havePrevious || int64_t(uint64_t(t) - uint64_t(previousTime)) > 0;
    shadow.Store(sequence, t);
    waitAfter = !forward;
    if (pending == 0)
        return false;
    // With no interval above 0 the history keeps nothing: only the queues count.
    bool wait = !forward || pending >= queueRoom ||
                (interval > 0 && shadow.FrameAt(firstPendingTime) != firstPendingFrame) ||
                (referenceFrame >= 0 &&
                 shadow.FrameAt(int64_t(uint64_t(firstPendingTime) - uint64_t(interval))) !=
                     referenceFrame);
    if (wait)
        ++waits;
    return wait;
}

void ExactPacer::Waited()
{
    pending = 0;
}

void ExactPacer::Fed(uint64_t sequence, int64_t t)
{
    havePrevious = true;
    previousTime = t;
    if (pending++ > 0)
        return;
    firstPendingTime = t;
    firstPendingFrame = int64_t(sequence);
    referenceFrame =
        interval > 0 ? shadow.FrameAt(int64_t(uint64_t(t) - uint64_t(interval))) : int64_t(-1);
}

} // namespace kest_tool
