/*
 * KestMotionDetectDll public interface.
 *
 * A host obtains a processor with CreateVideoProcessor(), gives it the frame
 * size with Initialize(), configures up to three motion regions with
 * SetParam(VP_PARAM_MOTION_REGION, &config), and then, for every captured YUY2
 * frame, calls SetParam(VP_PARAM_FRAME_TIME, &time) followed by
 * ProcessFrame(). Motion changes reach the host only through each region's
 * MotionCallback, on the region's own worker thread (or a thread of the
 * evaluation pool, VP_PARAM_EVALUATION_POOL). The processor is
 * destroyed with `delete`. Hosts in C use the C view at the end of this file.
 *
 * The layout of every type below is part of the binary contract.
 */
#ifndef KEST_MOTION_DETECT_H
#define KEST_MOTION_DETECT_H

#include <stddef.h>
#include <stdint.h>

/* KEST_MOTION_VERSION_MAJOR, _MINOR, _PATCH and _STRING: the release this
 * header belongs to, in a header the build generates from the project version
 * and installs beside this one. A copy of this header taken from the source
 * tree alone still compiles, without those macros. */
#if defined(__has_include)
#if __has_include("KestMotionDetectVersion.h")
#include "KestMotionDetectVersion.h"
#endif
#else
#include "KestMotionDetectVersion.h"
#endif

#if defined(_WIN32)
#if defined(KEST_BUILDING_LIBRARY)
#define KEST_API __declspec(dllexport)
#else
#define KEST_API __declspec(dllimport)
#endif
#else
#define KEST_API __attribute__((visibility("default")))
#endif

/* Time stamp in 100-ns ticks: 10,000 per millisecond. */
typedef int64_t FrameTime;
#define VP_TICKS_PER_MS ((int64_t)10000)
#define VP_TICKS_PER_SECOND ((int64_t)10000000)

/* Result codes, HRESULT style (32-bit signed). Hosts that include the Windows
 * headers first keep their own, identical definitions. */
#ifndef S_OK
#define S_OK ((int32_t)0)
#endif
#ifndef S_FALSE
#define S_FALSE ((int32_t)1)
#endif
#ifndef E_POINTER
#define E_POINTER ((int32_t)0x80004003u)
#endif
#ifndef E_FAIL
#define E_FAIL ((int32_t)0x80004005u)
#endif
/* SetParam(VP_PARAM_MOTION_REGION): all three region slots are taken. */
#define VP_E_NO_REGION_SLOT ((int32_t)-3)
/* SetParam(VP_PARAM_MOTION_REGION): no memory for the region's detector. */
#define VP_E_NO_MEMORY ((int32_t)-6)

/* Parameter identifiers for GetParam / SetParam. */
#define VP_PARAM_MOTION_REGION ((uint32_t)0x20000001u)
#define VP_PARAM_FRAME_TIME ((uint32_t)0x20000002u)
#define VP_PARAM_MOTION_STATUS ((uint32_t)0x21000001u)

/* Called on the region's worker thread (with the evaluation pool, the pool
 * thread that evaluates the region) when its reported state changes:
 * state 1 = motion, 0 = no motion. Must return promptly and must not call
 * Initialize, Reset, SetParam, ProcessFrame or GetParam(VP_PARAM_MOTION_STATUS)
 * (each is refused there and does nothing). It may delete the processor,
 * while no other thread calls it: the delete returns once the other regions'
 * workers have finished their queues, the times still queued for the calling
 * region are dropped, and that region's worker frees what it holds and ends
 * after this callback has returned (the library stays loaded until then). */
typedef void (*MotionCallback)(int32_t regionId, FrameTime time, int32_t state, uint64_t context);

/* ---- What a region is ---------------------------------------------------
 *
 * The rules below are the library's own, stated here for the hosts that
 * build records, maps and pictures; the library takes them from here.
 *
 * A processor holds VP_REGION_SLOTS regions. A record's settings are
 * brought into range, never refused: intervalMs is capped at
 * VP_INTERVAL_MS_MAX, holdSeconds held to VP_HOLD_SECONDS_MIN..
 * VP_HOLD_SECONDS_MAX. Each region queues at most VP_TIME_QUEUE_DEPTH
 * frame times; a time handed to a full queue is dropped. The history keeps
 * the frames of the longest interval of the regions and VP_HISTORY_MARGIN_MS
 * more (nothing while every interval is 0); a time whose frames have left it
 * when its region comes to it is skipped. */
#define VP_REGION_SLOTS 3
#define VP_INTERVAL_MS_MAX 1000
#define VP_HOLD_SECONDS_MIN 1
#define VP_HOLD_SECONDS_MAX 30
#define VP_TIME_QUEUE_DEPTH 100
#define VP_HISTORY_MARGIN_MS 500

