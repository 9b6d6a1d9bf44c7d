// Test build only: the counters behind KestFaultInjectEvents and
// KestFaultInjectThreads, shared by both backends.
#include "kest_platform_faults.h"

#include "kest_atomic.h"
#include "kest_platform.h"

// Each counter holds the creations still to fail: the inject calls overwrite it, the take calls
// lower it one by one to zero.
static int32_t gFailEvents;
static int32_t gFailThreads;

void KestFaultInjectEvents(int32_t failCount)
{
    KestAtomicStore32(&gFailEvents, failCount);
}
void KestFaultInjectThreads(int32_t failCount)
{
    KestAtomicStore32(&gFailThreads, failCount);
}

static bool TakeFailure(int32_t* counter)
{
    int32_t n = KestAtomicLoad32(counter);
    while (n > 0) {
        // A failed exchange reloads n, so the loop tests the count afresh: with 1 left and two
        // callers, one gets true, the other sees 0 and gets false.
        if (__atomic_compare_exchange_n(counter, &n, n - 1, false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_SEQ_CST))
            return true;
    }
    return false;
}

bool KestTakeEventFailure()
{
    return TakeFailure(&gFailEvents);
}
bool KestTakeThreadFailure()
{
    return TakeFailure(&gFailThreads);
}
