/* What the contract suite needs of the operating system: loading the library,
 * threads, a mutex, a clock and a short sleep. */
#ifndef KEST_CONTRACT_HOST_SHIM_H
#define KEST_CONTRACT_HOST_SHIM_H

#include <stddef.h>
#include <stdint.h>

#include "KestMotionDetect.h"

/* Loads the library at path and returns its CreateVideoProcessor, or null. */
KestProcessorFactory ShimLoadFactory(const char* path);

typedef struct ShimThread ShimThread;
ShimThread* ShimThreadStart(void (*fn)(void*), void* arg);
void ShimThreadJoin(ShimThread* t);

typedef struct ShimMutex ShimMutex;
ShimMutex* ShimMutexCreate(void);
void ShimMutexLock(ShimMutex* m);
void ShimMutexUnlock(ShimMutex* m);
void ShimMutexDestroy(ShimMutex* m);

uint64_t ShimMilliseconds(void);
void ShimSleepMs(uint32_t ms);

/* Bytes of memory the process holds on its heap now: a measure of growth, to
 * be compared with itself. */
uint64_t ShimHeapBytes(void);

/* bytes readable bytes that end exactly where an inaccessible page begins, so
 * that a read one byte too far faults; freed with ShimGuardedFree. */
uint8_t* ShimGuardedAlloc(size_t bytes);
void ShimGuardedFree(uint8_t* p, size_t bytes);

#endif
