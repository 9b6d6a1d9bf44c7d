/* The binary contract as a Windows host sees it, checked without any C++
 * compiler: the library is loaded at run time and reached only through the
 * public header's C view, a table of function pointers in the Microsoft x64
 * layout. Built with MinGW gcc; on x64 Windows there is one calling
 * convention and `this` comes first.
 *
 * usage: abi_host LIBRARY */
#include <fcntl.h>
#include <io.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include "KestMotionDetect.h"

/* On Windows the header's view is the Microsoft x64 table: one scalar
 * deleting destructor (flags bit 0: free the memory; returns the object),
 * then the nine operations. */
_Static_assert(sizeof(KestProcessorTable) == 10 * sizeof(void*), "ten slots");
_Static_assert(sizeof(MotionRegionConfig) == 56, "region record size");

_Static_assert(sizeof(LosslessIntake) == 12, "lossless intake record size");
_Static_assert(sizeof(RegionDetectionOptions) == 32, "region options record size");
_Static_assert(offsetof(RegionDetectionOptions, noiseFloor) == 20, "noiseFloor");
_Static_assert(offsetof(RegionDetectionOptions, speckShare) == 28, "speckShare");
_Static_assert(sizeof(EvaluationPool) == 12 && offsetof(EvaluationPool, threads) == 8,
               "evaluation pool record");

/* The library declares the Win32 lock types itself, as opaque blocks of
 * these sizes; the Windows headers here must agree. */
_Static_assert(sizeof(CRITICAL_SECTION) == 40, "CRITICAL_SECTION size");
_Static_assert(_Alignof(CRITICAL_SECTION) == 8, "CRITICAL_SECTION alignment");
_Static_assert(sizeof(CONDITION_VARIABLE) == 8, "CONDITION_VARIABLE size");

static int gFailures;

#define CHECK_EQ(a, b)                                                                             \
    do {                                                                                           \
        long long checkA = (long long)(a), checkB = (long long)(b);                                \
        if (checkA != checkB) {                                                                    \
            ++gFailures;                                                                           \
            printf("  FAILED %s:%d: %s == %s (%lld vs %lld)\n", __FILE__, __LINE__, #a, #b,        \
                   checkA, checkB);                                                                \
        }                                                                                          \
    } while (0)

static LONG WINAPI OnCrash(EXCEPTION_POINTERS* info)
{
    printf("CRASHED: exception 0x%08lx at %p\n",
           (unsigned long)info->ExceptionRecord->ExceptionCode,
           info->ExceptionRecord->ExceptionAddress);
    fflush(stdout);
    ExitProcess(3);
}

/* Slots whose results differ from their neighbours' come first: with any
 * other table layout these fail before a call can do harm. */
static int CheckSlotOrder(KestProcessor* p)
{
    int before = gFailures;
    CHECK_EQ(KestProcessorProcessFrame(p, NULL, 0, 0), 1);
    CHECK_EQ(KestProcessorReserved3(p), 0);
    int32_t status = 0x55;
    CHECK_EQ(KestProcessorGetParam(p, VP_PARAM_MOTION_STATUS, &status), 1);
    CHECK_EQ(status, 0);
    return gFailures == before;
}

static void CheckResultCodes(KestProcessor* p)
{
    static const uint32_t ids[] = {VP_PARAM_MOTION_REGION, VP_PARAM_FRAME_TIME,
                                   VP_PARAM_MOTION_STATUS, 0, 0x12345678u};
    for (size_t i = 0; i < sizeof ids / sizeof ids[0]; ++i) {
        CHECK_EQ(KestProcessorGetParam(p, ids[i], NULL), E_POINTER);
        CHECK_EQ(KestProcessorSetParam(p, ids[i], NULL), E_POINTER);
    }
    CHECK_EQ(KestProcessorReserved1(p), 0);
    CHECK_EQ(KestProcessorReserved2(p), 0);
    CHECK_EQ(KestProcessorReserved3(p), 0);

    /* Cases that must leave the value alone. */
    unsigned char untouched[64];
    memset(untouched, 0xA5, sizeof untouched);
    unsigned char value[64];
    memcpy(value, untouched, sizeof value);
    CHECK_EQ(KestProcessorGetParam(p, VP_PARAM_MOTION_REGION, value), 0);
    CHECK_EQ(KestProcessorGetParam(p, VP_PARAM_FRAME_TIME, value), 1);
    CHECK_EQ(KestProcessorGetParam(p, 0x12345678u, value), 1);
    CHECK_EQ(memcmp(value, untouched, sizeof value), 0);

    int64_t time = 123456789;
    CHECK_EQ(KestProcessorSetParam(p, VP_PARAM_FRAME_TIME, &time), 1);
    int32_t status = 7;
    CHECK_EQ(KestProcessorSetParam(p, VP_PARAM_MOTION_STATUS, &status), 1);
    CHECK_EQ(KestProcessorSetParam(p, 0x12345678u, &status), 1);
    CHECK_EQ(KestProcessorGetParam(p, VP_PARAM_MOTION_STATUS, &status), 1);
    CHECK_EQ(status, 0);

    uint8_t frame[16 * 2 * 2];
    memset(frame, 0x80, sizeof frame);
    CHECK_EQ(KestProcessorProcessFrame(p, frame, sizeof frame, 32), 1); /* no history yet */
    CHECK_EQ(KestProcessorReset(p), 0);
}