/* The block grid. A block size the record asks for is rounded up to a
 * multiple of VP_BLOCK_SIZE_STEP pixels; 0 is taken as VP_BLOCK_SIZE_STEP and
 * anything above VP_BLOCK_SIZE_MAX as VP_BLOCK_SIZE_MAX (VP_BLOCK_SIZE). The
 * grid has frameWidth / width columns and frameHeight / height rows of whole
 * blocks (integer division, with the rounded sizes); pixels right of the last
 * column or below the last row belong to no block. A block covers width / 2
 * by height / 2 samples of the half-scale frame the regions compare: every
 * second luma sample of every second row, (frameWidth / 2) x (frameHeight /
 * 2) samples, sample j of row i being the luma of pixel 2 j of row 2 i; only
 * the pixels of whole runs of 16 in a row are reduced, and the last
 * (frameWidth % 16) / 2 samples of every row read as 0.
 * The map holds one entry per block in map order, row by row: block (row,
 * column) is entry row * columns + column, and a report's bitmap numbers its
 * blocks the same way. The macros evaluate their arguments more than once. */
#define VP_BLOCK_SIZE_STEP 16
#define VP_BLOCK_SIZE_MAX 65520
#define VP_BLOCK_SIZE(requested)                                                                   \
    ((requested) == 0 ? VP_BLOCK_SIZE_STEP                                                         \
     : (requested) > VP_BLOCK_SIZE_MAX                                                             \
         ? VP_BLOCK_SIZE_MAX                                                                       \
         : ((requested) + VP_BLOCK_SIZE_STEP - 1) / VP_BLOCK_SIZE_STEP * VP_BLOCK_SIZE_STEP)
#define VP_BLOCK_COLUMNS(frameWidth, blockWidth) ((frameWidth) / VP_BLOCK_SIZE(blockWidth))
#define VP_BLOCK_ROWS(frameHeight, blockHeight) ((frameHeight) / VP_BLOCK_SIZE(blockHeight))

/* A sensitivity entry: the low byte is the search radius in half-scale
 * samples, 0..VP_RADIUS_MAX, and any larger radius ignores the block; the
 * high byte is the threshold, the mean absolute difference per sample that
 * still matches, taken as VP_THRESHOLD_MAX when above. */
#define VP_RADIUS_MAX 39
#define VP_THRESHOLD_MAX 20
#define VP_SENSITIVITY_ENTRY(radius, threshold)                                                    \
    ((uint16_t)((((uint32_t)(threshold)&0xFFu) << 8) | ((uint32_t)(radius)&0xFFu)))
#define VP_ENTRY_TESTED(entry) (((uint32_t)(entry)&0xFFu) <= VP_RADIUS_MAX)
/* The entry that ignores its block. */
#define VP_IGNORED_ENTRY ((uint16_t)0x00FFu)

/* One motion region, with one sensitivity entry per block of its grid in map
 * order (above). */
struct MotionRegionConfig {
    int32_t reserved; /* not read */
    int32_t regionId;
    int32_t enable;       /* 0 removes the region */
    uint16_t intervalMs;  /* 0..VP_INTERVAL_MS_MAX */
    uint16_t holdSeconds; /* VP_HOLD_SECONDS_MIN..VP_HOLD_SECONDS_MAX */
    uint16_t blockWidth;  /* pixels, rounded as VP_BLOCK_SIZE says */
    uint16_t blockHeight; /* rows, rounded as VP_BLOCK_SIZE says */
    const uint16_t* sensitivityMap;
    uint32_t sensitivityCount;
    MotionCallback callback; /* required */
    uint64_t context;        /* handed back to every callback */
};

/* ---- Extensions ----------------------------------------------------------
 *
 * Identifiers from VP_PARAM_EXTENSION_FIRST to VP_PARAM_EXTENSION_LAST are
 * reserved for extensions of this interface; nothing else uses them. A build
 * that lacks an extension answers its identifier as it answers any identifier
 * it does not handle: 1, with nothing read or done. A host therefore probes
 * for an extension by calling it and checking for 1.
 *
 * Every extension record begins with its own size in bytes, a uint32_t the
 * host sets to sizeof the record it was compiled with. The library reads only
 * the fields that size covers and takes the defaults for the others, so a
 * record grows by appending fields and older hosts keep working; a size below
 * the record's first version is refused with E_INVALIDARG. A record that
 * concerns one region names it by regionId. An extension that waits, or takes
 * the processor's lock, is refused with E_FAIL when it is called from one of
 * the processor's own worker threads (that is, from a callback). Defaults
 * reproduce the behaviour of a host that never uses the extension. */
