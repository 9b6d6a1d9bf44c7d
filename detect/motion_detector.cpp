// The region detector: settings, the queue of frame times and the worker
// thread that evaluates them in posting order, or the strand that pool
// threads evaluate them on.
#include "motion_detector.h"

#include <string.h>

#include "auto_lock.h"
#include "block_match.h"
#include "frame_history.h"
#include "kest_atomic.h"

static int32_t NextSlot(int32_t slot)
{
    return slot + 1 == kTimeQueueSlots ? 0 : slot + 1;
}

static uint16_t ClampHoldSeconds(uint16_t seconds)
{
    if (seconds < kShortestHoldSeconds)
        return kShortestHoldSeconds;
    return seconds > kLongestHoldSeconds ? kLongestHoldSeconds : seconds;
}

static uint16_t ClampIntervalMs(uint16_t ms)
{
    return ms > kLongestIntervalMs ? kLongestIntervalMs : ms;
}

CKestMotionDetector::CKestMotionDetector(CKestFrameHistory* history, uint32_t width,
                                         uint32_t height, KestThreadId* workerId, bool pooled)
    : frameHistory(history), frameWidth(width), frameHeight(height), regionId(0), enable(0),
      intervalMs(30), holdSeconds(5), blockWidth(16), blockHeight(16), sensitivityMap(nullptr),
      callback(nullptr), context(0), blockScratch(nullptr), reportedState(0),
      lastMotionTime(kNoTime), workerThread(nullptr), wakeEvent(nullptr), onPool(pooled),
      strandHeld(false), strandWorker(nullptr), heldTask(nullptr), stopRequested(0),
      stepPending(false), readIndex(0), writeIndex(0), postedCount(0), evaluatedCount(0),
      waiters(0), grid(KestBlockGridOf(0, 0, 0, 0)), sumsShareable(false), sumsSharing(nullptr),
      workspace(), workspaceMemory(nullptr), pendingWorkspace(), pendingWorkspaceMemory(nullptr),
      latestReductions(kReducePoint), optionsPending(0), failingSince(kNoTime), heldPair(),
      holdsPair(false), releasesItself(false), reportBits(nullptr), workBits(nullptr),
      reportBitBytes(0), lockReady(false), workerThreadId(workerId)
#if KEST_TEST_HOOKS
      ,
      queueDrainedHook(nullptr), queueDrainedHookArg(nullptr)
#endif
{
    for (int32_t i = 0; i < kTimeQueueSlots; ++i) {
        timeQueue[i] = kNoTime;
        steppedBack[i] = 0;
    }
    lockReady = KestLockInit(&detectorLock);
    if (lockReady && !KestConditionInit(&queueDrained)) {
        KestLockDelete(&detectorLock);
        lockReady = false;
    }
    if (onPool)
        return;
    wakeEvent = KestEventCreate();
    StartWorker();
}

CKestMotionDetector::~CKestMotionDetector()
{
    StopWorker();
    if (lockReady) {
        // The queue is evaluated out, so every waiter is on its way out.
        CAutoLock lock(&detectorLock);
        while (waiters > 0)
            KestConditionWait(&queueDrained, &detectorLock);
    }
    KestEventClose(wakeEvent);
    KestFree(sensitivityMap);
    AlignedFree16(blockScratch);
    KestFree(workspaceMemory);
    KestFree(pendingWorkspaceMemory);
    if (lockReady) {
        KestConditionDelete(&queueDrained);
        KestLockDelete(&detectorLock);
    }
}

// Without a lock there is never a worker, so the fields need no guard.
KestCriticalSection* CKestMotionDetector::Lock()
{
    return lockReady ? &detectorLock : nullptr;
}

// A worker needs the lock and the event; without either none is started and
// the detector stays not ready.
void CKestMotionDetector::StartWorker()
{
    if (!lockReady || !wakeEvent)
        return;
    workerThread = KestThreadStart(WorkerThreadProc, this);
}

// Returns once the worker has evaluated what is queued and ended. A strand
// released from its own callback has nobody left to wait for it.
void CKestMotionDetector::StopWorker()
{
    if (onPool) {
        if (!releasesItself)
            WaitStrandAtRest(true);
        return;
    }
    if (!workerThread)
        return;
    KestAtomicStore32(&stopRequested, 1);
    KestEventSet(wakeEvent);
    KestThreadJoinAndClose(workerThread);
    workerThread = nullptr;
}

