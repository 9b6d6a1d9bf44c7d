// The processor behind the exported interface: the region table, the frame
// history and the frame intake.
#ifndef KEST_FRONT_MOTION_DETECTOR_MANAGER_H
#define KEST_FRONT_MOTION_DETECTOR_MANAGER_H

#include <stdint.h>

#include "KestMotionDetect.h"
#include "kest_memory.h"
#include "kest_platform.h"
#include "kest_thread_pool.h"
#include "kest_time.h"
#include "shared_sums.h"

class CKestFrameHistory;
class CKestMotionDetector;

static const int kRegionSlots = VP_REGION_SLOTS;

class CKestMotionDetectorManager : public CKestBaseVideoProcessor {
public:
    KEST_CLASS_ALLOCATION

    // Null when memory or the lock cannot be had.
    static CKestMotionDetectorManager* Create();
    ~CKestMotionDetectorManager() override;

    void Initialize(uint32_t width, uint32_t height) override;
    int32_t Reserved1() override;
    int32_t Reset() override;
    int32_t Reserved2() override;
    int32_t GetParam(uint32_t id, void* value) override;
    int32_t SetParam(uint32_t id, const void* value) override;
    int32_t Reserved3() override;
    int32_t ProcessFrame(const uint8_t* frame, uint64_t length, uint32_t pitch) override;

private:
#if KEST_TEST_HOOKS
    friend struct CKestManagerProbe;
#endif
    CKestMotionDetectorManager();

    // True when the caller is one of this processor's worker threads, that
    // is, a callback: the operations that take managerLock refuse it, since
    // the manager may be waiting for that very worker under the lock.
    bool CalledFromOwnWorker() const;
    int32_t WaitForEvaluation(const void* value);
    int32_t WaitEvaluatedUntil(uint32_t timeoutMs);
    int32_t SetLosslessIntake(const void* value);
    int32_t SetEvaluationPool(const void* value);
    int32_t GetEvaluationPool(void* value);
    bool HasRegions() const;
    void LeavePool();
    static void RunPoolRound(KestPoolTask* task, KestPoolWorker* worker);
    void EvaluatePoolRound(KestPoolWorker* worker);
    CKestMotionDetector* ClaimStrandOf(int slot);
    bool StoreWouldLose(FrameTime t);
    bool WaitForSlot(int slot, uint32_t placement, uint64_t posted, uint64_t deadlineMs);
    int32_t SetRegionOptions(const void* value);
    int32_t GetBlockReport(void* value);
    int FindRegion(int32_t regionId) const;
    int OwnWorkerSlot() const;
    int32_t SetMotionRegion(const MotionRegionConfig* config);
    int32_t PlaceNewDetector(int slot, const MotionRegionConfig* config);
    void RemoveDetector(int slot);
    void SetSlot(int slot, CKestMotionDetector* detector);
    void UpdateHistorySpan();
    void UpdateSumsSharing();
    void UpdateReductions();
    bool FrameBufferUsable(uint64_t length, uint32_t pitch) const;

    // Changed under managerLock and tableLock together.
    CKestMotionDetector* detectors[kRegionSlots];
    // Counts the detectors each slot has been given, so that a waiter knows
    // its slot's detector for the one it started with.
    uint32_t placements[kRegionSlots];
    // The thread identity of each slot's running worker, or 0; written by the
    // workers themselves, read by any thread.
    KestThreadId workerThreads[kRegionSlots];
    CKestFrameHistory* frameHistory;
    CKestSumsSharing sumsSharing; // what its regions' shared sums wait by
    FrameTime currentFrameTime;
    // VP_PARAM_LOSSLESS_INTAKE, under managerLock.
    bool losslessIntake;
    uint32_t intakeTimeoutMs;
    // VP_PARAM_EVALUATION_POOL: the process's pool, or null for a worker per
    // region, and the task that evaluates the regions on it. Changed under
    // managerLock while the table is empty, so that a region's detector and
    // its strand never outlive the pool they were made for.
    KestThreadPool* pool;
    KestPoolTask poolTask;
    KestCriticalSection managerLock;
    // Lets waiters, which never take managerLock, find the detectors: held
    // only for a look at the table and a waiter's registration, never while
    // anything waits. Taken under managerLock, or alone; under it only a
    // detector's lock.
    KestCriticalSection tableLock;
};

#endif