#define VP_PARAM_EXTENSION_FIRST ((uint32_t)0x4B450000u)
#define VP_PARAM_EXTENSION_LAST ((uint32_t)0x4B45FFFFu)

#ifndef E_INVALIDARG
#define E_INVALIDARG ((int32_t)0x80070057u)
#endif
/* HRESULT_FROM_WIN32(ERROR_TIMEOUT): a wait ran out of time. */
#define VP_E_TIMEOUT ((int32_t)0x800705B4u)

/* SetParam(VP_PARAM_WAIT_FOR_EVALUATION, &EvaluationWait): waits until every
 * region has evaluated every frame time handed to it before this call (no
 * evaluation of them runs any more), or until timeoutMs has passed since the
 * call. A host that feeds recorded video uses it to go as fast as the
 * detection allows without frame times being dropped from a full queue or
 * frames leaving the history before they are compared. The wait holds no
 * lock of the processor's: other calls go on meanwhile (frames they hand
 * over are not waited for), and neither they nor another waiter delay it.
 * Results: S_OK, every time evaluated (also when there is no region); VP_E_TIMEOUT,
 * the time ran out first; E_FAIL, called from a callback; E_INVALIDARG, size
 * below 8; E_POINTER, a null record. */
#define VP_PARAM_WAIT_FOR_EVALUATION ((uint32_t)0x4B450001u)
#define VP_WAIT_FOREVER ((uint32_t)0xFFFFFFFFu)

struct EvaluationWait {
    uint32_t size;      /* sizeof(EvaluationWait) */
    uint32_t timeoutMs; /* VP_WAIT_FOREVER waits without limit; 0 only looks */
};

/* HRESULT_FROM_WIN32(ERROR_NOT_FOUND): no region carries the identifier. */
#define VP_E_NO_REGION ((int32_t)0x80070490u)
/* HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER): a host buffer is too small. */
#define VP_E_BUFFER_TOO_SMALL ((int32_t)0x8007007Au)

/* SetParam(VP_PARAM_REGION_OPTIONS, &RegionDetectionOptions): how one region
 * decides. Every option is off by default, and with every option off a
 * region decides exactly as a region without options. The options apply
 * from the region's next evaluation on and last as long as the region: a
 * record that replaces the region starts again with every option off. The
 * record's size says which fields the host sent: fields past it are off.
 * The mean image and the half-pixel phases are kept by the history only for
 * frames stored while a region asks for them, so an evaluation whose frames
 * were stored before is skipped (as one whose frames are not in the history).
 * Results: S_OK; VP_E_NO_REGION, no region has regionId; E_INVALIDARG, size
 * below 20 or a flag this build does not know (so a host can probe for a
 * flag); VP_E_NO_MEMORY, no memory for what the options need (the region
 * keeps the options it had); E_FAIL, called from a callback; E_POINTER, a
 * null record. */
#define VP_PARAM_REGION_OPTIONS ((uint32_t)0x4B450002u)

/* A block next to the frame's edge also matches at a displacement that
 * reaches past the edge, compared on the part of the block that stays inside
 * the frame (at least half of it) against the limit for that many samples:
 * content that shifts in from outside the picture is not motion. */
#define VP_REGION_EDGE_AWARE ((uint32_t)0x1u)
/* A block also matches after the difference of mean luma between it and the
 * displaced position is taken away, up to VP_LIGHT_SHIFT_MAX levels: a
 * change of light is not motion, a textured object still is. */
#define VP_REGION_LIGHT_TOLERANT ((uint32_t)0x2u)
/* Every tested block is evaluated, also after the ones that decide, so that
 * the block report (VP_PARAM_REGION_BLOCKS) shows every failing block. Costs
 * more on frames with motion. */
#define VP_REGION_EVERY_BLOCK ((uint32_t)0x4u)
#define VP_LIGHT_SHIFT_MAX 64
/* The region compares the mean image instead of the half-scale frame: sample
 * j of row i is (Y(2i, 2j) + Y(2i, 2j+1) + Y(2i+1, 2j) + Y(2i+1, 2j+1) + 2)
 * >> 2, Y(r, p) the luma of pixel p of row r, over the same pixels (the last
 * (frameWidth % 16) / 2 samples of a row read as 0). It halves sensor noise
 * and takes every source row: ProcessFrame then reads (2 (frameHeight / 2) -
 * 1) x pitch + 2 x (frameWidth rounded down to 16) bytes, and refuses a
 * shorter buffer. */