// A worker, or a strand: on the pool the lock is all a detector needs.
bool CKestMotionDetector::HasRunner() const
{
    return workerThread != nullptr || (onPool && lockReady);
}

bool CKestMotionDetector::IsReady() const
{
    return enable != 0 && sensitivityMap && blockScratch && frameHistory && callback && HasRunner();
}

// The record's identifier is taken before any check, so that a refused record
// leaves an inert region under the host's own identifier: a retry replaces it
// and a removal frees its slot, instead of each refusal using a slot up.
int32_t CKestMotionDetector::Configure(const MotionRegionConfig* config)
{
    if (!config)
        return E_POINTER;
    {
        CAutoLock lock(Lock());
        regionId = config->regionId;
    }
    if (!config->callback)
        return E_POINTER;
    if (!config->sensitivityMap && config->sensitivityCount != 0)
        return E_POINTER;
    uint16_t width = KestRoundBlockSize(config->blockWidth);
    uint16_t height = KestRoundBlockSize(config->blockHeight);
    // 64-bit: columns x rows may exceed 32 bits for very large frames.
    const uint64_t blocks = KestBlockGridOf(frameWidth, frameHeight, width, height).Blocks();
    if ((uint64_t)config->sensitivityCount < blocks)
        return E_FAIL;
    // Without a worker nothing would ever be evaluated: the settings are
    // taken, but the detector stays disabled for good, as after any refusal.
    bool canRun = HasRunner();
    int32_t result = TakeSettings(config, width, height, blocks, canRun ? config->enable : 0);
    if (result != S_OK)
        return result;
    return canRun ? S_OK : E_FAIL;
}

// Of the map only the grid's entries are copied: entries past the number of
// blocks are never used, so a count far above the real map costs neither
// memory nor reads past it. The two bitmaps of the block report share the
// map's allocation, after its entries.
int32_t CKestMotionDetector::TakeSettings(const MotionRegionConfig* config, uint16_t width,
                                          uint16_t height, uint64_t blocks, int32_t enabled)
{
    uint64_t mapBytes, allBytes;
    const uint64_t bitBytes = blocks / 8 + 1;
    if (!KestSizeMul(blocks, sizeof(uint16_t), &mapBytes) ||
        !KestSizeAdd(mapBytes, 2 * bitBytes, &allBytes))
        return E_FAIL;
    uint8_t* block = (uint8_t*)KestAllocZeroed(allBytes + sizeof(uint16_t));
    if (!block)
        return E_FAIL;
    uint16_t* map = (uint16_t*)block;

    CAutoLock lock(Lock());
    KestFree(sensitivityMap);
    sensitivityMap = map;
    reportBits = block + mapBytes + sizeof(uint16_t);
    workBits = reportBits + bitBytes;
    reportBitBytes = bitBytes;
    holdSeconds = ClampHoldSeconds(config->holdSeconds);
    intervalMs = ClampIntervalMs(config->intervalMs);
    if (blocks) // else the map address may be null
        memcpy(map, config->sensitivityMap, (size_t)mapBytes);
    callback = config->callback;
    context = config->context;
    blockWidth = width;
    blockHeight = height;
    grid = KestBlockGridOf(frameWidth, frameHeight, width, height);
    sumsShareable = KestSumsShareable(grid, map);
    enable = enabled;
    AlignedFree16(blockScratch);
    // A block larger than the frame is never tested or copied: its scratch
    // (up to 1 GiB for 65520 x 65520) would be held for nothing.
    uint64_t scratchBytes =
        grid.Empty() ? kBlockSizeStep * kBlockSizeStep / 4 : (uint64_t)grid.w * grid.h;
    blockScratch = (uint8_t*)AlignedAlloc16(scratchBytes);
    return blockScratch ? S_OK : E_FAIL;
}

PairShareRequest CKestMotionDetector::SumsShareRequest() const
{
    if (!IsReady() || !sumsShareable)
        return PairShareRequest{0, 0, 0};
    return ShareRequestFor(latestReductions);
}

