// Heap access for the whole library. Every allocation goes through KestAlloc,
// so that the test build can make the Nth allocation fail.
#ifndef KEST_COMMON_MEMORY_H
#define KEST_COMMON_MEMORY_H

#include <stddef.h>
#include <stdint.h>

void* KestAlloc(uint64_t bytes);
void* KestAllocZeroed(uint64_t bytes);
void KestFree(void* p);

// 16-byte aligned block of n bytes; the 32-bit word before the returned
// address holds its distance from the heap block's start. Null when n is too
// large to add the overhead to, or when the heap has no memory.
void* AlignedAlloc16(uint64_t n);
void AlignedFree16(void* p);

// Checked 64-bit size arithmetic: false when the result would not fit.
inline bool KestSizeMul(uint64_t a, uint64_t b, uint64_t* out)
{
    return !__builtin_mul_overflow(a, b, out);
}
inline bool KestSizeAdd(uint64_t a, uint64_t b, uint64_t* out)
{
    return !__builtin_add_overflow(a, b, out);
}

// Class-level allocation: a failed allocation gives a null new-expression
// without any exception machinery.
#define KEST_CLASS_ALLOCATION                                                                      \
    static void* operator new(size_t bytes) noexcept                                               \
    {                                                                                              \
        return KestAlloc(bytes);                                                                   \
    }                                                                                              \
    static void operator delete(void* p) noexcept                                                  \
    {                                                                                              \
        KestFree(p);                                                                               \
    }

#if KEST_TEST_HOOKS
// Test build only: the Nth allocation from now (1 = the next one) fails; 0
// disables. Returns the number of allocations made since the previous call.
uint64_t KestFaultInjectAlloc(uint64_t failNth);
#endif

#endif
