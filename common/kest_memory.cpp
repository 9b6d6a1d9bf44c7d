/*
 * Wraps malloc and free, with a test-build counter that can make one chosen request return null.
 * Aligned blocks sit inside a larger heap block, so they must be released through AlignedFree16,
 * never KestFree.
 */
#include "kest_memory.h"

#include <stdlib.h>
#include <string.h>

#include "kest_atomic.h"

static_assert(sizeof(size_t) == 8, "64-bit targets only");

#if KEST_TEST_HOOKS
static uint64_t gAllocCount; // allocations since the last reset
static uint64_t gFailAt;     // allocation number that fails, 0 = none

uint64_t KestFaultInjectAlloc(uint64_t failNth)
{
    uint64_t made = KestAtomicExchange64(&gAllocCount, 0);
    KestAtomicStore64(&gFailAt, failNth);
    return made;
}

static bool ShouldFail()
{
    uint64_t n = KestAtomicAdd64(&gAllocCount, 1);
    uint64_t failAt = KestAtomicLoad64(&gFailAt);
    // Equality, not a threshold: one request fails and later ones succeed again.
    return failAt != 0 && n == failAt;
}
#else
static bool ShouldFail()
{
    return false;
}
#endif

void* KestAlloc(uint64_t bytes)
{
    if (ShouldFail())
        return nullptr;
    // malloc(0) may return null, which callers would take for a failed allocation.
    return malloc(bytes == 0 ? 1 : (size_t)bytes);
}

void* KestAllocZeroed(uint64_t bytes)
{
    void* p = KestAlloc(bytes);
    if (p)
        memset(p, 0, (size_t)bytes);
    return p;
}

void KestFree(void* p)
{
    free(p);
}

void* AlignedAlloc16(uint64_t n)
{
    uint64_t total;
    if (!KestSizeAdd(n, 20, &total))
        return nullptr;
    uint8_t* block = (uint8_t*)KestAlloc(total);
    if (!block)
        return nullptr;
    // First 16-byte boundary more than 4 bytes past the start: room for the
    // distance word, and at most 4 + 16 bytes of overhead.
    uintptr_t start = (uintptr_t)block;
    // The distance is 5 to 20: a start of 0x1000 gives 0x1010 (16), and 0x100C gives 0x1020 (20).
    uintptr_t aligned = (start + 5 + 15) & ~(uintptr_t)15;
    uint32_t distance = (uint32_t)(aligned - start);
    memcpy((uint8_t*)aligned - 4, &distance, 4);
    return (void*)aligned;
}

void AlignedFree16(void* p)
{
    if (!p)
        return;
    uint32_t distance;
    memcpy(&distance, (uint8_t*)p - 4, 4);
    KestFree((uint8_t*)p - distance);
}