PairShareRequest CKestMotionDetector::OwnShareRequest() const
{
    if (!IsReady() || !sumsShareable)
        return PairShareRequest{0, 0, 0};
    return ShareRequestFor(options.Reductions());
}

// Regions that compare different images of the same frames never share.
PairShareRequest CKestMotionDetector::ShareRequestFor(uint32_t reductions) const
{
    return KestSumsShareRequest(grid, (reductions & kReduceMean) ? kReduceMean : kReducePoint);
}

void CKestMotionDetector::ShareSums(CKestSumsSharing* with)
{
    KestAtomicStorePointer(&sumsSharing, with);
}

int32_t CKestMotionDetector::PostFrameTime(FrameTime t, bool clockSteppedBack)
{
    if (!IsReady())
        return S_FALSE;
    if (t == kNoTime) // would read as an empty slot
        return S_OK;
    CAutoLock lock(&detectorLock);
    if (timeQueue[writeIndex] == kNoTime) {
        timeQueue[writeIndex] = t;
        steppedBack[writeIndex] = clockSteppedBack || stepPending ? 1 : 0;
        stepPending = false;
        writeIndex = NextSlot(writeIndex);
        ++postedCount;
        if (!onPool)
            KestEventSet(wakeEvent);
    } else if (clockSteppedBack) {
        stepPending = true;
    }
    return S_OK;
}

void CKestMotionDetector::EmptyQueue()
{
    CAutoLock lock(Lock());
    for (int32_t i = 0; i < kTimeQueueSlots; ++i) {
        timeQueue[i] = kNoTime;
        steppedBack[i] = 0;
    }
    stepPending = false;
    readIndex = 0;
    writeIndex = 0;
    evaluatedCount = postedCount;
    KestAtomicStore64(&lastMotionTime, kNoTime);
    if (lockReady)
        KestConditionWakeAll(&queueDrained);
}

void CKestMotionDetector::Restart()
{
    EmptyQueue();
    if (onPool) {
        // The strand's thread may still be in the evaluation it took before.
        WaitStrandAtRest(false);
        EmptyQueue();
        failingSince = kNoTime;
        return;
    }
    StopWorker();
    // The last evaluation may have moved the read position and the
    // last-motion time after the first emptying.
    EmptyQueue();
    failingSince = kNoTime;
    if (wakeEvent)
        KestEventReset(wakeEvent);
    KestAtomicStore32(&stopRequested, 0);
    StartWorker();
}

uint32_t CKestMotionDetector::WorkerThreadProc(void* arg)
{
    ((CKestMotionDetector*)arg)->RunWorker();
    return 1;
}

// The event is reset before the drain, not after it: a time posted while the
// drain runs keeps its signal and so is taken without waiting for another
// post. The stop flag is read before the drain, so a stop seen here still
// lets every time posted before it be evaluated.
void CKestMotionDetector::RunWorker()
{
    if (workerThreadId)
        KestAtomicStore64(workerThreadId, KestCurrentThreadId());
    for (;;) {
        KestEventWait(wakeEvent);
        KestEventReset(wakeEvent);
        bool stop = KestAtomicLoad32(&stopRequested) != 0;
        DrainQueue();
        if (releasesItself) {
            FreeFromWorker();
            return;
        }
#if KEST_TEST_HOOKS
        if (queueDrainedHook)
            queueDrainedHook(queueDrainedHookArg);
#endif
        if (stop)
            break;
    }
    // The system may give this thread's identity to a new thread once this
    // one has ended.
    if (workerThreadId)
        KestAtomicStore64(workerThreadId, (KestThreadId)0);
}

// A detector released from its own callback evaluates nothing more: what is
// still queued would be reported to a host that has let the processor go.
void CKestMotionDetector::DrainQueue()
{
    bool stepTime = false;
    for (FrameTime t = PeekQueue(&stepTime); t != kNoTime; t = PeekQueue(&stepTime)) {
        if (stepTime)
            RebaseTimes(t);
        EvaluateFrameTime(t);
        if (releasesItself)
            return;
        RetireQueueHead();
    }
}

FrameTime CKestMotionDetector::PeekQueue(bool* clockSteppedBack)
{
    CAutoLock lock(&detectorLock);
    *clockSteppedBack = steppedBack[readIndex] != 0;
    return timeQueue[readIndex];
}

