#include "motion_detector_manager.h"

#include <string.h>

#include "auto_lock.h"
#include "extension_fields.h"
#include "frame_history.h"
#include "half_luma.h"
#include "kest_atomic.h"
#include "kest_debug.h"
#include "motion_detector.h"

CKestMotionDetectorManager::CKestMotionDetectorManager()
    : frameHistory(nullptr), currentFrameTime(0), losslessIntake(false), intakeTimeoutMs(0),
      pool(nullptr), poolTask()
{
    for (int i = 0; i < kRegionSlots; ++i) {
        detectors[i] = nullptr;
        placements[i] = 0;
        workerThreads[i] = 0;
    }
}

CKestMotionDetectorManager* CKestMotionDetectorManager::Create()
{
    CKestMotionDetectorManager* manager = new CKestMotionDetectorManager();
    if (!manager)
        return nullptr;
    if (!KestLockInit(&manager->managerLock)) {
        // The destructor deletes the locks, so release the raw memory only.
        KestFree(manager);
        return nullptr;
    }
    if (!KestLockInit(&manager->tableLock)) {
        KestLockDelete(&manager->managerLock);
        KestFree(manager);
        return nullptr;
    }
    if (!manager->sumsSharing.Init()) {
        KestLockDelete(&manager->tableLock);
        KestLockDelete(&manager->managerLock);
        KestFree(manager);
        return nullptr;
    }
    return manager;
}

// Deleted from a callback, the calling worker cannot be waited for by its own
// thread: its detector lets its frames go now, while the history exists, and
// frees itself once the callback has returned. The other workers are stopped
// and waited for as always; on the pool, the pool task is let go last.
CKestMotionDetectorManager::~CKestMotionDetectorManager()
{
    const int own = OwnWorkerSlot();
    for (int i = 0; i < kRegionSlots; ++i) {
        if (i != own || !detectors[i]) {
            RemoveDetector(i);
            continue;
        }
        CKestMotionDetector* releasing = detectors[i];
        SetSlot(i, nullptr); // a round on another pool thread may look at the table
        releasing->ReleaseFromOwnCallback();
    }
    if (frameHistory)
        CKestFrameHistory::Destroy(frameHistory);
    frameHistory = nullptr;
    LeavePool();
    sumsSharing.Release();
    KestLockDelete(&tableLock);
    KestLockDelete(&managerLock);
}

int CKestMotionDetectorManager::OwnWorkerSlot() const
{
    const KestThreadId self = KestCurrentThreadId();
    for (int i = 0; i < kRegionSlots; ++i) {
        if (KestAtomicLoad64(&workerThreads[i]) == self)
            return i;
    }
    return -1;
}

bool CKestMotionDetectorManager::CalledFromOwnWorker() const
{
    return OwnWorkerSlot() >= 0;
}

// The first slot, first to third, whose region carries the identifier.
int CKestMotionDetectorManager::FindRegion(int32_t regionId) const
{
    for (int i = 0; i < kRegionSlots; ++i) {
        if (detectors[i] && detectors[i]->RegionId() == regionId)
            return i;
    }
    return -1;
}

void CKestMotionDetectorManager::Initialize(uint32_t width, uint32_t height)
{
    if (CalledFromOwnWorker())
        return;
    CAutoLock lock(&managerLock);
    if (width == frameWidth && height == frameHeight)
        return;
    for (int i = 0; i < kRegionSlots; ++i)
        RemoveDetector(i);
    if (frameHistory)
        CKestFrameHistory::Destroy(frameHistory);
    frameHistory = CKestFrameHistory::Create(width, height);
    frameWidth = width;
    frameHeight = height;
}

int32_t CKestMotionDetectorManager::Reserved1()
{
    return S_OK;
}
int32_t CKestMotionDetectorManager::Reserved2()
{
    return S_OK;
}
int32_t CKestMotionDetectorManager::Reserved3()
{
    return S_OK;
}

