/* The public header's record, seen from C: same layout as from C++. */
#include <stddef.h>

#include "KestMotionDetect.h"

/* Checks at compile time that a C build sees the region record, the pool record and the contract's
   macros with fixed offsets and values, so a drift stops the build; one function hands the
   record's size to other code at run time. The numbers assume 8-byte pointers. */
_Static_assert(sizeof(struct MotionRegionConfig) == 56, "size");
_Static_assert(offsetof(struct MotionRegionConfig, regionId) == 4, "regionId");
_Static_assert(offsetof(struct MotionRegionConfig, enable) == 8, "enable");
_Static_assert(offsetof(struct MotionRegionConfig, intervalMs) == 12, "intervalMs");
_Static_assert(offsetof(struct MotionRegionConfig, holdSeconds) == 14, "holdSeconds");
_Static_assert(offsetof(struct MotionRegionConfig, blockWidth) == 16, "blockWidth");
_Static_assert(offsetof(struct MotionRegionConfig, blockHeight) == 18, "blockHeight");
/* The block sizes end at byte 20; the pointer's 8-byte alignment adds 4 bytes of padding. */
_Static_assert(offsetof(struct MotionRegionConfig, sensitivityMap) == 24, "sensitivityMap");
_Static_assert(offsetof(struct MotionRegionConfig, sensitivityCount) == 32, "sensitivityCount");
/* Padding again: the 4-byte count ends at 36. */
_Static_assert(offsetof(struct MotionRegionConfig, callback) == 40, "callback");
_Static_assert(offsetof(struct MotionRegionConfig, context) == 48, "context");

/* Extension records, under the names C++ gives them. */
_Static_assert(sizeof(EvaluationPool) == 12, "EvaluationPool size");
_Static_assert(offsetof(EvaluationPool, enable) == 4, "EvaluationPool.enable");
_Static_assert(offsetof(EvaluationPool, threads) == 8, "EvaluationPool.threads");
_Static_assert(VP_POOL_THREADS_MIN >= 2 && VP_POOL_THREADS_MAX >= VP_POOL_THREADS_MIN,
               "pool sizes");

/* The contract's rules, usable from C as constant expressions. */
_Static_assert(VP_BLOCK_SIZE(0) == 16 && VP_BLOCK_SIZE(17) == 32 && VP_BLOCK_SIZE(65535) == 65520,
               "block sizes");
/* Sizes round up to multiples of 16 and partial blocks are dropped: 40 becomes 48, and 320 / 48
   gives 6; 17 becomes 32, and 240 / 32 gives 7. */
_Static_assert(VP_BLOCK_COLUMNS(320, 40) == 6 && VP_BLOCK_ROWS(240, 17) == 7, "grid");
/* Radius sits in the low byte, threshold in the high one; a zero threshold still counts as tested. */
_Static_assert(VP_SENSITIVITY_ENTRY(2, 8) == 0x0802 &&
                   VP_ENTRY_TESTED(VP_SENSITIVITY_ENTRY(39, 0)) &&
                   !VP_ENTRY_TESTED(VP_IGNORED_ENTRY),
               "entries");
_Static_assert(VP_TICKS_PER_SECOND == 1000 * VP_TICKS_PER_MS, "ticks");

size_t RecordSizeSeenFromC(void)
{
    return sizeof(struct MotionRegionConfig);
}