// The history started again at stepTime, after the clock stepped back: the
// times this region kept from before the step lie ahead of every time to
// come, so a hold or a minimum duration that was running would never end.
// Both count from the step instead.
void CKestMotionDetector::RebaseTimes(FrameTime stepTime)
{
    if (KestAtomicLoad64(&lastMotionTime) != kNoTime)
        KestAtomicStore64(&lastMotionTime, stepTime);
    if (failingSince != kNoTime)
        failingSince = stepTime;
}

// The slot keeps its time while it is evaluated and is emptied only now, so
// the time under evaluation counts as one of the queued. A slot that Restart
// emptied meanwhile was counted by it.
void CKestMotionDetector::RetireLocked()
{
    if (timeQueue[readIndex] != kNoTime)
        ++evaluatedCount;
    timeQueue[readIndex] = kNoTime;
    steppedBack[readIndex] = 0;
    readIndex = NextSlot(readIndex);
}

void CKestMotionDetector::RetireQueueHead()
{
    CAutoLock lock(&detectorLock);
    RetireLocked();
    if (waiters > 0 || timeQueue[readIndex] == kNoTime)
        KestConditionWakeAll(&queueDrained);
}

// ---- the strand ------------------------------------------------------------

bool CKestMotionDetector::ClaimStrand()
{
    if (!onPool || !lockReady)
        return false;
    CAutoLock lock(&detectorLock);
    if (strandHeld || timeQueue[readIndex] == kNoTime)
        return false;
    strandHeld = true;
    return true;
}

void CKestMotionDetector::PublishRunner(KestThreadId id)
{
    if (workerThreadId)
        KestAtomicStore64(workerThreadId, id);
}

// The strand's thread is this detector's worker while it holds the strand:
// calls from the callback are refused as from a worker's. Once the strand is
// given up the detector may be gone (its owner removes it as soon as it is
// at rest), so the hold is given back from a copy.
CKestMotionDetector::StrandStep CKestMotionDetector::EvaluateClaimed(KestPoolWorker* worker)
{
    PublishRunner(KestCurrentThreadId());
    strandWorker = worker;
    bool stepTime = false;
    const FrameTime t = PeekQueue(&stepTime);
    if (stepTime)
        RebaseTimes(t);
    EvaluateFrameTime(t);
    if (releasesItself) {
        delete this;
        return kStrandLetGo;
    }
    KestPoolTask* held = heldTask;
    heldTask = nullptr;
    strandWorker = nullptr;
    PublishRunner(0);
    const bool more = RetireClaimed();
    if (!held)
        return more ? kStrandHasMore : kStrandDone;
    KestPoolReleaseHold(held, true);
    return kStrandLetGo;
}

// A stop waits for the queue to empty and the strand to be free, a restart
// for the strand alone: both are woken here.
bool CKestMotionDetector::RetireClaimed()
{
    CAutoLock lock(&detectorLock);
    RetireLocked();
    strandHeld = false;
    const bool more = timeQueue[readIndex] != kNoTime;
    if (waiters > 0 || !more)
        KestConditionWakeAll(&queueDrained);
    return more;
}

// The owner has asked for its task whenever it queued a time, so the strand
// comes to rest without anything more from here.
void CKestMotionDetector::WaitStrandAtRest(bool untilEmpty)
{
    if (!lockReady)
        return;
    CAutoLock lock(&detectorLock);
    while (strandHeld || (untilEmpty && timeQueue[readIndex] != kNoTime))
        KestConditionWait(&queueDrained, &detectorLock);
}

// A callback may block for as long as the host likes: the rest of the task's
// run goes to another pool thread, and this one keeps only the strand.
void CKestMotionDetector::HandOffBeforeCallback()
{
    if (!strandWorker)
        return;
    heldTask = KestPoolHandOff(strandWorker);
    strandWorker = nullptr;
}

void CKestMotionDetector::ReleasePair()
{
    if (!holdsPair)
        return;
    holdsPair = false;
    frameHistory->UnpinFramePair(heldPair);
}

void CKestMotionDetector::ReleaseFromOwnCallback()
{
    ReleasePair();
    if (heldTask)
        KestPoolReleaseHold(heldTask, false);
    heldTask = nullptr;
    frameHistory = nullptr;
    if (workerThreadId)
        KestAtomicStore64(workerThreadId, (KestThreadId)0);
    workerThreadId = nullptr;
    releasesItself = true;
}