/* SetTag and Initialize store into the interface's fields, which sit right
 * after the table pointer. */
static void CheckFields(KestProcessor* p)
{
    CHECK_EQ(p->tag, 0);
    CHECK_EQ(p->frameWidth, 0);
    CHECK_EQ(p->frameHeight, 0);
    KestProcessorSetTag(p, -42);
    CHECK_EQ(p->tag, -42);
    KestProcessorInitialize(p, 64, 48);
    CHECK_EQ(p->frameWidth, 64);
    CHECK_EQ(p->frameHeight, 48);
    CHECK_EQ(KestProcessorReset(p), 0);
    CHECK_EQ(KestProcessorReserved2(p), 0);
}

static void IgnoreMotion(int32_t regionId, int64_t time, int32_t state, uint64_t context)
{
    (void)regionId;
    (void)time;
    (void)state;
    (void)context;
}

static int32_t Status(KestProcessor* p)
{
    int32_t status = -1;
    CHECK_EQ(KestProcessorGetParam(p, VP_PARAM_MOTION_STATUS, &status), 1);
    return status;
}

/* Regions start and stop worker threads inside the library; the table takes
 * three and refuses a fourth, and removal empties it again. */
static void CheckRegionTable(KestProcessor* p)
{
    static uint16_t map[4 * 3];
    for (size_t i = 0; i < sizeof map / sizeof map[0]; ++i)
        map[i] = (uint16_t)((5 << 8) | 1);
    KestProcessorInitialize(p, 64, 48);
    MotionRegionConfig r;
    memset(&r, 0, sizeof r);
    r.enable = 1;
    r.intervalMs = 100;
    r.holdSeconds = 1;
    r.blockWidth = 16;
    r.blockHeight = 16;
    r.sensitivityMap = map;
    r.sensitivityCount = 4 * 3;
    r.callback = IgnoreMotion;

    /* A refused record still leaves a detector in its slot, inert, under the
     * record's own identifier: a retry replaces it, a removal frees it. */
    MotionRegionConfig noCallback = r;
    noCallback.regionId = 7;
    noCallback.callback = NULL;
    for (int attempt = 0; attempt < 4; ++attempt)
        CHECK_EQ(KestProcessorSetParam(p, VP_PARAM_MOTION_REGION, &noCallback), E_POINTER);
    CHECK_EQ(Status(p), 1);
    MotionRegionConfig shortMap = r;
    shortMap.regionId = 9;
    shortMap.sensitivityCount = 4 * 3 - 1;
    CHECK_EQ(KestProcessorSetParam(p, VP_PARAM_MOTION_REGION, &shortMap), E_FAIL);
    MotionRegionConfig remove = r;
    remove.enable = 0;
    remove.regionId = 7;
    CHECK_EQ(KestProcessorSetParam(p, VP_PARAM_MOTION_REGION, &remove), 0);
    CHECK_EQ(Status(p), 1);
    remove.regionId = 9;
    CHECK_EQ(KestProcessorSetParam(p, VP_PARAM_MOTION_REGION, &remove), 0);
    CHECK_EQ(Status(p), 0);

    for (int32_t id = 1; id <= 3; ++id) {
        r.regionId = id;
        CHECK_EQ(KestProcessorSetParam(p, VP_PARAM_MOTION_REGION, &r), 0);
        CHECK_EQ(Status(p), 1);
    }
    r.regionId = 4;
    CHECK_EQ(KestProcessorSetParam(p, VP_PARAM_MOTION_REGION, &r), VP_E_NO_REGION_SLOT);
    r.regionId = 2;
    CHECK_EQ(KestProcessorSetParam(p, VP_PARAM_MOTION_REGION, &r), 0); /* replaced */
    CHECK_EQ(KestProcessorReset(p), 0);

    uint8_t frame[64 * 48 * 2];
    memset(frame, 0x40, sizeof frame);
    int64_t time = 0;
    CHECK_EQ(KestProcessorSetParam(p, VP_PARAM_FRAME_TIME, &time), 1);
    CHECK_EQ(KestProcessorProcessFrame(p, frame, sizeof frame, 64 * 2), 0);

    r.enable = 0;
    for (int32_t id = 1; id <= 3; ++id) {
        r.regionId = id;
        CHECK_EQ(KestProcessorSetParam(p, VP_PARAM_MOTION_REGION, &r), 0);
    }
    CHECK_EQ(Status(p), 0);
}