int32_t CKestMotionDetectorManager::Reset()
{
    if (CalledFromOwnWorker())
        return E_FAIL;
    CAutoLock lock(&managerLock);
    for (int i = 0; i < kRegionSlots; ++i) {
        if (detectors[i])
            detectors[i]->Restart();
    }
    if (frameHistory)
        frameHistory->Clear();
    return S_OK;
}

int32_t CKestMotionDetectorManager::GetParam(uint32_t id, void* value)
{
    if (!value)
        return E_POINTER;
    if (id == VP_PARAM_MOTION_REGION)
        return S_OK;
    if (id == VP_PARAM_REGION_BLOCKS)
        return GetBlockReport(value);
    if (id == VP_PARAM_EVALUATION_POOL)
        return GetEvaluationPool(value);
    if (id == VP_PARAM_MOTION_STATUS) {
        if (CalledFromOwnWorker())
            return E_FAIL;
        CAutoLock lock(&managerLock);
        int32_t status = 0;
        for (int i = 0; i < kRegionSlots; ++i) {
            if (detectors[i])
                status = 1;
        }
        memcpy(value, &status, sizeof(status));
        return S_FALSE;
    }
    return S_FALSE;
}

int32_t CKestMotionDetectorManager::SetParam(uint32_t id, const void* value)
{
    if (!value)
        return E_POINTER;
    if (CalledFromOwnWorker())
        return E_FAIL;
    if (id == VP_PARAM_WAIT_FOR_EVALUATION)
        return WaitForEvaluation(value);
    if (id == VP_PARAM_REGION_OPTIONS)
        return SetRegionOptions(value);
    if (id == VP_PARAM_LOSSLESS_INTAKE)
        return SetLosslessIntake(value);
    if (id == VP_PARAM_EVALUATION_POOL)
        return SetEvaluationPool(value);
    CAutoLock lock(&managerLock);
    if (id == VP_PARAM_MOTION_REGION)
        return SetMotionRegion((const MotionRegionConfig*)value);
    if (id == VP_PARAM_FRAME_TIME) {
        memcpy(&currentFrameTime, value, sizeof(currentFrameTime));
        return S_FALSE;
    }
    return S_FALSE;
}

// Never takes managerLock, which a frame held up by a callback, a region
// change or another thread's call may hold for long: the timeout counts from
// the call. What is waited for is fixed when the call begins: the times handed
// over so far; frames handed over meanwhile go on and are not waited for.
int32_t CKestMotionDetectorManager::WaitForEvaluation(const void* value)
{
    EvaluationWait wait;
    memcpy(&wait.size, value, sizeof wait.size);
    if (wait.size < sizeof(EvaluationWait))
        return E_INVALIDARG;
    memcpy(&wait.timeoutMs, (const uint8_t*)value + offsetof(EvaluationWait, timeoutMs),
           sizeof wait.timeoutMs);
    return WaitEvaluatedUntil(wait.timeoutMs);
}

// Waits for the times handed over so far. Called alone or under managerLock
// (the lossless intake); it takes only the table lock, briefly.
int32_t CKestMotionDetectorManager::WaitEvaluatedUntil(uint32_t timeoutMs)
{
    const uint64_t deadline = timeoutMs == VP_WAIT_FOREVER ? CKestMotionDetector::kNoDeadline
                                                           : KestMonotonicMs() + timeoutMs;
    uint32_t placement[kRegionSlots];
    uint64_t posted[kRegionSlots];
    {
        CAutoLock table(&tableLock);
        for (int i = 0; i < kRegionSlots; ++i) {
            placement[i] = placements[i];
            posted[i] = detectors[i] ? detectors[i]->PostedCount() : 0;
        }
    }
    for (int i = 0; i < kRegionSlots; ++i) {
        if (!WaitForSlot(i, placement[i], posted[i], deadline))
            return VP_E_TIMEOUT;
    }
    return S_OK;
}