// The worker's last use of its detector: from here its thread only ends.
void CKestMotionDetector::FreeFromWorker()
{
    KestThreadDetach(workerThread);
    workerThread = nullptr;
    delete this;
}

uint32_t DetectionOptions::Reductions() const
{
    if (flags & VP_REGION_HALF_PIXEL)
        return kReduceMean | kReduceLuma;
    return (flags & VP_REGION_MEAN_IMAGE) ? kReduceMean : kReducePoint;
}

BlockMatchPolicy DetectionOptions::Policy() const
{
    BlockMatchPolicy policy;
    policy.minFailing = minFailingBlocks;
    policy.everyBlock = (flags & VP_REGION_EVERY_BLOCK) != 0;
    policy.edgeAware = (flags & VP_REGION_EDGE_AWARE) != 0;
    policy.lightTolerant = (flags & VP_REGION_LIGHT_TOLERANT) != 0;
    policy.noiseFloor = noiseFloor;
    policy.halfPixel = (flags & VP_REGION_HALF_PIXEL) != 0;
    policy.globalShift = globalShift;
    policy.speckShare = speckShare;
    return policy;
}

// The tolerant policy's room, in one allocation, sized for the grid: the
// parts the options use (none for the contract's, and then nothing is
// allocated).
bool CKestMotionDetector::MakeWorkspace(const DetectionOptions& o, BlockMatchWorkspace* made,
                                        uint8_t** memory)
{
    *made = BlockMatchWorkspace{nullptr, nullptr, nullptr};
    *memory = nullptr;
    const BlockMatchPolicy policy = o.Policy();
    if (!policy.Tolerant() || grid.Empty())
        return true;
    const uint64_t window = policy.halfPixel ? KestWindowBytes(grid) : 0;
    const uint64_t projections = policy.globalShift ? KestProjectionBytes(grid) : 0;
    const uint64_t pending = policy.speckShare ? KestPendingBytes(grid) : 0;
    uint64_t bytes, windowRounded;
    if ((policy.halfPixel && !window) || (policy.globalShift && !projections) ||
        (policy.speckShare && !pending) ||
        !KestSizeAdd(window, sizeof(uint64_t) - 1, &windowRounded) ||
        !KestSizeAdd(windowRounded & ~(uint64_t)(sizeof(uint64_t) - 1), projections, &bytes) ||
        !KestSizeAdd(bytes, pending + 1, &bytes))
        return false;
    uint8_t* block = (uint8_t*)KestAlloc(bytes);
    if (!block)
        return false;
    const uint64_t projectionsAt = windowRounded & ~(uint64_t)(sizeof(uint64_t) - 1);
    made->window = window ? block : nullptr;
    made->projections = projections ? (uint64_t*)(block + projectionsAt) : nullptr;
    made->pending = pending ? block + projectionsAt + projections : nullptr;
    *memory = block;
    return true;
}

bool CKestMotionDetector::SetOptions(const DetectionOptions& o)
{
    DetectionOptions taken = o;
    if (taken.minFailingBlocks == 0)
        taken.minFailingBlocks = 1;
    if (taken.flags & VP_REGION_HALF_PIXEL)
        taken.flags |= VP_REGION_MEAN_IMAGE;
    taken.noiseFloor = taken.noiseFloor > kNoiseFloorMax ? kNoiseFloorMax : taken.noiseFloor;
    taken.globalShift = taken.globalShift > kGlobalShiftMax ? kGlobalShiftMax : taken.globalShift;
    taken.speckShare = taken.speckShare > kSpeckShareMax ? kSpeckShareMax : taken.speckShare;
    BlockMatchWorkspace made;
    uint8_t* memory;
    if (!MakeWorkspace(taken, &made, &memory))
        return false;
    CAutoLock lock(Lock());
    KestFree(pendingWorkspaceMemory);
    pendingWorkspace = made;
    pendingWorkspaceMemory = memory;
    pendingOptions = taken;
    latestReductions = taken.Reductions();
    KestAtomicStore32(&optionsPending, 1);
    return true;
}

