// One motion region: its settings, its queue of frame times and its worker,
// or, on the pool, the strand that pool threads evaluate the queue on.
#ifndef KEST_DETECT_MOTION_DETECTOR_H
#define KEST_DETECT_MOTION_DETECTOR_H

#include <stdint.h>

#include "KestMotionDetect.h"
#include "block_grid.h"
#include "block_match.h"
#include "frame_history.h"
#include "kest_memory.h"
#include "kest_platform.h"
#include "kest_thread_pool.h"
#include "kest_time.h"

static const int32_t kTimeQueueSlots = VP_TIME_QUEUE_DEPTH;

// The ranges a region's settings are brought into.
static const uint16_t kLongestIntervalMs = VP_INTERVAL_MS_MAX;
static const uint16_t kShortestHoldSeconds = VP_HOLD_SECONDS_MIN;
static const uint16_t kLongestHoldSeconds = VP_HOLD_SECONDS_MAX;

// How a region decides beyond its record; the defaults are the contract.
struct DetectionOptions {
    uint32_t flags = 0;            // VP_REGION_*
    uint32_t minFailingBlocks = 1; // at least 1
    int64_t minDurationTicks = 0;
    uint32_t noiseFloor = 0;  // 0..kNoiseFloorMax
    uint32_t globalShift = 0; // 0..kGlobalShiftMax
    uint32_t speckShare = 0;  // 0..kSpeckShareMax

    // What the history must reduce each frame into for these options
    // (kReduce... bits): the mean image, with its luma for the phases, or
    // the contract's image.
    uint32_t Reductions() const;
    // The block match's policy for them.
    BlockMatchPolicy Policy() const;
};

// Where the last evaluation found failing blocks, as the host reads it.
struct BlockReport {
    FrameTime time = kNoTime;
    uint64_t failing = 0;
    uint32_t firstColumn = 0, firstRow = 0, lastColumn = 0, lastRow = 0;
    bool complete = false;
};

class CKestMotionDetector {
public:
    KEST_CLASS_ALLOCATION

    // Starts the worker at once. A detector whose lock, event or thread could
    // not be created is never ready. Each worker this detector runs stores
    // its thread's identity in *workerThreadId while it runs, and 0 once it
    // has ended, so that its owner can recognise calls made from it.
    //
    // onPool: the detector has no worker and no event; its queue is a strand
    // (below) that its owner's pool task evaluates, and the thread that holds
    // the strand stores its identity in *workerThreadId while it holds it.
    CKestMotionDetector(CKestFrameHistory* history, uint32_t width, uint32_t height,
                        KestThreadId* workerThreadId = nullptr, bool onPool = false);
    // Ends the worker after it has evaluated every queued time (on the pool:
    // waits until the strand has), then frees.
    ~CKestMotionDetector();
    CKestMotionDetector(const CKestMotionDetector&) = delete;
    CKestMotionDetector& operator=(const CKestMotionDetector&) = delete;

    int32_t Configure(const MotionRegionConfig* config); // 0, E_POINTER or E_FAIL
    // 0 taken or dropped, 1 not ready. clockSteppedBack: the history started
    // again at t (its clock stepped back beyond the span); the region's times
    // from before t are rebased on t when t is evaluated, in queue order. A
    // step whose time is dropped marks the next time taken.
    int32_t PostFrameTime(FrameTime t, bool clockSteppedBack = false);
    // Ends the worker after it has evaluated every queued time (on the pool:
    // waits until the strand has evaluated them all and nobody holds it). The
    // destructor does the same; an owner calls this first to have the
    // detector evaluated out while waiters can still find it.
    void StopWorker();
    // Drops the waiting times and replaces the worker (on the pool: waits for
    // the evaluation that runs, if any); keeps the settings and the reported
    // state.
    void Restart();

