// Invariants the code relies on, checked in the test build of the library
// (KEST_TEST_HOOKS) and compiled out of the product. A broken invariant stops
// the process at once, where it is found: the library has no way to report
// it and must not go on with a state it does not understand.
#ifndef KEST_COMMON_DEBUG_H
#define KEST_COMMON_DEBUG_H

#if KEST_TEST_HOOKS
#define KEST_ASSERT(condition)                                                                     \
    do {                                                                                           \
        if (!(condition))                                                                          \
            __builtin_trap();                                                                      \
    } while (0)
#else
#define KEST_ASSERT(condition)                                                                     \
    do {                                                                                           \
    } while (0)
#endif

#endif
