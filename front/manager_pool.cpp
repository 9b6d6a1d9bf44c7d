// The processor on the process's evaluation pool: joining and leaving it,
// and the pool task that evaluates the regions.
//
// Every frame asks for the processor's one task (ProcessFrame), which
// evaluates a round: the first queued time of each region in slot order,
// back to back on one pool thread, so that regions that share their sums
// find them filled in this thread's cache, and a frame wakes one thread
// rather than one per region. A round that leaves times queued asks for
// another, which the pool runs behind the tasks already waiting, so that
// processors take turns. A region's strand is held by one thread at a time,
// which keeps its evaluations in order; a region whose callback blocks keeps
// its strand and its thread, while the task goes on on another (the strand's
// hand-off, motion_detector.h).
#include "motion_detector_manager.h"

#include "auto_lock.h"
#include "extension_fields.h"
#include "kest_debug.h"
#include "motion_detector.h"

bool CKestMotionDetectorManager::HasRegions() const
{
    for (int i = 0; i < kRegionSlots; ++i) {
        if (detectors[i])
            return true;
    }
    return false;
}

static uint32_t PoolThreadsFor(uint32_t asked)
{
    const uint32_t threads = asked ? asked : KestCpuCount();
    if (threads < VP_POOL_THREADS_MIN)
        return VP_POOL_THREADS_MIN;
    return threads > VP_POOL_THREADS_MAX ? VP_POOL_THREADS_MAX : threads;
}

// A detector is made for the pool or for a worker of its own, so the mode
// changes only while there is none.
int32_t CKestMotionDetectorManager::SetEvaluationPool(const void* value)
{
    if (ReadField<uint32_t>(value, 0) < sizeof(EvaluationPool))
        return E_INVALIDARG;
    const uint32_t enable = ReadField<uint32_t>(value, offsetof(EvaluationPool, enable));
    if (enable > 1)
        return E_INVALIDARG;
    const uint32_t threads = ReadField<uint32_t>(value, offsetof(EvaluationPool, threads));
    CAutoLock lock(&managerLock);
    if ((enable == 1) == (pool != nullptr))
        return S_OK;
    if (HasRegions())
        return VP_E_INVALID_STATE;
    if (enable == 0) {
        LeavePool();
        return S_OK;
    }
    KestThreadPool* joined = KestPoolAcquire(PoolThreadsFor(threads));
    if (!joined)
        return E_OUTOFMEMORY;
    KestPoolTaskInit(&poolTask, joined, RunPoolRound, this);
    pool = joined;
    return S_OK;
}

// From a callback the processor has a region, so its pool stays as it is.
int32_t CKestMotionDetectorManager::GetEvaluationPool(void* value)
{
    if (ReadField<uint32_t>(value, 0) < sizeof(EvaluationPool))
        return E_INVALIDARG;
    uint32_t threads;
    if (CalledFromOwnWorker()) {
        threads = KestPoolThreadCount(pool);
    } else {
        CAutoLock lock(&managerLock);
        threads = KestPoolThreadCount(pool);
    }
    WriteField<uint32_t>(value, offsetof(EvaluationPool, enable), threads ? 1u : 0u);
    WriteField<uint32_t>(value, offsetof(EvaluationPool, threads), threads);
    return S_OK;
}

// With every region gone, a round may still be queued or running over the
// empty table; once the task rests no pool thread touches this processor.
void CKestMotionDetectorManager::LeavePool()
{
    if (!pool)
        return;
    KestPoolWaitIdle(&poolTask);
    KestPoolRelease(pool);
    pool = nullptr;
}

void CKestMotionDetectorManager::RunPoolRound(KestPoolTask* task, KestPoolWorker* worker)
{
    ((CKestMotionDetectorManager*)task->owner)->EvaluatePoolRound(worker);
}

// A strand given up with its time evaluated may be removed at once, and a
// task handed off runs elsewhere: after either this round touches nothing.
void CKestMotionDetectorManager::EvaluatePoolRound(KestPoolWorker* worker)
{
    bool more = false;
    for (int i = 0; i < kRegionSlots; ++i) {
        CKestMotionDetector* detector = ClaimStrandOf(i);
        if (!detector)
            continue;
        const CKestMotionDetector::StrandStep step = detector->EvaluateClaimed(worker);
        if (step == CKestMotionDetector::kStrandLetGo)
            return;
        more = more || step == CKestMotionDetector::kStrandHasMore;
    }
    if (more)
        KestPoolSchedule(&poolTask);
}

// The table lock keeps the slot's detector while its strand is claimed; a
// claimed strand keeps it from then on, as a removal waits for the strand.
CKestMotionDetector* CKestMotionDetectorManager::ClaimStrandOf(int slot)
{
    CAutoLock table(&tableLock);
    CKestMotionDetector* detector = detectors[slot];
    return detector && detector->ClaimStrand() ? detector : nullptr;
}