#define VP_REGION_MEAN_IMAGE ((uint32_t)0x8u)
/* A block that no position matches may match the reference's mean image
 * started one pixel right, one pixel down, or both (its phases; the last
 * pixel column and row the mean reads are repeated where a phase needs one
 * more), at any position of the same windows: a shift of the picture by an
 * odd number of pixels is then an exact shifted copy. Implies
 * VP_REGION_MEAN_IMAGE; the history then keeps every frame's luma too. */
#define VP_REGION_HALF_PIXEL ((uint32_t)0x10u)
/* noiseFloor: each sample's difference d counts as max(d - noiseFloor, 0),
 * taken as VP_NOISE_FLOOR_MAX when above: sensor noise and compression grain
 * below the floor add nothing, while an object still does. */
#define VP_NOISE_FLOOR_MAX 32
/* globalShift: the picture's displacement between the two frames, estimated
 * once an evaluation within +-2 x globalShift pixels (taken as
 * VP_GLOBAL_SHIFT_MAX when above) from the images' row and column sums; a
 * block also searches its radius around it, on the mean image and each
 * phase. A shaking camera is not motion. */
#define VP_GLOBAL_SHIFT_MAX 8
/* speckShare: when at least speckShare / 16 of the tested blocks fail the
 * quick tests (zero displacement with the floor and the light shift, the
 * global displacement, the window of the contract), the blocks that failed
 * them are decided with eroded differences: each sample's difference becomes
 * the least of itself and its neighbours left, right, above and below in the
 * block, so that snow, rain and single noisy samples add nothing; otherwise
 * with the plain ones. The block report shows the blocks of the rule that
 * decided. Taken as VP_SPECK_SHARE_MAX when above. */
#define VP_SPECK_SHARE_MAX 16

struct RegionDetectionOptions {
    uint32_t size;    /* sizeof(RegionDetectionOptions) */
    int32_t regionId; /* the region these options are for */
    uint32_t flags;   /* VP_REGION_* */
    /* Motion needs at least this many failing blocks in one evaluation; 0
     * and 1 mean one. The test stops at that many. */
    uint32_t minFailingBlocks;
    /* Motion needs failing evaluations for at least this long before it is
     * reported, at the frame that completes it; 0 reports at once. The hold
     * before no motion is unchanged. */
    uint32_t minDurationMs;
    /* Since the second version of the record (size 32); 0 is off. */
    uint32_t noiseFloor;  /* levels, 0..VP_NOISE_FLOOR_MAX */
    uint32_t globalShift; /* half-scale samples, 0..VP_GLOBAL_SHIFT_MAX */
    uint32_t speckShare;  /* sixteenths of the tested blocks, 0..VP_SPECK_SHARE_MAX */
};

/* GetParam(VP_PARAM_REGION_BLOCKS, &RegionBlockReport): where the region's
 * last evaluation found its failing blocks. From a region's own callback it
 * reports the evaluation that made the callback (the callback may ask only
 * for its own region). Without VP_REGION_EVERY_BLOCK the evaluation stops at
 * the blocks that decide, so the report holds those only (complete 0).
 * Results: S_OK; VP_E_BUFFER_TOO_SMALL, every field written but the bitmap
 * (it needs (blocks + 7) / 8 bytes); VP_E_NO_REGION; E_INVALIDARG, size
 * below 64; E_FAIL, from a callback for another region; E_POINTER. */
#define VP_PARAM_REGION_BLOCKS ((uint32_t)0x4B450003u)

struct RegionBlockReport {
    uint32_t size;          /* sizeof(RegionBlockReport) */
    int32_t regionId;       /* in: the region */
    uint8_t* bitmap;        /* in: one bit per block in map order, block i in
                             * bit i % 8 of byte i / 8; null for none */
    uint32_t bitmapBytes;   /* in: bytes at bitmap */
    uint32_t blocks;        /* out: blocks of the region's grid */
    uint32_t failingBlocks; /* out: failing blocks the evaluation found */
    /* out: their bounding box in block columns and rows, inclusive; all 0
     * when there are none */
    uint32_t firstColumn;
    uint32_t firstRow;
    uint32_t lastColumn;
    uint32_t lastRow;
    uint32_t reserved0;
    FrameTime time;    /* out: the evaluated frame's time; INT64_MAX before any */
    uint32_t complete; /* out: 1 when every tested block was evaluated */
    uint32_t reserved1;
};

