/* Host-side contract suite. Loads the library by path, takes
 * CreateVideoProcessor and reaches the processor only through the C view of
 * the shipped header (its function table), as a host built with any compiler
 * would.
 *
 * usage: contract_suite LIBRARY [--pool] [TEST-NAME]
 * With --pool every processor the tests make evaluates its regions on the
 * shared evaluation pool, so that each rule is checked in both threading
 * modes by the same tests.
 * Ends with the line "N passed, N failed". */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "KestMotionDetect.h"
#include "host_shim.h"
#include "scene.h"

static KestProcessorFactory gFactory;
static int gCheckFailures;
/* The threading mode of every processor made by NewProcessor. */
static int gPoolMode;

#define CHECK(cond)                                                                                \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            printf("  %s:%d: CHECK failed: %s\n", __FILE__, __LINE__, #cond);                      \
            ++gCheckFailures;                                                                      \
        }                                                                                          \
    } while (0)
#define CHECK_EQ(a, b)                                                                             \
    do {                                                                                           \
        long long va_ = (long long)(a), vb_ = (long long)(b);                                      \
        if (va_ != vb_) {                                                                          \
            printf("  %s:%d: CHECK_EQ failed: %s = %lld, %s = %lld\n", __FILE__, __LINE__, #a,     \
                   va_, #b, vb_);                                                                  \
            ++gCheckFailures;                                                                      \
        }                                                                                          \
    } while (0)

/* ------------------------------------------------------------------ events */

typedef struct Event {
    int32_t regionId;
    int64_t time;
    int32_t state;
    uint64_t context;
} Event;

#define MAX_EVENTS 65536
static Event gEvents[MAX_EVENTS];
static int gEventCount;
static ShimMutex* gEventLock;

static void RecordCallback(int32_t regionId, int64_t time, int32_t state, uint64_t context)
{
    ShimMutexLock(gEventLock);
    if (gEventCount < MAX_EVENTS) {
        Event e = {regionId, time, state, context};
        gEvents[gEventCount++] = e;
    }
    ShimMutexUnlock(gEventLock);
}

static int EventCount(void)
{
    ShimMutexLock(gEventLock);
    int n = gEventCount;
    ShimMutexUnlock(gEventLock);
    return n;
}

static void ClearEvents(void)
{
    ShimMutexLock(gEventLock);
    gEventCount = 0;
    ShimMutexUnlock(gEventLock);
}

/* Bounded wait: fails the test when fewer than n events came in 10 s. */
static int WaitForEvents(int n)
{
    uint64_t deadline = ShimMilliseconds() + 10000;
    while (EventCount() < n) {
        if (ShimMilliseconds() > deadline) {
            printf("  timed out waiting for %d events (have %d)\n", n, EventCount());
            ++gCheckFailures;
            return 0;
        }
        ShimSleepMs(1);
    }
    return 1;
}

/* ----------------------------------------------------------------- helpers */

/* The pool of the --pool run: its smallest size, so that a callback held in
 * one region leaves a single thread for everything else. */
#define SUITE_POOL_THREADS VP_POOL_THREADS_MIN

static int32_t SetPool(KestProcessor* p, uint32_t enable, uint32_t threads)
{
    EvaluationPool pool = {sizeof pool, enable, threads};
    return KestProcessorSetParam(p, VP_PARAM_EVALUATION_POOL, &pool);
}

/* A processor in the run's threading mode. */
static KestProcessor* NewProcessor(void)
{
    KestProcessor* p = gFactory();
    if (p && gPoolMode)
        CHECK_EQ(SetPool(p, 1, SUITE_POOL_THREADS), S_OK);
    return p;
}

#define MS(x) ((int64_t)(x)*10000)
#define FRAME_STEP MS(40)

typedef struct Host {
    KestProcessor* p;
    uint32_t width, height, pitch;
    uint8_t* frame;
    int64_t nextTime;
} Host;

static void HostOpen(Host* h, uint32_t width, uint32_t height)
{
    h->p = NewProcessor();
    CHECK(h->p != NULL);
    h->width = width;
    h->height = height;
    h->pitch = width * 2;
    h->frame = (uint8_t*)malloc((size_t)h->pitch * height);
    h->nextTime = MS(1000);
    KestProcessorInitialize(h->p, width, height);
}

static void HostClose(Host* h)
{
    KestProcessorDestroy(h->p);
    free(h->frame);
}

static int32_t Status(KestProcessor* p)
{
    int32_t status = -1;
    CHECK_EQ(KestProcessorGetParam(p, VP_PARAM_MOTION_STATUS, &status), S_FALSE);
    return status;
}

static int32_t SetRegion(KestProcessor* p, const MotionRegionConfig* r)
{
    return KestProcessorSetParam(p, VP_PARAM_MOTION_REGION, r);
}

/* Feeds one rendered frame at the host's next time; returns that time.
 * Frames are paced a little, so that the workers, which keep up easily,
 * never fall so far behind that the history reuses a frame they need. */
static int64_t Feed(Host* h, uint32_t index, const SceneObject* object, int brightness)
{
    int64_t t = h->nextTime;
    h->nextTime += FRAME_STEP;
    SceneRender(h->frame, h->width, h->height, h->pitch, index, 2, brightness, object);
    CHECK_EQ(KestProcessorSetParam(h->p, VP_PARAM_FRAME_TIME, &t), S_FALSE);
    CHECK_EQ(KestProcessorProcessFrame(h->p, h->frame, (uint64_t)h->pitch * h->height, h->pitch),
             S_OK);
    ShimSleepMs(2);
    return t;
}

static uint16_t gFullMap[4096];

static MotionRegionConfig MakeRegion(int32_t id, uint16_t interval, uint16_t hold, uint16_t block,
                                     uint16_t entry, uint32_t count)
{
    MotionRegionConfig r;
    memset(&r, 0, sizeof r);
    for (uint32_t i = 0; i < sizeof gFullMap / sizeof gFullMap[0]; ++i)
        gFullMap[i] = entry;
    r.regionId = id;
    r.enable = 1;
    r.intervalMs = interval;
    r.holdSeconds = hold;
    r.blockWidth = block;
    r.blockHeight = block;
    r.sensitivityMap = gFullMap;
    r.sensitivityCount = count;
    r.callback = RecordCallback;
    r.context = 0xC0DE0000u + (uint32_t)id;
    return r;
}

static const SceneObject kNoObject = {0, 0, 0, 0};

static SceneObject ObjectAt(int x, int y)
{
    SceneObject o = {1, x, y, 48};
    return o;
}

/* ------------------------------------------------------------------- tests */

static void TestResultCodes(void)
{
    KestProcessor* p = NewProcessor();
    CHECK(p != NULL);
    const uint32_t ids[] = {VP_PARAM_MOTION_REGION,
                            VP_PARAM_FRAME_TIME,
                            VP_PARAM_MOTION_STATUS,
                            0u,
                            0x20000003u,
                            0xFFFFFFFFu};
    for (size_t i = 0; i < sizeof ids / sizeof ids[0]; ++i) {
        CHECK_EQ(KestProcessorGetParam(p, ids[i], NULL), E_POINTER);
        CHECK_EQ(KestProcessorSetParam(p, ids[i], NULL), E_POINTER);
    }
    uint32_t value = 0xA5A5A5A5u;
    CHECK_EQ(KestProcessorGetParam(p, VP_PARAM_MOTION_REGION, &value), S_OK);
    CHECK_EQ(KestProcessorGetParam(p, VP_PARAM_FRAME_TIME, &value), S_FALSE);
    CHECK_EQ(KestProcessorGetParam(p, 0x12345678u, &value), S_FALSE);
    CHECK_EQ(value, 0xA5A5A5A5u);
    CHECK_EQ(Status(p), 0);
    CHECK_EQ(KestProcessorSetParam(p, VP_PARAM_MOTION_STATUS, &value), S_FALSE);
    CHECK_EQ(KestProcessorSetParam(p, 0x12345678u, &value), S_FALSE);
    int64_t t = 5;
    CHECK_EQ(KestProcessorSetParam(p, VP_PARAM_FRAME_TIME, &t), S_FALSE);
    CHECK_EQ(KestProcessorReserved1(p), 0);
    CHECK_EQ(KestProcessorReserved2(p), 0);
    CHECK_EQ(KestProcessorReserved3(p), 0);
    CHECK_EQ(KestProcessorReset(p), 0);
    KestProcessorSetTag(p, 77);
    uint8_t frame[256] = {0};
    CHECK_EQ(KestProcessorProcessFrame(p, frame, sizeof frame, 64), S_FALSE);
    KestProcessorInitialize(p, 0, 0);
    CHECK_EQ(KestProcessorProcessFrame(p, frame, sizeof frame, 64), S_FALSE);
    KestProcessorInitialize(p, 32, 4);
    CHECK_EQ(KestProcessorProcessFrame(p, frame, sizeof frame, 64), S_OK);
    CHECK_EQ(KestProcessorProcessFrame(p, frame, 0, 64), S_FALSE);
    CHECK_EQ(KestProcessorProcessFrame(p, NULL, sizeof frame, 64), S_FALSE);
    KestProcessorDestroy(p);
}

static void TestRegionTable(void)
{
    Host h;
    HostOpen(&h, 320, 240);
    MotionRegionConfig r = MakeRegion(1, 40, 1, 16, 0x0501, 300);
    for (int32_t id = 1; id <= 3; ++id) {
        r.regionId = id;
        CHECK_EQ(SetRegion(h.p, &r), S_OK);
    }
    CHECK_EQ(Status(h.p), 1);
    r.regionId = 4;
    CHECK_EQ(SetRegion(h.p, &r), VP_E_NO_REGION_SLOT);
    /* Removing an unknown region changes nothing; only id and enable are read. */
    MotionRegionConfig off;
    memset(&off, 0xCC, sizeof off);
    off.regionId = 4;
    off.enable = 0;
    CHECK_EQ(SetRegion(h.p, &off), S_OK);
    for (int32_t id = 1; id <= 3; ++id) {
        CHECK_EQ(Status(h.p), 1);
        off.regionId = id;
        CHECK_EQ(SetRegion(h.p, &off), S_OK);
    }
    CHECK_EQ(Status(h.p), 0);
    /* The fourth region fits now. */
    r.regionId = 4;
    CHECK_EQ(SetRegion(h.p, &r), S_OK);
    CHECK_EQ(Status(h.p), 1);
    HostClose(&h);
}

static void TestRejectedRecordLeavesAnInertRegion(void)
{
    Host h;
    HostOpen(&h, 320, 240);
    MotionRegionConfig shortMap = MakeRegion(5, 40, 1, 16, 0x0000, 299);
    CHECK_EQ(SetRegion(h.p, &shortMap), E_FAIL);
    CHECK_EQ(Status(h.p), 1);
    MotionRegionConfig noCallback = MakeRegion(6, 40, 1, 16, 0x0000, 300);
    noCallback.callback = NULL;
    CHECK_EQ(SetRegion(h.p, &noCallback), E_POINTER);
    /* An accepted region beside them shows that frames with motion arrive,
     * and the inert ones report nothing. */
    MotionRegionConfig good = MakeRegion(7, 40, 1, 16, 0x0000, 300);
    CHECK_EQ(SetRegion(h.p, &good), S_OK);
    ClearEvents();
    for (uint32_t i = 0; i < 6; ++i) {
        SceneObject o = ObjectAt(20 + 30 * (int)i, 60);
        Feed(&h, i, &o, 0);
    }
    WaitForEvents(1);
    HostClose(&h);
    for (int i = 0; i < gEventCount; ++i)
        CHECK_EQ(gEvents[i].regionId, 7);
    /* The refused record's inert region carries the record's own
     * identifier: removing that identifier frees the slot. */
    Host h2;
    HostOpen(&h2, 320, 240);
    CHECK_EQ(SetRegion(h2.p, &shortMap), E_FAIL);
    MotionRegionConfig remove5 = MakeRegion(5, 0, 0, 0, 0, 0);
    remove5.enable = 0;
    CHECK_EQ(SetRegion(h2.p, &remove5), S_OK);
    CHECK_EQ(Status(h2.p), 0);
    HostClose(&h2);
}

/* Retrying a refused record replaces its inert region instead of taking
 * another slot. */
static void TestRetriesUseNoSlots(void)
{
    Host h;
    HostOpen(&h, 320, 240);
    MotionRegionConfig r = MakeRegion(11, 40, 1, 16, 0x0A01, 299);
    for (int i = 0; i < 4; ++i)
        CHECK_EQ(SetRegion(h.p, &r), E_FAIL);
    r.callback = NULL;
    r.sensitivityCount = 300;
    CHECK_EQ(SetRegion(h.p, &r), E_POINTER);
    r.callback = RecordCallback;
    CHECK_EQ(SetRegion(h.p, &r), S_OK);
    MotionRegionConfig other = MakeRegion(12, 40, 1, 16, 0x0A01, 300);
    CHECK_EQ(SetRegion(h.p, &other), S_OK);
    other.regionId = 13;
    CHECK_EQ(SetRegion(h.p, &other), S_OK);
    other.regionId = 14;
    CHECK_EQ(SetRegion(h.p, &other), VP_E_NO_REGION_SLOT);
    /* The corrected region works. */
    ClearEvents();
    Feed(&h, 0, &kNoObject, 0);
    SceneObject o = ObjectAt(100, 100);
    int64_t t = Feed(&h, 1, &o, 0);
    if (WaitForEvents(3)) {
        for (int i = 0; i < 3; ++i) {
            CHECK_EQ(gEvents[i].time, t);
            CHECK_EQ(gEvents[i].state, 1);
        }
    }
    HostClose(&h);
}

/* A count far above the real map: only the grid's entries are read, so a
 * map that ends at an inaccessible page works. */
static void TestHugeCountReadsOnlyTheGrid(void)
{
    Host h;
    HostOpen(&h, 320, 240);
    uint16_t* map = (uint16_t*)ShimGuardedAlloc(300 * sizeof(uint16_t));
    for (int i = 0; i < 300; ++i)
        map[i] = 0x0A01;
    MotionRegionConfig r = MakeRegion(15, 40, 1, 16, 0x0A01, 0xFFFFFFFFu);
    r.sensitivityMap = map;
    CHECK_EQ(SetRegion(h.p, &r), S_OK);
    ShimGuardedFree((uint8_t*)map, 300 * sizeof(uint16_t)); /* copied: no longer needed */
    ClearEvents();
    Feed(&h, 0, &kNoObject, 0);
    SceneObject o = ObjectAt(100, 100);
    int64_t t = Feed(&h, 1, &o, 0);
    if (WaitForEvents(1))
        CHECK_EQ(gEvents[0].time, t);
    HostClose(&h);
}

static void TestInitialize(void)
{
    Host h;
    HostOpen(&h, 320, 240);
    MotionRegionConfig r = MakeRegion(1, 40, 1, 16, 0x0A01, 300);
    CHECK_EQ(SetRegion(h.p, &r), S_OK);
    ClearEvents();
    for (uint32_t i = 0; i < 5; ++i)
        Feed(&h, i, &kNoObject, 0);
    /* Same size: region and stored frames stay, so the very next frame is
     * compared with the last one. */
    KestProcessorInitialize(h.p, 320, 240);
    CHECK_EQ(Status(h.p), 1);
    SceneObject o = ObjectAt(100, 100);
    int64_t t = Feed(&h, 5, &o, 0);
    if (WaitForEvents(1)) {
        CHECK_EQ(gEvents[0].time, t);
        CHECK_EQ(gEvents[0].state, 1);
    }
    /* A new size removes every region and starts a new, empty history. */
    KestProcessorInitialize(h.p, 160, 120);
    CHECK_EQ(Status(h.p), 0);
    h.width = 160;
    h.height = 120;
    h.pitch = 320;
    Feed(&h, 6, &kNoObject, 0);
    HostClose(&h);

    /* A region added before any Initialize has no history; the first size
     * change removes it. */
    KestProcessor* p = NewProcessor();
    MotionRegionConfig early = MakeRegion(3, 40, 1, 16, 0x0000, 0);
    CHECK_EQ(SetRegion(p, &early), S_OK);
    CHECK_EQ(Status(p), 1);
    uint8_t frame[64] = {0};
    CHECK_EQ(KestProcessorProcessFrame(p, frame, sizeof frame, 32), S_FALSE);
    KestProcessorInitialize(p, 16, 2);
    CHECK_EQ(Status(p), 0);
    CHECK_EQ(KestProcessorProcessFrame(p, frame, sizeof frame, 32), S_OK);
    KestProcessorDestroy(p);
}

static void TestReplaceStartsAtNoMotion(void)
{
    Host h;
    HostOpen(&h, 320, 240);
    MotionRegionConfig r = MakeRegion(9, 40, 5, 16, 0x0A01, 300);
    CHECK_EQ(SetRegion(h.p, &r), S_OK);
    ClearEvents();
    Feed(&h, 0, &kNoObject, 0);
    SceneObject o = ObjectAt(100, 100);
    int64_t t1 = Feed(&h, 1, &o, 0);
    WaitForEvents(1);
    /* Replaced while in motion: no callback announces the fresh start. */
    r.context = 0xBEEF;
    CHECK_EQ(SetRegion(h.p, &r), S_OK);
    Feed(&h, 2, &o, 0);
    Feed(&h, 3, &o, 0);
    SceneObject moved = ObjectAt(160, 100);
    int64_t t2 = Feed(&h, 4, &moved, 0);
    if (WaitForEvents(2)) {
        CHECK_EQ(gEvents[0].time, t1);
        CHECK_EQ(gEvents[0].state, 1);
        CHECK_EQ(gEvents[1].time, t2);
        CHECK_EQ(gEvents[1].state, 1);
        CHECK_EQ(gEvents[1].context, 0xBEEF);
    }
    HostClose(&h);
    CHECK_EQ(gEventCount, 2);
}

static void TestRemovingTheLastRegionEmptiesTheHistory(void)
{
    Host h;
    HostOpen(&h, 320, 240);
    MotionRegionConfig r = MakeRegion(2, 40, 1, 16, 0x0A01, 300);
    CHECK_EQ(SetRegion(h.p, &r), S_OK);
    for (uint32_t i = 0; i < 4; ++i)
        Feed(&h, i, &kNoObject, 0);
    r.enable = 0;
    CHECK_EQ(SetRegion(h.p, &r), S_OK);
    r.enable = 1;
    CHECK_EQ(SetRegion(h.p, &r), S_OK);
    ClearEvents();
    /* Were the old frames still stored, this one would be compared with
     * them and show motion. */
    SceneObject o = ObjectAt(100, 100);
    Feed(&h, 4, &o, 0);
    Feed(&h, 5, &o, 0);
    SceneObject moved = ObjectAt(200, 100);
    int64_t t = Feed(&h, 6, &moved, 0);
    if (WaitForEvents(1))
        CHECK_EQ(gEvents[0].time, t);
    HostClose(&h);
}

static void TestResetKeepsRegionsAndReportedState(void)
{
    Host h;
    HostOpen(&h, 320, 240);
    MotionRegionConfig r = MakeRegion(4, 40, 1, 16, 0x0A01, 300);
    CHECK_EQ(SetRegion(h.p, &r), S_OK);
    ClearEvents();
    Feed(&h, 0, &kNoObject, 0);
    SceneObject o = ObjectAt(100, 100);
    Feed(&h, 1, &o, 0);
    WaitForEvents(1);
    CHECK_EQ(KestProcessorReset(h.p), 0);
    CHECK_EQ(Status(h.p), 1);
    /* The history is empty: the first frame after the reset has no reference,
     * the second is the first evaluated one and starts the hold. */
    int64_t first = Feed(&h, 2, &o, 0);
    (void)first;
    int64_t firstEvaluated = Feed(&h, 3, &o, 0);
    int64_t t = firstEvaluated;
    while (t - firstEvaluated <= MS(1000))
        t = Feed(&h, 4, &o, 0);
    if (WaitForEvents(2)) {
        CHECK_EQ(gEvents[1].state, 0);
        CHECK_EQ(gEvents[1].time, t);
    }
    HostClose(&h);
    CHECK_EQ(gEventCount, 2);
}

static void TestShortBufferIsRefused(void)
{
    const uint32_t width = 64, height = 16, pitch = 200;
    /* Bytes the reduction reads: 2*(H/2-1)*pitch + 2*W16. */
    const uint32_t needed = 2 * (height / 2 - 1) * pitch + 2 * width;
#if defined(_WIN32)
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    size_t page = si.dwPageSize;
    uint8_t* base =
        (uint8_t*)VirtualAlloc(NULL, 2 * page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    DWORD old;
    VirtualProtect(base + page, page, PAGE_NOACCESS, &old);
#else
    size_t page = (size_t)sysconf(_SC_PAGESIZE);
    uint8_t* base =
        (uint8_t*)mmap(NULL, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    mprotect(base + page, page, PROT_NONE);
#endif
    uint8_t* guard = base + page;
    memset(base, 0x55, page);
    KestProcessor* p = NewProcessor();
    KestProcessorInitialize(p, width, height);
    CHECK_EQ(KestProcessorProcessFrame(p, guard - (needed - 1), needed - 1, pitch), S_FALSE);
    CHECK_EQ(KestProcessorProcessFrame(p, guard - 1, 1, pitch), S_FALSE);
    /* Exactly long enough: read up to the guard and no further. */
    CHECK_EQ(KestProcessorProcessFrame(p, guard - needed, needed, pitch), S_OK);
    /* Rows closer together than the bytes read of one row describe no real
     * frame, however long the buffer. */
    CHECK_EQ(KestProcessorProcessFrame(p, guard - needed, needed, 2 * width - 1), S_FALSE);
    CHECK_EQ(KestProcessorProcessFrame(p, guard - needed, needed, 0), S_FALSE);
    /* A pitch so large that the bound does not fit in 32 bits. */
    CHECK_EQ(KestProcessorProcessFrame(p, guard - needed, needed, 0xFFFFFFFFu), S_FALSE);
    KestProcessorDestroy(p);
    /* With one output row the pitch plays no part. */
    p = NewProcessor();
    KestProcessorInitialize(p, width, 2);
    CHECK_EQ(KestProcessorProcessFrame(p, guard - 2 * width, 2 * width, 0), S_OK);
    KestProcessorDestroy(p);
#if defined(_WIN32)
    VirtualFree(base, 0, MEM_RELEASE);
#else
    munmap(base, 2 * page);
#endif
}

/* A whole scene for three regions, checked against the model. */
typedef struct SceneRun {
    uint32_t width, height;
    MotionRegionConfig regions[3];
    uint16_t maps[3][1200];
    int regionCount;
    uint32_t frames;
    int64_t step; /* between frame times */
    int idBase;
    /* expected events, per region */
    Event expected[3][64];
    int expectedCount[3];
} SceneRun;

static SceneObject SceneObjectAt(uint32_t i)
{
    /* Absent, then crossing left to right, stopping, then leaving. */
    if (i < 20)
        return kNoObject;
    if (i < 50)
        return ObjectAt(-48 + (int)(i - 20) * 10, 80);
    if (i < 75)
        return ObjectAt(252, 80);
    if (i < 90)
        return ObjectAt(252, 80 + (int)(i - 75) * 12);
    return kNoObject;
}

static void SceneRunSetup(SceneRun* s, int idBase)
{
    memset(s, 0, sizeof *s);
    s->width = 320;
    s->height = 240;
    s->frames = 150;
    s->step = FRAME_STEP;
    s->idBase = idBase;
    s->regionCount = 3;
    /* Region A: 16x16 blocks, whole frame, short interval, 1 s hold. */
    for (int i = 0; i < 300; ++i)
        s->maps[0][i] = (6 << 8) | 1;
    /* Region B: 32x32 blocks (given as 17), right half only, 200 ms, 2 s. */
    for (int i = 0; i < 70; ++i)
        s->maps[1][i] = (i % 10) >= 5 ? (uint16_t)((10 << 8) | 2) : (uint16_t)(0x0A28);
    /* Region C: 48x48 blocks (given as 40), top two block rows, 1000 ms. */
    for (int i = 0; i < 30; ++i)
        s->maps[2][i] = i < 12 ? (uint16_t)((4 << 8) | 0) : (uint16_t)0xFFFF;
    const uint16_t intervals[3] = {40, 200, 1000};
    const uint16_t holds[3] = {1, 2, 0};
    const uint16_t blocks[3] = {16, 17, 40};
    const uint32_t counts[3] = {300, 70, 30};
    for (int k = 0; k < 3; ++k) {
        MotionRegionConfig* r = &s->regions[k];
        memset(r, 0, sizeof *r);
        r->regionId = idBase + k;
        r->enable = 1;
        r->intervalMs = intervals[k];
        r->holdSeconds = holds[k];
        r->blockWidth = blocks[k];
        r->blockHeight = blocks[k];
        r->sensitivityMap = s->maps[k];
        r->sensitivityCount = counts[k];
        r->callback = RecordCallback;
        r->context = 0x5EED0000u + (uint64_t)(idBase + k);
    }
}

/* The model: every frame kept, times s->step apart from t0. */
static void SceneRunPredict(SceneRun* s, int64_t t0)
{
    uint32_t hw = s->width / 2, hh = s->height / 2, pitch = s->width * 2;
    uint8_t* frame = (uint8_t*)malloc((size_t)pitch * s->height);
    uint8_t* halves = (uint8_t*)malloc((size_t)hw * hh * s->frames);
    for (uint32_t i = 0; i < s->frames; ++i) {
        SceneObject o = SceneObjectAt(i);
        SceneRender(frame, s->width, s->height, pitch, i, 2, 0, &o);
        SceneReduce(frame, s->width, s->height, pitch, halves + (size_t)i * hw * hh);
    }
    for (int k = 0; k < s->regionCount; ++k) {
        SceneRegionState st = {0, 0, 0};
        const MotionRegionConfig* r = &s->regions[k];
        for (uint32_t i = 0; i < s->frames; ++i) {
            int64_t t = t0 + (int64_t)i * s->step;
            int64_t ref = t - MS(r->intervalMs);
            if (ref < t0)
                continue;
            uint32_t j = (uint32_t)((ref - t0) / s->step);
            int m = SceneDetectMotion(halves + (size_t)i * hw * hh, halves + (size_t)j * hw * hh,
                                      s->width, s->height, r);
            int32_t state;
            if (SceneApplyVerdict(&st, r, t, m, &state)) {
                Event e = {r->regionId, t, state, r->context};
                s->expected[k][s->expectedCount[k]++] = e;
            }
        }
    }
    free(frame);
    free(halves);
}

static int SceneRunExecute(SceneRun* s)
{
    Host h;
    HostOpen(&h, s->width, s->height);
    for (int k = 0; k < s->regionCount; ++k)
        CHECK_EQ(SetRegion(h.p, &s->regions[k]), S_OK);
    int64_t t0 = h.nextTime;
    for (uint32_t i = 0; i < s->frames; ++i) {
        SceneObject o = SceneObjectAt(i);
        Feed(&h, i, &o, 0);
    }
    SceneRunPredict(s, t0);
    int total = 0;
    for (int k = 0; k < s->regionCount; ++k)
        total += s->expectedCount[k];
    HostClose(&h); /* drains every queue first */
    return total;
}

static int SceneRunCompare(const SceneRun* s)
{
    int bad = 0;
    ShimMutexLock(gEventLock);
    for (int k = 0; k < s->regionCount; ++k) {
        int seen = 0;
        for (int i = 0; i < gEventCount; ++i) {
            const Event* e = &gEvents[i];
            if (e->regionId != s->regions[k].regionId)
                continue;
            if (seen >= s->expectedCount[k]) {
                printf("  region %d: unexpected event at %lld state %d\n", (int)e->regionId,
                       (long long)e->time, (int)e->state);
                ++bad;
            } else {
                const Event* x = &s->expected[k][seen];
                if (x->time != e->time || x->state != e->state || x->context != e->context) {
                    printf(
                        "  region %d event %d: got (%lld, %d, %llx), expected (%lld, %d, %llx)\n",
                        (int)e->regionId, seen, (long long)e->time, (int)e->state,
                        (unsigned long long)e->context, (long long)x->time, (int)x->state,
                        (unsigned long long)x->context);
                    ++bad;
                }
            }
            ++seen;
        }
        if (seen < s->expectedCount[k]) {
            printf("  region %d: %d events, expected %d\n", (int)s->regions[k].regionId, seen,
                   s->expectedCount[k]);
            ++bad;
        }
    }
    ShimMutexUnlock(gEventLock);
    return bad;
}

/* Runs a scene that is set up and checks every callback against the model. */
static void RunAndCompareScene(SceneRun* s)
{
    ClearEvents();
    int total = SceneRunExecute(s);
    /* The scene is built so that every region reports motion and its end. */
    for (int k = 0; k < 3; ++k)
        CHECK(s->expectedCount[k] >= 2);
    CHECK_EQ(EventCount(), total);
    CHECK_EQ(SceneRunCompare(s), 0);
}

static void TestWholeScene(void)
{
    static SceneRun s;
    SceneRunSetup(&s, 100);
    RunAndCompareScene(&s);
}

/* Three regions over the same frames in the same block size: a whole frame,
 * its right half and four block rows across the middle, each with its own radius and threshold.
 * They share their zero-displacement sums inside the library; each region's
 * callbacks must still be exactly its own. */
static void SceneRunSetupSameBlocks(SceneRun* s, int idBase)
{
    SceneRunSetup(s, idBase);
    for (int i = 0; i < 300; ++i) {
        s->maps[0][i] = (6 << 8) | 1;
        s->maps[1][i] = (i % 20) >= 10 ? (uint16_t)((10 << 8) | 2) : (uint16_t)0x0A28;
        s->maps[2][i] = i >= 80 && i < 160 ? (uint16_t)((4 << 8) | 0) : (uint16_t)0xFFFF;
    }
    for (int k = 0; k < 3; ++k) {
        s->regions[k].intervalMs = 80;
        s->regions[k].blockWidth = 16;
        s->regions[k].blockHeight = 16;
        s->regions[k].sensitivityCount = 300;
    }
}

static void TestRegionsOfOneBlockSizeAndInterval(void)
{
    static SceneRun s;
    SceneRunSetupSameBlocks(&s, 150);
    RunAndCompareScene(&s);
}

static SceneRun gParallel[3];
static void ParallelScene(void* arg)
{
    SceneRunExecute((SceneRun*)arg);
}

static void TestThreeProcessorsSideBySide(void)
{
    ClearEvents();
    ShimThread* threads[3];
    for (int i = 0; i < 3; ++i) {
        SceneRunSetup(&gParallel[i], 200 + 10 * i);
        threads[i] = ShimThreadStart(ParallelScene, &gParallel[i]);
    }
    for (int i = 0; i < 3; ++i)
        ShimThreadJoin(threads[i]);
    for (int i = 0; i < 3; ++i)
        CHECK_EQ(SceneRunCompare(&gParallel[i]), 0);
}

/* Several processors fed from their own threads while other threads change
 * their regions, query them and reset them. */
#define STRESS_PROCESSORS 3
typedef struct StressTarget {
    KestProcessor* p;
    ShimMutex* lock; /* pairs each frame time with its frame */
    int index;
    volatile int stop;
} StressTarget;

static StressTarget gStress[STRESS_PROCESSORS];

static void StressFeeder(void* arg)
{
    StressTarget* s = (StressTarget*)arg;
    const uint32_t w = 160, hgt = 96, pitch = 320;
    uint8_t* frame = (uint8_t*)malloc(pitch * hgt);
    for (uint32_t i = 0; i < 400; ++i) {
        SceneObject o = ObjectAt((int)(i * 7 % 200) - 40, (int)(i * 3 % 80));
        SceneRender(frame, w, hgt, pitch, i, 2, 0, (i / 40) % 2 ? &o : NULL);
        int64_t t = MS(40) * i;
        ShimMutexLock(s->lock);
        KestProcessorSetParam(s->p, VP_PARAM_FRAME_TIME, &t);
        int32_t rc = KestProcessorProcessFrame(s->p, frame, (uint64_t)pitch * hgt, pitch);
        ShimMutexUnlock(s->lock);
        CHECK_EQ(rc, S_OK);
        if (i % 8 == 0)
            ShimSleepMs(1);
    }
    free(frame);
}

static void StressChanger(void* arg)
{
    StressTarget* s = (StressTarget*)arg;
    uint16_t map[60];
    for (int i = 0; i < 60; ++i)
        map[i] = (uint16_t)((5 << 8) | (i % 3));
    for (int round = 0; round < 60; ++round) {
        MotionRegionConfig r;
        memset(&r, 0, sizeof r);
        r.regionId = s->index * 10 + round % 4;
        r.enable = round % 5 != 4;
        r.intervalMs = (uint16_t)(40 * (1 + round % 3));
        r.holdSeconds = 1;
        r.blockWidth = 16;
        r.blockHeight = 16;
        r.sensitivityMap = map;
        r.sensitivityCount = 60;
        r.callback = RecordCallback;
        r.context = (uint64_t)s->index;
        int32_t rc = SetRegion(s->p, &r);
        CHECK(rc == S_OK || rc == VP_E_NO_REGION_SLOT);
        int32_t status = -1;
        CHECK_EQ(KestProcessorGetParam(s->p, VP_PARAM_MOTION_STATUS, &status), S_FALSE);
        CHECK(status == 0 || status == 1);
        if (round % 13 == 0)
            CHECK_EQ(KestProcessorReset(s->p), 0);
        ShimSleepMs(1);
    }
}

static void TestStress(void)
{
    ClearEvents();
    ShimThread* threads[2 * STRESS_PROCESSORS];
    for (int i = 0; i < STRESS_PROCESSORS; ++i) {
        gStress[i].p = NewProcessor();
        KestProcessorInitialize(gStress[i].p, 160, 96);
        gStress[i].lock = ShimMutexCreate();
        gStress[i].index = i;
    }
    for (int i = 0; i < STRESS_PROCESSORS; ++i) {
        threads[2 * i] = ShimThreadStart(StressFeeder, &gStress[i]);
        threads[2 * i + 1] = ShimThreadStart(StressChanger, &gStress[i]);
    }
    for (int i = 0; i < 2 * STRESS_PROCESSORS; ++i)
        ShimThreadJoin(threads[i]);
    for (int i = 0; i < STRESS_PROCESSORS; ++i) {
        KestProcessorDestroy(gStress[i].p);
        ShimMutexDestroy(gStress[i].lock);
    }
    /* Per region: a 0 only ever follows a 1 (a replaced region may report
     * 1 twice in a row, never 0 first or twice). */
    int last[STRESS_PROCESSORS * 10 + 10];
    for (size_t i = 0; i < sizeof last / sizeof last[0]; ++i)
        last[i] = 0;
    for (int i = 0; i < gEventCount; ++i) {
        int id = gEvents[i].regionId;
        CHECK(id >= 0 && id < (int)(sizeof last / sizeof last[0]));
        CHECK_EQ((int)gEvents[i].context, id / 10);
        if (gEvents[i].state == 0)
            CHECK_EQ(last[id], 1);
        last[id] = gEvents[i].state;
    }
    printf("  stress: %d callbacks\n", gEventCount);
}

/* ------------------------------------------------- waiting for evaluation */

static int32_t WaitEvaluated(KestProcessor* p, uint32_t timeoutMs)
{
    EvaluationWait w = {sizeof w, timeoutMs};
    return KestProcessorSetParam(p, VP_PARAM_WAIT_FOR_EVALUATION, &w);
}

/* Hands one frame over without pausing; returns its time. */
static int64_t FeedAtOnce(Host* h, uint32_t index, const SceneObject* object)
{
    int64_t t = h->nextTime;
    h->nextTime += FRAME_STEP;
    SceneRender(h->frame, h->width, h->height, h->pitch, index, 2, 0, object);
    CHECK_EQ(KestProcessorSetParam(h->p, VP_PARAM_FRAME_TIME, &t), S_FALSE);
    CHECK_EQ(KestProcessorProcessFrame(h->p, h->frame, (uint64_t)h->pitch * h->height, h->pitch),
             S_OK);
    return t;
}

static void TestWaitForEvaluation(void)
{
    Host h;
    HostOpen(&h, 320, 240);
    EvaluationWait w = {sizeof w, VP_WAIT_FOREVER};
    CHECK_EQ(WaitEvaluated(h.p, VP_WAIT_FOREVER), S_OK); /* no region: nothing to wait for */
    CHECK_EQ(KestProcessorGetParam(h.p, VP_PARAM_WAIT_FOR_EVALUATION, &w), S_FALSE);
    CHECK_EQ(KestProcessorSetParam(h.p, VP_PARAM_WAIT_FOR_EVALUATION, NULL), E_POINTER);
    EvaluationWait tooSmall = {4, 0};
    CHECK_EQ(KestProcessorSetParam(h.p, VP_PARAM_WAIT_FOR_EVALUATION, &tooSmall), E_INVALIDARG);
    /* A record from a later version, larger than this one, is read as far
     * as this version knows it. */
    struct {
        EvaluationWait wait;
        uint32_t later[4];
    } grown = {{sizeof grown, VP_WAIT_FOREVER}, {0xFFFFFFFFu, 1, 2, 3}};
    CHECK_EQ(KestProcessorSetParam(h.p, VP_PARAM_WAIT_FOR_EVALUATION, &grown), S_OK);

    MotionRegionConfig r = MakeRegion(3, 40, 1, 16, 0x0A01, 300);
    CHECK_EQ(SetRegion(h.p, &r), S_OK);
    ClearEvents();
    /* Handed over as fast as the host can: once the wait returns, the last
     * frame's callback has come, with no waiting of the test's own. */
    for (uint32_t i = 0; i < 60; ++i)
        FeedAtOnce(&h, i, &kNoObject);
    SceneObject o = ObjectAt(100, 100);
    int64_t t = FeedAtOnce(&h, 60, &o);
    CHECK_EQ(WaitEvaluated(h.p, VP_WAIT_FOREVER), S_OK);
    CHECK_EQ(EventCount(), 1);
    if (EventCount() == 1) {
        CHECK_EQ(gEvents[0].time, t);
        CHECK_EQ(gEvents[0].state, 1);
    }
    CHECK_EQ(WaitEvaluated(h.p, 0), S_OK); /* idle: even no time at all is enough */
    HostClose(&h);
}

/* A callback held until the test opens the latch. */
static ShimMutex* gLatchLock;
static int gLatchEntered, gLatchOpen;

static int LatchGet(int* flag)
{
    ShimMutexLock(gLatchLock);
    int v = *flag;
    ShimMutexUnlock(gLatchLock);
    return v;
}

static void LatchSet(int* flag, int v)
{
    ShimMutexLock(gLatchLock);
    *flag = v;
    ShimMutexUnlock(gLatchLock);
}

/* Bounded: fails the test when the flag is not set within 10 s. */
static int AwaitFlag(int* flag, const char* what)
{
    uint64_t deadline = ShimMilliseconds() + 10000;
    while (!LatchGet(flag)) {
        if (ShimMilliseconds() > deadline) {
            printf("  timed out waiting for %s\n", what);
            ++gCheckFailures;
            return 0;
        }
        ShimSleepMs(1);
    }
    return 1;
}

static void LatchedCallback(int32_t regionId, int64_t time, int32_t state, uint64_t context)
{
    RecordCallback(regionId, time, state, context);
    LatchSet(&gLatchEntered, 1);
    AwaitFlag(&gLatchOpen, "the latch to open");
}

static void TestWaitForEvaluationTimesOut(void)
{
    gLatchLock = ShimMutexCreate();
    gLatchEntered = gLatchOpen = 0;
    Host h;
    HostOpen(&h, 320, 240);
    MotionRegionConfig r = MakeRegion(3, 40, 1, 16, 0x0A01, 300);
    r.callback = LatchedCallback;
    CHECK_EQ(SetRegion(h.p, &r), S_OK);
    ClearEvents();
    FeedAtOnce(&h, 0, &kNoObject);
    SceneObject o = ObjectAt(100, 100);
    FeedAtOnce(&h, 1, &o);
    FeedAtOnce(&h, 2, &kNoObject);
    if (AwaitFlag(&gLatchEntered, "the callback")) {
        uint64_t before = ShimMilliseconds();
        CHECK_EQ(WaitEvaluated(h.p, 50), VP_E_TIMEOUT);
        CHECK(ShimMilliseconds() - before >= 45);
    }
    LatchSet(&gLatchOpen, 1);
    CHECK_EQ(WaitEvaluated(h.p, VP_WAIT_FOREVER), S_OK);
    HostClose(&h);
    ShimMutexDestroy(gLatchLock);
}

/* ------------------------------------------------------- lossless intake */

static int32_t SetLosslessIntake(KestProcessor* p, uint32_t enable, uint32_t timeoutMs)
{
    LosslessIntake intake = {sizeof intake, enable, timeoutMs};
    return KestProcessorSetParam(p, VP_PARAM_LOSSLESS_INTAKE, &intake);
}

static void TestLosslessIntakeRecord(void)
{
    Host h;
    HostOpen(&h, 320, 240);
    LosslessIntake intake = {sizeof intake, 1, VP_WAIT_FOREVER};
    CHECK_EQ(KestProcessorGetParam(h.p, VP_PARAM_LOSSLESS_INTAKE, &intake), S_FALSE);
    CHECK_EQ(KestProcessorSetParam(h.p, VP_PARAM_LOSSLESS_INTAKE, NULL), E_POINTER);
    LosslessIntake tooSmall = {8, 1, 0};
    CHECK_EQ(KestProcessorSetParam(h.p, VP_PARAM_LOSSLESS_INTAKE, &tooSmall), E_INVALIDARG);
    CHECK_EQ(SetLosslessIntake(h.p, 2, 0), E_INVALIDARG);
    struct {
        LosslessIntake intake;
        uint32_t later[3];
    } grown = {{sizeof grown, 1, VP_WAIT_FOREVER}, {0xFFFFFFFFu, 1, 2}};
    CHECK_EQ(KestProcessorSetParam(h.p, VP_PARAM_LOSSLESS_INTAKE, &grown), S_OK);
    CHECK_EQ(SetLosslessIntake(h.p, 0, 0), S_OK);
    /* Without a region nothing is queued, so nothing is waited for. */
    CHECK_EQ(SetLosslessIntake(h.p, 1, 0), S_OK);
    for (uint32_t i = 0; i < 200; ++i)
        FeedAtOnce(&h, i, &kNoObject);
    HostClose(&h);
}

static int gFirstCallbackHeld;

/* Holds the first callback of the run until the latch opens. */
static void HoldFirstCallback(int32_t regionId, int64_t time, int32_t state, uint64_t context)
{
    RecordCallback(regionId, time, state, context);
    if (LatchGet(&gFirstCallbackHeld))
        return;
    LatchSet(&gFirstCallbackHeld, 1);
    LatchSet(&gLatchEntered, 1);
    AwaitFlag(&gLatchOpen, "the latch to open");
}

/* The whole scene at 200 frames a second, handed over as fast as the host
 * can while the first callback holds its worker. The history keeps 1.5 s,
 * 300 frames, and the held worker's queue fills long before the store comes
 * to the frames it pins: without lossless intake the times after that are
 * dropped. With it, ProcessFrame waits instead, here until its time runs out
 * (the frame is then refused, and handed over again once the latch is open),
 * and every region reports exactly what the model says. */
static void TestLosslessIntakeLosesNothing(void)
{
    static SceneRun s;
    gLatchLock = ShimMutexCreate();
    gLatchEntered = gLatchOpen = gFirstCallbackHeld = 0;
    SceneRunSetup(&s, 200);
    s.step = MS(5);
    s.frames = 800;
    for (int k = 0; k < s.regionCount; ++k)
        s.regions[k].callback = HoldFirstCallback;
    ClearEvents();
    Host h;
    HostOpen(&h, s.width, s.height);
    for (int k = 0; k < s.regionCount; ++k)
        CHECK_EQ(SetRegion(h.p, &s.regions[k]), S_OK);
    CHECK_EQ(SetLosslessIntake(h.p, 1, 20), S_OK);
    const int64_t t0 = h.nextTime;
    int timeouts = 0;
    for (uint32_t i = 0; i < s.frames; ++i) {
        SceneObject o = SceneObjectAt(i);
        int64_t t = t0 + (int64_t)i * s.step;
        SceneRender(h.frame, h.width, h.height, h.pitch, i, 2, 0, &o);
        CHECK_EQ(KestProcessorSetParam(h.p, VP_PARAM_FRAME_TIME, &t), S_FALSE);
        for (int attempt = 0;; ++attempt) {
            int32_t r =
                KestProcessorProcessFrame(h.p, h.frame, (uint64_t)h.pitch * h.height, h.pitch);
            if (r == S_OK)
                break;
            CHECK_EQ(r, VP_E_TIMEOUT);
            ++timeouts;
            LatchSet(&gLatchOpen, 1);
            if (r != VP_E_TIMEOUT || attempt == 1000)
                break;
        }
    }
    LatchSet(&gLatchOpen, 1);
    CHECK(LatchGet(&gLatchEntered));
    CHECK(timeouts >= 1);
    SceneRunPredict(&s, t0);
    int total = 0;
    for (int k = 0; k < s.regionCount; ++k)
        total += s.expectedCount[k];
    HostClose(&h); /* drains every queue first */
    CHECK(s.expectedCount[0] >= 2);
    CHECK_EQ(EventCount(), total);
    CHECK_EQ(SceneRunCompare(&s), 0);
    ShimMutexDestroy(gLatchLock);
}

/* Threads that wait beside a callback held by the latch: one waits without
 * limit, one feeds frames until the history must reuse a frame the callback
 * holds, one only looks, again and again. */
typedef struct WaitBeside {
    Host* host;
    int32_t result;
    int done;
} WaitBeside;

static void WaitForeverThread(void* arg)
{
    WaitBeside* w = (WaitBeside*)arg;
    w->result = WaitEvaluated(w->host->p, VP_WAIT_FOREVER);
    LatchSet(&w->done, 1);
}

static void FeedOnThread(void* arg)
{
    WaitBeside* w = (WaitBeside*)arg;
    for (uint32_t i = 0; i < 40; ++i)
        FeedAtOnce(w->host, 3 + i, &kNoObject);
    LatchSet(&w->done, 1);
}

/* Each look answers at once; the first that does not stands for all. */
static void LookThread(void* arg)
{
    WaitBeside* w = (WaitBeside*)arg;
    w->result = VP_E_TIMEOUT;
    for (int i = 0; i < 50 && w->result == VP_E_TIMEOUT; ++i) {
        w->result = WaitEvaluated(w->host->p, i % 2 ? 0 : 20);
        ShimSleepMs(2);
    }
    LatchSet(&w->done, 1);
}

/* A wait's timeout counts from its own call: neither another waiter nor a
 * frame held up by the callback keeps a look from answering. */
static void TestWaitTimeoutBesideAnotherWaiter(void)
{
    gLatchLock = ShimMutexCreate();
    gLatchEntered = gLatchOpen = 0;
    Host h;
    HostOpen(&h, 320, 240);
    MotionRegionConfig r = MakeRegion(3, 40, 1, 16, 0x0A01, 300);
    r.callback = LatchedCallback;
    CHECK_EQ(SetRegion(h.p, &r), S_OK);
    ClearEvents();
    FeedAtOnce(&h, 0, &kNoObject);
    SceneObject o = ObjectAt(100, 100);
    FeedAtOnce(&h, 1, &o);
    FeedAtOnce(&h, 2, &kNoObject);
    WaitBeside forever = {&h, 12345, 0}, feeder = {&h, 0, 0}, look = {&h, 12345, 0};
    if (AwaitFlag(&gLatchEntered, "the callback")) {
        ShimThread* waiting = ShimThreadStart(WaitForeverThread, &forever);
        ShimThread* feeding = ShimThreadStart(FeedOnThread, &feeder);
        ShimThread* looking = ShimThreadStart(LookThread, &look);
        /* The callback is still held: nothing can have been evaluated. */
        if (AwaitFlag(&look.done, "the looks to answer"))
            CHECK_EQ(look.result, VP_E_TIMEOUT);
        CHECK(!LatchGet(&forever.done));
        LatchSet(&gLatchOpen, 1);
        ShimThreadJoin(looking);
        if (AwaitFlag(&forever.done, "the wait without limit") &&
            AwaitFlag(&feeder.done, "the frames held up")) {
            ShimThreadJoin(waiting);
            ShimThreadJoin(feeding);
            CHECK_EQ(forever.result, S_OK);
        }
    }
    LatchSet(&gLatchOpen, 1);
    CHECK_EQ(WaitEvaluated(h.p, VP_WAIT_FOREVER), S_OK);
    HostClose(&h);
    ShimMutexDestroy(gLatchLock);
}

/* ------------------------------------------------------- the evaluation pool */

static uint32_t PoolThreads(KestProcessor* p)
{
    EvaluationPool pool = {sizeof pool, 7, 7};
    CHECK_EQ(KestProcessorGetParam(p, VP_PARAM_EVALUATION_POOL, &pool), S_OK);
    CHECK_EQ(pool.enable, pool.threads ? 1 : 0);
    return pool.threads;
}

/* The record's refusals, the mode changed only while the processor has no
 * region, and the pool's size set by the processor that makes it: every
 * later one shares it until the last leaves. Frames are evaluated after
 * every change. */
static void TestEvaluationPoolRecord(void)
{
    CHECK_EQ(sizeof(EvaluationPool), 12);
    Host h;
    HostOpen(&h, 320, 240);
    CHECK_EQ(KestProcessorSetParam(h.p, VP_PARAM_EVALUATION_POOL, NULL), E_POINTER);
    CHECK_EQ(KestProcessorGetParam(h.p, VP_PARAM_EVALUATION_POOL, NULL), E_POINTER);
    EvaluationPool tooSmall = {8, 1, 0};
    CHECK_EQ(KestProcessorSetParam(h.p, VP_PARAM_EVALUATION_POOL, &tooSmall), E_INVALIDARG);
    CHECK_EQ(KestProcessorGetParam(h.p, VP_PARAM_EVALUATION_POOL, &tooSmall), E_INVALIDARG);
    CHECK_EQ(SetPool(h.p, 2, 0), E_INVALIDARG);
    CHECK_EQ(SetPool(h.p, 0, 0), S_OK);
    CHECK_EQ(PoolThreads(h.p), 0);
    /* Made here, at a size of its own; a later version's larger record is
     * read as far as this one knows it. */
    struct {
        EvaluationPool pool;
        uint32_t later[2];
    } grown = {{sizeof grown, 1, 3}, {0xFFFFFFFFu, 9}};
    CHECK_EQ(KestProcessorSetParam(h.p, VP_PARAM_EVALUATION_POOL, &grown), S_OK);
    CHECK_EQ(PoolThreads(h.p), 3);
    KestProcessor* other = gFactory();
    CHECK_EQ(SetPool(other, 1, 5), S_OK);
    CHECK_EQ(PoolThreads(other), 3);
    /* Brought into range when a pool is made. */
    KestProcessor* tiny = gFactory();
    KestProcessorDestroy(other);
    KestProcessorDestroy(h.p);
    CHECK_EQ(SetPool(tiny, 1, 1), S_OK);
    CHECK_EQ(PoolThreads(tiny), VP_POOL_THREADS_MIN);
    CHECK_EQ(SetPool(tiny, 0, 0), S_OK);
    CHECK_EQ(SetPool(tiny, 1, 100000), S_OK);
    CHECK_EQ(PoolThreads(tiny), VP_POOL_THREADS_MAX);
    KestProcessorDestroy(tiny);
    h.p = gFactory();
    KestProcessorInitialize(h.p, 320, 240);
    CHECK_EQ(SetPool(h.p, 1, 0), S_OK);
    CHECK(PoolThreads(h.p) >= VP_POOL_THREADS_MIN); /* as many as the CPUs */

    /* With a region the mode stays: asking for it again changes nothing, the
     * other one is refused. Frames are evaluated on the pool. */
    MotionRegionConfig r = MakeRegion(1, 40, 1, 16, 0x0A01, 300);
    CHECK_EQ(SetRegion(h.p, &r), S_OK);
    CHECK_EQ(SetPool(h.p, 1, 0), S_OK);
    CHECK_EQ(SetPool(h.p, 0, 0), VP_E_INVALID_STATE);
    ClearEvents();
    FeedAtOnce(&h, 0, &kNoObject);
    SceneObject o = ObjectAt(100, 100);
    int64_t t = FeedAtOnce(&h, 1, &o);
    CHECK_EQ(WaitEvaluated(h.p, VP_WAIT_FOREVER), S_OK);
    CHECK_EQ(EventCount(), 1);
    if (EventCount() == 1)
        CHECK_EQ(gEvents[0].time, t);
    /* Without regions the mode changes; it lasts across Initialize. */
    r.enable = 0;
    CHECK_EQ(SetRegion(h.p, &r), S_OK);
    CHECK_EQ(SetPool(h.p, 0, 0), S_OK);
    CHECK_EQ(PoolThreads(h.p), 0);
    CHECK_EQ(SetPool(h.p, 1, 0), S_OK);
    KestProcessorInitialize(h.p, 160, 120);
    CHECK(PoolThreads(h.p) >= VP_POOL_THREADS_MIN);
    HostClose(&h);
}

/* A region whose first callback is held by the latch for the whole run,
 * beside a region on the same frames that goes on: with a worker each, and
 * on the pool, where the held callback keeps one thread and the other
 * regions' evaluations go to another. Region 2 reports three changes while
 * region 1 is still in its first callback; each frame is handed over only
 * once region 2 has evaluated the one before (its block report says so).
 * A third region only makes the history long enough (1.5 s, 38 frames) that
 * no frame region 1 holds is needed for the 37 frames of the run. */
static int64_t RegionReportTime(KestProcessor* p, int32_t regionId)
{
    RegionBlockReport report;
    memset(&report, 0, sizeof report);
    report.size = sizeof report;
    report.regionId = regionId;
    CHECK_EQ(KestProcessorGetParam(p, VP_PARAM_REGION_BLOCKS, &report), S_OK);
    return report.time;
}

/* Bounded: fails the test when the region has not evaluated t in 10 s. */
static int AwaitEvaluated(KestProcessor* p, int32_t regionId, int64_t t)
{
    uint64_t deadline = ShimMilliseconds() + 10000;
    while (RegionReportTime(p, regionId) != t) {
        if (ShimMilliseconds() > deadline) {
            printf("  region %d never evaluated %lld\n", (int)regionId, (long long)t);
            ++gCheckFailures;
            return 0;
        }
        ShimSleepMs(1);
    }
    return 1;
}

static int64_t gHeldFrom;

/* Region 1's first callback waits for the latch; every other callback only
 * records. */
static void HoldRegionOne(int32_t regionId, int64_t time, int32_t state, uint64_t context)
{
    RecordCallback(regionId, time, state, context);
    if (regionId != 1 || LatchGet(&gLatchEntered))
        return;
    gHeldFrom = time;
    LatchSet(&gLatchEntered, 1);
    AwaitFlag(&gLatchOpen, "the latch to open");
}

static SceneObject HeldSceneObject(uint32_t frame)
{
    /* In at frame 1, gone at 2, back at 30. */
    return frame == 1 || frame >= 30 ? ObjectAt(100, 100) : kNoObject;
}

/* The times and states of one region's events, exactly these. */
static void CheckRegionEvents(int32_t regionId, const Event* expected, int count)
{
    ShimMutexLock(gEventLock);
    int seen = 0;
    for (int i = 0; i < gEventCount; ++i) {
        if (gEvents[i].regionId != regionId)
            continue;
        if (seen < count) {
            CHECK_EQ(gEvents[i].time, expected[seen].time);
            CHECK_EQ(gEvents[i].state, expected[seen].state);
        }
        ++seen;
    }
    ShimMutexUnlock(gEventLock);
    CHECK_EQ(seen, count);
}

static void TestSlowCallbackHoldsOnlyItsRegion(void)
{
    gLatchLock = ShimMutexCreate();
    gLatchEntered = gLatchOpen = 0;
    Host h;
    HostOpen(&h, 320, 240);
    /* Each record before the next: they share the suite's map. */
    MotionRegionConfig held = MakeRegion(1, 40, 1, 16, 0x0A01, 300);
    held.callback = HoldRegionOne;
    CHECK_EQ(SetRegion(h.p, &held), S_OK);
    held.regionId = 2;
    held.context = 0xC0DE0002u;
    CHECK_EQ(SetRegion(h.p, &held), S_OK);
    MotionRegionConfig span = MakeRegion(3, 1000, 1, 16, VP_IGNORED_ENTRY, 300);
    CHECK_EQ(SetRegion(h.p, &span), S_OK);
    ClearEvents();
    int64_t times[37];
    for (uint32_t i = 0; i < 37; ++i) {
        SceneObject o = HeldSceneObject(i);
        times[i] = FeedAtOnce(&h, i, &o);
        if (i >= 1 && !AwaitEvaluated(h.p, 2, times[i]))
            break;
    }
    /* Region 1 is still held in its first callback. */
    CHECK(AwaitFlag(&gLatchEntered, "region 1's callback"));
    CHECK_EQ(gHeldFrom, times[1]);
    /* The first still frame more than the hold after frame 2 ends the
     * motion; frame 30 starts it again. */
    uint32_t still = 3;
    while (times[still] - times[2] <= MS(1000))
        ++still;
    const Event expected[3] = {{2, times[1], 1, 0xC0DE0002u},
                               {2, times[still], 0, 0xC0DE0002u},
                               {2, times[30], 1, 0xC0DE0002u}};
    CheckRegionEvents(2, expected, 3);
    /* Once let go, region 1 catches up on the same frames. */
    LatchSet(&gLatchOpen, 1);
    CHECK_EQ(WaitEvaluated(h.p, VP_WAIT_FOREVER), S_OK);
    CheckRegionEvents(1, expected, 3);
    HostClose(&h);
    ShimMutexDestroy(gLatchLock);
}

/* Evaluations queued behind a callback held by the latch: a removal of the
 * region and a delete of the processor evaluate them all, with their
 * callbacks, before they return; Reset drops them and returns once the
 * evaluation it came upon has. The frames fit the history (its second
 * region makes it 1.5 s long), so the host never waits for the held frames.
 * The latch opens once the call is under way: at once for the two that
 * evaluate everything whenever they begin, and for Reset once the queue is
 * dropped, which a look at the evaluation tells (the dropped times count as
 * done, the held one runs on). */
typedef enum QueuedEnd { kEndByRemoval, kEndByDelete, kEndByReset } QueuedEnd;

typedef struct QueuedEndCall {
    Host* host;
    QueuedEnd end;
    int done;
} QueuedEndCall;

static void EndWithQueuedTimes(void* arg)
{
    QueuedEndCall* c = (QueuedEndCall*)arg;
    if (c->end == kEndByRemoval) {
        MotionRegionConfig off = MakeRegion(1, 0, 0, 0, 0, 0);
        off.enable = 0;
        CHECK_EQ(SetRegion(c->host->p, &off), S_OK);
    } else if (c->end == kEndByDelete) {
        KestProcessorDestroy(c->host->p);
        c->host->p = NULL;
    } else {
        CHECK_EQ(KestProcessorReset(c->host->p), 0);
    }
    LatchSet(&c->done, 1);
}

static void TestQueuedEvaluationsAtTheEnd(void)
{
    static const struct {
        const char* name;
        QueuedEnd end;
    } kEnds[] = {{"removal", kEndByRemoval}, {"delete", kEndByDelete}, {"Reset", kEndByReset}};
    gLatchLock = ShimMutexCreate();
    for (size_t c = 0; c < sizeof kEnds / sizeof kEnds[0]; ++c) {
        printf("  %s\n", kEnds[c].name);
        gLatchEntered = gLatchOpen = 0;
        Host h;
        HostOpen(&h, 320, 240);
        MotionRegionConfig r = MakeRegion(1, 40, 1, 16, 0x0A01, 300);
        r.callback = HoldRegionOne;
        CHECK_EQ(SetRegion(h.p, &r), S_OK);
        MotionRegionConfig span = MakeRegion(3, 1000, 1, 16, VP_IGNORED_ENTRY, 300);
        CHECK_EQ(SetRegion(h.p, &span), S_OK);
        ClearEvents();
        int64_t times[30];
        for (uint32_t i = 0; i < 30; ++i) {
            SceneObject o = HeldSceneObject(i);
            times[i] = FeedAtOnce(&h, i, &o);
        }
        QueuedEndCall call = {&h, kEnds[c].end, 0};
        ShimThread* ender = NULL;
        if (AwaitFlag(&gLatchEntered, "the first callback")) {
            ender = ShimThreadStart(EndWithQueuedTimes, &call);
            if (kEnds[c].end == kEndByReset) {
                uint64_t deadline = ShimMilliseconds() + 10000;
                while (WaitEvaluated(h.p, 0) != S_OK && ShimMilliseconds() < deadline)
                    ShimSleepMs(1);
                CHECK_EQ(WaitEvaluated(h.p, 0), S_OK);
            }
            CHECK(!LatchGet(&call.done)); /* the held evaluation is not done */
        }
        LatchSet(&gLatchOpen, 1);
        if (ender && AwaitFlag(&call.done, kEnds[c].name))
            ShimThreadJoin(ender);
        /* Returned: whatever was queued is evaluated or dropped by now. */
        uint32_t still = 3;
        while (times[still] - times[2] <= MS(1000))
            ++still;
        const int drops = kEnds[c].end == kEndByReset;
        CHECK_EQ(EventCount(), drops ? 1 : 2);
        if (EventCount() >= 1)
            CHECK_EQ(gEvents[0].time, times[1]);
        if (!drops && EventCount() == 2) {
            CHECK_EQ(gEvents[1].time, times[still]);
            CHECK_EQ(gEvents[1].state, 0);
        }
        if (h.p)
            KestProcessorDestroy(h.p);
        free(h.frame);
        CHECK_EQ(EventCount(), drops ? 1 : 2);
    }
    ShimMutexDestroy(gLatchLock);
}

/* ------------------------------------------------- clocks and frame rates */

typedef enum Clock {
    kClockNeverSet,
    kClockConstant,
    kClockFarFutureOnce,
    kClockBackwards,
    kClockRestarts,
} Clock;

/* Time of frame k under each clock; 1 when the host sets no time at all. */
static int64_t ClockTime(Clock clock, uint32_t k, int* set)
{
    *set = 1;
    switch (clock) {
    case kClockNeverSet:
        *set = 0;
        return 0;
    case kClockConstant:
        return MS(5000);
    case kClockFarFutureOnce:
        return k == 100 ? (int64_t)1 << 61 : MS(1000) + (int64_t)k * FRAME_STEP;
    case kClockBackwards:
        return MS(100000000) - (int64_t)k * FRAME_STEP;
    case kClockRestarts:
        return k < 500 ? MS(3600000) + (int64_t)k * FRAME_STEP : (int64_t)(k - 500) * FRAME_STEP;
    }
    return 0;
}

/* Whatever the host's clock does, the memory the processor holds stops
 * growing: over the last 2000 of 3000 frames it grows by less than a frame's
 * worth per hundred frames, where keeping every frame would take 200 MB. */
static void TestMemoryIsBoundedForAnyClock(void)
{
    static const struct {
        const char* name;
        Clock clock;
    } kClocks[] = {
        {"no time ever set", kClockNeverSet},
        {"a constant time", kClockConstant},
        {"one far-future time", kClockFarFutureOnce},
        {"times running backwards", kClockBackwards},
        {"a clock that restarts at 0", kClockRestarts},
    };
    const uint32_t width = 720, height = 576;
    /* The measure itself must see memory that a processor would hold. */
    const size_t probe = 200 * (size_t)(width / 2) * (height / 2);
    uint64_t heapBefore = ShimHeapBytes();
    uint8_t* held = (uint8_t*)malloc(probe);
    memset(held, 1, probe);
    uint64_t heapHolding = ShimHeapBytes();
    CHECK(heapHolding > heapBefore && heapHolding - heapBefore >= probe / 2);
    free(held);
    for (size_t c = 0; c < sizeof kClocks / sizeof kClocks[0]; ++c) {
        Host h;
        HostOpen(&h, width, height);
        MotionRegionConfig r = MakeRegion(1, 30, 1, 16, 0x0A01, (width / 16) * (height / 16));
        CHECK_EQ(SetRegion(h.p, &r), S_OK);
        SceneRender(h.frame, width, height, h.pitch, 0, 2, 0, &kNoObject);
        uint64_t heapAt1000 = 0;
        for (uint32_t k = 0; k < 3000; ++k) {
            int set;
            int64_t t = ClockTime(kClocks[c].clock, k, &set);
            if (set)
                KestProcessorSetParam(h.p, VP_PARAM_FRAME_TIME, &t);
            CHECK_EQ(KestProcessorProcessFrame(h.p, h.frame, (uint64_t)h.pitch * height, h.pitch),
                     S_OK);
            if (k == 999)
                heapAt1000 = ShimHeapBytes();
        }
        uint64_t heapAt3000 = ShimHeapBytes();
        uint64_t grown = heapAt3000 > heapAt1000 ? heapAt3000 - heapAt1000 : 0;
        printf("  %s: heap grew by %llu bytes over 2000 frames\n", kClocks[c].name,
               (unsigned long long)grown);
        CHECK(grown < 20 * (uint64_t)(width / 2) * (height / 2));
        HostClose(&h);
    }
}

/* A camera slower than the interval plus half a second: a changed frame is
 * reported at its own time, compared with the frame before it, and the
 * return to no motion still waits for the hold. */
static void TestLowFrameRatesAreDetected(void)
{
    static const struct {
        uint16_t intervalMs;
        int64_t periodMs;
    } kRates[] = {{100, 1000}, {30, 600}, {1000, 1500}, {1000, 4000}};
    for (size_t c = 0; c < sizeof kRates / sizeof kRates[0]; ++c) {
        printf("  interval %u ms, a frame every %lld ms\n", kRates[c].intervalMs,
               (long long)kRates[c].periodMs);
        Host h;
        HostOpen(&h, 320, 240);
        MotionRegionConfig r = MakeRegion(2, kRates[c].intervalMs, 1, 16, 0x0A01, 300);
        CHECK_EQ(SetRegion(h.p, &r), S_OK);
        ClearEvents();
        const int64_t period = MS(kRates[c].periodMs);
        int64_t times[12];
        SceneObject o = ObjectAt(100, 100);
        for (uint32_t k = 0; k < 12; ++k) {
            h.nextTime = MS(1000) + (int64_t)k * period;
            times[k] = Feed(&h, k, k == 4 ? &o : &kNoObject, 0);
            /* As a camera this slow would: each frame is evaluated before the
             * next arrives, so no reference leaves the history unread. */
            CHECK_EQ(WaitEvaluated(h.p, VP_WAIT_FOREVER), S_OK);
        }
        /* Frame 4 shows the object and frame 5 its going: both are motion.
         * The first still frame more than the hold after frame 5 ends it. */
        uint32_t still = 6;
        while (times[still] - times[5] <= MS(1000))
            ++still;
        CHECK_EQ(EventCount(), 2);
        if (EventCount() == 2) {
            CHECK_EQ(gEvents[0].state, 1);
            CHECK_EQ(gEvents[0].time, times[4]);
            CHECK_EQ(gEvents[1].state, 0);
            CHECK_EQ(gEvents[1].time, times[still]);
        }
        HostClose(&h);
    }
}

/* The host is inside Reset, which waits for a worker held in its callback;
 * the callback asks for the status. Both return. */
static KestProcessor* gResetProcessor;
static int32_t gStatusFromCallback;

static void StatusDuringResetCallback(int32_t regionId, int64_t time, int32_t state,
                                      uint64_t context)
{
    RecordCallback(regionId, time, state, context);
    if (LatchGet(&gLatchEntered))
        return;
    LatchSet(&gLatchEntered, 1);
    AwaitFlag(&gLatchOpen, "the reset to begin");
    int32_t status = 0;
    gStatusFromCallback = KestProcessorGetParam(gResetProcessor, VP_PARAM_MOTION_STATUS, &status);
}

static void ResetThread(void* arg)
{
    KestProcessor* p = (KestProcessor*)arg;
    LatchSet(&gLatchOpen, 1);
    CHECK_EQ(KestProcessorReset(p), 0);
}

static void TestStatusFromCallbackDuringReset(void)
{
    gLatchLock = ShimMutexCreate();
    gLatchEntered = gLatchOpen = 0;
    gStatusFromCallback = 12345;
    Host h;
    HostOpen(&h, 320, 240);
    gResetProcessor = h.p;
    MotionRegionConfig r = MakeRegion(3, 40, 1, 16, 0x0A01, 300);
    r.callback = StatusDuringResetCallback;
    CHECK_EQ(SetRegion(h.p, &r), S_OK);
    Feed(&h, 0, &kNoObject, 0);
    SceneObject o = ObjectAt(100, 100);
    Feed(&h, 1, &o, 0);
    if (AwaitFlag(&gLatchEntered, "the callback")) {
        ShimThread* resetter = ShimThreadStart(ResetThread, h.p);
        ShimThreadJoin(resetter);
        CHECK_EQ(gStatusFromCallback, E_FAIL);
    }
    HostClose(&h);
    ShimMutexDestroy(gLatchLock);
}

/* ---------------------------------------------------------- region options */

static int32_t SetOptions(KestProcessor* p, int32_t regionId, uint32_t flags, uint32_t minBlocks,
                          uint32_t minDurationMs)
{
    RegionDetectionOptions o = {sizeof o, regionId, flags, minBlocks, minDurationMs, 0, 0, 0};
    return KestProcessorSetParam(p, VP_PARAM_REGION_OPTIONS, &o);
}

/* A light step is motion for a region without options and none for a
 * light-tolerant one, side by side on the same frames; the block report then
 * says where the object that follows is. */
static void TestRegionOptions(void)
{
    CHECK_EQ(sizeof(RegionDetectionOptions), 32);
    CHECK_EQ(sizeof(RegionBlockReport), 64);
    Host h;
    HostOpen(&h, 320, 240);
    CHECK_EQ(SetOptions(h.p, 21, 0, 0, 0), VP_E_NO_REGION);
    MotionRegionConfig plain = MakeRegion(21, 40, 1, 16, 0x0801, 300);
    MotionRegionConfig tolerant = MakeRegion(22, 40, 1, 16, 0x0801, 300);
    CHECK_EQ(SetRegion(h.p, &plain), S_OK);
    CHECK_EQ(SetRegion(h.p, &tolerant), S_OK);
    CHECK_EQ(SetOptions(h.p, 22, VP_REGION_LIGHT_TOLERANT | VP_REGION_EVERY_BLOCK, 0, 0), S_OK);
    CHECK_EQ(SetOptions(h.p, 22, 0x80u, 0, 0), E_INVALIDARG);
    RegionDetectionOptions small = {16, 22, 0, 0, 0, 0, 0, 0};
    CHECK_EQ(KestProcessorSetParam(h.p, VP_PARAM_REGION_OPTIONS, &small), E_INVALIDARG);
    ClearEvents();
    for (uint32_t i = 0; i < 4; ++i) {
        SceneRender(h.frame, h.width, h.height, h.pitch, i, 1, i < 2 ? 0 : 30, &kNoObject);
        int64_t t = h.nextTime;
        h.nextTime += FRAME_STEP;
        KestProcessorSetParam(h.p, VP_PARAM_FRAME_TIME, &t);
        CHECK_EQ(KestProcessorProcessFrame(h.p, h.frame, (uint64_t)h.pitch * h.height, h.pitch),
                 S_OK);
        CHECK_EQ(WaitEvaluated(h.p, VP_WAIT_FOREVER), S_OK);
    }
    CHECK_EQ(EventCount(), 1);
    if (EventCount() == 1)
        CHECK_EQ(gEvents[0].regionId, 21);
    /* An object at pixels 100 to 147, rows 100 to 147: blocks 6 to 9 of
     * block rows 6 to 9. */
    SceneObject o = ObjectAt(100, 100);
    SceneRender(h.frame, h.width, h.height, h.pitch, 4, 1, 30, &o);
    int64_t t = h.nextTime;
    KestProcessorSetParam(h.p, VP_PARAM_FRAME_TIME, &t);
    CHECK_EQ(KestProcessorProcessFrame(h.p, h.frame, (uint64_t)h.pitch * h.height, h.pitch), S_OK);
    CHECK_EQ(WaitEvaluated(h.p, VP_WAIT_FOREVER), S_OK);
    uint8_t bits[38];
    RegionBlockReport report;
    memset(&report, 0, sizeof report);
    report.size = sizeof report;
    report.regionId = 22;
    report.bitmap = bits;
    report.bitmapBytes = sizeof bits;
    CHECK_EQ(KestProcessorGetParam(h.p, VP_PARAM_REGION_BLOCKS, &report), S_OK);
    CHECK_EQ(report.blocks, 300);
    CHECK_EQ(report.time, t);
    CHECK_EQ(report.complete, 1);
    CHECK_EQ(report.firstColumn, 6);
    CHECK_EQ(report.lastColumn, 9);
    CHECK_EQ(report.firstRow, 6);
    CHECK_EQ(report.lastRow, 9);
    CHECK(report.failingBlocks >= 4 && report.failingBlocks <= 16);
    report.bitmapBytes = 37;
    CHECK_EQ(KestProcessorGetParam(h.p, VP_PARAM_REGION_BLOCKS, &report), VP_E_BUFFER_TOO_SMALL);
    report.regionId = 23;
    CHECK_EQ(KestProcessorGetParam(h.p, VP_PARAM_REGION_BLOCKS, &report), VP_E_NO_REGION);
    HostClose(&h);
}

/* The options for outdoor cameras in the record's second version: strong
 * sensor noise is motion for a region without options and none for one with
 * the mean image and the noise floor, side by side on the same frames; the
 * first version's 20 bytes carry no floor. A region with the mean image makes
 * a store read every row. */
static int CountEventsOf(int32_t regionId)
{
    int n = 0;
    ShimMutexLock(gEventLock);
    for (int i = 0; i < gEventCount; ++i)
        n += gEvents[i].regionId == regionId;
    ShimMutexUnlock(gEventLock);
    return n;
}

static void TestOutdoorOptions(void)
{
    CHECK_EQ(offsetof(RegionDetectionOptions, noiseFloor), 20);
    CHECK_EQ(offsetof(RegionDetectionOptions, globalShift), 24);
    CHECK_EQ(offsetof(RegionDetectionOptions, speckShare), 28);
    Host h;
    HostOpen(&h, 320, 240);
    MotionRegionConfig plain = MakeRegion(31, 40, 1, 16, 0x0801, 300);
    MotionRegionConfig outdoor = MakeRegion(32, 40, 1, 16, 0x0801, 300);
    MotionRegionConfig firstVersion = MakeRegion(33, 40, 1, 16, 0x0801, 300);
    CHECK_EQ(SetRegion(h.p, &plain), S_OK);
    CHECK_EQ(SetRegion(h.p, &outdoor), S_OK);
    CHECK_EQ(SetRegion(h.p, &firstVersion), S_OK);
    const uint32_t flags = VP_REGION_EDGE_AWARE | VP_REGION_LIGHT_TOLERANT | VP_REGION_MEAN_IMAGE |
                           VP_REGION_HALF_PIXEL;
    RegionDetectionOptions o = {sizeof o, 32, flags, 0, 0, 3, 4, 4};
    CHECK_EQ(KestProcessorSetParam(h.p, VP_PARAM_REGION_OPTIONS, &o), S_OK);
    RegionDetectionOptions cut = o;
    cut.size = 20;
    cut.regionId = 33;
    CHECK_EQ(KestProcessorSetParam(h.p, VP_PARAM_REGION_OPTIONS, &cut), S_OK);
    RegionDetectionOptions unknown = o;
    unknown.flags = 0x20;
    CHECK_EQ(KestProcessorSetParam(h.p, VP_PARAM_REGION_OPTIONS, &unknown), E_INVALIDARG);
    /* Every row below 2 (H / 2) is read now: 239 rows and 640 bytes. */
    const uint64_t contractBytes = 2ull * 119 * h.pitch + 2 * 320;
    const uint64_t meanBytes = 239ull * h.pitch + 2 * 320;
    SceneRender(h.frame, h.width, h.height, h.pitch, 0, 2, 0, &kNoObject);
    CHECK_EQ(KestProcessorProcessFrame(h.p, h.frame, contractBytes, h.pitch), S_FALSE);
    CHECK_EQ(KestProcessorProcessFrame(h.p, h.frame, meanBytes, h.pitch), S_OK);
    ClearEvents();
    for (uint32_t i = 0; i < 8; ++i) {
        SceneRender(h.frame, h.width, h.height, h.pitch, i, 24, 0, &kNoObject);
        int64_t t = h.nextTime;
        h.nextTime += FRAME_STEP;
        KestProcessorSetParam(h.p, VP_PARAM_FRAME_TIME, &t);
        CHECK_EQ(KestProcessorProcessFrame(h.p, h.frame, (uint64_t)h.pitch * h.height, h.pitch),
                 S_OK);
        CHECK_EQ(WaitEvaluated(h.p, VP_WAIT_FOREVER), S_OK);
    }
    CHECK_EQ(CountEventsOf(31), 1);
    CHECK_EQ(CountEventsOf(32), 0);
    CHECK_EQ(CountEventsOf(33), 1);
    HostClose(&h);
}

/* A clock that steps back by more than the history keeps (an NTP step, an
 * encoder that restarts): 75 frames from 1.0 s to 3.96 s, then the step, then
 * 100 frames 40 ms apart from the step's time on. Detection starts again from
 * the step: the first frame after it has nothing before it to be compared
 * with, a hold and a minimum duration running at the step count from it. */
typedef enum StepScene {
    kMotionAcrossTheStep,     /* motion from 2.0 s to the step, still after it */
    kMotionJustBeforeTheStep, /* motion from 3.8 s to 1 s after the step */
} StepScene;

static SceneObject StepSceneObject(StepScene scene, uint32_t frame)
{
    int moving =
        scene == kMotionAcrossTheStep ? frame >= 25 && frame < 75 : frame >= 70 && frame < 100;
    return moving ? ObjectAt(20 + 8 * (int)(frame % 30), 80) : kNoObject;
}

static void FeedEvaluated(Host* h, int64_t t, uint32_t index, const SceneObject* object)
{
    SceneRender(h->frame, h->width, h->height, h->pitch, index, 2, 0, object);
    CHECK_EQ(KestProcessorSetParam(h->p, VP_PARAM_FRAME_TIME, &t), S_FALSE);
    CHECK_EQ(KestProcessorProcessFrame(h->p, h->frame, (uint64_t)h->pitch * h->height, h->pitch),
             S_OK);
    CHECK_EQ(WaitEvaluated(h->p, VP_WAIT_FOREVER), S_OK);
}

static void TestClockStepsBack(void)
{
    static const struct {
        const char* name;
        int64_t stepTime; /* the time of the first frame after the step */
    } kSteps[] = {
        {"back 1 h", MS(4000) - MS(3600000)},
        {"back 10 s", MS(4000) - MS(10000)},
        {"a restart at 0", 0},
    };
    /* Hold 1 s, interval 40 ms: the history spans 540 ms. */
    static const struct {
        StepScene scene;
        uint32_t minDurationMs;
        int motionAfterStep; /* motionAt counts from the step, else from 0 */
        int64_t motionAt;
        int64_t stillAfterStep;
    } kScenes[] = {
        {kMotionAcrossTheStep, 0, 0, MS(2000), MS(1040)},
        {kMotionAcrossTheStep, 400, 0, MS(2400), MS(1040)},
        {kMotionJustBeforeTheStep, 400, 1, MS(400), MS(2040)},
    };
    for (size_t s = 0; s < sizeof kSteps / sizeof kSteps[0]; ++s) {
        for (size_t c = 0; c < sizeof kScenes / sizeof kScenes[0]; ++c) {
            printf("  %s, motion %s the step, minimum duration %u ms\n", kSteps[s].name,
                   kScenes[c].scene == kMotionAcrossTheStep ? "across" : "just before",
                   kScenes[c].minDurationMs);
            Host h;
            HostOpen(&h, 320, 240);
            MotionRegionConfig r = MakeRegion(31, 40, 1, 16, 0x0A01, 300);
            CHECK_EQ(SetRegion(h.p, &r), S_OK);
            CHECK_EQ(SetOptions(h.p, 31, 0, 0, kScenes[c].minDurationMs), S_OK);
            ClearEvents();
            for (uint32_t k = 0; k < 175; ++k) {
                int64_t t = k < 75 ? MS(1000) + (int64_t)k * FRAME_STEP
                                   : kSteps[s].stepTime + (int64_t)(k - 75) * FRAME_STEP;
                SceneObject o = StepSceneObject(kScenes[c].scene, k);
                FeedEvaluated(&h, t, k, &o);
            }
            const int64_t motionAt =
                kScenes[c].motionAt + (kScenes[c].motionAfterStep ? kSteps[s].stepTime : 0);
            CHECK_EQ(EventCount(), 2);
            if (EventCount() == 2) {
                CHECK_EQ(gEvents[0].state, 1);
                CHECK_EQ(gEvents[0].time, motionAt);
                CHECK_EQ(gEvents[1].state, 0);
                CHECK_EQ(gEvents[1].time, kSteps[s].stepTime + kScenes[c].stillAfterStep);
            }
            HostClose(&h);
        }
    }
}

/* --------------------------------------------- calls back from a callback */

static KestProcessor* gReentrant;
static int32_t gReentryResults[16];
static int gReentryDone;

/* Everything a callback is told not to do, done from the callback: the calls
 * that take the processor's lock are refused at once and do nothing; those
 * that take none work as on any thread. */
static void ReentrantCallback(int32_t regionId, int64_t time, int32_t state, uint64_t context)
{
    RecordCallback(regionId, time, state, context);
    if (LatchGet(&gReentryDone))
        return;
    KestProcessor* p = gReentrant;
    EvaluationWait w = {sizeof w, VP_WAIT_FOREVER};
    int64_t t = 0;
    int32_t status = 77;
    uint32_t value = 0;
    MotionRegionConfig remove = MakeRegion(regionId, 0, 0, 0, 0, 0);
    remove.enable = 0;
    uint8_t frame[64] = {0};
    gReentryResults[0] = KestProcessorSetParam(p, VP_PARAM_MOTION_REGION, &remove);
    gReentryResults[1] = KestProcessorSetParam(p, VP_PARAM_FRAME_TIME, &t);
    gReentryResults[2] = KestProcessorSetParam(p, VP_PARAM_WAIT_FOR_EVALUATION, &w);
    gReentryResults[3] = KestProcessorSetParam(p, 0x12345678u, &value);
    gReentryResults[4] = KestProcessorGetParam(p, VP_PARAM_MOTION_STATUS, &status);
    gReentryResults[5] = status;
    gReentryResults[6] = KestProcessorReset(p);
    gReentryResults[7] = KestProcessorProcessFrame(p, frame, sizeof frame, 32);
    KestProcessorInitialize(p, 16, 2);
    KestProcessorSetTag(p, 5);
    gReentryResults[8] = KestProcessorReserved1(p);
    gReentryResults[9] = KestProcessorGetParam(p, VP_PARAM_MOTION_REGION, &value);
    gReentryResults[10] = KestProcessorGetParam(p, VP_PARAM_FRAME_TIME, &value);
    gReentryResults[11] = KestProcessorSetParam(p, VP_PARAM_MOTION_STATUS, NULL);
    LosslessIntake intake = {sizeof intake, 1, VP_WAIT_FOREVER};
    gReentryResults[12] = KestProcessorSetParam(p, VP_PARAM_LOSSLESS_INTAKE, &intake);
    gReentryResults[13] = SetPool(p, gPoolMode ? 0 : 1, 0);
    EvaluationPool pool = {sizeof pool, 7, 7};
    gReentryResults[14] = KestProcessorGetParam(p, VP_PARAM_EVALUATION_POOL, &pool);
    gReentryResults[15] = (int32_t)pool.enable;
    LatchSet(&gReentryDone, 1);
}

static void TestCallbackCallsAreRefused(void)
{
    gLatchLock = ShimMutexCreate();
    gReentryDone = 0;
    Host h;
    HostOpen(&h, 320, 240);
    gReentrant = h.p;
    MotionRegionConfig r = MakeRegion(8, 40, 1, 16, 0x0A01, 300);
    r.callback = ReentrantCallback;
    CHECK_EQ(SetRegion(h.p, &r), S_OK);
    ClearEvents();
    Feed(&h, 0, &kNoObject, 0);
    SceneObject o = ObjectAt(100, 100);
    int64_t t = Feed(&h, 1, &o, 0);
    if (AwaitFlag(&gReentryDone, "the callback's calls")) {
        CHECK_EQ(gReentryResults[0], E_FAIL); /* removing its own region */
        CHECK_EQ(gReentryResults[1], E_FAIL); /* any SetParam identifier */
        CHECK_EQ(gReentryResults[2], E_FAIL);
        CHECK_EQ(gReentryResults[3], E_FAIL);
        CHECK_EQ(gReentryResults[4], E_FAIL);  /* the status takes the lock */
        CHECK_EQ(gReentryResults[5], 77);      /* and writes nothing */
        CHECK_EQ(gReentryResults[6], E_FAIL);  /* Reset */
        CHECK_EQ(gReentryResults[7], S_FALSE); /* ProcessFrame */
        CHECK_EQ(gReentryResults[8], 0);       /* no lock: as anywhere */
        CHECK_EQ(gReentryResults[9], S_OK);
        CHECK_EQ(gReentryResults[10], S_FALSE);
        CHECK_EQ(gReentryResults[11], E_POINTER); /* a null value before all else */
        CHECK_EQ(gReentryResults[12], E_FAIL);
        CHECK_EQ(gReentryResults[13], E_FAIL); /* the threading mode */
        CHECK_EQ(gReentryResults[14], S_OK);   /* which is read as anywhere */
        CHECK_EQ(gReentryResults[15], gPoolMode);
    }
    /* Nothing was done: the region is still there with the old size (a new
     * size would have removed it) and goes on reporting. */
    CHECK_EQ(Status(h.p), 1);
    int64_t still = t;
    while (still - t <= MS(1000))
        still = Feed(&h, 2, &o, 0);
    if (WaitForEvents(2)) {
        CHECK_EQ(gEvents[0].time, t);
        CHECK_EQ(gEvents[1].state, 0);
        CHECK_EQ(gEvents[1].time, still);
    }
    HostClose(&h);
    ShimMutexDestroy(gLatchLock);
}

/* ----------------------------------------- a delete from a callback */

static KestProcessor* gDeleteTarget;
static int gDeleteClaimed, gDeleteReturned;

/* Every region's first callback waits until the host has stopped calling the
 * processor; the first of them to go on deletes it, the others only record.
 * The deleting worker's own detector is released once this returns. */
static void DeletingCallback(int32_t regionId, int64_t time, int32_t state, uint64_t context)
{
    RecordCallback(regionId, time, state, context);
    AwaitFlag(&gLatchOpen, "the host to stop calling");
    ShimMutexLock(gLatchLock);
    int first = !gDeleteClaimed;
    gDeleteClaimed = 1;
    ShimMutexUnlock(gLatchLock);
    if (!first)
        return;
    KestProcessorDestroy(gDeleteTarget);
    LatchSet(&gDeleteReturned, 1);
}

/* The delete returns; the other regions' workers finish their callbacks and
 * their queues first, as for any delete. Frames still queued for the
 * deleting region are not evaluated. */
static void TestDeleteFromCallback(void)
{
    static const int kRegionCounts[] = {1, 3};
    gLatchLock = ShimMutexCreate();
    for (size_t c = 0; c < sizeof kRegionCounts / sizeof kRegionCounts[0]; ++c) {
        const int regions = kRegionCounts[c];
        printf("  %d region%s\n", regions, regions == 1 ? "" : "s");
        gLatchOpen = gDeleteClaimed = gDeleteReturned = 0;
        Host h;
        HostOpen(&h, 320, 240);
        gDeleteTarget = h.p;
        for (int k = 0; k < regions; ++k) {
            MotionRegionConfig r = MakeRegion(41 + k, 40, 1, 16, 0x0A01, 300);
            r.callback = DeletingCallback;
            CHECK_EQ(SetRegion(h.p, &r), S_OK);
        }
        ClearEvents();
        FeedAtOnce(&h, 0, &kNoObject);
        int64_t t = 0;
        for (uint32_t i = 1; i < 6; ++i) {
            SceneObject o = ObjectAt(20 + 30 * (int)i, 100);
            int64_t fed = FeedAtOnce(&h, i, &o);
            t = i == 1 ? fed : t;
        }
        LatchSet(&gLatchOpen, 1);
        if (AwaitFlag(&gDeleteReturned, "the delete from the callback")) {
            /* Every region reported the first moving frame, once. */
            CHECK_EQ(EventCount(), regions);
            for (int i = 0; i < EventCount(); ++i) {
                CHECK_EQ(gEvents[i].time, t);
                CHECK_EQ(gEvents[i].state, 1);
            }
        }
        free(h.frame); /* the processor is gone */
    }
    ShimMutexDestroy(gLatchLock);
}

typedef struct NamedTest {
    const char* name;
    void (*fn)(void);
} NamedTest;

static const NamedTest kTests[] = {
    {"ResultCodes", TestResultCodes},
    {"RegionTable", TestRegionTable},
    {"RejectedRecordLeavesAnInertRegion", TestRejectedRecordLeavesAnInertRegion},
    {"Initialize", TestInitialize},
    {"ReplaceStartsAtNoMotion", TestReplaceStartsAtNoMotion},
    {"RemovingTheLastRegionEmptiesTheHistory", TestRemovingTheLastRegionEmptiesTheHistory},
    {"ResetKeepsRegionsAndReportedState", TestResetKeepsRegionsAndReportedState},
    {"ShortBufferIsRefused", TestShortBufferIsRefused},
    {"WholeScene", TestWholeScene},
    {"RegionsOfOneBlockSizeAndInterval", TestRegionsOfOneBlockSizeAndInterval},
    {"ThreeProcessorsSideBySide", TestThreeProcessorsSideBySide},
    {"Stress", TestStress},
    {"WaitForEvaluation", TestWaitForEvaluation},
    {"WaitForEvaluationTimesOut", TestWaitForEvaluationTimesOut},
    {"LosslessIntakeRecord", TestLosslessIntakeRecord},
    {"LosslessIntakeLosesNothing", TestLosslessIntakeLosesNothing},
    {"CallbackCallsAreRefused", TestCallbackCallsAreRefused},
    {"RetriesUseNoSlots", TestRetriesUseNoSlots},
    {"HugeCountReadsOnlyTheGrid", TestHugeCountReadsOnlyTheGrid},
    {"MemoryIsBoundedForAnyClock", TestMemoryIsBoundedForAnyClock},
    {"LowFrameRatesAreDetected", TestLowFrameRatesAreDetected},
    {"StatusFromCallbackDuringReset", TestStatusFromCallbackDuringReset},
    {"RegionOptions", TestRegionOptions},
    {"OutdoorOptions", TestOutdoorOptions},
    {"WaitTimeoutBesideAnotherWaiter", TestWaitTimeoutBesideAnotherWaiter},
    {"ClockStepsBack", TestClockStepsBack},
    {"DeleteFromCallback", TestDeleteFromCallback},
    {"EvaluationPoolRecord", TestEvaluationPoolRecord},
    {"SlowCallbackHoldsOnlyItsRegion", TestSlowCallbackHoldsOnlyItsRegion},
    {"QueuedEvaluationsAtTheEnd", TestQueuedEvaluationsAtTheEnd},
};

int main(int argc, char** argv)
{
    setvbuf(stdout, NULL, _IONBF, 0);
    if (argc < 2) {
        printf("usage: %s LIBRARY [--pool] [TEST]\n", argv[0]);
        return 2;
    }
    const char* only = NULL;
    for (int a = 2; a < argc; ++a) {
        if (strcmp(argv[a], "--pool") == 0)
            gPoolMode = 1;
        else
            only = argv[a];
    }
    printf("threading: %s\n", gPoolMode ? "the evaluation pool" : "a worker per region");
    gFactory = ShimLoadFactory(argv[1]);
    if (!gFactory) {
        printf("cannot load CreateVideoProcessor from %s\n", argv[1]);
        return 2;
    }
    gEventLock = ShimMutexCreate();
    int passed = 0, failed = 0;
    for (size_t i = 0; i < sizeof kTests / sizeof kTests[0]; ++i) {
        if (only && strcmp(only, kTests[i].name) != 0)
            continue;
        int before = gCheckFailures;
        printf("[ RUN  ] %s\n", kTests[i].name);
        kTests[i].fn();
        if (gCheckFailures == before) {
            ++passed;
            printf("[  OK  ] %s\n", kTests[i].name);
        } else {
            ++failed;
            printf("[ FAIL ] %s\n", kTests[i].name);
        }
    }
    ShimMutexDestroy(gEventLock);
    printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 && passed > 0 ? 0 : 1;
}
