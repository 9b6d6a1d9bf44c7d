/* What the contract suite needs of the operating system: loading the library,
 * threads, a mutex, a clock and a short sleep. */
#ifndef KEST_CONTRACT_HOST_SHIM_H
#define KEST_CONTRACT_HOST_SHIM_H

#include <stdint.h>

#include "vp_view.h"

/* Loads the library at path and returns its CreateVideoProcessor, or null. */
VpFactory ShimLoadFactory(const char* path);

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

#endif