/* SetParam(VP_PARAM_LOSSLESS_INTAKE, &LosslessIntake): with enable 1,
 * ProcessFrame loses no evaluation to a host that runs ahead of the regions.
 * Before it stores a frame it waits, at most timeoutMs, for the regions to
 * catch up when storing would change a frame that a queued evaluation is
 * still to compare (the frame of its time or the one an interval before,
 * as the history held them when the time was handed over), or when a
 * region's queue has no room for the frame's time. A host that feeds
 * recorded video as fast as it decodes then gets the callbacks of a run in
 * real time, while decoding and detection overlap. When the time runs out
 * first, ProcessFrame refuses the frame with VP_E_TIMEOUT and stores and
 * posts nothing: the host may hand the same frame over again. With enable
 * 0, the default, ProcessFrame never waits for a region. The setting lasts
 * as long as the processor. Results: S_OK; E_INVALIDARG, size below 12 or
 * enable above 1; E_FAIL, called from a callback; E_POINTER, a null record. */
#define VP_PARAM_LOSSLESS_INTAKE ((uint32_t)0x4B450004u)

struct LosslessIntake {
    uint32_t size;      /* sizeof(LosslessIntake) */
    uint32_t enable;    /* 1 waits as above; 0 never waits */
    uint32_t timeoutMs; /* the longest one ProcessFrame waits; VP_WAIT_FOREVER */
};

/* HRESULT_FROM_WIN32(ERROR_INVALID_STATE): not in the state the call needs. */
#define VP_E_INVALID_STATE ((int32_t)0x8007139Fu)
#ifndef E_OUTOFMEMORY
#define E_OUTOFMEMORY ((int32_t)0x8007000Eu)
#endif

/* SetParam(VP_PARAM_EVALUATION_POOL, &EvaluationPool): with enable 1, this
 * processor's regions are evaluated on the process's shared pool of threads
 * instead of on a worker thread each, so that many processors in one process
 * use a bounded number of threads and each frame wakes at most one of them:
 * the regions of a frame are evaluated one after the other on one pool
 * thread. What a host relies on holds as before: one region's callbacks
 * never overlap and come in frame order, on a pool thread that counts as the
 * region's worker for the calls refused from a callback; Reset, region
 * changes, Initialize and destruction wait for what they wait for without
 * the pool. A callback holds its pool thread (the processor's other regions
 * go on on other ones), so a host whose callbacks block should give the pool
 * threads to spare, and a callback that waits for another processor on the
 * pool waits for the pool's other threads.
 *
 * The pool is made, with `threads` threads (0: as many as the process has
 * CPUs; brought into VP_POOL_THREADS_MIN..VP_POOL_THREADS_MAX), by the first
 * processor that asks for it while no processor uses one; every later one
 * shares it, whatever it asks for, and the pool ends with the last processor
 * that leaves it. The setting lasts as long as the processor, across
 * Initialize and Reset; it may be changed only while the processor has no
 * region. GetParam with the identifier writes enable and the pool's number of
 * threads (0 without the pool) and returns S_OK. Results of SetParam: S_OK;
 * VP_E_INVALID_STATE, the processor has a region; E_OUTOFMEMORY, the pool
 * could not be made (memory or threads); E_INVALIDARG, size below 12 or
 * enable above 1; E_FAIL, called from a callback; E_POINTER, a null record. */
#define VP_PARAM_EVALUATION_POOL ((uint32_t)0x4B450005u)
#define VP_POOL_THREADS_MIN 2
#define VP_POOL_THREADS_MAX 256

struct EvaluationPool {
    uint32_t size;    /* sizeof(EvaluationPool) */
    uint32_t enable;  /* 1 evaluates on the shared pool; 0 a worker per region */
    uint32_t threads; /* the pool's size if this call makes it; 0 the CPUs */
};

#ifdef __cplusplus

