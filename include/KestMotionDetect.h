/*
 * KestMotionDetectDll public interface.
 *
 * A host obtains a processor with CreateVideoProcessor(), gives it the frame
 * size with Initialize(), configures up to three motion regions with
 * SetParam(VP_PARAM_MOTION_REGION, &config), and then, for every captured YUY2
 * frame, calls SetParam(VP_PARAM_FRAME_TIME, &time) followed by
 * ProcessFrame(). Motion changes reach the host only through each region's
 * MotionCallback, on the region's own worker thread. The processor is
 * destroyed with `delete`.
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

/* Called on the region's worker thread when its reported state changes:
 * state 1 = motion, 0 = no motion. Must return promptly and must not call
 * Initialize, Reset, SetParam, ProcessFrame or GetParam(VP_PARAM_MOTION_STATUS). */
typedef void (*MotionCallback)(int32_t regionId, FrameTime time, int32_t state, uint64_t context);

/* One motion region. Sensitivity entry per block, row by row: low byte =
 * search radius in half-scale samples (0..39, 40..255 ignores the block), high
 * byte = threshold (mean absolute difference per sample, capped at 20). */
struct MotionRegionConfig {
    int32_t reserved; /* not read */
    int32_t regionId;
    int32_t enable;       /* 0 removes the region */
    uint16_t intervalMs;  /* 0..1000 */
    uint16_t holdSeconds; /* 1..30 */
    uint16_t blockWidth;  /* pixels, rounded up to a multiple of 16 */
    uint16_t blockHeight; /* rows, rounded up to a multiple of 16 */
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
 * region has evaluated every frame time handed to it so far (every queue is
 * empty and no evaluation runs), or until timeoutMs has passed. A host that
 * feeds recorded video uses it to go as fast as the detection allows without
 * frame times being dropped from a full queue or frames leaving the history
 * before they are compared. Other calls on the processor wait meanwhile.
 * Results: S_OK, every time evaluated (also when there is no region); VP_E_TIMEOUT,
 * the time ran out first; E_FAIL, called from a callback; E_INVALIDARG, size
 * below 8; E_POINTER, a null record. */
#define VP_PARAM_WAIT_FOR_EVALUATION ((uint32_t)0x4B450001u)
#define VP_WAIT_FOREVER ((uint32_t)0xFFFFFFFFu)

struct EvaluationWait {
    uint32_t size;      /* sizeof(EvaluationWait) */
    uint32_t timeoutMs; /* VP_WAIT_FOREVER waits without limit; 0 only looks */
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
     * one row to the next. Returns 0 when taken, 1 when refused. */
    virtual int32_t ProcessFrame(const uint8_t* frame, uint64_t length, uint32_t pitch) = 0;

protected:
    CKestBaseVideoProcessor() : tag(0), frameWidth(0), frameHeight(0) {}
    CKestBaseVideoProcessor(const CKestBaseVideoProcessor&) = delete;
    CKestBaseVideoProcessor& operator=(const CKestBaseVideoProcessor&) = delete;

    int32_t tag;
    uint32_t frameWidth;
    uint32_t frameHeight;
};

extern "C" KEST_API CKestBaseVideoProcessor* CreateVideoProcessor(void);

#endif /* __cplusplus */

#endif /* KEST_MOTION_DETECT_H */