    // The strand, on the pool: the queue's times are evaluated in order, one
    // at a time, by whichever pool thread holds the strand, and by no other.
    // ClaimStrand gives the strand to the calling thread when a time is
    // queued and nobody holds it (false otherwise); the claimer then calls
    // EvaluateClaimed once, from the run of the pool task `worker` runs, which
    // evaluates the queue's first time and gives the strand up. Before it
    // calls the host back it hands that task off (KestPoolHandOff), so that a
    // slow callback holds this thread and this strand alone; it gives the
    // hold back, asking for the task to run again, once the strand is free.
    // kStrandLetGo: the task was handed off or the detector freed itself (its
    // owner went away in the callback): the caller touches neither the task
    // nor the owner any more.
    enum StrandStep { kStrandDone, kStrandHasMore, kStrandLetGo };
    bool ClaimStrand();
    StrandStep EvaluateClaimed(KestPoolWorker* worker);

    // The options take effect at the next evaluation. False, with the
    // options the region had kept, when there is no memory for what they
    // need (the workspace of the tolerant policy).
    bool SetOptions(const DetectionOptions& options);
    // What the history must reduce frames into for the options set last
    // (kReduce... bits; 0 while the detector is not ready). Any thread.
    uint32_t Reductions();
    // The last evaluation's report, and the grid's number of blocks; bitmap,
    // unless null, receives its failing blocks when bitmapBytes holds them
    // all. False when it was too small (nothing written to it).
    bool ReadReport(BlockReport* report, uint64_t* blocks, uint8_t* bitmap, uint64_t bitmapBytes);

    // Widens pending by the times its queued evaluations will look up: each
    // queued time and the time one interval before it. False when the queue
    // has no room for another time.
    bool AddQueuedLookups(PendingLookups* pending);

    // Waiting for evaluation, from any host thread, without the owner's
    // lock. A waiter registers with AddWaiter while the owner guarantees the
    // detector exists (false: never had a worker, nothing to wait for), reads
    // PostedCount, waits with WaitEvaluated until that many times have been
    // evaluated (or taken out of the queue by Restart) and no evaluation of
    // them runs, or until the monotonic clock (KestMonotonicMs) reaches
    // deadlineMs, kNoDeadline waiting without limit (false when the deadline
    // came first), and leaves with RemoveWaiter. Destruction waits for the
    // registered waiters to leave; they do once the queue is evaluated out.
    static const uint64_t kNoDeadline = UINT64_MAX;
    bool AddWaiter();
    uint64_t PostedCount();
    bool WaitEvaluated(uint64_t postedCount, uint64_t deadlineMs);
    void RemoveWaiter();

    // For an owner that goes away from within this detector's own callback,
    // on its worker thread (the host deleted the processor there), and so
    // cannot wait for the worker: gives up the frames of the evaluation that
    // made the callback, while the history still exists, and forgets the
    // history and the owner. Once the callback returns the worker evaluates
    // nothing more, frees the detector and ends, its thread released without
    // a join. On the pool it gives the task's hold back at once (without a
    // run again), and the strand's thread frees the detector once the
    // callback returns. The owner must not touch the detector after this call.
    void ReleaseFromOwnCallback();

    int32_t RegionId() const { return regionId; }
    uint16_t IntervalMs() const { return intervalMs; }

    // The pair share its evaluations would keep their zero-displacement sums
    // in (key: the block size): bytes 0 when the region would gain nothing
    // from one, having no block or too few tested blocks in the rows it
    // tests, or when it is not ready.
    PairShareRequest SumsShareRequest() const;
    // The sharing its evaluations take the pair's share with (null: none,
    // they sum alone); none until its owner, which sees the other regions,
    // hands one over (CKestSumsSharing::Regroup). Any thread.
    void ShareSums(CKestSumsSharing* with);

private:
#if KEST_TEST_HOOKS
    friend struct CKestMotionDetectorProbe;
#endif