/* With lossless intake a host that runs ahead of the region's worker has
 * every frame taken: ProcessFrame waits inside the library where it must. */
static void CheckLosslessIntake(KestProcessor* p)
{
    static uint16_t map[4 * 3];
    for (size_t i = 0; i < sizeof map / sizeof map[0]; ++i)
        map[i] = (uint16_t)((5 << 8) | 1);
    KestProcessorInitialize(p, 64, 48);
    LosslessIntake intake = {sizeof intake, 1, VP_WAIT_FOREVER};
    LosslessIntake tooSmall = {8, 1, VP_WAIT_FOREVER};
    LosslessIntake badSwitch = {sizeof intake, 2, VP_WAIT_FOREVER};
    CHECK_EQ(KestProcessorSetParam(p, VP_PARAM_LOSSLESS_INTAKE, NULL), E_POINTER);
    CHECK_EQ(KestProcessorSetParam(p, VP_PARAM_LOSSLESS_INTAKE, &tooSmall), E_INVALIDARG);
    CHECK_EQ(KestProcessorSetParam(p, VP_PARAM_LOSSLESS_INTAKE, &badSwitch), E_INVALIDARG);
    CHECK_EQ(KestProcessorSetParam(p, VP_PARAM_LOSSLESS_INTAKE, &intake), 0);
    CHECK_EQ(KestProcessorGetParam(p, VP_PARAM_LOSSLESS_INTAKE, &intake), 1);
    MotionRegionConfig r;
    memset(&r, 0, sizeof r);
    r.regionId = 1;
    r.enable = 1;
    r.intervalMs = 100;
    r.holdSeconds = 1;
    r.blockWidth = 16;
    r.blockHeight = 16;
    r.sensitivityMap = map;
    r.sensitivityCount = 4 * 3;
    r.callback = IgnoreMotion;
    CHECK_EQ(KestProcessorSetParam(p, VP_PARAM_MOTION_REGION, &r), 0);
    static uint8_t frame[64 * 48 * 2];
    for (int64_t k = 0; k < 300; ++k) {
        memset(frame, (int)(k * 7 & 0xFF), sizeof frame);
        int64_t time = k * 100000; /* 10 ms apart: a queue and more in 1 s */
        CHECK_EQ(KestProcessorSetParam(p, VP_PARAM_FRAME_TIME, &time), 1);
        CHECK_EQ(KestProcessorProcessFrame(p, frame, sizeof frame, 64 * 2), 0);
    }
    r.enable = 0;
    CHECK_EQ(KestProcessorSetParam(p, VP_PARAM_MOTION_REGION, &r), 0);
    intake.enable = 0;
    CHECK_EQ(KestProcessorSetParam(p, VP_PARAM_LOSSLESS_INTAKE, &intake), 0);
}

/* Motion reports of a region, counted from its callback on the worker. */
static volatile LONG gOutdoorEvents[2];

static void CountMotion(int32_t regionId, int64_t time, int32_t state, uint64_t context)
{
    (void)regionId;
    (void)time;
    if (state == 1 && context < 2)
        InterlockedIncrement(&gOutdoorEvents[context]);
}

/* The options for outdoor cameras through the C view: the record's results,
 * the rows a store reads with the mean image, and strong sensor noise that
 * is motion for a region without options and none with the mean image and a
 * noise floor, side by side. */
