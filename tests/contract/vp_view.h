/* The processor interface as a host sees it in memory: an object whose first
 * word points to a table of functions. The table's layout is the platform's
 * C++ ABI, written out by hand so that this suite depends on no C++ compiler:
 *  - Itanium (Linux): complete destructor, deleting destructor, then the nine
 *    operations;
 *  - Microsoft x64 (Windows): one scalar deleting destructor taking a flags
 *    word (bit 0: free the memory), then the nine operations. */
#ifndef KEST_CONTRACT_VP_VIEW_H
#define KEST_CONTRACT_VP_VIEW_H

#include <stdint.h>

#define VP_PARAM_MOTION_REGION 0x20000001u
#define VP_PARAM_FRAME_TIME 0x20000002u
#define VP_PARAM_MOTION_STATUS 0x21000001u

/* Extensions. */
#define VP_PARAM_WAIT_FOR_EVALUATION 0x4B450001u
#define VP_PARAM_REGION_OPTIONS 0x4B450002u
#define VP_PARAM_REGION_BLOCKS 0x4B450003u
#define VP_PARAM_LOSSLESS_INTAKE 0x4B450004u
#define VP_REGION_EDGE_AWARE 0x1u
#define VP_REGION_LIGHT_TOLERANT 0x2u
#define VP_REGION_EVERY_BLOCK 0x4u
#define VP_WAIT_FOREVER 0xFFFFFFFFu

#define VP_S_OK 0
#define VP_S_FALSE 1
#define VP_E_POINTER ((int32_t)0x80004003u)
#define VP_E_FAIL ((int32_t)0x80004005u)
#define VP_E_NO_SLOT (-3)
#define VP_E_NO_MEMORY (-6)
#define VP_E_INVALIDARG ((int32_t)0x80070057u)
#define VP_E_TIMEOUT ((int32_t)0x800705B4u)
#define VP_E_NO_REGION ((int32_t)0x80070490u)
#define VP_E_BUFFER_TOO_SMALL ((int32_t)0x8007007Au)

typedef void (*VpCallback)(int32_t regionId, int64_t time, int32_t state, uint64_t context);

/* The region record, byte for byte. */
typedef struct VpRegion {
    int32_t reserved;
    int32_t regionId;
    int32_t enable;
    uint16_t intervalMs;
    uint16_t holdSeconds;
    uint16_t blockWidth;
    uint16_t blockHeight;
    uint32_t gap0;
    const uint16_t* sensitivityMap;
    uint32_t sensitivityCount;
    uint32_t gap1;
    VpCallback callback;
    uint64_t context;
} VpRegion;

/* The record of VP_PARAM_WAIT_FOR_EVALUATION. */
typedef struct VpEvaluationWait {
    uint32_t size;
    uint32_t timeoutMs;
} VpEvaluationWait;

/* The records of VP_PARAM_REGION_OPTIONS and VP_PARAM_REGION_BLOCKS. */
typedef struct VpRegionOptions {
    uint32_t size;
    int32_t regionId;
    uint32_t flags;
    uint32_t minFailingBlocks;
    uint32_t minDurationMs;
} VpRegionOptions;

typedef struct VpBlockReport {
    uint32_t size;
    int32_t regionId;
    uint8_t* bitmap;
    uint32_t bitmapBytes;
    uint32_t blocks;
    uint32_t failingBlocks;
    uint32_t firstColumn, firstRow, lastColumn, lastRow;
    uint32_t reserved0;
    int64_t time;
    uint32_t complete;
    uint32_t reserved1;
} VpBlockReport;

/* The record of VP_PARAM_LOSSLESS_INTAKE. */
typedef struct VpLosslessIntake {
    uint32_t size;
    uint32_t enable;
    uint32_t timeoutMs;
} VpLosslessIntake;

typedef struct VpObject VpObject;

typedef struct VpVtable {
#if defined(_WIN32)
    void* (*ScalarDeletingDestructor)(VpObject* self, unsigned int flags);
#else
    void (*CompleteDestructor)(VpObject* self);
    void (*DeletingDestructor)(VpObject* self);
#endif
    void (*SetTag)(VpObject* self, int32_t tag);
    void (*Initialize)(VpObject* self, uint32_t width, uint32_t height);
    int32_t (*Reserved1)(VpObject* self);
    int32_t (*Reset)(VpObject* self);
    int32_t (*Reserved2)(VpObject* self);
    int32_t (*GetParam)(VpObject* self, uint32_t id, void* value);
    int32_t (*SetParam)(VpObject* self, uint32_t id, const void* value);
    int32_t (*Reserved3)(VpObject* self);
    int32_t (*ProcessFrame)(VpObject* self, const uint8_t* frame, uint64_t length, uint32_t pitch);
} VpVtable;

struct VpObject {
    const VpVtable* vtbl;
};

typedef VpObject* (*VpFactory)(void);

static inline void VpDelete(VpObject* p)
{
#if defined(_WIN32)
    p->vtbl->ScalarDeletingDestructor(p, 1);
#else
    p->vtbl->DeletingDestructor(p);
#endif
}

#endif