static_assert(sizeof(int32_t) == 4 && sizeof(uint32_t) == 4, "32-bit types");
static_assert(sizeof(int64_t) == 8 && sizeof(uint64_t) == 8, "64-bit types");
static_assert(sizeof(FrameTime) == 8, "FrameTime is 64-bit");
static_assert(sizeof(void*) == 8, "the interface is defined for 64-bit hosts");
static_assert(sizeof(MotionCallback) == 8, "callback is a code address");
static_assert(sizeof(MotionRegionConfig) == 56, "MotionRegionConfig size");
static_assert(offsetof(MotionRegionConfig, reserved) == 0, "reserved");
static_assert(offsetof(MotionRegionConfig, regionId) == 4, "regionId");
static_assert(offsetof(MotionRegionConfig, enable) == 8, "enable");
static_assert(offsetof(MotionRegionConfig, intervalMs) == 12, "intervalMs");
static_assert(offsetof(MotionRegionConfig, holdSeconds) == 14, "holdSeconds");
static_assert(offsetof(MotionRegionConfig, blockWidth) == 16, "blockWidth");
static_assert(offsetof(MotionRegionConfig, blockHeight) == 18, "blockHeight");
static_assert(offsetof(MotionRegionConfig, sensitivityMap) == 24, "sensitivityMap");
static_assert(offsetof(MotionRegionConfig, sensitivityCount) == 32, "sensitivityCount");
static_assert(offsetof(MotionRegionConfig, callback) == 40, "callback");
static_assert(offsetof(MotionRegionConfig, context) == 48, "context");
static_assert(sizeof(EvaluationWait) == 8, "EvaluationWait size");
static_assert(offsetof(EvaluationWait, size) == 0, "EvaluationWait.size");
static_assert(offsetof(EvaluationWait, timeoutMs) == 4, "EvaluationWait.timeoutMs");
static_assert(sizeof(RegionDetectionOptions) == 32, "RegionDetectionOptions size");
static_assert(offsetof(RegionDetectionOptions, regionId) == 4, "RegionDetectionOptions.regionId");
static_assert(offsetof(RegionDetectionOptions, flags) == 8, "RegionDetectionOptions.flags");
static_assert(offsetof(RegionDetectionOptions, minFailingBlocks) == 12,
              "RegionDetectionOptions.minFailingBlocks");
static_assert(offsetof(RegionDetectionOptions, minDurationMs) == 16,
              "RegionDetectionOptions.minDurationMs");
static_assert(offsetof(RegionDetectionOptions, noiseFloor) == 20,
              "RegionDetectionOptions.noiseFloor");
static_assert(offsetof(RegionDetectionOptions, globalShift) == 24,
              "RegionDetectionOptions.globalShift");
static_assert(offsetof(RegionDetectionOptions, speckShare) == 28,
              "RegionDetectionOptions.speckShare");
static_assert(sizeof(RegionBlockReport) == 64, "RegionBlockReport size");
static_assert(offsetof(RegionBlockReport, bitmap) == 8, "RegionBlockReport.bitmap");
static_assert(offsetof(RegionBlockReport, bitmapBytes) == 16, "RegionBlockReport.bitmapBytes");
static_assert(offsetof(RegionBlockReport, blocks) == 20, "RegionBlockReport.blocks");
static_assert(offsetof(RegionBlockReport, failingBlocks) == 24, "RegionBlockReport.failingBlocks");
static_assert(offsetof(RegionBlockReport, firstColumn) == 28, "RegionBlockReport.firstColumn");
static_assert(offsetof(RegionBlockReport, lastRow) == 40, "RegionBlockReport.lastRow");
static_assert(offsetof(RegionBlockReport, time) == 48, "RegionBlockReport.time");
static_assert(offsetof(RegionBlockReport, complete) == 56, "RegionBlockReport.complete");
static_assert(sizeof(LosslessIntake) == 12, "LosslessIntake size");
static_assert(offsetof(LosslessIntake, enable) == 4, "LosslessIntake.enable");
static_assert(offsetof(LosslessIntake, timeoutMs) == 8, "LosslessIntake.timeoutMs");
static_assert(sizeof(EvaluationPool) == 12, "EvaluationPool size");
static_assert(offsetof(EvaluationPool, enable) == 4, "EvaluationPool.enable");
static_assert(offsetof(EvaluationPool, threads) == 8, "EvaluationPool.threads");

/* The processor interface. The order of the virtual operations is part of the
 * binary contract: destructor, SetTag, Initialize, Reserved1, Reset,
 * Reserved2, GetParam, SetParam, Reserved3, ProcessFrame. */
class CKestBaseVideoProcessor {
public:
    virtual ~CKestBaseVideoProcessor() {}
    virtual void SetTag(int32_t newTag) { tag = newTag; }
    virtual void Initialize(uint32_t width, uint32_t height)
    {
        frameWidth = width;
        frameHeight = height;
    }
    virtual int32_t Reserved1() = 0;
    virtual int32_t Reset() = 0;
    virtual int32_t Reserved2() = 0;
    virtual int32_t GetParam(uint32_t id, void* value) = 0;
    virtual int32_t SetParam(uint32_t id, const void* value) = 0;
    virtual int32_t Reserved3() = 0;
    /* frame: YUY2 bytes; length: bytes available at frame; pitch: bytes from
     * one row to the next. Returns 0 when taken, 1 when refused, and with
     * lossless intake VP_E_TIMEOUT when it waited in vain (nothing taken). */
    virtual int32_t ProcessFrame(const uint8_t* frame, uint64_t length, uint32_t pitch) = 0;

protected:
    CKestBaseVideoProcessor() : tag(0), frameWidth(0), frameHeight(0) {}
    CKestBaseVideoProcessor(const CKestBaseVideoProcessor&) = delete;
    CKestBaseVideoProcessor& operator=(const CKestBaseVideoProcessor&) = delete;