// A slot given another detector since the call began was evaluated out
// first: a detector is stopped before it leaves its slot (RemoveDetector).
bool CKestMotionDetectorManager::WaitForSlot(int slot, uint32_t placement, uint64_t posted,
                                             uint64_t deadlineMs)
{
    CKestMotionDetector* detector;
    {
        CAutoLock table(&tableLock);
        detector = detectors[slot];
        if (placements[slot] != placement || !detector || !detector->AddWaiter())
            return true;
    }
    const bool evaluated = detector->WaitEvaluated(posted, deadlineMs);
    detector->RemoveWaiter();
    return evaluated;
}

int32_t CKestMotionDetectorManager::SetLosslessIntake(const void* value)
{
    if (ReadField<uint32_t>(value, 0) < sizeof(LosslessIntake))
        return E_INVALIDARG;
    const uint32_t enable = ReadField<uint32_t>(value, offsetof(LosslessIntake, enable));
    if (enable > 1)
        return E_INVALIDARG;
    CAutoLock lock(&managerLock);
    losslessIntake = enable == 1;
    intakeTimeoutMs = ReadField<uint32_t>(value, offsetof(LosslessIntake, timeoutMs));
    return S_OK;
}

static const uint32_t kKnownRegionFlags = VP_REGION_EDGE_AWARE | VP_REGION_LIGHT_TOLERANT |
                                          VP_REGION_EVERY_BLOCK | VP_REGION_MEAN_IMAGE |
                                          VP_REGION_HALF_PIXEL;
// The record's first version ended after minDurationMs.
static const uint32_t kFirstOptionsSize = offsetof(RegionDetectionOptions, noiseFloor);

// A field the host's record holds, or its default (0) past the record's size.
template <typename Field>
static Field ReadFieldWithin(const void* record, uint32_t size, size_t offset)
{
    return offset + sizeof(Field) <= size ? ReadField<Field>(record, offset) : Field(0);
}

int32_t CKestMotionDetectorManager::SetRegionOptions(const void* value)
{
    const uint32_t size = ReadField<uint32_t>(value, 0);
    if (size < kFirstOptionsSize)
        return E_INVALIDARG;
    DetectionOptions options;
    options.flags = ReadField<uint32_t>(value, offsetof(RegionDetectionOptions, flags));
    if (options.flags & ~kKnownRegionFlags)
        return E_INVALIDARG;
    options.minFailingBlocks =
        ReadField<uint32_t>(value, offsetof(RegionDetectionOptions, minFailingBlocks));
    options.minDurationTicks =
        (int64_t)ReadField<uint32_t>(value, offsetof(RegionDetectionOptions, minDurationMs)) *
        kTicksPerMillisecond;
    options.noiseFloor =
        ReadFieldWithin<uint32_t>(value, size, offsetof(RegionDetectionOptions, noiseFloor));
    options.globalShift =
        ReadFieldWithin<uint32_t>(value, size, offsetof(RegionDetectionOptions, globalShift));
    options.speckShare =
        ReadFieldWithin<uint32_t>(value, size, offsetof(RegionDetectionOptions, speckShare));
    CAutoLock lock(&managerLock);
    const int slot =
        FindRegion(ReadField<int32_t>(value, offsetof(RegionDetectionOptions, regionId)));
    if (slot < 0)
        return VP_E_NO_REGION;
    if (!detectors[slot]->SetOptions(options))
        return VP_E_NO_MEMORY;
    UpdateSumsSharing();
    UpdateReductions();
    return S_OK;
}

static uint32_t Clamp32(uint64_t v)
{
    return v > UINT32_MAX ? UINT32_MAX : (uint32_t)v;
}

