// Kernel tables chosen by the CPU's features (docs/kernels.md).
//
// A kernel group (the block match, the half-scale extraction) is a table of
// function pointers, its slots. The group's registry lists its sets weakest
// first: the C set, which fills every slot with the plain C twin that is the
// reference for that slot, then one set per instruction-set extension, each
// overriding the slots it has. A set's table is the C set's with every later
// set up to it that the CPU runs laid over it, so a set that overrides one
// slot takes the others from the sets below it.
#ifndef KEST_PLATFORM_KERNEL_SETS_H
#define KEST_PLATFORM_KERNEL_SETS_H

#include <stddef.h>
#include <stdint.h>

#include "kest_atomic.h"
#include "kest_cpu.h"

template <typename Table> struct KestKernelSet {
    const char* name;     // "c", "sse2", "avx2": how tests and benchmarks ask for it
    uint32_t cpuFeatures; // kCpu... bits the set needs (0 for the C set)
    // Overrides the set's slots. Runs only on CPUs with cpuFeatures, so its
    // file may be compiled for the extension as a whole.
    void (*fill)(Table* table);
};

template <typename Table> struct KestKernelRegistry {
    const KestKernelSet<Table>* sets; // sets[0] is the C set
    size_t count;
};

template <typename Table>
inline bool KestKernelSetRuns(const KestKernelSet<Table>& set, uint32_t cpu)
{
    return (set.cpuFeatures & ~cpu) == 0;
}

// The table of set `chosen` on a CPU with features cpu. False, and the table
// untouched, when that set does not run there or does not exist: it is never
// replaced by another set.
template <typename Table>
inline bool KestKernelTableOf(const KestKernelRegistry<Table>& registry, size_t chosen,
                              uint32_t cpu, Table* table)
{
    if (chosen >= registry.count || !KestKernelSetRuns(registry.sets[chosen], cpu))
        return false;
    for (size_t n = 0; n <= chosen; ++n)
        if (KestKernelSetRuns(registry.sets[n], cpu))
            registry.sets[n].fill(table);
    return true;
}

// The strongest set that runs on cpu; the C set runs everywhere.
template <typename Table>
inline size_t KestBestKernelSet(const KestKernelRegistry<Table>& registry, uint32_t cpu)
{
    size_t best = 0;
    for (size_t n = 1; n < registry.count; ++n)
        if (KestKernelSetRuns(registry.sets[n], cpu))
            best = n;
    return best;
}

// The product's table of a group, chosen once from the CPU's features. A
// zero-initialised static object: nothing runs before the first call (the
// DLL has no runtime start-up) and it needs no thread-local storage.
template <typename Table> struct KestKernelChoice {
    Table table;   // written once, by the caller that claimed it
    int32_t state; // 0 open, 1 being written, 2 ready
};

template <typename Table>
inline Table KestChosenKernels(KestKernelChoice<Table>* choice,
                               const KestKernelRegistry<Table>& registry)
{
    static_assert(__is_trivial(Table), "a kernel table is plain data");
    if (KestAtomicLoad32(&choice->state) == 2)
        return choice->table;
    // Callers that come before the table is ready build their own copy, the
    // same one: nobody waits, and the stored table is written by one caller
    // only, before it is published.
    const uint32_t cpu = KestCpuFeatures();
    Table table = {};
    KestKernelTableOf(registry, KestBestKernelSet(registry, cpu), cpu, &table);
    if (KestAtomicCompareExchange32(&choice->state, 0, 1)) {
        choice->table = table;
        KestAtomicStore32(&choice->state, 2);
    }
    return table;
}

#endif