    int32_t tag;
    uint32_t frameWidth;
    uint32_t frameHeight;

    friend struct KestProcessorViewCheck; /* holds the C view to this layout, below */
};

extern "C" KEST_API CKestBaseVideoProcessor* CreateVideoProcessor(void);

#endif /* __cplusplus */

/* ---- The processor seen from C --------------------------------------------
 *
 * The same object as CKestBaseVideoProcessor, for hosts in C and for anything
 * that cannot use the class (a foreign-function interface, a host built by
 * MinGW g++ against the Windows DLL, whose C++ objects have another layout):
 * a struct whose first member points to the processor's function table, laid
 * out as the platform's C++ ABI lays out the class's virtual operations. The
 * Kest* functions below call through that table, so a host never touches it:
 *
 *     KestProcessor* p = KestProcessorCreate();
 *     KestProcessorInitialize(p, 640, 480);
 *     KestProcessorSetParam(p, VP_PARAM_MOTION_REGION, &region);
 *     ...
 *     KestProcessorDestroy(p);
 *
 * Each function behaves as the operation of the same name; KestProcessorDestroy
 * is `delete` (and does nothing for null). Compiled as C, this header declares
 * CreateVideoProcessor as returning the view; KestProcessorCreate gives the
 * view in C and C++ alike. A host that loads the library at run time casts the
 * address of "CreateVideoProcessor" to KestProcessorFactory. */

#if defined(__cplusplus) || (defined(__STDC_VERSION__) && __STDC_VERSION__ >= 199901L)
#define KEST_INLINE static inline
#else
#define KEST_INLINE static __inline
#endif

/* The records under the names C++ gives them. */
typedef struct MotionRegionConfig MotionRegionConfig;
typedef struct EvaluationWait EvaluationWait;
typedef struct RegionDetectionOptions RegionDetectionOptions;
typedef struct RegionBlockReport RegionBlockReport;
typedef struct LosslessIntake LosslessIntake;
typedef struct EvaluationPool EvaluationPool;

typedef struct KestProcessor KestProcessor;

/* One entry per virtual operation, in the class's order. */
typedef struct KestProcessorTable {
#if defined(_WIN32)
    /* Microsoft x64: one scalar deleting destructor. Bit 0 of flags frees the
     * object after destroying it; returns the object's address. */
    void* (*ScalarDeletingDestructor)(KestProcessor* self, uint32_t flags);
#else
    /* Itanium: the complete destructor, which destroys without freeing, then
     * the deleting destructor, which destroys and frees. */
    void (*CompleteDestructor)(KestProcessor* self);
    void (*DeletingDestructor)(KestProcessor* self);
#endif
    void (*SetTag)(KestProcessor* self, int32_t tag);
    void (*Initialize)(KestProcessor* self, uint32_t width, uint32_t height);
    int32_t (*Reserved1)(KestProcessor* self);
    int32_t (*Reset)(KestProcessor* self);
    int32_t (*Reserved2)(KestProcessor* self);
    int32_t (*GetParam)(KestProcessor* self, uint32_t id, void* value);
    int32_t (*SetParam)(KestProcessor* self, uint32_t id, const void* value);
    int32_t (*Reserved3)(KestProcessor* self);
    int32_t (*ProcessFrame)(KestProcessor* self, const uint8_t* frame, uint64_t length,
                            uint32_t pitch);
} KestProcessorTable;

/* The fields after the table are the class's own, for reading only. */
struct KestProcessor {
    const KestProcessorTable* table;
    int32_t tag;         /* as SetTag stored it */
    uint32_t frameWidth; /* as Initialize stored them */
    uint32_t frameHeight;
};

typedef KestProcessor* (*KestProcessorFactory)(void);

#ifndef __cplusplus
KEST_API KestProcessor* CreateVideoProcessor(void);
#endif

/* CreateVideoProcessor as the view, in C and in C++: null when out of memory. */
KEST_INLINE KestProcessor* KestProcessorCreate(void)
{
#ifdef __cplusplus
    return reinterpret_cast<KestProcessor*>(CreateVideoProcessor());
#else
    return CreateVideoProcessor();
#endif
}