static void CheckOutdoorOptions(KestProcessor* p)
{
    enum { kW = 128, kH = 96 };
    static uint16_t map[8 * 6];
    for (size_t i = 0; i < sizeof map / sizeof map[0]; ++i)
        map[i] = (uint16_t)((8 << 8) | 2);
    KestProcessorInitialize(p, kW, kH);
    MotionRegionConfig r;
    memset(&r, 0, sizeof r);
    r.enable = 1;
    r.intervalMs = 40;
    r.holdSeconds = 1;
    r.blockWidth = 16;
    r.blockHeight = 16;
    r.sensitivityMap = map;
    r.sensitivityCount = 8 * 6;
    r.callback = CountMotion;
    for (int32_t id = 1; id <= 2; ++id) {
        r.regionId = id;
        r.context = (uint64_t)(id - 1);
        CHECK_EQ(KestProcessorSetParam(p, VP_PARAM_MOTION_REGION, &r), 0);
    }
    RegionDetectionOptions o = {sizeof o,
                                2,
                                VP_REGION_EDGE_AWARE | VP_REGION_LIGHT_TOLERANT |
                                    VP_REGION_MEAN_IMAGE | VP_REGION_HALF_PIXEL,
                                0,
                                0,
                                3,
                                4,
                                4};
    RegionDetectionOptions unknownFlag = o;
    unknownFlag.flags = 0x20;
    CHECK_EQ(KestProcessorSetParam(p, VP_PARAM_REGION_OPTIONS, &unknownFlag), E_INVALIDARG);
    CHECK_EQ(KestProcessorSetParam(p, VP_PARAM_REGION_OPTIONS, &o), 0);
    static uint8_t frame[kW * kH * 2];
    memset(frame, 0x80, sizeof frame);
    CHECK_EQ(KestProcessorProcessFrame(p, frame, 2 * (kH / 2 - 1) * kW * 2 + 2 * kW, kW * 2), 1);
    uint32_t noise = 12345;
    EvaluationWait wait = {sizeof wait, VP_WAIT_FOREVER};
    for (int64_t k = 0; k < 8; ++k) {
        for (uint32_t y = 0; y < kH; ++y)
            for (uint32_t x = 0; x < kW; ++x) {
                noise = noise * 1103515245u + 12345u;
                const int texture = 60 + (int)((x / 5 + y / 5) % 3) * 40;
                frame[(y * kW + x) * 2] = (uint8_t)(texture + (int)((noise >> 16) % 49) - 24);
            }
        int64_t time = (k + 1) * 400000;
        CHECK_EQ(KestProcessorSetParam(p, VP_PARAM_FRAME_TIME, &time), 1);
        CHECK_EQ(KestProcessorProcessFrame(p, frame, sizeof frame, kW * 2), 0);
        CHECK_EQ(KestProcessorSetParam(p, VP_PARAM_WAIT_FOR_EVALUATION, &wait), 0);
    }
    CHECK_EQ(gOutdoorEvents[0], 1);
    CHECK_EQ(gOutdoorEvents[1], 0);
    r.enable = 0;
    for (int32_t id = 1; id <= 2; ++id) {
        r.regionId = id;
        CHECK_EQ(KestProcessorSetParam(p, VP_PARAM_MOTION_REGION, &r), 0);
    }
}

int main(int argc, char** argv)
{
    SetUnhandledExceptionFilter(OnCrash);
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    _setmode(_fileno(stdout), _O_BINARY);
    setvbuf(stdout, NULL, _IONBF, 0);
    if (argc != 2) {
        printf("usage: %s LIBRARY\n", argv[0]);
        return 2;
    }
    HMODULE lib = LoadLibraryA(argv[1]);
    KestProcessorFactory create =
        lib ? (KestProcessorFactory)(void (*)(void))GetProcAddress(lib, "CreateVideoProcessor")
            : NULL;
    if (!create) {
        printf("FAILED: cannot load CreateVideoProcessor from %s (error %lu)\n", argv[1],
               (unsigned long)GetLastError());
        return 1;
    }

    KestProcessor* p = create();
    if (!p) {
        printf("FAILED: CreateVideoProcessor returned null\n");
        return 1;
    }
    if (!CheckSlotOrder(p)) {
        printf("FAILED: the function table is not in the Microsoft x64 layout\n");
        return 1;
    }
    CheckResultCodes(p);
    CheckFields(p);
    CheckRegionTable(p);
    CheckLosslessIntake(p);
    CheckOutdoorOptions(p);
    uintptr_t address = (uintptr_t)p;
    CHECK_EQ((uintptr_t)p->table->ScalarDeletingDestructor(p, 1), address);

    /* Two processors are independent of each other. */
    KestProcessor* a = create();
    KestProcessor* b = create();
    CHECK_EQ(a != NULL && b != NULL && a != b, 1);
    if (a && b) {
        KestProcessorSetTag(a, 1);
        KestProcessorSetTag(b, 2);
        CHECK_EQ(a->tag, 1);
        CHECK_EQ(b->tag, 2);
        KestProcessorDestroy(a);
        CHECK_EQ(KestProcessorReserved1(b), 0);
        KestProcessorDestroy(b);
    }

    if (gFailures)
        printf("FAILED: %d checks\n", gFailures);
    else
        printf("PASSED\n");
    return gFailures ? 1 : 0;
}