uint32_t CKestMotionDetector::Reductions()
{
    CAutoLock lock(Lock());
    return IsReady() ? latestReductions : 0;
}

// Runs on the worker between evaluations, so that an evaluation sees one set
// of options from start to end. The workspace of the options before is the
// worker's to free.
void CKestMotionDetector::TakePendingOptions()
{
    if (KestAtomicLoad32(&optionsPending) == 0)
        return;
    uint8_t* before;
    {
        CAutoLock lock(Lock());
        options = pendingOptions;
        before = workspaceMemory;
        workspace = pendingWorkspace;
        workspaceMemory = pendingWorkspaceMemory;
        pendingWorkspace = BlockMatchWorkspace{nullptr, nullptr, nullptr};
        pendingWorkspaceMemory = nullptr;
        KestAtomicStore32(&optionsPending, 0);
    }
    KestFree(before);
}

// The worker's bitmap becomes the report the host reads; the host's old one
// becomes the worker's next.
void CKestMotionDetector::PublishReport(FrameTime t, const BlockMatchResult& result)
{
    CAutoLock lock(Lock());
    uint8_t* published = workBits;
    workBits = reportBits;
    reportBits = published;
    report.time = t;
    report.failing = result.failing;
    report.firstColumn = result.firstColumn;
    report.firstRow = result.firstRow;
    report.lastColumn = result.lastColumn;
    report.lastRow = result.lastRow;
    report.complete = result.complete;
}

bool CKestMotionDetector::ReadReport(BlockReport* out, uint64_t* blocks, uint8_t* bitmap,
                                     uint64_t bitmapBytes)
{
    CAutoLock lock(Lock());
    *out = report;
    *blocks = grid.Blocks();
    const uint64_t needed = (grid.Blocks() + 7) / 8;
    if (!bitmap)
        return true; // the host asked for the counts only
    if (needed > bitmapBytes)
        return false;
    if (needed && reportBits)
        memcpy(bitmap, reportBits, (size_t)needed);
    else if (needed)
        memset(bitmap, 0, (size_t)needed);
    return true;
}

// The whole queue is visited, in any order its times came: a hundred
// comparisons beside a frame's reduction. A time whose interval reaches below
// the smallest time widens the range down to it.
bool CKestMotionDetector::AddQueuedLookups(PendingLookups* pending)
{
    if (!lockReady)
        return true; // never had a worker, so nothing was ever queued
    CAutoLock lock(&detectorLock);
    const int64_t interval = (int64_t)intervalMs * kTicksPerMillisecond;
    for (int32_t i = 0; i < kTimeQueueSlots; ++i) {
        const FrameTime t = timeQueue[i];
        if (t == kNoTime)
            continue;
        const FrameTime r = KestTimeMinus(t, interval);
        const FrameTime low = r <= t ? r : INT64_MIN;
        pending->lowest = !pending->any || low < pending->lowest ? low : pending->lowest;
        pending->highest = !pending->any || t > pending->highest ? t : pending->highest;
        pending->any = true;
    }
    return timeQueue[writeIndex] == kNoTime;
}

bool CKestMotionDetector::AddWaiter()
{
    if (!lockReady)
        return false; // never had a worker, so nothing was ever queued
    CAutoLock lock(&detectorLock);
    ++waiters;
    return true;
}

uint64_t CKestMotionDetector::PostedCount()
{
    CAutoLock lock(Lock());
    return postedCount;
}

void CKestMotionDetector::RemoveWaiter()
{
    CAutoLock lock(&detectorLock);
    --waiters;
    KestConditionWakeAll(&queueDrained);
}

bool CKestMotionDetector::WaitEvaluated(uint64_t posted, uint64_t deadlineMs)
{
    CAutoLock lock(&detectorLock);
    while (evaluatedCount < posted) {
        if (deadlineMs == kNoDeadline) {
            KestConditionWait(&queueDrained, &detectorLock);
            continue;
        }
        const uint64_t now = KestMonotonicMs();
        if (now >= deadlineMs)
            return false;
        const uint64_t left = deadlineMs - now;
        KestConditionWaitFor(&queueDrained, &detectorLock,
                             left > UINT32_MAX - 1 ? UINT32_MAX - 1 : (uint32_t)left);
    }
    return true;
}