KEST_INLINE void KestProcessorDestroy(KestProcessor* p)
{
    if (!p)
        return;
#if defined(_WIN32)
    p->table->ScalarDeletingDestructor(p, 1);
#else
    p->table->DeletingDestructor(p);
#endif
}
KEST_INLINE void KestProcessorSetTag(KestProcessor* p, int32_t tag)
{
    p->table->SetTag(p, tag);
}
KEST_INLINE void KestProcessorInitialize(KestProcessor* p, uint32_t width, uint32_t height)
{
    p->table->Initialize(p, width, height);
}
KEST_INLINE int32_t KestProcessorReserved1(KestProcessor* p)
{
    return p->table->Reserved1(p);
}
KEST_INLINE int32_t KestProcessorReset(KestProcessor* p)
{
    return p->table->Reset(p);
}
KEST_INLINE int32_t KestProcessorReserved2(KestProcessor* p)
{
    return p->table->Reserved2(p);
}
KEST_INLINE int32_t KestProcessorGetParam(KestProcessor* p, uint32_t id, void* value)
{
    return p->table->GetParam(p, id, value);
}
KEST_INLINE int32_t KestProcessorSetParam(KestProcessor* p, uint32_t id, const void* value)
{
    return p->table->SetParam(p, id, value);
}
KEST_INLINE int32_t KestProcessorReserved3(KestProcessor* p)
{
    return p->table->Reserved3(p);
}
KEST_INLINE int32_t KestProcessorProcessFrame(KestProcessor* p, const uint8_t* frame,
                                              uint64_t length, uint32_t pitch)
{
    return p->table->ProcessFrame(p, frame, length, pitch);
}

/* The view's layout, the same on both ABIs but for the destructor entries.
 * Compiled as C++, the class itself is held to it as well. The order of the
 * entries is shown by calling through them, on Linux and under Wine. */
#if defined(__cplusplus)
#define KEST_VIEW_ASSERT(condition, what) static_assert(condition, what)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define KEST_VIEW_ASSERT(condition, what) _Static_assert(condition, what)
#else
#define KEST_VIEW_ASSERT_NAME(line) kest_view_assert_##line
#define KEST_VIEW_ASSERT_AT(condition, line)                                                       \
    typedef char KEST_VIEW_ASSERT_NAME(line)[(condition) ? 1 : -1]
#define KEST_VIEW_ASSERT(condition, what) KEST_VIEW_ASSERT_AT(condition, __LINE__)
#endif

#if defined(_WIN32)
#define KEST_PROCESSOR_TABLE_ENTRIES 10
#else
#define KEST_PROCESSOR_TABLE_ENTRIES 11
#endif
KEST_VIEW_ASSERT(sizeof(void*) == 8, "the interface is defined for 64-bit hosts");
KEST_VIEW_ASSERT(sizeof(KestProcessorTable) == KEST_PROCESSOR_TABLE_ENTRIES * sizeof(void*),
                 "one table entry per virtual operation");
KEST_VIEW_ASSERT(offsetof(KestProcessorTable, ProcessFrame) ==
                     (KEST_PROCESSOR_TABLE_ENTRIES - 1) * sizeof(void*),
                 "ProcessFrame is the last entry");
KEST_VIEW_ASSERT(sizeof(KestProcessor) == 24, "KestProcessor size");
KEST_VIEW_ASSERT(offsetof(KestProcessor, table) == 0, "the table pointer comes first");
KEST_VIEW_ASSERT(offsetof(KestProcessor, tag) == 8, "KestProcessor.tag");
KEST_VIEW_ASSERT(offsetof(KestProcessor, frameWidth) == 12, "KestProcessor.frameWidth");
KEST_VIEW_ASSERT(offsetof(KestProcessor, frameHeight) == 16, "KestProcessor.frameHeight");

#ifdef __cplusplus
/* offsetof on a class with virtual functions is conditionally supported;
 * GCC, Clang and MSVC support it. */
#if defined(__GNUC__) || defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
#endif
struct KestProcessorViewCheck {
    static_assert(sizeof(KestProcessor) == sizeof(CKestBaseVideoProcessor),
                  "the C view has the class's size");
    static_assert(offsetof(KestProcessor, tag) == offsetof(CKestBaseVideoProcessor, tag),
                  "tag follows the table pointer in the class and the view");
    static_assert(offsetof(KestProcessor, frameWidth) ==
                      offsetof(CKestBaseVideoProcessor, frameWidth),
                  "frameWidth sits alike in the class and the view");
    static_assert(offsetof(KestProcessor, frameHeight) ==
                      offsetof(CKestBaseVideoProcessor, frameHeight),
                  "frameHeight sits alike in the class and the view");
};
#if defined(__GNUC__) || defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif /* __cplusplus */

/* ---- End of the C view ---------------------------------------------------- */

#endif /* KEST_MOTION_DETECT_H */