// From a host thread the region is found under the manager lock. From a
// worker thread (a callback) the lock is out of reach, but the worker's own
// slot is not: its detector was placed before the worker started and is
// removed only after it has ended, so the worker may read it, and only it.
int32_t CKestMotionDetectorManager::GetBlockReport(void* value)
{
    if (ReadField<uint32_t>(value, 0) < sizeof(RegionBlockReport))
        return E_INVALIDARG;
    const int32_t regionId = ReadField<int32_t>(value, offsetof(RegionBlockReport, regionId));
    uint8_t* bitmap = ReadField<uint8_t*>(value, offsetof(RegionBlockReport, bitmap));
    const uint32_t bitmapBytes =
        ReadField<uint32_t>(value, offsetof(RegionBlockReport, bitmapBytes));
    BlockReport report;
    uint64_t blocks = 0;
    bool bitmapWritten;
    const int own = OwnWorkerSlot();
    if (own >= 0) {
        if (!detectors[own] || detectors[own]->RegionId() != regionId)
            return E_FAIL;
        bitmapWritten = detectors[own]->ReadReport(&report, &blocks, bitmap, bitmapBytes);
    } else {
        CAutoLock lock(&managerLock);
        const int slot = FindRegion(regionId);
        if (slot < 0)
            return VP_E_NO_REGION;
        bitmapWritten = detectors[slot]->ReadReport(&report, &blocks, bitmap, bitmapBytes);
    }
    WriteField<uint32_t>(value, offsetof(RegionBlockReport, blocks), Clamp32(blocks));
    WriteField<uint32_t>(value, offsetof(RegionBlockReport, failingBlocks),
                         Clamp32(report.failing));
    WriteField<uint32_t>(value, offsetof(RegionBlockReport, firstColumn), report.firstColumn);
    WriteField<uint32_t>(value, offsetof(RegionBlockReport, firstRow), report.firstRow);
    WriteField<uint32_t>(value, offsetof(RegionBlockReport, lastColumn), report.lastColumn);
    WriteField<uint32_t>(value, offsetof(RegionBlockReport, lastRow), report.lastRow);
    WriteField<FrameTime>(value, offsetof(RegionBlockReport, time), report.time);
    WriteField<uint32_t>(value, offsetof(RegionBlockReport, complete), report.complete ? 1u : 0u);
    return bitmapWritten ? S_OK : VP_E_BUFFER_TOO_SMALL;
}

int32_t CKestMotionDetectorManager::SetMotionRegion(const MotionRegionConfig* config)
{
    KEST_ASSERT(KestLockHeldByCaller(&managerLock));
    // Only the identifier and the enable flag are read here; a record that
    // removes a region may carry anything else.
    int32_t regionId;
    int32_t enable;
    memcpy(&regionId, (const uint8_t*)config + offsetof(MotionRegionConfig, regionId), 4);
    memcpy(&enable, (const uint8_t*)config + offsetof(MotionRegionConfig, enable), 4);

    const int found = FindRegion(regionId);

    int32_t result = S_OK;
    if (found >= 0) {
        RemoveDetector(found);
        if (enable != 0)
            result = PlaceNewDetector(found, config);
    } else if (enable != 0) {
        int freeSlot = -1;
        for (int i = 0; i < kRegionSlots && freeSlot < 0; ++i) {
            if (!detectors[i])
                freeSlot = i;
        }
        result = freeSlot < 0 ? VP_E_NO_REGION_SLOT : PlaceNewDetector(freeSlot, config);
    }
    UpdateHistorySpan();
    return result;
}

int32_t CKestMotionDetectorManager::PlaceNewDetector(int slot, const MotionRegionConfig* config)
{
    KEST_ASSERT(KestLockHeldByCaller(&managerLock));
    CKestMotionDetector* detector = new CKestMotionDetector(frameHistory, frameWidth, frameHeight,
                                                            &workerThreads[slot], pool != nullptr);
    if (!detector)
        return VP_E_NO_MEMORY;
    SetSlot(slot, detector);
    return detector->Configure(config);
}

// The detector evaluates out what it was given while it is still in its
// slot, so that a waiter that no longer finds it may count it as done.
void CKestMotionDetectorManager::RemoveDetector(int slot)
{
    CKestMotionDetector* detector = detectors[slot];
    if (!detector)
        return;
    detector->StopWorker();
    SetSlot(slot, nullptr);
    delete detector;
}