    static uint32_t WorkerThreadProc(void* arg);
    void RunWorker();
    void DrainQueue();
    FrameTime PeekQueue(bool* clockSteppedBack);
    void RebaseTimes(FrameTime stepTime);
    void ReleasePair();
    void FreeFromWorker();
    void RetireQueueHead();
    void RetireLocked();
    bool RetireClaimed();
    void WaitStrandAtRest(bool untilEmpty);
    void HandOffBeforeCallback();
    void PublishRunner(KestThreadId id);
    bool HasRunner() const;
    bool IsReady() const;
    KestCriticalSection* Lock();
    void StartWorker();
    void EmptyQueue();
    int32_t TakeSettings(const MotionRegionConfig* config, uint16_t width, uint16_t height,
                         uint64_t blocks, int32_t enabled);
    void EvaluateFrameTime(FrameTime t);
    void UpdateReportedState(FrameTime t, int32_t motion);
    void TakePendingOptions();
    void PublishReport(FrameTime t, const BlockMatchResult& result);
    int32_t DetectMotion(const FramePair& pair, CKestSumsSharing* sharing);
    PairShareRequest ShareRequestFor(uint32_t reductions) const;
    PairShareRequest OwnShareRequest() const;
    bool MakeWorkspace(const DetectionOptions& o, BlockMatchWorkspace* made, uint8_t** memory);

    CKestFrameHistory* frameHistory;
    KestCriticalSection detectorLock;
    uint32_t frameWidth;
    uint32_t frameHeight;
    int32_t regionId;
    int32_t enable;
    uint16_t intervalMs;
    uint16_t holdSeconds;
    uint16_t blockWidth;
    uint16_t blockHeight;
    uint16_t* sensitivityMap;
    MotionCallback callback;
    uint64_t context;
    uint8_t* blockScratch;
    int32_t reportedState;
    FrameTime lastMotionTime; // atomic: Restart clears it beside an evaluation
    KestThreadHandle workerThread;
    KestEventHandle wakeEvent;
    bool onPool;                          // a strand, without worker or event
    bool strandHeld;                      // under detectorLock: a pool thread holds the strand
    KestPoolWorker* strandWorker;         // the strand's: its thread's worker, until handed off
    KestPoolTask* heldTask;               // the strand's: the task handed off, held until free
    int32_t stopRequested;                // atomic
    FrameTime timeQueue[kTimeQueueSlots]; // under detectorLock
    // 1 where the time's frame started the history again after a step back.
    uint8_t steppedBack[kTimeQueueSlots]; // under detectorLock
    bool stepPending;                     // under detectorLock: a marked time was dropped
    int32_t readIndex;                    // under detectorLock
    int32_t writeIndex;                   // under detectorLock
    uint64_t postedCount;                 // under detectorLock: times queued
    uint64_t evaluatedCount;              // under detectorLock: queued times done with
    int32_t waiters;                      // under detectorLock: registered waiters
    BlockGrid grid;                       // from the frame and block sizes, once configured
    bool sumsShareable;                   // SumsShareRequest is not empty
    CKestSumsSharing* sumsSharing;        // atomic: ShareSums
    DetectionOptions options;             // the worker's
    DetectionOptions pendingOptions;      // under detectorLock
    BlockMatchWorkspace workspace;        // the worker's: room for options
    uint8_t* workspaceMemory;             // the worker's: workspace's one allocation
    BlockMatchWorkspace pendingWorkspace; // under detectorLock: for pendingOptions
    uint8_t* pendingWorkspaceMemory;      // under detectorLock
    uint32_t latestReductions;            // under detectorLock: of the options set last
    int32_t optionsPending;               // atomic: pendingOptions holds news
    FrameTime failingSince;               // the worker's: start of a run of failing evaluations
    BlockMatchResult matchResult;         // the worker's: the last evaluation's blocks
    FramePair heldPair;                   // the worker's: pinned while holdsPair
    bool holdsPair;                       // the worker's
    bool releasesItself;                  // the worker's: ReleaseFromOwnCallback was called
    // Two bitmaps of grid.Blocks() bits: the worker fills one while the host
    // may read the other, published with its report under detectorLock.
    uint8_t* reportBits;
    uint8_t* workBits;
    uint64_t reportBitBytes;
    BlockReport report; // under detectorLock
    bool lockReady;     // detectorLock and queueDrained exist
    // Bound to detectorLock; woken when the queue empties, for waiters at
    // every evaluation, and when a waiter leaves.
    KestCondition queueDrained;
    KestThreadId* workerThreadId;
#if KEST_TEST_HOOKS
    // Test build only: called by the worker each time it has found its queue
    // empty; set before the first post.
    void (*queueDrainedHook)(void* arg);
    void* queueDrainedHookArg;
#endif
};

#endif