void CKestMotionDetectorManager::SetSlot(int slot, CKestMotionDetector* detector)
{
    CAutoLock table(&tableLock);
    detectors[slot] = detector;
    ++placements[slot];
}

void CKestMotionDetectorManager::UpdateHistorySpan()
{
    KEST_ASSERT(KestLockHeldByCaller(&managerLock));
    if (!frameHistory)
        return;
    uint32_t longest = 0;
    for (int i = 0; i < kRegionSlots; ++i) {
        if (detectors[i] && detectors[i]->IntervalMs() > longest)
            longest = detectors[i]->IntervalMs();
    }
    frameHistory->SetSpan(CKestFrameHistory::SpanFor(longest));
    UpdateSumsSharing();
    UpdateReductions();
}

// The history reduces each frame into what its regions compare (the
// contract's image unless a region's options ask for the mean image and its
// phases), and nothing more.
void CKestMotionDetectorManager::UpdateReductions()
{
    KEST_ASSERT(KestLockHeldByCaller(&managerLock));
    if (!frameHistory)
        return;
    uint32_t reductions = 0;
    for (int i = 0; i < kRegionSlots; ++i) {
        if (detectors[i])
            reductions |= detectors[i]->Reductions();
    }
    frameHistory->SetReductions(reductions ? reductions : kReducePoint);
}

// Regions that compare the same two frames in the same block size share their
// zero-displacement sums (shared_sums.h).
void CKestMotionDetectorManager::UpdateSumsSharing()
{
    if (frameHistory)
        sumsSharing.Regroup(detectors, kRegionSlots, frameHistory);
}

// The buffer must hold every byte the reduction reads, and its rows must not
// overlap: a pitch below the bytes read of one row describes no real frame,
// and would let a tiny buffer stand for a frame of any height, whose stored
// copies the history would then have to allocate.
bool CKestMotionDetectorManager::FrameBufferUsable(uint64_t length, uint32_t pitch) const
{
    uint64_t rowBytesRead = 2 * (uint64_t)KestHalfLumaSourceWidth(frameWidth);
    if (frameHeight >= 4 && pitch < rowBytesRead)
        return false;
    return length >= frameHistory->BytesRead(pitch);
}

// Whether storing a frame under t and posting t now would lose what a region
// would have evaluated had it kept up: a time, for want of room in its
// queue, or the frames a queued time compares, changed by the store.
bool CKestMotionDetectorManager::StoreWouldLose(FrameTime t)
{
    KEST_ASSERT(KestLockHeldByCaller(&managerLock));
    PendingLookups pending = {false, 0, 0};
    for (int i = 0; i < kRegionSlots; ++i) {
        if (detectors[i] && !detectors[i]->AddQueuedLookups(&pending))
            return true;
    }
    return frameHistory->StoreChangesLookups(t, pending);
}

int32_t CKestMotionDetectorManager::ProcessFrame(const uint8_t* frame, uint64_t length,
                                                 uint32_t pitch)
{
    if (!frame || length == 0)
        return S_FALSE;
    if (CalledFromOwnWorker())
        return S_FALSE;
    CAutoLock lock(&managerLock);
    if (!frameHistory)
        return S_FALSE;
    if (!FrameBufferUsable(length, pitch))
        return S_FALSE;
    // Once every queue is empty nothing can be lost, and no worker queues a
    // time while managerLock is held.
    if (losslessIntake && StoreWouldLose(currentFrameTime)) {
        const int32_t waited = WaitEvaluatedUntil(intakeTimeoutMs);
        if (waited != S_OK)
            return waited;
    }
    // A clock that stepped back started the history again at this frame; the
    // regions rebase their times on it when they come to it in their queues.
    bool steppedBack = false;
    frameHistory->StoreFrame(frame, currentFrameTime, pitch, &steppedBack);
    for (int i = 0; i < kRegionSlots; ++i) {
        if (detectors[i])
            detectors[i]->PostFrameTime(currentFrameTime, steppedBack);
    }
    if (pool)
        KestPoolSchedule(&poolTask);
    return S_OK;
}
